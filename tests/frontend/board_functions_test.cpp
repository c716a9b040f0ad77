// The board functions: the command each control runs (volume, backlight,
// touch, mode nodes), the region's sound folders, the rear camera's link
// chip, the text and GPIO file helpers, and the clock reset.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base_ctrl.h"
#include "board.h"
#include "board_testing.h"
#include "sim.h"
#include "test_ctrl.h"

namespace {

class BoardFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override { board::sim::lay_root(root_.dir()); }
    // The command lines run since the last call, in order.
    std::vector<std::string> commands()
    {
        std::vector<std::string> out;
        auto t = root_.trace();
        for (size_t i = seen_; i < t.size(); i++)
            if (t[i].request == "system")
                out.push_back(t[i].argument.substr(1, t[i].argument.size() - 2));
        seen_ = t.size();
        return out;
    }
    board::testing::ScratchRoot root_;
    TestCtrl ctrl_;
    size_t seen_ = 0;
};

TEST_F(BoardFunctionsTest, EachControlRunsItsCommand)
{
    const char *kBacklight = "/sys/devices/platform/kevo-gpio/backlight";
    const char *kSedes = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mode";
    const char *kGpio = "/sys/devices/platform/kevo-gpio/mode";
    struct Case {
        const char *name;
        std::function<void(BaseCtrl &)> call;
        std::vector<std::string> lines;
    } cases[] = {
        {"volume 0", [](BaseCtrl &c) { c.setVolume(0); }, {"/usr/bin/amixer cset numid=17  0"}},
        {"volume 1", [](BaseCtrl &c) { c.setVolume(1); }, {"/usr/bin/amixer cset numid=17 15"}},
        {"volume 5", [](BaseCtrl &c) { c.setVolume(5); }, {"/usr/bin/amixer cset numid=17 26"}},
        {"volume 6", [](BaseCtrl &c) { c.setVolume(6); }, {}},
        {"volume -1", [](BaseCtrl &c) { c.setVolume(-1); }, {}},
        {"backlight 0", [](BaseCtrl &c) { c.setBacklight(0); }, {std::string("/bin/echo 500 > ") + kBacklight}},
        {"backlight 3", [](BaseCtrl &c) { c.setBacklight(3); }, {std::string("/bin/echo 5000 > ") + kBacklight}},
        {"backlight 255", [](BaseCtrl &c) { c.setBacklight(255); }, {std::string("/bin/echo 0 > ") + kBacklight}},
        {"touch on", [](BaseCtrl &c) { c.setTouch(true); }, {"/bin/echo i > /proc/ak4184"}},
        {"touch off", [](BaseCtrl &c) { c.setTouch(false); }, {"/bin/echo d > /proc/ak4184"}},
        {"sedes 0", [](BaseCtrl &c) { c.setSedesMode(0); }, {std::string("/bin/echo 1 > ") + kSedes}},
        {"sedes 3", [](BaseCtrl &c) { c.setSedesMode(3); }, {std::string("/bin/echo 4 > ") + kSedes}},
        {"sedes 4", [](BaseCtrl &c) { c.setSedesMode(4); }, {std::string("/bin/echo 0 > ") + kSedes}},
        {"gpio 2", [](BaseCtrl &c) { c.setGpioMode(2); }, {std::string("/bin/echo 3 > ") + kGpio}},
        {"gpio -1", [](BaseCtrl &c) { c.setGpioMode(-1); }, {std::string("/bin/echo 0 > ") + kGpio}},
        {"modes 4", [](BaseCtrl &c) { c.setModes(4); },
         {std::string("/bin/echo 4 > ") + kGpio, std::string("/bin/echo 4 > ") + kSedes}},
    };
    commands();
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.call(ctrl_);
        EXPECT_EQ(commands(), c.lines);
    }
    // The nodes hold what was written last.
    EXPECT_EQ(root_.read_file(kSedes), "4\n");
    EXPECT_EQ(root_.read_file("/proc/ak4184"), "d\n");
}

TEST_F(BoardFunctionsTest, RegionsAndTheirSoundFolders)
{
    struct {
        int region;
        const char *folder;
    } cases[] = {{1, "Korea/"}, {2, "default/"}, {3, "Japan/"}, {12, "China/"}, {16, "Russia/"},
                 {0, "default/"}, {4, "default/"}, {-1, "default/"}};
    for (auto &c : cases)
        EXPECT_EQ(BaseCtrl::regionFolder(c.region), c.folder) << c.region;
}

TEST_F(BoardFunctionsTest, TheRearLinkChipIsSwitchedOnOnlyWhenPresent)
{
    const char *kCheck = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check";
    const std::string kEnable = "echo 1 > /sys/bus/i2c/drivers/sedes/2-0060/enable";
    commands();
    EXPECT_TRUE(enableSedes());
    EXPECT_EQ(commands(), std::vector<std::string>{kEnable});
    EXPECT_EQ(root_.read_file("/sys/bus/i2c/drivers/sedes/2-0060/enable"), "1\n");

    root_.write_file(kCheck, "0\n");
    EXPECT_FALSE(enableSedes());
    EXPECT_TRUE(commands().empty());

    ASSERT_EQ(remove(root_.host(kCheck).c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(enableSedes());
    std::string out = testing::internal::GetCapturedStdout();
    size_t n = 0;
    for (size_t at = 0; (at = out.find("Error opening", at)) != std::string::npos; at++)
        n++;
    EXPECT_EQ(n, 10u) << "ten tries, without pause";
    EXPECT_TRUE(commands().empty());
}

TEST_F(BoardFunctionsTest, TextAndGpioFiles)
{
    root_.write_file("/tmp/text", "0123456789");
    char buf[8];
    ASSERT_EQ(readTextFile("/tmp/text", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0123456") << "at most size - 1 bytes";
    testing::internal::CaptureStdout();
    EXPECT_EQ(readTextFile("/tmp/missing", buf, sizeof buf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error opening /tmp/missing: No such file or directory\n");

    root_.write_file("/tmp/gpio", "");
    EXPECT_TRUE(writeGpio("/tmp/gpio", 10, 31));
    EXPECT_EQ(root_.read_file("/tmp/gpio"), "A 1F");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeGpio("/tmp/none/gpio", 1, 2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open gpio value for writing!\n");
}

TEST_F(BoardFunctionsTest, TheClockIsResetOnlyBeforeJuly2013)
{
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm june = {};
    june.tm_year = 113, june.tm_mon = 5, june.tm_mday = 30, june.tm_hour = 23, june.tm_min = 59;
    struct timeval tv = {timegm(&june), 0};
    ASSERT_EQ(board_settime(&tv), 0);
    commands();
    testing::internal::CaptureStdout();
    ctrl_.resetClock();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Date & Time Reset to July 1, 2013, 00:00:00AM \n");
    struct tm july = {};
    july.tm_year = 113, july.tm_mon = 6, july.tm_mday = 1;
    time_t now = board_time(nullptr), want = timegm(&july);
    EXPECT_GE(now, want);
    EXPECT_LE(now, want + 3) << "set to 1 July, then one second's pause";
    EXPECT_EQ(commands(), std::vector<std::string>{"/sbin/hwclock -uw"});

    // From 1 July 2013 on nothing changes.
    testing::internal::CaptureStdout();
    ctrl_.resetClock();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(commands().empty());
    EXPECT_LE(board_time(nullptr), want + 3);
}

}  // namespace
