/*
 * qv_mux.h - the display multiplexer's interface: the frame record the
 * capture and decoder drivers hand in, the argument records and request
 * numbers of "/dev/qv_mux", and the layout of its mapped area.
 *
 * Shared by the kernel module and by user space (C and C++): fixed-width
 * fields only, little-endian, sizes and offsets asserted below.  Requests
 * are plain numbers (no direction or size encoding); the argument is a
 * pointer to the record named beside each request.
 */
#ifndef QV_MUX_H
#define QV_MUX_H

#include <linux/types.h>

#define QV_MUX_DEV_PATH "/dev/qv_mux"
#define QV_MUX_PROC_PATH "/proc/mux_message"
#define QV_MUX_MAJOR 217
#define QV_MUX_MINOR 1

/* The mapped area: two buffers of 1920 x 1080 x 2 bytes. */
#define QV_MUX_BUFFER_SIZE 4147200u
#define QV_MUX_AREA_SIZE (2u * QV_MUX_BUFFER_SIZE)
/* Motion images: 160 x 120 planar YUV 4:2:0; front (channel 2) at 0, rear
 * (channel 1) at QV_MUX_BUFFER_SIZE. */
#define QV_MUX_MOTION_WIDTH 160u
#define QV_MUX_MOTION_HEIGHT 120u
#define QV_MUX_MOTION_U_OFFSET 19200u
#define QV_MUX_MOTION_V_OFFSET 24000u
#define QV_MUX_MOTION_SIZE 28800u
#define QV_MUX_FRONT_MOTION_OFFSET 0u
#define QV_MUX_REAR_MOTION_OFFSET QV_MUX_BUFFER_SIZE
/* The lane image: (lcd_width / 2) x (lcd_height / 2) planar YUV 4:2:0 at 0. */
#define QV_MUX_LANE_OFFSET 0u
/* Largest snapshot copy. */
#define QV_MUX_SNAP_MAX_WIDTH 1920u
#define QV_MUX_SNAP_MAX_HEIGHT 1080u

/* Channel ids of the frame records. */
#define QV_MUX_CH_DECODER 0
#define QV_MUX_CH_REAR 1
#define QV_MUX_CH_FRONT 2
#define QV_MUX_CHANNELS 4

/* The frame record (148 bytes): planar YUV 4:2:0 at physical addresses. */
typedef struct mux_frame_unit {
    __s32 ch;           /* channel id 0..3 */
    __s32 used;         /* carried, not read */
    __s32 idx;          /* carried, not read */
    __u32 buf[3];       /* Y, U (Cb), V (Cr) physical addresses; Y 0: empty */
    __u32 width;        /* pixels */
    __u32 height;       /* lines; 1088 is shown as 1080 */
    __u8 rest[116];     /* the capture and decoder drivers' own */
} mux_frame_unit_t;

#define MUX_DISP_MODE_FULL 0
#define MUX_DISP_MODE_PIP 1

/* Layout (request 512): the picture-in-picture window in output pixels. */
typedef struct mux_disp {
    __u8 mode;          /* MUX_DISP_MODE_FULL or MUX_DISP_MODE_PIP */
    __u8 full_ch;
    __u8 pip_ch;
    __u8 pad;
    __u32 pip_x;
    __u32 pip_y;
    __u32 pip_width;
    __u32 pip_height;
} mux_disp_t;

typedef struct display_size {
    __u16 x;
    __u16 y;
    __u16 width;
    __u16 height;
} display_size_t;

/* Requests 263, 264 and 768 take two: the source rectangle, then the target.
 * (The recorder's hardware layer declares the same record.) */
#ifndef HAL_RECT_DEFINED
#define HAL_RECT_DEFINED
typedef struct HAL_RECT {
    __u16 x;
    __u16 y;
    __u16 w;
    __u16 h;
} HAL_RECT;
#endif

