// The system manager: the channel-count table, the model set-up, the waits
// of the closes with the recording probe stuck, the closes' messages and
// commands, and the QLT580 hand-shake.
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app.h"
#include "board.h"
#include "board_testing.h"
#include "event_motion_kevo.h"
#include "mobrec_globals.h"
#include "msg_queue.h"
#include "sim.h"
#include "system_config.h"
#include "system_device.h"
#include "system_manager.h"

using board::testing::ScratchRoot;


// The display layer's line when alpha blending is switched off without a
// framebuffer (the close tests start no capture).
#define FB_NOT_OPENED "\\[hal_capture.c:hal_display_alphablend_set_onoff\\] not opened fb_fd0 fd\n"
// The encoder close without the VPU drivers (none loaded here): the stop
// finds no device to open; then the close's own line.
#define VPU_NOT_OPENED "Open \\[/dev/vpu_mgr\\] failed:: No such file or directory\n"
// Adjacent string literals join into one expression. It is matched as a regular expression, so
// brackets are escaped and the source line number is left open.
#define ENCODER_CLOSED VPU_NOT_OPENED "\\[system_manager.cpp:[0-9]+\\] close capture/encoder, and power off rear camera\n"

namespace {

// The rear camera's presence as a plain node file (the board's live node
// is taken away so that a test decides it).
void set_rear_present(ScratchRoot &root, const char *text)
{
    // A null text only takes the live node away. A plain file written by an earlier call stays, so
    // a caller that wants no node at all must delete that file too.
    board::sim::remove_live_node(REARCAM_CHECK_NODE);
    if (text)
        root.write_file(REARCAM_CHECK_NODE, text);
}

// Counts opens since the root was made, so a caller compares the count before and after a call.
int node_reads(const ScratchRoot &root)
{
    int n = 0;
    for (auto &l : root.trace())
        if (l.request == "open" && l.node == REARCAM_CHECK_NODE)
            n++;
    return n;
}

// Takes the messages off the queue while listing them as (type, id) pairs, so a second call finds
// only what was sent in between.
std::vector<std::pair<int, int>> queued_messages()
{
    // System V messages start with a long type; the size given to msgrcv covers only the text
    // after it.
    struct {
        long mtype;
        char mtext[QV_MSG_TEXT_SIZE];
    } buf;
    std::vector<std::pair<int, int>> got;
    // Flag 0 looks the queue up without creating it; no queue gives an empty list.
    int q = msgget(SYSTEM_MSG_QUEUE_KEY, 0);
    if (q < 0)
        return got;
    // Type 0 takes the oldest message whatever its type, which keeps the sending order across
    // types. IPC_NOWAIT ends the loop with -1 once the queue is empty.
    while (msgrcv(q, &buf, sizeof buf.mtext, 0, IPC_NOWAIT) >= 0) {
        int32_t id;
        // The id is the first four bytes of the text; memcpy reads it without assuming alignment.
        memcpy(&id, buf.mtext, 4);
        got.emplace_back((int)buf.mtype, id);
    }
    return got;
}

// The trace stores each command inside quotation marks, which is why the expected strings carry
// escaped ones.
std::vector<std::string> commands(const ScratchRoot &root)
{
    std::vector<std::string> got;
    for (auto &l : root.trace())
        if (l.request == "system")
            got.push_back(l.argument);
    return got;
}

// The recording probe and clock of the close tests.
std::atomic<int> g_recording{0};
// -1 switches this limit off; otherwise the probe reports idle after that many sleeps.
std::atomic<int> g_stop_after{-1};
// Atomic because one test reads the sleep count from a second thread while the close is still
// sleeping.
std::atomic<long> g_sleeps{0}, g_slept_ms{0};
int probe()
{
    // With a limit of 3 the recording looks busy for sleeps 0, 1 and 2 and idle from then on,
    // whatever g_recording says.
    return g_stop_after >= 0 && g_sleeps >= g_stop_after ? 0 : g_recording.load();
}
int fake_sleep(unsigned int ms)
{
    // Only counts and adds up, so a close that would wait six seconds finishes at once.
    g_sleeps++;
    g_slept_ms += ms;
    return 0;
}
void report_sleeps()
{
    // The counters live in the child's memory and end with it, so the child prints them to
    // standard error, where the death test matches its expression.
    fprintf(stderr, "[sleeps=%ld slept=%ld]\n", g_sleeps.load(), g_slept_ms.load());
}

class SystemManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These records are global to the process and would otherwise carry one test's settings
        // into the next.
        memset(GetConfigRunTime(), 0, sizeof(KConfig));
        memset(SystemDeviceGetDeviceConfig(), 0, sizeof(QV_DEVICE_INFO));
        MAX_CAMERA_CHANNEL = 2;
        g_recording = 0;
        g_stop_after = -1;
        g_sleeps = 0;
        g_slept_ms = 0;
    }
    void TearDown() override
    {
        // The hooks are global as well; null takes the test's functions out again.
        SystemSetRecordingProbe(nullptr);
        SystemSetCloseSleep(nullptr);
        // Takes away the capture modules that the sub-stream test loads.
        board::sim::unload_all_drivers();
    }
    ScratchRoot root_;
};

}  // namespace

