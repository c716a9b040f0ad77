/*
 * hal_snapshot.h - hardware JPEG snapshots with the platform's JPU kit
 * (tcc_jpu_enc.h): the JPU registers mapped from "/dev/mem", the JPU clock
 * ("/dev/clockctrl"), the reserved regions of "/proc/pmap", one-frame
 * encoding from physical memory, and the snapshot and dump files.
 *
 * Nothing on the recorder's start-up path calls these.
 */
#ifndef HAL_SNAPSHOT_H
#define HAL_SNAPSHOT_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "hal_capture.h"
#include "tcc_jpu_enc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HAL_SNAPSHOT_FOLDER "snapshot"
#define HAL_SNAPSHOT_CARD "/mnt/SD0"
/* Where the JPU's registers are and how many bytes are mapped. */
#define HAL_JPU_REG_PHYS JPU_REG_PHYS_BASE
#define HAL_JPU_REG_SIZE JPU_REG_SIZE
/* The JPEG region when "/proc/pmap" does not name it. */
#define HAL_FB_JPEG_FORCED_BASE 0x8C600000u
#define HAL_FB_JPEG_FORCED_SIZE 0x800000u

/* The JPEG encoder configuration (564 bytes). */
typedef struct conf_enc_t {
    char m_InpFileName[256];
    char m_OutFileName[256];
    int32_t m_iTotalFrames;
    int32_t m_iWidth;
    int32_t m_iHeight;
    int32_t m_iFramesPerSecond;
    int32_t m_iRestartInterval;
    int32_t m_iRotMode;
    int32_t m_iYuvFormat;          /* JPU_SRC_* */
    int32_t m_bStoreOutFile;
    int32_t m_iEncQuality;
    int32_t m_bChromaInterleaved;
    int32_t m_iYUVWidth;           /* the input planes' size */
    int32_t m_iYUVHeight;
    int32_t m_iJpegSize;           /* out: bytes of the JPEG */
} conf_enc_t;

#ifdef __cplusplus
static_assert(sizeof(conf_enc_t) == 564, "JPEG encoder configuration");
static_assert(offsetof(conf_enc_t, m_iTotalFrames) == 512, "configuration numbers");
static_assert(offsetof(conf_enc_t, m_iJpegSize) == 560, "JPEG size");
#endif

/* Receives a finished JPEG: (channel, snapshot time, data, size). */
typedef int (*hal_jpeg_write_fn)(int channel, const time_t *when, const void *data, int size);

/* Maps the JPU registers and switches the JPU clock on: 0, or -1 (nothing left open). */
int hal_snapshot_ready(void);
/* Switches the JPU clock off and closes the clock device; returns -1. */
int hal_snapshot_clock_off(void);
/* Releases the JPU (clock, registers, "/dev/mem", the kit's handle) and
 * unmaps and closes the display multiplexer; returns 0. */
int hal_snapshot_deinit(void);
/* Base and size of a reserved region named in "/proc/pmap": 1 when found. */
int __pmap_get_info(const char *name, pmap_t *mem);
/* Encodes one frame at input_phys into the buffer at output_phys (mapped at
 * output_virt) and hands the JPEG to write (NULL: _hal_jpeg_file_write).
 * 0, the kit's error code, or -1. */
int _hal_snapshot_jpeg_encoder(int channel, conf_enc_t *conf, codec_addr_t input_phys, void *input_virt,
                               codec_addr_t output_phys, void *output_virt, hal_jpeg_write_fn write);
/* Writes a snapshot file "/mnt/SD0/snapshot/ch<channel>_0000_<UTC date>_<time>_000_0_S.jpg":
 * 0, or -1. */
int _hal_jpeg_file_write(int channel, const time_t *when, const void *data, int size);
/* The snapshot file's board path for a channel and a time (UTC); buf of at least 96 bytes. */
const char *hal_snapshot_file_path(char *buf, size_t size, int channel, time_t when);

/* Dump files "./dump_N.jpg" (type 1) and "./dump_N.yuv" (type 2). */
FILE *_hal_snapshot_file_open(int type);
int _hal_snapshot_file_write(FILE *fp, const void *data, int size, int count);
int _hal_snapshot_file_close(FILE *fp);

/* Back to the state at program start (a test's fresh program); releases
 * what is still open of the JPU. */
void hal_snapshot_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif /* HAL_SNAPSHOT_H */
