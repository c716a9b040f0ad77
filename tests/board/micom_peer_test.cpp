// The simulated M3 micro-controller on its port: a 7-byte report a second
// with the checksum the front panel's validating link checks, the commands
// it hears, its silence and its garbage from the scenario.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "board_testing.h"
#include "micom_peer.h"
#include "serial.h"
#include "sim.h"

namespace micom = board::sim::micom;
namespace serial = board::sim::serial;

namespace {

class MicomPeer : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (fd_ >= 0)
            board_close(fd_);
        serial::reset("/dev/ttyTCC2");
        unsetenv("BOARD_SCENARIO");
        board::sim::reload_environment();
    }
    void start(const std::string &line_from_now = "")
    {
        // Reloading the environment starts the board's time again at 0.
        std::string text = line_from_now.empty() ? "" : "0 " + line_from_now + "\n";
        root_.write_file("/scenario.txt", text);
        setenv("BOARD_SCENARIO", root_.host("/scenario.txt").c_str(), 1);
        board::sim::reload_environment();
        serial::reset("/dev/ttyTCC2");
        ASSERT_TRUE(serial::attach("/dev/ttyTCC2", micom::make_peer()));
        // The front panel's settings: 19200 8N1 raw, VMIN 7, VTIME 0.
        fd_ = board_open("/dev/ttyTCC2", O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd_, 0);
        struct termios t;
        memset(&t, 0, sizeof t);
        t.c_cflag = B19200 | CS8 | CREAD | CLOCAL;
        cfsetispeed(&t, B19200);
        cfsetospeed(&t, B19200);
        t.c_cc[VMIN] = 7;
        t.c_cc[VTIME] = 0;
        ASSERT_EQ(board_tcflush(fd_, TCIOFLUSH), 0);
        ASSERT_EQ(board_tcsetattr(fd_, TCSANOW, &t), 0);
    }
    // The next block within `seconds`, or empty.
    std::vector<uint8_t> next_block(double seconds)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (board_poll(&p, 1, (int)(seconds * 1000)) <= 0)
            return {};
        std::vector<uint8_t> b(7);
        ssize_t n = board_read(fd_, b.data(), b.size());
        b.resize(n > 0 ? (size_t)n : 0);
        return b;
    }
    void send(std::vector<uint8_t> bytes)
    {
        for (uint8_t b : bytes)
            ASSERT_EQ(board_write(fd_, &b, 1), 1);
        board_tcdrain(fd_);
    }

    board::testing::ScratchRoot root_;
    int fd_ = -1;
};

TEST_F(MicomPeer, ReportsOnceASecondWithAValidChecksumAndHearsTheCommands)
{
    start("m3 volts=13.8 acc=1");
    const micom::Heard before = micom::heard();
    auto r = next_block(1.6);
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0], 'C');
    EXPECT_EQ(r[1], 1);
    EXPECT_EQ((r[2] << 8) | r[3], 138);
    EXPECT_EQ(r[6], micom::report_checksum(r.data()));
    EXPECT_EQ(r[5], 0);
    // A heartbeat, a command 2, and noise between them.
    send({0x32, 0x01, 0x00, 0x33});
    send({0x55});
    send({0x32, 0x02, 0x00, 0x34});
    send({0x32, 0x01, 0x00, 0x30});   // a wrong checksum
    auto r2 = next_block(1.6);
    ASSERT_EQ(r2.size(), 7u);
    EXPECT_EQ(r2[5], 1) << "the report tells a command 2 was heard";
    const micom::Heard h = micom::heard();
    EXPECT_EQ(h.frames - before.frames, 2u);
    EXPECT_EQ(h.heartbeats - before.heartbeats, 1u);
    EXPECT_EQ(h.shutdowns - before.shutdowns, 1u);
    EXPECT_EQ(h.bad - before.bad, 5u);
    EXPECT_EQ(h.last[1], 2);
}

TEST_F(MicomPeer, SilentOrSpeakingGarbageAsTheScenarioSays)
{
    start("m3 reports=off");
    EXPECT_TRUE(next_block(1.6).empty());
    board_close(fd_);
    fd_ = -1;
    start("m3 garbage=1");
    auto r = next_block(1.6);
    ASSERT_EQ(r.size(), 7u);
    EXPECT_NE(r[0], 'C');
    EXPECT_NE(r[6], micom::report_checksum(r.data()));
}

}  // namespace
