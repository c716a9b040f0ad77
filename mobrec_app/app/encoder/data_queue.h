/*
 * data_queue.h - the encoder frame queue and its pop sessions.
 *
 * The encoder driver writes every encoded video frame and audio block into
 * one ring in its own memory (QV_DATA_QUEUE, qv_ring.h), mapped here from
 * "/dev/vpu_enc".  The recording threads read it through pop sessions, each
 * with its own read position, pre-record depth, channel filter and I-frame
 * state.  A pop returns a pointer to the entry's 72-byte header inside the
 * ring; payloads are never copied out.
 *
 * The module also owns the streaming segment (shared memory key 1234, the
 * same ring layout, filled by data_queue_push_video_rtsp for an outside
 * streaming server), the elapse-time thread (how long the current recording
 * mode has lasted, for the event session's pre-record) and the hand-over of
 * microphone blocks to the encoder driver.
 *
 * Threads: a session is popped by one thread; creation and closing may come
 * from another (closing waits until a pop in progress has let go of the
 * session).  Readers take no lock on the ring.  All readers share one
 * waiter: the first blocks in the encoder's wait request, the others wait
 * (bounded) on a condition it broadcasts.
 */
#ifndef DATA_QUEUE_H
#define DATA_QUEUE_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include <atomic>

#include "qv_fsh.h"
#include "qv_ring.h"

#define MAX_POP_QUEUE 10                 /* session slots; a session's id is its slot */
#define QV_QUEUE_MAX_CHANNEL 16          /* per-channel tables */
#define QV_QUEUE_LAG_SESSIONS 5          /* sessions 0..4 take the lag check */
#define QV_QUEUE_MAX_PASSES 101          /* the pop gives up at its 101st counted pass */
#define QV_AUDIO_HANDOVER_SIZE 8264      /* bytes of the microphone hand-over buffer */
#define QV_AUDIO_HANDOVER_TRIES 100      /* sends of one pair, 2 ms apart */
#define QV_RTSP_SHM_KEY 1234
#define QV_RTSP_THRESHOLD 0x1300000u     /* 19,922,944: the streaming segment's wrap offset */
#define QV_ELAPSE_STEP_MS 800
#define QV_ELAPSE_MAX_MS 50000
#define RTSP_SERVER_COMMAND "/nand1/rtsp_server_orvil &"

/* Record status word bits the queue reads (owned by the record manager). */
#define QV_SYSTEM_MODE_NORMAL 0x10000000
#define QV_SYSTEM_MODE_PARKING 0x20000000

typedef struct QV_POP_COND {
    int flag;                 /* not used */
    int count;                /* pop_pool: open sessions */
    pthread_mutex_t mutex;
    pthread_cond_t cond;
} QV_POP_COND;

typedef struct QV_TRANSFER_TIME {
    uint32_t frame_cnt;
    uint32_t frame_size;      /* bytes since the last report */
    struct timeval last_time;
    uint16_t fps;
    uint16_t kbps;
} QV_TRANSFER_TIME;

/* One reader session (private memory, zero-filled at creation).  Fields a
 * second thread may touch (reset, force-I, mask, position) are atomics. */
typedef struct QV_POP_QUEUE {
    uint8_t session_id;
    std::atomic<uint8_t> force_i[QV_QUEUE_MAX_CHANNEL];   /* 1 = skip video until its next I-frame */
    uint8_t first_i[QV_QUEUE_MAX_CHANNEL];                /* 1 at creation; not consulted */
    std::atomic<uint32_t> channel_mask;                   /* bit n: deliver video of channel n */
    std::atomic<uint16_t> pop_qid;                        /* last entry consumed */
    std::atomic<uint16_t> pre_buff;                       /* pre-record depth in entries */
    uint8_t flow_control;                                 /* 1 at creation; not consulted */
    std::atomic<uint32_t> gap;                            /* last measured lag in entries */
    std::atomic<uint8_t> net_queue_reset;                 /* 1 = rewind before the next pop */
    std::atomic<int64_t> rewind_to_ms;                    /* not 0: the rewind reaches back to this frame's GOP */
    QV_TRANSFER_TIME transfer_time[QV_QUEUE_MAX_CHANNEL];
    /* Lifetime: operations in progress, and closing (no new ones). */
    std::atomic<int> users;
    std::atomic<bool> closing;
} QV_POP_QUEUE;

/* The reader's record of one ring. */
template <typename Q>
struct QV_QUEUE_STATUS_OF {
    Q *data_queue;
    QV_POP_QUEUE *pop_queue[MAX_POP_QUEUE];   /* a null slot is free */
    QV_POP_COND pop_pool;                     /* mutex guards the slots; count = open sessions */
    QV_POP_COND pop_cond;                     /* readers wait here for new frames */
    QV_TRANSFER_TIME transfer_time[QV_QUEUE_MAX_CHANNEL];
};
typedef QV_QUEUE_STATUS_OF<QV_DATA_QUEUE> QV_QUEUE_STATUS;
typedef QV_QUEUE_STATUS_OF<QV_DATA_QUEUE_RTSP> QV_QUEUE_STATUS_RTSP;
typedef QV_QUEUE_STATUS_OF<QV_DATA_QUEUE_HLS> QV_QUEUE_STATUS_HLS;

