// The parking motion detector's cycle with a fake world: the level and mode
// gates, the settle cycles, busy and debug rules, one or two cameras, the
// event's end and expiry, the bounded image wait, the settings and the state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "event_motion_algo.h"
#include "event_motion_kevo.h"
#include "mobrec_globals.h"
#include "qv_mux.h"
#include "system_config.h"
#include "v4l2.h"

namespace {

// Drives motion_detect_cycle() directly, one call per cycle and with no detector thread, and
// replaces its surroundings by functions that read and record in the global `w`. Test images are
// painted straight into a vector that stands for the mapped area, and device requests end in
// f_mux. Time moves only when a test, cycle() or f_sleep changes w.ms, so limits can be checked to
// the millisecond. SetUp resets `w` and the detector, installs the peers and then creates the
// state; several tests call it again to start afresh for another case.
struct World {
    int mode = SYSTEM_MODE_PARKING;
    int activity = 0;
    int kind = 0;
    // What f_send returns; the message is recorded even when this reports a failure.
    int send_result = 0;
    std::vector<int> sent;
    // The millisecond clock times the event, while `now` below supplies the start and end stored
    // in the event record.
    uint32_t ms = 10000;
    time_t now = 1700000000;
    int sleeps = 0;
    bool live[2] = {true, true};   // the camera delivers an image for every read
    int polls[2] = {0, 0}, clears[2] = {0, 0};
    // As the multiplexer does: the next image is written only once the
    // detector has released the one it had (when `hold` is set).
    bool hold = false;
    // Images queued per camera for `hold`; an empty one leaves the current image in place.
    std::vector<uint8_t> next[2];
} w;

void release(int ch)
{
    // Counts the clear and, with `hold` set, puts the queued image where the old one was, so the
    // following cycle sees it.
    w.clears[ch]++;
    if (w.hold && w.next[ch].size() == MOTION_IMAGE_SIZE)
        memcpy(psnapshot_buf + (ch == 0 ? QV_MUX_FRONT_MOTION_OFFSET : QV_MUX_REAR_MOTION_OFFSET), w.next[ch].data(),
               MOTION_IMAGE_SIZE);
}

int f_mode() { return w.mode; }
int f_activity() { return w.activity; }
int f_kind() { return w.kind; }
int f_send(const QV_MESSAGE *m)
{
    EXPECT_EQ(m->msg_type, 300);
    w.sent.push_back(m->msg_id);
    return w.send_result;
}
uint32_t f_ms() { return w.ms; }
time_t f_now() { return w.now; }
// Advances the fake clock instead of waiting, so even the full image wait takes no real time.
int f_sleep(unsigned int ms)
{
    w.sleeps++;
    w.ms += ms;
    return 0;
}
// Answers the device requests. The two reads report through *arg whether an image is ready, and
// the two clears give the image back; any other request fails the test.
int f_mux(unsigned long req, int *arg)
{
    switch (req) {
    case IOCTL_GET_MUX_MOTION_FRONT: w.polls[0]++; *arg = w.live[0]; return 0;
    case IOCTL_GET_MUX_MOTION_REAR: w.polls[1]++; *arg = w.live[1]; return 0;
    case IOCTL_CLR_MUX_MOTION_FRONT: release(0); return 0;
    case IOCTL_CLR_MUX_MOTION_REAR: release(1); return 0;
    }
    ADD_FAILURE() << "request " << req;
    return -1;
}

class MotionCycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        w = World{};
        // Must precede event_init_motion(), which returns null when a state already exists.
        motion_reset_for_test();
        // Filled by position, so the functions have to stand in the order of the structure's
        // fields.
        QV_MOTION_PEERS p{f_mode, f_activity, f_kind, f_send, f_ms, f_now, f_sleep, f_mux};
        motion_set_peers(&p);
        MAX_CAMERA_CHANNEL = 2;
        // Static storage keeps the configuration alive after SetUp returns.
        static KConfig cfg;
        memset(&cfg, 0, sizeof cfg);
        MakeDefaultConfig(&cfg, 0, 1);
        SetConfigRunTime(&cfg);
        area.assign(QV_MUX_AREA_SIZE, 0);
        saved_fd = g_mux_fd;
        saved_area = psnapshot_buf;
        // No device stands behind this number. It only has to differ from -1, with which the
        // detector makes no request.
        g_mux_fd = 99;
        psnapshot_buf = area.data();
        ASSERT_NE(event_init_motion(), nullptr);
        paint(0, 80);
        paint(1, 80);
    }
    void TearDown() override
    {
        motion_reset_for_test();
        g_mux_fd = saved_fd;
        psnapshot_buf = saved_area;
    }
    // Channel 0 is the front image and 1 the rear, in the area the detector reads.
    uint8_t *image(int ch) { return area.data() + (ch == 0 ? QV_MUX_FRONT_MOTION_OFFSET : QV_MUX_REAR_MOTION_OFFSET); }
    void paint(int ch, uint8_t y) { memset(image(ch), y, MOTION_IMAGE_SIZE); }
    // a uniform picture with a bright block (bw x bh at x, y)
    void scene(int ch, int x, int y, int bw, int bh)
    {
        paint(ch, 80);
        for (int j = 0; j < bh; j++)
            memset(image(ch) + (y + j) * MOTION_IMAGE_WIDTH + x, 200, bw);
    }
    // the background adopted: settle cycles over a still picture
    void settle()
    {
        // Restarts the full settle count. The level must be set before this, since at level 0 no
        // image is fetched and no background could be adopted.
        reset_event_motion_warning();
        for (int i = 0; i < MOTION_SETTLE_CYCLES; i++)
            cycle();
        ASSERT_TRUE(w.sent.empty());
        ASSERT_EQ(event_motion.load()->waiting, 0);
    }
    // The clock moves after each call, so w.ms is already 10 ms past the cycle when this returns.
    // Tests take an event's start from start_ts, or read the clock beforehand.
    void cycle(int n = 1)
    {
        for (int i = 0; i < n; i++) {
            motion_detect_cycle();
            w.ms += 10;
        }
    }
    std::string captured(const std::function<void()> &f)
    {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }

    std::vector<uint8_t> area;
    int saved_fd = -1;
    unsigned char *saved_area = nullptr;
};