TEST_F(SystemManagerTest, ChannelCountTable)
{
    // Asking the node decides the count except in one case: not booting, one-channel start,
    // parkingOneChannel off. There the result is 1 although the camera is present. A value of 2
    // for one does not count as a one-channel start.
    const struct {
        int booting, one, parking_one, rear;   // rear: -1 no node, 0 absent, 1 present
        int channels;
        bool reads_node;
    } cases[] = {
        {1, 0, 0, 1, 2, true},  {1, 0, 0, 0, 1, true},  {1, 0, 0, -1, 1, true},
        {1, 1, 0, 1, 2, true},  // booting always asks
        {0, 1, 0, 1, 1, false}, // a one-channel parking start: 1 without asking
        {0, 1, 1, 1, 2, true},  {0, 1, 1, 0, 1, true},
        {0, 0, 0, 1, 2, true},  {0, 0, 0, 0, 1, true},  {0, 2, 0, 1, 2, true},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.booting << c.one << c.parking_one << c.rear);
        set_rear_present(root_, c.rear < 0 ? nullptr : c.rear ? "1\n" : "0\n");
        // The previous row may have left a plain file, which set_rear_present with null does not
        // delete.
        if (c.rear < 0)
            unlink(root_.host(REARCAM_CHECK_NODE).c_str());
        CFG_WRITE_INT(parkingOneChannel, c.parking_one);
        // 0 is not a result in the table, so a count that was never stored would show.
        MAX_CAMERA_CHANNEL = 0;
        // The trace keeps growing over the rows, so only the increase belongs to this row.
        int before = node_reads(root_);
        testing::internal::CaptureStdout();
        setSystemChannelAndFps(c.booting, c.one);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ((int)MAX_CAMERA_CHANNEL, c.channels);
        EXPECT_EQ(node_reads(root_) > before, c.reads_node);
    }
}

TEST_F(SystemManagerTest, NoRearCameraGivesOneChannelEvenWhenConfigured)
{
    // The configuration claims a rear camera, but the node says 0, and the node wins.
    SystemDeviceGetDeviceConfig()->rearCamera.enable = 1;
    MAX_CAMERA_CHANNEL = 2;   // as the device configuration set it
    set_rear_present(root_, "0");
    setSystemChannelAndFps(1, 0);
    EXPECT_EQ((int)MAX_CAMERA_CHANNEL, 1);
}

// The stored rates reach the camera records; one the encoder cannot use
// (outside 1 to 30) reaches them as the default 30, with a log line.
TEST_F(SystemManagerTest, FrameRatesReachTheCameraRecords)
{
    set_rear_present(root_, "1");
    CfgSetFrontDriveFrame(30);
    CfgSetFrontParkFrame(15);
    CfgSetRearDriveFrame(256 + 25);
    CfgSetRearParkFrame(5);
    testing::internal::CaptureStdout();
    setSystemChannelAndFps(1, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CfgReadRecordFPS(0), 30);
    EXPECT_EQ(CfgReadParkingFPS(0), 15);
    EXPECT_EQ(CfgReadRecordFPS(1), 30);
    EXPECT_EQ(CfgReadParkingFPS(1), 5);
    EXPECT_NE(out.find("] rear driving frame rate 281 unusable: 30 used\n"), std::string::npos) << out;
}

