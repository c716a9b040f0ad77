/*
 * qv_vpu_ioctl.h - the VPU devices' interface: "/dev/vpu_mgr" (the clock
 * for a picture size), "/dev/vpu_enc" (encoder channels, the frame queue)
 * and "/dev/vpu_dec" (decoder, bitstream buffer).
 *
 * Requests are plain numbers without direction or size encoding; the
 * argument is a pointer to the record named (integers too), or absent.
 * Records keep the board's layout with fixed-width fields.  Shared by the
 * recorder's hardware layer, the bring-up tool and the simulated drivers.
 */
#ifndef QV_VPU_IOCTL_H
#define QV_VPU_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------ requests */
/* "/dev/vpu_mgr" */
#define VPU_SET_CLK 10                  /* CONTENTS_INFO */
/* "/dev/vpu_enc" */
#define VPU_ENC_SET_PARAM 10            /* HAL_ENC_CH: all channel parameters */
#define VPU_ENC_WAIT 30                 /* none: block until new frames are queued */
#define VPU_ENC_START 31                /* HAL_ENC_CH */
#define VPU_ENC_STOP 32                 /* HAL_ENC_CH */
#define VPU_ENC_RESET 33                /* HAL_ENC_CH: the encoder and its frame queue */
#define VPU_ENC_MV_GET 34               /* int out: motion-vector detection result */
#define VPU_ENC_MV_SET 35               /* mv_param_t */
#define VPU_ENC_MV_START 36             /* none */
#define VPU_ENC_MV_STOP 37              /* none */
#define VPU_ENC_CHANGE_INFO 38          /* encoder_change_param: rates while encoding */
#define VPU_ENC_DEBUG 39                /* int: 1 on, else off */
#define VPU_ENC_AUDIO_PUSH 40           /* a PCM packet of the size set by 42 */
#define VPU_ENC_VIDEO_MODE 41           /* int: 0 NTSC, 1 PAL */
#define VPU_ENC_AUDIO_SIZE 42           /* int: bytes of one audio packet */
/* "/dev/vpu_dec" */
#define DEC_SET_CHANNEL_PARAM 11        /* cbx_dec_channel_param */
#define V_DECODER_BUFFER_QUARY 40       /* dec_quary_t out: where the next frame goes */
#define V_DECODER_STREAM_PUSH 41        /* int: frame size in bytes */
#define VDEC_START 42                   /* cbx_dec_control */
#define VDEC_STOP 43                    /* cbx_dec_control (all zero) */
#define VDEC_CLEAR 44                   /* none */
#define VDEC_DEBUG 45                   /* int: 1 on, else off */

#define VPU_ENC_CHANNEL_COUNT 5
#define VPU_ENC_QUEUE_MMAP_SIZE 0x2D00000u     /* 47,185,920 */
#define VPU_DEC_BITSTREAM_SIZE 5242880u

/* ------------------------------------------------------------ "/dev/vpu_mgr" */
typedef enum vputype {
    VPU_DEC = 0,
    VPU_DEC_EXT = 1,
    VPU_ENC = 2,
    VPU_ENC2 = 3,
    VPU_ENC3 = 4,
    VPU_ENC4 = 5,
} vputype;

typedef struct CONTENTS_INFO {
    uint32_t type;        /* vputype */
    uint32_t width;
    uint32_t height;
    uint32_t bitrate;
    uint32_t framerate;
    uint32_t isSWCodec;
} CONTENTS_INFO;

/* ------------------------------------------------------------ "/dev/vpu_enc" */
enum { ENC_TYPE_H264 = 0, ENC_TYPE_MPEG = 1, ENC_TYPE_MJPEG = 2, ENC_TYPE_YUV422 = 3 };

typedef struct encParam {
    int32_t enc_type;
    int32_t init_quant;
    int32_t max_quant;
    int32_t min_quant;
    int32_t frameRate;
    int32_t bitRate;       /* kbit/s */
    int32_t keyInterval;   /* frames from one key frame to the next */
    int32_t srcWidth;
    int32_t srcHeight;
    int32_t desWidth;
    int32_t desHeight;
    int32_t reserved[8];
} encParam;

typedef struct video_process {
    int32_t is_3DI;
    int32_t is_denoise;
    int32_t denoise_mode;
    int32_t reserved[4];
} video_process;

typedef struct cbx_enc_channel_param {
    int32_t channel;
    int32_t enabled;
    int32_t inputType;
    int32_t di_mode;
    encParam enc;
    video_process vp_param;
    int32_t reserved[8];
} cbx_enc_channel_param;

