/*
 * avilib.h - the recording file container (AVI).
 *
 * Every recording on the card is one AVI file written and read here:
 * up to two H.264 video streams (front camera, rear camera), one PCM audio
 * stream and one data stream that carries each video frame's 72-byte frame
 * stream header.  The header takes a fixed 2048 bytes at the start of the
 * file so that it can be rewritten in place while the file grows; the index
 * ("idx1", absolute chunk offsets) is appended at close.
 *
 * Layout of the header (little-endian u32 unless noted):
 *   0 "RIFF" L-8 "AVI "   12 "LIST" E-20 "hdrl"   24 "avih" 56 ...
 *   88 video stream 1 list (132 bytes), 220 video stream 2 list (optional),
 *   A audio list (108 bytes), U data list (156 bytes, "dats"/"USER"),
 *   E "JUNK" up to 2036, 2036 "LIST" <movi size> "movi", 2048 first chunk.
 * The stream headers are 64 bytes long; the audio handler is "WAV2"; the
 * rear camera's data chunks are tagged "<user+1>tx" (04tx in a two-camera
 * file), a stream number no list declares.  The player and the files on the
 * cards rely on all of this.
 *
 * Process-wide: AVI_errno (code of the last failure, texts below) and the
 * queue fill source for the flush rule.  No locks: one thread per handle.
 */
#ifndef MOBREC_RECORD_AVILIB_H
#define MOBREC_RECORD_AVILIB_H

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes (AVI_errno); texts by KEVO_AVI_strerror(). */
enum {
    AVI_ERR_NONE = 0,
    AVI_ERR_SIZELIM = 1,  /* the file would pass 2,000,000,000 bytes */
    AVI_ERR_OPEN = 2,
    AVI_ERR_READ = 3,
    AVI_ERR_WRITE = 4,
    AVI_ERR_WRITE_INDEX = 5,
    AVI_ERR_CLOSE = 6,
    AVI_ERR_NOT_PERM = 7,  /* read on a writing handle or the reverse */
    AVI_ERR_NO_MEM = 8,
    AVI_ERR_NO_AVI = 9,
    AVI_ERR_NO_HDRL = 10,
    AVI_ERR_NO_MOVI = 11,
    AVI_ERR_NO_VIDS = 12,
    AVI_ERR_NO_IDX = 13,
    AVI_ERR_UNKNOWN = 14,
};

#define AVI_MODE_WRITE 0
#define AVI_MODE_READ 1

#define AVI_HEADER_BYTES 2048
#define AVI_MAX_LEN 2000000000LL          /* hard limit of a file */
#define AVI_STDIO_BUFFER 262144           /* fully buffered stdio stream */
#define AVI_INDEX_STEP 4096               /* index growth in entries */
#define AVI_FLUSH_FILL_LIMIT 30           /* flush only below this queue fill (%) */

#define AVI_KEY_FRAME 0x10

/* One idx1 entry, as stored in the file (little-endian). */
typedef struct avi_idx_entry {
    char tag[4];        /* "00dc", "01wb", "02tx", ... */
    uint32_t flags;     /* 0x10 key frame (and every audio block), else 0 */
    uint32_t offset;    /* absolute file offset of the chunk's 8-byte header */
    uint32_t len;       /* payload length without the pad byte */
} avi_idx_entry_t;

/* Reader arrays (index-based reading). */
typedef struct video_index_entry {
    int64_t pos;        /* file offset of the payload */
    int64_t len;
} video_index_entry;

typedef struct audio_index_entry {
    int64_t pos;
    int64_t len;
    int64_t tot;        /* audio bytes before this chunk */
} audio_index_entry;

/* The handle of one open file. */
typedef struct avi2_t {
    FILE *fpes;                 /* the open stdio stream */
    int mode;                   /* AVI_MODE_WRITE (also a recovery open) or AVI_MODE_READ */
    int strnum;                 /* streams declared / found */

    struct timeval v_start;     /* first / last data chunk met by a scan: s, ms in tv_usec */
    struct timeval v_end;

    /* video stream 1 */
    int width;
    int height;
    double fps;
    char compressor[8];
    int video_strn;
    int video_start;            /* start in frames */
    int video_frames;
    char video_tag[8];
    int video_pos;

    /* video stream 2 */
    int ch2_width;
    int ch2_height;
    double ch2_fps;
    char ch2_compressor[8];
    int ch2_video_strn;
    int ch2_video_start;
    int ch2_video_frames;
    char ch2_video_tag[8];
    int ch2_video_pos;

    /* audio */
    int a_fmt;
    int a_chans;
    int a_rate;
    int a_bits;
    int audio_strn;
    int audio_bytes;
    int audio_chunks;
    char audio_tag[8];
    int audio_posc;
    int audio_posb;

    /* data stream */
    int user_strn;
    int user_type;
    int user_frames;
    char user_tag[8];
    int user_pos;

    int64_t pos;                /* write position = length of the file */
    int n_idx;
    int max_idx;
    avi_idx_entry_t *idx;

    video_index_entry *video_index;
    audio_index_entry *audio_index;

    int64_t last_pos;           /* last video or data chunk written */
    int last_len;
    int must_use_index;
    int64_t movi_start;         /* offset just behind the "movi" list type */

    /* Stream timing as found in a file's header (reader); a recovery close
     * writes these back unchanged instead of deriving them from fps. */
    int keep_timing;
    uint32_t video_scale, video_rate;
    uint32_t ch2_video_scale, ch2_video_rate;
    uint32_t user_scale, user_rate;

    int64_t file_size;          /* reader: length of the file at open */
    int64_t durable_pos;        /* writer: the file holds every chunk up to here */
    char *stdio_buf;            /* the stream's buffer */
} avi2_t;

