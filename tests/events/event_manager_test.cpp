// The event manager's rules, as a table of situations and what the manager
// tells the record manager; the end checks, the mode switch, the manual key,
// the clock follow-up and the thread's drain and idle checks.
#include <gtest/gtest.h>

#include <thread>

#include "board_testing.h"
#include "event_fakes.h"
#include "gsensor_sim.h"
#include "qv_fsh.h"
#include "system_config.h"

using fakes::world;

namespace {

// A plain copy of the three event fields, which QV_EVENT keeps behind load(), so that whole events
// can be written as literals, compared and printed.
struct Ev {
    int type;
    time_t start, end;
};

// Makes three separate stores, so a reader on another thread could see a half-written event. The
// thread test therefore fills its records before it starts the thread. The channel is left as it
// was.
void set(QV_EVENT &e, Ev v)
{
    e.type = v.type;
    e.start_t = v.start;
    e.end_t = v.end;
}

Ev get(const QV_EVENT &e) { return {e.type.load(), e.start_t.load(), e.end_t.load()}; }

bool operator==(const Ev &a, const Ev &b) { return a.type == b.type && a.start == b.start && a.end == b.end; }
// GoogleTest uses this operator to print both events when a comparison fails.
std::ostream &operator<<(std::ostream &o, const Ev &e)
{
    return o << "{" << e.type << ", " << e.start << ", " << e.end << "}";
}

// Must equal the initial World::now. Relative to it, an end of T - 1 has already passed and T + 30
// is half a minute ahead.
const time_t T = 1000000;   // the fake wall clock's now

// Gives each test a fresh World and a manager working on two source records that the fixture owns.
// Messages go straight to the handler on the test's own thread, so their effects can be checked as
// soon as handle() returns.
class EventManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes::install();
        gsensor_.channel = QV_EVENT_CHANNEL_ANY;
        motion_.channel = QV_EVENT_CHANNEL_ANY;
        set(gsensor_, {QV_EVENT_TYPE_GSENSOR, 0, 0});
        set(motion_, {QV_EVENT_TYPE_MOTION, 0, 0});
        // The manager gets the addresses of the fixture's records, and the tests read its changes
        // back from them. The fakes have to be in place before this call.
        m_ = event_manager_create_for_test(&gsensor_, &motion_);
        ASSERT_NE(m_, nullptr);
    }
    // TearDown runs before the fixture's members are destroyed, so the manager is gone before the
    // records it points to.
    void TearDown() override { fakes::uninstall(); }
    void handle(int id, int size = 0)
    {
        QV_MESSAGE msg{};
        msg.msg_type = MSG_TYPE_EVENT;
        msg.msg_id = id;
        msg.size = size;
        event_manager_handle(&msg);
    }

    QV_EVENT gsensor_{}, motion_{};
    QV_EVENT_MANAGER *m_ = nullptr;
};

// One row of the rule table. Rows are filled by position, so a new field must be added to every
// row in the same place. The name becomes part of the test name and has to be unique, with
// letters, digits and underscores only.
struct RuleCase {
    const char *name;
    // situation
    int ready, pause, mode, recording;
    Ev status, gsensor, motion;
    int msg;
    // outcome
    std::vector<std::string> record;    // what the record manager is told
    Ev status_after, gsensor_after, motion_after;
};

const int D = SYSTEM_MODE_NORMAL, P = SYSTEM_MODE_PARKING;
const Ev none{0, 0, 0};
// Source records at rest: the type stays set while both times are zero. A refused motion trigger
// looks different in the table, with a start of 1 and an end of 0.
const Ev g0{1, 0, 0}, m0{2, 0, 0};
const Ev gT{1, T, T + 30};          // a fresh G-sensor trigger
const Ev mT{2, T, T + 30};          // a fresh motion trigger
const int GON = MSG_EVENT_GSENSOR_ON, MON = MSG_EVENT_MOTION_ON, MAN = MSG_EVENT_MANUAL;

