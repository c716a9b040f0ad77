// The run-time configuration record: the default image, storage, accessors.
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <csignal>
#include <thread>

#include "default_fps.h"
#include "qv_message.h"
#include "settings_fixture.h"

#ifndef GOLDEN_DIR
#error "GOLDEN_DIR holds the expected default images"
#endif

namespace {

const char *kStoredFile = "/mnt/SD0/Configs/config.dat";

// Gives each test a run-time record holding the standard board's defaults and an empty Configs
// folder on the simulated SD card. Tests change the record through GetConfigRunTime() or the Cfg
// accessors, then use store() and load() to pass it through config.dat.
class ConfigTest : public SettingsTest {
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        ::testing::internal::CaptureStdout();
        board::sim::lay_root(root_->dir());
        OpenDeviceConfig();
        LoadSystemConfig(0, nullptr);
        ::testing::internal::GetCapturedStdout();
        // mkdir makes one level per call, so the parents come first. Configs has to exist because
        // StoreConfigToStroage does not create it and fails without it.
        mkdir(root_->host("/mnt").c_str(), 0755);
        mkdir(root_->host("/mnt/SD0").c_str(), 0755);
        mkdir(root_->host("/mnt/SD0/Configs").c_str(), 0755);
    }

    // Raw bytes of the run-time record.
    const unsigned char *raw() const { return reinterpret_cast<const unsigned char *>(GetConfigRunTime()); }
    // Maps an offset in the shorter record to this edition's layout. The QLT580 record has an
    // extra 8-byte double at offset 99, so everything from there on moves up: 172 becomes 180,
    // while 98 stays 98.
    static size_t shift(size_t offset) { return MOBREC_EDITION_QLT580 && offset >= 99 ? offset + 8 : offset; }

    // Saves the run-time record under path and returns the result of the call. The text placed in
    // out is all of stdout followed by all of stderr, not in the order printed. GoogleTest allows
    // one capture per stream at a time, so don't call this while a test is capturing.
    int store(const char *path = "/mnt/SD0", std::string *out = nullptr)
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int r = StoreConfigToStroage(GetConfigRunTime(), path);
        std::string o = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
        if (out)
            *out = o;
        return r;
    }

    // Captures stdout only, so anything the loader writes to stderr still reaches the console. As
    // with store(), no stdout capture may be open when this is called.
    int load(KConfig *into, const char *path = "/mnt/SD0", std::string *out = nullptr)
    {
        ::testing::internal::CaptureStdout();
        int r = LoadConfigFromStroage(into, path);
        std::string o = ::testing::internal::GetCapturedStdout();
        if (out)
            *out = o;
        return r;
    }
};

std::string golden(const std::string &which)
{
    return read_host_file(std::string(GOLDEN_DIR) + "/default_" + which + "_" + edition_name() + ".bin");
}

// ------------------------------------------------------------------ the default image

TEST_F(ConfigTest, DefaultImageOfTheStandardBoardMatchesTheOffsetTable)
{
    ASSERT_EQ(store(), 0);
    std::string image = root_->read_file(kStoredFile);
    std::string expected = golden("standard");
    // The two sizes differ by the 8-byte double of the QLT580 edition. Both size checks are fatal,
    // so the byte loop below cannot index past the end of expected.
    ASSERT_EQ(expected.size(), MOBREC_EDITION_QLT580 ? 3318u : 3310u);
    ASSERT_EQ(image.size(), expected.size());
    for (size_t i = 0; i < image.size(); i++)
        ASSERT_EQ((unsigned char)image[i], (unsigned char)expected[i]) << "byte " << i;
}

