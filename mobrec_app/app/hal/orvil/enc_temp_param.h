/*
 * enc_temp_param.h - the per-channel encoder configuration the hardware layer
 * reads (records 0 and 1 the cameras' main streams, 2 and 3 their sub-streams).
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
    int32_t inputType;
    int32_t frameRate;
    int32_t resolution;
    int32_t isPal;
    int32_t subStream;
    int32_t bitRate;
    int32_t channel;
    HAL_RECT src;
    HAL_RECT dest;
    int32_t gop_count;
    int32_t snapshot;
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
static_assert(offsetof(ENC_INFO, src) == 28 && offsetof(ENC_INFO, gop_count) == 44, "ENC_INFO layout");
static_assert(sizeof(ENC_TEMP_PARAM) == 512, "ENC_TEMP_PARAM");
}
#endif

#endif /* ENC_TEMP_PARAM_H */
