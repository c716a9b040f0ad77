// hal_isp - the video receiver's registers (see hal_isp.h).
//
// The operations table is chosen by the receiver's interface type, fixed
// at 1 on this board: type 1 has all five operations, types 0 and 2 only
// read and write.
#include "hal_isp.h"

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "board.h"

namespace {

const char *kModule = "orvil/sensor/hal_isp";
constexpr int kInterfaceType = 1;

std::atomic<int> g_fd{-1};

struct IspOps {
    int (*read)(int fd, int reg);
    int (*write)(int fd, int reg, int value);
    int (*read_block)(int fd, int reg, void *buf);
    int (*write_block)(int fd, int reg, void *buf);
    int (*write_block2)(int fd, int reg, void *buf);
};
IspOps g_ops;

int op_read(int fd, int reg)
{
    int32_t v = -1;
    if (board_ioctl(fd, (unsigned long)reg, &v) != 0) {
        printf(">>>>> app[%s:%d] read failed.\n", kModule, __LINE__);
        return -1;
    }
    return v;
}

// A failed write is reported to the caller (-1), not hidden.
int op_write(int fd, int reg, int value)
{
    int32_t v = value;
    if (board_ioctl(fd, (unsigned long)reg, &v) != 0) {
        printf(">>>>> app[%s:%d] write failed.\n", kModule, __LINE__);
        return -1;
    }
    return 1;
}

int op_read_block(int fd, int reg, void *buf)
{
    if (board_ioctl(fd, (unsigned long)reg, buf) != 0) {
        printf(">>>>> app[%s:%d] read failed.\n", kModule, __LINE__);
        return -1;
    }
    return 1;
}

int op_write_block(int fd, int reg, void *buf)
{
    if (board_ioctl(fd, (unsigned long)reg, buf) != 0) {
        printf(">>>>> app[%s:%d] write failed.\n", kModule, __LINE__);
        return -1;
    }
    return 1;
}

void fill_ops(int type)
{
    g_ops = IspOps{};
    g_ops.read = op_read;
    g_ops.write = op_write;
    if (type == 1) {
        g_ops.read_block = op_read_block;
        g_ops.write_block = op_write_block;
        g_ops.write_block2 = op_write_block;
    }
}

}  // namespace

int hal_isp_init(void)
{
    if (g_fd >= 0)
        return -1;
    int fd = board_open(HAL_ISP_DEVICE, O_RDONLY);
    if (fd < 0) {
        printf("Can't open %s.\n", HAL_ISP_DEVICE);
        return -1;
    }
    fill_ops(kInterfaceType);
    g_fd = fd;
    return 1;
}

int hal_isp_deinit(void)
{
    int fd = g_fd.exchange(-1);
    if (fd < 0) {
        printf("[%s:%d] Can't deinit %s.\n", kModule, __LINE__, HAL_ISP_DEVICE);
        return -1;
    }
    board_close(fd);
    return 1;
}

int hal_isp_read(int reg)
{
    int fd = g_fd;
    return fd < 0 ? -1 : g_ops.read(fd, reg);
}

int hal_isp_write(int reg, int value)
{
    int fd = g_fd;
    return fd < 0 ? -1 : g_ops.write(fd, reg, value);
}

int hal_isp_read_block(int reg, void *buf)
{
    int fd = g_fd;
    return fd < 0 || !g_ops.read_block ? -1 : g_ops.read_block(fd, reg, buf);
}

int hal_isp_write_block(int reg, void *buf)
{
    int fd = g_fd;
    return fd < 0 || !g_ops.write_block ? -1 : g_ops.write_block(fd, reg, buf);
}

int hal_isp_write_block2(int reg, void *buf)
{
    int fd = g_fd;
    return fd < 0 || !g_ops.write_block2 ? -1 : g_ops.write_block2(fd, reg, buf);
}