TEST_F(ConfigTest, DefaultImageWithOneCameraAndAFullModelName)
{
    std::string cfg = standard_devconfig();
    // This name has 36 characters and the record's field has 32 bytes, so the image also covers a
    // name that fills its field completely.
    cfg = replace_once(cfg, "modelName = TRS7740-FHD4D1", "modelName = ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    cfg = replace_in_section(cfg, "FRONT_CAMERA", "supportResolution0 = 0", "supportResolution0 = 1");
    cfg = replace_in_section(cfg, "REAR_CAMERA", "enable = 1", "enable = 0");
    cfg = replace_in_section(cfg, "REAR_CAMERA", "supportResolution0 = 2", "supportResolution0 = 4");
    open_devconfig(cfg);
    ASSERT_EQ((int)MAX_CAMERA_CHANNEL, 1);
    // Filling the record with 0x5a first makes a byte that LoadSystemConfig fails to set show up
    // as a difference from the golden image, instead of passing on a value left by SetUp.
    memset(GetConfigRunTime(), 0x5a, sizeof(KConfig));
    ASSERT_EQ(LoadSystemConfig(0, nullptr), GetConfigRunTime());
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(root_->read_file(kStoredFile), golden("onecam"));
}

TEST_F(ConfigTest, MakeDefaultConfigWritesOnlyItsFields)
{
    EXPECT_EQ(MakeDefaultConfig(nullptr, 0, 1), -1);
    KConfig *c = GetConfigRunTime();
    // These three fields get values that differ from what a default build would be expected to
    // leave, so the checks after the call show that MakeDefaultConfig does not clear or rewrite
    // the whole record.
    c->Camera[3].nChannel = 9;
    c->Camera[0].Motion.nAlarmTime = 4;
    c->ACC = 1;
    // The second argument ends up in System.bPAL and the third in the parking resolution.
    // GetMaxFPS then follows the new setting: the D1 budget drops from 120 to 100.
    EXPECT_EQ(MakeDefaultConfig(c, 1, 3), 0);
    EXPECT_EQ(c->Camera[3].nChannel, 9);
    EXPECT_EQ(c->Camera[0].Motion.nAlarmTime, 4);
    EXPECT_EQ(c->ACC, 1);
    EXPECT_EQ(c->System.bPAL, 1);
    EXPECT_EQ(c->Camera[2].Parkingmode.nResol, 3);
    EXPECT_EQ(GetMaxFPS(RES_D1), 100);   // PAL budget
}

// ------------------------------------------------------------------ spot checks

TEST_F(ConfigTest, BitFieldSettersKeepTheirLimits)
{
    // Each row names a setter, an accepted and a refused value, and the nibble it owns. Two
    // setters share each byte: 172 starts as 0x12, with brightness 2 in the low half and on-time 1
    // in the high half.
    struct Case {
        int (*set)(int);
        int good, bad;
        size_t byte;
        int shift_bits;
        int before;
    } cases[] = {
        {CfgSetLCDBright, 1, 3, 172, 0, 2},
        {CfgSetLCDOnTime, 5, 6, 172, 4, 1},
        {CfgSetParkingOffVoltage, 7, 8, 173, 0, 4},
        {CfgSetParkingRecTime, 0, 8, 173, 4, 7},
    };
    for (const Case &c : cases) {
        // Reads the record afresh on each call, so it sees the effect of the setter just run. For
        // byte 172 holding 0x12, a shift of 4 gives 1 and a shift of 0 gives 2.
        auto nibble = [&] { return (raw()[shift(c.byte)] >> c.shift_bits) & 0x0f; };
        // For the second setter of a byte this also proves that the first one left the other half
        // alone. Byte 172 goes from 0x12 to 0x11 and then to 0x51.
        EXPECT_EQ(nibble(), c.before);
        EXPECT_EQ(c.set(c.bad), -1);
        EXPECT_EQ(c.set(-1), -1);
        EXPECT_EQ(nibble(), c.before);
        EXPECT_EQ(c.set(c.good), 0);
        EXPECT_EQ(nibble(), c.good);
    }
    // The neighbouring nibbles were left as they were.
    EXPECT_EQ(raw()[shift(174)], 0x10);
}

TEST_F(ConfigTest, TimeDisplayIsBitZeroOfTheScreenFlags)
{
    // The flags start at 31, binary 11111. Turning the display off clears bit 0 and leaves 30; a
    // non-zero argument such as 7 sets that bit again and gives 31.
    EXPECT_EQ(CfgSetTimeDisplay(0), 0);
    EXPECT_EQ(GetConfigRunTime()->nScreenStatus, 30);
    EXPECT_EQ(CfgSetTimeDisplay(7), 0);
    EXPECT_EQ(GetConfigRunTime()->nScreenStatus, 31);
}

TEST_F(ConfigTest, ChannelAccessorsFollowTheChannelRuleWithinTheTable)
{
    ASSERT_EQ((int)MAX_CAMERA_CHANNEL, 2);
    KConfig *c = GetConfigRunTime();
    // A distinctive value in the last slot shows that channel 4 is really read from the table, not
    // answered with a fallback.
    c->Camera[4].Record.nFPS = 12;
    EXPECT_EQ(CfgReadRecordResolution(7), 255);
    EXPECT_EQ(CfgReadRecordResolution(-1), 255);
    EXPECT_EQ(CfgReadRecordResolution(1), RES_D1);
    EXPECT_EQ(CfgReadRecordFPS(4), 12);     // 4 is within MAX_CAMERA_CHANNEL + 2
    EXPECT_EQ(CfgReadRecordRecMode(0), 3);
    EXPECT_EQ(CfgReadRecordRecMode(5), 255);
    EXPECT_EQ(CfgReadCurrentRecordMode(1), 3);
    // The limit is tighter here than for CfgReadRecordFPS: channel 2 already reads 0 with two
    // cameras, although channel 4 is accepted there.
    EXPECT_EQ(CfgReadCurrentRecordMode(2), 0);
    EXPECT_EQ(CfgReadCamera(5), nullptr);
    EXPECT_EQ(CfgReadCamera(1), &c->Camera[1]);

    // A channel count the table cannot hold still never indexes past it.
    MAX_CAMERA_CHANNEL = 6;
    // A snapshot taken before the out-of-range calls. The memcmp at the end shows that the refused
    // setters changed no byte of the record, which their return values alone would not prove.
    static KConfig before;
    memcpy(&before, c, sizeof before);
    // With a count of 6 the channel rule would let 5 through, but the table ends at index 4, so a
    // second bound has to stop it.
    EXPECT_EQ(CfgReadRecordFPS(5), 0);
    EXPECT_EQ(CfgReadRecordResolution(6), 255);
    EXPECT_EQ(CfgSetRecordFPS(5, 9), -1);
    EXPECT_EQ(CfgSetParkingFPS(7, 9), -1);
    EXPECT_EQ(UpdateMotonTraceInfo(5, 1), -1);
    EXPECT_EQ(CfgReadMotionDetectEnable(5), 0);
    EXPECT_EQ(CfgReadMotionTraceEnable(-1), 0);
    EXPECT_EQ(CfgReadMotionArea(5), nullptr);
    EXPECT_EQ(CfgReadRecordSchedule(5), nullptr);
    EXPECT_EQ(memcmp(&before, c, sizeof before), 0);

    MAX_CAMERA_CHANNEL = 2;
    EXPECT_EQ(CfgSetRecordFPS(1, 15), 15);
    EXPECT_EQ(c->Camera[1].Record.nFPS, 15);
    // The value is kept in one byte and the setter returns what was stored, so 0x1234 comes back
    // as 0x34.
    EXPECT_EQ(CfgSetMotionSensitityValue(0, 0x1234), 0x34);
    EXPECT_EQ(CfgReadMotionSensitityValue(0), 0x34);
    EXPECT_EQ(CfgReadMotionDetectEnable(4), 0);
    EXPECT_EQ(CfgReadMotionDetectEnable(2), 1);
}

TEST_F(ConfigTest, AudioMaskHasOneBitPerChannelValue)
{
    ASSERT_EQ((int)MAX_CAMERA_CHANNEL, 2);
    KConfig *c = GetConfigRunTime();
    // The bit is picked by the value in bAudio, not by the camera's index: 1 gives bit 14 and 0
    // gives bit 15. Two cameras with the same value therefore share one bit.
    EXPECT_EQ(ReadAudioEnableInfo(), 1 << 14);   // both cameras hold 1
    EXPECT_EQ(IsAllAudioOff(), 0);
    c->Camera[1].Record.bAudio = 0;
    EXPECT_EQ(ReadAudioEnableInfo(), (1 << 14) | (1 << 15));
    // The value 200 adds nothing to the mask, so only bit 15 from camera 1 remains.
    c->Camera[0].Record.bAudio = 200;   // no bit of its own
    EXPECT_EQ(ReadAudioEnableInfo(), 1 << 15);
    // With 255 in both cameras the mask is empty and IsAllAudioOff reports 1.
    c->Camera[0].Record.bAudio = 255;
    c->Camera[1].Record.bAudio = 255;
    EXPECT_EQ(ReadAudioEnableInfo(), 0);
    EXPECT_EQ(IsAllAudioOff(), 1);
}

TEST_F(ConfigTest, FirmwareVersionText)
{
    char buf[CFG_FIRMWARE_VERSION_SIZE];
    char small[6];
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CfgReadSystemFirmwareVersion(buf), 0);
    // Six bytes hold five characters and the terminator, so the text is cut to "2.3.3" and still
    // ends properly.
    EXPECT_EQ(CfgReadSystemFirmwareVersion(small, sizeof small), 0);
    EXPECT_EQ(CfgReadSystemFirmwareVersion(nullptr), -1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_STREQ(buf, "2.3.3/140313");
    EXPECT_STREQ(small, "2.3.3");
    EXPECT_NE(out.find("Firmware Version = 2.3.3/140313\n"), std::string::npos);
}

TEST_F(ConfigTest, D1FrameBudget)
{
    BYTE fps[16];
    // The 0xee filler marks untouched entries. With two cameras only fps[0] and fps[1] may change,
    // so fps[2] must still hold it.
    memset(fps, 0xee, sizeof fps);
    EXPECT_EQ(GetMaxFPS(RES_D1), 120);
    EXPECT_EQ(GetMaxFPS(RES_FHD), 0);
    EXPECT_EQ(GetDefaultFPS(RES_HD, 0, fps), 0);
    EXPECT_EQ(GetDefaultFPS(RES_D1, 0, fps), 120);
    EXPECT_EQ(fps[0], 15);
    EXPECT_EQ(fps[1], 15);
    EXPECT_EQ(fps[2], 0xee);
    EXPECT_EQ(GetDefaultFPS(RES_D1, 1, fps), 120);
    EXPECT_EQ(fps[0], 6);
    EXPECT_EQ(fps[1], 6);
    // The array has 16 entries, so copying one rate per channel for 200 channels would overrun it.
    // The budget is still returned.
    MAX_CAMERA_CHANNEL = 200;   // past the table: nothing is copied
    memset(fps, 0xee, sizeof fps);
    EXPECT_EQ(GetDefaultFPS(RES_D1, 0, fps), 120);
    EXPECT_EQ(fps[0], 0xee);
}

TEST_F(ConfigTest, SetConfigRunTimeCopiesAWholeRecord)
{
    static KConfig other;
    memset(&other, 0, sizeof other);
    other.pip = 3;
    // A null source is ignored, so the default inf_ratio of 75 is still there.
    SetConfigRunTime(nullptr);
    EXPECT_EQ(GetConfigRunTime()->inf_ratio, 75);
    SetConfigRunTime(&other);
    EXPECT_EQ(memcmp(GetConfigRunTime(), &other, sizeof other), 0);
}

// ------------------------------------------------------------------ storage

TEST_F(ConfigTest, StoreWithoutConfigsFolderFailsAndCreatesNothing)
{
    std::string out;
    // The card folder exists but has no Configs inside, so the failure comes from that missing
    // level, and the store must not create it.
    mkdir(root_->host("/mnt/SD1").c_str(), 0755);
    EXPECT_EQ(store("/mnt/SD1", &out), -1);
    EXPECT_NE(out.find(">> ERROR File open : /mnt/SD1/Configs/config.dat\n"), std::string::npos) << out;
    EXPECT_FALSE(root_->exists("/mnt/SD1/Configs"));
    EXPECT_EQ(StoreConfigToStroage(nullptr, "/mnt/SD0"), -1);
}

TEST_F(ConfigTest, StoreWithoutPathWritesUnderNand1)
{
    mkdir(root_->host("/nand1").c_str(), 0755);
    mkdir(root_->host("/nand1/Configs").c_str(), 0755);
    // A null path selects /nand1 as the base folder. LoadConfigFromStroage has no such fallback
    // and refuses a null path.
    ASSERT_EQ(store(nullptr), 0);
    EXPECT_EQ(root_->read_file("/nand1/Configs/config.dat").size(), sizeof(KConfig));
}

TEST_F(ConfigTest, StoreReplacesTheFileWhole)
{
    // The old file is longer than the record, so leftover bytes at its end would show up in the
    // size check.
    root_->write_file(kStoredFile, std::string(5000, 'x'));
    ASSERT_EQ(store(), 0);
    std::string image = root_->read_file(kStoredFile);
    ASSERT_EQ(image.size(), sizeof(KConfig));
    EXPECT_EQ(memcmp(image.data(), GetConfigRunTime(), sizeof(KConfig)), 0);
    EXPECT_FALSE(root_->exists("/mnt/SD0/Configs/.config.dat.tmp"));
}

// Links on the card are never followed: a link under the temporary name
// is replaced by a new regular file (its target outside the root stays as
// it was), and a link in place of the Configs folder refuses the store.
TEST_F(ConfigTest, StoreNeverFollowsALinkOnTheCard)
{
    char dir[] = "/tmp/outside-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string outside = dir;
    { std::ofstream(outside + "/victim") << "keep"; }
    ASSERT_EQ(symlink((outside + "/victim").c_str(), root_->host("/mnt/SD0/Configs/.config.dat.tmp").c_str()), 0);
    ASSERT_EQ(store(), 0);
    EXPECT_EQ(read_host_file(outside + "/victim"), "keep");
    struct stat st;
    ASSERT_EQ(lstat(root_->host(kStoredFile).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ((size_t)st.st_size, sizeof(KConfig));
    EXPECT_FALSE(root_->exists("/mnt/SD0/Configs/.config.dat.tmp"));

    mkdir(root_->host("/mnt/SD1").c_str(), 0755);
    ASSERT_EQ(symlink(outside.c_str(), root_->host("/mnt/SD1/Configs").c_str()), 0);
    std::string out;
    EXPECT_EQ(store("/mnt/SD1", &out), -1);
    EXPECT_NE(out.find(">> ERROR File open : /mnt/SD1/Configs/config.dat\n"), std::string::npos) << out;
    EXPECT_NE(access((outside + "/config.dat").c_str(), F_OK), 0);
    EXPECT_NE(access((outside + "/.config.dat.tmp").c_str(), F_OK), 0);
    std::filesystem::remove_all(outside);
}

TEST_F(ConfigTest, ShortWriteIsAFailureAndKeepsTheOldFile)
{
    root_->write_file(kStoredFile, "old");
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = 1000;
            setrlimit(RLIMIT_FSIZE, &lim);
            int r = StoreConfigToStroage(GetConfigRunTime(), "/mnt/SD0");
            bool kept = root_->read_file(kStoredFile) == "old";
            bool no_temp = !root_->exists("/mnt/SD0/Configs/.config.dat.tmp");
            exit(r == -1 && kept && no_temp ? 0 : 1);   // exit: the child removes its board root
        },
        ::testing::ExitedWithCode(0), "write p_config file");
}

TEST_F(ConfigTest, LoadReadsTheWholeRecordBack)
{
    KConfig *c = GetConfigRunTime();
    // Changing the last field makes a load that stops early visible, and the 0xa5 filler below
    // does the same for bytes that are never written.
    c->debugMotion = 77;   // the last field
    c->inf_ratio = 60;
    ASSERT_EQ(store(), 0);
    static KConfig loaded;
    memset(&loaded, 0xa5, sizeof loaded);
    std::string out;
    ASSERT_EQ(load(&loaded, "/mnt/SD0", &out), 0);
    EXPECT_EQ(memcmp(&loaded, c, sizeof loaded), 0);
    EXPECT_EQ(loaded.debugMotion, 77);
    EXPECT_NE(out.find("] Load config FILE PATH = /mnt/SD0/Configs/config.dat\n"), std::string::npos) << out;
    std::string sizes = "] Read Config file size = " + std::to_string(sizeof(KConfig)) + ":" +
                        std::to_string(sizeof(KConfig)) + "\n";
    EXPECT_NE(out.find(sizes), std::string::npos) << out;
    EXPECT_NE(out.find("]LoadConfigFromStroage : /mnt/SD0/Configs/config.dat, size:"), std::string::npos) << out;
}

TEST_F(ConfigTest, LoadRefusesAnotherModel)
{
    KConfig *c = GetConfigRunTime();
    // All 32 bytes are cleared first, so no tail of the longer old name follows "OTHER".
    memset(c->Device.MODEL_NAME, 0, 32);
    memcpy(c->Device.MODEL_NAME, "OTHER", 5);
    ASSERT_EQ(store(), 0);
    static KConfig loaded;
    std::string out;
    // The run-time record says "OTHER" as well, so the refusal shows that the file is compared
    // with the model name of the device configuration, not with that record.
    EXPECT_EQ(load(&loaded, "/mnt/SD0", &out), -1);
    EXPECT_NE(out.find("] Not Equal Model Name(\"OTHER\" : \"TRS7740-FHD4D1\") \n"), std::string::npos) << out;
}

TEST_F(ConfigTest, LoadComparesAFullModelNameWithinItsBytes)
{
    std::string cfg = replace_once(standard_devconfig(), "modelName = TRS7740-FHD4D1",
                                   "modelName = ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    open_devconfig(cfg);
    ::testing::internal::CaptureStdout();
    LoadSystemConfig(0, nullptr);
    ::testing::internal::GetCapturedStdout();
    // The first 32 of the 36 characters fill the field and leave no terminator. The comparison in
    // the loader has to stop at the field's end rather than look for a zero byte.
    EXPECT_EQ(memcmp(GetConfigRunTime()->Device.MODEL_NAME, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32), 0);
    ASSERT_EQ(store(), 0);
    static KConfig loaded;
    EXPECT_EQ(load(&loaded), 0);
}

TEST_F(ConfigTest, LoadFailures)
{
    static KConfig loaded;
    std::string out;
    EXPECT_EQ(load(&loaded, nullptr, &out), -1);
    EXPECT_NE(out.find("] Unsupported config FILE PATH ("), std::string::npos) << out;
    EXPECT_EQ(load(nullptr, "/mnt/SD0"), -1);

    // SetUp made the folder but no config.dat, so opening the file fails. The message names the
    // folder.
    EXPECT_EQ(load(&loaded, "/mnt/SD0", &out), -1);
    EXPECT_NE(out.find("] ERROR. open : /mnt/SD0/Configs : No such file or directory\n"), std::string::npos)
        << out;

    // An empty file opens, but reading zero bytes counts as a failure, unlike the 100-byte file
    // that the next test accepts.
    root_->write_file(kStoredFile, "");
    EXPECT_EQ(load(&loaded, "/mnt/SD0", &out), -1);
    EXPECT_NE(out.find("read p_config file from SDcard\n"), std::string::npos) << out;
}

TEST_F(ConfigTest, LoadAcceptsAShortFileOfTheSameModel)
{
    ASSERT_EQ(store(), 0);
    std::string image = root_->read_file(kStoredFile);
    // A hundred bytes are enough to include the model name, so the check on it passes. The rest of
    // the destination must come back as zero, not as the 0xa5 filler.
    root_->write_file(kStoredFile, image.substr(0, 100));
    static KConfig loaded;
    memset(&loaded, 0xa5, sizeof loaded);
    EXPECT_EQ(load(&loaded), 0);
    EXPECT_EQ(memcmp(&loaded, image.data(), 100), 0);
    EXPECT_EQ(loaded.debugMotion, 0);   // cleared, not read
}

TEST_F(ConfigTest, AFileOfTheOtherEditionLoadsByItsSize)
{
    ASSERT_EQ(store(), 0);
    std::string image = root_->read_file(kStoredFile);
    // The other edition's file: 3310 bytes for the QLT580 edition, 3318 for the Varlo260 one.
    std::string other = MOBREC_EDITION_QLT580 ? image.substr(0, 3310) : image + std::string(8, '\x07');
    root_->write_file(kStoredFile, other);
    static KConfig loaded;
    std::string out;
    EXPECT_EQ(load(&loaded, "/mnt/SD0", &out), 0);   // the model names agree
    // The first number is 3310 in both editions. QLT580 gets a file that is 8 bytes short of its
    // record, while the other edition reads its full record and leaves the 8 added bytes unread.
    std::string sizes = "] Read Config file size = 3310:" + std::to_string(sizeof(KConfig)) + "\n";
    EXPECT_NE(out.find(sizes), std::string::npos) << out;
}

TEST_F(ConfigTest, PrintConfigWritesTheSettings)
{
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(PrintConfig(nullptr), -1);
    EXPECT_EQ(PrintConfig(GetConfigRunTime()), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    // rfind with position 0 tests for a prefix. As both calls share one capture, it also shows
    // that the null call printed nothing before the banner.
    EXPECT_EQ(out.rfind("==========================================================\n", 0), 0u);
    EXPECT_NE(out.find("title \"FRONT\""), std::string::npos) << out;
    EXPECT_NE(out.find("normal 75, parking 0, event 20, snapshot 1, free 4"), std::string::npos) << out;
}

TEST_F(ConfigTest, CheckConfigTellsAChangedCard)
{
    // Saving comes before the capture starts because store() opens a stdout capture of its own.
    ASSERT_EQ(store(), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CheckConfigFromStroage(), 0);
    GetConfigRunTime()->pip = 2;
    EXPECT_EQ(CheckConfigFromStroage(), 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(">> config data will be update\n"), std::string::npos);
    EXPECT_EQ(GetConfigRunTime()->pip, 2);   // nothing is copied
}

// ------------------------------------------------------------------ locked live values

TEST_F(ConfigTest, LiveValuesAreNeverTorn)
{
    // The two doubles differ in both their upper and lower 32 bits, so a mix of halves from two
    // writes would equal neither of them.
    const double a = 1.0 / 3.0, b = -12345.678;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; i++) {
            CfgSetGpsSpeed(i & 1 ? a : b);
            // One counter goes into all three axes, so a reader that sees unequal values has
            // caught a half-finished update.
            CfgSetGsensorDelta(i, i, i);
        }
    });
    bool torn = false;
    for (int n = 0; n < 200000 && !torn; n++) {
        double v = CfgGetGpsSpeed();
        int x, y, z;
        CfgGetGsensorDelta(&x, &y, &z);
        // Exact comparison works because the doubles are only copied, never computed with. Zero is
        // allowed for reads made before the writer's first pass.
        torn = !(v == a || v == b || v == 0) || x != y || y != z;
    }
    // The result is checked only after the join. Leaving the test with the thread still joinable
    // would end the whole process.
    stop = true;
    writer.join();
    EXPECT_FALSE(torn);
}

