/*
 * playback_format.h - the player's input formats: a registry of demuxers
 * (one, the AVI demuxer), the probe data, the format context of one play
 * file and the AVI header as the player reads it.
 *
 * These records live in the player's memory only.
 */
#ifndef PLAYBACK_FORMAT_H
#define PLAYBACK_FORMAT_H

#include <stdint.h>
#include <stdio.h>

#define AVI_MAX_STREAMS 20

struct AVFormatContext;

typedef struct AVProbeData {
    const unsigned char *buf;   /* bytes from the start of the file */
    int buf_size;
} AVProbeData;

typedef struct AVInputFormat {
    const char *name;
    const char *long_name;
    int priv_data_size;
    int (*read_probe)(const AVProbeData *p);          /* > 0: this format */
    int (*read_header)(struct AVFormatContext *s);    /* < 0: failure */
    struct AVInputFormat *next;
} AVInputFormat;

typedef struct AVFormatContext {
    AVInputFormat *iformat;   /* the chosen input format */
    int formatType;           /* 1: AVI */
    void *filecontain;        /* the parsed header (AVIStream), the caller's to free */
    int64_t duration;         /* not used */
    int64_t start_time;       /* not used */
    int64_t pos;              /* file position after the header */
    FILE *fpv;                /* video reading */
    FILE *fpa;                /* audio reading (a second stream on the same file) */
} AVFormatContext;

typedef struct AviMainHeader {
    uint32_t dwMicroSecPerFrame;
    uint32_t dwMaxBytesPerSec;
    uint32_t dwPaddingGranularity;
    uint32_t dwFlags;
    uint32_t dwTotalFrames;
    uint32_t dwInitialFrames;
    uint32_t dwStreams;
    uint32_t dwSuggestedBufferSize;
    uint32_t dwWidth;
    uint32_t dwHeight;
    uint32_t dwReserved[4];   /* not read */
} AviMainHeader;

typedef struct AVIINDEXENTRY {
    uint32_t ckid;
    uint32_t dwFlags;
    uint32_t dwChunkOffset;
    uint32_t dwChunkLength;
    int64_t timestamp;
} AVIINDEXENTRY;

enum { AVI_CODEC_VIDEO = 0, AVI_CODEC_AUDIO = 1, AVI_CODEC_DATA = 2, AVI_CODEC_TEXT = 3 };

typedef struct AVIStreamHeader {
    uint32_t fccType;
    uint32_t fccHandler;
    uint32_t dwFlags;
    uint16_t wPriority;
    uint16_t wLanguage;
    uint32_t dwInitialFrames;
    uint32_t dwScale;
    uint32_t dwRate;
    uint32_t dwStart;
    uint32_t dwLength;
    uint32_t dwSuggestedBufferSize;
    uint32_t dwQuality;
    uint32_t dwSampleSize;
    uint16_t left;
    uint16_t top;
    uint16_t right;
    uint16_t bottom;
    int64_t cum_len;
    int codectype;               /* AVI_CODEC_* */
    int codecwidth;              /* from the video format chunk */
    int codecheight;
    int bits_per_coded_sample;
    AVIINDEXENTRY *aviIndexEntry;   /* not filled */
    int nb_index_entries;           /* not filled */
} AVIStreamHeader;

typedef struct AVIStream {
    int avPlay;          /* not used */
    int nbStreams;       /* stream headers read */
    int64_t aviSize;     /* the RIFF size */
    int64_t moviList;    /* offset of the 'movi' list type; its first chunk is 4 bytes later */
    int64_t moviEnd;     /* end of the 'movi' list */
    int index_loaded;    /* not used */
    AviMainHeader mainHeader;
    AVIStreamHeader streamHeader[AVI_MAX_STREAMS];
} AVIStream;

#ifdef __cplusplus
extern "C" {
#endif

extern AVInputFormat *first_iformat;
extern AVInputFormat avi_demuxer;

void av_register_all(void);
void av_register_input_format(AVInputFormat *format);
/* Probes the file of s->fpv: 0 with s->iformat set, or -1. */
int av_open_input_file(AVFormatContext *s);
/* The chosen format's header reader: its result, -1 without one. */
int av_read_header_file(AVFormatContext *s);

int avi_probe(const AVProbeData *p);
/* >= 0 with s->filecontain set to a new AVIStream (freed by the caller
 * with free), -1 on failure. */
int avi_read_header(AVFormatContext *s);

#ifdef __cplusplus
}
#endif

#endif /* PLAYBACK_FORMAT_H */
