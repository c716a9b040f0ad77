// uart.h - plain serial-port routines: open a port raw at a rate, write.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <termios.h>

// Opens the port read-write, without controlling terminal and non-blocking,
// raw at `baud` (a B... constant) with 8 data bits, and discards what was
// pending.  Returns the descriptor, or -1.
int init_uart(const char *path, speed_t baud);
// One write of the bytes; its result.
ssize_t write_uart(int fd, const void *buf, size_t len);