// In merge_later_end the running event ends at T + 25 and the trigger at T + 30: the status keeps
// its start of T - 5, takes the later end, clears the source times and tells the record manager
// nothing. In merge_earlier_end_kept the running end of T + 60 is the later one and stays. Types
// are bits, so 3 means G-sensor and motion together.
const RuleCase kRules[] = {
    {"accept_gsensor", 1, 0, D, 0x1, none, gT, m0, GON, {"601"}, gT, gT, m0},
    {"drop_not_ready", 0, 0, D, 0x1, none, gT, m0, GON, {}, none, gT, m0},
    {"drop_manual_not_ready", 0, 0, D, 0x1, none, g0, m0, MAN, {}, none, g0, m0},
    {"drop_paused", 1, 1, D, 0x1, none, gT, m0, GON, {}, none, gT, m0},
    {"drop_motion_paused", 1, 1, P, 0, none, g0, mT, MON, {}, none, g0, mT},
    {"drop_file_written", 1, 0, D, 0x3, {1, T - 5, T + 25}, gT, m0, GON, {}, {1, T - 5, T + 25}, g0, m0},
    {"drop_file_flushing", 1, 0, D, 0x11, {1, T - 5, T + 25}, gT, m0, GON, {}, {1, T - 5, T + 25}, g0, m0},
    {"drop_without_mode", 1, 0, 0, 0x1, none, gT, m0, GON, {}, none, g0, m0},
    {"merge_later_end", 1, 0, D, 0x1, {1, T - 5, T + 25}, gT, m0, GON, {}, {1, T - 5, T + 30}, g0, m0},
    {"merge_earlier_end_kept", 1, 0, P, 0, {2, T - 5, T + 60}, g0, mT, MON, {}, {2, T - 5, T + 60}, g0, m0},
    {"gsensor_dropped_during_manual", 1, 0, D, 0x1, {4, T - 5, T + 25}, gT, m0, GON, {}, {4, T - 5, T + 25}, g0,
     m0},
    {"parking_takeover", 1, 0, P, 0, {2, T - 5, T + 25}, gT, {2, T - 5, T + 25}, GON, {"602:1", "601"}, gT, gT,
     {2, T - 5, T + 25}},
    {"driving_gsensor_during_motion", 1, 0, D, 0x1, {2, T - 5, T + 25}, gT, m0, GON, {}, {2, T - 5, T + 25}, g0,
     m0},
    {"accept_motion_parked", 1, 0, P, 0, none, g0, mT, MON, {"601"}, mT, g0, mT},
    {"motion_refused_driving", 1, 0, D, 0x1, none, g0, mT, MON, {}, none, g0, {2, 1, 0}},
    {"motion_refused_during_gsensor", 1, 0, P, 0, gT, gT, mT, MON, {}, gT, gT, {2, 1, 0}},
    {"manual_accepted", 1, 0, D, 0x1, none, gT, m0, MAN, {"601"}, {4, T, T + 30}, g0, m0},
    {"manual_replaces_gsensor", 1, 0, D, 0x3, gT, gT, m0, MAN, {"602:1", "601"}, {4, T, T + 30}, g0, m0},
    {"manual_while_paused", 1, 1, D, 0x1, none, g0, m0, MAN, {"601"}, {4, T, T + 30}, g0, m0},
    {"second_manual_ignored", 1, 0, D, 0x3, {4, T - 5, T + 25}, g0, m0, MAN, {}, {4, T - 5, T + 25}, g0, m0},
    {"gsensor_off_ended", 1, 0, D, 0x3, {1, T - 40, T - 1}, {1, T - 40, T - 10}, m0, MSG_EVENT_GSENSOR_OFF,
     {"602:0"}, {0, T - 40, T - 1}, {1, T - 40, T - 10}, m0},
    {"gsensor_off_later_end", 1, 0, D, 0x3, {3, T - 40, T + 9}, {1, T - 40, T - 10}, m0, MSG_EVENT_GSENSOR_OFF,
     {}, {2, T - 40, T + 9}, {1, T - 40, T - 10}, m0},
    {"gsensor_off_passes_gate", 0, 1, D, 0x3, {1, T - 40, T - 1}, {1, T - 40, T - 10}, m0, MSG_EVENT_GSENSOR_OFF,
     {"602:0"}, {0, T - 40, T - 1}, {1, T - 40, T - 10}, m0},
    {"motion_off_parked", 1, 0, P, 0x2, {2, T - 40, T - 1}, g0, {2, T - 40, T - 1}, MSG_EVENT_MOTION_OFF,
     {"602:0"}, {0, T - 40, T - 1}, g0, {2, T - 40, T - 1}},
    {"motion_off_driving", 1, 0, D, 0x2, {2, T - 40, T - 1}, g0, {2, T - 40, T - 1}, MSG_EVENT_MOTION_OFF, {},
     {2, T - 40, T - 1}, g0, {2, T - 40, T - 1}},
};

