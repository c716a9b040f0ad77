/*
 * write_avi1 - the normal and the event AVI writers.
 *
 * The normal writer makes the continuous files (one a minute, group
 * "Normal"), the event writer one file per event ("Event", "Parking",
 * "Motion", "Camcorder").  Both put the front camera (channel 0) and, when
 * present, the rear camera (channel 1) into one file, write each video frame
 * followed by its 72-byte frame header as a data chunk, add the audio blocks,
 * rewrite the file header at every front-camera I-frame and hand a finished
 * file to the SD-card file manager.
 *
 * The normal writer keeps a ring of 512 snapshots of its file state, one per
 * front-camera frame, so that when an event file takes over the recent past
 * the continuous file is cut back to the last frame before the event file's
 * first frame.  The event writer hands that frame's stamp over
 * (set_event_start_ts); the normal writer's close, on the record manager's
 * thread, waits up to about a second for it.
 *
 * At a rotation with two cameras whose rear camera has started the old
 * file, the old file is not closed at once: it stays open for the rear
 * camera alone ("draining") until the rear's next I-frame once the front
 * camera has started the new file; that I-frame closes the old file (whole,
 * handed to the file manager as usual) and starts the rear camera in the new
 * one.  The cameras' GOPs are not aligned, so closing at the front's GOP end
 * would lose the rear P-frames up to the rear's next I-frame.  About 2 s of
 * front video without a rear I-frame, and every other close (the record
 * manager's close, a clock jump, deinit), finish a draining file first.
 *
 * The two cameras' entries of one capture instant come in either order, so
 * rear frames that come before the front camera has started a file are
 * held (a rear I-frame and up to 15 frames after it, by the entry's place in
 * the ring): they join the file when that I-frame is less than a frame
 * period older than the front's first frame, so a file's rear stream starts
 * with the rear I-frame of the front's first instant.
 *
 * Each writer has its own mutex: open and close on the record manager's
 * thread, writes (and the rotations and clock-jump reopenings inside them)
 * on the recording threads.
 */
#ifndef MOBREC_RECORD_WRITE_AVI1_H
#define MOBREC_RECORD_WRITE_AVI1_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include <atomic>

#include "avilib.h"
#include "qv_fsh.h"

#define WRITE_AVI_MAX_CH 4
#define WRITE_AVI_PATH_SIZE 256
#define WRITE_AVI_MAX_FILE_SIZE 104857600LL
#define WRITE_AVI_MAX_RECORD_TIME 59            /* seconds of a continuous file */
#define WRITE_AVI_EVENT_MAX_DURATION_MS 35500   /* front video of an event file */
#define WRITE_AVI_INDEX_RING 512                /* snapshots of the continuous file */
#define WRITE_AVI_DRAIN_MS 2000                 /* front video a rotated file waits for the rear I-frame */

typedef struct QV_CAM_VIDEO {
    const char *fourcc;     /* "H264" */
    int channel;
    int res;                /* resolution code */
    int fps;
    int width;
    int height;
} QV_CAM_VIDEO;

/* Microphone settings filled at open; not used for the file. */
typedef struct QV_CAM_AUDIO {
    int enable;             /* 1 */
    int volume;             /* 15 */
    int mute;               /* 0 */
    int gain;               /* 10 */
    int codec;              /* 0 */
    int format;             /* 7 */
    int channels;           /* 1 */
    int rate;               /* 8000 */
    int bits;               /* 8 */
    int ch_enable[WRITE_AVI_MAX_CH];    /* the channel's own element 1 */
} QV_CAM_AUDIO;

typedef struct QV_AVI_CHANNEL {
    int f_id;                           /* not used */
    int key_frame;                      /* 1 once this channel's first I-frame is in the file */
    char fp_path[WRITE_AVI_PATH_SIZE];  /* the open file's path (channel record 0) */
    int64_t f_offset;                   /* bytes of the chunks written */
    struct timeval start_time;          /* time, msec x 1000 of the channel's first frame */
    int64_t first_time, last_time;      /* ms stamps of the channel's first / last video frame */
    avi2_t *avi2_info;                  /* the file's handle (channel record 0) */
    QV_CAM_VIDEO video;
    QV_CAM_AUDIO audio;
} QV_AVI_CHANNEL;

