// The record manager through its message type 600 with fake writers in its
// function pointers and a fake frame queue: ready, event start and stop
// (at once and at the end time), mode changes both ways, close; the status
// word and the notices to the user interface, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board_testing.h"
#include "encoder_video.h"
#include "mobrec_globals.h"
#include "msg_queue.h"
#include "record.h"
#include "record_fakes.h"
#include "system_config.h"
#include "system_device.h"
#include "system_manager.h"

namespace {

using board::testing::wait_until;
using recfake::events;
using recfake::FakeQueue;

// D and P are the mode part of the status word. The tests compare the whole word, as in D |
// RECORD_STATUS_ALWAYS, so a bit left over from an earlier step fails them too.
constexpr int D = SYSTEM_MODE_NORMAL;
constexpr int P = SYSTEM_MODE_PARKING;

// ------------------------------------------------------------ fake writers
struct FakeWriters {
    // Guards the fields below: the writers run on the record module's threads while the test polls
    // from its own.
    std::mutex mu;
    std::vector<std::string> log;
    // Frame writes are kept apart from the log, so the log holds just the open, close and path
    // calls and can be compared as one exact sequence.
    std::vector<int> written_channels;   // continuous writes (channel of the copy; -1 audio)
    std::vector<uint32_t> event_times;   // event writes (time of the header)
    bool cont_open = false, event_open = false;

    // Takes mu itself. The mutex is not recursive, so a fake writer must call this before it takes
    // its own lock, or it would deadlock.
    void note(const std::string &s)
    {
        std::lock_guard<std::mutex> l(mu);
        log.push_back(s);
    }
    // Returns a copy, so the caller compares it after the lock is gone.
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> l(mu);
        return log;
    }
    size_t count(const std::string &s)
    {
        std::lock_guard<std::mutex> l(mu);
        return (size_t)std::count(log.begin(), log.end(), s);
    }
    void reset()
    {
        std::lock_guard<std::mutex> l(mu);
        log.clear();
        written_channels.clear();
        event_times.clear();
        cont_open = event_open = false;
    }
};
FakeWriters g_w;

// Returns 1 when it opens and 0 when a file was already open. The call is logged either way, so a
// needless second open shows up in the log even though it changes nothing.
int fw_open()
{
    g_w.note("open");
    std::lock_guard<std::mutex> l(g_w.mu);
    bool was = g_w.cont_open;
    g_w.cont_open = true;
    return was ? 0 : 1;
}
// Mirrors fw_open: 1 when a file was open, 0 when there was nothing to close.
int fw_close()
{
    g_w.note("close");
    std::lock_guard<std::mutex> l(g_w.mu);
    bool was = g_w.cont_open;
    g_w.cont_open = false;
    return was ? 1 : 0;
}
int fw_write(QV_FSH *h, const uint8_t *)
{
    std::lock_guard<std::mutex> l(g_w.mu);
    g_w.written_channels.push_back(h->is_audio() ? -1 : (int)h->v_ch_id_l());
    return 1;
}
// Unlike fw_open this returns 1 even when the event file is already open, so a doubled start has
// to be caught by the count of "open_event".
int fw_open_event()
{
    g_w.note("open_event");
    std::lock_guard<std::mutex> l(g_w.mu);
    g_w.event_open = true;
    return 1;
}
int fw_close_event()
{
    g_w.note("close_event");
    std::lock_guard<std::mutex> l(g_w.mu);
    bool was = g_w.event_open;
    g_w.event_open = false;
    return was ? 1 : 0;
}
// Keeps the header's time, which lets a test tell exactly which frames got in before the event's
// end.
int fw_write_event(QV_FSH *h, const uint8_t *)
{
    std::lock_guard<std::mutex> l(g_w.mu);
    g_w.event_times.push_back(h->time());
    return 1;
}
int fw_set_path(int kind)
{
    g_w.note("path " + std::to_string(kind));
    return 1;
}

