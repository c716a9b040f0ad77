/*
 * record - the record manager and the recording threads.
 *
 * The record manager decides what the recorder writes: continuous files while
 * driving, event files with a pre-recorded stretch, nothing while closed.  It
 * owns the recorder status word, the record pause flag and four threads: the
 * manager (t_record_manager), which takes the record messages (type 600) one
 * at a time, and three recording threads that pop frames from the encoder
 * frame queue and hand them to the writers.  The writers are reached only
 * through the function pointers of QV_RECORD (the AVI writers, write_avi1.h,
 * when the configured file type is AVI).
 *
 * Status word (one 32-bit word, read and written as a whole, atomic):
 *   0x10000000 SYSTEM_MODE_NORMAL   driving mode
 *   0x20000000 SYSTEM_MODE_PARKING  parking mode
 *   0x00000001 a continuous file is being written
 *   0x00000002 an event file is being written
 *   0x00000010 an event was stopped; the event thread writes up to event_end
 * 0 means not ready (closed).
 *
 * Frame-queue sessions: one per role (continuous, event, network).  A
 * recording thread marks its role busy while it pops and writes; a close of
 * the session while its reader is busy is left to the reader, which closes it
 * when it leaves (so no session is freed under a pop).
 */
#ifndef MOBREC_RECORD_RECORD_H
#define MOBREC_RECORD_RECORD_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "qv_fsh.h"

#define SYSTEM_MODE_NORMAL 0x10000000
#define SYSTEM_MODE_PARKING 0x20000000
#define SYSTEM_MODE_MASK 0x30000000
#define RECORD_STATUS_ALWAYS 0x00000001
#define RECORD_STATUS_EVENT 0x00000002
#define RECORD_STATUS_EVENT_FLUSHING 0x00000010
#define RECORD_ACTIVITY_MASK 0x0FFFFFFF

#define RECORD_FILE_TYPE_AVI 1

/* Channel masks of the sessions: main streams (0, 1) and sub-streams (2, 3). */
#define RECORD_MASK_MAIN 3u
#define RECORD_MASK_SUB 12u

/* Watched-section time-out of a frame write (check periods). */
#define RECORD_SECTION_TIMEOUT 18

/* The writer operations. */
typedef int (*record_open_fn)(void);
typedef int (*record_close_fn)(void);
/* header: the frame's private 72-byte header copy; data: the queue entry
 * (the header's 72 bytes, v_length bytes of video, a_length bytes of audio). */
typedef int (*record_write_fn)(QV_FSH *header, const uint8_t *data);
typedef int (*record_set_path_fn)(int event_kind);

typedef struct QV_RECORD {
    pthread_t p_thread;         /* the manager thread */
    int thr_id;                 /* stays 0 */
    pthread_t p_thread_normal;
    int thr_id_normal;          /* creation result */
    pthread_t p_thread_event;
    int thr_id_event;
    pthread_t p_thread_net;
    int thr_id_net;

    /* Frame-queue sessions; -1 while the role has none. */
    std::atomic<int> pop_session_id;        /* continuous (normally 0) */
    std::atomic<int> pop_session_id_event;  /* event (normally 1) */
    std::atomic<int> pop_session_id_net;    /* network (2 when created) */

    std::atomic<int> status;                /* the status word */
    std::atomic<int64_t> event_end;         /* capture time (s) after which a stopping event ends; 0 = at once */

    int rec_mode;                           /* bit 0 continuous, bit 1 event; 3 */
    std::atomic<int> rec_voice;             /* 1 = microphone recording on */
    int sub_stream;                         /* 1 = continuous takes the sub-streams; 2 = event takes every channel */
    int disk_save, scheduler;               /* not used */
    int file_type;                          /* 1 (AVI) installs the AVI writers */

    /* the continuous writer */
    record_open_fn open;
    record_close_fn close;
    record_write_fn write;
    int max_normal_recording_time;          /* not used */
    /* the event writer */
    record_open_fn open_event;
    record_close_fn close_event;
    record_write_fn write_event;
    record_set_path_fn write_event_set_path;
    int max_event_recording_time;           /* not used */
} QV_RECORD;

/* The one record, published by init_recoding (null before). */
extern std::atomic<QV_RECORD *> record_manager;

/* ------------------------------------------------------------------ queries
 * Each returns 0 when the record does not exist. */
int is_recording(void);                 /* status & 0x0FFFFFFF */
/* The shutdown's last resort when recording did not stop within its wait
 * (the record manager busy with messages queued before the close): both
 * writers' files are closed as their closes do, no file opens again, and
 * the activity bits are cleared. */