typedef struct QV_WRITE_AVI {
    pthread_t p_thread;                 /* not used */
    int thr_id;                         /* not used */
    pthread_mutex_t mutex;              /* open, close and write of this writer */
    std::atomic<int> status;            /* 1 while a file is open */
    int event_status;                   /* event kind bits as last logged */
    int event_type;                     /* event writer: kind of the open file (1, 2, 4), 0 none */
    int new_file;                       /* not used */
    int64_t max_file_size;
    int max_record_time;
    char path[WRITE_AVI_PATH_SIZE];     /* "/mnt/SD0/Normal" or "/mnt/SD0/Event" */
    int disk_overwrite, disk_save;      /* not used */
    int64_t data_size;                  /* not used */
    int reopen_pending;                 /* normal writer: a header rewrite failed; reopen at the next front I-frame */
    std::atomic<int> ended;             /* 1 after the shutdown's last close: nothing opens again */
    QV_AVI_CHANNEL ch[WRITE_AVI_MAX_CH];
} QV_WRITE_AVI;

extern QV_WRITE_AVI *write_avi;
extern QV_WRITE_AVI *write_avi_event;

/* The normal writer. */
int write_avi1_init(void);                  /* 1, 0 without memory */
int write_avi1_msg_open(void);              /* 1 opened, 0 when already open */
int write_avi1_msg_close(void);             /* 1 when a file was closed */
int write_avi1_data(QV_FSH *header, const uint8_t *data);
int write_avi1_check_ready(void);
int send_record_normal_msg(int type, int id);
/* Stamp (ms) of the event file's first front-camera frame. */
void set_event_start_ts(int64_t stamp);

/* The event writer. */
int write_avi1_event_init(void);
int write_avi1_event_msg_open(void);
int write_avi1_event_msg_close(void);
int write_avi1_event_data(QV_FSH *header, const uint8_t *data);
int write_avi1_event_set_path(int event_kind);   /* 1, no other effect */
int write_avi1_event_check_ready(void);
int get_max_event_recording_time(void);
int send_record_event_msg(int type, int id);
/* Stamp (ms) of the last front-camera frame of the event writer's current or
 * last file, 0 before any. */
int64_t write_avi1_event_last_front_stamp(void);

/* The shutdown's last close, when the record manager did not close in
 * time: each writer's file is closed (as its close does) and the writer
 * opens no file again.  The writer's mutex is waited for at most
 * wait_ms (logged when it is not had).  1 when a file was closed. */
int write_avi1_final_close(int wait_ms);
int write_avi1_event_final_close(int wait_ms);

/* Frees a writer (tests). */
void write_avi1_deinit(void);
void write_avi1_event_deinit(void);

/* The index ring (normal writer; exposed for tests). */
int normal_index_ring_count(void);      /* filled slots */
int64_t normal_index_stamp(int back);   /* stamp of the newest slot - back, -1 when empty */

/* ms stamp of a frame header (64-bit). */
static inline int64_t write_avi_stamp(const QV_FSH *h) { return (int64_t)h->time() * 1000 + (int64_t)h->msec(); }

// The frame rate of `frames` frames whose first and last lie `d_ms` apart:
// they span frames - 1 intervals.  0 when it cannot be measured (fewer than
// two frames, or no time between them).
static inline double write_avi_measured_fps(long frames, int64_t d_ms)
{
    return frames > 1 && d_ms > 0 ? (double)(frames - 1) / (double)d_ms * 1000.0 : 0.0;
}

/* ------------------------------------------------------------------ shared
 * The functions both writers use (write_avi.cpp), over a writer or the
 * channel records of one file (the handle in chs[0]). */