TEST_F(SystemManagerTest, SubStreamsOnlyWithAllFourFlagsExactlyOne)
{
    // The capture frames go to the four capture devices.
    board::sim::lay_root(root_.dir());
    for (int d = 0; d < 4; d++)
        ASSERT_EQ(board_system(("insmod /nand1/driver_files/qv_capture" + std::to_string(d) + "_drv.ko").c_str()), 0);
    const struct {
        int fe, fs, re, rs, sub;
    } cases[] = {{1, 1, 1, 1, 1}, {1, 1, 1, 0, 0}, {1, 1, 1, 2, 0}, {2, 1, 1, 1, 0}, {1, 0, 1, 1, 0}, {0, 1, 1, 1, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.fe << c.fs << c.re << c.rs);
        memset(GetConfigRunTime(), 0, sizeof(KConfig));
        KConfig *k = GetConfigRunTime();
        k->f_DriveFrame = 30;
        k->f_ParkFrame = 10;
        k->r_DriveFrame = 300;
        k->r_ParkFrame = 7;
        k->Camera[0].Record.nResol = RES_CIF;
        k->Camera[1].Record.nResol = RES_CIF;
        QV_DEVICE_INFO d{};
        d.frontCamera.enable = (uint8_t)c.fe;
        d.frontCamera.supportSubstream = (uint8_t)c.fs;
        d.rearCamera.enable = (uint8_t)c.re;
        d.rearCamera.supportSubstream = (uint8_t)c.rs;
        testing::internal::CaptureStdout();
        EXPECT_EQ(SetDeviceOfModel(&d, k), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(k->RecMan.bSubStream, c.sub);
        EXPECT_NE(out.find(c.sub ? "] Use substream\n" : "] Not Use substream\n"), std::string::npos) << out;
        for (int cam = 2; cam <= 3; cam++) {
            EXPECT_EQ(k->Camera[cam].Record.nFPS, c.sub ? 25 : 0);
            EXPECT_EQ(k->Camera[cam].Parkingmode.nFPS, c.sub ? 25 : 0);
            EXPECT_EQ(k->Camera[cam].Record.nResol, c.sub ? RES_WVGA : 0);
        }
        EXPECT_EQ(k->RecMan.bAVI, 1);
        EXPECT_EQ(k->Camera[0].Record.nFPS, 30);
        EXPECT_EQ(k->Camera[0].Parkingmode.nFPS, 10);
        EXPECT_EQ(k->Camera[1].Record.nFPS, 30);   // 300: unusable, the default
        EXPECT_EQ(k->Camera[1].Parkingmode.nFPS, 7);
        EXPECT_EQ(k->Camera[0].Record.nResol, RES_FHD);
        EXPECT_EQ(k->Camera[1].Record.nResol, RES_D1);
        EXPECT_EQ(out.find("front(PO and changed HD") != std::string::npos, c.fe != 0);
        EXPECT_NE(out.find("2CH : 1080P@30fps + D1@30fps : Sub Stream(x) @@@@@@@@@@@\n"), std::string::npos);
    }
}

TEST_F(SystemManagerTest, WaitStopsWhenRecordingEnds)
{
    SystemSetCloseSleep(fake_sleep);
    // Without a probe nothing counts as recording, so the wait returns without sleeping.
    EXPECT_EQ(SystemWaitWhileRecording(CLOSE_SYSTEM_WAIT_TRIES, CLOSE_SYSTEM_WAIT_MS), 0);   // no probe
    SystemSetRecordingProbe(probe);
    g_recording = 1;
    g_stop_after = 3;
    // The result is the number of sleeps made: the probe is busy three times and idle on the
    // fourth look.
    EXPECT_EQ(SystemWaitWhileRecording(CLOSE_SYSTEM_WAIT_TRIES, CLOSE_SYSTEM_WAIT_MS), 3);
    g_recording = 0;
    EXPECT_EQ(SystemWaitWhileRecording(CLOSE_SYSTEM_WAIT_TRIES, CLOSE_SYSTEM_WAIT_MS), 0);
}

std::atomic<int> g_closer_calls{0};
void closer()
{
    g_closer_calls++;
    g_recording = 0;
}

// Recording still on when the wait runs out: the closer closes the files
// then (once); a wait that ends in time does not call it.
TEST_F(SystemManagerTest, TheCloserRunsOnlyWhenTheWaitRunsOut)
{
    SystemSetCloseSleep(fake_sleep);
    SystemSetRecordingProbe(probe);
    SystemSetRecordingCloser(closer);
    g_closer_calls = 0;
    g_recording = 1;
    g_stop_after = 3;
    EXPECT_EQ(SystemWaitWhileRecording(10, 1), 3);
    EXPECT_EQ(g_closer_calls.load(), 0) << "stopped in time";
    g_stop_after = -1;
    g_recording = 1;
    EXPECT_EQ(SystemWaitWhileRecording(10, 1), 10);
    EXPECT_EQ(g_closer_calls.load(), 1);
    EXPECT_EQ(SystemRecordingState(), 0);
    SystemSetRecordingCloser(nullptr);
}

TEST_F(SystemManagerTest, PowerStatusStartsRunning)
{
    // Holds whatever the order of the tests, because the closes run in child processes and cannot
    // change this process's state.
    EXPECT_EQ(GetPowerStatus(), 1);
}

// The closes end the process: each runs in a death-test child with the
// recording probe stuck; the child reports its sleeps when it exits.
class CloseTest : public SystemManagerTest {
protected:
    void SetUp() override
    {
        // The base set-up must come first, since it resets the globals and the probe counters.
        SystemManagerTest::SetUp();
        BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
        // The nodes start at 1 so that a 0 read back later proves the close wrote it.
        for (const char *n : {"/sys/devices/platform/kevo-gpio/rcamenable", "/sys/devices/platform/kevo-gpio/gpsenable",
                              "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0077/disable",
                              "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0044/disable"})
            root_.write_file(n, "1\n");
    }
    // Runs inside the child. The message queue belongs to the kernel, not to the process, so the
    // parent can still read what the child sent after it has ended.
    static void prepare_child()
    {
        SystemMsgQueueOpen();
        SystemSetRecordingProbe(probe);
        SystemSetCloseSleep(fake_sleep);
        g_recording = 1;
        // The close ends in exit, which runs this handler, so the sleep counts come after the
        // close's own lines.
        atexit(report_sleeps);
        // Buffered text must leave before the descriptor changes, or it would end up in the stream
        // being matched.
        fflush(stdout);
        dup2(2, 1);
    }
};

TEST_F(CloseTest, CloseSystemWaitsAtMost6000TimesOneMillisecond)
{
    EXPECT_EXIT(
        {
            prepare_child();
            CloseSystem(2);
        },
        ::testing::ExitedWithCode(0),
        "\033\\[1;32m\\[SYSTEM\\] Waiting for recording module closing\n\33\\[0m"
        "\033\\[1;32m\\[SYSTEM\\] Recorder  closing\n\33\\[0m\\[sleeps=6000 slept=6000\\]");
    // Pairs of message type and id in sending order. The QLT580 edition sends the same four with
    // the last two exchanged.
    std::vector<std::pair<int, int>> want = {{1900, 1904}, {600, 605}, {100, 104}, {2000, 2012}};
    if (MOBREC_EDITION_QLT580)
        want = {{1900, 1904}, {600, 605}, {2000, 2012}, {100, 104}};
    EXPECT_EQ(queued_messages(), want);
    std::vector<std::string> cmds = commands(root_);
    std::vector<std::string> tail = {"\"/bin/echo 0 > /sys/devices/platform/kevo-gpio/rcamenable\\n\"",
                                     "\"/bin/sync\""};
    // The iterator end() - 2 below is valid only with at least two commands.
    ASSERT_GE(cmds.size(), 2u);
    // The camera power goes off before the sync, and the sync is the last command of the close.
    EXPECT_EQ(std::vector<std::string>(cmds.end() - 2, cmds.end()), tail);
    EXPECT_EQ(root_.read_file("/sys/devices/platform/kevo-gpio/rcamenable"), "0\n");
    // The QLT580 edition runs four power echoes before the two common commands, which makes six.
    EXPECT_EQ(cmds.size(), MOBREC_EDITION_QLT580 ? 6u : 2u);
    if (MOBREC_EDITION_QLT580) {
        // SetPowerStatus's four echoes, whatever the value.
        EXPECT_EQ(cmds[0], "\"echo 0 > /sys/devices/platform/i2c-gpio.2/i2c-2/2-0077/disable\"");
        EXPECT_EQ(cmds[3], "\"echo 0 > /sys/devices/platform/kevo-gpio/rcamenable\"");
        EXPECT_EQ(root_.read_file("/sys/devices/platform/kevo-gpio/gpsenable"), "0\n");
    }
}

TEST_F(CloseTest, CloseSystemNotReportingWaitsAtMost60Times100Milliseconds)
{
    EXPECT_EXIT(
        {
            prepare_child();
            CloseSystemNotReporting(2);
        },
        ::testing::ExitedWithCode(0),
        "\033\\[1;32m\\[SYSTEM\\] Waiting for recording module closing : record:0x1\n\33\\[0m"
        "\033\\[1;32m\\[SYSTEM\\] Waiting for recording module closing : record:0x1\n\33\\[0m"
        "\\[sleeps=60 slept=6000\\]");
    // Only two of the orderly close's four messages: those of type 1900 and 2000 are not sent
    // here.
    std::vector<std::pair<int, int>> want = {{600, 605}, {100, 104}};
    EXPECT_EQ(queued_messages(), want);
    std::vector<std::string> cmds = commands(root_);
    // Calling back() on an empty list is undefined, so the test stops here first.
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), "\"/bin/sync\"");
    // The rear camera stays powered (the QLT580 power echoes aside).
    for (auto &c : cmds)
        EXPECT_EQ(c.find("/bin/echo 0 > /sys/devices/platform/kevo-gpio/rcamenable"), std::string::npos) << c;
}

