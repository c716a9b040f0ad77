// Fake peers of the event module: the record manager's state, the bus, the
// clocks and the G-sensor's samples, all owned by the test.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "event_gsensor.h"
#include "event_manager.h"

namespace fakes {

struct World {
    int recording = 0;          // is_recording()
    int ready = 1;
    int mode = SYSTEM_MODE_NORMAL;
    int pause = 0;
    time_t now = 1000000;       // wall clock, seconds
    time_t mono = 500;
    uint32_t ms = 1000;         // interval stamp
    int bus_refuses = 0;
    std::vector<std::string> record;    // "601", "602:1", "603:0x20000000"
    std::vector<QV_MESSAGE> sent;       // bus messages
    std::deque<QV_MESSAGE> inbox;       // what receive() gives
    std::vector<unsigned> sleeps;
    std::deque<int> samples_x;          // x counts; y 1024, z 1536
    std::deque<bool> sample_fails;      // parallel to samples: true = the read fails
    std::vector<std::vector<float>> transmitted;
};

World &world();
// Installs the fakes over a fresh world and default KConfig.
void install();
void uninstall();
// Ids of the bus messages sent so far.
std::vector<int> sent_ids();

}  // namespace fakes
