/*
 * playback_playutil.h - the player's helpers: the H.264 key-frame test,
 * the delayed decoder-buffer clear, directories, and JPEG still pictures.
 */
#ifndef PLAYBACK_PLAYUTIL_H
#define PLAYBACK_PLAYUTIL_H

#include <dirent.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A view of the first 20 bytes of a video frame. */
typedef struct SPS_PPS {
    uint32_t data1, data2, data3, data4, data5;
} SPS_PPS;

/* 1 when the frame starts with a sequence parameter set behind a four-byte
 * start code (a key frame of the recorder's streams), 0 otherwise, -1 for
 * NULL.  The frame must hold at least 5 bytes. */
int get_vop_type_from_sps_pps(const void *p);
/* Logs the first 20 bytes of a frame (it must hold as many) as five words. */
void __dump_sps_pps(const void *p, const char *label);
/* Waits wait_ms (when > 0), then clears the decoder's buffers. */
int pb_decoder_clear_buffer(int wait_ms);
/* 1 when the directory exists or was made (mode 0755), else 0. */
int PlayUtilCheckDir(const char *path);
/* The directory opened after PlayUtilCheckDir, or 0; the caller closes it. */
DIR *PlayUtilOpenDir(const char *path);

/* Decodes a JPEG file into planar YUV 4:2:0 (Y, then Cb, then Cr; chroma
 * of the odd pixels of the odd rows): a buffer of 3 x width x height bytes
 * (the caller frees it), or NULL. */
unsigned char *read_JPEG_file(const char *filename, int *width, int *height);

#ifdef __cplusplus
}
#endif

#endif /* PLAYBACK_PLAYUTIL_H */