// The notices queued for the user interface since the last call.
std::vector<int> notices()
{
    std::vector<int> ids;
    QV_MESSAGE m;
    // Receiving removes the message, so each notice is returned once and the next call begins with
    // the later ones.
    while (SystemMsgQueueRcv(&m, MSG_TYPE_UI, 1) > 0)
        ids.push_back(m.msg_id);
    return ids;
}

// Gathers over several polls, because each poll empties the queue. When the wait runs out it
// returns what has come, and one poll may bring more than n; the callers compare the whole list,
// so both a missing and a surplus notice fail.
std::vector<int> wait_notices(size_t n)
{
    std::vector<int> got;
    wait_until([&] {
        for (int id : notices())
            got.push_back(id);
        return got.size() >= n;
    }, 5.0, 10);
    return got;
}

recfake::Entry video(int ch, uint32_t t, bool key = true)
{
    return recfake::video_entry(ch, t, 0, key, 30, 0, std::vector<uint8_t>(16, 0x42));
}

class RecordManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A test that ends here has not set rec_ yet, which is why TearDown tests the pointer.
        BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
        root_ = std::make_unique<board::testing::ScratchRoot>();
        SystemMsgQueueOpen();
        LoadSystemConfig(0, nullptr);
        CfgSetACC(1);
        MAX_CAMERA_CHANNEL = 2;
        // Has to be set before start(), where the event thread's existence is decided; the test
        // with network use 1 overrides it at that point.
        SystemDeviceGetDeviceConfig()->networkenable = 0;
        SET_RECORD_PAUSE(0);
        events().reset();
        g_w.reset();
        queue_ = std::make_unique<FakeQueue>();
        QV_RECORD_WAITS w = {800, 300, 20, 20};
        record_set_waits(&w);
        EncoderVideoSetSleepFn([](unsigned int) {});   // the rate change's pauses
    }

    void TearDown() override
    {
        if (rec_) {
            EXPECT_EQ(record_manager_shutdown_for_test(), 1);
        }
        record_set_waits(nullptr);
        EncoderVideoSetSleepFn(nullptr);
        // The queue goes after the shutdown, because the record threads pop from it until they
        // have ended.
        queue_.reset();
    }

    void start()
    {
        rec_ = record_manager_create();
        ASSERT_NE(rec_, nullptr);
        // The function pointers are replaced between create and start, so the first message
        // already meets the fakes and no real file is opened.
        rec_->open = fw_open;
        rec_->close = fw_close;
        rec_->write = fw_write;
        rec_->open_event = fw_open_event;
        rec_->close_event = fw_close_event;
        rec_->write_event = fw_write_event;
        rec_->write_event_set_path = fw_set_path;
        ASSERT_EQ(record_manager_start(rec_), 1);
    }

    int status() { return rec_->status.load(); }

    // Ready in driving mode, as the control loop's recording start does it.
    void ready_driving()
    {
        // The mode is taken from the ignition here and not by the ready message. With ACC 1 the
        // status becomes D | RECORD_STATUS_ALWAYS, and the ready then finds mode and ignition in
        // agreement.
        reset_system_mode();
        send_record_ready_msg();
        ASSERT_EQ(wait_notices(2), (std::vector<int>{MSG_UI_REC_READY, MSG_UI_SWITCH_NOR_CFM}));
    }

    void event_started()
    {
        send_record_start_msg();
        // Waits for the bit and for the close, since the continuous file is closed after the event
        // file opens and the bit alone could be seen too early. It expects a running continuous
        // file and no earlier "close" in the log.
        ASSERT_TRUE(wait_until([&] { return (status() & RECORD_STATUS_EVENT) && g_w.count("close") > 0; }, 5.0, 5));
    }

    // Driving, an event of `kind` running, and its stop waiting for the
    // event's end time `end` (the flush under way).
    void flushing_to(int kind, long end)
    {
        start();
        ready_driving();
        events().kind = kind;
        events().end = end;
        event_started();
        send_record_stop_msg(0);
        ASSERT_TRUE(wait_until([&] { return status() & RECORD_STATUS_EVENT_FLUSHING; }, 5.0, 2));
    }

    std::unique_ptr<board::testing::ScratchRoot> root_;
    std::unique_ptr<FakeQueue> queue_;
    QV_RECORD *rec_ = nullptr;
};