TEST_F(CloseTest, NotReportingShowsZeroWhenNothingRecords)
{
    EXPECT_EXIT(
        {
            prepare_child();
            g_recording = 0;
            CloseSystemNotReporting(2);
        },
        ::testing::ExitedWithCode(0),
        "closing : record:0\n\33\\[0m\033\\[1;32m\\[SYSTEM\\] Waiting for recording module closing : record:0\n"
        "\33\\[0m\\[sleeps=0 slept=0\\]");
}

TEST_F(CloseTest, SignalCleanUpWaitsAtMost6000TimesOneMillisecond)
{
    // Alpha blending goes off first; without the framebuffer open (no
    // capture start-up here) the display layer says so; then the encoders
    // are closed.
    const char *lines = MOBREC_EDITION_QLT580
                            ? "^" FB_NOT_OPENED VPU_NOT_OPENED
                              "\033\\[1;31m\\[system_manager.cpp:[0-9]+\\] \\[SYSTEM\\] Recorder  closing\n\33\\[0m"
                              "\\[sleeps=6000 slept=6000\\]"
                            : "^\033\\[1;31m\\[system_manager.cpp:[0-9]+\\] \\[SYSTEM\\] Recorder  SIGNAL\n\33\\[0m"
                              FB_NOT_OPENED ENCODER_CLOSED
                              "\033\\[1;31m\\[system_manager.cpp:[0-9]+\\] \\[SYSTEM\\] Recorder  closing\n\33\\[0m"
                              "\\[sleeps=6000 slept=6000\\]";
    EXPECT_EXIT(
        {
            prepare_child();
            SystemSignalHandlerCallBack();
        },
        ::testing::ExitedWithCode(0), lines);
    // The clean-up sends the first two messages of the full close and leaves out those of type 100
    // and 2000.
    std::vector<std::pair<int, int>> want = {{1900, 1904}, {600, 605}};
    EXPECT_EQ(queued_messages(), want);
    std::vector<std::string> cmds = commands(root_);
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), "\"/bin/sync\"");
}