extern int AVI_errno;

/* The flush rule reads the encoder frame queue's fill level (percent)
 * through this source; without one the file is flushed after every chunk. */
typedef int (*avi_queue_fill_fn)(void);
void KEVO_AVI_set_queue_fill_source(avi_queue_fill_fn fn);

/* Writing */
avi2_t *KEVO_AVI_open_output_file(const char *filename);
void KEVO_AVI_set_video(avi2_t *AVI, int width, int height, double fps, const char *compressor);
void KEVO_AVI_set_video_ch2(avi2_t *AVI, int width, int height, double fps, const char *compressor);
void KEVO_AVI_set_audio(avi2_t *AVI, int channels, long rate, int bits, int format);
void KEVO_AVI_set_user(avi2_t *AVI, int user_type);
int KEVO_AVI_write_frame(avi2_t *AVI, const char *data, long bytes, int key);
int KEVO_AVI_write_frame_ch2(avi2_t *AVI, const char *data, long bytes, int key);
int KEVO_AVI_write_audio(avi2_t *AVI, const char *data, long bytes);
int KEVO_AVI_write_data(avi2_t *AVI, const char *data, long bytes);
int KEVO_AVI_write_data_ch2(avi2_t *AVI, const char *data, long bytes);
int KEVO_AVI_update_header(avi2_t *AVI);
int KEVO_AVI_dup_frame(avi2_t *AVI);
long KEVO_AVI_bytes_remain(avi2_t *AVI);
int KEVO_AVI_close(avi2_t *AVI);

/* Reading */
avi2_t *KEVO_AVI_open_input_file(const char *filename, int getIndex, int isRecovery);
avi_idx_entry_t *KEVO_AVI_get_keyframe_index(const char *filename, int *count);

long KEVO_AVI_video_frames(avi2_t *AVI);
int KEVO_AVI_video_width(avi2_t *AVI);
int KEVO_AVI_video_height(avi2_t *AVI);
double KEVO_AVI_video_frame_rate(avi2_t *AVI);
char *KEVO_AVI_video_compressor(avi2_t *AVI);
int KEVO_AVI_audio_channels(avi2_t *AVI);
int KEVO_AVI_audio_bits(avi2_t *AVI);
int KEVO_AVI_audio_format(avi2_t *AVI);
long KEVO_AVI_audio_rate(avi2_t *AVI);
long KEVO_AVI_audio_bytes(avi2_t *AVI);

/* Index-based reading (a handle opened with getIndex) */
long KEVO_AVI_frame_size(avi2_t *AVI, long frame);
int KEVO_AVI_set_video_position(avi2_t *AVI, long frame, long *frame_len);
long KEVO_AVI_read_frame(avi2_t *AVI, char *vidbuf);
int KEVO_AVI_set_audio_position(avi2_t *AVI, long byte);
int KEVO_AVI_set_audio_frame(avi2_t *AVI, long frame, long *frame_len);
long KEVO_AVI_read_audio(avi2_t *AVI, char *audbuf, long bytes);
int KEVO_AVI_seek_start(avi2_t *AVI);
int KEVO_AVI_read_data(avi2_t *AVI, char *vidbuf, long max_vidbuf, char *audbuf, long max_audbuf,
                       long *len);

/* Errors */
char *KEVO_AVI_strerror(void);
void KEVO_AVI_print_error(const char *str);

/* Frame period in microseconds of a stream with frame rate fps, the width
 * correction chosen by video stream 1's width. */
uint32_t KEVO_AVI_frame_period(double fps, int width1);

#ifdef __cplusplus
}
#endif

#endif /* MOBREC_RECORD_AVILIB_H */
