// dataqueue.h - the bring-up tool's reader of the encoder frame queue.
//
// The encoder driver writes the queue (qv_ring.h) into its own memory,
// which the tool maps once.  Up to ten reader sessions each keep their own
// position, a pre-buffer to go back at a reset, a channel mask and a
// per-channel wait for the next I-frame.  A reader never blocks in the
// driver: when no new entry is there it sleeps 20 ms and looks again.
// Entries are handed out as pointers into the mapped queue.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "qv_fsh.h"
#include "qv_ring.h"

#define DATAQUEUE_MAX_POP 10
#define DATAQUEUE_MAX_CHANNEL 16
#define DATAQUEUE_FPS 30
#define DATAQUEUE_POLL_MS 20
#define DATAQUEUE_POP_ATTEMPTS 101
#define DATAQUEUE_STAT_WINDOW 30

typedef struct QV_TRANSFER_TIME {
    uint32_t frame_cnt;
    uint32_t frame_size;
    int64_t last_time;   // microseconds, the board's monotonic clock
    uint16_t fps;
    uint16_t kbps;
} QV_TRANSFER_TIME;

typedef struct QV_POP_QUEUE {
    uint8_t session_id;
    uint8_t force_i[DATAQUEUE_MAX_CHANNEL];   // 1: this channel's video waits for its next I-frame
    uint8_t first_i[DATAQUEUE_MAX_CHANNEL];
    uint32_t channel_mask;                    // bit c: deliver video of channel c
    uint16_t pop_qid;                         // id of the last entry read
    uint16_t pre_buff;                        // entries to go back at a reset
    int flow_control;
    int gap;                                  // last distance from the reader to the writer
    int net_queue_reset;                      // 1: reposition before the next read
    QV_TRANSFER_TIME transfer_time[DATAQUEUE_MAX_CHANNEL];
} QV_POP_QUEUE;

typedef struct QV_POP_COND {
    int count;               // registered sessions
    pthread_mutex_t mutex;   // guards the slots
} QV_POP_COND;

typedef struct QV_QUEUE_STATUS {
    QV_DATA_QUEUE *data_queue;                   // the mapped queue
    QV_POP_QUEUE *pop_queue[DATAQUEUE_MAX_POP];  // a null slot is free
    QV_POP_COND pop_pool;
    int enc_fd;
} QV_QUEUE_STATUS;

int dataqueue_init(int fd);
int dataqueue_destroy(void);
int dataqueue_pop_create(uint32_t channel_mask);
int dataqueue_pop_close(int session_id);
// Returns the entry's data_size with *out at its header, or 0 (no entry).
unsigned dataqueue_pop(int session_id, QV_FSH **out, int statistics);
void *dataqueue_shm_alloc(int key, int size);

// Inside the client (and its tests).
QV_QUEUE_UNIT *dataqueue_get_unit(int id);
void *dataqueue_get_pos(uint32_t offset);
int dataqueue_pop_check(QV_POP_QUEUE *session, int id);
void dataqueue_pop_reset(QV_POP_QUEUE *session);
void dataqueue_check_transfer_time(const char *label, QV_TRANSFER_TIME *t, uint32_t size);
QV_POP_QUEUE *dataqueue_session(int session_id);
// The channel count the sessions are sized for (the tool's camera count).
void dataqueue_set_channel_count(int count);
int dataqueue_channel_count(void);
// The statistics window in frames (30; the frame-rate change sets it to
// the new rate).
void dataqueue_set_stat_window(uint32_t frames);
uint32_t dataqueue_stat_window(void);
// For tests: a queue in the caller's memory in place of the mapping.
int dataqueue_init_with(QV_DATA_QUEUE *queue);