class EventRules : public EventManager, public ::testing::WithParamInterface<RuleCase> {};

// Sets up the row's situation, delivers a single message and compares everything that may have
// changed, including records that should have stayed as they were.
TEST_P(EventRules, Table)
{
    const RuleCase &c = GetParam();
    world().ready = c.ready;
    world().pause = c.pause;
    world().mode = c.mode;
    world().recording = c.recording;
    set(m_->status, c.status);
    set(gsensor_, c.gsensor);
    set(motion_, c.motion);
    // The manager holds a manual event in a record of its own as well as in the status, so a row
    // that begins during one has to fill both.
    if (c.status.type & QV_EVENT_TYPE_MANUAL)
        set(m_->manual, c.status);
    handle(c.msg);
    // Compares the whole list, so the order counts (602:1 before 601 when an event is replaced)
    // and an unexpected extra call fails the row.
    EXPECT_EQ(world().record, c.record);
    EXPECT_EQ(get(m_->status), c.status_after);
    EXPECT_EQ(get(gsensor_), c.gsensor_after);
    EXPECT_EQ(get(motion_), c.motion_after);
}

// Turns each row into its own test, such as Rules/EventRules.Table/accept_gsensor, so one failing
// rule does not hide the others.
INSTANTIATE_TEST_SUITE_P(Rules, EventRules, ::testing::ValuesIn(kRules),
                         [](const auto &info) { return std::string(info.param.name); });

// Covers both reasons for a drop, first not ready and then paused. The fake sleep only notes the
// request, so the test itself does not wait.
TEST_F(EventManager, DroppedTriggersPauseFiftyMilliseconds)
{
    world().ready = 0;
    handle(GON);
    world().ready = 1;
    world().pause = 1;
    handle(MON);
    EXPECT_EQ(world().sleeps, (std::vector<unsigned>{50, 50}));
}

TEST_F(EventManager, ManualReplacementWaitsHalfASecond)
{
    set(m_->status, gT);
    handle(MAN);
    // Shows that the wait is requested exactly once; where it falls between the stop and the start
    // is not checked here.
    EXPECT_EQ(world().sleeps, std::vector<unsigned>{500});
}

TEST_F(EventManager, MissingSourceRecordsDropTheirTriggers)
{
    event_manager_create_for_test(nullptr, nullptr);
    // Parking is the mode in which a motion trigger is normally accepted, so the refusal here
    // comes from the absent record and not from the mode.
    world().mode = P;
    handle(GON);
    handle(MON);
    handle(MSG_EVENT_GSENSOR_OFF);
    handle(MSG_EVENT_MOTION_OFF);
    EXPECT_TRUE(world().record.empty());
    EXPECT_EQ(get_event_status(), 0);
}

// The G-sensor event joins the running motion event: the types combine as 2 | 1 = 3, the start
// stays at T and the end moves from T + 20 to T + 32. The result 0 means the trigger was absorbed,
// while 1 means a new event took over.
TEST_F(EventManager, MergeOfKinds)
{
    set(m_->status, {QV_EVENT_TYPE_MOTION, T, T + 20});
    set(gsensor_, {QV_EVENT_TYPE_GSENSOR, T + 2, T + 32});
    EXPECT_EQ(__check_event_start(&gsensor_), 0);
    EXPECT_EQ(get(m_->status), (Ev{3, T, T + 32}));
    // A manual event replaces the combined one.
    set(m_->manual, {QV_EVENT_TYPE_MANUAL, T + 3, T + 33});
    EXPECT_EQ(__check_event_start(&m_->manual), 1);
    EXPECT_EQ(get(m_->status), (Ev{4, T + 3, T + 33}));
}

