/*
 * qv_display_ioctl.h - the SoC's display devices as the hardware layer uses
 * them: the framebuffer "/dev/fb0" (its private codes beside the standard
 * screen-information requests of <linux/fb.h>), the overlay "/dev/overlay"
 * and the TV encoder "/dev/composite".  Requests are plain numbers.
 *
 * Shared by the recorder's hardware layer and the simulated display devices.
 */
#ifndef QV_DISPLAY_IOCTL_H
#define QV_DISPLAY_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "/dev/fb0" */
#define QV_FBIOGET_VSCREENINFO  0x4600u  /* struct fb_var_screeninfo */
#define QV_FBIOPUT_VSCREENINFO  0x4601u
#define QV_FBIOGET_FSCREENINFO  0x4602u  /* struct fb_fix_screeninfo */
#define QV_FBIOPAN_DISPLAY      0x4606u
#define TCC_LCDC_SET_OUTPUT     33u      /* int: 0 LCD, 2 composite */
#define TCC_LCD_ON              80u      /* no argument */
#define TCC_LCD_OFF             81u      /* no argument */
#define TCC_LCDC_VSYNC_ON       96u      /* int */
#define TCC_LCDC_VSYNC_OFF      97u      /* int */
#define TCC_FB_BOARD_REFRESH    9u       /* the front panel's board request, argument 0 */
#define QV_FB_SET_COLORKEY      0x2100u  /* QV_color */
#define QV_FB_ALPHA_ONOFF       0x2101u  /* int */
#define QV_FB_ALPHA_LEVEL       0x2102u  /* int */

/* "/dev/overlay" */
#define OVERLAY_SET_CONFIGURE   50u      /* overlay_config_t */
#define OVERLAY_SET_DISABLE     60u      /* no argument */

/* "/dev/composite" */
#define TCC_COMPOSITE_IOCTL_START   10u  /* TCC_COMPOSITE_START_TYPE */
#define TCC_COMPOSITE_IOCTL_UPDATE  20u  /* tcc_lcdc_image_update_extend */
#define TCC_COMPOSITE_IOCTL_END     30u  /* TCC_COMPOSITE_START_TYPE */

#define COMPOSITE_LCDC_0  0
#define COMPOSITE_LCDC_1  1
#define COMPOSITE_NTST_M  0
#define COMPOSITE_PAL_M   1

typedef struct QV_color {
    int32_t red;
    int32_t green;
    int32_t blue;
} QV_color;

typedef struct overlay_config {
    uint32_t sx;
    uint32_t sy;
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t transform;
} overlay_config_t;

typedef struct TCC_COMPOSITE_START_TYPE {
    uint8_t lcdc;   /* COMPOSITE_LCDC_0 / _1 */
    uint8_t mode;   /* COMPOSITE_NTST_M / COMPOSITE_PAL_M */
} TCC_COMPOSITE_START_TYPE;

typedef struct tcc_lcdc_image_update_extend {
    uint32_t Lcdc_layer;
    uint32_t enable;
    uint32_t Frame_width;
    uint32_t Frame_height;
    uint32_t Image_width;
    uint32_t Image_height;
    uint32_t offset_x;
    uint32_t offset_y;
    uint32_t addr0;
    uint32_t addr1;
    uint32_t addr2;
    uint32_t fmt;
    uint32_t on_the_fly;
    int32_t crop_top;
    int32_t crop_bottom;
    int32_t crop_left;
    int32_t crop_right;
    int32_t time_stamp;
    int32_t sync_time;
    uint32_t reserved[13];
} tcc_lcdc_image_update_extend;

#ifdef __cplusplus
#define QV_DISPLAY_ASSERT static_assert
#else
#define QV_DISPLAY_ASSERT _Static_assert
#endif
QV_DISPLAY_ASSERT(sizeof(QV_color) == 12, "colour key");
QV_DISPLAY_ASSERT(sizeof(overlay_config_t) == 24, "overlay configuration");
QV_DISPLAY_ASSERT(sizeof(TCC_COMPOSITE_START_TYPE) == 2, "composite start");
QV_DISPLAY_ASSERT(sizeof(tcc_lcdc_image_update_extend) == 128, "image update");
QV_DISPLAY_ASSERT(offsetof(tcc_lcdc_image_update_extend, fmt) == 44, "image format");
QV_DISPLAY_ASSERT(offsetof(tcc_lcdc_image_update_extend, crop_top) == 52, "image crop");
QV_DISPLAY_ASSERT(offsetof(tcc_lcdc_image_update_extend, sync_time) == 72, "image sync");

#ifdef __cplusplus
}
#endif

#endif /* QV_DISPLAY_IOCTL_H */
