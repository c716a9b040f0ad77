// The control loop's commands: each sequence's steps in order (through a
// table of stand-ins that records every call), the pause flag, the stop's
// bounded wait, the stored settings' bytes, the display commands of both
// editions and the replies on the bus.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app.h"
#include "board_testing.h"
#include "encoder_video.h"
#include "mobrec_globals.h"
#include "msg_queue.h"
#include "qv_res.h"
#include "system_config.h"
#include "system_device.h"

namespace {

// ------------------------------------------------------------------ the stand-ins

std::vector<std::string> g_calls;
int g_pause = 0;
int g_status = 0;          // the record manager's status word
int g_busy_polls = -1;     // polls until the status word clears (-1: never)
int g_rear_type = 0;
int g_sleeps = 0;
int g_channel_fps = 0;     // >0: the fake channel and rate copy stores this rear driving rate
// Resolutions in the settings at the first rate-change call.
int g_seen_res[2] = {-1, -1};

void call(const std::string &s) { g_calls.push_back(s); }
// n("pause", 1) gives "pause(1)"; the form with two numbers gives, for example,
// "change_mode(0,2)".
std::string n(const char *name, int a) { return std::string(name) + "(" + std::to_string(a) + ")"; }
std::string n(const char *name, int a, int b) { return std::string(name) + "(" + std::to_string(a) + "," + std::to_string(b) + ")"; }

const APP_LOOP_OPS kFake = {
    [](int m) { call(n("select_mode", m)); return 1; },
    [](int m) { call(n("onoff_display", m)); return 0; },
    [](int m) { call(n("enable_mux", m)); return 0; },
    [](int o, int l) { call(n("change_mode", o, l)); return 0; },
    [] { call("zoom_on"); return 0; },
    [] { call("zoom_off"); return 0; },
    [](int l) { call(n("alpha_level", l)); return 0; },
    [](int o) { call(n("alpha_onoff", o)); return 0; },
    [](int r, int g, int b) { call("colorkey(" + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) + ")"); return 0; },
    [](int ch, ENC_TEMP_PARAM *p) { call(n("capture_init", ch) + (p == &enc_temp_param ? "" : "?")); return 0; },
    [] { call("capture_deinit"); return 0; },
    [](int id) { call(n("capture_start", id)); return 0; },
    [] { call("encoder_start"); return 0; },
    [] { call("encoder_stop"); return 0; },
    [] { call("queue_reset"); return 0; },
    [](int mode) {
        call(n("set_information", mode));
        return 1;
    },
    [](int mode, int res) {
        // what another thread would read from the settings meanwhile
        KConfig *c = GetConfigRunTime();
        // Mode 1 reads the driving settings and 0 the parking settings, so the snapshot covers the
        // pair that belongs to the mode being programmed.
        g_seen_res[0] = mode ? c->Camera[0].Record.nResol : c->Camera[0].Parkingmode.nResol;
        g_seen_res[1] = mode ? c->Camera[1].Record.nResol : c->Camera[1].Parkingmode.nResol;
        call(n("set_information_at", mode, res));
        return 0;
    },
    [](ENC_TEMP_PARAM *p) { call(std::string("get_info") + (p == &enc_temp_param ? "" : "?")); return 1; },
    [](int booting, int one) {
        call(n("channel_and_fps", booting, one));
        if (g_channel_fps > 0)   // the stored rates move (2017 to 2020 before)
            CfgSetRecordFPS(1, (BYTE)g_channel_fps);
    },
    [] { return g_rear_type; },
    [](int set) { g_pause = set; call(n("pause", set)); },
    [] { return g_pause; },
    [] { return g_status & 0x30000000; },
    [] {
        // With g_busy_polls at 2, two polls report busy and count down, and the third clears the
        // status word and reports idle. At -1 neither branch runs and the word stays as the test
        // set it.
        if (g_busy_polls == 0)
            g_status = 0;
        else if (g_busy_polls > 0)
            g_busy_polls--;
        return g_status != 0 ? 1 : 0;
    },
    [] { call("reset_system_mode"); },
    [] { call("ready"); return 1; },
    [](int flag) { call(n("record_stop", flag)); return 1; },
    [] { call("record_close"); return 1; },
    [](int on) { call(n("motion", on)); return 1; },
    [] { call("manual_record"); return -1; },
    [](int mode, int flag) { call(n("check_system_mode", mode, flag)); return 1; },
    [] { call("reset_events"); return 1; },
    [](int v) { call(n("gsensor", v)); return v; },
    [](int v) { call(n("park_gsensor", v)); return v; },
    [](unsigned int ms) { g_sleeps++; call(n("sleep", (int)ms)); },
};

