/*
 * v4l2.h - opening the capture devices (device 0 with the display devices and
 * the display multiplexer's mapped area) and the capture streaming steps.
 */
#ifndef HAL_V4L2_H
#define HAL_V4L2_H

#include "hal_capture.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The display multiplexer's mapped area: two buffers of 4147200 bytes. */
#define QV_MUX_MAP_SIZE 8294400

/* The multiplexer descriptor and its mapped area (-1 and null until opened). */
extern int g_mux_fd;
extern unsigned char *psnapshot_buf;

void init_camera_data(CameraDevice *dev, int width, int height, int id);
void open_device(CameraDevice *dev, const char *path);
void camif_start_stream(CameraDevice *dev, int width, int height);
void camif_stop_stream(CameraDevice *dev);
void camif_set_resolution(CameraDevice *dev, int width, int height);
int camif_get_resolution(int fd, int *width, int *height);
void close_only_memoryOfdevice(CameraDevice *dev);
void close_device(CameraDevice *dev);

/* Back to the state at program start (a test's fresh program). */
void v4l2_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif /* HAL_V4L2_H */
