// Fuzz target of the stored settings "/mnt/SD0/Configs/config.dat": any
// file (short, long, any bytes).  The loader takes at most one record,
// refuses an empty file and a record of another model, and a loaded record
// becomes the run-time settings, which every accessor then reads, printed
// whole and compared with the card again, without a crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_root.h"
#include "system_config.h"
#include "system_device.h"

namespace {

#define CHECK(c)                                                                \
    do {                                                                        \
        if (!(c)) {                                                             \
            fprintf(stderr, "config_dat_fuzz: %s failed (line %d)\n", #c, __LINE__); \
            abort();                                                            \
        }                                                                       \
    } while (0)

// The first input byte chooses the device's model name (none, or the
// standard board's), the rest is the file.
const char *const kModels[] = {"", "TRS7740-FHD4D1"};

FuzzRoot s_root("config-dat-fuzz", {"/mnt/SD0/Configs"}, true);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    s_root.name();
    // The programs' own lines would drown the fuzzer's (which go to
    // standard error, as do the targets' failed checks).
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    s_root.enter();
    s_root.write("/mnt/SD0/Configs/config.dat", data + 1, size - 1);
    QV_DEVICE_INFO *dev = SystemDeviceGetDeviceConfig();
    memset(dev, 0, sizeof *dev);
    const char *model = kModels[data[0] % 2];
    memcpy(dev->modelName, model, strlen(model));

    static KConfig loaded;
    memset(&loaded, 0xA5, sizeof loaded);
    const int r = LoadConfigFromStroage(&loaded, "/mnt/SD0");
    CHECK(r == 0 || r == -1);
    if (size == 1)
        CHECK(r == -1);   // an empty file is no record
    if (r == 0) {
        // what the file holds, the rest zero
        const size_t got = size - 1 < sizeof loaded ? size - 1 : sizeof loaded;
        CHECK(memcmp(&loaded, data + 1, got) == 0);
        for (size_t i = got; i < sizeof loaded; i++)
            CHECK(reinterpret_cast<const uint8_t *>(&loaded)[i] == 0);
        SetConfigRunTime(&loaded);
        for (int ch = -1; ch <= 4; ch++) {
            (void)CfgReadRecordResolution(ch);
            (void)CfgReadRecordFPS(ch);
            (void)CfgReadParkingFPS(ch);
            (void)CfgReadRecordQuality(ch);
            (void)CfgReadRecordRecMode(ch);
            (void)CfgReadCurrentRecordMode(ch);
            (void)CfgReadRecordAutoParkingMode(ch);
            (void)CfgReadMotionEnable(ch);
            (void)CfgReadMotionSensitityValue(ch);
            (void)CfgReadMotionDetectEnable(ch);
            (void)CfgReadMotionTraceEnable(ch);
        }
        char version[64];
        (void)CfgReadSystemFirmwareVersion(version, sizeof version);
        fflush(stdout);
        (void)PrintConfig(GetConfigRunTime());
        CHECK(CheckConfigFromStroage() == 0);   // the card holds what runs
    } else {
        CHECK(CheckConfigFromStroage() == 0);
    }
    s_root.leave();
    return 0;
}
