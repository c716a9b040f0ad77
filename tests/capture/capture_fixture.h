// A board root with the simulated cameras and display devices loaded, for
// the capture tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "board_testing.h"
#include "sim.h"

namespace capture_test {

namespace sim = board::sim;

// Board's constructor inserts these in list order, both sensor drivers ahead of the four capture
// drivers. The names carry no directory, so the same string serves load() and unload().
inline const std::vector<std::string> &camera_modules()
{
    static const std::vector<std::string> m = {
        "qv_sensor_front_PO2210N_drv.ko", "qv_sensor_rear_HM0435_drv.ko", "qv_capture0_drv.ko",
        "qv_capture1_drv.ko",           "qv_capture2_drv.ko",          "qv_capture3_drv.ko",
    };
    return m;
}

// A stand-in for the display multiplexer's node: open and an 8294400-byte map.
class MuxStandIn : public sim::Device {
public:
    void *mmap(size_t length, int, int, off_t offset, int *err) override
    {
        // A wrong length or a non-zero offset gets EINVAL, so a caller asking for another map size
        // fails here instead of receiving a buffer.
        if (length != 8294400 || offset != 0) {
            *err = EINVAL;
            return nullptr;
        }
        void *p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    int munmap(void *addr, size_t length) override { return ::munmap(addr, length); }
};

// Holds the simulated board for one scope. The driver list, the nodes and BOARD_SCENARIO belong to
// the whole process, so two Boards must not be alive together.
class Board {
public:
    explicit Board(const std::string &scenario_text = "", bool with_mux = true)
    {
        // The scenario has to be in the environment and reloaded before the drivers go in below.
        // An empty text skips this and leaves the variable untouched.
        if (!scenario_text.empty()) {
            root_.write_file("/scenario.txt", scenario_text);
            setenv("BOARD_SCENARIO", root_.host("/scenario.txt").c_str(), 1);
            sim::reload_environment();
        }
        sim::lay_root(root_.dir());
        for (auto &m : camera_modules())
            load(m);
        if (with_mux)
            sim::add_node("/dev/qv_mux", [](int, int *) { return std::make_unique<MuxStandIn>(); });
    }
    ~Board()
    {
        // root_ is a member, so it is destroyed only after this body has run and still exists
        // while the drivers unload.
        sim::unload_all_drivers();
        sim::remove_node("/dev/qv_mux");
        unsetenv("BOARD_SCENARIO");
        sim::reload_environment();
    }
    void load(const std::string &module)
    {
        std::string line = "insmod /nand1/driver_files/" + module;
        EXPECT_EQ(board_system(line.c_str()), 0) << line;
    }
    void unload(const std::string &module)
    {
        std::string line = "rmmod " + module;
        EXPECT_EQ(board_system(line.c_str()), 0) << line;
    }
    const board::testing::ScratchRoot &root() const { return root_; }

    // Trace lines of the device nodes ("/dev/..."), in order.
    std::vector<sim::TraceLine> device_calls(const std::string &prefix = "/dev/") const
    {
        std::vector<sim::TraceLine> out;
        for (auto &l : root_.trace())
            if (l.node.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }
    // "NODE REQUEST ARGUMENT => RESULT" of each device call (request name only).
    std::vector<std::string> calls(const std::string &prefix = "/dev/") const
    {
        std::vector<std::string> out;
        for (auto &l : device_calls(prefix)) {
            std::string req = l.request;
            size_t sp = req.rfind(' ');
            // For "ioctl A B" the last space is at index 7 and "B" is kept. For "ioctl A" it is at
            // index 5, so the text stays whole.
            if (req.rfind("ioctl", 0) == 0 && sp != std::string::npos && sp > 6)
                req = req.substr(sp + 1);   // the request's name
            out.push_back(l.node + " " + req + " " + l.argument + " => " + l.result);
        }
        return out;
    }

private:
    board::testing::ScratchRoot root_;
};

}  // namespace capture_test
