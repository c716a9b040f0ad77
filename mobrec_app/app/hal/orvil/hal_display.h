/*
 * hal_display.h - the display half of the capture hardware layer: the
 * recorder's side of the display multiplexer "/dev/qv_mux" (layout, source,
 * outputs, sizes, rotation, zoom, output pause), the framebuffer's colour
 * key and alpha blending, the LCD/TV switch, and stills copied through the
 * multiplexer into its mapped area.
 *
 * Every multiplexer request goes through the descriptor that capture device
 * 0 opened and published (g_mux_fd, v4l2.h); the framebuffer requests
 * through device 0's fb_fd0.  With either closed, a request is refused with
 * a message and the function returns -1.
 */
#ifndef HAL_DISPLAY_H
#define HAL_DISPLAY_H

#include <stdint.h>
#include <time.h>

#include "hal_capture.h"
#include "qv_mux.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Display status (hal_display_get_mode). */
#define DISPLAY_MODE_LCD_ON 0
#define DISPLAY_MODE_CVBS_ON 1
#define DISPLAY_MODE_OUT2_ON 2
#define DISPLAY_MODE_NONE 255          /* at start: no output chosen yet */

/* The layout of hal_display_change_mode: the PIP window. */
#define HAL_DISPLAY_PIP_X 480
#define HAL_DISPLAY_PIP_Y 0
#define HAL_DISPLAY_PIP_W 320
#define HAL_DISPLAY_PIP_H 240

/* Motion-detection parameters of the capture path (request 2304, 76 bytes). */
typedef struct motion_ioctl_param_t {
    uint32_t IMG_SIZE_H;
    uint32_t IMG_SIZE_V;
    uint32_t MB_SIZE_H;
    uint32_t MB_SIZE_V;
    uint32_t MB_CNT_X;
    uint32_t MB_CNT_Y;
    uint32_t FRM_NORMAL_GAP;
    uint32_t FRM_SLOW_GAP;
    uint32_t MB_SKIP_PIXEL_X;
    uint32_t MB_SKIP_PIXEL_Y;
    uint32_t MD_LEVEL_RATIO[6];
    uint32_t NIGHT_MODE_Y_VALUE;
    uint32_t NIGHT_MODE_CHECK;
    uint32_t NIGHT_MODE_RATIO;
} motion_ioctl_param_t;

/* Motion-detection switch (request 2305, 4 bytes). */
typedef struct motion_ioctl_default_t {
    uint8_t enable;
    uint8_t motion;
    uint8_t mode;
    uint8_t sensitive;
} motion_ioctl_default_t;

/* A JPEG unit as user space sees it (40 bytes): the first eight words are
 * the leading fields of mux_frame_unit_t. */
typedef struct JPEG_QUEUE_UNIT {
    int32_t ch;
    int32_t used;
    int32_t idx;
    uint32_t buf[3];
    uint32_t width;
    uint32_t height;
    int32_t timestamp[2];     /* seconds, microseconds */
} JPEG_QUEUE_UNIT;

#ifdef __cplusplus
static_assert(sizeof(motion_ioctl_param_t) == 76, "motion parameters");
static_assert(offsetof(motion_ioctl_param_t, MD_LEVEL_RATIO) == 40, "motion level ratios");
static_assert(offsetof(motion_ioctl_param_t, NIGHT_MODE_RATIO) == 72, "night ratio");
static_assert(sizeof(motion_ioctl_default_t) == 4, "motion switch");
static_assert(sizeof(JPEG_QUEUE_UNIT) == 40, "JPEG unit");
static_assert(offsetof(JPEG_QUEUE_UNIT, buf) == offsetof(mux_frame_unit_t, buf), "JPEG unit planes");
static_assert(offsetof(JPEG_QUEUE_UNIT, width) == offsetof(mux_frame_unit_t, width), "JPEG unit width");
static_assert(offsetof(JPEG_QUEUE_UNIT, height) == offsetof(mux_frame_unit_t, height), "JPEG unit height");
static_assert(offsetof(JPEG_QUEUE_UNIT, timestamp) == 32, "JPEG unit time");
#endif

/* ---- multiplexer control */
int hal_display_select_mode(int select_mode);           /* 1: decoder, else live; returns 1 */
int hal_display_change_mode(int displaymode, int change_mode);
int hal_display_set_display_size(int displaymode, int change_mode, display_size_t size);
int hal_display_change_mode_for_test(int displaymode, int change_mode, int width, int height);
int hal_display_enable_mux(int mode);
int hal_display_Lcd_onoff(int onoff);
int hal_display_decoder_sync_fps(int fps);               /* returns 1 */
int hal_display_mux_set_lcd_res(int width, int height);
int hal_display_mux_set_cvbs_res(int isPal);
int hal_display_mux_rotate(int rotate);
int hal_zoom_on(void);
int hal_zoom_off(void);
int hal_zoom_inout_mode(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2);
int hal_display_onoff_display(int change_onff);
int hal_display_get_mode(void);
int hal_display_Test(int change_onff);

/* ---- motion parameters of the capture path (the multiplexer ignores them) */
int hal_capture_motion_set_param(motion_ioctl_param_t *param);
int hal_capture_motion_set_ctrl(motion_ioctl_default_t *ctrl);
int hal_capture_motion_get_md(void);

/* ---- framebuffer blending */
int hal_display_alphablend_set_level(int level);
int hal_display_alphablend_set_onoff(int onoff);
int hal_display_alphablend_set_colorkey(int red, int green, int blue);

/* ---- stills through the multiplexer */
int _hal_sub_stream_mux_scale_capture(int channel, const HAL_RECT rects[2]);
/* The channel's buffer in the mapped area, or NULL when the still did not come. */
unsigned char *hal_sub_stream_mux_capture(int channel, const HAL_RECT rects[2]);
int hal_snapshot_mux_capture_forwifi_eachchannel(int dev, const HAL_RECT *first, const HAL_RECT *second);
int hal_snapshot_mux_capture_forwifi(int max_camera_channel, const HAL_RECT *first, const HAL_RECT *second);
int hal_snapshot_mux_capture(int snapshot, int max_camera_channel, const HAL_RECT *first, const HAL_RECT *second);
int hal_snapshot_set_mux_jpeg(int ch, int width, int height);
int hal_snapshot_preview_stop(int channel);    /* output on (769 with 0); returns 1 */
int hal_snapshot_preview_start(int channel);   /* output paused (769 with 1); returns 1 */

/* The snapshot time: seconds since 1970 when the last snapshot started. */
time_t hal_snapshot_get_time(void);
void hal_snapshot_set_time(time_t when);

/* Back to the state at program start (a test's fresh program). */
void hal_display_reset_state(void);
/* The waits between snapshot polls and after the JPU's set-up are slept
 * through this hook (tests shorten them); NULL restores the real sleep. */
void hal_display_set_sleep_hook(void (*sleep_ms)(int ms));
/* Sleeps ms milliseconds (through the hook when one is set). */
void hal_display_sleep_ms(int ms);

#ifdef __cplusplus
}
#endif

#endif /* HAL_DISPLAY_H */
