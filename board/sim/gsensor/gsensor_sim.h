// gsensor_sim.h - the simulated three-axis accelerometer (a BMA250 behind
// the kernel's input device "/sys/devices/virtual/input/input0/").
//
// Its nodes are served live in every board program: "name", "probing",
// "enable", "bandwidth", "delay", "range", "gather" (texts; a write stores
// the value, a read gives it back) and "value" (8 bytes: x, y, z, dummy as
// little-endian 16-bit counts; zero g at 1024, 512 counts per g; at rest
// x = y = 1024 and z = 1536, one g of gravity).  The sample is the one of
// the scenario's world at the moment the node is opened (see README.md).
#pragma once

#include <cstdint>
#include <string>

namespace board::sim::gsensor {

struct Sample {
    int16_t x = 1024, y = 1024, z = 1536, dummy = 0;
};

// The sensor's reading at board time t (seconds), from the scenario.
Sample sample_at(double t);
// What the nodes do at board time t.
enum class State { ok, fail, short_read, absent, unprobed };
State state_at(double t, int *short_bytes = nullptr);
// The text last written to a set-up node ("enable", "gather" ...), "" if none.
std::string setting(const std::string &node);
// Forgets the written settings (a test's fresh board).
void reset_settings();

}  // namespace board::sim::gsensor
