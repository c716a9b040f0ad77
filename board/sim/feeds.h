// feeds.h - what the simulated devices hand each other inside one program.
//
// The capture devices publish their cameras here; the simulated encoder
// reads the pictures to encode and the sensor records the recorder handed
// to capture devices 0 and 1, which it copies into every frame header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board::sim {

// One camera picture: planar YUV 4:2:0 (Y, then U and V of a quarter each).
struct Picture {
    int width = 0, height = 0;
    uint64_t sequence = 0;          // frame counter of the camera, from 0
    double time = 0;                // now_s() when it was captured
    std::vector<uint8_t> yuv;
};

class CameraFeed {
public:
    virtual ~CameraFeed() = default;
    virtual bool streaming() const = 0;
    virtual int frame_rate() const = 0;
    // Renders (or returns) the picture for capture time t; false if none.
    virtual bool picture(double t, Picture *out) = 0;
};

// Capture device d (0..3) publishes its feed while its driver is loaded;
// nullptr withdraws it.  camera_feed() returns nullptr when none.
void publish_camera_feed(int d, CameraFeed *feed);
CameraFeed *camera_feed(int d);

// The last GPS and G-sensor records handed to a capture device (raw bytes
// as the recorder passed them); empty when none yet.
void set_sensor_record(int d, const std::string &kind, const void *data, size_t n);
std::vector<uint8_t> sensor_record(int d, const std::string &kind);

}  // namespace board::sim