TEST_F(CloseTest, ASignalDuringAnOrderlyCloseLeavesTheEndToIt)
{
    EXPECT_EXIT(
        {
            prepare_child();
            SystemSetCloseSleep([](unsigned int) {
                // Counts the sleeps but not their milliseconds, which is why the expected line
                // ends in slept=0. The sleep is real, so the second thread gets time to run during
                // the 60 waits.
                g_sleeps++;
                return usleep(1000);
            });
            std::thread([] {
                // Five sleeps prove that the close is inside its wait loop before the clean-up
                // cuts in.
                while (g_sleeps < 5)
                    usleep(1000);
                // Prints its blending and encoder lines but must not end the process: the close
                // still completes its 60 sleeps. The anchors at both ends of the expression rule
                // out any further line.
                SystemSignalHandlerCallBack();
            }).detach();
            CloseSystemNotReporting(2);
        },
        ::testing::ExitedWithCode(0), "^" FB_NOT_OPENED ENCODER_CLOSED "\033\\[1;32m\\[SYSTEM\\] Waiting for recording module closing : record:0x1\n"
                                      "\33\\[0m\033\\[1;32m\\[SYSTEM\\] Waiting for recording module closing : "
                                      "record:0x1\n\33\\[0m\\[sleeps=60 slept=0\\]\n$");
    // Only the orderly close's messages: the clean-up sent nothing.
    std::vector<std::pair<int, int>> want = {{600, 605}, {100, 104}};
    EXPECT_EQ(queued_messages(), want);
}

