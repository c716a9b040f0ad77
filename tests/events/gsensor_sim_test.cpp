// The simulated accelerometer: the scenario's world in its samples, its
// nodes' faults, and the recorder's sensor set-up against it.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cmath>
#include <cstdlib>

#include "board.h"
#include "board_testing.h"
#include "event_gsensor.h"
#include "gsensor_sim.h"
#include "sim.h"

namespace gs = board::sim::gsensor;

namespace {

// Drives the simulated accelerometer through scenario text and checks what comes out at three
// depths: computed samples at a given time, the raw bytes of the value node, and the settings that
// init_bma250 writes. A test calls scenario() first, since the samples, faults and node contents
// depend on the loaded text. One g is 512 counts, with x and y resting at 1024 and z at 1536. The
// environment variable is shared by the whole process, so TearDown clears it and reloads.
class GsensorSim : public ::testing::Test {
protected:
    void TearDown() override
    {
        unsetenv("BOARD_SCENARIO");
        board::sim::reload_environment();
    }
    // The file must exist and the variable be set before the reload reads them. Settings are reset
    // last, so a value seen afterwards was written under this scenario.
    void scenario(const std::string &text)
    {
        root_.write_file("/scenario.txt", text);
        setenv("BOARD_SCENARIO", root_.host("/scenario.txt").c_str(), 1);
        board::sim::reload_environment();
        gs::reset_settings();
    }
    board::testing::ScratchRoot root_;
};

TEST_F(GsensorSim, ImpactAndVibrationInTheSamples)
{
    scenario("10 impact g=1 axis=x\n12 impact g=0.5 axis=all dur=0.2\n20 vibration g=0.05\n25 vibration off\n");
    gs::Sample rest = gs::sample_at(5);
    EXPECT_EQ(rest.x, 1024);
    EXPECT_EQ(rest.y, 1024);
    EXPECT_EQ(rest.z, 1536);
    EXPECT_EQ(gs::sample_at(10).x, 1024 + 512);          // the bump's peak
    EXPECT_EQ(gs::sample_at(10).y, 1024);
    EXPECT_NE(gs::sample_at(10.05).x, 1024);             // it rings on ...
    EXPECT_EQ(gs::sample_at(10.45).x, 1024);             // ... and is over
    EXPECT_EQ(gs::sample_at(12).z, 1536 + 256);
    int moved = 0;
    for (double t = 20; t < 21; t += 0.05) {
        gs::Sample s = gs::sample_at(t);
        // 0.05 g is 25.6 counts, so a rounded sample may lie at most 26 from rest.
        EXPECT_LE(std::abs(s.x - 1024), 26);
        moved += s.x != 1024;
    }
    EXPECT_GT(moved, 10);
    EXPECT_EQ(gs::sample_at(26).x, 1024);
}

TEST_F(GsensorSim, SaturatesAtTwoG)
{
    scenario("1 impact g=3 axis=z\n");
    // Unclamped, this would be 1536 + 3 * 512 = 3072.
    EXPECT_EQ(gs::sample_at(1).z, 2047);
}

TEST_F(GsensorSim, ValueNodeGivesTheRawSample)
{
    scenario("");
    unsigned char b[8] = {};
    EXPECT_EQ(sysfs_readv(GSENSOR_NODE("value"), (char *)b, 8), 0);
    // Each axis is two bytes, low byte first.
    EXPECT_EQ(b[0] | b[1] << 8, 1024);
    EXPECT_EQ(b[4] | b[5] << 8, 1536);
    EXPECT_EQ(init_bma250(), 1);
    EXPECT_EQ(gs::setting("enable"), "1");
    EXPECT_EQ(gs::setting("bandwidth"), "2");
    EXPECT_EQ(gs::setting("delay"), "50");
    EXPECT_EQ(gs::setting("range"), "0");
}

TEST_F(GsensorSim, InjectedFaults)
{
    char b[8];
    scenario("0 gsensor fail\n");
    EXPECT_EQ(sysfs_readv(GSENSOR_NODE("value"), b, 8), -1);
    int fd = board_open(GSENSOR_NODE("value"), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The fault hits the read, not the open.
    EXPECT_EQ(board_read(fd, b, 8), -1);
    EXPECT_EQ(errno, EIO);
    board_close(fd);
    scenario("0 gsensor short bytes=3\n");
    fd = board_open(GSENSOR_NODE("value"), O_RDONLY);
    EXPECT_EQ(board_read(fd, b, 8), 3);
    board_close(fd);
    // The same three bytes that board_read reports as a count are a failure here, because eight
    // were asked for.
    EXPECT_EQ(sysfs_readv(GSENSOR_NODE("value"), b, 8), -1);
    scenario("0 gsensor absent\n");
    EXPECT_EQ(init_bma250(), 0);
    EXPECT_LT(board_open(GSENSOR_NODE("value"), O_RDONLY), 0);
    EXPECT_EQ(errno, ENOENT);
    scenario("0 gsensor unprobed\n");
    EXPECT_EQ(init_bma250(), 0);
    EXPECT_EQ(gs::setting("enable"), "");
    scenario("0 gsensor fail for=0\n");
    EXPECT_EQ(sysfs_readv(GSENSOR_NODE("value"), b, 8), 0);
}

}  // namespace