// Drains the bus queue and returns each message as {type, id}. Reading removes the messages, so a
// second call sees just what was sent in between.
std::vector<std::pair<int, int>> replies()
{
    struct {
        long mtype;
        char mtext[QV_MSG_TEXT_SIZE];
    } buf;
    std::vector<std::pair<int, int>> got;
    // Without IPC_CREAT a missing queue gives -1, and the result is then simply empty.
    int q = msgget(SYSTEM_MSG_QUEUE_KEY, 0);
    // Type 0 takes the messages of any type in the order they were sent, and IPC_NOWAIT ends the
    // loop on an empty queue instead of blocking the test.
    while (q >= 0 && msgrcv(q, &buf, sizeof buf.mtext, 0, IPC_NOWAIT) >= 0) {
        // The message id is the first four bytes of the text; memcpy reads it without relying on
        // the buffer's alignment.
        int32_t id;
        memcpy(&id, buf.mtext, 4);
        got.emplace_back((int)buf.mtype, id);
    }
    return got;
}

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
        SystemMsgQueueOpen();
        replies();
        MakeDefaultConfig(GetConfigRunTime(), 0, RES_FHD);
        MAX_CAMERA_CHANNEL = 2;
        g_calls.clear();
        g_pause = 0;
        g_status = 0;
        g_busy_polls = -1;
        g_rear_type = 0;
        g_sleeps = 0;
        g_seen_res[0] = g_seen_res[1] = -1;
        g_channel_fps = 0;
        AppSetLoopOps(&kFake);
    }
    void TearDown() override { AppSetLoopOps(nullptr); }

    // Hands the message straight to the handler and not through the queue, so the queue holds
    // nothing but what the handler sent.
    static void send(int id, int value = 0)
    {
        QV_MESSAGE m{};
        m.msg_type = MSG_TYPE_SYSTEM;
        m.msg_id = id;
        m.iValue = value;
        AppHandleMessage(&m);
    }
    // The calls without the sleeps.
    static std::vector<std::string> steps()
    {
        std::vector<std::string> out;
        // rfind with position 0 matches at the start of the string, so this is a prefix test for
        // "sleep".
        for (auto &c : g_calls)
            if (c.rfind("sleep", 0) != 0)
                out.push_back(c);
        return out;
    }
    // Returns what the command printed. The capture is opened and closed here, so a caller must
    // not hold a capture of its own around it.
    static std::string out_of(int id, int value)
    {
        testing::internal::CaptureStdout();
        send(id, value);
        return testing::internal::GetCapturedStdout();
    }

    board::testing::ScratchRoot root_;
};

using V = std::vector<std::string>;

// The sequences below are the building blocks of the expected results. They leave out the sleeps,
// which steps() filters out too.
const V kStop = {"record_stop(1)", "record_close", "reset_events"};
const V kCaptureStop = {"enable_mux(0)", "capture_deinit", "encoder_stop", "queue_reset"};
// Four captures start with the default rear type 0. With DEV_CAMERA_TVP5150 the last one, channel
// 3, is left out.
const V kEncoderAndCapture = {"encoder_start", "capture_init(2)", "capture_start(0)", "capture_start(1)",
                              "capture_start(2)", "capture_start(3)"};
const V kLiveOn = {"select_mode(0)", "onoff_display(0)", "enable_mux(1)"};
const V kStart = {"reset_system_mode", "ready", "reset_events"};