#define WRITE_AVI_NOCOLOR "\33[0m"
QV_WRITE_AVI *write_avi_new(const char *group);   /* for "/mnt/SD0/<group>"; NULL without memory */
void write_avi_free(QV_WRITE_AVI *w);
/* Opens a new file's channels (at most two): each described with the rate
 * fps_of(ch), the file named by gen_name and created, the header written;
 * "opened_line path" printed for channel 0.  1 opened; 0 when the file could
 * not be named or created; -1 when the header write failed (the container
 * closed the file and freed the handle: ch[0].avi2_info is stale). */
int write_avi_open_files(QV_WRITE_AVI *w, int (*fps_of)(int ch), int (*gen_name)(char *), int user_type,
                         const char *opened_line);
/* True (logged) when stamp t lies more than 1 s before or 2 s after the
 * channel's last frame. */
bool write_avi_clock_jumped(const QV_AVI_CHANNEL &c, int64_t t);
/* The clock moved under a file (write_avi_clock_jumped, logged): the shift
 * (ms) that puts the channel's times on the new clock, with frame h one
 * frame period after the channel's last frame; 0 when the clock did not
 * jump. */
int64_t write_avi_clock_shift(const QV_AVI_CHANNEL &c, const QV_FSH *h);
/* Moves the channel's times (first, last, start) by d ms, so that its
 * durations and its segment clock go on across a clock jump. */
void write_avi_rebase(QV_AVI_CHANNEL &c, int64_t d);
/* The video frame (its payload after the header) and its frame header as
 * the data chunk after it, into the stream of the header's channel; the
 * channel's times and offset follow.  False when the front camera's frame
 * could not be written. */
bool write_avi_video(QV_AVI_CHANNEL &c, avi2_t *avi, const QV_FSH *header, const uint8_t *data);
/* At a close: each stream declares its measured rate (logged as
 * "<line_start> CHn Duration:..." in colour), and a file without the rear
 * camera's frames or a front camera in trouble is logged. */
void write_avi_declare_rates(const QV_AVI_CHANNEL *chs, const char *line_start, const char *colour);
/* Logs the event kinds that began or ended since the writer's last look. */
void write_avi_log_event_changes(QV_WRITE_AVI *w);
int write_avi_check_ready(const QV_WRITE_AVI *w);   /* its status: 1 while a file is open */
/* The writer's mutex within wait_ms; false (logged) when not had. */
bool write_avi_lock_within(QV_WRITE_AVI *w, int wait_ms);
int write_avi_send_msg(int type, int id);           /* a message on the bus; 1 */

/* Describes channel ch of a new file (its size from the channel's
 * resolution, frame rate fps, audio); for the front camera it names the file
 * with gen_name and creates it; the last channel adds the audio stream and
 * the data stream's type.  Returns the file's handle, or NULL when the file
 * could not be named or created (logged).  The caller writes the header. */
avi2_t *write_avi1_open_channel(QV_AVI_CHANNEL &c, int ch, int cams, int fps, avi2_t *avi,
                                int (*gen_name)(char *), int user_type);

/* ------------------------------------------------------------------ utilities */
long write_util_difftimeval(struct timeval old_tv, struct timeval new_tv);
int write_util_check_dir(const char *path);
int write_util_get_prev_file_id(int id);
int write_util_get_next_file_id(int id);
long write_util_adjust_duration_time(long value);
int write_util_get_filename_fd(char *buffer, int fd);
int write_util_is_space_enough(uint64_t space, uint64_t used, uint64_t need);
int write_util_get_free_space(const char *mount, long *block_size, long *free_blocks);
int write_util_is_enough_space(const char *mount, long need);
long write_util_write_data(FILE *stream, const void *data, long size);
int write_util_flush_file_pointer(FILE *stream);
int write_util_parse_mount_point(const char *path, char *out, size_t out_size);
int write_util_parse_file_id(const char *name, const char *prefix);
char *write_util_upper_case(char *text);

#endif /* MOBREC_RECORD_WRITE_AVI1_H */