// The slot numbers matter to the other tests: session 0 carries the continuous frames and session
// 1 the event frames, and the feeds below use these numbers directly.
TEST_F(RecordManagerTest, ReadyInDrivingOpensAContinuousFileAndCreatesTheSessionsOnce)
{
    start();
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(RecordGetReadyStatus(), 0);
    ready_driving();
    EXPECT_EQ(status(), D | RECORD_STATUS_ALWAYS);
    // is_recording() gives the recording bits without the mode bits, so the expected value has no
    // D.
    EXPECT_EQ(is_recording(), RECORD_STATUS_ALWAYS);
    EXPECT_EQ(get_record_system_mode(), D);
    EXPECT_EQ(RecordGetReadyStatus(), 1);
    EXPECT_EQ(g_w.calls(), (std::vector<std::string>{"open"}));
    EXPECT_EQ(queue_->calls(), (std::vector<std::string>{"create 3 -> 0", "create 3 -> 1"}));
    EXPECT_EQ(rec_->pop_session_id.load(), 0);
    EXPECT_EQ(rec_->pop_session_id_event.load(), 1);
    EXPECT_EQ(rec_->pop_session_id_net.load(), -1);

    // A second ready opens nothing new and keeps the sessions (no leak, the
    // event session stays where its pre-record is).
    send_record_ready_msg();
    EXPECT_EQ(wait_notices(2), (std::vector<int>{MSG_UI_REC_READY, MSG_UI_SWITCH_NOR_CFM}));
    EXPECT_EQ(status(), D | RECORD_STATUS_ALWAYS);
    EXPECT_EQ(queue_->calls().size(), 2u);
    EXPECT_EQ(queue_->open_sessions(), 2);
}

// The mode is fixed at the reset and checked against the ignition at the ready. If they agree, the
// mode's own confirmation follows; if not, MSG_UI_ACC_NOTEQUAL follows and no file is opened.
// Example: reset with ACC 0 gives P, a ready with ACC 1 leaves P and reports the mismatch.
struct ReadyCase {
    const char *name;
    int acc_at_reset;   // -1: no reset before the ready
    int acc_at_ready;
    int status;
    int second_notice;
    bool opens;
};