// Joins step lists in the order given, so an expected sequence reads as its phases.
V cat(std::initializer_list<V> parts)
{
    V out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ------------------------------------------------------------------ sequences

TEST_F(LoopTest, RecordStopPausesClosesStopsCaptureAndReplies)
{
    // A mode bit together with a low bit stands for a recording in progress in that mode.
    g_status = SYSTEM_MODE_NORMAL | 1;
    g_busy_polls = 2;
    const std::string out = out_of(MSG_UI_REC_STOP, 0);
    // The pause flag has to go up before the recorder is stopped, and capture is taken down after
    // the recorder has closed.
    EXPECT_EQ(steps(), cat({{"pause(1)"}, kStop, kCaptureStop}));
    // Two busy polls cost one sleep each; the third poll finds the word clear and ends the wait.
    EXPECT_EQ(g_sleeps, 2);
    EXPECT_EQ(replies(), (std::vector<std::pair<int, int>>{{2000, 2006}}));
    // The prefix and the command name are searched separately because the text between them is not
    // fixed by this test.
    EXPECT_NE(out.find("\n\n AppStart("), std::string::npos);
    EXPECT_NE(out.find(") MSG_UI_REC_STOP\n"), std::string::npos);
    EXPECT_NE(out.find("------------- (recording_stop) : SYSTEM_MODE_NORMAL ---------------\n"), std::string::npos);
    // The stop leaves the flag raised; lowering it is left to a later confirmation command.
    EXPECT_EQ(g_pause, 1);
}

TEST_F(LoopTest, StopInParkingModeNamesIt)
{
    g_status = SYSTEM_MODE_PARKING | 2;
    // The first poll clears the word, so this stop does not sleep.
    g_busy_polls = 0;
    EXPECT_NE(out_of(MSG_UI_REC_STOP, 0).find("------------- (recording_stop) : SYSTEM_MODE_PARKING ---------------\n"),
              std::string::npos);
    // In parking mode, motion detection goes off before the recorder is stopped.
    EXPECT_EQ(steps(), cat({{"pause(1)", "motion(0)"}, kStop, kCaptureStop}));
    // A start that finds the parking mode switches motion detection on.
    g_calls.clear();
    // The stop's polls cleared the status word, so the parking mode has to be set again before the
    // start.
    g_status = SYSTEM_MODE_PARKING;
    EXPECT_NE(out_of(MSG_UI_SWITCH_RECMODE_RRESTART_POST, 0)
                  .find("------------- (recording_start) : SYSTEM_MODE_PARKING ---------------\n"),
              std::string::npos);
    const V got = steps();
    // Guards the iterator arithmetic below, which would run off the front of a shorter list.
    ASSERT_GE(got.size(), 2u);
    // On the way up the order is the reverse of the stop: motion detection comes on after the
    // recorder is ready, just before the events are reset.
    EXPECT_EQ(V(got.end() - 2, got.end()), (V{"motion(1)", "reset_events"}));
}

// The stop waits for the whole status word: a mode bit alone keeps it waiting,
// and 251 sleeps of 250 ms bound it.
TEST_F(LoopTest, StopWaitIsBoundedAndCoversTheModeBits)
{
    g_status = SYSTEM_MODE_PARKING;   // nothing records, but the mode is still set
    // The word never clears, so nothing but the try limit can end the wait. At full length that is
    // 251 x 250 ms, about 63 s.
    g_busy_polls = -1;
    testing::internal::CaptureStdout();
    recording_stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_sleeps, APP_STOP_WAIT_TRIES);
    // Exactly one call follows the last sleep. The wait therefore sits between record_close and
    // reset_events, and a timeout does not cut the sequence short.
    EXPECT_EQ(g_calls[g_calls.size() - 2], "sleep(250)");
    EXPECT_NE(out.find("Waiting TIMEOUT"), std::string::npos);

    g_calls.clear();
    g_sleeps = 0;
    // With the word already clear the first poll ends the wait: no sleep and no timeout line.
    g_status = 0;
    testing::internal::CaptureStdout();
    recording_stop();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Waiting TIMEOUT"), std::string::npos);
    EXPECT_EQ(g_sleeps, 0);
}

// One command with the ACC state before it, the steps it must take, the ACC state after it and the
// messages it must send. An empty list of replies means that the command stays silent on the bus.
struct SeqCase {
    const char *what;
    int id, value, acc_before;
    V steps;
    int acc_after;
    std::vector<std::pair<int, int>> replies;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const SeqCase &c, std::ostream *os) { *os << c.what; }

class LoopSequence : public LoopTest, public ::testing::WithParamInterface<SeqCase> {};

TEST_P(LoopSequence, StepsInOrder)
{
    const SeqCase &c = GetParam();
    // Must come before the command: the capture start picks driving or parking parameters from the
    // ACC state.
    CfgSetACC(c.acc_before);
    // The capture keeps the commands' console lines out of the test log; the text itself is not
    // checked here.
    testing::internal::CaptureStdout();
    send(c.id, c.value);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(steps(), c.steps) << c.what;
    EXPECT_EQ(CfgGetACC(), c.acc_after) << c.what;
    EXPECT_EQ(replies(), c.replies) << c.what;
}

// set_information_at takes the mode and a temporary resolution, here 1 for driving and 2 for D1.
// The set_information that follows programs the stored values.
const V kChangedStart = cat({{"channel_and_fps(0,0)", "set_information_at(1,2)", "set_information(1)"},
                             kEncoderAndCapture, kLiveOn});
