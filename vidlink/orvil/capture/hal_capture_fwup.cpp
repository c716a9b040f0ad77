// hal_capture_fwup.cpp - the camera firmware-update request.
#include "hal_capture_fwup.h"

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "board.h"
#include "hal_capture.h"
#include "qv_capture_ioctl.h"

extern "C" int hal_capture_camera_fwup(int id, unsigned first, unsigned second)
{
    uint32_t arg[2] = {second, first};
    if (id >= 0 && id < HAL_CAPTURE_DEVICES && g_dev[id].fd > 0) {
        if (board_ioctl(g_dev[id].fd, VIDIOC_SET_CAMERA_FWUP, arg) < 0) {
            printf("222>>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_SET_CAMERA_FWUP failed!\n",
                   "hal_capture_camera_fwup", __LINE__);
            return -1;
        }
        return 0;
    }
    char path[32];
    snprintf(path, sizeof path, "/dev/video%d", id);
    const int fd = board_open(path, O_RDWR);
    if (fd < 0) {
        printf("[%s:%d] ERROR ::  CAMERA Driver Open : ID:%d, fd[%d]\n", "hal_capture_camera_fwup", __LINE__, id, fd);
        fflush(stdout);
        exit(1);
    }
    const int r = board_ioctl(fd, VIDIOC_SET_CAMERA_FWUP, arg);
    board_close(fd);
    if (r < 0) {
        printf("111>>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_SET_CAMERA_FWUP failed!\n",
               "hal_capture_camera_fwup", __LINE__);
        return -1;
    }
    return 0;
}