// ------------------------------------------------------------------ the hand-shake

class HandshakeTest : public SystemManagerTest {
protected:
    void SetUp() override
    {
        // The base set-up runs before the edition check, so its reset takes place even when the
        // test is skipped.
        SystemManagerTest::SetUp();
        if (!MOBREC_EDITION_QLT580)
            GTEST_SKIP() << "the QLT580 edition's hand-shake";
        BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
        // The hand-shake runs in this process and not in a child, so the queue is opened here.
        SystemMsgQueueOpen();
    }
    // Puts a system message on the queue ahead of run(). A failed ASSERT leaves only this helper;
    // the calling test goes on.
    static void post(int id, int value = 0)
    {
        QV_MESSAGE m{};
        m.msg_type = MSG_TYPE_SYSTEM;
        m.msg_id = id;
        m.iValue = value;
        ASSERT_EQ(SystemMsgQueueSend(&m), 0);
    }
    // The messages have to be posted first, MSG_UI_RUN_MOBREC among them, because that one ends
    // the hand-shake.
    static std::string run()
    {
        testing::internal::CaptureStdout();
        SystemWaitingCfgComplete();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(HandshakeTest, RunMobrecFirstEndsAtOnceWithTheResetValues)
{
    KConfig *k = GetConfigRunTime();
    // Values that differ from the reset ones, so the checks below can tell a reset field from an
    // untouched one.
    k->gps_speed = 55.5;
    k->gsensor_overlay_z = 9;
    k->utcOffset = 4;
    k->BottomHLineYPoint = 206;
    k->Camera[1].Parkingmode.nFPS = 5;
    post(MSG_UI_RUN_MOBREC);
    post(MSG_SET_FCAM_DFRAME, 15);   // after the end: left for the control loop
    std::string out = run();
    regex_t r;
    // The anchors make the expression cover the whole output, so an extra line would fail; only
    // the number in brackets is open.
    ASSERT_EQ(regcomp(&r, "^\033\\[1;32m\n\nRunning SystemWaitingCfgComplete\\([0-9]+\\) \\.\\.\\.\n\n\33\\[0m$",
                      REG_EXTENDED | REG_NOSUB),
              0);
    EXPECT_EQ(regexec(&r, out.c_str(), 0, nullptr, 0), 0) << out;
    regfree(&r);
    EXPECT_EQ(k->gps_speed, 0.0);
    EXPECT_EQ(k->gsensor_overlay_z, 0);
    EXPECT_EQ(k->utcOffset, 4);   // not reset
    EXPECT_EQ(k->ACC, 1);
    EXPECT_EQ(k->setLtireOffset, 5);
    EXPECT_EQ(k->setRtireOffset, 5);
    EXPECT_EQ(k->BottomHLineYPoint, 240);
    EXPECT_EQ(k->lTireXPoint, 30);
    EXPECT_EQ(k->rTireXPoint, 370);
    EXPECT_EQ(k->Camera[0].Parkingmode.nFPS, 30);
    EXPECT_EQ(k->Camera[1].Parkingmode.nFPS, 30);
    // The frame rate of 15 was still queued when the hand-shake ended, so nothing was stored.
    EXPECT_EQ(k->f_DriveFrame, 0);
    QV_MESSAGE m;
    // The hand-shake passes the run message on to the UI type. The last argument of 1 asks not to
    // wait: on an empty queue such a call gives -1.
    ASSERT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_UI, 1), QV_MSG_TEXT_SIZE);
    EXPECT_EQ(m.msg_id, MSG_UI_RUN_MOBREC);
    ASSERT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_SYSTEM, 1), QV_MSG_TEXT_SIZE);
    EXPECT_EQ(m.msg_id, MSG_SET_FCAM_DFRAME);
}

