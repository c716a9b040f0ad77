/*
 * hal_jpeg - the bring-up tool's software JPEG encoder: a planar YUV frame
 * (4:2:0 or 4:2:2) into a JPEG stream in memory with libjpeg and its
 * memory destination (jdatadst.h), written as a file; a reader that decodes
 * a JPEG file back into planar YUV 4:2:0; the snapshot file of a channel.
 */
#ifndef VIDLINK_HAL_JPEG_H
#define VIDLINK_HAL_JPEG_H

#include <stddef.h>
#include <time.h>

/* The output buffer of the encoders. */
#define HAL_JPEG_OUT_SIZE 3145728
/* The largest picture the reader decodes. */
#define HAL_JPEG_READ_MAX 8192

/* 1 on success; 0 for no frame, a size of 0 or less, a failed allocation,
 * a libjpeg error or a stream larger than the output buffer. */
int hal_jpeg_encode_yuv420(const unsigned char *frame, int width, int height, int quality);
int hal_jpeg_encode_yuv422(const unsigned char *frame, int width, int height, int quality);
/* The last encoding's stream and its size. */
const unsigned char *hal_jpeg_buffer(void);
size_t hal_jpeg_size(void);

/* Encodes (kind 0: 4:2:0, 1: 4:2:2, quality 50) and writes the stream to a
 * board path: 0, -1 for another kind, or the failing step's result. */
int hal_jpeg_create_file(const unsigned char *frame, int width, int height, const char *path, int kind);
/* Decodes a JPEG file (board path) into a new planar 4:2:0 buffer (free()
 * it); null when it cannot be read or decoded. */
unsigned char *hal_jpeg_read_file(const char *path, int *width, int *height);
/* "/mnt/SD0/snapshot/ch<N>_0000_<YYYYMMDD>_<HHMMSS>_000_0_S.jpg" of the frame. */
void hal_jpeg_snapshot_file(const unsigned char *frame, int channel, int width, int height, time_t when);
/* The snapshot file name of a channel at a time (UTC), into buf. */
int hal_jpeg_snapshot_name(char *buf, size_t size, int channel, time_t when);

#endif /* VIDLINK_HAL_JPEG_H */
