/*
 * qv_ring.h - the frame rings and the rule by which entries are pushed.
 *
 * A ring is a frame area (`buffer`, entries = frame stream header + payload
 * written back to back), six control words and a table of 10000 entries.
 * Three rings have this layout: the encoder frame queue that the encoder
 * driver fills (mapped from "/dev/vpu_enc"), the streaming segment (shared
 * memory key 1234) and the second streaming queue.
 *
 * The pusher of a ring holds its ring's push mutex around a push; readers
 * take no lock and read one word at a time.  Control words and table words
 * are therefore read and written through qv_ring_load()/qv_ring_store()
 * (atomic, acquire/release): a push writes the data, then the table entry,
 * then the write offset, then `push_id`.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#define QV_QUEUE_TABLE_COUNT 10000u
#define QV_DATA_QUEUE_BUFFER_SIZE 0x2C00000u        // 46,137,344: the encoder ring's frame area
#define QV_DATA_QUEUE_MMAP_SIZE 0x2D00000u          // 47,185,920: the length it is mapped with
#define QV_DATA_QUEUE_RTSP_BUFFER_SIZE 0x1400000u   // 20,971,520
#define QV_DATA_QUEUE_RTSP_START 0x500000u          // the streaming segment's data start
#define QV_DATA_QUEUE_HLS_BUFFER_SIZE 0xA00000u     // 10,485,760
// Entries one push may drop at most: a whole table.  (A fixed small bound
// would leave entries the new data overwrites inside the valid span.)
#define QV_RING_MAX_DROPS QV_QUEUE_TABLE_COUNT

typedef struct QV_QUEUE_UNIT {
    uint32_t vop_type;      // 0 H264_FRAME_P, 1 H264_FRAME_I, as the encoder driver records it
    uint32_t gop_cnt;       // position in the GOP, as the driver records it
    uint32_t loop_cnt;      // queue_loop_cnt at the push; 0 = never written
    uint32_t data_offset;   // offset of the entry's header in buffer
    uint32_t data_size;     // header + payload bytes
} QV_QUEUE_UNIT;
static_assert(sizeof(QV_QUEUE_UNIT) == 20, "QV_QUEUE_UNIT");
static_assert(offsetof(QV_QUEUE_UNIT, loop_cnt) == 8 && offsetof(QV_QUEUE_UNIT, data_offset) == 12 &&
                  offsetof(QV_QUEUE_UNIT, data_size) == 16,
              "QV_QUEUE_UNIT layout");

template <uint32_t BufferSize>
struct QV_DATA_QUEUE_OF {
    uint8_t buffer[BufferSize];
    uint32_t buffer_wr_idx;    // offset in buffer where the next entry is written
    uint32_t push_id;          // table index the next push fills, 0..9999
    uint32_t pop_id;           // not used
    uint32_t vaild_end;        // table index of the oldest entry still valid
    uint32_t threshold;        // write offset from which the next entry starts again at the beginning
    uint32_t queue_loop_cnt;   // table lap marker, 1 or 2
    QV_QUEUE_UNIT queue_table[QV_QUEUE_TABLE_COUNT];
};

typedef QV_DATA_QUEUE_OF<QV_DATA_QUEUE_BUFFER_SIZE> QV_DATA_QUEUE;
typedef QV_DATA_QUEUE_OF<QV_DATA_QUEUE_RTSP_BUFFER_SIZE> QV_DATA_QUEUE_RTSP;
typedef QV_DATA_QUEUE_OF<QV_DATA_QUEUE_HLS_BUFFER_SIZE> QV_DATA_QUEUE_HLS;

static_assert(sizeof(QV_DATA_QUEUE) == 46337368, "QV_DATA_QUEUE");
static_assert(offsetof(QV_DATA_QUEUE, buffer_wr_idx) == 0x2C00000 && offsetof(QV_DATA_QUEUE, push_id) == 0x2C00004 &&
                  offsetof(QV_DATA_QUEUE, pop_id) == 0x2C00008 && offsetof(QV_DATA_QUEUE, vaild_end) == 0x2C0000C &&
                  offsetof(QV_DATA_QUEUE, threshold) == 0x2C00010 &&
                  offsetof(QV_DATA_QUEUE, queue_loop_cnt) == 0x2C00014 &&
                  offsetof(QV_DATA_QUEUE, queue_table) == 0x2C00018,
              "QV_DATA_QUEUE layout");
static_assert(sizeof(QV_DATA_QUEUE) <= QV_DATA_QUEUE_MMAP_SIZE, "the mapping holds the queue");
static_assert(sizeof(QV_DATA_QUEUE_RTSP) == 21171544, "QV_DATA_QUEUE_RTSP");
static_assert(offsetof(QV_DATA_QUEUE_RTSP, buffer_wr_idx) == 0x1400000 &&
                  offsetof(QV_DATA_QUEUE_RTSP, queue_table) == 0x1400018,
              "QV_DATA_QUEUE_RTSP layout");
static_assert(sizeof(QV_DATA_QUEUE_HLS) == 10685784, "QV_DATA_QUEUE_HLS");

// One word of a ring, shared with other threads (or the driver).
inline uint32_t qv_ring_load(const uint32_t &w)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(w)).load(std::memory_order_acquire);
}
inline void qv_ring_store(uint32_t &w, uint32_t v)
{
    std::atomic_ref<uint32_t>(w).store(v, std::memory_order_release);
}

// A pusher's view of one ring.
struct QvRing {
    uint8_t *buffer = nullptr;
    uint32_t size = 0;                 // bytes of buffer
    uint32_t start = 0;                // first data offset (0; 0x500000 in the streaming segment)
    uint32_t *buffer_wr_idx = nullptr;
    uint32_t *push_id = nullptr;
    uint32_t *vaild_end = nullptr;
    uint32_t *threshold = nullptr;
    uint32_t *queue_loop_cnt = nullptr;
    QV_QUEUE_UNIT *queue_table = nullptr;
    uint32_t *loop = nullptr;          // the pusher's buff_loop_cnt: 0 before the first wrap, then 1 and 2
    const char *loop_name = "buff_loop_cnt";   // as the diagnostic lines name it
    bool streaming = false;            // the streaming rings log the early end of a lap
    void (*print_status)(void *ctx) = nullptr; // the queue status print after too many drops
    void *status_ctx = nullptr;
};

template <uint32_t N>
QvRing qv_ring_of(QV_DATA_QUEUE_OF<N> *q, uint32_t start, uint32_t *loop, const char *loop_name = "buff_loop_cnt")
{
    QvRing r;
    if (!q)
        return r;
    r.buffer = q->buffer;
    r.size = N;
    r.start = start;
    r.buffer_wr_idx = &q->buffer_wr_idx;
    r.push_id = &q->push_id;
    r.vaild_end = &q->vaild_end;
    r.threshold = &q->threshold;
    r.queue_loop_cnt = &q->queue_loop_cnt;
    r.queue_table = q->queue_table;
    r.loop = loop;
    r.loop_name = loop_name;
    return r;
}

inline bool qv_ring_ok(const QvRing &r) { return r.buffer && r.queue_table && r.loop; }

// An empty ring: table and control words zero, push_id 0, write offset at
// start, queue_loop_cnt 1, vaild_end 0, the given threshold; the pusher's
// loop counter 0.  (The frame area is left as it is.)
void qv_ring_init(QvRing &r, uint32_t threshold);

// A push in two halves, so that a pusher may drop the entries it will
// overwrite before it copies the new data:
//   qv_ring_reserve  reads the lap and push index and drops the oldest
//                    entries the new data will overwrite; the entry goes at
//                    the returned write offset (push.offset);
//   qv_ring_commit   fills the table entry, advances the write offset and
//                    push_id.
// qv_ring_push does both, for a pusher that has already copied the entry to
// buffer + buffer_wr_idx.  All return 0 (refused) for a size of 0 or a
// missing ring, else 1.
struct QvRingPush {
    uint32_t lap = 0;      // queue_loop_cnt at the start of the push
    uint32_t push = 0;     // the table index filled
    uint32_t offset = 0;   // where the entry lies in buffer
};
int qv_ring_reserve(QvRing &r, uint32_t data_size, QvRingPush *out);
int qv_ring_commit(QvRing &r, const QvRingPush &p, uint32_t data_size, uint32_t vop_type = 0, uint32_t gop_cnt = 0,
                   bool set_frame_info = false);
int qv_ring_push(QvRing &r, uint32_t data_size);
