/*
 * tcc_jpu_enc.h - the platform's JPEG encoder kit (the JPU library): one
 * entry point, TCC_JPU_ENC(operation, handle, param1, param2).
 *
 *   JPU_ENC_INIT    (0)   param1 jpu_enc_init_t *, param2 jpu_enc_initial_info_t *
 *                         (may be NULL); *handle receives the encoder handle
 *   JPU_ENC_ENCODE  (18)  param1 jpu_enc_input_t *, param2 jpu_enc_output_t *
 *   JPU_ENC_CLOSE   (32)  no parameters; the handle is released
 *
 * The kit drives the JPU through its registers, which the caller maps from
 * "/dev/mem" (JPU_REG_PHYS_BASE, JPU_REG_SIZE bytes) and hands in at
 * initialisation; the JPU clock must be on ("/dev/clockctrl").  Pictures and
 * the bitstream buffer are given by physical address (the JPU reads and
 * writes memory directly); the bitstream buffer's virtual address comes back
 * with the output so that the caller reads the JPEG from its own mapping.
 *
 * Shared by the recorder's hardware layer and the simulated kit.  In-process
 * records: nothing here crosses a device or a file.
 */
#ifndef TCC_JPU_ENC_H
#define TCC_JPU_ENC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The JPU's registers and its clock. */
#define JPU_REG_PHYS_BASE 0x75300000u
#define JPU_REG_SIZE 8192u
#define JPU_CLOCK_DEVICE "/dev/clockctrl"
#define CLKCTRL_JPU_DISABLE 112u      /* "/dev/clockctrl": JPU clock off (no argument) */
#define CLKCTRL_JPU_ENABLE 113u       /* JPU clock on (no argument) */

/* Registers the kit reads and writes (byte offsets in the register block). */
#define JPU_REG_PRODUCT_ID 0x000u     /* reads JPU_PRODUCT_ID */
#define JPU_REG_STATUS 0x004u         /* 0 idle, 1 encoding */
#define JPU_REG_FRAME_COUNT 0x008u    /* frames encoded since power-on */
#define JPU_REG_BITSTREAM_SIZE 0x00Cu /* bytes of the last bitstream */
#define JPU_REG_PIC_SIZE 0x010u       /* width << 16 | height of the last picture */
#define JPU_PRODUCT_ID 0x4A505530u    /* "JPU0" */

/* Operations. */
#define JPU_ENC_INIT 0
#define JPU_ENC_ENCODE 18
#define JPU_ENC_CLOSE 32

/* Results. */
#define JPU_RET_OK 0
#define JPU_RET_FAILURE 1                /* the JPU did not finish (interrupt wait failed) */
#define JPU_RET_INVALID_HANDLE 2
#define JPU_RET_INVALID_PARAM 3
#define JPU_RET_INVALID_COMMAND 4
#define JPU_RET_HW_NOT_READY 5           /* no register mapping, or the clock is off */
#define JPU_RET_BITSTREAM_FULL 6         /* the JPEG does not fit the bitstream buffer */
#define JPU_RET_INVALID_MEMORY 7         /* a plane or the buffer is not in the JPU's memory */
#define JPU_RET_NOT_SUPPORTED 8          /* rotation or interleave the kit does not do */

/* Source formats (m_iSourceFormat). */
#define JPU_SRC_YUV420 0     /* Y, U = Y + n, V = U + n / 4 */
#define JPU_SRC_YUV422 1     /* horizontal 2:1: Y, U = Y + n, V = U + n / 2 */
#define JPU_SRC_YUV422V 2    /* vertical 2:1: V first, U = V + n / 2, Y = V + n */
#define JPU_SRC_YUV444 3     /* Y, U = Y + n, V = U + n */
#define JPU_SRC_YUV400 4     /* luma only (U and V unused) */

typedef uintptr_t codec_addr_t;   /* a physical or a virtual address */
typedef intptr_t codec_handle_t;

typedef struct jpu_enc_init_t {
    codec_addr_t m_RegBaseVirtualAddr;  /* the mapped JPU registers */
    int m_iSourceFormat;                /* JPU_SRC_* */
    int m_iPicWidth;
    int m_iPicHeight;
    int m_iRestartInterval;             /* MCUs between restart markers; 0 none */
    int m_iRotMode;                     /* 0: none (the only mode) */
    int m_iEncQuality;                  /* quality level 1 (smallest) .. 10 (best) */
    int m_bCbCrInterleaveMode;          /* 4:2:0 only: Cb Cr interleaved in the U plane */
    codec_addr_t m_BitstreamBufAddr[2]; /* the bitstream buffer: [0] physical, [1] virtual */
    int m_iBitstreamBufSize;
    void *(*m_Memcpy)(void *, const void *, size_t);
    void *(*m_Memset)(void *, int, size_t);
    int (*m_Interrupt)(void);           /* waits for the JPU's interrupt: non-zero when it came */
} jpu_enc_init_t;

typedef struct jpu_enc_initial_info_t {
    int m_iMinFrameBufferCount;
    int m_iMinFrameBufferSize;
} jpu_enc_initial_info_t;

typedef struct jpu_enc_input_t {
    codec_addr_t m_PicYAddr;            /* physical plane addresses */
    codec_addr_t m_PicCbAddr;
    codec_addr_t m_PicCrAddr;
    codec_addr_t m_BitstreamBufferAddr[2];  /* [0] physical, [1] virtual */
    int m_iBitstreamBufferSize;
} jpu_enc_input_t;

typedef struct jpu_enc_output_t {
    codec_addr_t m_BitstreamOut[2];     /* [0] physical, [1] virtual start of the JPEG */
    int m_iBitstreamOutSize;            /* bytes of the JPEG, SOI to EOI */
    int m_iHeaderOutSize;               /* bytes before the entropy-coded data */
} jpu_enc_output_t;

int TCC_JPU_ENC(int Op, codec_handle_t *pHandle, void *pParam1, void *pParam2);

#ifdef __cplusplus
}
#endif

#endif /* TCC_JPU_ENC_H */