TEST_F(HandshakeTest, SettingsAreAppliedInArrivalOrder)
{
    set_rear_present(root_, "1");
    SystemDeviceGetDeviceConfig()->frontCamera.supportResolution0 = RES_HD;
    SystemDeviceGetDeviceConfig()->rearCamera.supportResolution0 = RES_D1;
    const std::pair<int, int> settings[] = {
        {MSG_RECORD_PREVIEWONLY, 1}, {MSG_RECORD_DEBUGGSENSOR, 0}, {MSG_UI_SET_ACC, 0},
        {MSG_UI_SET_UTCOFFSET, 9},   {MSG_SET_FCAM_DFRAME, 10},    {MSG_SET_FCAM_DFRAME, 20},
        {MSG_SET_FCAM_PFRAME, 5},    {MSG_SET_RCAM_DFRAME, 25},    {MSG_SET_RCAM_PFRAME, 3},
        {MSG_PARKING_RECODE_SET, 1}, {MSG_SET_GPS_DEBUG, 1},       {MSG_MOTION_SENSITIVITY, 3},
        {MSG_UI_GSENSOR_SENSITIVITY, 2}, {MSG_UI_PARK_GSENSOR_SENSITIVITY, 4}, {MSG_UI_SET_MEMORYRATIO, 1},
        {MSG_UI_SET_PARK_BITRATE, 0}, {MSG_UI_SET_PIP, 1},         {MSG_UI_SET_MAX_CHANNEL, 1},
        {MSG_UI_SET_MAX_CHANNEL, 3}, // not a camera count: ignored
        {MSG_LDWS_SET_ENABLE, 1},    {MSG_LDWS_SET_TOPHLINE, 136}, {MSG_LDWS_SET_BOTTOMHLINE, 206},
        {MSG_LDWS_SET_LTIRE, 100},   {MSG_LDWS_SET_RTIRE, 300},    {MSG_LDWS_SET_LDWS, 0},
        {MSG_LDWS_SET_AUTOCALIBRATION, 1},   // not a hand-shake setting
        {MSG_LDWS_SET_BEEP, 2},      {MSG_LDWS_SET_LOFFSET, 7},    {MSG_LDWS_SET_ROFFSET, 8},
        {MSG_UI_SET_ZOOM, 1},        {MSG_POWER_OFF, 0},           // ignored here
        {MSG_UI_RUN_MOBREC, 0},
    };
    for (auto &s : settings)
        post(s.first, s.second);
    std::string out = run();
    EXPECT_NE(out.find("----- MSG_LDWS_SET_ENABLE ---------------\n"), std::string::npos) << out;
    KConfig *k = GetConfigRunTime();
    EXPECT_EQ(k->productPreview, 1);
    EXPECT_EQ(k->debugGsensor, 1);
    EXPECT_EQ(CfgGetACC(), 0);
    EXPECT_EQ(k->utcOffset, 9);
    EXPECT_EQ(CfgGetFrontDriveFrame(), 20);
    EXPECT_EQ(CfgGetFrontParkFrame(), 5);
    EXPECT_EQ(CfgGetRearDriveFrame(), 25);
    EXPECT_EQ(CfgGetRearParkFrame(), 3);
    EXPECT_EQ(k->parkingOneChannel, 1);
    EXPECT_EQ(CfgGetGpsAgingSet(), 1);
    EXPECT_EQ(k->Camera[0].Parkingmode.nQuality, 2);
    EXPECT_EQ(k->Camera[0].Parkingmode.nResol, RES_HD);
    EXPECT_EQ(k->Camera[1].Parkingmode.nQuality, 2);
    EXPECT_EQ(k->Camera[1].Parkingmode.nResol, RES_D1);
    EXPECT_EQ(k->pip, 2);
    EXPECT_EQ((int)MAX_CAMERA_CHANNEL, 1);
    EXPECT_EQ(k->setLDWSEnable, 1);
    EXPECT_EQ(k->TopHLineYPoint, 136);
    EXPECT_EQ(k->BottomHLineYPoint, 206);
    EXPECT_EQ(k->lTireXPoint, 115);
    EXPECT_EQ(k->rTireXPoint, 285);
    EXPECT_EQ(k->setldws, 1);
    EXPECT_EQ(k->autoCalibration, 0);
    EXPECT_EQ(k->setBeep, 2);
    EXPECT_EQ(k->setLtireOffset, 7);
    EXPECT_EQ(k->setRtireOffset, 8);
    EXPECT_EQ(k->Complete, 0);
    // the levels and the ratio act at once (the motion level with the two
    // cameras of that moment; the count of 1 came later)
    EXPECT_EQ(get_motion_sensitivity_value(), 3);
    EXPECT_EQ(k->Camera[0].Motion.Sensitivity.nSensitivity, 3);
    EXPECT_EQ(k->Camera[1].Motion.Sensitivity.nSensitivity, 3);
    EXPECT_EQ(k->Sensor.nSenseGsensor, 2);
    EXPECT_EQ(k->Sensor.nSenseParkGsensor, 4);
    EXPECT_EQ(k->inf_ratio, 28);
    EXPECT_EQ(k->prk_ratio, 57);
    QV_MESSAGE m;
    EXPECT_EQ(SystemMsgQueueRcv(&m, MSG_TYPE_SYSTEM, 1), -1) << "every message up to 2000 was taken";
}

