// The UART routines on the board's serial port: raw settings at the rate
// given, pending input discarded, one write a call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board.h"
#include "board_testing.h"
#include "serial.h"
#include "uart.h"

namespace serial = board::sim::serial;

TEST(Uart, OpensRawAndDiscardsPendingInput)
{
    board::testing::ScratchRoot root;
    serial::reset("/dev/ttyTCC2");
    EXPECT_EQ(init_uart("/dev/ttyNONE", B19200), -1);
    int fd = init_uart("/dev/ttyTCC2", B19200);
    ASSERT_GE(fd, 0);
    struct termios t;
    ASSERT_EQ(board_tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B19200);
    EXPECT_EQ(cfgetispeed(&t), (speed_t)B19200);
    EXPECT_EQ(t.c_iflag, (tcflag_t)IGNPAR);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | CREAD | CLOCAL), (tcflag_t)(CS8 | CREAD | CLOCAL));
    ASSERT_TRUE(serial::attach("/dev/ttyTCC2", serial::make_echo_peer()));
    const char frame[4] = {0x32, 0x01, 0x00, 0x33};
    EXPECT_EQ(write_uart(fd, frame, 4), 4);
    char back[8];
    ASSERT_TRUE(board::testing::wait_until([&] {
        struct pollfd p = {fd, POLLIN, 0};
        return board_poll(&p, 1, 10) == 1;
    }, 2.0, 1));
    board::testing::wait_until([] { return false; }, 0.05, 10);
    EXPECT_EQ(board_read(fd, back, sizeof back), 4);   // non-blocking: what is there
    EXPECT_EQ(memcmp(back, frame, 4), 0);
    board_close(fd);
    serial::reset("/dev/ttyTCC2");
}