TEST_F(ConfigTest, LiveValueAccessorsReachTheirFields)
{
    CfgSetACC(1);
    CfgSetFrontDriveFrame(30);
    CfgSetRearParkFrame(15);
    CfgSetGpsFixed(1);
    CfgSetGsensorOverlay(1024, 1000, 980);
    const KConfig *c = GetConfigRunTime();
    EXPECT_EQ(c->ACC, 1);
    EXPECT_EQ(CFG_READ_INT(ACC), 1);
    EXPECT_EQ(c->f_DriveFrame, 30);
    EXPECT_EQ(c->r_ParkFrame, 15);
    EXPECT_EQ(CfgGetRearParkFrame(), 15);
    EXPECT_EQ(c->gps_fixed, 1);
    EXPECT_EQ(c->gsensor_overlay_y, 1000);
    CFG_WRITE_INT(setLDWSEnable, 1);
    EXPECT_EQ(c->setLDWSEnable, 1);
    // A four-byte int written here would end two bytes past the record. The read below starts
    // right at the end and gives 0.
    CfgWriteInt(sizeof(KConfig) - 2, 7);   // would run past the record: ignored
    EXPECT_EQ(CfgReadInt(sizeof(KConfig)), 0);

    CfgLock();   // held by a caller: the accessors still work (recursive)
    CfgSetGpsSpeed(88.5);
    CfgUnlock();
    EXPECT_EQ(c->gps_speed, 88.5);

    CfgSetGpsSignalAvg(41.25);
    double at99;
    // Offset 99 is not aligned for a double, so the bytes are copied out instead of being read
    // through a cast pointer.
    memcpy(&at99, raw() + 99, sizeof at99);
#if MOBREC_EDITION_QLT580
    // Here the average has its own field, the 8 bytes at offset 99 that shift() allows for.
    EXPECT_EQ(CfgGetGpsSignalAvg(), 41.25);
    EXPECT_EQ(at99, 41.25);
#else
    // This edition has no place for the average, so the set call must store nothing and the getter
    // gives 0. A blind write at offset 99 would have destroyed the gps_fixed value set earlier.
    EXPECT_EQ(CfgGetGpsSignalAvg(), 0);
    EXPECT_EQ(c->gps_fixed, 1);   // offset 99 is gps_fixed here, untouched
#endif
}

}  // namespace