// The same start with ACC low: mode 0 and the temporary resolution 3, HD1.
const V kChangedStartParked = cat({{"channel_and_fps(0,0)", "set_information_at(0,3)", "set_information(0)"},
                                   kEncoderAndCapture, kLiveOn});
// A start with unchanged settings takes the parameters from get_info and programs no resolution at
// this point.
const V kNoChangedStart = cat({{"channel_and_fps(0,0)", "get_info"}, kEncoderAndCapture, kLiveOn});

// Where a command has to change ACC (2008, 2009, 2035, 2036, 2040) the state before is the
// opposite of the one expected, so a handler that leaves it alone fails. The modes in the 2035
// rows are decimal because n() prints them so: 536870912 is 0x20000000 and 268435456 is
// 0x10000000. Ids with no command behind them must leave steps, ACC and bus untouched.
INSTANTIATE_TEST_SUITE_P(
    Commands, LoopSequence,
    ::testing::Values(
        SeqCase{"2007 stored parameters", 2007, 0, 1, cat({{"pause(1)"}, kNoChangedStart, kStart}), 1, {}},
        SeqCase{"2007 changed settings", 2007, 1, 1, cat({{"pause(1)"}, kChangedStart, kStart}), 1, {}},
        SeqCase{"2008 parking start", 2008, 1, 1, cat({{"pause(1)"}, kChangedStartParked, kStart}), 0, {}},
        SeqCase{"2009 driving start", 2009, 0, 0, cat({{"pause(1)"}, kNoChangedStart, kStart}), 1, {}},
        SeqCase{"2010 boot parking restart", 2010, 0, 1,
                cat({{"pause(1)"}, kStop, kCaptureStop, kChangedStart, kStart}), 1, {}},
        SeqCase{"2035 now parking", 2035, 1, 0, {"pause(1)", "check_system_mode(536870912,1)"}, 1, {}},
        SeqCase{"2035 now driving", 2035, 0, 1, {"pause(1)", "check_system_mode(268435456,1)"}, 0, {}},
        SeqCase{"2036 driving pre", 2036, 0, 0, cat({{"pause(1)"}, kStop, kCaptureStop}), 1, {{2000, 2037}}},
        SeqCase{"2038 driving post", 2038, 0, 1,
                cat({{"channel_and_fps(0,0)", "set_information(1)"}, kEncoderAndCapture,
                     {"select_mode(0)", "onoff_display(0)"}, kStart}),
                1, {}},
        SeqCase{"2040 stop first", 2040, 1, 1,
                cat({{"pause(1)"}, kStop, kCaptureStop, {"channel_and_fps(0,1)", "set_information(0)"},
                     kEncoderAndCapture, {"select_mode(0)", "onoff_display(0)"}, kStart}),
                0, {}},
        SeqCase{"2040 not recording", 2040, 0, 1,
                cat({{"pause(1)", "channel_and_fps(0,1)", "set_information(0)"}, kEncoderAndCapture,
                     {"select_mode(0)", "onoff_display(0)"}, kStart}),
                0, {}},
        SeqCase{"2041", 2041, 0, 1, {"pause(0)"}, 1, {}},
        SeqCase{"2042", 2042, 0, 1, {"pause(0)"}, 1, {}},
        SeqCase{"203 unknown", 203, 0, 1, {}, 1, {}},
        SeqCase{"2031 not yet", 2031, 0, 1, {}, 1, {}},
        SeqCase{"9999 unknown", 9999, 5, 1, {}, 1, {}}));

// A restart without changed capture settings whose copy of the frame rates
// moves a rate of the mode sets the encoder up again for that mode (it ran
// at the old rate, which the frame queue no longer passes).
TEST_F(LoopTest, ARestartWhoseRatesMovedSetsTheEncoderUpAgain)
{
    CfgSetACC(1);
    CfgSetRecordFPS(0, 30);
    CfgSetRecordFPS(1, 30);
    g_channel_fps = 15;
    testing::internal::CaptureStdout();
    send(MSG_UI_REC_RESTART, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(steps(), cat({{"pause(1)", "channel_and_fps(0,0)", "set_information(1)", "get_info"},
                            kEncoderAndCapture, kLiveOn, kStart}));
    EXPECT_NE(out.find("frame rates 30/30 -> 30/15: the encoder is set up again"), std::string::npos) << out;
}

TEST_F(LoopTest, PauseStaysRaisedUntilAConfirmation)
{
    testing::internal::CaptureStdout();
    // The stop raises the flag; neither the restart nor the short key after it may lower it, since
    // recording is not yet confirmed.
    send(MSG_UI_REC_STOP);
    send(MSG_UI_REC_RESTART, 0);
    send(MSG_UI_SET_SHORTKEY);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_pause, 1);
    // The confirmation does nothing but lower the flag.
    send(MSG_UI_SWITCH_NOR_CFM);
    EXPECT_EQ(g_pause, 0);
}