TEST_F(MotionCycle, LevelTable)
{
    // Levels 1 to 5 follow 30 - 5 * level: level 1 needs a region above 25 pixels, level 5 one
    // above 5. Zero stands for off and is given for everything outside that range.
    const int expect[] = {0, 25, 20, 15, 10, 5, 0, 0};
    for (int level = 0; level < 8; level++)
        EXPECT_EQ(motion_minimum_region(level), expect[level]) << level;
    EXPECT_EQ(motion_minimum_region(-1), 0);
    EXPECT_EQ(motion_minimum_region(255), 0);
}

TEST_F(MotionCycle, NothingIsFetchedAtLevelZeroAboveFiveOrWhileDriving)
{
    struct Case {
        const char *what;
        int level, mode;
    } cases[] = {
        {"level 0 (the level at start)", 0, SYSTEM_MODE_PARKING},
        {"level 6 is off", 6, SYSTEM_MODE_PARKING},
        {"level 200 is off", 200, SYSTEM_MODE_PARKING},
        {"driving", 5, 0x10000000},
        {"no mode", 5, 0},
    };
    // A block moves 5 pixels a cycle in every case, so an open gate would have something to find.
    // Zero polls show that the gate comes before any image is requested, not just before the
    // trigger.
    for (auto &c : cases) {
        w.polls[0] = w.polls[1] = 0;
        set_motion_sensitivity_value(c.level);
        w.mode = c.mode;
        for (int i = 0; i < 20; i++) {
            scene(0, 10 + 5 * i, 50, 20, 20);
            cycle();
        }
        EXPECT_EQ(w.polls[0] + w.polls[1], 0) << c.what;
        EXPECT_TRUE(w.sent.empty()) << c.what;
    }
}