void record_close_files_now(void);
int is_recording_ready(void);           /* 1 when the record exists */
int RecordGetReadyStatus(void);         /* 1 when the record exists and status > 0 */
int get_record_system_mode(void);       /* status & 0x30000000 */
int get_record_mode(void);
int get_record_voice_mode(void);
int is_record_status_always(void);
int is_record_status_event(void);
int is_record_status_event_flushing(void);
int __check_record_mode(void);          /* always 0 */
/* The event session's id (for naming an event file after its first
 * pre-recorded frame), -1 without one. */
int get_record_event_session(void);

/* The record pause flag. */
void SET_RECORD_PAUSE(int set);
int GET_RECORD_PAUSE(void);

/* ------------------------------------------------------------------ senders
 * {600, id}; a refused send writes "%s:%d::msgsnd error : \n" to standard
 * error.  All return 1. */
int send_record_ready_msg(void);            /* 600 */
int send_record_start_msg(void);            /* 601 */
int send_record_stop_msg(int flag);         /* 602, size = flag: 1 at once, 0 at the event's end */
int send_record_change_mode(int rec_mode);  /* 603, size = the new mode bit */
int send_record_close_msg(void);            /* 605 */

/* ------------------------------------------------------------------ life */
/* Creates the record and the threads: 1, 0 without memory, or the thread
 * creation error of the manager thread. */
int init_recoding(void);
/* Frees the record (nothing calls it while threads run); 1. */
int deinit_recoding(void);
/* The mode from the ignition: changes only the mode bits and 0x1. */
void reset_system_mode(void);
int set_record_voice_mode(int rec_voice);
int toggle_voice_record_mode(void);
int is_not_record_parking_mode(void);

/* Thread bodies and per-pass workers (1 = work done or retry at once,
 * 0 = idle). */
void *t_record_manager(void *arg);
void *t_recording_normal(void *arg);
void *t_recording_event(void *arg);
void *t_recording_net(void *arg);
int record_proc_normal(void);
int record_proc_parking(void);
int record_proc_event(void);
int record_proc_net(void);

/* ------------------------------------------------------------------ parts of
 * init_recoding, for tests that install writers of their own:
 * record_manager_create does steps 1 to 4 (the record, the configuration,
 * the voice mode, the AVI writers) and publishes the record;
 * record_manager_start starts the threads (1, or the creation error). */
QV_RECORD *record_manager_create(void);
int record_manager_start(QV_RECORD *rec);
/* Tests only: ends the four threads (bounded: each ends within its pass),
 * closes the sessions and frees the record.  1 when every thread ended. */
int record_manager_shutdown_for_test(void);

/* The frame-queue operations the manager and the recording threads use;
 * the frame queue's own unless a test installs others (nullptr restores
 * them).  Every operation takes -1 for "no session". */
typedef struct QV_RECORD_QUEUE_OPS {
    int (*create_pop)(uint32_t channel_mask);               /* session id or -1 */
    int (*close_pop)(int session_id);
    int (*pop)(int session_id, uint8_t **raw);              /* entry size, 0 = nothing */
    int (*pop_reset)(int session_id);
    int (*push_video_rtsp)(const uint8_t *payload, int size, int channel, int codec_type, int is_keyframe,
                           int resolution, int frame_rate, struct timeval timestamp);
    int (*push_video_hls)(const uint8_t *payload, int size, int channel, int codec_type, int is_keyframe,
                          int resolution, int frame_rate, struct timeval timestamp);
    int (*pop_reset_to)(int session_id, int64_t stamp_ms);  /* a rewind back to that frame's GOP at least */
} QV_RECORD_QUEUE_OPS;
void record_set_queue_ops(const QV_RECORD_QUEUE_OPS *ops);
/* The frame queue's own operations. */
const QV_RECORD_QUEUE_OPS *record_default_queue_ops(void);

/* Bounds of the manager's waits (milliseconds); tests shorten them. */
typedef struct QV_RECORD_WAITS {
    int flush_ms;           /* an event stop waits this long for the flush (45 s) */
    int close_flush_ms;     /* a close waits this long for an event to end at once (2 s) */
    int close_settle_ms;    /* a close while running sleeps this long before it frees the sessions (1 s) */
    int event_close_delay_ms;   /* the continuous file closes this long after an event opens (100 ms) */
} QV_RECORD_WAITS;
void record_set_waits(const QV_RECORD_WAITS *waits);   /* nullptr: the defaults */

#endif /* MOBREC_RECORD_RECORD_H */