TEST_F(LoopTest, SleepsOfTheRestartsAndAChannelWithoutTheRearCapture)
{
    // This rear type makes the expected list end its captures at capture_start(2).
    g_rear_type = DEV_CAMERA_TVP5150;
    CfgSetACC(1);
    testing::internal::CaptureStdout();
    send(MSG_UI_REC_RESTART, 1);
    testing::internal::GetCapturedStdout();
    // The pauses between the steps are part of the expectation: 250 ms after each programming of
    // the encoder, 50 ms around the capture setup and 1000 ms before the recorder starts, 1600 ms
    // together.
    const V expected = {"pause(1)", "channel_and_fps(0,0)", "set_information_at(1,2)", "sleep(250)",
                        "set_information(1)", "sleep(250)", "encoder_start", "sleep(50)", "capture_init(2)",
                        "sleep(50)", "capture_start(0)", "capture_start(1)", "capture_start(2)",
                        "select_mode(0)", "onoff_display(0)", "enable_mux(1)", "sleep(1000)",
                        "reset_system_mode", "ready", "reset_events"};
    // Compares the raw log, not steps(), because here the sleeps are what is being tested.
    EXPECT_EQ(g_calls, expected);
}

// The first encoder programming is at the temporary resolution (D1
// driving, HD1 parked), handed to the encoder control: the settings keep
// the stored resolutions throughout, for the threads that read them
// meanwhile (a continuous file opened then declares its size from them).
TEST_F(LoopTest, ChangedStartProgramsATemporaryResolutionWithoutStoringIt)
{
    KConfig *c = GetConfigRunTime();
    for (int acc : {1, 0}) {
        g_calls.clear();
        // Reset for each pass, or the values seen while driving would satisfy the parked pass.
        g_seen_res[0] = g_seen_res[1] = -1;
        CfgSetACC(acc);
        // The two cameras get different resolutions, neither equal to the temporary D1 or HD1, so
        // swapped cameras and a temporary value left in the settings would both show.
        c->Camera[0].Record.nResol = RES_FHD;
        c->Camera[1].Record.nResol = RES_HD;
        c->Camera[0].Parkingmode.nResol = RES_FHD;
        c->Camera[1].Parkingmode.nResol = RES_HD;
        testing::internal::CaptureStdout();
        capture_changed_start();
        const std::string out = testing::internal::GetCapturedStdout();
        const V got = steps();
        ASSERT_GE(got.size(), 3u);
        // Step 0 is channel_and_fps, so the temporary programming is step 1 and the stored one
        // step 2.
        EXPECT_EQ(got[1], acc ? "set_information_at(1,2)" : "set_information_at(0,3)");
        EXPECT_EQ(got[2], acc ? "set_information(1)" : "set_information(0)");
        EXPECT_EQ(g_seen_res[0], RES_FHD);
        EXPECT_EQ(g_seen_res[1], RES_HD);
        EXPECT_EQ(c->Camera[0].Record.nResol, RES_FHD);
        EXPECT_EQ(c->Camera[1].Record.nResol, RES_HD);
        EXPECT_EQ(c->Camera[0].Parkingmode.nResol, RES_FHD);
        EXPECT_EQ(c->Camera[1].Parkingmode.nResol, RES_HD);
        EXPECT_NE(out.find("MAX_CAMERA_CHANNEL = 2\n"), std::string::npos);
    }
}

TEST_F(LoopTest, ModeSwitchLines)
{
    const std::string out = out_of(MSG_UI_SWITCH_RECMODE_PRESTART, 1);
    // The first parts must appear in this order. The last line names the normal mode although ACC
    // is low, because the mode comes from the status word, which is 0 in this test.
    const char *order[] = {"Parking : Recording Stopping ...", "SET_SYSTEM_ACC :ACC = LO\n",
                           "Parking : Capture Starting ...", "parking_onechannel_capture_start(",
                           ") MAX_CAMERA_CHANNEL = 2\n", "Parking : Recording Starting ...",
                           "------------- (recording_start) : SYSTEM_MODE_NORMAL"};
    size_t at = 0;
    for (const char *line : order) {
        size_t p = out.find(line, at);
        ASSERT_NE(p, std::string::npos) << line << "\n" << out;
        // The next search starts where this line was found, so a line printed too early is not
        // accepted.
        at = p;
    }
    // \033 and \33 are the same escape character, written in two ways.
    EXPECT_NE(out_of(MSG_UI_SWITCH_PARK_CFM, 0).find("\033[1;31mParking : MSG_UI_SWITCH_PARK_CFM...\33[0m\n"),
              std::string::npos);
    EXPECT_NE(out_of(MSG_UI_DRV_START, 0).find("SET_SYSTEM_ACC :ACC = HI\n"), std::string::npos);
}