TEST_F(MotionCycle, NoTriggerDuringTheSettleCyclesThenOne)
{
    set_motion_sensitivity_value(5);
    reset_event_motion_warning();
    // strong motion from the first cycle on: only the reference adapts
    std::string out = captured([&] {
        for (int i = 0; i < MOTION_SETTLE_CYCLES; i++) {
            // The block moves 7 pixels a cycle and wraps at 120, so its right edge stays at column
            // 149 or less of 160.
            scene(0, 10 + (i * 7) % 120, 40, 20, 20);
            cycle();
        }
    });
    EXPECT_TRUE(w.sent.empty());
    // An image is ready at the first read, hence exactly one poll per cycle.
    EXPECT_EQ(w.polls[0], MOTION_SETTLE_CYCLES);
    EXPECT_EQ(w.clears[0], MOTION_SETTLE_CYCLES) << "every image's flag cleared after it";
    EXPECT_EQ(w.clears[1], MOTION_SETTLE_CYCLES);
    // Rows 90 to 109 were never covered by the earlier block at rows 40 to 59, so all 400 pixels
    // are new against the reference.
    scene(0, 130, 90, 20, 20);
    // Read before the cycle, because cycle() adds 10 ms after the detector has stamped the event.
    const uint32_t at = w.ms;
    out = captured([&] { cycle(); });
    EXPECT_EQ(w.sent, std::vector<int>{MSG_EVENT_MOTION_ON});
    EXPECT_NE(out.find("Motion Triggered: Detect Channel (F:1) (R:0) (mode=0)\n"), std::string::npos) << out;
    EXPECT_EQ(event_motion.load()->event, 1u);
    EXPECT_EQ(event_motion.load()->start_ts, at);
    EXPECT_EQ(motion_event_record()->start_t, w.now);
    EXPECT_EQ(motion_event_record()->end_t, w.now + 30) << "the G-sensor post-event time";
    // a running event fetches nothing and raises nothing more
    int polls = w.polls[0];
    for (int i = 0; i < 50; i++) {
        scene(0, 10 + i, 40, 20, 20);
        cycle();
    }
    EXPECT_EQ(w.polls[0], polls);
    EXPECT_EQ(w.sent.size(), 1u);
}

TEST_F(MotionCycle, AStillBlockTriggersOnlyAboveTheMinimumSize)
{
    for (int level = 1; level <= 5; level++) {
        // The region must exceed the minimum: with extra 0 it equals it and stays silent, with 1
        // it is one pixel larger and triggers. At level 5 that means 5 pixels in one row against
        // 6, the last one starting a second row.
        for (int extra : {0, 1}) {
            // Every combination needs a fresh reference and no running event, hence a SetUp and
            // TearDown of its own.
            SetUp();
            set_motion_sensitivity_value(level);
            settle();
            const int n = motion_minimum_region(level) + extra;
            paint(1, 80);
            for (int i = 0; i < n; i++)   // a row-major run, 5 wide
                image(1)[(60 + i / 5) * MOTION_IMAGE_WIDTH + 70 + i % 5] = 220;
            // Six cycles over the same picture: the smaller block must not trigger in any of them,
            // and the larger one triggers once, as its event then runs.
            cycle(6);
            EXPECT_EQ(w.sent.size(), (size_t)extra) << "level " << level << ", " << n << " pixels";
            EXPECT_EQ(motion_detecting(1), extra);
            TearDown();
        }
    }
}

TEST_F(MotionCycle, NoTriggerWhileAnEventFileIsOpenOrStoppingUnlessByTheDebugSwitch)
{
    set_motion_sensitivity_value(5);
    settle();
    // Either of the bits 0x2 and 0x10 holds the trigger back, alone, together, or with 0x1 added.
    // Below, 0x1 alone does not.
    for (int activity : {0x2, 0x10, 0x12, 0x13}) {
        w.activity = activity;
        for (int i = 0; i < 10; i++) {
            scene(0, 10 + 9 * i, 30, 20, 20);
            cycle();
        }
        EXPECT_TRUE(w.sent.empty()) << activity;
    }
    // Takes effect although the activity is still 0x13, and the detector sets the switch back to
    // 0, so one setting gives one trigger.
    CFG_WRITE_INT(debugMotion, 1);
    std::string out = captured([&] { cycle(); });
    EXPECT_EQ(w.sent, std::vector<int>{MSG_EVENT_MOTION_ON}) << "the debug switch triggers now";
    EXPECT_EQ(CFG_READ_INT(debugMotion), 0);
    // The activity is 0x13, which is 19, but the log shows 18, which is 0x12: just the two bits
    // that hold a trigger back.
    EXPECT_NE(out.find("(mode=18)"), std::string::npos) << out;

    // Starts over without the event that the debug switch raised, which would otherwise keep the
    // next cycle from fetching anything.
    SetUp();
    set_motion_sensitivity_value(5);
    settle();
    w.activity = 0x1;   // only a continuous file
    scene(0, 50, 50, 20, 20);
    cycle();
    EXPECT_EQ(w.sent, std::vector<int>{MSG_EVENT_MOTION_ON});
}