/* Requests of "/dev/qv_mux" and their arguments. */
#define IOCTL_SET_MUX_LIVE 256            /* none */
#define IOCTL_SET_MUX_DEC 257             /* none */
#define IOCTL_SET_MUX_JPEG 258            /* mux_frame_unit_t[4] */
#define IOCTL_GET_MUX_JPEG_READY 259      /* int: expected mask in, ready mask out */
#define IOCTL_SET_MUX_FPS 260             /* int, 1..60 */
#define IOCTL_SET_MUX_JPEG_COPY 261       /* int (read, not used) */
#define IOCTL_GET_MUX_JPEG_COPY 262       /* int out: 1 when the copy is done */
#define IOCTL_SET_MUX_JPEG_SNAP_RECT 263  /* HAL_RECT[2] */
#define IOCTL_SET_MUX_JPEG_ZOOM 264       /* HAL_RECT[2] */
#define IOCTL_SET_MUX_DISP 512            /* mux_disp_t */
#define IOCTL_SET_MUX_DISP_FULL 513       /* display_size_t */
#define IOCTL_SET_MUX_DISP_PIP 514        /* display_size_t */
#define IOCTL_SET_MUX_RESERVED 515        /* none */
#define IOCTL_SET_MUX_ZOOM 768            /* HAL_RECT[2]; all sizes 0: zoom off */
#define IOCTL_SET_MUX_OUTPUT_PAUSE 769    /* int: non-zero pauses */
#define IOCTL_SET_MUX_ZOOMOUT 770         /* none */
#define IOCTL_SET_MUX_LCD_ONOFF 1024      /* int */
#define IOCTL_SET_MUX_CVBS_ONOFF 1025     /* int */
#define IOCTL_SET_MUX_OUT2_ONOFF 1026     /* int (not handled) */
#define IOCTL_SET_MUX_DISP_ONOFF 1027     /* int */
#define IOCTL_SET_MUX_ROTATE 1280         /* int: 0..3 = 0, 90, 180, 270 degrees */
#define IOCTL_SET_MUX_CVBS_RES 1536       /* display_size_t (width, height) */
#define IOCTL_SET_MUX_LCD_RES 1537        /* display_size_t (width, height) */
#define IOCTL_SET_MUX_GUI_ROTATE 1792     /* display_size_t (x, y, width, height) */
#define IOCTL_SET_MUX_DEBUG_MSG 2048      /* int */
#define IOCTL_SET_MUX_MOTION_PARAM 2304   /* not handled */
#define IOCTL_SET_MUX_MOTION_CTRL 2305    /* not handled */
#define IOCTL_GET_MUX_MOTION_MD 2306      /* not handled */
#define IOCTL_CLR_MUX_ALGO_IMAGE 2321     /* none */
#define IOCTL_GET_MUX_ALGO_IMAGE 2322     /* int out */
#define IOCTL_CLR_MUX_MOTION_FRONT 2325   /* none */
#define IOCTL_GET_MUX_MOTION_FRONT 2326   /* int out */
#define IOCTL_CLR_MUX_MOTION_REAR 2327    /* none */
#define IOCTL_GET_MUX_MOTION_REAR 2328    /* int out */

/* Requests of the "fbrefresh" misc device. */
#define FBREFRESH_CONTINUOUS_OFF 2561
#define FBREFRESH_CONTINUOUS_ON 2562

#ifdef __cplusplus
#define QV_MUX_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QV_MUX_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
QV_MUX_ASSERT(sizeof(mux_frame_unit_t) == 148, "mux_frame_unit_t is 148 bytes");
QV_MUX_ASSERT(__builtin_offsetof(mux_frame_unit_t, buf) == 12, "buf at 12");
QV_MUX_ASSERT(__builtin_offsetof(mux_frame_unit_t, width) == 24, "width at 24");
QV_MUX_ASSERT(__builtin_offsetof(mux_frame_unit_t, height) == 28, "height at 28");
QV_MUX_ASSERT(__builtin_offsetof(mux_frame_unit_t, rest) == 32, "rest at 32");
QV_MUX_ASSERT(sizeof(mux_disp_t) == 20, "mux_disp_t is 20 bytes");
QV_MUX_ASSERT(__builtin_offsetof(mux_disp_t, pip_x) == 4, "pip_x at 4");
QV_MUX_ASSERT(__builtin_offsetof(mux_disp_t, pip_height) == 16, "pip_height at 16");
QV_MUX_ASSERT(sizeof(display_size_t) == 8, "display_size_t is 8 bytes");
QV_MUX_ASSERT(sizeof(HAL_RECT) == 8, "HAL_RECT is 8 bytes");
QV_MUX_ASSERT(__builtin_offsetof(HAL_RECT, h) == 6, "HAL_RECT h at 6");
#undef QV_MUX_ASSERT

#endif
