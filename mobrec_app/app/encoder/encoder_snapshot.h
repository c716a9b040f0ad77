/*
 * encoder_snapshot.h - the recorder's snapshot front end.
 *
 * The control loop's capture commands only raise the snapshot request flag
 * (apo_jpeg_snapshot_capture_start): nothing reads it, so no picture is
 * taken and no file written.  The snapshot thread on message type 2100, the
 * picture buffer, the finished-picture callback and the per-channel picture
 * rings exist only after EncoderSnapshotOpen, which the recorder does not
 * call; the JPEG encoding, the multiplexer's snapshot buffer and the file
 * names are the hardware layer's (hal_snapshot.h, hal_display.h).
 */
#ifndef ENCODER_SNAPSHOT_H
#define ENCODER_SNAPSHOT_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "capture_mutex.h"

#define JPEG_RING_SLOTS 15
#define JPEG_SLOT_SIZE 40960
/* The picture buffer: the JPEG encoder's bitstream buffer at 30 frames/s. */
#define SNAPSHOT_BUFFER_SIZE 1024000

/* Two rings of encoded pictures: channel 0, and every other channel. */
typedef struct JPEG_BUFFER {
    uint32_t indx;                                   /* next slot */
    uint32_t size[JPEG_RING_SLOTS];
    uint8_t buff[JPEG_RING_SLOTS][JPEG_SLOT_SIZE];
    uint32_t indx1;
    uint32_t size1[JPEG_RING_SLOTS];
    uint8_t buff1[JPEG_RING_SLOTS][JPEG_SLOT_SIZE];
} JPEG_BUFFER;

static_assert(sizeof(JPEG_BUFFER) == 1228928, "JPEG_BUFFER size");
static_assert(offsetof(JPEG_BUFFER, size) == 4 && offsetof(JPEG_BUFFER, buff) == 64 &&
                  offsetof(JPEG_BUFFER, indx1) == 614464 && offsetof(JPEG_BUFFER, size1) == 614468 &&
                  offsetof(JPEG_BUFFER, buff1) == 614528,
              "JPEG_BUFFER layout");

typedef int (*snapshot_callback_fn)(uint8_t *buff, int size);

typedef struct QV_SNAPSHOT {
    int flag;
    int count;
    pthread_mutex_t mutex;
    pthread_cond_t cond;       /* not used */
    int quality;
    int size;                  /* bytes of the last picture */
    uint8_t *snapShotBuff;     /* SNAPSHOT_BUFFER_SIZE bytes once opened */
    snapshot_callback_fn callback;
} QV_SNAPSHOT;

/* The snapshot request flag: 1 = requested. */
void SetCaptureSnapshot(int snapshot_mode);
int GetCaptureSnapshot(void);

/* The control loop's snapshot command: raises the flag (cleared again only
 * if the double shot took a picture, which it never does).  0. */
int apo_jpeg_snapshot_capture_start(int snapshot, int front);
int EncoderSnapshotBlitDoubleShot(void);   /* 0: no picture */
int EncoderSnapshotBlitSingleShot(void);   /* 0, after "Unsupported Capture Function" */
int EncoderSnapshotBlitMultiShot(int x, int count);   /* the single shot count times; 1 */
/* The hardware layer's snapshot preview of every camera channel; 0. */
int EncoderSnapshotPreviewStart(void);
int EncoderSnapshotPreviewStop(void);

/* Prepares the JPEG encoder (no callback, the given restart interval),
 * allocates the picture buffer and starts t_proc_jpeg_snapshot_loop: 1, or
 * 0 when the encoder or the buffer cannot be had. */
int EncoderSnapshotOpen(int x, int y, int restartInterval);
/* Ends the thread (woken with {2100, 2101} and joined, when it was
 * started; otherwise the pending type-2100 messages are drained) and frees
 * the picture buffer.  1. */
int EncoderSnapshotClose(void);
void *t_proc_jpeg_snapshot_loop(void *arg);

/* {2100, 2100} / {2100, 2101}: the send's result (0, or -1 logged). */
int jpeg_snapshot_capture_start(void);
int jpeg_snapshot_capture_end(void);

/* Copies a finished picture into the picture buffer: 1, or 0 without
 * buffer, size or data, or when it is larger than the buffer (the previous
 * size is kept). */
int EncoderSnapshotProcCallBack(uint8_t *buff, int size);
/* Stores a picture in the channel's ring (channel 0, or the other ring)
 * and advances it, back to slot 0 after slot 14: 0, or -1 (nothing stored)
 * without rings or data, or for a picture larger than a slot. */
int __file_write(int channel, int x, const void *p_source, int size);

/* ------------------------------------------------------------ tests */

/* The module's state. */
const QV_SNAPSHOT *snapshot_state(void);
/* The rings (null until snapshot_alloc_for_test, which also allocates
 * the picture buffer as EncoderSnapshotOpen does). */
JPEG_BUFFER *snapshot_rings(void);
int snapshot_alloc_for_test(void);
/* Back to the state at program start: rings and buffer freed, flag 0. */
void snapshot_reset_for_test(void);
/* 1 while the snapshot thread runs. */
int snapshot_thread_started(void);

#endif /* ENCODER_SNAPSHOT_H */