TEST_F(MotionCycle, WithOneCameraTheRearIsNeverFetched)
{
    MAX_CAMERA_CHANNEL = 1;
    set_motion_sensitivity_value(5);
    settle();
    for (int i = 0; i < 20; i++) {
        scene(1, 10 + 6 * i, 30, 30, 30);
        cycle();
    }
    // Includes the settle cycles, so the rear image was neither read nor released at any time.
    EXPECT_EQ(w.polls[1] + w.clears[1], 0);
    EXPECT_TRUE(w.sent.empty()) << "rear motion is not evaluated";

    SetUp();   // two cameras: the same rear motion triggers
    set_motion_sensitivity_value(5);
    settle();
    scene(1, 40, 30, 30, 30);
    std::string out = captured([&] { cycle(); });
    EXPECT_EQ(w.sent, std::vector<int>{MSG_EVENT_MOTION_ON});
    EXPECT_NE(out.find("(F:0) (R:1)"), std::string::npos) << out;
}

TEST_F(MotionCycle, TheEventEndsAfterItsRecordTimeWithOffOnlyWhenStillAMotionEvent)
{
    // The 30 seconds of post-event time plus 5 seconds, so 35000 ms in all.
    EXPECT_EQ(event_motion.load()->record_time, 30u * 1000 + 5000);
    set_motion_sensitivity_value(5);
    settle();
    // The reported kind decides how the event ends: as long as it is the motion type, the full
    // record time applies and an OFF message follows.
    w.kind = QV_EVENT_TYPE_MOTION;
    scene(0, 50, 50, 20, 20);
    cycle();
    ASSERT_EQ(w.sent.size(), 1u);
    const uint32_t start = event_motion.load()->start_ts;
    // The comparison is strict: at 35000 ms the event still runs, at 35001 it ends.
    w.ms = start + 35000;
    cycle();
    EXPECT_EQ(event_motion.load()->event, 1u) << "not past the record time yet";
    w.ms = start + 35001;
    std::string out = captured([&] { motion_detect_cycle(); });
    // The last three numbers in the log are the start, the current clock and the difference
    // between them.
    EXPECT_NE(out.find("Motion End: (F:1) (R:0)(" + std::to_string(start) + ")(" + std::to_string(start + 35001) +
                       ")(35001)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Expired"), std::string::npos);
    EXPECT_EQ(w.sent, (std::vector<int>{MSG_EVENT_MOTION_ON, MSG_EVENT_MOTION_OFF}));
    EXPECT_EQ(event_motion.load()->event, 0u);
    EXPECT_EQ(motion_event_record()->start_t, 0);
    EXPECT_EQ(motion_event_record()->end_t, 0);
    EXPECT_EQ(motion_detecting(0), 0);
}

