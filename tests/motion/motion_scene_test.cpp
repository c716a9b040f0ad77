// The simulated cameras' parked scenes as the detector sees them: the
// pictures scaled to 160 x 120 as the multiplexer's scaler does (nearest
// pixel centres), then the detector's steps frame after frame.  A still
// car park (with its running frame counter) raises no region at the most
// sensitive level; a person walking across the rear picture ("motion") and
// a car passing the front camera ("car_pass") do, even at the least
// sensitive level.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "event_motion_algo.h"
#include "scenario.h"
#include "scene.h"

namespace {

using board::sim::camera::SceneKind;
using board::sim::camera::SceneRenderer;
using board::sim::camera::World;

std::vector<uint8_t> scaled(const std::vector<uint8_t> &src, int sw, int sh)
{
    std::vector<uint8_t> out(MOTION_IMAGE_SIZE);
    for (int y = 0; y < MOTION_IMAGE_HEIGHT; y++) {
        int sy = (int)(((2ll * y + 1) * sh) / (2ll * MOTION_IMAGE_HEIGHT));
        for (int x = 0; x < MOTION_IMAGE_WIDTH; x++) {
            int sx = (int)(((2ll * x + 1) * sw) / (2ll * MOTION_IMAGE_WIDTH));
            out[y * MOTION_IMAGE_WIDTH + x] = src[(size_t)sy * sw + sx];
        }
    }
    return out;
}

struct SceneRun {
    int settled_max = 0;   // most regions in a cycle before the event
    int event_max = 0;     // most regions in a cycle during it
};

// 30 frames a second from t = 0; the event from `from` for 5 s.
SceneRun run(SceneKind kind, int w, int h, const std::string &event, double from, int level)
{
    auto sc = board::sim::Scenario::parse("0 park\n" + std::to_string(from) + " " + event + " duration=5\n");
    World world(sc);
    SceneRenderer r(kind, w, h, {});
    std::vector<uint8_t> pic(r.frame_size());
    std::vector<uint8_t> ref(MOTION_IMAGE_SIZE, 0), dyn(MOTION_IMAGE_SIZE, 0), result(MOTION_IMAGE_SIZE, 0);
    SceneRun out;
    for (int frame = 0; frame < (int)((from + 5) * 30); frame++) {
        double t = frame / 30.0;
        r.render(world.at(t), (uint64_t)frame, pic.data());
        auto img = scaled(pic, w, h);
        KEVO_MotUpdateRefFrame(1, img.data(), result.data(), ref.data(), dyn.data());
        KEVO_MotDiffFrame(img.data(), result.data(), ref.data());
        int regions = KEVO_MotLabeling(result.data(), (uint8_t)level) - 2;
        if (frame < 10)
            continue;   // the reference adopts the picture first
        if (t < from)
            out.settled_max = std::max(out.settled_max, regions);
        else
            out.event_max = std::max(out.event_max, regions);
    }
    return out;
}

TEST(MotionScene, APersonWalkingAcrossTheRearPictureIsDetectedAndTheStillCarParkIsNot)
{
    SceneRun most = run(SceneKind::Rear, 720, 480, "motion", 3, 5);
    EXPECT_EQ(most.settled_max, 0) << "the still car park at level 5";
    EXPECT_GT(most.event_max, 0);
    SceneRun least = run(SceneKind::Rear, 720, 480, "motion", 3, 25);
    EXPECT_EQ(least.settled_max, 0);
    EXPECT_GT(least.event_max, 0) << "level 1";
}

TEST(MotionScene, ACarPassingTheParkedFrontCameraIsDetected)
{
    SceneRun most = run(SceneKind::Front, 1920, 1080, "car_pass", 3, 5);
    EXPECT_EQ(most.settled_max, 0) << "the still road at level 5";
    SceneRun least = run(SceneKind::Front, 1920, 1080, "car_pass", 3, 25);
    EXPECT_GT(least.event_max, 0) << "level 1";
}

}  // namespace
