// The device configuration: the INI dialect, the device record, driver
// loading, the sysfs helpers and the standard board's file.
#include <sys/stat.h>

#include <vector>

#include "lib_file_cfg.h"
#include "settings_fixture.h"

namespace {

using DeviceConfigTest = SettingsTest;

// ------------------------------------------------------------------ the INI dialect

struct NumberCase {
    std::string text;   // the file after "[S]\n"
    const char *key;
    // 1 means the key was found and -1 that the section has no such key. The reader's third
    // answer, 0 for a missing section, cannot occur in these rows because the test writes "[S]"
    // itself.
    int result;
    int value;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NumberCase. Without it a failing row would be reported as raw bytes.
void PrintTo(const NumberCase &c, std::ostream *os)
{
    *os << "key " << c.key << " in \"" << c.text << "\"";
}

// Test names may hold letters and digits but not the blanks, '=' and line ends of the rows, so a
// row is named by its index: the first one is "case0".
std::string case_name(const ::testing::TestParamInfo<NumberCase> &info)
{
    return "case" + std::to_string(info.index);
}

// SettingsTest already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base and make its members ambiguous.
class IniNumberTest : public SettingsTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(IniNumberTest, ReadsTheNumber)
{
    const NumberCase &c = GetParam();
    // Written at the top of the scratch root, which SetUp has made the working directory, so the
    // relative name in the open below reaches the same file.
    root_->write_file("/t.cfg", "[S]\n" + c.text);
    fcfg_file_t *f = fcfg_open("t.cfg", "r");
    ASSERT_NE(f, nullptr);
    // No row expects -777, so a reader that returns 1 without storing a number fails the value
    // check.
    int v = -777;
    EXPECT_EQ(fcfg_getint("S", c.key, &v, f), c.result) << c.text;
    // For a key that was not found the row's value is a filler and is not compared.
    if (c.result == 1) {
        EXPECT_EQ(v, c.value) << c.text;
    }
    fcfg_close(f);
}

// 130 characters is past the 127 that the reader takes in one line.
const std::string kLong(130, 'x');
// One '#' and 126 letters make exactly 127 characters, the longest line that still leaves the rest
// of the file readable.
const std::string kLine127 = "#" + std::string(126, 'x');

// A leading 0 selects octal, so 030 is 3 * 8 = 24 and 09 stops before the 9 with 0; 0x1F is 16 +
// 15 = 31. Name matching is lopsided: a match may begin inside a word, as in "rearvalue", but a
// delimiter must follow it, so "valueX" is passed over and the search goes on to the next line.
INSTANTIATE_TEST_SUITE_P(
    Dialect, IniNumberTest,
    ::testing::Values(NumberCase{"width=1920//the capture width\n", "width", 1, 1920},
                      NumberCase{"width = -5\n", "width", 1, 5},           // the minus is not seen
                      NumberCase{"maxFrameRate = 030\n", "maxFrameRate", 1, 24},   // octal
                      NumberCase{"value = 09\n", "value", 1, 0},           // octal stops at 9
                      NumberCase{"value = 0x1F\n", "value", 1, 31},
                      NumberCase{"value = abc\n", "value", 1, 0},          // no digit
                      NumberCase{"value = 12 # note\n", "value", 1, 12},
                      NumberCase{"value\t= 3\n", "value", 1, 3},
                      NumberCase{"# value = 7\n", "value", -1, 0},         // a comment only
                      NumberCase{"// value = 7\n", "value", -1, 0},
                      NumberCase{"valueX = 5\nvalue = 6\n", "value", 1, 6}, // not followed by a delimiter
                      NumberCase{"rearvalue = 9\n", "value", 1, 9},        // the name may occur inside a word
                      NumberCase{"value\nvalue = 4\n", "value", 1, 4},     // a line without '='
                      NumberCase{"\r\nvalue = 5\r\n", "value", 1, 5},      // CR LF line ends
                      NumberCase{"value = 8", "value", 1, 8},              // the last line without an end
                      NumberCase{"[T]\nvalue = 1\n", "value", -1, 0},      // the next section ends the search
                      NumberCase{"other = 1\n", "value", -1, 0}),
    case_name);

// An overlong line ends the reading at that point: a key after it gives -1, while a key before it
// is still found. The third row sits on the limit, where the key on the next line is still
// reached.
INSTANTIATE_TEST_SUITE_P(
    Lines, IniNumberTest,
    ::testing::Values(NumberCase{kLong + "\nvalue = 5\n", "value", -1, 0},   // reading ends
                      NumberCase{"value = 5\n" + kLong + "\n", "value", 1, 5},
                      NumberCase{kLine127 + "\nvalue = 5\n", "value", 1, 5}),
    case_name);

TEST_F(DeviceConfigTest, IniSections)
{
    // Four near-identical headers with different values, so the number that comes back tells which
    // header was taken. "[SS]" is a longer name and "[ S]" has a blank before the name; neither
    // counts as S.
    root_->write_file("/t.cfg", "[SS]\nvalue = 1\n[ S]\nvalue = 2\n[S\nvalue = 3\n[S]\nvalue = 4\n");
    fcfg_file_t *f = fcfg_open("t.cfg", "r");
    ASSERT_NE(f, nullptr);
    int v = 0;
    // "[S" (no closing bracket) is the section S, and the first one that matches.
    EXPECT_EQ(fcfg_getint("S", "value", &v, f), 1);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(fcfg_check_section("S", f), 1);
    // SS stands before S in the file, yet it is found after S was looked up on the same handle, so
    // a lookup does not depend on where the one before it stopped.
    EXPECT_EQ(fcfg_check_section("SS", f), 1);
    EXPECT_EQ(fcfg_check_section("X", f), 0);
    // 0 reports a missing section, as opposed to -1 for a missing key in a section that exists.
    EXPECT_EQ(fcfg_getint("X", "value", &v, f), 0);
    fcfg_close(f);
}

TEST_F(DeviceConfigTest, IniStrings)
{
    root_->write_file("/t.cfg", "[S]\nname = ABC  \nshort=XY//c\nlong =   0123456789\n");
    fcfg_file_t *f = fcfg_open("t.cfg", "r");
    ASSERT_NE(f, nullptr);
    char buf[16];
    // The filler makes a written terminator visible: the blanks after ABC must be followed by a
    // zero byte, or the comparison would run on into the Zs.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(fcfg_getString("S", "name", buf, sizeof buf, f), 1);
    EXPECT_STREQ(buf, "ABC  ");   // trailing blanks kept
    EXPECT_EQ(fcfg_getString("S", "short", buf, sizeof buf, f), 1);
    EXPECT_STREQ(buf, "XY");
    // Filled again so that the fifth byte is known to be Z before a call that may use four.
    memset(buf, 'Z', sizeof buf);
    // The blanks before the digits are skipped and do not count towards the size. A caller that
    // wants a C string from a long value has to reserve and set the last byte itself.
    EXPECT_EQ(fcfg_getString("S", "long", buf, 4, f), 1);
    EXPECT_EQ(std::string(buf, 5), "0123Z");   // fills 4, no terminator
    EXPECT_EQ(fcfg_getString("S", "none", buf, sizeof buf, f), -1);
    EXPECT_EQ(fcfg_getString("T", "name", buf, sizeof buf, f), 0);
    fcfg_close(f);
}

TEST_F(DeviceConfigTest, MissingKeyGivesZeroAndItsLine)
{
    root_->write_file("/t.cfg", "[S]\nvalue = 1\n");
    fcfg_file_t *f = fcfg_open("t.cfg", "r");
    ASSERT_NE(f, nullptr);
    ::testing::internal::CaptureStdout();
    // A missing key and a missing section both give 0, the same as a stored 0. The difference
    // shows in the printed line, whose last field is the status: -1 for the key, 0 for the
    // section.
    EXPECT_EQ(fcfg_get_value("S", "other", f), 0);
    EXPECT_EQ(fcfg_get_value("T", "value", f), 0);
    EXPECT_EQ(fcfg_get_value("S", "value", f), 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Compared as a whole, so the third call, which finds its key, must have printed nothing.
    EXPECT_EQ(out, "<\"S:other:-1\" is not exist!>\n<\"T:value:0\" is not exist!>\n");
    fcfg_close(f);
}

TEST_F(DeviceConfigTest, OpenOfAMissingFileGivesNoHandle)
{
    EXPECT_EQ(fcfg_open("missing.cfg", "r"), nullptr);   // the handle is freed (leak check)
}

// ------------------------------------------------------------------ the device record

TEST_F(DeviceConfigTest, StandardBoardConfiguration)
{
    std::string out;
    QV_DEVICE_INFO *d = open_devconfig(standard_devconfig(), &out);
    // The reader fills the one shared record and returns its address. A later open in the same
    // test therefore changes what an earlier pointer shows.
    ASSERT_EQ(d, SystemDeviceGetDeviceConfig());
    // The reader prints this text for a key it cannot find, so its absence shows that the keys it
    // asked for are in the shipped file.
    EXPECT_EQ(out.find("is not exist"), std::string::npos) << out;
    EXPECT_NE(out.find(">> DeviceConfigOpen : filePath : ./etc/DEV_TRS7740_FHD4D1.cfg\n"), std::string::npos);
    EXPECT_NE(out.find(" ## MAX_CAMERA_CHANNEL : 2 ##\n"), std::string::npos);
    EXPECT_GE(d->version, 100u);
    // The name may fill its 32 bytes with no terminator, so the length is bounded before the
    // string is built.
    EXPECT_EQ(std::string(d->modelName, strnlen(d->modelName, 32)), "TRS7740-FHD4D1");
    EXPECT_EQ(d->liveDisplay, 0);
    EXPECT_EQ(d->networkenable, 0);
    const QV_CAMERA_INFO &fr = d->frontCamera, &re = d->rearCamera;
    EXPECT_EQ(fr.enable, 1);
    EXPECT_EQ(fr.width, 1920);
    EXPECT_EQ(fr.height, 1080);
    EXPECT_EQ(fr.maxFrameRate, 30);
    EXPECT_EQ(fr.supportResolution0, (uint32_t)RES_FHD);
    EXPECT_EQ(fr.supportSubstream, 1);
    EXPECT_EQ(fr.subWidth, 640);
    EXPECT_EQ(fr.subHeight, 360);
    EXPECT_NE(fr.sensorType, 10);
    EXPECT_EQ(re.enable, 1);
    EXPECT_EQ(re.width, 720);
    EXPECT_EQ(re.height, 480);
    EXPECT_EQ(re.maxFrameRate, 30);
    EXPECT_EQ(re.supportResolution0, (uint32_t)RES_D1);
    EXPECT_NE(re.sensorType, DEV_CAMERA_TVP5150);
    EXPECT_EQ(re.supportSubstream, 0);   // continuous files take the main streams
    EXPECT_GT(re.subWidth, 0);
    EXPECT_GT(re.subHeight, 0);
    EXPECT_EQ((int)MAX_CAMERA_CHANNEL, 2);
    EXPECT_EQ(SystemDeviceGetSupportRes(0), RES_FHD);
    EXPECT_EQ(SystemDeviceGetSupportRes(2), RES_D1);   // any other channel is the rear camera
    EXPECT_EQ(SystemDeviceGetRearCameraSensorType(), re.sensorType);
    int w = 0, h = 0;
    // Channel 2 answers with the front camera's substream size. The variables then keep 640x360,
    // which is how the next call is seen to store nothing.
    SystemDeviceGetSubRes(2, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    SystemDeviceGetSubRes(1, &w, &h);   // stores nothing
    EXPECT_EQ(w, 640);
}

TEST_F(DeviceConfigTest, BoardInitLaysTheStandardFile)
{
    // The simulator lays its own copy of the file, and comparing it with the shipped one keeps the
    // two from drifting apart.
    board::sim::lay_root(root_->dir());
    EXPECT_EQ(root_->read_file("/etc/DEV_TRS7740_FHD4D1.cfg"), standard_devconfig());
    // Every line of the file is within the reader's 127 characters.
    std::stringstream ss(standard_devconfig());
    std::string line;
    // getline drops the line end, so the length counts the text alone, as in the 127-character row
    // of the dialect tests.
    while (std::getline(ss, line))
        EXPECT_LE(line.size(), 127u) << line;
}

TEST_F(DeviceConfigTest, DisabledFrontCameraKeysAreNotRead)
{
    // The width of 1920 stays in the file, so a zero in the record below means the key was
    // skipped, not that it was absent. The zero itself comes from SetUp, which clears the record.
    std::string cfg = replace_in_section(standard_devconfig(), "FRONT_CAMERA", "enable = 1", "enable = 0");
    QV_DEVICE_INFO *d = open_devconfig(cfg);
    EXPECT_EQ(d->frontCamera.enable, 0);
    EXPECT_EQ(d->frontCamera.width, 0);
    EXPECT_EQ(d->frontCamera.supportSubstream, 0);
    EXPECT_EQ((int)MAX_CAMERA_CHANNEL, 1);
    // The rear camera's keys are read whatever its enable says.
    cfg = replace_in_section(standard_devconfig(), "REAR_CAMERA", "enable = 1", "enable = 0");
    d = open_devconfig(cfg);
    EXPECT_EQ(d->rearCamera.width, 720);
    // The count is worked out afresh by each open: the one camera counted by the first open is not
    // added to the one enabled here, which would give 2.
    EXPECT_EQ((int)MAX_CAMERA_CHANNEL, 1);
}

TEST_F(DeviceConfigTest, MissingRearKeyIsZeroAndTheNextIsFound)
{
    // The line end is removed along with the key, so the whole line is gone and no blank line
    // stays behind.
    std::string cfg = replace_in_section(standard_devconfig(), "REAR_CAMERA", "height = 480\n", "");
    std::string out;
    QV_DEVICE_INFO *d = open_devconfig(cfg, &out);
    EXPECT_NE(out.find("<\"REAR_CAMERA:height:-1\" is not exist!>\n"), std::string::npos) << out;
    EXPECT_EQ(d->rearCamera.height, 0);
    // The failed search for height must not spoil the handle: a key that stands in the same
    // section is still read afterwards.
    EXPECT_EQ(d->rearCamera.maxFrameRate, 30);
}

TEST_F(DeviceConfigTest, NumbersAreCutToTheirFields)
{
    // The width field keeps 16 bits: 0x12780 is 75648, and without its top bit 0x2780, or 10112,
    // remains. sedes keeps 8 bits, so 257, which is 0x101, becomes 1.
    std::string cfg = replace_in_section(standard_devconfig(), "FRONT_CAMERA", "width = 1920", "width = 0x12780");
    cfg = replace_in_section(cfg, "FRONT_CAMERA", "sedes = 0", "sedes = 257");
    QV_DEVICE_INFO *d = open_devconfig(cfg);
    EXPECT_EQ(d->frontCamera.width, 0x2780);
    EXPECT_EQ(d->frontCamera.sedes, 1);
}

TEST_F(DeviceConfigTest, VersionOneHundredIsAccepted)
{
    // 0144 is octal for 64 + 32 + 4 = 100, the lowest version accepted; 99 ends the process in a
    // test further down.
    QV_DEVICE_INFO *d = open_devconfig(replace_once(standard_devconfig(), "version = 100", "version = 0144"));
    EXPECT_EQ(d->version, 100u);
}

TEST_F(DeviceConfigTest, ModelNameIsBoundedToItsBytes)
{
    // The name has 26 letters and 10 digits, 36 characters against the 32 bytes of the field, so
    // the last four digits are cut.
    open_devconfig(replace_once(standard_devconfig(), "modelName = TRS7740-FHD4D1",
                                "modelName = ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"));
    char buf[40];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(SystemDeviceGetModelName(buf), 1);
    // The call writes 32 bytes and leaves the 33rd as it was, so a full-length name arrives
    // without a terminator. A caller needs a buffer of at least 32 bytes and must end the string
    // itself.
    EXPECT_EQ(std::string(buf, 33), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345Z");
    EXPECT_EQ(SystemDeviceGetModelName(nullptr), 0);
}

TEST_F(DeviceConfigTest, UpdatePathAndPrint)
{
    // With the rear camera off, the test can show that the path update changes the front substream
    // size and leaves the rear one alone.
    std::string cfg = replace_in_section(standard_devconfig(), "REAR_CAMERA", "enable = 1", "enable = 0");
    QV_DEVICE_INFO *d = open_devconfig(cfg);
    EXPECT_EQ(SystemDeviceConfigUpdatePath(d, 1), 1);
    EXPECT_EQ(SystemDeviceGetCapturePathMain(1), 2);
    EXPECT_EQ(SystemDeviceGetCapturePathSub(1), 3);
    EXPECT_EQ(SystemDeviceGetCapturePathSub(2), 0);
    // The file gives 640x360; the update for path 1 replaces it in the record, not in the file.
    EXPECT_EQ(d->frontCamera.subWidth, 800);
    EXPECT_EQ(d->frontCamera.subHeight, 480);
    EXPECT_EQ(d->rearCamera.subWidth, 360);   // the rear camera is not enabled
    EXPECT_EQ(d->subStream, 1);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DeviceConfigPrint(d), 0);
    // Channel 1 is the rear camera. The new size goes into the shared record, which is why d shows
    // 640 instead of 720 at the end.
    EXPECT_EQ(SystemDeviceSetRes(1, 640, 480), 0);
    // The argument picks the camera and is not the new state: 0 gives the front camera's line with
    // enable = 1.
    EXPECT_EQ(SystemDeviceSetDeviceEnable(0), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" Device Config\n"), std::string::npos);
    EXPECT_LT(out.find(" Front Camera\n"), out.find(" Rear Camera\n"));
    EXPECT_NE(out.find(">>>>> rearCamera 640x480\n"), std::string::npos);
    EXPECT_NE(out.find(">>>>> frontCamera enable = 1\n"), std::string::npos);
    EXPECT_EQ(d->rearCamera.width, 640);
}

// The process ends with status 1 after the reader's line (standard output is
// sent to standard error, where the death test looks).
#define EXPECT_ENDS(statement, regex) \
    EXPECT_EXIT(                       \
        {                              \
            dup2(STDERR_FILENO, STDOUT_FILENO); \
            statement;                 \
        },                             \
        ::testing::ExitedWithCode(1), regex)

TEST_F(DeviceConfigTest, MissingFileEndsTheProcess)
{
    // The root is fresh and nothing has been written to it, so the open fails. The statement runs
    // in a child process, whose exit leaves this program running.
    EXPECT_ENDS(OpenDeviceConfig(), "OpenDeviceConfig::[0-9]+ >> There is no Device Config file!");
}

TEST_F(DeviceConfigTest, MissingSectionEndsTheProcess)
{
    // "[NETWORKS]" begins with the wanted name, so this also shows that a longer name is not
    // accepted as a match.
    write_devconfig(replace_once(standard_devconfig(), "[NETWORK]", "[NETWORKS]"));
    EXPECT_ENDS(OpenDeviceConfig(), "ERROR:: no section found! :NETWORK\n");
    // A blank after the bracket is enough to hide a section, the same rule as "[ S]" in the
    // section test.
    write_devconfig(replace_once(standard_devconfig(), "[FRONT_CAMERA]", "[ FRONT_CAMERA]"));
    EXPECT_ENDS(OpenDeviceConfig(), "ERROR:: no section found! :FRONT_CAMERA\n");
}

TEST_F(DeviceConfigTest, OldVersionEndsTheProcess)
{
    // 99 is the highest version refused, one below the limit.
    write_devconfig(replace_once(standard_devconfig(), "version = 100", "version = 99"));
    EXPECT_ENDS(OpenDeviceConfig(), ">> ERROR!! DEVICE INFO FILE VERSION MISSMATCH!!\n");
    // Without the line the version reads as 0, so the process ends by the same check. The pattern
    // wants the missing-key line first and the version message after it.
    write_devconfig(replace_once(standard_devconfig(), "version = 100\n", ""));
    EXPECT_ENDS(OpenDeviceConfig(), "DEVICE_INFO:version:-1.*VERSION MISSMATCH");
}

// ------------------------------------------------------------------ driver loading

const char *const kModules[] = {
    "qv_sensor_front_PO2210N_drv.ko", "qv_sensor_rear_HM0435_drv.ko", "qv_capture0_drv.ko", "qv_capture1_drv.ko",
    "qv_capture2_drv.ko", "qv_capture3_drv.ko", "vpu_manager.ko", "vpu_encoder.ko", "vpu_decoder.ko",
    "qv_mux_drv.ko",
};

class DriverLoadTest : public SettingsTest, public ::testing::WithParamInterface<int> {};

TEST_P(DriverLoadTest, TenModulesInOrderTheMultiplexerLast)
{
    int live_display = GetParam();
    // Empty files will do: the simulated insmod looks for the file and notes "module file missing"
    // in the trace when it is not there.
    for (const char *m : kModules)
        root_->write_file(std::string("/nand1/driver_files/") + m, "");
    std::string cfg = replace_once(standard_devconfig(), "liveDisplay = 0",
                                   "liveDisplay = " + std::to_string(live_display));
    QV_DEVICE_INFO *d = open_devconfig(cfg);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The modules stay loaded after the call; TearDown unloads them, so the second run of this
    // test starts with none.
    EXPECT_EQ(SystemDeviceOpenDrivers(d), 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();

    // One load leaves two kinds of trace line: "system" holds the quoted command as issued,
    // "insmod" what the simulator made of it. Checking both separates a wrong command from a
    // failed load.
    std::vector<std::string> commands;
    std::vector<board::sim::TraceLine> insmods;
    for (const auto &t : root_->trace()) {
        if (t.request == "system")
            commands.push_back(t.argument);
        if (t.request == "insmod")
            insmods.push_back(t);
    }
    // This must be an ASSERT, since the loop below indexes ten entries.
    ASSERT_EQ(commands.size(), 10u) << out << err;
    for (size_t i = 0; i < 10; i++) {
        std::string expected = std::string("\"insmod /nand1/driver_files/") + kModules[i];
        // Only the last module, the multiplexer, takes a parameter, and only for liveDisplay 4.
        // Its command then reads "insmod /nand1/driver_files/qv_mux_drv.ko cvbs_gui=1".
        if (i == 9 && live_display == 4)
            expected += " cvbs_gui=1";
        EXPECT_EQ(commands[i], expected + "\"");
    }
    ASSERT_EQ(insmods.size(), 10u);
    for (size_t i = 0; i < 10; i++) {
        EXPECT_EQ(insmods[i].node, std::string("/nand1/driver_files/") + kModules[i]);
        EXPECT_NE(insmods[i].argument, "module file missing");
    }
    EXPECT_EQ(insmods[9].argument, live_display == 4 ? " cvbs_gui=1" : "-");   // "-": no parameters

    EXPECT_NE(out.find("] Load sensor PO2210N[front] <<<<<\n"), std::string::npos) << out;
    // The front sensor has to be reported before the rear one, matching their places at the head
    // of kModules.
    EXPECT_LT(out.find("PO2210N[front]"), out.find("HM0435[rear]"));
    const char *mux_line = live_display == 4 ? "] Only CVBS on/off and CVBS GUI <<<<<\n"
                                             : "] LCD on/off and LCD GUI and CVBS on/off and Not CVBS GUI <<<<<\n";
    EXPECT_NE(out.find(mux_line), std::string::npos) << out;
    EXPECT_NE(out.find(">>>>> There are drivers in NAND dir ["), std::string::npos) << out;
}

// One value for each form of the multiplexer's command: 0 without the parameter, 4 with it.
INSTANTIATE_TEST_SUITE_P(LiveDisplay, DriverLoadTest, ::testing::Values(0, 4));

// ------------------------------------------------------------------ sysfs helpers

TEST_F(DeviceConfigTest, SysfsHelpersOnFiles)
{
    root_->write_file("/sys/class/demo/value", "123\n");
    char buf[8];
    EXPECT_EQ(sysfs_read("/sys/class/demo/value", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "123\n");
    // The size includes the terminator, so 3 gives two characters and a zero byte. This differs
    // from fcfg_getString, which may fill the whole buffer.
    EXPECT_EQ(sysfs_read("/sys/class/demo/value", buf, 3), 0);
    EXPECT_STREQ(buf, "12");
    EXPECT_EQ(sysfs_exists("/sys/class/demo/value"), 1);
    EXPECT_EQ(sysfs_exists("/sys/class/demo/missing"), 0);
    // Mind the opposite results: sysfs_write gives 1 for success and 0 for failure, sysfs_read 0
    // and -1.
    EXPECT_EQ(sysfs_write("/sys/class/demo/value", "7"), 1);
    // The old "123\n" is gone altogether, so the write replaces the contents and does not just
    // overwrite the first byte.
    EXPECT_EQ(root_->read_file("/sys/class/demo/value"), "7");

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sysfs_read("/sys/class/demo/missing", buf, sizeof buf), -1);
    EXPECT_EQ(sysfs_write("/sys/class/demo/missing", "1"), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    // The two helpers report to different streams: a failed read to standard output, a failed
    // write to standard error.
    EXPECT_NE(out.find("Error opening /sys/class/demo/missing: No such file or directory\n"), std::string::npos);
    EXPECT_NE(err.find("FAILED: Cannot open /sys/class/demo/missing for writing: No such file or directory\n"),
              std::string::npos)
        << err;
    // A write to a path that does not exist must not create a file there.
    EXPECT_FALSE(root_->exists("/sys/class/demo/missing"));
}

TEST_F(DeviceConfigTest, SysfsHelpersOnLiveNodes)
{
    std::string written;
    // The node is answered by these two functions instead of a stored file. The second keeps a
    // reference to the local string, so the node must not outlive this test body; its 0 lets the
    // write succeed.
    board::sim::add_live_node("/sys/devices/demo/check", {[] { return std::string("1\n"); },
                                                          [&](const std::string &t) {
                                                              written = t;
                                                              return 0;
                                                          }});
    char buf[8];
    EXPECT_EQ(sysfs_exists("/sys/devices/demo/check"), 1);
    EXPECT_EQ(sysfs_read("/sys/devices/demo/check", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1\n");
    EXPECT_EQ(sysfs_write("/sys/devices/demo/check", "0"), 1);
    EXPECT_EQ(written, "0");
    // The checks above are EXPECTs, which do not return early, so a failure still reaches this
    // removal.
    board::sim::remove_live_node("/sys/devices/demo/check");
}

}  // namespace
