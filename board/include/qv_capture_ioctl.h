/*
 * qv_capture_ioctl.h - the capture drivers' interface ("/dev/video0".."3").
 *
 * The board is a 32-bit ARM machine: the standard V4L2 requests keep the
 * board's numbers (their size field is the 32-bit record size) and the
 * records below keep the board's layout with fixed-width fields, so that
 * the same numbers and records serve the board and the simulated board.
 * Records that carry a pointer into the caller's memory (OSD strips, side
 * data) have a pointer-sized field: 4 bytes on the board, 8 on a 64-bit host.
 *
 * Shared by the recorder's hardware layer and the simulated capture driver.
 */
#ifndef QV_CAPTURE_IOCTL_H
#define QV_CAPTURE_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------ standard requests
 * (the board's numbers; <linux/videodev2.h> of a 64-bit host has others, so
 * it is not included where these are used) */
#ifdef __LINUX_VIDEODEV2_H
#error "qv_capture_ioctl.h replaces <linux/videodev2.h>"
#endif
#define VIDIOC_G_FMT     0xC0CC5604u
#define VIDIOC_S_FMT     0xC0CC5605u
#define VIDIOC_REQBUFS   0xC0145608u
#define VIDIOC_QUERYBUF  0xC0445609u
#define VIDIOC_QBUF      0xC044560Fu
#define VIDIOC_STREAMON  0x40045612u
#define VIDIOC_STREAMOFF 0x40045613u

#define QV_V4L2_BUF_TYPE_VIDEO_CAPTURE 1u
#define QV_V4L2_MEMORY_MMAP            1u
#define QV_V4L2_FIELD_INTERLACED       4u
#define QV_V4L2_PIX_FMT_YVU420         0x32315659u /* 'YV12' */

/* ------------------------------------------------------------ driver-private requests */
#define VIDIOC_USER_JPEG_CAPTURE   0xC00456C1u /* 'V' 193, int */
#define VIDIOC_USER_SET_OSD0       0xC01856CAu /* 'V' 202, camera_osd_t: record OSD slot 0 */
#define VIDIOC_USER_SET_GPS_DATA   0xC00C56CBu /* 'V' 203, camera_data_t */
#define VIDIOC_USER_SET_GSENSOR    0xC00C56CCu /* 'V' 204, camera_data_t */
#define VIDIOC_USER_SET_CROP       0xC00856CFu /* 'V' 207, camera_frame_t */
#define VIDIOC_USER_DEBUG          0xC00456D0u /* 'V' 208, int (1 on) */
#define VIDIOC_USER_SENSOR_RESET   0xC00456D1u /* 'V' 209, int */
#define VIDIOC_USER_SET_OSD1       0xC01856D3u /* 'V' 211, camera_osd_t */
#define VIDIOC_USER_SET_OSD2       0xC01856D5u /* 'V' 213, camera_osd_t */
#define VIDIOC_USER_SET_OSD3       0xC01856D7u /* 'V' 215, camera_osd_t */
#define VIDIOC_USER_GET_FPS        0xC00456D8u /* 'V' 216, int out */
#define VIDIOC_SET_CAMERA_FWUP     0xC00856DAu /* 'V' 218, two u32: second value, first value */
#define VIDIOC_USER_CAMERA_RESET   0xC00456DBu /* 'V' 219, int */

/* ------------------------------------------------------------ standard records (board layout) */
typedef struct v4l2_pix_format32 {
    uint32_t width;
    uint32_t height;
    uint32_t pixelformat;
    uint32_t field;
    uint32_t bytesperline;
    uint32_t sizeimage;
    uint32_t colorspace;
    uint32_t priv;
} v4l2_pix_format32_t;

typedef struct v4l2_format32 {
    uint32_t type;
    union {
        v4l2_pix_format32_t pix;
        uint8_t raw_data[200];
    } fmt;
} v4l2_format32_t;

