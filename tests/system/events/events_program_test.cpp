// mobrec_app on a freshly laid board with the simulated accelerometer: the
// sensor's set-up in order, a sample every 50 ms, and a missing sensor
// retried every second until it appears.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_system_test.h"
#include "partner.h"
#include "recorder_system_test.h"

using recordertest::Edition;
using recordertest::exit_code;
using recordertest::kEditions;
using recordertest::RecorderSystemTest;
using board::testing::Program;

namespace {

// Drives the recorder program through its message queue and judges it by its console output and by
// the board's trace of device accesses. The fixture opens the bus before a test launches the
// program, and start() completes the hand-shake that one edition needs, so a test gets a program
// that is ready for its own messages. Scenarios are set before start(), since their times count in
// board time. The trace helpers reread the whole trace on each call, so a test first waits for the
// trace to reach the point it wants to judge.
const char kDir[] = "/sys/devices/virtual/input/input0/";


class GsensorProgram : public RecorderSystemTest, public ::testing::WithParamInterface<Edition> {
protected:
    void SetUp() override
    {
        RecorderSystemTest::SetUp();
        if (IsSkipped())
            return;
    }
    Program &start()
    {
        Program &p = board().start({GetParam().program});
        if (GetParam().qlt580()) {
            auto first = bus_.receive(MSG_TYPE_UI, 20000);
            EXPECT_TRUE(first && first->msg_id == MSG_UI_RUN_MOBREC);
            EXPECT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_UI_RUN_MOBREC));
        }
        return p;
    }
    // The recorder's writes to the sensor's nodes, "node=text" in order.
    std::vector<std::string> setup_writes()
    {
        std::vector<std::string> got;
        for (const auto &l : board().trace()) {
            if (l.request != "write" || l.node.rfind(kDir, 0) != 0 || l.program.find("mobrec_app") == std::string::npos)
                continue;
            got.push_back(l.node.substr(sizeof kDir - 1) + "=" + l.argument);
        }
        return got;
    }
    int value_reads(double from, double to)
    {
        int n = 0;
        for (const auto &l : board().trace())
            if (l.request == "read" && l.node == std::string(kDir) + "value" && l.time >= from && l.time < to)
                ++n;
        return n;
    }
};

TEST_P(GsensorProgram, SetsUpTheSensorAndSamplesEveryFiftyMilliseconds)
{
    Program &p = start();
    ASSERT_TRUE(p.wait_for_line("|     Create G-Sensor Check Thread.     |", 20)) << p.out();
    ASSERT_TRUE(board().wait_for_trace(
        [](const board::sim::TraceLine &l) { return l.node == std::string(kDir) + "value"; }, 10));
    double first = 0;
    for (const auto &l : board().trace())
        if (l.node == std::string(kDir) + "value") {
            first = l.time;
            break;
        }
    // Waiting to 2.2 s puts the trace past the end of the window counted below, which closes at
    // 2.1 s.
    ASSERT_TRUE(board().wait_for_trace([&](const board::sim::TraceLine &l) { return l.time > first + 2.2; }, 10));
    EXPECT_EQ(setup_writes(), (std::vector<std::string>{"enable=\"1\"", "bandwidth=\"2\"", "delay=\"50\"", "range=\"0\""}));
    // The window is 2.0 s long: at 50 ms a sample that gives 40 reads, plus one for the edges. The
    // lower bound of 20 tolerates a slow host.
    const int n = value_reads(first + 0.1, first + 2.1);
    EXPECT_GE(n, 20) << "about 40 samples in 2 s";
    EXPECT_LE(n, 41);
    EXPECT_EQ(p.out().find("READ:"), std::string::npos) << "whole samples";
}

TEST_P(GsensorProgram, AMissingSensorIsRetriedEverySecond)
{
    board().set_scenario("0 gsensor absent for=2.5\n");
    Program &p = start();
    const std::string missing = "FAILED: Cannot open /sys/devices/virtual/input/input0/name \n";
    ASSERT_TRUE(p.wait_for_output(
        [&](const std::string &out) {
            size_t n = 0;
            // Two matches are needed, as a single failure would not prove a retry.
            for (size_t at = out.find(missing); at != std::string::npos; at = out.find(missing, at + 1))
                ++n;
            return n >= 2;
        },
        20))
        << p.out();
    ASSERT_TRUE(board().wait_for_trace(
        [](const board::sim::TraceLine &l) { return l.node == std::string(kDir) + "value"; }, 15));
    // Four writes are one full set-up, so the failed attempts added none.
    EXPECT_EQ(setup_writes().size(), 4u);
}


}  // namespace

namespace {

// The road of an impact up to the event manager: after a drive start the
// pause stays raised and impacts are dropped until the partner's {200, 2042}.
TEST_P(GsensorProgram, ImpactsAreDroppedUntilTheDrivingConfirmation)
{
    std::string scn;
    // Impacts at 6, 8, ... 40 s leave further ones to come after the confirmation is sent.
    for (int t = 6; t <= 40; t += 2)
        scn += std::to_string(t) + " impact g=1.5 axis=x\n";
    board().set_scenario(scn);
    Program &p = start();
    auto init = bus_.receive(MSG_TYPE_UI, 20000);
    ASSERT_TRUE(init && init->msg_id == MSG_UI_RECORDER_INITIALIZE);
    ASSERT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_UI_DRV_START, 0));
    // Two impacts pass while the pause is raised.
    ASSERT_TRUE(board().wait_for_trace([](const board::sim::TraceLine &l) { return l.time > 10.5; }, 30));
    // By 10.5 s the scripted impacts at 6, 8 and 10 s are over.
    EXPECT_EQ(p.out().find("Gsensor Triggered"), std::string::npos) << p.out();
    ASSERT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_UI_SWITCH_NOR_CFM, 0));
    ASSERT_TRUE(p.wait_for_line("Gsensor Triggered", 20)) << p.out();
    EXPECT_TRUE(p.wait_for_line(">>MSG_EVENT_GSENSOR_ON", 5)) << p.out();
}

}  // namespace

namespace {
INSTANTIATE_TEST_SUITE_P(Editions, GsensorProgram, ::testing::ValuesIn(kEditions),
                         [](const auto &info) { return std::string(info.param.name); });
}  // namespace