typedef struct HAL_ENC_CH {
    int32_t channel_cnt;
    cbx_enc_channel_param enc_param[VPU_ENC_CHANNEL_COUNT];
} HAL_ENC_CH;

typedef struct mv_param_t {
    uint32_t enable;
    uint32_t mv_vector_threshold;
    uint32_t noise_pattern_cnt;
    uint32_t mv_cnt;
    uint32_t width;
    uint32_t height;
    uint32_t channel;
} mv_param_t;

typedef struct encoder_change_param {
    uint32_t record_mode;
    uint32_t enable[4];
    uint32_t fps[4];
    uint32_t gop[4];
    uint32_t bitrate[4];
    uint32_t max_quant[4];
    uint32_t min_quant[4];
} encoder_change_param;

/* ------------------------------------------------------------ "/dev/vpu_dec" */
enum { DEC_OUTPUT_COLOR_YUV420 = 4, DEC_OUTPUT_COLOR_YUV422 = 5 };
enum {
    SCALE_RGB888 = 0,
    SCALE_RGB565 = 1,
    SCALE_H264_YUV420_MODE0 = 2,
    SCALE_H264_YUV420_MODE1 = 3,
    SCALE_YUV444 = 4,
    SCALE_YUV422 = 5,
    SCALE_MP4_YUV420_MODE0 = 6,
    SCALE_MP4_YUV420_MODE1 = 7,
};

typedef struct DecParam {
    int32_t output_type;
    int32_t reserved[2];
} DecParam;

typedef struct ScalerParam {
    int32_t src_fmt;
    int32_t dst_fmt;
    int32_t scale_mode;
    int32_t reserved[8];
} ScalerParam;

typedef struct cbx_dec_channel_param {
    int32_t dec_type;     /* 0 = H.264 */
    int32_t channel;
    DecParam dec_param;
    ScalerParam scl_param;
    int32_t reserved[8];
} cbx_dec_channel_param;

typedef struct cbx_dec_dim {
    int32_t width;
    int32_t height;
} cbx_dec_dim;

typedef struct cbx_dec_win {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} cbx_dec_win;

typedef struct cbx_dec_control {
    struct {
        cbx_dec_dim dim;
        cbx_dec_win win;
        int32_t bs_rate;
        int32_t reserved[2];
    } src;
    struct {
        cbx_dec_win win;
        int32_t is_display;
        int32_t display_rate;
        int32_t reserved[2];
    } dst;
} cbx_dec_control;

typedef struct dec_quary_t {
    int32_t write_idx;
} dec_quary_t;

#ifdef __cplusplus
#define QV_VPU_ASSERT static_assert
#else
#define QV_VPU_ASSERT _Static_assert
#endif
QV_VPU_ASSERT(sizeof(CONTENTS_INFO) == 24, "CONTENTS_INFO");
QV_VPU_ASSERT(sizeof(encParam) == 76, "encParam");
QV_VPU_ASSERT(sizeof(video_process) == 28, "video_process");
QV_VPU_ASSERT(sizeof(cbx_enc_channel_param) == 152, "cbx_enc_channel_param");
QV_VPU_ASSERT(offsetof(cbx_enc_channel_param, enc) == 16 && offsetof(cbx_enc_channel_param, vp_param) == 92 &&
                  offsetof(cbx_enc_channel_param, reserved) == 120,
              "cbx_enc_channel_param layout");
QV_VPU_ASSERT(offsetof(encParam, keyInterval) == 24 && offsetof(encParam, desHeight) == 40, "encParam layout");
QV_VPU_ASSERT(sizeof(HAL_ENC_CH) == 764, "HAL_ENC_CH");
QV_VPU_ASSERT(offsetof(HAL_ENC_CH, enc_param) == 4, "HAL_ENC_CH layout");
QV_VPU_ASSERT(sizeof(mv_param_t) == 28, "mv_param_t");
QV_VPU_ASSERT(sizeof(encoder_change_param) == 100, "encoder_change_param");
QV_VPU_ASSERT(offsetof(encoder_change_param, fps) == 20 && offsetof(encoder_change_param, min_quant) == 84,
              "encoder_change_param layout");
QV_VPU_ASSERT(sizeof(cbx_dec_channel_param) == 96, "cbx_dec_channel_param");
QV_VPU_ASSERT(sizeof(cbx_dec_control) == 68, "cbx_dec_control");
QV_VPU_ASSERT(offsetof(cbx_dec_control, dst) == 36, "cbx_dec_control layout");
QV_VPU_ASSERT(sizeof(dec_quary_t) == 4, "dec_quary_t");
#undef QV_VPU_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* QV_VPU_IOCTL_H */