TEST_F(MotionCycle, AnEventTheManagerDidNotKeepExpiresAfterFiveSeconds)
{
    // The kind found while the event runs selects the name in the log: 1 and 3 give GSENSOR, 4 and
    // 6 MANUAL, and 0 UNKNOWN.
    struct Case {
        int kind;
        const char *from;
    } cases[] = {{1, "GSENSOR"}, {3, "GSENSOR"}, {4, "MANUAL"}, {6, "MANUAL"}, {0, "UNKNOWN"}};
    for (auto &c : cases) {
        SetUp();
        set_motion_sensitivity_value(5);
        settle();
        scene(0, 50, 50, 20, 20);
        cycle();
        ASSERT_EQ(w.sent.size(), 1u);
        // Changed after the trigger, as when another event has taken the place of the motion
        // event.
        w.kind = c.kind;
        const uint32_t start = event_motion.load()->start_ts;
        // This limit is strict too: 5000 ms keeps the event, 5001 ends it.
        w.ms = start + 5000;
        motion_detect_cycle();
        EXPECT_EQ(event_motion.load()->event, 1u);
        w.ms = start + 5001;
        std::string out = captured([&] { motion_detect_cycle(); });
        EXPECT_NE(out.find(std::string("Motion Expired From ") + c.from + "\n"), std::string::npos) << out;
        EXPECT_EQ(w.sent.size(), 1u) << "no 303";
        EXPECT_EQ(event_motion.load()->event, 0u);
        // detection resumes after a short settle
        EXPECT_EQ(event_motion.load()->waiting, MOTION_RESUME_SETTLE_CYCLES);
        // The block stands still through the settle cycles and becomes part of the reference, so
        // it raises nothing.
        scene(0, 50, 50, 20, 20);
        cycle(MOTION_RESUME_SETTLE_CYCLES);
        EXPECT_EQ(w.sent.size(), 1u);
        // Columns 90 to 109 do not overlap the adopted block at 50 to 69, so this counts as new
        // motion.
        scene(0, 90, 60, 20, 20);
        cycle();
        EXPECT_EQ(w.sent.size(), 2u) << c.kind;
        TearDown();
    }
}

// The images the multiplexer held while the event ran show the moment of
// the trigger: they are released unread when the event ends (by its time or
// expired), so that the next cycle sees the scene as it is now.
TEST_F(MotionCycle, TheImagesHeldDuringTheEventAreReleasedUnreadWhenItEnds)
{
    for (int kind : {QV_EVENT_TYPE_MOTION, 0}) {
        SetUp();
        set_motion_sensitivity_value(5);
        settle();
        w.hold = true;
        w.kind = kind;
        // a block in the rear picture; the image after it still shows it
        scene(1, 50, 50, 20, 20);
        // The cycle that triggers also releases its image, which brings this copy in. It is the
        // outdated picture that would set off a second trigger if it were evaluated after the
        // event.
        w.next[1].assign(image(1), image(1) + MOTION_IMAGE_SIZE);
        w.next[0].assign(image(0), image(0) + MOTION_IMAGE_SIZE);
        cycle();
        ASSERT_EQ(w.sent.size(), 1u);
        // meanwhile the block has gone
        w.next[1].assign(MOTION_IMAGE_SIZE, 80);
        // Taken just before the ending cycle, so the checks below see that cycle alone: one clear
        // per camera and no read.
        const int clears[2] = {w.clears[0], w.clears[1]};
        const int polls[2] = {w.polls[0], w.polls[1]};
        // One millisecond past the limit that applies: 5000 for an event that was not kept, 35000
        // for a motion event.
        w.ms = event_motion.load()->start_ts + (kind == 0 ? 5001 : 35001);
        captured([&] { motion_detect_cycle(); });
        ASSERT_EQ(event_motion.load()->event, 0u) << kind;
        EXPECT_EQ(w.clears[0], clears[0] + 1) << kind;
        EXPECT_EQ(w.clears[1], clears[1] + 1) << kind;
        EXPECT_EQ(w.polls[0], polls[0]) << "released unread";
        EXPECT_EQ(w.polls[1], polls[1]);
        cycle(20);
        // The ON message makes one; a motion event adds the OFF message, while an expired one adds
        // nothing.
        EXPECT_EQ(w.sent.size(), kind == QV_EVENT_TYPE_MOTION ? 2u : 1u) << "no second trigger (only the 303)";
        TearDown();
    }
    // with one camera only the front image is released
    SetUp();
    MAX_CAMERA_CHANNEL = 1;
    set_motion_sensitivity_value(5);
    settle();
    scene(0, 50, 50, 20, 20);
    cycle();
    ASSERT_EQ(w.sent.size(), 1u);
    // SetUp has put the kind back to 0, so the short limit applies here.
    w.ms = event_motion.load()->start_ts + 5001;
    captured([&] { motion_detect_cycle(); });
    EXPECT_EQ(w.clears[1] + w.polls[1], 0);
}

