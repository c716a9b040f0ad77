// scene.h - the simulated cameras' world and its pictures.
//
// Front camera: a road seen from the driver's seat (1920x1080 sensor): sky,
// verges, the own lane between a dashed marking on the left and a solid one
// on the right, an overtaking lane further left, roadside posts, the hood.
// Rear camera: a car park seen through the rear camera (720x480 sensor):
// a building, a row of parked cars in their bays, the aisle.
//
// Moving content comes from the scenario (scenario.h), these event names:
//   speed kmh=N | speed N     driving speed from then on (default 50 km/h)
//   park / drive              parked (speed 0, the rear aisle quiet) / driving
//   lane_drift offset=M [ramp=S]
//                             the car's offset to the right of its lane centre
//                             in metres, reached linearly over S s (default 2)
//   car_pass [duration=S]     a car overtakes in the left lane (default 5 s)
//   motion [duration=S]       a person walks across the rear picture (5 s)
//   camera front=absent|present rear=absent|present
//                             a camera unplugged (no picture, size 0x0)
// While driving, a car crosses the rear aisle now and then.  The frame
// counter is burnt into the bottom right corner.
//
// Pictures are planar YUV 4:2:0 (Y, then U and V of a quarter each).  The
// background of a picture size is drawn once; each frame copies it and draws
// the small moving parts, row spans only, so that 1080p30 stays cheap.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "scenario.h"

namespace board::sim::camera {

enum class SceneKind { Front, Rear };

// The scripted world at one instant.
struct WorldState {
    double t = 0;              // board time, seconds
    double speed_kmh = 0;
    double distance_m = 0;     // travelled since the board started
    double lateral_m = 0;      // offset to the right of the lane centre
    bool parked = false;
    double car_pass = -1;      // progress 0..1 of an overtaking car, or -1
    double rear_motion = -1;   // progress 0..1 of a person walking, or -1
    bool front_present = true;
    bool rear_present = true;
};

class World {
public:
    explicit World(const Scenario &scenario);
    WorldState at(double t) const;

private:
    struct SpeedStep { double t, kmh; };
    struct DriftStep { double t, offset, ramp; };
    struct Span { double t, duration; };
    std::vector<SpeedStep> speed_;
    std::vector<DriftStep> drift_;
    std::vector<Span> pass_, motion_;
    std::vector<std::pair<double, bool>> park_;
    std::vector<std::pair<double, std::pair<int, bool>>> presence_;   // (t, (0 front / 1 rear, present))
};

// The part of the sensor a picture shows, in sensor pixels.
struct Window {
    int x = 0, y = 0, w = 0, h = 0;
};

// A record OSD strip burnt into a picture (planar YUV 4:2:0, width x height).
struct Strip {
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<uint8_t> yuv;
};

class SceneRenderer {
public:
    // A picture of out_w x out_h (even sizes) showing the window of the sensor.
    SceneRenderer(SceneKind kind, int out_w, int out_h, Window window);
    static int sensor_width(SceneKind kind) { return kind == SceneKind::Front ? 1920 : 720; }
    static int sensor_height(SceneKind kind) { return kind == SceneKind::Front ? 1080 : 480; }

    int width() const { return w_; }
    int height() const { return h_; }
    size_t frame_size() const { return (size_t)w_ * h_ * 3 / 2; }
    SceneKind kind() const { return kind_; }
    const Window &window() const { return win_; }

    // Draws the picture of a frame into a buffer of frame_size() bytes.
    void render(const WorldState &world, uint64_t frame, uint8_t *yuv) const;

private:
    SceneKind kind_;
    int w_, h_;
    Window win_;
    std::vector<uint8_t> background_;
};

// Copies a strip into a picture, clipped to it.
void burn_strip(uint8_t *yuv, int width, int height, const Strip &strip);

}  // namespace board::sim::camera