// ------------------------------------------------------------------ stored settings

TEST_F(SystemManagerTest, ParkBitrateAndPipStores)
{
    KConfig *k = GetConfigRunTime();
    // 9 is outside the range the store accepts, so it shows that a refused value changes nothing.
    k->Camera[0].Parkingmode.nQuality = 9;
    // The store keeps 2 minus the value and takes only 0 to 2; for others it returns -1 and leaves
    // the old quality.
    for (int v : {3, -1, 1000}) {
        EXPECT_EQ(AppStoreParkBitrate(v), -1) << v;
        EXPECT_EQ(k->Camera[0].Parkingmode.nQuality, 9) << v;
    }
    EXPECT_EQ(AppStoreParkBitrate(2), 0);
    EXPECT_EQ(AppStoreParkBitrate(1), 1);
    EXPECT_EQ(k->Camera[1].Parkingmode.nQuality, 1);
    // Only 1 and 2 change places; 0 and 3 are stored as they are.
    const int pip_of[4] = {0, 2, 1, 3};
    for (int v = 0; v < 4; v++)
        EXPECT_EQ(AppStorePip(v), pip_of[v]);
    // An unknown value returns what is already stored, here the 3 from the last pass of the loop.
    EXPECT_EQ(AppStorePip(7), 3);   // kept
    EXPECT_EQ(k->pip, 3);
}

TEST_F(SystemManagerTest, LaneStoresMoveTheTyrePointsByTheEditionsStep)
{
    KConfig *k = GetConfigRunTime();
    // The result 1 means that the message was a lane setting and was stored.
    EXPECT_EQ(AppStoreLaneSetting(MSG_LDWS_SET_LTIRE, 100), 1);
    // The left point moves right by the step, 15 or 30 by edition: 100 becomes 115 or 130.
    EXPECT_EQ(k->lTireXPoint, MOBREC_EDITION_QLT580 ? 115 : 130);
    EXPECT_EQ(AppStoreLaneSetting(MSG_LDWS_SET_RTIRE, 100), 1);
    // The right point moves the other way, so the same 100 becomes 85 or 70.
    EXPECT_EQ(k->rTireXPoint, MOBREC_EDITION_QLT580 ? 85 : 70);
    EXPECT_EQ(AppStoreLaneSetting(MSG_LDWS_SET_AUTOCALIBRATION, 1), 1);
    EXPECT_EQ(k->autoCalibration, 1);
    // This message is not one of the lane settings, so the store returns 0.
    EXPECT_EQ(AppStoreLaneSetting(MSG_UI_LDWS_ONOFF, 1), 0);
}