// What stood still in the picture before the trigger is in the reference;
// when it has gone by the event's end, the picture differs from the
// reference there.  The detector settles again (a few cycles) before a
// trigger counts, instead of triggering on that difference.
TEST_F(MotionCycle, AfterItsEventTheDetectorSettlesAgainBeforeATriggerCounts)
{
    for (int kind : {QV_EVENT_TYPE_MOTION, 0}) {
        SetUp();
        set_motion_sensitivity_value(5);
        settle();
        w.kind = kind;
        // a block stands long enough to be adopted, then moves on: a trigger
        scene(1, 50, 50, 20, 20);
        // Reopens settling for 8 cycles, so the new block is adopted into the reference without
        // raising a trigger.
        event_motion.load()->waiting = 8;
        cycle(8);
        ASSERT_TRUE(w.sent.empty());
        scene(1, 100, 50, 20, 20);
        cycle();
        ASSERT_EQ(w.sent.size(), 1u);
        // gone by the event's end
        paint(1, 80);
        // The reference still holds the block at columns 50 to 69, which the picture no longer
        // shows: a difference of 400 pixels, against a minimum of 5 at this level.
        w.ms = event_motion.load()->start_ts + (kind == 0 ? 5001 : 35001);
        captured([&] { motion_detect_cycle(); });
        ASSERT_EQ(event_motion.load()->event, 0u);
        // Counted after the event has ended, because the motion type has added its OFF message by
        // then.
        const size_t sent = w.sent.size();
        cycle(MOTION_RESUME_SETTLE_CYCLES + 10);
        EXPECT_EQ(w.sent.size(), sent) << kind << ": no trigger on what the reference kept";
        // then motion counts again
        scene(1, 20, 20, 20, 20);
        cycle();
        EXPECT_EQ(w.sent.size(), sent + 1) << kind;
        TearDown();
    }
}

TEST_F(MotionCycle, AFailedSendIsLoggedAndTheEventStillRuns)
{
    set_motion_sensitivity_value(5);
    settle();
    w.send_result = -1;
    scene(0, 50, 50, 20, 20);
    // The event is marked as running whatever the send returns, so a failed message does not lead
    // to a new trigger in every cycle.
    std::string out = captured([&] { cycle(); });
    EXPECT_NE(out.find("msgsnd error : "), std::string::npos) << out;
    EXPECT_EQ(event_motion.load()->event, 1u);
}

TEST_F(MotionCycle, TheImageWaitIsBoundedAndASilentCameraDoesNotHoldUpTheOther)
{
    set_motion_sensitivity_value(5);
    settle();
    w.live[0] = false;   // the front camera stops delivering
    // Cleared because settle() has already counted its own reads and sleeps.
    w.sleeps = 0;
    w.polls[0] = 0;
    std::string out = captured([&] { cycle(); });
    EXPECT_EQ(w.polls[0], MOTION_IMAGE_WAIT_TRIES);
    // There is one sleep fewer than reads, as none follows the last read.
    EXPECT_EQ(w.sleeps, MOTION_IMAGE_WAIT_TRIES - 1) << "1 ms between reads, about 1 s in all";
    EXPECT_NE(out.find("no image from the front camera"), std::string::npos) << out;
    w.sleeps = 0;
    w.polls[0] = 0;
    scene(1, 30, 30, 20, 20);
    // The front camera is already known to be silent, so it gets a single read with no sleep and
    // the rear image is evaluated without delay.
    cycle();
    EXPECT_EQ(w.polls[0], 1) << "a silent camera is read once a cycle";
    EXPECT_EQ(w.sleeps, 0);
    EXPECT_EQ(w.sent, std::vector<int>{MSG_EVENT_MOTION_ON}) << "the rear camera's detection goes on";
    EXPECT_EQ(w.clears[0], MOTION_SETTLE_CYCLES) << "nothing cleared without an image";

    // without the device or its mapped area nothing is requested
    SetUp();
    set_motion_sensitivity_value(5);
    // First the descriptor is missing while the area is there, then the other way round; either
    // one alone is enough to stop all requests.
    for (int which = 0; which < 2; which++) {
        g_mux_fd = which ? 99 : -1;
        psnapshot_buf = which ? nullptr : area.data();
        w.polls[0] = w.polls[1] = w.sleeps = 0;
        cycle(5);
        EXPECT_EQ(w.polls[0] + w.polls[1] + w.clears[0] + w.clears[1], 0);
        EXPECT_TRUE(w.sent.empty());
    }
}

