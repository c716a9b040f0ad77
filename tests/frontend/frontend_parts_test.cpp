// The front panel's parts without the GUI: the micro-controller frames and
// checksums, the checking link's verdicts, the debug settings file, the
// upgrade progress bar, and the link's frames from four senders on the wire.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_testing.h"
#include "micom_peer.h"
#include "sim.h"
#include "m3_frame.h"
#include "audio_play_ctrl.h"
#include "popup_ctrl.h"
#include "serial_ctrl.h"
#include "sys_ctrl.h"

namespace {

TEST(M3Frames, CommandsCarryTheirSum)
{
    struct {
        uint8_t cmd, value;
        uint8_t want[4];
    } cases[] = {
        {1, 0, {0x32, 0x01, 0x00, 0x33}},
        {2, 0, {0x32, 0x02, 0x00, 0x34}},
        {3, 0, {0x32, 0x03, 0x00, 0x35}},
        {0xff, 0xff, {0x32, 0xff, 0xff, 0x30}},   // the sum wraps at 256
    };
    for (auto &c : cases) {
        uint8_t f[4];
        fe::m3::make_command(f, c.cmd, c.value);
        EXPECT_EQ(0, memcmp(f, c.want, 4)) << int(c.cmd);
    }
}

TEST(M3Frames, ReportsAreCheckedByIdentifierAndSum)
{
    using fe::m3::ReportCheck;
    struct {
        uint8_t r[7];
        ReportCheck want;
    } cases[] = {
        {{0x43, 0, 0, 0, 0, 0, 0x43}, ReportCheck::ok},
        {{0x44, 0, 0, 0, 0, 0, 0x44}, ReportCheck::bad_id},
        {{0x43, 1, 0, 0, 0, 0, 0x43}, ReportCheck::bad_checksum},
        {{0x43, 0x01, 0x00, 0x7e, 0x23, 0x00, 0xe5}, ReportCheck::ok},   // what the board's M3 sends
        {{0x43, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3e}, ReportCheck::ok},   // wraps
    };
    for (auto &c : cases)
        EXPECT_EQ(fe::m3::check_report(c.r), c.want);
}

TEST(M3Frames, TheCheckingLinkCountsOnlyGoodReports)
{
    board::testing::ScratchRoot root;
    SerialCtrl link;
    const uint8_t good[7] = {0x43, 0, 0, 0, 0, 0, 0x43}, bad_id[7] = {0x44, 0, 0, 0, 0, 0, 0x44},
                  bad_sum[7] = {0x43, 1, 0, 0, 0, 0, 0x43};
    testing::internal::CaptureStderr();
    link.serial_rx(good);
    link.serial_rx(bad_id);
    link.serial_rx(bad_sum);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(link.validReports(), 1u);
    EXPECT_NE(err.find("M3-COMMUNICATION : ID ERROR"), std::string::npos);
    EXPECT_NE(err.find("M3-COMMUNICATION : CHECKSUM ERROR"), std::string::npos);
}

// Three files queued while the player waits play in order, one after the
// other; an empty name runs nothing.
TEST(SoundPlayer, QueuedFilesPlayInOrder)
{
    board::testing::ScratchRoot root;
    board::sim::lay_root(root.dir());
    std::string pcm(22050 / 10 * 2, '\0');   // a tenth of a second of silence
    for (const char *f : {"/tmp/a.pcm", "/tmp/b.pcm", "/tmp/c.pcm"})
        root.write_file(f, pcm);
    // As in the program, the player lives for the rest of the process.
    AudioPlayCtrl &player = *new AudioPlayCtrl;
    player.start();
    board_usleep(100 * 1000);
    EXPECT_TRUE(player.isIdle());
    player.queueFile("/tmp/a.pcm");
    player.queueFile("");
    player.queueFile("/tmp/b.pcm");
    player.queueFile("/tmp/c.pcm");
    std::vector<std::string> ran;
    auto played = [&] {
        ran.clear();
        for (auto &l : root.trace())
            if (l.request == "system" && l.argument.find("aplay") != std::string::npos)
                ran.push_back(l.argument);
        return ran.size() >= 3;
    };
    ASSERT_TRUE(board::testing::wait_until(played, 10));
    const std::string prefix = "\"/usr/bin/aplay -Dplug:tcc -t raw -r 22050 -f S16_LE  -q -M ";
    EXPECT_EQ(ran, (std::vector<std::string>{prefix + "/tmp/a.pcm\\n\"", prefix + "/tmp/b.pcm\\n\"",
                                             prefix + "/tmp/c.pcm\\n\""}));
    for (auto &l : root.trace())
        if (l.request == "system" && l.argument.find("aplay") != std::string::npos) {
            EXPECT_EQ(l.result, "0") << l.argument;
        }
}

TEST(ProgressBar, WidthsOfTheFirmwareAndIspPopups)
{
    struct {
        int count, total, want;
    } cases[] = {
        {0, 1200, 2}, {6, 1200, 2}, {7, 1200, 3}, {600, 1200, 290}, {1205, 1200, 582},
        {1206, 1200, 582}, {1207, 1200, 583}, {5000, 1200, 583}, {2, 600, 2},
    };
    for (auto &c : cases)
        EXPECT_EQ(PopupCtrl::barWidth(c.count, c.total), c.want) << c.count << "/" << c.total;
    EXPECT_EQ(upgradePicture("sysup", 0), "share/images/popup/upgrade/Korea/sysup.png");
    EXPECT_EQ(upgradePicture("sysup", 1), "share/images/popup/upgrade/English/sysup.png");
    EXPECT_EQ(upgradePicture("sysdown", 2), "share/images/popup/upgrade/Japan/sysdown.png");
    EXPECT_EQ(upgradePicture("ispup", 7), "share/images/popup/upgrade/Korea/ispup.png");
}

TEST(DebugFile, SettingsAreAppliedAsWritten)
{
    board::testing::ScratchRoot root;
    struct Case {
        const char *name;
        const char *xml;
        SysStatRecord want;
    };
    auto rec = [](int t, int d, int n, int h, int c, int v) {
        SysStatRecord r;
        r.temperature = t, r.displayTimeoutDisable = d, r.nodelete = n, r.highTempNoCheck = h,
        r.tempCheckTimeSet = c, r.versionDebug = v;
        return r;
    };
    const Case cases[] = {
        {"all set", R"(<debug><function name="active">
            <func name="temperature" enable="true"/><func name="displayTimeoutDisable" enable="true"/>
            <func name="nodelete" enable="true"/><func name="highTempNoCheck" enable="true"/>
            <func name="tempCheckTimeSet" enable="400"/><func name="versionDebug" enable="true"/>
          </function></debug>)", rec(1, 1, 1, 1, 400, 1)},
        {"below 250 is raised", R"(<debug><function name="active"><func name="tempCheckTimeSet" enable="100"/></function></debug>)",
         rec(0, 0, 0, 0, 250, 0)},
        {"not a number", R"(<debug><function name="active"><func name="tempCheckTimeSet" enable="x"/></function></debug>)",
         rec(0, 0, 0, 0, 250, 0)},
        {"huge number", R"(<debug><function name="active"><func name="tempCheckTimeSet" enable="99999999999999"/></function></debug>)",
         rec(0, 0, 0, 0, 2147483647, 0)},
        {"TRUE is not true", R"(<debug><function name="active"><func name="nodelete" enable="TRUE"/></function></debug>)",
         rec(0, 0, 0, 0, 250, 0)},
        {"inactive group", R"(<debug><function name="off"><func name="nodelete" enable="true"/></function></debug>)",
         rec(0, 0, 0, 0, 250, 0)},
        {"later group wins", R"(<debug><function name="active"><func name="nodelete" enable="true"/></function>
           <function name="active"><func name="nodelete" enable="false"/><func name="versionDebug" enable="true"/></function></debug>)",
         rec(0, 0, 0, 0, 250, 1)},
        {"other root still read", R"(<settings><function name="active"><func name="nodelete" enable="true"/></function></settings>)",
         rec(0, 0, 1, 0, 250, 0)},
        {"broken file", "<debug><function name=\"active\">", rec(0, 0, 0, 0, 250, 0)},
        {"document type refused", R"(<?xml version="1.0"?><!DOCTYPE debug [<!ENTITY t "true">]>
           <debug><function name="active"><func name="nodelete" enable="&t;"/></function></debug>)",
         rec(0, 0, 0, 0, 250, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root.write_file("/mnt/SD0/Configs/debug.xml", c.xml);
        SysStatRecord got;
        loadDebugConfigFile("/mnt/SD0/Configs/debug.xml", &got);
        EXPECT_EQ(got.temperature, c.want.temperature);
        EXPECT_EQ(got.displayTimeoutDisable, c.want.displayTimeoutDisable);
        EXPECT_EQ(got.nodelete, c.want.nodelete);
        EXPECT_EQ(got.highTempNoCheck, c.want.highTempNoCheck);
        EXPECT_EQ(got.tempCheckTimeSet, c.want.tempCheckTimeSet);
        EXPECT_EQ(got.versionDebug, c.want.versionDebug);
    }
    SysStatRecord untouched;
    loadDebugConfigFile("/mnt/SD0/Configs/none.xml", &untouched);
    EXPECT_EQ(untouched.tempCheckTimeSet, 250);
}

// Four threads send at once: every frame reaches the micro-controller
// whole (its four bytes together) and with its sum.
TEST(M3Link, FramesOfFourSendersNeverInterleave)
{
    board::testing::ScratchRoot root;
    SysCtrl link{SysCtrl::LinkOnly{}};
    struct termios saved;
    int d = link.serial_open("/dev/ttyTCC2", &saved, B19200);
    ASSERT_GT(d, 0);
    link.useDescriptor(d);
    const auto before = board::sim::micom::heard();
    constexpr int kEach = 25;
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; t++)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++)
                link.serial_tx(fe::m3::HEARTBEAT, (uint8_t)(t * 50 + i));
        });
    for (auto &s : senders)
        s.join();
    board_tcdrain(d);
    ASSERT_TRUE(board::testing::wait_until(
        [&] { return board::sim::micom::heard().frames - before.frames >= 4 * kEach; }, 10));
    const auto after = board::sim::micom::heard();
    EXPECT_EQ(after.frames - before.frames, 4u * kEach);
    EXPECT_EQ(after.bad, before.bad) << "a frame was cut by another";
    // On the wire, as the trace saw it (a burst's line comes when it ends):
    // whole frames only.
    std::vector<unsigned> b;
    auto read_wire = [&] {
        std::string wire;
        for (auto &l : root.trace())
            if (l.node == "/dev/ttyTCC2" && l.request == "tx")
                wire += l.argument + " ";
        b.clear();
        for (size_t i = 0; i + 2 <= wire.size(); i++)
            if (wire[i] != ' ') {
                b.push_back((unsigned)std::stoul(wire.substr(i, 2), nullptr, 16));
                i++;
            }
        return b.size() >= 4u * 4 * kEach;
    };
    board::testing::wait_until(read_wire, 5);
    ASSERT_EQ(b.size(), 4u * 4 * kEach);
    for (size_t i = 0; i < b.size(); i += 4) {
        EXPECT_EQ(b[i], 0x32u);
        EXPECT_EQ((b[i] + b[i + 1] + b[i + 2]) & 0xff, b[i + 3]);
    }
    board_close(d);
}

}  // namespace

