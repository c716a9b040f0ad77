// The front panel's parts as whole programs on the board (panel_driver):
// touches from the scenario on a main screen reach the controller whose
// toggle button they hit; the disk format answered by a touch on the popup;
// mmc_format keeps the card's Configs.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "board_system_test.h"
#include "frontpanel_card.h"

using board::sim::TraceLine;

namespace {

// A read-only host tool on a file of the root.
std::string tool(const std::string &cmd)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    return out;
}

class PanelTest : public board::testing::BoardSystemTest {
protected:
    std::string label() { return tool("fatlabel " + board().root().host("/dev/mmcblk0p1")).substr(0, 8); }
    // The card's file, mounted or not.
    std::string cardFile(const std::string &rel)
    {
        auto &r = board().root();
        bool mounted = r.read_file("/proc/mounts").find(" /mnt/SD0 ") != std::string::npos;
        std::string path = mounted ? r.host("/mnt/SD0/" + rel)
                                   : board::sim::frontpanel::media_store("/dev/mmcblk0p1") + "/" + rel;
        if (!std::filesystem::exists(path))
            return "<none>";
        return r.read_file(mounted ? "/mnt/SD0/" + rel : path.substr(r.dir().size()));
    }
};

TEST_F(PanelTest, TouchesOnTheMainScreenReachTheirController)
{
    board().root().write_file("/share/script/screen_test.xml", R"(<?xml version="1.0"?>
<dialog name="screen" x="0" y="0" width="800" height="480" color="#FF102030">
  <button name="mode" x="100" y="100" width="100" height="60"/>
  <label name="mode-value" x="100" y="160" width="100" height="30"/>
  <button name="look" x="300" y="100" width="100" height="60"/>
  <image name="look-value" x="300" y="160" width="100" height="30"/>
  <button name="idle" x="500" y="200" width="100" height="60" active="false"/>
  <button name="common_back" x="700" y="300" width="100" height="60"/>
  <button name="common_home" x="600" y="300" width="100" height="60"/>
  <button name="quit" x="300" y="400" width="100" height="60"/>
</dialog>
)");
    board().set_scenario(
        "4.0 touch tap 150 130\n"    // mode: 1
        "4.3 touch tap 150 130\n"    // mode: 2
        "4.6 touch tap 199 159\n"    // mode's last pixel: back to 0
        "4.9 touch tap 420 10\n"     // common_back by its fixed area
        "5.2 touch tap 480 10\n"     // just right of it: nothing
        "5.5 touch tap 10 10\n"      // common_home by its fixed area
        "5.8 touch tap 750 330\n"    // common_back's own widget: not its area
        "6.1 touch tap 550 230\n"    // an inactive button: nothing
        "6.4 touch tap 350 130\n"    // look: 1
        "6.7 touch tap 350 430\n");  // quit
    auto &p = board().start({PROGRAM_panel_driver, "touch", "share/script/screen_test.xml"});
    ASSERT_TRUE(p.wait_for_line("ready", 20));
    auto st = p.wait_exit(30);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(board::testing::exit_code(*st), 0);
    EXPECT_EQ(p.out(),
              "ready\n"
              "SetupCtrl released mode at 1\n"
              "SetupCtrl released mode at 2\n"
              "SetupCtrl released mode at 0\n"
              "HomeCtrl released common_back at 0\n"
              "HomeCtrl released common_home at 0\n"
              "SetupCtrl released look at 1\n"
              "HomeCtrl released quit at 0\n"
              "mode shows Off\n");
}

struct Answer {
    const char *name;
    int x, y;   // the popup's yes (no) button on the screen
    const char *result;
};
void PrintTo(const Answer &a, std::ostream *os) { *os << a.name; }

class FormatByTouchTest : public PanelTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(FormatByTouchTest, TheDiskFormatIsAnsweredOnThePopup)
{
    const Answer &c = GetParam();
    board().root().write_file("/mnt/SD0/Normal/20130701-120000_N.avi", "recording");
    board().set_scenario("4 touch tap " + std::to_string(c.x) + " " + std::to_string(c.y) + "\n");
    std::string before = label();
    auto &p = board().start({PROGRAM_panel_driver, "format"});
    ASSERT_TRUE(p.wait_for_line("ready", 20));
    auto st = p.wait_exit(40);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(board::testing::exit_code(*st), 0);
    EXPECT_NE(p.out().find(c.result), std::string::npos) << p.out();
    bool yes = std::string(c.name) == "yes";
    bool loading = false, umount = false, formatter = false;
    for (const TraceLine &l : board().trace()) {
        loading |= l.node == "disko" && l.request == "load" &&
                   l.argument.find("popup_new_loading.xml") != std::string::npos;
        umount |= l.request == "system" && l.argument == "\"/bin/umount /mnt/SD0\"";
        formatter |= l.request == "popen" && l.argument == "\"/nand1/mkdosfs -v -I -n QUORVANE -s128 /dev/mmcblk0p1\"" &&
                     l.result.rfind("0", 0) == 0;
    }
    EXPECT_EQ(loading, yes);
    EXPECT_EQ(umount, yes);
    EXPECT_EQ(formatter, yes);
    if (yes) {
        EXPECT_EQ(label(), "QUORVANE");
        EXPECT_EQ(cardFile("Normal/20130701-120000_N.avi"), "<none>");
        EXPECT_NE(p.out().find("128 sectors per cluster"), std::string::npos) << p.out();
    } else {
        EXPECT_EQ(label(), before);
        EXPECT_EQ(cardFile("Normal/20130701-120000_N.avi"), "recording");
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, FormatByTouchTest,
                         ::testing::Values(Answer{"no", 590, 375, "runDiskFormat 0"},
                                           Answer{"yes", 330, 375, "runDiskFormat 1"}),
                         [](const ::testing::TestParamInfo<Answer> &i) { return std::string(i.param.name); });

TEST_F(PanelTest, MmcFormatKeepsTheCardsConfigs)
{
    auto &r = board().root();
    r.write_file("/mnt/SD0/Configs/config.dat", "recorder settings");
    r.write_file("/mnt/SD0/Normal/20130701-120000_N.avi", "recording");
    auto &p = board().start({PROGRAM_panel_driver, "mmc_format"});
    auto st = p.wait_exit(60);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(board::testing::exit_code(*st), 0);
    EXPECT_NE(p.out().find("mmc_format 1"), std::string::npos) << p.out() << p.err();
    EXPECT_EQ(label(), "QLT-5000");
    EXPECT_EQ(cardFile("Configs/config.dat"), "recorder settings");
    EXPECT_EQ(cardFile("Normal/20130701-120000_N.avi"), "<none>");
    EXPECT_EQ(r.read_file("/proc/mounts").find(" /mnt/SD0 "), std::string::npos) << "left unmounted";
}

}  // namespace
