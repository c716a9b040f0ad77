// The G-sensor filter and trigger: held steps and one-sample spikes at the
// trigger levels of a driving and a parking sensitivity, the warm-up, the
// hand-over to the capture device and the hold-off after a trigger.
#include <gtest/gtest.h>

#include "event_fakes.h"
#include "system_config.h"

using fakes::world;

namespace {

const int kBase = 1024;

class GsensorFilter : public ::testing::Test {
protected:
    void SetUp() override { fakes::install(); }
    void TearDown() override { fakes::uninstall(); }

    // Runs one cycle per queued sample (50 ms apart); the index of the
    // first sample after which {300, 300} was sent, or -1.
    int run()
    {
        int n = 0;
        while (!world().samples_x.empty()) {
            const size_t before = world().sent.size();
            gsensor_cycle();
            world().ms += 50;
            for (size_t i = before; i < world().sent.size(); ++i)
                if (world().sent[i].msg_type == MSG_TYPE_EVENT && world().sent[i].msg_id == MSG_EVENT_GSENSOR_ON)
                    return n;
            ++n;
        }
        return -1;
    }
    void queue(int count, int x)
    {
        for (int i = 0; i < count; ++i)
            world().samples_x.push_back(x);
    }
};

struct FilterCase {
    const char *name;
    bool driving;
    int sensitivity;
    bool spike;         // one sample, else a held step
    int size;           // counts above the resting value
    int triggers_at;    // sample index (0-based), -1 = no trigger
};

// The change arrives with sample 30 (well after the warm-up).  Driving
// sensitivity 3 is level 73, parking sensitivity 2 level 24.
const FilterCase kCases[] = {
    {"drive_step_smallest", true, 3, false, 108, 32},
    {"drive_step_largest_quiet", true, 3, false, 107, -1},
    {"drive_spike_smallest", true, 3, true, 222, 30},
    {"drive_spike_largest_quiet", true, 3, true, 221, -1},
    {"park_step_smallest", false, 2, false, 25, 30},
    {"park_step_largest_quiet", false, 2, false, 24, -1},
    {"park_spike_smallest", false, 2, true, 25, 30},
    {"park_spike_largest_quiet", false, 2, true, 24, -1},
    // The mean truncates toward zero: a dip needs less than a bump.
    {"drive_dip_smallest", true, 3, true, -220, 30},
    {"drive_dip_largest_quiet", true, 3, true, -219, -1},
    {"drive_highest_step_smallest", true, 5, false, 65, 32},    // level 37
    {"drive_highest_step_largest_quiet", true, 5, false, 64, -1},
    {"drive_lowest_step_smallest", true, 1, false, 220, 32},    // level 170
    {"drive_lowest_step_largest_quiet", true, 1, false, 219, -1},
};

class GsensorFilterCases : public GsensorFilter, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(GsensorFilterCases, TriggersAtTheLevel)
{
    const FilterCase &c = GetParam();
    world().mode = c.driving ? SYSTEM_MODE_NORMAL : SYSTEM_MODE_PARKING;
    if (c.driving)
        set_gsensor_sensitivity_value(c.sensitivity);
    else
        set_park_gsensor_sensitivity_value(c.sensitivity);
    queue(30, kBase);
    if (c.spike) {
        queue(1, kBase + c.size);
        queue(29, kBase);
    } else {
        queue(30, kBase + c.size);
    }
    EXPECT_EQ(run(), c.triggers_at);
}

INSTANTIATE_TEST_SUITE_P(Levels, GsensorFilterCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(GsensorFilter, LevelsOfTheTables)
{
    const int drive[] = {4096, 170, 97, 73, 57, 37};
    const int park[] = {30, 27, 24, 21, 18};
    for (int s = 0; s < 6; ++s)
        EXPECT_EQ(gsensor_trigger_level(1, s), drive[s]) << s;
    for (int s = 0; s < 5; ++s)
        EXPECT_EQ(gsensor_trigger_level(0, s), park[s]) << s;
    // Outside the tables: the mode's default.
    EXPECT_EQ(gsensor_trigger_level(1, 6), 73);
    EXPECT_EQ(gsensor_trigger_level(1, -1), 73);
    EXPECT_EQ(gsensor_trigger_level(0, 5), 24);
    EXPECT_EQ(gsensor_trigger_level(0, 255), 24);
}

TEST_F(GsensorFilter, NothingBeforeTheTwentySecondSample)
{
    // A step inside the warm-up that is still in the ring at the 22nd sample
    // triggers there, not earlier.
    queue(15, kBase);
    queue(30, kBase + 300);
    EXPECT_EQ(run(), 21);
    // One that has left the ring by then never triggers.
    fakes::install();
    queue(10, kBase);
    queue(40, kBase + 300);
    EXPECT_EQ(run(), -1);
}

TEST_F(GsensorFilter, FirstSampleHandsNothingToTheCaptureDevice)
{
    queue(2, kBase + 512);
    gsensor_cycle();
    EXPECT_TRUE(world().transmitted.empty());
    int ox, oy, oz;
    CfgGetGsensorOverlay(&ox, &oy, &oz);
    EXPECT_EQ(ox, kBase + 512);
    EXPECT_EQ(oz, 1536);
    int dx, dy, dz;
    CfgGetGsensorDelta(&dx, &dy, &dz);
    EXPECT_EQ(dx, kBase + 512);     // against the filtered value 0 at start
    float fx = 1, fy = 1, fz = 1;
    CfgReadSystemGsensorData(&fx, &fy, &fz);
    EXPECT_EQ(fx, 0.0f);
    gsensor_cycle();
    ASSERT_EQ(world().transmitted.size(), 1u);
    EXPECT_FLOAT_EQ(world().transmitted[0][0], 1.0f);   // (1536 - 1024) / 512
    EXPECT_FLOAT_EQ(world().transmitted[0][1], 0.0f);
    EXPECT_FLOAT_EQ(world().transmitted[0][2], 1.0f);
    CfgReadSystemGsensorData(&fx, &fy, &fz);
    EXPECT_FLOAT_EQ(fx, (float)(1536 - 1536 / 3));   // raw less the first sample's driving mean (queue 1536, 0, 0)
}

TEST_F(GsensorFilter, AFailedReadRestartsTheWarmUp)
{
    queue(40, kBase);
    EXPECT_EQ(run(), -1);
    const size_t handed = world().transmitted.size();
    world().samples_x.push_back(kBase);
    world().sample_fails.assign({true});
    gsensor_cycle();                    // the failed read: nothing handed over
    EXPECT_EQ(world().transmitted.size(), handed);
    queue(1, kBase);
    gsensor_cycle();                    // the first sample after it: nothing either
    EXPECT_EQ(world().transmitted.size(), handed);
    // A spike right after the failure falls into the new warm-up.
    queue(3, kBase);
    queue(1, kBase + 400);
    queue(30, kBase);
    EXPECT_EQ(run(), -1);
}

TEST_F(GsensorFilter, NoTriggerWhilePausedOrWithoutAMode)
{
    world().pause = 1;
    queue(30, kBase);
    queue(1, kBase + 600);
    queue(5, kBase);
    EXPECT_EQ(run(), -1);
    fakes::install();
    world().mode = 0;
    world().recording = 0;
    queue(30, kBase);
    queue(1, kBase + 600);
    queue(5, kBase);
    EXPECT_EQ(run(), -1);
    // Something recording without a mode is enough (parking row then).
    fakes::install();
    world().mode = 0;
    world().recording = 1;
    queue(30, kBase);
    queue(1, kBase + 31);
    EXPECT_EQ(run(), 30);
}

TEST_F(GsensorFilter, DebugTriggerOnceButNotWhenOff)
{
    queue(25, kBase);
    CFG_WRITE_INT(debugEvent, 1);
    EXPECT_EQ(run(), 21);
    EXPECT_EQ(CFG_READ_INT(debugEvent), 0);
    fakes::install();
    set_gsensor_sensitivity_value(0);
    CFG_WRITE_INT(debugEvent, 1);
    queue(30, kBase);
    queue(1, kBase + 2000);
    queue(5, kBase);
    EXPECT_EQ(run(), -1);
}

TEST_F(GsensorFilter, TriggerRecordAndHoldOff)
{
    world().recording = 0x2;    // an event file stays open: no expiry
    queue(30, kBase);
    queue(1, kBase + 600);
    ASSERT_EQ(run(), 30);
    ASSERT_EQ(world().sent.size(), 1u);
    EXPECT_EQ(world().sent[0].msg_type, MSG_TYPE_EVENT);
    EXPECT_EQ(gsensor_event_record()->start_t, world().now);
    EXPECT_EQ(gsensor_event_record()->end_t, world().now + 30);
    // No new trigger while the event runs; {300, 301} once 35 s have passed.
    const uint32_t start = world().ms - 50;
    int stop_at = -1;
    for (int i = 0; i < 720 && stop_at < 0; ++i) {
        world().samples_x.push_back(i % 2 ? kBase + 600 : kBase);
        gsensor_cycle();
        if (world().sent.size() > 1)
            stop_at = (int)(world().ms - start);
        world().ms += 50;
    }
    ASSERT_EQ(world().sent.size(), 2u);
    EXPECT_EQ(world().sent[1].msg_id, MSG_EVENT_GSENSOR_OFF);
    EXPECT_EQ(stop_at, 35050);
}

TEST_F(GsensorFilter, ADroppedTriggerExpiresAfterFiveSeconds)
{
    queue(30, kBase);
    queue(1, kBase + 600);
    ASSERT_EQ(run(), 30);
    // Nothing records an event file: after 5 s the module is idle again and
    // the next shock triggers.
    queue(110, kBase);
    queue(1, kBase + 600);
    EXPECT_EQ(run(), 110);
    EXPECT_EQ(fakes::sent_ids(), (std::vector<int>{MSG_EVENT_GSENSOR_ON, MSG_EVENT_GSENSOR_ON}));
}

TEST_F(GsensorFilter, RestartContinuesTheEvent)
{
    EXPECT_EQ(gsensor_event_restart(777), 1);
    EXPECT_EQ(gsensor_event_record()->start_t, 777);
    EXPECT_EQ(gsensor_event_record()->end_t, 807);
    EXPECT_EQ(fakes::sent_ids(), std::vector<int>{MSG_EVENT_GSENSOR_ON});
    world().bus_refuses = 1;
    EXPECT_EQ(gsensor_event_restart(800), 0);
}

}  // namespace