TEST_F(MotionCycle, SettingsAndState)
{
    MAX_CAMERA_CHANNEL = 1;
    // Gives camera 1 a value of its own, to show that setting the level with one camera leaves it
    // alone.
    CfgSetMotionSensitityValue(1, 4);
    EXPECT_EQ(set_motion_sensitivity_value(2), 2);
    EXPECT_EQ(get_motion_sensitivity_value(), 2);
    EXPECT_EQ(CfgReadMotionSensitityValue(0), 2);
    EXPECT_EQ(CfgReadMotionSensitityValue(1), 4) << "only the cameras below the channel count";
    MAX_CAMERA_CHANNEL = 2;
    set_motion_sensitivity_value(3);
    EXPECT_EQ(CfgReadMotionSensitityValue(1), 3);

    EXPECT_EQ(event_init_motion(), nullptr) << "the state exists";
    // The return value tells whether the state exists, not what was set: 1 here, and 0 after the
    // state is gone, although the argument there is 1.
    EXPECT_EQ(EventMotionSetEnable(0), 1);
    // Starts an event without any image. The time passed in goes into the record, with the end 30
    // seconds later, while start_ts comes from the millisecond clock.
    EXPECT_EQ(motion_event_restart(1700000100), 1);
    EXPECT_EQ(w.sent, std::vector<int>{MSG_EVENT_MOTION_ON});
    EXPECT_EQ(event_motion.load()->event, 1u);
    EXPECT_EQ(event_motion.load()->start_ts, w.ms);
    EXPECT_EQ(motion_event_record()->start_t, 1700000100);
    EXPECT_EQ(motion_event_record()->end_t, 1700000130);
    EXPECT_EQ(motion_event_record()->type, QV_EVENT_TYPE_MOTION);
    EXPECT_EQ(motion_event_record()->channel, 0xFFFF);
    EXPECT_EQ(reset_event_motion_status(), 1);
    EXPECT_EQ(event_motion.load()->event, 0u);
    EXPECT_EQ(motion_event_record()->start_t, 0);
    reset_event_motion_warning();
    EXPECT_EQ(event_motion.load()->waiting, MOTION_SETTLE_CYCLES);
    // The first call removes the state and returns 1; the second finds none and returns 0.
    EXPECT_EQ(event_deinit_motion(), 1);
    EXPECT_EQ(event_deinit_motion(), 0);
    EXPECT_EQ(EventMotionSetEnable(1), 0);
    reset_event_motion_warning();   // no state: nothing
    EXPECT_EQ(reset_event_motion_status(), 1);
    // no state: the cycle idles
    set_motion_sensitivity_value(5);
    cycle(3);
    EXPECT_EQ(w.polls[0], 0);

    EXPECT_EQ(set_motion_param() + sw_motion_param_update(1), 0);
    EXPECT_EQ(set_motion_start() + set_motion_stop(), 2);
}

TEST_F(MotionCycle, TheControlLoopsLevelCommandSetsTheLevel)
{
    QV_MESSAGE m{};
    m.msg_type = MSG_TYPE_SYSTEM;
    m.msg_id = MSG_MOTION_SENSITIVITY;
    m.iValue = 4;
    // Capturing here just keeps the handler's output out of the test log. The level is checked
    // straight after the call, so the handler has to apply it before returning.
    testing::internal::CaptureStdout();
    AppHandleMessage(&m);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(get_motion_sensitivity_value(), 4);
    EXPECT_EQ(CfgReadMotionSensitityValue(0), 4);
}

}  // namespace