// ------------------------------------------------------------------ settings the recorder can use

// A partner's frame rate outside 1 to 30 (the encoder and the writers can
// use no other) or an ACC other than 0 and 1 is refused with a log line and
// the old value kept; a stored rate that is itself unusable reaches a
// camera record as the default 30, with a log line.
TEST_F(ConfigTest, UnusableRatesAndAccAreRefused)
{
    struct Rate {
        int id;
        int (*get)(void);
    };
    const Rate rates[] = {{MSG_SET_FCAM_DFRAME, CfgGetFrontDriveFrame},
                          {MSG_SET_FCAM_PFRAME, CfgGetFrontParkFrame},
                          {MSG_SET_RCAM_DFRAME, CfgGetRearDriveFrame},
                          {MSG_SET_RCAM_PFRAME, CfgGetRearParkFrame}};
    struct Case {
        int value;
        bool stored;
    };
    const Case cases[] = {{15, true}, {0, false}, {-1, false}, {31, false}, {100, false},
                          {255, false}, {1, true}, {30, true}};
    for (const Rate &r : rates) {
        int held = r.get();
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(r.id) + " " + std::to_string(c.value));
            ::testing::internal::CaptureStdout();
            EXPECT_EQ(CfgStoreFrameRateSetting(r.id, c.value), c.stored ? 1 : 0);
            const std::string out = ::testing::internal::GetCapturedStdout();
            if (c.stored)
                held = c.value;
            EXPECT_EQ(r.get(), held);
            EXPECT_EQ(out.find("refused") != std::string::npos, !c.stored) << out;
        }
    }
    const Case accs[] = {{1, true}, {2, false}, {-1, false}, {255, false}, {0, true}, {7, false}};
    int held = CfgGetACC();
    for (const Case &c : accs) {
        SCOPED_TRACE("ACC " + std::to_string(c.value));
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(CfgStoreACC(c.value), c.stored ? 1 : 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (c.stored)
            held = c.value;
        EXPECT_EQ(CfgGetACC(), held);
        EXPECT_EQ(out.find("] ACC " + std::to_string(c.value) + " refused") != std::string::npos, !c.stored) << out;
    }
    const std::pair<int, int> stored[] = {{25, 25}, {1, 1}, {30, 30}, {0, 30}, {31, 30}, {255, 30}, {-5, 30}};
    for (auto [value, used] : stored) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(CfgUsableFrameRate(value, "front driving"), used) << value;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("front driving frame rate " + std::to_string(value) + " unusable: 30 used\n") !=
                      std::string::npos,
                  value != used)
            << out;
    }
}