// ------------------------------------------------------------------ settings

struct StoreCase {
    int id, value;
    size_t offset;
    int expected;
};

TEST_F(LoopTest, SettingsReachTheRecord)
{
    // The tyre lines are moved by an edition-dependent margin, added on the left and subtracted on
    // the right. With 30, a left value of 100 is stored as 130 and a right value of 300 as 270.
    const int tyre = MOBREC_EDITION_QLT580 ? 15 : 30;
    // INT_MAX - 5 plus either margin would overflow, so the result must stop at INT_MAX, and the
    // right side likewise at INT_MIN. The setldws and two debug rows send 0 and still expect 1:
    // these commands do not store the value they are sent.
    const StoreCase cases[] = {
        {MSG_UI_SET_UTCOFFSET, 9, offsetof(KConfig, utcOffset), 9},
        {MSG_PARKING_RECODE_SET, 1, offsetof(KConfig, parkingOneChannel), 1},
        {MSG_SET_FCAM_DFRAME, 27, offsetof(KConfig, f_DriveFrame), 27},
        {MSG_SET_FCAM_PFRAME, 5, offsetof(KConfig, f_ParkFrame), 5},
        {MSG_SET_RCAM_DFRAME, 15, offsetof(KConfig, r_DriveFrame), 15},
        {MSG_SET_RCAM_PFRAME, 3, offsetof(KConfig, r_ParkFrame), 3},
        {MSG_LDWS_SET_ENABLE, 1, offsetof(KConfig, setLDWSEnable), 1},
        {MSG_LDWS_SET_TOPHLINE, 40, offsetof(KConfig, TopHLineYPoint), 40},
        {MSG_LDWS_SET_BOTTOMHLINE, 200, offsetof(KConfig, BottomHLineYPoint), 200},
        {MSG_LDWS_SET_LTIRE, 100, offsetof(KConfig, lTireXPoint), 100 + tyre},
        {MSG_LDWS_SET_RTIRE, 300, offsetof(KConfig, rTireXPoint), 300 - tyre},
        {MSG_LDWS_SET_LTIRE, INT_MAX, offsetof(KConfig, lTireXPoint), INT_MAX},
        {MSG_LDWS_SET_LTIRE, INT_MAX - 5, offsetof(KConfig, lTireXPoint), INT_MAX},
        {MSG_LDWS_SET_RTIRE, INT_MIN, offsetof(KConfig, rTireXPoint), INT_MIN},
        {MSG_LDWS_SET_RTIRE, INT_MIN + 5, offsetof(KConfig, rTireXPoint), INT_MIN},
        {MSG_LDWS_SET_LDWS, 0, offsetof(KConfig, setldws), 1},
        {MSG_LDWS_SET_AUTOCALIBRATION, 1, offsetof(KConfig, autoCalibration), 1},
        {MSG_LDWS_SET_BEEP, 2, offsetof(KConfig, setBeep), 2},
        {MSG_LDWS_SET_LOFFSET, 7, offsetof(KConfig, setLtireOffset), 7},
        {MSG_LDWS_SET_ROFFSET, 8, offsetof(KConfig, setRtireOffset), 8},
        {MSG_UI_DEBUG_GSENSOR, 0, offsetof(KConfig, debugEvent), 1},
        {MSG_UI_DEBUG_MOTION, 0, offsetof(KConfig, debugMotion), 1},
    };
    for (const StoreCase &c : cases) {
        // Overwrites the field first, so a command that stores nothing cannot pass because the
        // default happens to match.
        CfgWriteInt(c.offset, -12345);
        testing::internal::CaptureStdout();
        send(c.id, c.value);
        testing::internal::GetCapturedStdout();
        // The field's four bytes as stored in the packed record.
        int32_t raw;
        // Copying the bytes avoids an unaligned read from the packed record and does not depend on
        // the configuration getters.
        memcpy(&raw, reinterpret_cast<const char *>(GetConfigRunTime()) + c.offset, 4);
        EXPECT_EQ(raw, c.expected) << "id " << c.id << " value " << c.value;
    }
    // The log was not cleared in the loop, so this covers the whole table: storing a setting
    // neither touches the hardware nor sends a message.
    EXPECT_TRUE(steps().empty());
    EXPECT_TRUE(replies().empty());
}