/*
 * What the queue reads from modules built over it.  Each module fills the
 * functions it owns and calls data_queue_set_peers(); null fields keep what
 * was set before.  Until set: no record manager (the elapse time stands
 * still, no mode: no frame-rate skips, the rewind counts recording rates)
 * and no audio capture (the pre-record counts no audio entries).
 */
typedef struct QV_DATA_QUEUE_PEERS {
    int (*is_recording_ready)(void);          /* 1 when the record manager exists */
    int (*get_record_system_mode)(void);      /* QV_SYSTEM_MODE_NORMAL / _PARKING / 0 */
    int (*audio_get_sample_size)(void);       /* bits per sample (EncoderAudioGetSampleSize), 0 without capture */
    int (*audio_get_speed)(void);             /* samples per second (EncoderAudioGetSpeed) */
    int (*audio_get_buf_size)(void);          /* bytes of one block (EncoderAudioGetBufSize) */
    void (*update_event_status)(QV_FSH *fsh); /* fills the sensor words of the recorder's own video pushes */
} QV_DATA_QUEUE_PEERS;
void data_queue_set_peers(const QV_DATA_QUEUE_PEERS *peers);

/* ------------------------------------------------------------ the queue */
/* Maps the encoder ring of video_fd, starts the elapse-time thread (once per
 * process) and, with alloc_mem_for_network 1, starts the streaming server
 * and creates the streaming segment.  1, or 0 when the ring cannot be
 * mapped. */
int data_queue_init(int alloc_mem_for_network, int video_fd, int pre_buff_time);
/* Unmaps the ring and frees the reader record (and its sessions); also lets
 * go of the streaming segment (which stays).  1. */
int data_queue_destroy(void);

/* ------------------------------------------------------------ sessions
 * Every operation checks the id: -1 or an id without a session does
 * nothing (0; creation gives -1). */
int data_queue_create_pop(uint32_t channel_mask);
int data_queue_close_pop(int session_id);
/* Size (header + payload) of the delivered entry, *raw at its header in the
 * ring; 0 = nothing delivered. */
int data_queue_pop(int session_id, void **raw);
/* `time` of the first I-frame the session would deliver; 0 for none. */
long data_queue_front(int session_id);
int data_queue_pop_reset(int session_id);
/* A rewind (as data_queue_pop_reset) that also reaches back, as far as the
 * valid span holds it, to the last I-frame of the session's first camera
 * channel stamped at or before `stamp_ms` (time x 1000 + msec): a file that
 * follows another then starts no later than that frame. */
int data_queue_pop_reset_to(int session_id, int64_t stamp_ms);
int data_queue_pop_force_i(int session_id, int channel);
int data_queue_set_channel_mask(int session_id, uint32_t mask);
int data_queue_get_popid(int session_id);
int data_queue_set_popid(int session_id, int popid);
int get_data_queue_percent(void);
/* One blocking wait of the encoder device for new entries. */
int queue_wait(void);

/* ------------------------------------------------------------ pushes */
int data_queue_push_video_rtsp(const void *pdata, int data_size, int channel, int codec_type, int is_keyframe,
                               int resolution, int frame_rate, struct timeval timestamp);
int data_queue_push_video_hls(const void *pdata, int data_size, int channel, int codec_type, int is_keyframe,
                              int resolution, int frame_rate, struct timeval timestamp);
/* Pushes into the encoder ring (the encoder driver fills it itself). */
int data_queue_push_video(const void *pdata, int data_size, int channel, int codec_type, int is_keyframe,
                          int resolution, int frame_rate, struct timeval timestamp, int notify);
int data_queue_push_audio(const void *p_audio, int len);
int data_queue_push_blank(void);
/* Microphone blocks to the encoder driver, two at a time: 1 (kept or
 * sent), -1 (refused 100 times, or the block does not fit). */
int data_queue_push_audio_to_devicedriver(const void *p_audio, int length);

/* ------------------------------------------------------------ elapse time */
void *ThreadProcCheckElapseTime(void *arg);
int __after_changemode_get_elapse_time(void);
/* The pause between two elapse-time steps goes through this (tests step
 * the thread by hand); null restores the real sleep. */
void data_queue_set_elapse_sleep_fn(void (*sleep_ms)(unsigned int ms));

/* ------------------------------------------------------------ diagnostics */
void __EncoderDataQueueStatus(void);
void __EncoderDataQueueStatus_section_1(const char *label, int ratio, int session_id, int push, int push_loop, int pop,
                                        int pop_loop, int gap, int pre_buff, int valid);
int debug_queue_unit(const QV_QUEUE_UNIT *unit);
QV_QUEUE_UNIT *__get_queue_unit(int index);
uint8_t *__get_repository_pos(uint32_t offset);
int __get_cur_repository_pos(void);

#endif /* DATA_QUEUE_H */