class RecordReadyTest : public RecordManagerTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(RecordReadyTest, ModeAndConfirmationFollowTheIgnition)
{
    const ReadyCase &c = GetParam();
    start();
    if (c.acc_at_reset >= 0) {
        CfgSetACC(c.acc_at_reset);
        reset_system_mode();
    }
    CfgSetACC(c.acc_at_ready);
    send_record_ready_msg();
    EXPECT_EQ(wait_notices(2), (std::vector<int>{MSG_UI_REC_READY, c.second_notice}));
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(g_w.count("open"), c.opens ? 1u : 0u);
    // Both sessions are created in each case, also when no file is opened.
    EXPECT_EQ(queue_->open_sessions(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Ignition, RecordReadyTest,
    ::testing::Values(ReadyCase{"driving", 1, 1, D | RECORD_STATUS_ALWAYS, MSG_UI_SWITCH_NOR_CFM, true},
                      ReadyCase{"parking", 0, 0, P, MSG_UI_SWITCH_PARK_CFM, false},
                      ReadyCase{"no_reset_ignition_off", -1, 0, D | RECORD_STATUS_ALWAYS, MSG_UI_ACC_NOTEQUAL, false},
                      ReadyCase{"parked_but_ignition_on", 0, 1, P, MSG_UI_ACC_NOTEQUAL, false}),
    [](const ::testing::TestParamInfo<ReadyCase> &i) { return std::string(i.param.name); });

// The path comes first because it carries the event kind for the file about to open. The event
// file opens before the continuous one closes, and at the stop the continuous file reopens before
// the event file closes, so one of the two is open throughout.
TEST_F(RecordManagerTest, EventInDrivingClosesTheContinuousFileAndAStopAtOnceEndsItAtTheNextFrame)
{
    start();
    ready_driving();
    events().kind = 1;
    event_started();
    EXPECT_EQ(g_w.calls(), (std::vector<std::string>{"open", "path 1", "open_event", "close"}));
    EXPECT_EQ(status(), D | RECORD_STATUS_ALWAYS | RECORD_STATUS_EVENT);
    EXPECT_EQ(queue_->calls().back(), "reset 1");

    send_record_stop_msg(1);
    // The frame is fed only once the flush is visible. Fed earlier, it could be popped while the
    // event still records normally and would then be written, and event_times would not stay
    // empty.
    ASSERT_TRUE(wait_until([&] { return status() & RECORD_STATUS_EVENT_FLUSHING; }, 5.0, 2));
    queue_->feed(1, video(0, 100));
    ASSERT_TRUE(wait_until([&] { return status() == (D | RECORD_STATUS_ALWAYS); }, 5.0, 5));
    EXPECT_EQ(g_w.calls(),
              (std::vector<std::string>{"open", "path 1", "open_event", "close", "open", "close_event"}));
    EXPECT_TRUE(g_w.event_times.empty());
    auto q = queue_->calls();
    EXPECT_NE(std::find(q.begin(), q.end(), "reset 0"), q.end()) << "the continuous session is rewound";
}

TEST_F(RecordManagerTest, StopAtTheEndTimeWritesTheFramesUpToItAndClosesAtTheFirstLaterFrame)
{
    flushing_to(1, 1000);
    EXPECT_EQ(rec_->event_end.load(), 1000);
    EXPECT_EQ(is_recording(), RECORD_STATUS_ALWAYS | RECORD_STATUS_EVENT_FLUSHING);
    for (uint32_t t = 995; t <= 1002; t++)
        queue_->feed(1, video(0, t));
    ASSERT_TRUE(wait_until([&] { return !(status() & RECORD_STATUS_EVENT_FLUSHING); }, 5.0, 5));
    EXPECT_EQ(g_w.event_times, (std::vector<uint32_t>{995, 996, 997, 998, 999, 1000}));
    EXPECT_EQ(g_w.count("close_event"), 1u);
    EXPECT_EQ(queue_->pending(1), 1u) << "nothing is popped after the closing frame";
}

TEST_F(RecordManagerTest, FlushEndsAtAFrameTooFarBeforeTheEndTime)
{
    flushing_to(2, 100000);   // far beyond what the post-event time reaches
    queue_->feed(1, video(0, 500));
    ASSERT_TRUE(wait_until([&] { return !(status() & RECORD_STATUS_EVENT_FLUSHING); }, 5.0, 5));
    EXPECT_TRUE(g_w.event_times.empty());
    EXPECT_EQ(g_w.count("close_event"), 1u);
}

TEST_F(RecordManagerTest, FlushWithoutFramesIsBoundedAndTheManagerClosesTheEventFile)
{
    flushing_to(1, 2000000000);
    ASSERT_TRUE(wait_until([&] { return !(status() & RECORD_STATUS_EVENT_FLUSHING); }, 5.0, 10));
    EXPECT_EQ(g_w.count("close_event"), 1u);
    // the manager takes messages again
    send_record_ready_msg();
    EXPECT_EQ(wait_notices(2), (std::vector<int>{MSG_UI_REC_READY, MSG_UI_SWITCH_NOR_CFM}));
}

// The power goes off while the manager waits for an event's end time (the
// encoders close, so no frame will pass it): the event ends at the next
// frame and the wait is bounded as a close's, so the shutdown's own close
// is taken in time.
TEST_F(RecordManagerTest, APowerOffShortensTheFlushWaitOfAnEventStop)
{
    QV_RECORD_WAITS w = {60000, 300, 20, 20};
    record_set_waits(&w);
    flushing_to(1, 2000000000);
    SetPowerStatus(0);
    ASSERT_TRUE(wait_until([&] { return !(status() & RECORD_STATUS_EVENT_FLUSHING); }, 5.0, 10))
        << "not the 60 s of the event stop's wait";
    SetPowerStatus(1);
    EXPECT_EQ(rec_->event_end.load(), 0) << "the event ends at the next frame";
    EXPECT_EQ(g_w.count("close_event"), 1u);
}

// The log must lack a second "open" between "close" and "close_event". No frame is fed after the
// stop either, so the event file closes without one.
TEST_F(RecordManagerTest, StopWhilePausedDoesNotReopenTheContinuousFile)
{
    start();
    ready_driving();
    event_started();
    SET_RECORD_PAUSE(1);
    send_record_stop_msg(1);
    ASSERT_TRUE(wait_until([&] { return g_w.count("close_event") == 1; }, 5.0, 5));
    EXPECT_EQ(g_w.calls(), (std::vector<std::string>{"open", "path 0", "open_event", "close", "close_event"}));
    EXPECT_EQ(GET_RECORD_PAUSE(), 1);
}

// The first change request arrives while the status is still 0 and leaves no trace: the ready that
// follows yields driving mode and just its own two notices.
TEST_F(RecordManagerTest, ModeChangeToParkingAndBack)
{
    start();
    send_record_change_mode(P);   // not ready: ignored
    send_record_ready_msg();
    ASSERT_EQ(wait_notices(2), (std::vector<int>{MSG_UI_REC_READY, MSG_UI_SWITCH_NOR_CFM}));
    EXPECT_EQ(g_w.calls(), (std::vector<std::string>{"open"}));

    send_record_change_mode(P);
    EXPECT_EQ(wait_notices(1), (std::vector<int>{MSG_UI_SWITCH_PARK_CFM}));
    // Parking has no continuous bit, so the file is closed; going back to driving opens a new one
    // and rewinds session 0.
    EXPECT_EQ(status(), P);
    EXPECT_EQ(get_record_system_mode(), P);
    EXPECT_EQ(g_w.calls(), (std::vector<std::string>{"open", "close"}));

    send_record_change_mode(D);
    EXPECT_EQ(wait_notices(1), (std::vector<int>{MSG_UI_SWITCH_NOR_CFM}));
    EXPECT_EQ(status(), D | RECORD_STATUS_ALWAYS);
    EXPECT_EQ(g_w.calls(), (std::vector<std::string>{"open", "close", "open"}));
    EXPECT_EQ(queue_->calls().back(), "reset 0");
}

// The queue log holds the two creations alone, so the close message released no session when none
// existed.
TEST_F(RecordManagerTest, CloseWhileIdleOnlyLogs)
{
    start();
    send_record_close_msg();
    send_record_ready_msg();   // processed after the close
    wait_notices(2);
    EXPECT_EQ(g_w.calls(), (std::vector<std::string>{"open"}));
    EXPECT_EQ(queue_->calls(), (std::vector<std::string>{"create 3 -> 0", "create 3 -> 1"}));
}

TEST_F(RecordManagerTest, CloseEndsARunningEventAtOnceAndFreesTheSessions)
{
    start();
    ready_driving();
    events().end = 2000000000;   // the close does not wait for the event's end
    event_started();
    send_record_close_msg();
    // The mode bits go as well, which is why a later ready needs reset_system_mode() first to get
    // a mode from the ignition.
    ASSERT_TRUE(wait_until([&] { return status() == 0; }, 5.0, 5));
    EXPECT_EQ(is_recording(), 0);
    EXPECT_EQ(g_w.count("close_event"), 1u);
    auto q = queue_->calls();
    EXPECT_NE(std::find(q.begin(), q.end(), "close 0"), q.end());
    EXPECT_NE(std::find(q.begin(), q.end(), "close 1"), q.end());
    EXPECT_EQ(rec_->pop_session_id.load(), -1);
    EXPECT_EQ(rec_->pop_session_id_event.load(), -1);

    // A new ready after the close gets the same slots again.
    reset_system_mode();
    send_record_ready_msg();
    wait_notices(2);
    EXPECT_EQ(rec_->pop_session_id.load(), 0);
    EXPECT_EQ(rec_->pop_session_id_event.load(), 1);
}

TEST_F(RecordManagerTest, EventStartIsRefusedWhileNotReadyDuringAnEventAndWhileShuttingDown)
{
    start();
    send_record_start_msg();   // not ready: refused
    send_record_ready_msg();
    ASSERT_EQ(wait_notices(2), (std::vector<int>{MSG_UI_REC_READY, MSG_UI_SWITCH_NOR_CFM}));
    EXPECT_EQ(g_w.count("open_event"), 0u);

    event_started();
    send_record_start_msg();   // refused: an event is recorded
    send_record_stop_msg(1);
    queue_->feed(1, video(0, 100));
    ASSERT_TRUE(wait_until([&] { return g_w.count("close_event") == 1; }, 5.0, 5));
    EXPECT_EQ(g_w.count("open_event"), 1u);

    // Shutting down: neither an event start nor a ready still queued opens
    // a file (no close would follow it).
    const size_t opens = g_w.count("open");
    SetPowerStatus(0);
    send_record_start_msg();
    send_record_ready_msg();
    EXPECT_FALSE(wait_until([&] { return !notices().empty() || g_w.count("open") != opens; }, 1.0, 10));
    SetPowerStatus(1);
    EXPECT_EQ(g_w.count("open_event"), 1u);
    EXPECT_EQ(g_w.count("open"), opens);
    EXPECT_EQ(status() & RECORD_STATUS_EVENT, 0);
}

// Nor does a mode change back to driving or an event's end that is still
// queued behind the power-off: each would open a continuous file that the
// shutdown's close has already passed.
TEST_F(RecordManagerTest, AfterThePowerOffNeitherAModeChangeNorAnEventEndOpensAContinuousFile)
{
    start();
    ready_driving();
    const size_t opens = g_w.count("open");
    SetPowerStatus(0);
    send_record_change_mode(P);
    send_record_change_mode(D);
    EXPECT_EQ(wait_notices(2), (std::vector<int>{MSG_UI_SWITCH_PARK_CFM, MSG_UI_SWITCH_NOR_CFM}));
    EXPECT_EQ(g_w.count("open"), opens);
    SetPowerStatus(1);

    send_record_change_mode(D);   // powered: the file is opened again
    EXPECT_EQ(wait_notices(1), (std::vector<int>{MSG_UI_SWITCH_NOR_CFM}));
    EXPECT_EQ(g_w.count("open"), opens + 1);
    event_started();
    SetPowerStatus(0);
    send_record_stop_msg(1);
    queue_->feed(1, video(0, 100));
    ASSERT_TRUE(wait_until([&] { return g_w.count("close_event") == 1; }, 5.0, 5));
    SetPowerStatus(1);
    EXPECT_EQ(g_w.count("open"), opens + 1);
}

// No event thread exists in this setting (thr_id_event is -1), so nobody could end a flush. The
// close is handled after the start and the stop, and status 0 shows that neither blocked the
// manager.
TEST_F(RecordManagerTest, WithNetworkUseOneEventsAreRefusedInsteadOfWaitingForAFlush)
{
    SystemDeviceGetDeviceConfig()->networkenable = 1;
    start();
    ready_driving();
    send_record_start_msg();
    send_record_stop_msg(0);
    send_record_close_msg();
    ASSERT_TRUE(wait_until([&] { return status() == 0; }, 5.0, 5));
    EXPECT_EQ(g_w.count("open_event"), 0u);
    EXPECT_EQ(rec_->thr_id_event, -1);
}

TEST_F(RecordManagerTest, WithNetworkUseOneTheContinuousSessionFeedsTheStreamingSegment)
{
    SystemDeviceGetDeviceConfig()->networkenable = 1;
    start();
    ready_driving();
    queue_->feed(0, video(0, 10, true));
    queue_->feed(0, recfake::audio_entry(10, 100, 256));
    queue_->feed(0, video(1, 10, false));
    ASSERT_TRUE(wait_until([&] { return queue_->pushes().size() >= 2 && queue_->pending(0) == 0; }, 5.0, 5));
    EXPECT_EQ(queue_->pushes(), (std::vector<std::string>{"0 1 16", "1 0 16"}));
    std::lock_guard<std::mutex> l(g_w.mu);
    EXPECT_TRUE(g_w.written_channels.empty()) << "no continuous file is written";
}

// The reset changes only the status word, to P, and leaves the file open; the next ready notices
// the leftover file and closes it.
TEST_F(RecordManagerTest, AModeResetWithoutContinuousRecordingClosesTheOpenFileAtTheNextReady)
{
    start();
    ready_driving();
    CfgSetACC(0);
    reset_system_mode();
    EXPECT_EQ(status(), P);
    send_record_ready_msg();
    EXPECT_EQ(wait_notices(2), (std::vector<int>{MSG_UI_REC_READY, MSG_UI_SWITCH_PARK_CFM}));
    EXPECT_EQ(g_w.calls(), (std::vector<std::string>{"open", "close"}));
}

// The reset recomputes the mode and the continuous bit but must not clear the event bit, or a
// running event would lose its state.
TEST_F(RecordManagerTest, ResetSystemModeKeepsTheEventBits)
{
    start();
    ready_driving();
    event_started();
    reset_system_mode();
    EXPECT_EQ(status(), D | RECORD_STATUS_ALWAYS | RECORD_STATUS_EVENT);
}

TEST_F(RecordManagerTest, ContinuousThreadWritesOnlyWhileContinuousRecordingRuns)
{
    MAX_CAMERA_CHANNEL = 1;
    start();
    ready_driving();
    queue_->feed(0, video(0, 10));
    queue_->feed(0, video(1, 10));   // beyond the camera count: dropped
    queue_->feed(0, recfake::audio_entry(10, 500, 256));
    recfake::Entry bad = video(0, 11);
    bad[0] = 0x00;                   // not a frame header
    queue_->feed(0, bad);
    queue_->feed(0, video(0, 12));
    // An empty queue says the last entry was popped, not that it was written, so the writes are
    // awaited separately.
    ASSERT_TRUE(wait_until([&] { return queue_->pending(0) == 0; }, 5.0, 5));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> l(g_w.mu);
        return g_w.written_channels.size() >= 3;
    }, 5.0, 5));
    {
        std::lock_guard<std::mutex> l(g_w.mu);
        // Of the five entries three remain: video at time 10, the audio as -1, and video at time
        // 12.
        EXPECT_EQ(g_w.written_channels, (std::vector<int>{0, -1, 0}));
    }

    // during an event the continuous session rests
    event_started();
    queue_->feed(0, video(0, 20));
    // That nothing is popped cannot be polled for, so the thread gets a fixed time in which it
    // could wrongly take the frame.
    usleep(700 * 1000);
    EXPECT_EQ(queue_->pending(0), 1u);
}

TEST_F(RecordManagerTest, SubStreamsAreRecordedAsTheCameraChannels)
{
    start();
    rec_->sub_stream = 1;
    ready_driving();
    for (int ch : {0, 2, 1, 3})
        queue_->feed(0, video(ch, 10));
    // Two writes alone could be reached with entries still queued, so the queue must be empty too.
    // Four channels go in and two writes come out, as channels 0 and 1 in that order.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> l(g_w.mu);
        return g_w.written_channels.size() >= 2 && queue_->pending(0) == 0;
    }, 5.0, 5));
    std::lock_guard<std::mutex> l(g_w.mu);
    EXPECT_EQ(g_w.written_channels, (std::vector<int>{0, 1}));
}

}  // namespace