// At T the G-sensor part has ended (T - 1) but motion runs until T + 10. Only the G-sensor bit is
// removed, taking the type from 3 to 2, and recording goes on. The finished source is left with a
// start of 0 and an end of 1.
TEST_F(EventManager, CombinedEndStopsOnlyWhenTheLatestEndPassed)
{
    world().recording = 0x3;
    set(m_->status, {3, T - 10, T + 10});
    set(gsensor_, {1, T - 10, T - 1});
    set(motion_, {2, T - 5, T + 10});
    event_manager_end_checks();
    EXPECT_TRUE(world().record.empty());
    EXPECT_EQ(get(m_->status), (Ev{2, T - 10, T + 10}));
    EXPECT_EQ(get(gsensor_), (Ev{1, 0, 1}));
    // An end equal to the current time already counts as passed, so the stop is due at T + 10 and
    // not one second later.
    world().now = T + 10;
    event_manager_end_checks();
    EXPECT_EQ(world().record, std::vector<std::string>{"602:0"});
    EXPECT_EQ(get(m_->status).type, 0);
    EXPECT_EQ(get(motion_), (Ev{2, 0, 1}));
}

// Checks both sides of the limit: nothing happens at T - 1, and the stop comes at T. The manual
// record goes back to zero times, unlike the two sources, which keep an end of 1.
TEST_F(EventManager, ManualEndsAtItsEnd)
{
    world().recording = 0x3;
    set(m_->status, {4, T - 30, T});
    set(m_->manual, {4, T - 30, T});
    world().now = T - 1;
    event_manager_end_checks();
    EXPECT_TRUE(world().record.empty());
    world().now = T;
    event_manager_end_checks();
    EXPECT_EQ(world().record, std::vector<std::string>{"602:0"});
    EXPECT_EQ(get(m_->manual), (Ev{4, 0, 0}));
    EXPECT_EQ(get(m_->status).type, 0);
}

TEST_F(EventManager, ManualKey)
{
    // Sent while nothing is written, and during a motion event file.
    EXPECT_EQ(manual_record(), -1);
    world().recording = 0x3;
    set(m_->status, mT);
    manual_record();
    // The sent list decides whether the key worked, since the first call returns -1 although its
    // message went out.
    EXPECT_EQ(fakes::sent_ids(), (std::vector<int>{MAN, MAN}));
    // Not during a G-sensor or manual event file, nor while one flushes.
    set(m_->status, gT);
    manual_record();
    world().recording = 0x11;
    set(m_->status, {4, T, T + 30});
    manual_record();
    // The count is still two, so neither of the last two key presses reached the bus.
    EXPECT_EQ(world().sent.size(), 2u);
    EXPECT_EQ(world().sent[0].msg_type, MSG_TYPE_EVENT);
}

TEST_F(EventManager, ModeSwitchStopsAndClears)
{
    board::testing::ScratchRoot root;
    world().recording = 0x3;
    set(m_->status, gT);
    set(gsensor_, gT);
    set(m_->manual, {4, T, T + 30});
    EXPECT_EQ(checkSystemMode(SYSTEM_MODE_PARKING, 1), 1);
    // The order matters here: the record manager hears of the new mode before it is told to stop
    // the running event.
    EXPECT_EQ(world().record, (std::vector<std::string>{"603:0x10000000", "602:1"}));
    EXPECT_EQ(get(m_->status), none);
    EXPECT_EQ(get(m_->manual), (Ev{4, 0, 0}));
    EXPECT_EQ(get(*gsensor_event_record()).start, 0);
    EXPECT_EQ(board::sim::gsensor::setting("bandwidth"), "2");
    EXPECT_EQ(board::sim::gsensor::setting("gather"), "1");
    // Empties the log so that the switch back is judged alone. With nothing recording and the
    // status already cleared, it should log the mode change and no stop.
    world().record.clear();
    world().recording = 0;
    checkSystemMode(SYSTEM_MODE_NORMAL, 1);
    EXPECT_EQ(world().record, std::vector<std::string>{"603:0x20000000"});
    EXPECT_EQ(board::sim::gsensor::setting("bandwidth"), "1");
    EXPECT_EQ(board::sim::gsensor::setting("gather"), "0");
}

