/*
 * qv_res.h - the encoder's resolution codes, one definition for the frame
 * stream header (`v_res`), the camera records and the device configuration.
 */
#pragma once

enum __RESOLUTION__ {
    RES_FHD = 0,    // 1920 x 1080
    RES_HD = 1,     // 1280 x 720
    RES_D1 = 2,     // 720 x 480 (PAL 720 x 576)
    RES_HD1 = 3,    // 720 x 240 (PAL 720 x 288)
    RES_CIF = 4,    // 360 x 360 (PAL 360 x 288)
    RES_WVGA = 5,   // 800 x 480
    RES_VGA = 6,    // 640 x 480
    MAX_RES = 7,
    RES_NONE = 255,
};
typedef enum __RESOLUTION__ QV_RESOLUTION;
