/*
 * enc_temp_param.h - the per-channel encoder configuration built by the
 * encoder control and read by the hardware layer, the record threads, the
 * overlay and the writers (records 0 and 1 the cameras' main streams, 2 and 3
 * their sub-streams; 4 to 7 unused).  All fields 32-bit signed except the
 * rectangles (16-bit x, y, w, h).
 */
#ifndef ENC_TEMP_PARAM_H
#define ENC_TEMP_PARAM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef HAL_RECT_DEFINED
#define HAL_RECT_DEFINED
typedef struct HAL_RECT {
    uint16_t x;
    uint16_t y;
    uint16_t w;
    uint16_t h;
} HAL_RECT;
#endif

#ifndef ENC_TEMP_PARAM_DEFINED
#define ENC_TEMP_PARAM_DEFINED
typedef struct ENC_INFO {
    int32_t inputType;    /* 0, or for D1 the PAL flag */
    int32_t frameRate;    /* frames per second */
    int32_t resolution;   /* resolution code */
    int32_t isPal;        /* 1 = PAL */
    int32_t subStream;    /* the configured sub-stream switch */
    int32_t bitRate;      /* kbit/s, as handed to the encoder driver */
    int32_t channel;      /* not set */
    HAL_RECT src;         /* source picture, at (0, 0) */
    HAL_RECT dest;        /* encoded picture, at (0, 0) */
    int32_t gop_count;    /* GOP length in frames (= frameRate) */
    int32_t snapshot;     /* the device configuration's snapShot byte */
    int32_t init_quant;
    int32_t min_quant;
    int32_t max_quant;
} ENC_INFO;

typedef struct ENC_TEMP_PARAM {
    ENC_INFO enc_info[8];
} ENC_TEMP_PARAM;
#endif

#ifdef __cplusplus
static_assert(sizeof(HAL_RECT) == 8, "HAL_RECT");
static_assert(sizeof(ENC_INFO) == 64, "ENC_INFO");
static_assert(offsetof(HAL_RECT, y) == 2 && offsetof(HAL_RECT, w) == 4 && offsetof(HAL_RECT, h) == 6, "HAL_RECT layout");
static_assert(offsetof(ENC_INFO, frameRate) == 4 && offsetof(ENC_INFO, resolution) == 8 &&
                  offsetof(ENC_INFO, isPal) == 12 && offsetof(ENC_INFO, subStream) == 16 &&
                  offsetof(ENC_INFO, bitRate) == 20 && offsetof(ENC_INFO, channel) == 24 &&
                  offsetof(ENC_INFO, src) == 28 && offsetof(ENC_INFO, dest) == 36 &&
                  offsetof(ENC_INFO, gop_count) == 44 && offsetof(ENC_INFO, snapshot) == 48 &&
                  offsetof(ENC_INFO, init_quant) == 52 && offsetof(ENC_INFO, min_quant) == 56 &&
                  offsetof(ENC_INFO, max_quant) == 60,
              "ENC_INFO layout");
static_assert(sizeof(ENC_TEMP_PARAM) == 512, "ENC_TEMP_PARAM");
}
#endif

#endif /* ENC_TEMP_PARAM_H */