TEST_F(LoopTest, ParkBitrate)
{
    KConfig *c = GetConfigRunTime();
    // The stored quality is 2 minus the value sent: 0 becomes 2, 1 stays 1 and 2 becomes 0. The
    // printed line shows the converted number.
    for (int v : {0, 1, 2}) {
        // A marker value, so the checks below prove that the command also refreshes the resolution
        // of both cameras.
        c->Camera[0].Parkingmode.nResol = c->Camera[1].Parkingmode.nResol = 0xEE;
        const std::string out = out_of(MSG_UI_SET_PARK_BITRATE, v);
        EXPECT_NE(out.find(">>>>>>>>>>>> " + std::to_string(2 - v) + "  received!\n"), std::string::npos);
        EXPECT_EQ(c->Camera[0].Parkingmode.nQuality, 2 - v);
        EXPECT_EQ(c->Camera[1].Parkingmode.nQuality, 2 - v);
        EXPECT_EQ(c->Camera[0].Parkingmode.nResol, (BYTE)SystemDeviceGetSupportRes(0));
        EXPECT_EQ(c->Camera[1].Parkingmode.nResol, (BYTE)SystemDeviceGetSupportRes(1));
    }
    // Comparing a copy of the whole record catches a stray write to any field. 3 and -1 lie just
    // outside the accepted range 0 to 2 and must not print either.
    const KConfig before = *c;
    for (int v : {3, -1}) {
        EXPECT_EQ(out_of(MSG_UI_SET_PARK_BITRATE, v), "");
        EXPECT_EQ(memcmp(&before, c, sizeof before), 0);
    }
}

TEST_F(LoopTest, GsensorSensitivityLines)
{
    // Stored and sent value are equal, so the command just acknowledges it.
    CfgSetSensorGsensor(3);
    std::string out = out_of(MSG_UI_GSENSOR_SENSITIVITY, 3);
    EXPECT_EQ(out.find("changed"), std::string::npos);
    EXPECT_NE(out.find(">>>>>>>>>>>> 3  received!\n"), std::string::npos);
    EXPECT_TRUE(steps().empty()) << "the setter only for a change";
    out = out_of(MSG_UI_GSENSOR_SENSITIVITY, 5);
    EXPECT_EQ(steps(), V{"gsensor(5)"});
    EXPECT_NE(out.find("] MSG_UI_GSENSOR_SENSORTIVITY changed : 5 \n"), std::string::npos);
    // The change is reported before the acknowledgement.
    EXPECT_LT(out.find("changed"), out.find("received!"));
    // Repeats the check for parking: 2 equals the stored value and must not reach the setter,
    // while 1 must. The single step expected at the end proves both.
    CfgSetSensorParkGsensor(2);
    g_calls.clear();
    EXPECT_EQ(out_of(MSG_UI_PARK_GSENSOR_SENSITIVITY, 2).find("changed"), std::string::npos);
    EXPECT_NE(out_of(MSG_UI_PARK_GSENSOR_SENSITIVITY, 1).find("changed : 1 \n"), std::string::npos);
    EXPECT_EQ(steps(), V{"park_gsensor(1)"});
}

// ------------------------------------------------------------------ display

TEST_F(LoopTest, DisplayCommands)
{
    struct Case {
        int id, value;
        V steps;
    };
    // The rows run in this order on one configuration, and the pip rows depend on it: 7 is no
    // known choice and repeats change_mode(0,1) because the row before it stored 2. For zoom, 2
    // counts as off, just like 0.
    const Case cases[] = {
        {MSG_UI_SET_ZOOM, 1, {"zoom_on"}},
        {MSG_UI_SET_ZOOM, 0, {"zoom_off"}},
        {MSG_UI_SET_ZOOM, 2, {"zoom_off"}},
        {MSG_UI_SET_PIP, 1, {"change_mode(0,2)"}},
        {MSG_UI_SET_PIP, 2, {"change_mode(0,1)"}},
        {MSG_UI_SET_PIP, 7, {"change_mode(0,1)"}},   // keeps the pip in force
        {MSG_UI_SET_PIP, 3, {"change_mode(0,3)"}},
        {MSG_UI_SET_PIP, 0, {"change_mode(0,0)"}},
        {MSG_UI_SET_DISPLAY_MUX, 1, {"enable_mux(1)"}},
        {MSG_UI_SET_DISPLAY_MUX, 0, {"enable_mux(0)"}},
        {MSG_UI_SET_ALPHA, 1, {"alpha_level(160)", "alpha_onoff(1)"}},
        {MSG_UI_SET_CHROMAKEY, 1, {"colorkey(255,0,255)"}},
        {MSG_UI_SET_CHROMAKEY, 0, {"colorkey(86,87,87)"}},
    };
    for (const Case &c : cases) {
        g_calls.clear();
        send(c.id, c.value);
        EXPECT_EQ(steps(), c.steps) << c.id << " " << c.value;
    }
    // The last pip command sent 0, and that is what must remain stored.
    EXPECT_EQ(CFG_READ_INT(pip), 0);
    EXPECT_TRUE(replies().empty());
}