typedef struct v4l2_requestbuffers32 {
    uint32_t count;
    uint32_t type;
    uint32_t memory;
    uint32_t reserved[2];
} v4l2_requestbuffers32_t;

typedef struct v4l2_buffer32 {
    uint32_t index;
    uint32_t type;
    uint32_t bytesused;
    uint32_t flags;
    uint32_t field;
    uint32_t timestamp_sec;
    uint32_t timestamp_usec;
    uint8_t timecode[16];
    uint32_t sequence;
    uint32_t memory;
    uint32_t m_offset;       /* union m: the buffer's offset for mmap */
    uint32_t length;
    uint32_t input;
    uint32_t reserved;
} v4l2_buffer32_t;

typedef struct v4l2_capability32 {
    uint8_t driver[16];
    uint8_t card[32];
    uint8_t bus_info[32];
    uint32_t version;
    uint32_t capabilities;
    uint32_t reserved[4];
} v4l2_capability32_t;

typedef struct v4l2_streamparm32 {
    uint32_t type;
    uint8_t raw_data[200];
} v4l2_streamparm32_t;

/* ------------------------------------------------------------ private records */
/* A record OSD strip: planar YUV 4:2:0 of width x height at (off_x, off_y)
 * of the recorded picture; the driver copies it when the request comes. */
typedef struct camera_osd {
    uint32_t enable;
    uint32_t off_x;
    uint32_t off_y;
    uint32_t width;
    uint32_t height;
    const void *data;
} camera_osd_t;

/* Side data (GPS record, G-sensor record) the driver stamps into frames. */
typedef struct camera_data {
    uint32_t enable;
    uint32_t length;
    const void *data;
} camera_data_t;

/* The capture window. */
typedef struct camera_frame {
    uint16_t x;
    uint16_t y;
    uint16_t w;
    uint16_t h;
} camera_frame_t;

#ifdef __cplusplus
#define QV_CAPTURE_ASSERT static_assert
#else
#define QV_CAPTURE_ASSERT _Static_assert
#endif
QV_CAPTURE_ASSERT(sizeof(v4l2_pix_format32_t) == 32, "pix format");
QV_CAPTURE_ASSERT(sizeof(v4l2_format32_t) == 204, "VIDIOC_S_FMT size");
QV_CAPTURE_ASSERT(offsetof(v4l2_format32_t, fmt) == 4, "format union");
QV_CAPTURE_ASSERT(sizeof(v4l2_requestbuffers32_t) == 20, "VIDIOC_REQBUFS size");
QV_CAPTURE_ASSERT(sizeof(v4l2_buffer32_t) == 68, "VIDIOC_QUERYBUF size");
QV_CAPTURE_ASSERT(offsetof(v4l2_buffer32_t, sequence) == 44, "buffer sequence");
QV_CAPTURE_ASSERT(offsetof(v4l2_buffer32_t, m_offset) == 52, "buffer offset");
QV_CAPTURE_ASSERT(offsetof(v4l2_buffer32_t, length) == 56, "buffer length");
QV_CAPTURE_ASSERT(sizeof(v4l2_capability32_t) == 104, "capability");
QV_CAPTURE_ASSERT(sizeof(v4l2_streamparm32_t) == 204, "stream parameters");
QV_CAPTURE_ASSERT(offsetof(camera_osd_t, data) == (sizeof(void *) == 4 ? 20 : 24), "osd data");
QV_CAPTURE_ASSERT(sizeof(camera_osd_t) == (sizeof(void *) == 4 ? 24 : 32), "osd size");
QV_CAPTURE_ASSERT(offsetof(camera_data_t, data) == 8, "side data pointer");
QV_CAPTURE_ASSERT(sizeof(camera_data_t) == (sizeof(void *) == 4 ? 12 : 16), "side data size");
QV_CAPTURE_ASSERT(sizeof(camera_frame_t) == 8, "crop size");

#ifdef __cplusplus
}
#endif

#endif /* QV_CAPTURE_IOCTL_H */
