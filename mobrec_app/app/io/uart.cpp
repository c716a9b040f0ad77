// uart - plain serial-port routines (uart.h).
#include "uart.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#include "board.h"

int init_uart(const char *path, speed_t baud)
{
    int fd = board_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        printf("UART Init Error!\n");
        return -1;
    }
    printf("UART(%s) Init Complete!\n", path);
    struct termios tio;
    memset(&tio, 0, sizeof tio);
    tio.c_cflag = baud | CS8 | CREAD | CLOCAL;
    cfsetispeed(&tio, baud);
    cfsetospeed(&tio, baud);
    tio.c_iflag = IGNPAR;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    board_tcflush(fd, TCIFLUSH);
    board_tcsetattr(fd, TCSANOW, &tio);
    int on = 1;
    board_ioctl(fd, FIONBIO, &on);
    char junk[256];
    board_read(fd, junk, sizeof junk);
    return fd;
}

ssize_t write_uart(int fd, const void *buf, size_t len) { return board_write(fd, buf, len); }