TEST_F(LoopTest, TvOutInBothForms)
{
    // The channel count is part of a case because, on switching back to the LCD, one camera gives
    // change_mode(0,1) and two give change_mode(0,0).
    struct Case {
        int value, channels;
        V steps;
        const char *line;
    };
#if MOBREC_EDITION_QLT580
    // This edition prints nothing and maps value 2 to picture mode 3. The unknown value 3 takes no
    // step but is still answered.
    const Case cases[] = {
        {1, 2, {"onoff_display(1)", "change_mode(1,1)"}, ""},
        {2, 2, {"onoff_display(1)", "change_mode(1,3)"}, ""},
        {0, 1, {"onoff_display(0)", "change_mode(0,1)"}, ""},
        {0, 2, {"onoff_display(0)", "change_mode(0,0)"}, ""},
        {3, 2, {}, ""},
    };
#else
    // Here value 2 selects picture mode 0, and each switch prints which output is in use.
    const Case cases[] = {
        {1, 1, {"onoff_display(1)", "change_mode(1,1)"}, "------------- tv ---------------\n"},
        {2, 2, {"onoff_display(1)", "change_mode(1,0)"}, "------------- tv ---------------\n"},
        {0, 1, {"onoff_display(0)", "change_mode(0,1)"}, "------------- lcd ---------------\n"},
        {0, 2, {"onoff_display(0)", "change_mode(0,0)"}, "------------- lcd ---------------\n"},
    };
#endif
    for (const Case &c : cases) {
        g_calls.clear();
        MAX_CAMERA_CHANNEL = (uint8_t)c.channels;
        EXPECT_EQ(out_of(MSG_UI_SET_TVOUT, c.value), c.line);
        EXPECT_EQ(steps(), c.steps) << c.value;
        // Read within the loop, so each command must have sent exactly one reply of its own.
        EXPECT_EQ(replies(), (std::vector<std::pair<int, int>>{{2000, 2034}}));
    }
}

TEST_F(LoopTest, WhilePausedTvOutOnlyRepliesAndTheShortKeyIsDropped)
{
    // Set directly, without a stop command, so the log and the queue stay empty for the checks
    // below.
    g_pause = 1;
    EXPECT_EQ(out_of(MSG_UI_SET_TVOUT, 1), "");
    EXPECT_EQ(out_of(MSG_UI_SET_SHORTKEY, 0), "");
    EXPECT_TRUE(steps().empty());
    // The sender of the TV-out command still gets its answer although nothing was switched. The
    // dropped short key adds no reply.
    EXPECT_EQ(replies(), (std::vector<std::pair<int, int>>{{2000, 2034}}));
    // The same key works again once the flag is down, so it was the pause that held it back.
    g_pause = 0;
    EXPECT_EQ(out_of(MSG_UI_SET_SHORTKEY, 0), "------------- Short KEY ---------------\n");
    EXPECT_EQ(steps(), V{"manual_record"});
}

TEST_F(LoopTest, Entry)
{
    // Cleared first, so the 1 found after the entry must have been written by it.
    CFG_WRITE_INT(Complete, 0);
    CFG_WRITE_INT(productPreview, 0);
    AppStartEntry();
#if MOBREC_EDITION_QLT580
    EXPECT_EQ(steps(), V{"ready"});
#else
    // The same colour that the chroma key command sets for value 0.
    EXPECT_EQ(steps(), V{"colorkey(86,87,87)"});
#endif
    EXPECT_EQ(CFG_READ_INT(Complete), 1);
#if MOBREC_EDITION_QLT580
    g_calls.clear();
    // With productPreview set, the entry must not start the recorder, so "ready" is missing from
    // the log.
    CFG_WRITE_INT(productPreview, 1);
    AppStartEntry();
    EXPECT_TRUE(steps().empty());
#endif
}

}  // namespace
