// Fuzz target of the device configuration reader: any file as
// "./etc/DEV_TRS7740_FHD4D1.cfg".  The INI reader returns its documented
// results and never writes past a value buffer; when the file has what the
// recorder needs to start (the four sections and a version above 99) the
// recorder's own reading of it gives a device record with at most two
// cameras and a model name inside its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_root.h"
#include "lib_file_cfg.h"
#include "mobrec_globals.h"
#include "system_device.h"

namespace {

const char *const kFile = "./etc/DEV_TRS7740_FHD4D1.cfg";

#define CHECK(c)                                                               \
    do {                                                                       \
        if (!(c)) {                                                            \
            fprintf(stderr, "devconfig_fuzz: %s failed (line %d)\n", #c, __LINE__); \
            abort();                                                           \
        }                                                                      \
    } while (0)

const char *const kSections[] = {"DEVICE_INFO", "FRONT_CAMERA", "REAR_CAMERA", "NETWORK"};
const char *const kKeys[] = {"version", "modelName", "mainChip", "enable", "width", "sensorType",
                             "supportResolution0", "subWidth", "loadSenDependBoard", "networkType", ""};

// The reader's own calls, each on a fresh handle and on one shared handle.
bool read_everything(fcfg_file_t *shared)
{
    bool startable = true;
    for (const char *section : kSections) {
        fcfg_file_t *f = fcfg_open(kFile, "r");
        CHECK(f != nullptr);
        const int has = fcfg_check_section(section, f);
        CHECK(has == 0 || has == 1);
        CHECK(fcfg_check_section(section, shared) == has);
        startable = startable && has == 1;
        for (const char *key : kKeys) {
            char value[34];
            memset(value, 0x5A, sizeof value);
            const int r = fcfg_getString(section, key, value + 1, 32, f);
            CHECK(r == 1 || r == 0 || r == -1);
            CHECK(has == 1 || r == 0);
            CHECK((unsigned char)value[0] == 0x5A && (unsigned char)value[33] == 0x5A);
            int n = 12345;
            const int ri = fcfg_getint(section, key, &n, shared);
            CHECK(ri == 1 || ri == 0 || ri == -1);
            (void)fcfg_get_value(section, key, f);
        }
        CHECK(fcfg_close(f) == 0);
    }
    if (startable) {
        fcfg_file_t *f = fcfg_open(kFile, "r");
        CHECK(f != nullptr);
        startable = (uint32_t)fcfg_get_value("DEVICE_INFO", "version", f) > 99;
        fcfg_close(f);
    }
    return startable;
}

FuzzRoot s_root("devconfig-fuzz", {"/etc"}, true);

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
    s_root.enter();
    s_root.write("/etc/DEV_TRS7740_FHD4D1.cfg", data, size);
    fcfg_file_t *shared = fcfg_open(kFile, "r");
    CHECK(shared != nullptr);
    const bool startable = read_everything(shared);
    CHECK(fcfg_close(shared) == 0);
    if (startable) {
        // (a file without them ends the recorder at its start, as it should)
        QV_DEVICE_INFO *d = OpenDeviceConfig();
        CHECK(d != nullptr);
        CHECK(MAX_CAMERA_CHANNEL <= 2);
        CHECK(strnlen(d->modelName, sizeof d->modelName) <= sizeof d->modelName);
        char name[sizeof d->modelName + 1];
        memset(name, 0, sizeof name);
        SystemDeviceGetModelName(name);
        CHECK(name[sizeof d->modelName] == '\0');
    }
    s_root.leave();
    return 0;
}