namespace {

// The link thread against a micro-controller whose first block comes short:
// the link blocks, and nothing more is sent (its first heartbeat only).
// Last in this file: the thread runs on for the rest of the process.
TEST(M3Link, AShortReadBlocksTheLinkForGood)
{
    board::testing::ScratchRoot root;
    root.write_file("/scenario.scn", "0 short_read /dev/ttyTCC2 bytes=3 times=1\n");
    setenv("BOARD_SCENARIO", root.host("/scenario.scn").c_str(), 1);
    board::sim::reload_environment();
    const auto before = board::sim::micom::heard();
    auto *link = new SysCtrl(SysCtrl::LinkOnly{});
    testing::internal::CaptureStderr();
    link->start();
    ASSERT_TRUE(board::testing::wait_until([&] { return link->linkBlocked(); }, 5));
    board_usleep(100 * 1000);   // a heartbeat sent before the block is on the wire by now
    const auto at_block = board::sim::micom::heard();
    board_sleep(3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Read Size Error:3."), std::string::npos) << err;
    EXPECT_GE(at_block.frames - before.frames, 1u) << "the first heartbeat";
    EXPECT_EQ(board::sim::micom::heard().frames, at_block.frames) << "nothing after the short block";
    // The loop keeps its pace after the error: no read storm.
    size_t reads = 0;
    for (auto &l : root.trace())
        if (l.node == "/dev/ttyTCC2" && l.request == "read")
            reads++;
    EXPECT_LE(reads, 6u);
    unsetenv("BOARD_SCENARIO");
}

}  // namespace