// A jump is the part of the wall clock's advance that the monotonic clock does not share, and
// stored times move by that amount so that events keep their length.
TEST_F(EventManager, StoredTimesFollowAClockJump)
{
    // The first call has nothing to compare with, so it only sets the reference pair of wall and
    // monotonic time.
    EXPECT_EQ(event_manager_follow_clock(T, 500), 0);
    set(m_->status, {1, T, T + 30});
    set(gsensor_, {1, T, T + 30});
    set(motion_, {2, 1, 0});
    EXPECT_EQ(event_manager_follow_clock(T + 1, 501), 0);          // time passing
    // The wall clock gains 32400 seconds while the monotonic clock gains 1, so the jump is 32399,
    // and the end of T + 30 becomes T + 32429.
    EXPECT_EQ(event_manager_follow_clock(T + 1 + 9 * 3600, 502), 9 * 3600 - 1);
    EXPECT_EQ(get(m_->status), (Ev{1, T + 9 * 3600 - 1, T + 30 + 9 * 3600 - 1}));
    EXPECT_EQ(get(gsensor_).end, T + 30 + 9 * 3600 - 1);
    EXPECT_EQ(get(motion_), (Ev{2, 1, 0}));                       // the markers stay
}

// The senders return 1 for a message the bus took and 0 for a refused one, where the fake bus
// itself answers 0 and -1. The argument of send_power_off_msg picks a reset (1) or a plain power
// off (0).
TEST_F(EventManager, SendersReportARefusedSend)
{
    EXPECT_EQ(send_power_off_msg(1), 1);
    EXPECT_EQ(send_power_off_msg(0), 1);
    EXPECT_EQ(send_event_start_msg(), 1);
    EXPECT_EQ(fakes::sent_ids(), (std::vector<int>{MSG_POWER_RESET, MSG_POWER_OFF, MSG_EVENT_START_NOTIFY}));
    EXPECT_EQ(world().sent[2].msg_type, MSG_TYPE_EVENT_TO_UI);
    world().bus_refuses = 1;
    EXPECT_EQ(send_power_off_ALL_msg(), 0);
}

// The thread: stale triggers are drained; a registered event whose
// recording never started (nothing records) still ends, so that the next
// trigger starts a new recording.
TEST_F(EventManager, ThreadDrainsAndEndsARefusedEvent)
{
    QV_MESSAGE stale{};
    stale.msg_type = MSG_TYPE_EVENT;
    stale.msg_id = GON;
    // Queued before the thread starts, so it counts as stale. It must leave no 601 in the list
    // checked at the end.
    world().inbox.push_back(stale);
    world().mode = P;
    world().recording = 0;
    set(m_->status, {1, T - 40, T - 10});
    set(gsensor_, {1, T - 40, T - 10});
    std::thread th([] { t_event_manager(nullptr); });
    // Polls for at least two seconds of real time before giving up, so a manager that never ends
    // the event fails the test instead of hanging it.
    for (int i = 0; i < 400 && get_event_status() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop has to be told to finish before the join, which would otherwise wait for a thread
    // that keeps running.
    deinit_event_manager();
    th.join();
    EXPECT_EQ(get_event_status(), 0);
    // Read after the join, when the manager's thread can no longer add to the list.
    EXPECT_EQ(world().record, std::vector<std::string>{"602:0"});
}

TEST_F(EventManager, FrameHeaderTakesTheLastValues)
{
    QV_FSH h;
    h.clear();
    // These values have exact binary forms, so the header fields can be compared for equality
    // without a tolerance.
    CfgSetSystemGsensorData(1.5f, -2.0f, 3.25f);
    EXPECT_EQ(update_event_status(&h), 1);
    EXPECT_EQ(h.gsensor_x(), 1.5f);
    EXPECT_EQ(h.gsensor_y(), -2.0f);
    EXPECT_EQ(h.gsensor_z(), 3.25f);
    EXPECT_EQ(update_event_status(nullptr), 0);
}

}  // namespace
