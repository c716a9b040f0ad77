// The encoder frame queue: the mapped encoder ring, the pop sessions, the
// streaming segment, the elapse-time thread and the audio hand-over.
#include "board.h"
#include "data_queue.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "command.h"
#include "hal_encoder.h"
#include "io/wdt.h"
#include "mobrec_globals.h"
#include "qva_malloc.h"
#include "qva_time.h"
#include "system_config.h"

namespace {

// Moves encoded video and audio from pushers to several independent readers through a ring with a
// fixed table of entries. Pushers build a header and copy it with its payload under the ring's
// mutex; each reader has a session with its own position, channel mask and rewind state, and
// data_queue_pop gives it pointers into the ring. Table indexes alone are ambiguous, so each entry
// carries the lap it was written in. data_queue_init must come first, since the published status
// pointer gates pushes and sessions. A background thread counts the time since the last mode
// change, which limits how far session 1 rewinds.
const char *const kSrc = QV_SRC_FILE;
constexpr uint32_t kTable = QV_QUEUE_TABLE_COUNT;
constexpr uint32_t kEncBuffer = QV_DATA_QUEUE_BUFFER_SIZE;
constexpr int kCloseWaitMs = 5000;     // closing waits this long for a pop in progress
constexpr int kCondWaitMs = 1000;      // a reader that is not the waiter waits at most this long
constexpr int kIdleRestMs = 10;        // after a wait that came back at once with nothing new

// ------------------------------------------------------------------ state
std::atomic<QV_QUEUE_STATUS *> data_queue_status{nullptr};
std::atomic<QV_QUEUE_STATUS_RTSP *> data_queue_status_rtsp{nullptr};
std::atomic<QV_QUEUE_STATUS_HLS *> data_queue_status_hls{nullptr};   // nothing creates it

std::atomic<int> s_pre_buff_second{5};
std::atomic<int> s_elapse_time{0};        // ms since the last mode change, 0..50000
std::atomic<int> s_mode_status{0};        // 0 driving, 1 parking, as last seen
std::atomic<int> s_hasbeen_changed_mode{0};
// Share of the readable entries that session 0 still has to read, in percent; data_queue_pop
// refreshes it and get_data_queue_percent hands it out.
std::atomic<int> current_usage{0};
// 1 while video frames of an old frame rate are being dropped, so that the audio between them is
// dropped too. It is one flag for all sessions, not one per reader.
std::atomic<int> s_skip_period{0};
int wait_cnt = 0;                         // under pop_cond.mutex of the encoder ring
int s_alloc_mem_for_network = 0;
int s_video_fd = -1;

// Pushers' lap counters and mutexes, one per ring.
uint32_t buff_loop_cnt = 0, buff_loop_cnt_rtsp = 0, buff_loop_cnt_hls = 0;
pthread_mutex_t g_mutex_rec_push = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_mutex_rec_push_rtsp = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_mutex_rec_push_hls = PTHREAD_MUTEX_INITIALIZER;
// Used only under g_mutex_rec_push. data_queue_destroy empties it under the same mutex before the
// mapping goes away.
QvRing s_enc_ring;    // the recorder's own pushes into the encoder ring
QvRing s_hls_ring;

// The streaming segment's write state is the pusher's own: the segment is
// open to every process (mode 0666), so nothing is read back from its
// control words; they are published after every push.
struct RingWords {
    uint32_t buffer_wr_idx, push_id, pop_id, vaild_end, threshold, queue_loop_cnt;
};
RingWords s_rtsp_words;
QvRing s_rtsp_ring;

// The modules over the queue.
struct Peers {
    // Pointers that are not set count as 0 through call_or_0. Without peers the mode is therefore
    // not parking, no audio is added to the rewind, and the elapse time stands still.
    std::atomic<int (*)(void)> is_recording_ready{nullptr};
    std::atomic<int (*)(void)> get_record_system_mode{nullptr};
    std::atomic<int (*)(void)> audio_get_sample_size{nullptr};
    std::atomic<int (*)(void)> audio_get_speed{nullptr};
    std::atomic<int (*)(void)> audio_get_buf_size{nullptr};
    std::atomic<void (*)(QV_FSH *)> update_event_status{nullptr};
} s_peers;

void real_sleep_ms(unsigned int ms) { msleep(ms); }
std::atomic<void (*)(unsigned int)> s_elapse_sleep{real_sleep_ms};

int call_or_0(const std::atomic<int (*)(void)> &f)
{
    // Loaded once, so that the pointer tested is also the one called if another thread registers a
    // peer in between.
    int (*fn)(void) = f.load();
    return fn ? fn() : 0;
}

int record_system_mode() { return call_or_0(s_peers.get_record_system_mode); }
bool parking_mode(int mode) { return (mode & QV_SYSTEM_MODE_PARKING) != 0; }

// Configured frame rate of a channel in the given mode.
int mode_fps(int ch, bool parking) { return parking ? CfgReadParkingFPS(ch) : CfgReadRecordFPS(ch); }

// Audio entries per second: sample rate x bytes per sample / block size,
// halved (two blocks make one entry); 0 without audio capture.
int audio_entries_per_second()
{
    int bits = call_or_0(s_peers.audio_get_sample_size);
    int speed = call_or_0(s_peers.audio_get_speed);
    int block = call_or_0(s_peers.audio_get_buf_size);
    if (block <= 0 || bits <= 0 || speed <= 0)
        return 0;
    // Each division truncates. At 8000 samples per second, 16 bits and blocks of 1024 bytes, 16000
    // / 1024 gives 15 blocks and half of that 7 entries.
    return (speed * (bits / 8) / block) / 2;
}


long thread_id() { return (long)syscall(SYS_gettid); }

// ------------------------------------------------------------------ the ring, as a reader sees it
inline uint32_t next_index(uint32_t i) { return i + 1 >= kTable ? 0 : i + 1; }

// A view on the mapped ring that owns nothing. The control words may change between two calls, so
// callers take push and lap once and pass them to valid and available. The modulo keeps an index
// read from the mapping inside the table.
struct Ring {
    QV_DATA_QUEUE *q;
    uint32_t push() const { return qv_ring_load(q->push_id) % kTable; }
    uint32_t lap() const { return qv_ring_load(q->queue_loop_cnt); }
    uint32_t vend() const { return qv_ring_load(q->vaild_end) % kTable; }
    uint32_t wr() const { return qv_ring_load(q->buffer_wr_idx); }
    uint32_t loop_of(uint32_t i) const { return qv_ring_load(q->queue_table[i].loop_cnt); }
    uint32_t offset_of(uint32_t i) const { return qv_ring_load(q->queue_table[i].data_offset); }
    uint32_t size_of(uint32_t i) const { return qv_ring_load(q->queue_table[i].data_size); }

    // Entries from vaild_end up to push_id, 16-bit arithmetic: a lap of the
    // table is added when the oldest entry belongs to the previous lap (an
    // entry never written belongs to none).
    uint16_t valid(uint32_t push, uint32_t lap) const
    {
        uint32_t ve = vend();
        // The 16-bit wrap cancels out once the lap is added. With a table of 10000, push 100 and
        // oldest entry 9000, the difference is 56636; adding 10000 wraps to 1100, which is the
        // 1000 entries up to the end plus the 100 after it.
        uint16_t v = (uint16_t)(push - ve);
        uint32_t lc = loop_of(ve);
        if (lc != 0 && lc != lap)
            v = (uint16_t)(v + kTable);
        return v;
    }
    // An entry is there to read: written in this lap below push_id, or in
    // the previous lap above it.  Never written (loop 0): not there.
    bool available(uint32_t i, uint32_t push, uint32_t lap) const
    {
        uint32_t lc = loop_of(i);
        if (lc == 0)
            return false;
        // The entry at push itself is never readable in either case, as it is the next one to be
        // written.
        return lc == lap ? i < push : i > push;
    }
};

// ------------------------------------------------------------------ sessions
// A session held for one operation; closing waits until it is let go.
class SessionRef {
public:
    SessionRef(QV_QUEUE_STATUS *st, int id) : st_(st)
    {
        if (!st || id < 0 || id >= MAX_POP_QUEUE)
            return;
        // The closing flag is tested and the user counted under the mutex that
        // data_queue_close_pop holds to unlink a session. After the unlinking no new user can
        // appear, so free_session only has to wait for the count to fall.
        pthread_mutex_lock(&st->pop_pool.mutex);
        QV_POP_QUEUE *p = st->pop_queue[id];
        if (p && !p->closing.load()) {
            p->users++;
            s_ = p;
        }
        pthread_mutex_unlock(&st->pop_pool.mutex);
    }
    ~SessionRef()
    {
        if (s_)
            s_->users--;
    }
    SessionRef(const SessionRef &) = delete;
    SessionRef &operator=(const SessionRef &) = delete;
    explicit operator bool() const { return s_ != nullptr; }
    QV_POP_QUEUE *operator->() const { return s_; }
    QV_POP_QUEUE *get() const { return s_; }

private:
    QV_QUEUE_STATUS *st_;
    QV_POP_QUEUE *s_ = nullptr;
};

void free_session(QV_POP_QUEUE *p)
{
    // The caller must have unlinked the session and set closing, and must not hold the pool mutex,
    // or readers of other sessions would be blocked for the whole wait.
    for (int t = 0; p->users.load() > 0 && t < kCloseWaitMs; t++)
        msleep(1);
    if (p->users.load() > 0) {
        // Still in use after the bound: keep the memory rather than free it under the reader.
        printf("%s:%d >> pop queue %d still in use, kept\n", kSrc, __LINE__, (int)p->session_id);
        return;
    }
    // The session was built with placement new in memory from QVA_MALLOC, so its destructor is
    // called by hand before the memory goes back.
    p->~QV_POP_QUEUE();
    QVA_FREE(p);
}

template <typename S>
void init_cond(S *st)
{
    pthread_mutex_init(&st->pop_pool.mutex, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // The timed wait below computes its deadline from the same monotonic clock. With the default
    // real-time clock a change of the system time would stretch or cut the wait.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_mutex_init(&st->pop_cond.mutex, nullptr);
    pthread_cond_init(&st->pop_cond.cond, &ca);
    pthread_cond_init(&st->pop_pool.cond, &ca);
    pthread_condattr_destroy(&ca);
}

// Waiting for new entries: the first reader blocks in the encoder's wait,
// every other reader waits on pop_cond (bounded) until it broadcasts.
void __queue_cond_wait(QV_QUEUE_STATUS *st)
{
    pthread_mutex_lock(&st->pop_cond.mutex);
    if (++wait_cnt == 1) {
        pthread_mutex_unlock(&st->pop_cond.mutex);
        queue_wait();
        pthread_mutex_lock(&st->pop_cond.mutex);
        pthread_cond_broadcast(&st->pop_cond.cond);
        wait_cnt = 0;
    } else {
        timespec until;
        board_clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += kCondWaitMs / 1000;
        board_cond_timedwait(&st->pop_cond.cond, &st->pop_cond.mutex, &until);
    }
    pthread_mutex_unlock(&st->pop_cond.mutex);
}

// Wakes every reader waiting on pop_cond.
void __queue_cond_bradcast(QV_QUEUE_STATUS *st)
{
    pthread_mutex_lock(&st->pop_cond.mutex);
    pthread_cond_broadcast(&st->pop_cond.cond);
    pthread_mutex_unlock(&st->pop_cond.mutex);
}

// The rewind: back from the live edge by the session's pre-record.
void __data_queue_pop_reset(QV_QUEUE_STATUS *st, QV_POP_QUEUE *s)
{
    Ring r{st->data_queue};
    const uint32_t push = r.push();
    const uint32_t lap = r.lap();
    const bool parking = parking_mode(record_system_mode());

    int fps = 0;
    // fps becomes the number of table entries written per second: the frames of all channels in
    // the current mode plus the audio entries. The rewind is thus counted in entries, not by time
    // stamps.
    for (int ch = 0; ch < (int)MAX_CAMERA_CHANNEL; ch++)
        fps += mode_fps(ch, parking);
    fps += audio_entries_per_second();

    int pre;
    if (s->session_id == 1) {
        int e = __after_changemode_get_elapse_time();
        int sec = s_pre_buff_second.load();
        // Session 1 goes back the configured time plus one second and half a second of channel 0.
        // With 68 entries per second, 5 seconds and 30 frames, that is 68 * 6 + 15 = 423. Shortly
        // after a mode change it goes back one second less than has passed, so 3 seconds give 136,
        // which keeps the rewind on this side of the change.
        if (e > sec + 1)
            pre = fps * (sec + 1) + mode_fps(0, parking) / 2;
        else
            pre = e == 0 ? 0 : fps * (e - 1);
        printf("########## [%s:%s] event=> pre buffer second:%d\n", kSrc, __func__, e);
    } else {
        // Every other session starts about one second behind the live edge.
        pre = fps;
    }
    if (pre < 0)
        pre = 0;
    if (pre > (int)kTable - 1)
        pre = (int)kTable - 1;

    // A rewind cannot go past the oldest entry that is still held, as on a ring that has only just
    // started to fill.
    uint16_t valid = r.valid(push, lap);
    if (valid < pre) {
        printf("%s:%d >> Pop Reset :: Adjust pre_buff to gap_push_vaild :: %d => %d\n", kSrc, __LINE__, pre,
               (int)valid);
        pre = valid;
    }
    // Kept for the lag check in data_queue_pop, which must not take the intended rewind for a slow
    // reader.
    s->pre_buff = (uint16_t)pre;
    // Below the start of the table the rewind goes through its end: 9999,
    // so the first entry delivered lies one entry further back.
    uint16_t pq = (uint16_t)(push >= (uint32_t)pre ? push - pre : push - pre + (kTable - 1));
    // pop_qid names the entry before the next one to deliver. With a table of 10000, push 500 and
    // 10 back it becomes 490 and delivery starts at 491; with push 5 it becomes 9994 and delivery
    // starts at 9995.
    s->pop_qid = pq;
    printf("=== RE-INIT POP QUEUE[%d] :push:%d/loop:%d, pop:%d, pre_buff:%d(%s) ===\n", (int)s->session_id, (int)push,
           (int)lap, (int)pq, pre, CfgReadRecordPreRecord() ? "ON" : "OFF");
}

void keep_instant_whole(QV_QUEUE_STATUS *st, QV_POP_QUEUE *s);
void reach_back_to(QV_QUEUE_STATUS *st, QV_POP_QUEUE *s);

// A pending rewind (pop and front): wait once, rewind (keeping the first
// instant whole), force I-frames.  False when the session's reset word holds
// anything else, or the session was closed meanwhile.

bool handle_reset(QV_QUEUE_STATUS *st, QV_POP_QUEUE *s)
{
    uint8_t r = s->net_queue_reset.load();
    if (r == 0)
        return true;
    if (r != 1)
        return false;
    __queue_cond_wait(st);
    if (s->closing.load())
        return false;
    __data_queue_pop_reset(st, s);
    reach_back_to(st, s);
    keep_instant_whole(st, s);
    for (int ch = 0; ch < QV_QUEUE_MAX_CHANNEL; ch++)
        s->force_i[ch] = 1;
    s->net_queue_reset = 0;
    return true;
}

// What an entry's table words and header say, once checked.
enum class Entry { ok, no_header, no_size, outside, bad_start, disagrees };

// Checks an entry before its bytes are used, going from the table words to the header. On success
// h holds a private copy of the header, so later decisions rest on the bytes that were checked.
// The position is stored through at even when the result is not ok, and is null when the offset
// lies outside the buffer.
Entry check_entry(const Ring &r, uint32_t idx, QV_FSH *h, uint8_t **at)
{
    uint32_t off = r.offset_of(idx), size = r.size_of(idx);
    uint8_t *p = __get_repository_pos(off);
    *at = p;
    if (!p || (uint64_t)off + QV_FSH_SIZE > kEncBuffer)
        return Entry::no_header;
    if (size == 0)
        return Entry::no_size;
    // The sum is taken in 64 bits. In 32 bits an offset of 100 with a size of 4294967280 would
    // wrap to 84 and pass.
    if (size < QV_FSH_SIZE || (uint64_t)off + size > kEncBuffer)
        return Entry::outside;
    memcpy(h->raw, p, QV_FSH_SIZE);
    if (h->startcode() != QV_FSH_STARTCODE)
        return Entry::bad_start;
    // The table's size is what data_queue_pop returns, so a header that gives another length means
    // the two do not describe the same frame.
    if (h->fshlength() != size)
        return Entry::disagrees;
    return Entry::ok;
}

std::atomic<unsigned> s_section_1_calls{0};

inline uint32_t prev_index(uint32_t i) { return i == 0 ? kTable - 1 : i - 1; }
inline int64_t stamp_ms(const QV_FSH &h) { return (int64_t)h.time() * 1000 + h.msec(); }

// After a rewind: the cameras' entries of one capture instant reach the ring
// in either order, one camera's as far ahead as the other's encoding lags,
// so the window may begin between them and lose the other camera's I-frame
// of the instant whose I-frame comes first in the window.  Other channels'
// I-frames of that instant or later (capture times less than a frame period
// earlier) that lie before the window join it, with the entries after them,
// as far as the valid span reaches.
void keep_instant_whole(QV_QUEUE_STATUS *st, QV_POP_QUEUE *s)
{
    Ring r{st->data_queue};
    const uint32_t push = r.push(), lap = r.lap();
    const uint32_t valid = r.valid(push, lap), vend = r.vend();
    // entries from the oldest valid one up to the live edge
    auto in_span = [&](uint32_t i) { return (i + kTable - vend) % kTable < valid; };
    const uint32_t pq = s->pop_qid.load() % kTable;
    QV_FSH key, h;
    uint8_t *at;
    bool found = false;
    uint32_t idx = next_index(pq);
    for (uint32_t n = 0; n < valid && r.available(idx, push, lap); n++, idx = next_index(idx)) {
        if (check_entry(r, idx, &key, &at) == Entry::ok && !key.is_audio() && key.vop_type() == H264_FRAME_I) {
            found = true;
            break;
        }
    }
    if (!found || key.fps() == 0)
        return;
    const int64_t period = 1000 / (int64_t)key.fps();
    uint32_t start = pq;
    bool outside = false;   // at or before the entry last consumed
    uint32_t cursor = prev_index(idx);
    for (int n = 0; n < 512 && in_span(cursor); n++, cursor = prev_index(cursor)) {
        if (cursor == pq)
            outside = true;
        if (check_entry(r, cursor, &h, &at) != Entry::ok || h.is_audio() || h.v_ch_id_l() == key.v_ch_id_l())
            continue;
        if (stamp_ms(h) <= stamp_ms(key) - period)
            break;   // another camera's earlier instant
        // its I-frame (P-frames before one would be skipped); the entry last
        // consumed stays a valid one (the front reads it)
        if (outside && h.vop_type() == H264_FRAME_I && in_span(prev_index(cursor)))
            start = prev_index(cursor);
    }
    if (start != pq) {
        printf("%s:%d >> pop queue %d: the window starts at %u, with the instant of its first I-frame\n", kSrc,
               __LINE__, (int)s->session_id, (unsigned)next_index(start));
        s->pop_qid = (uint16_t)start;
    }
}

// A rewind asked to reach back to a frame (data_queue_pop_reset_to): the
// window begins no later than the last I-frame of the session's first
// camera channel stamped at or before it, as far as the valid span holds it.
void reach_back_to(QV_QUEUE_STATUS *st, QV_POP_QUEUE *s)
{
    const int64_t to = s->rewind_to_ms.exchange(0);
    if (to <= 0)
        return;
    const uint32_t mask = s->channel_mask.load();
    int first = 0;
    while (first < QV_QUEUE_MAX_CHANNEL && !(mask & (1u << first)))
        first++;
    Ring r{st->data_queue};
    const uint32_t push = r.push(), lap = r.lap();
    const uint32_t valid = r.valid(push, lap);
    const uint32_t pq = s->pop_qid.load() % kTable;
    QV_FSH h;
    uint8_t *at;
    bool before_window = false;   // the walk has passed the window's start
    uint32_t idx = prev_index(push);
    for (uint32_t n = 0; n < valid; n++, idx = prev_index(idx)) {
        if (idx == pq)
            before_window = true;
        if (check_entry(r, idx, &h, &at) != Entry::ok || h.is_audio() || (int)h.v_ch_id_l() != first ||
            h.vop_type() != H264_FRAME_I || stamp_ms(h) > to)
            continue;
        if (before_window && n + 1 < valid) {   // the entry last consumed stays a valid one
            s->pop_qid = (uint16_t)prev_index(idx);
            printf("%s:%d >> pop queue %d: the window starts at %u, the I-frame before %lld\n", kSrc, __LINE__,
                   (int)s->session_id, (unsigned)idx, (long long)to);
        }
        return;
    }
}

}  // namespace

// ------------------------------------------------------------------ peers
void data_queue_set_peers(const QV_DATA_QUEUE_PEERS *peers)
{
    if (!peers)
        return;
    // Null members leave the earlier pointer in place. Modules can therefore register one by one,
    // but cannot be taken out again this way.
    if (peers->is_recording_ready)
        s_peers.is_recording_ready = peers->is_recording_ready;
    if (peers->get_record_system_mode)
        s_peers.get_record_system_mode = peers->get_record_system_mode;
    if (peers->audio_get_sample_size)
        s_peers.audio_get_sample_size = peers->audio_get_sample_size;
    if (peers->audio_get_speed)
        s_peers.audio_get_speed = peers->audio_get_speed;
    if (peers->audio_get_buf_size)
        s_peers.audio_get_buf_size = peers->audio_get_buf_size;
    if (peers->update_event_status)
        s_peers.update_event_status = peers->update_event_status;
}

// ------------------------------------------------------------------ initialisation
namespace {

void *__init_shm(key_t key, size_t size)
{
    // Without IPC_EXCL an existing segment with this key is opened with its old content, which is
    // why the caller clears it after attaching.
    int id = shmget(key, size, IPC_CREAT | 0666);
    if (id < 0) {
        perror(">> shmget failed : ");
        return nullptr;
    }
    void *p = shmat(id, nullptr, 0);
    if (p == (void *)-1) {
        perror(">> shmat failed : ");
        return nullptr;
    }
    printf("%s:%d: >>>>>>>>>>>>>>>>>>>>>>>>>>> Shared Memory Alloc OK: key:%d, size:%d\n", kSrc, __LINE__, (int)key,
           (int)size);
    return p;
}

void publish_rtsp_words(QV_DATA_QUEUE_RTSP *q)
{
    // Called with g_mutex_rec_push_rtsp held. push_id is stored last, so a reader that watches it
    // is told of a new entry after the other words were written.
    qv_ring_store(q->buffer_wr_idx, s_rtsp_words.buffer_wr_idx);
    qv_ring_store(q->vaild_end, s_rtsp_words.vaild_end);
    qv_ring_store(q->threshold, s_rtsp_words.threshold);
    qv_ring_store(q->queue_loop_cnt, s_rtsp_words.queue_loop_cnt);
    qv_ring_store(q->pop_id, s_rtsp_words.pop_id);
    qv_ring_store(q->push_id, s_rtsp_words.push_id);
}

void print_rtsp_status(void *)
{
    printf("------------------------------------------------------------\n");
    printf(" rtsp:DATA QUEUE size:%d, wr:%d, loop:%d, push:%d, vaild_end:%d\n", (int)QV_DATA_QUEUE_RTSP_BUFFER_SIZE,
           (int)s_rtsp_words.buffer_wr_idx, (int)buff_loop_cnt_rtsp, (int)s_rtsp_words.push_id,
           (int)s_rtsp_words.vaild_end);
    printf("------------------------------------------------------------\n");
}

void print_enc_status(void *) { __EncoderDataQueueStatus(); }

void init_streaming_segment()
{
    SYSTEM_RUN(RTSP_SERVER_COMMAND);
    msleep(1000);
    auto *rt = static_cast<QV_QUEUE_STATUS_RTSP *>(QVA_MALLOC(sizeof(QV_QUEUE_STATUS_RTSP)));
    if (!rt) {
        printf("%s:%d: rtsp:DATA QUEUE Memory Allocation FAIL! size:%d!\n", kSrc, __LINE__,
               (int)sizeof(QV_QUEUE_STATUS_RTSP));
        return;
    }
    auto *q = static_cast<QV_DATA_QUEUE_RTSP *>(__init_shm(QV_RTSP_SHM_KEY, sizeof(QV_DATA_QUEUE_RTSP)));
    if (!q) {
        printf("%s:%d: rtsp:ERROR __init_repository_rtsp()!\n", kSrc, __LINE__);
        QVA_FREE(rt);
        return;
    }
    memset(q, 0, sizeof *q);
    pthread_mutex_lock(&g_mutex_rec_push_rtsp);
    QvRing r;
    // Only the frame buffer and the entry table lie in the segment; the control words of this
    // descriptor point to s_rtsp_words in private memory.
    r.buffer = q->buffer;
    r.size = QV_DATA_QUEUE_RTSP_BUFFER_SIZE;
    r.start = QV_DATA_QUEUE_RTSP_START;
    r.buffer_wr_idx = &s_rtsp_words.buffer_wr_idx;
    r.push_id = &s_rtsp_words.push_id;
    r.vaild_end = &s_rtsp_words.vaild_end;
    r.threshold = &s_rtsp_words.threshold;
    r.queue_loop_cnt = &s_rtsp_words.queue_loop_cnt;
    r.queue_table = q->queue_table;
    r.loop = &buff_loop_cnt_rtsp;
    r.loop_name = "buff_loop_cnt_rtsp";
    r.streaming = true;
    r.print_status = print_rtsp_status;
    s_rtsp_words = RingWords{};
    qv_ring_init(r, QV_RTSP_THRESHOLD);
    s_rtsp_ring = r;
    publish_rtsp_words(q);
    pthread_mutex_unlock(&g_mutex_rec_push_rtsp);
    init_cond(rt);
    rt->data_queue = q;
    // Published last: until this store data_queue_push_video_rtsp finds no queue and refuses, so
    // it cannot meet a half-built ring.
    data_queue_status_rtsp = rt;
    printf("\n>>>>>> rtsp:DATA QUEUE INIT <<<<<<\n\n");
}

void release_streaming_segment()
{
    // The exchange lets just one caller take the pointer and release it.
    QV_QUEUE_STATUS_RTSP *rt = data_queue_status_rtsp.exchange(nullptr);
    if (!rt)
        return;
    // Taking the push mutex waits for a push in progress, so the segment is not detached in the
    // middle of a copy.
    pthread_mutex_lock(&g_mutex_rec_push_rtsp);
    s_rtsp_ring = QvRing{};
    pthread_mutex_unlock(&g_mutex_rec_push_rtsp);
    // This only detaches the segment from this process; the segment itself and its key stay in the
    // system.
    shmdt(rt->data_queue);
    QVA_FREE(rt);
}

std::atomic<bool> s_elapse_thread_started{false};
size_t s_mapped_len = 0;

}  // namespace

int data_queue_init(int alloc_mem_for_network, int video_fd, int pre_buff_time)
{
    // A second call replaces the queue: existing sessions are closed, and their readers have to
    // create new ones.
    if (data_queue_status.load())
        data_queue_destroy();
    s_alloc_mem_for_network = alloc_mem_for_network;
    s_video_fd = video_fd;
    auto *st = static_cast<QV_QUEUE_STATUS *>(QVA_MALLOC(sizeof(QV_QUEUE_STATUS)));
    if (!st) {
        printf("%s:%d: DATA QUEUE Memory Allocation FAIL! size:%d!\n", kSrc, __LINE__, (int)sizeof(QV_QUEUE_STATUS));
        return 0;
    }
    s_pre_buff_second = pre_buff_time;

    void *m = hal_data_queue_mmap((int)QV_DATA_QUEUE_MMAP_SIZE, video_fd);
    if (!m) {
        printf("%s:%d: ERROR __init_repository()!\n", kSrc, __LINE__);
        data_queue_destroy();   // nothing is published yet
        QVA_FREE(st);
        return 0;
    }
    printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> MMAP ENC QUEUE OK :%d\n ", (int)QV_DATA_QUEUE_MMAP_SIZE);
    st->data_queue = static_cast<QV_DATA_QUEUE *>(m);
    s_mapped_len = QV_DATA_QUEUE_MMAP_SIZE;
    init_cond(st);
    pthread_mutex_lock(&g_mutex_rec_push);
    buff_loop_cnt = 0;
    s_enc_ring = qv_ring_of(st->data_queue, 0, &buff_loop_cnt);
    s_enc_ring.print_status = print_enc_status;
    pthread_mutex_unlock(&g_mutex_rec_push);
    // The pointer becomes visible only after the mapping, the mutexes and the ring are ready,
    // because other threads use it as their sign that the queue exists.
    data_queue_status = st;
    printf("\n>>>>>> DATA QUEUE INIT <<<<<<\n\n");

    // The elapse-time thread is started once per process and lives on through data_queue_destroy,
    // so a later init must not start a second one. If the creation fails the flag is cleared and
    // the next init tries again.
    if (!s_elapse_thread_started.exchange(true)) {
        pthread_t t;
        if (pthread_create(&t, nullptr, ThreadProcCheckElapseTime, nullptr) != 0)
            s_elapse_thread_started = false;
    }
    // Only the value 1 asks for the streaming segment. If its set-up fails, the encoder queue
    // stays usable and the result is still 1.
    if (alloc_mem_for_network == 1)
        init_streaming_segment();
    return 1;
}

int data_queue_destroy(void)
{
    release_streaming_segment();
    // Unpublishing comes first, so that new calls are refused while the rest is taken down.
    QV_QUEUE_STATUS *st = data_queue_status.exchange(nullptr);
    if (!st)
        return 1;
    pthread_mutex_lock(&g_mutex_rec_push);
    s_enc_ring = QvRing{};
    pthread_mutex_unlock(&g_mutex_rec_push);
    // The sessions are collected under the mutex but freed after it is released, since
    // free_session may wait for a reader. The mapping is released only after that, because readers
    // work directly in it.
    QV_POP_QUEUE *open[MAX_POP_QUEUE] = {};
    pthread_mutex_lock(&st->pop_pool.mutex);
    for (int i = 0; i < MAX_POP_QUEUE; i++) {
        open[i] = st->pop_queue[i];
        st->pop_queue[i] = nullptr;
        if (open[i])
            open[i]->closing = true;
    }
    st->pop_pool.count = 0;
    pthread_mutex_unlock(&st->pop_pool.mutex);
    for (QV_POP_QUEUE *p : open)
        if (p)
            free_session(p);
    hal_data_queue_unmmap(st->data_queue, (int)s_mapped_len);
    pthread_mutex_destroy(&st->pop_pool.mutex);
    pthread_mutex_destroy(&st->pop_cond.mutex);
    pthread_cond_destroy(&st->pop_cond.cond);
    pthread_cond_destroy(&st->pop_pool.cond);
    QVA_FREE(st);
    printf("\n>>>>>> DATA QUEUE CLOSEED <<<<<<\n\n");
    return 1;
}

// ------------------------------------------------------------------ sessions
int data_queue_create_pop(uint32_t channel_mask)
{
    QV_QUEUE_STATUS *st = data_queue_status.load();
    if (!st)
        return -1;
    void *mem = QVA_MALLOC(sizeof(QV_POP_QUEUE));
    if (!mem) {
        printf("Error Memory Allocation!\n");
        return -1;
    }
    auto *s = new (mem) QV_POP_QUEUE();
    s->channel_mask = channel_mask;
    s->pop_qid = (uint16_t)Ring{st->data_queue}.push();
    for (int ch = 0; ch < (int)MAX_CAMERA_CHANNEL && ch < QV_QUEUE_MAX_CHANNEL; ch++) {
        s->transfer_time[ch].fps = (uint16_t)CfgReadRecordFPS(ch);
        s->first_i[ch] = 1;
    }
    s->flow_control = 1;
    // The first pop or front rewinds before it reads, so the position set above is only a starting
    // value.
    s->net_queue_reset = 1;

    int id = -1;
    pthread_mutex_lock(&st->pop_pool.mutex);
    // The lowest free slot becomes the session id, and ids carry meaning: session 0 receives blank
    // entries and feeds the usage figure, session 1 gets the long rewind. The order in which
    // sessions are created therefore decides their roles.
    for (int i = 0; i < MAX_POP_QUEUE; i++) {
        if (!st->pop_queue[i]) {
            id = i;
            s->session_id = (uint8_t)i;
            st->pop_queue[i] = s;
            st->pop_pool.count++;
            break;
        }
    }
    pthread_mutex_unlock(&st->pop_pool.mutex);
    // All slots are taken: the session was never linked, so it can be destroyed without waiting
    // for users.
    if (id < 0) {
        s->~QV_POP_QUEUE();
        QVA_FREE(mem);
        return -1;
    }
    printf(">>>>>> [%s:%d]Create New Pop queue: id:%d, channel :%#x <<<<<<\n", kSrc, __LINE__, id,
           (unsigned)channel_mask);
    return id;
}

// Unlinks the session under the pool mutex and then waits for its readers, so the call can block
// for the bound in free_session. The slot is free for a new session as soon as it is unlinked.
// Closing an id that is not open also gives 1; only a missing queue or an id out of range gives 0.
int data_queue_close_pop(int session_id)
{
    QV_QUEUE_STATUS *st = data_queue_status.load();
    if (!st || session_id < 0 || session_id >= MAX_POP_QUEUE)
        return 0;
    pthread_mutex_lock(&st->pop_pool.mutex);
    QV_POP_QUEUE *p = st->pop_queue[session_id];
    st->pop_queue[session_id] = nullptr;
    if (p) {
        p->closing = true;
        st->pop_pool.count--;
    }
    pthread_mutex_unlock(&st->pop_pool.mutex);
    printf(">>>>>> [%s:%d] Close Pop queue: id:%d <<<<<<\n", kSrc, __LINE__, session_id);
    if (p)
        free_session(p);
    return 1;
}

// Delivers the next entry that suits the session: the result is its size including the header, and
// raw points into the ring itself. The caller owns nothing and must finish with the data before
// the pushers come round and overwrite it. Rejected entries are passed for good, since the
// position has already moved on. A result of 0 means no entry this time, because of a closed
// session, too many passes or a bad argument.
int data_queue_pop(int session_id, void **raw)
{
    QV_QUEUE_STATUS *st = data_queue_status.load();
    SessionRef s(st, session_id);
    if (!s || !raw)
        return 0;
    *raw = nullptr;
    Ring r{st->data_queue};
    int passes = 0;
    // Bounds the work of one call, so that a reader regains control even when every entry is
    // filtered out or nothing arrives.
    auto counted = [&] { return ++passes >= QV_QUEUE_MAX_PASSES; };

    for (;;) {
        if (!handle_reset(st, s.get()))
            return 0;

        const uint16_t prev = s->pop_qid.load();
        const uint32_t idx = next_index(prev % kTable);
        // The position moves before the entry is checked. It is put back only when the entry is
        // not there yet; a broken or filtered one stays behind the reader.
        s->pop_qid = (uint16_t)idx;

        uint32_t push = r.push(), lap = r.lap();
        if (!r.available(idx, push, lap)) {
            // Nothing new yet. The wait counts as a pass, so a stalled encoder makes the call
            // return 0 in the end instead of holding the reader forever.
            __queue_cond_wait(st);
            s->pop_qid = prev;
            if (s->closing.load() || counted())
                return 0;
            continue;
        }

        QV_FSH h;
        uint8_t *at = nullptr;
        Entry e = check_entry(r, idx, &h, &at);
        if (e != Entry::ok) {
            switch (e) {
            case Entry::no_header:
                printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>> [%s:%d] POP :client:%d,pop id:%d, raw data NULL!\n", kSrc,
                       __LINE__, session_id, (int)idx);
                printf("POP :client:%d,pop id:%d, raw data NULL!\n", session_id, (int)idx);
                break;
            case Entry::no_size:
                printf(">>>>> POP error: [client:%d, pop id:%d, raw size:%ld\n", session_id, (int)idx, 0L);
                break;
            case Entry::outside:
                printf("%s:%d >> POP :client:%d,pop id:%d, entry outside the frame area: offset:%u, size:%u\n", kSrc,
                       __LINE__, session_id, (int)idx, (unsigned)r.offset_of(idx), (unsigned)r.size_of(idx));
                break;
            case Entry::bad_start:
                printf("startcode, id:%d, pop:%d, push:%d\n", session_id, (int)idx, (int)push);
                break;
            case Entry::disagrees:
                printf("%s:%d >> POP :client:%d,pop id:%d, size %u disagrees with its header (%u)\n", kSrc, __LINE__,
                       session_id, (int)idx, (unsigned)r.size_of(idx), (unsigned)h.fshlength());
                break;
            case Entry::ok:
                break;
            }
            if (counted())
                return 0;
            continue;
        }
        const bool audio = h.is_audio();
        // Audio has no channel of its own here and shares the I-frame state of channel 0.
        const int ch = audio ? 0 : (int)h.v_ch_id_l();
        const uint32_t size = r.size_of(idx);

        // The lag check.
        if (session_id < QV_QUEUE_LAG_SESSIONS) {
            uint16_t valid = r.valid(push, lap);
            // A reader is late only if it is further behind than its own rewind put it.
            if (valid > s->pre_buff.load()) {
                uint16_t gap = (uint16_t)(push - idx);
                if (r.loop_of(idx) != lap)
                    gap = (uint16_t)(gap + kTable);
                s->gap = gap;
                if (gap > s->pre_buff.load()) {
                    // With 8000 readable entries, a gap of 7400 is 92 percent and asks for a
                    // rewind, while 6800 is 85 percent and only forces an I-frame on this channel.
                    // The rewind takes place in the next call, so the current entry may still be
                    // delivered; the forced I-frame already applies to this entry further down.
                    int ratio = gap * 100 / valid;
                    const char *label = nullptr;
                    if (ratio > 90) {
                        s->net_queue_reset = 1;
                        label = " ##Reset";
                    } else if (ratio > 80) {
                        s->force_i[ch] = 1;
                        label = " ##ForceI";
                    }
                    if (label)
                        __EncoderDataQueueStatus_section_1(label, ratio, session_id, (int)push, (int)lap, (int)idx,
                                                           (int)r.loop_of(idx), gap, s->pre_buff.load(), valid);
                }
            }
            if (session_id == 0)
                current_usage = (int)(s->gap.load() * 100 / (valid ? valid : 1));
        }

        // The channel filter: video of a channel outside the mask; audio always passes.
        if (!audio && (ch >= 32 || !(s->channel_mask.load() & (1u << ch)))) {
            if (counted())
                return 0;
            continue;
        }
        // Blank entries reach session 0 only.
        if (!audio && h.blank_l() && session_id != 0) {
            printf("%s:%d >>>\n", kSrc, __LINE__);
            if (counted())
                return 0;
            continue;
        }
        // Frames of an old frame rate, and audio while they last (not counted).
        if ((!audio && h.v_length() > 11) || audio) {
            // After a mode change the ring still holds frames encoded at the old rate. If the
            // configured rate goes from 30 to 10, frames marked 30 are dropped until the first one
            // marked 10, and that one also lets audio through again. The run may be long, so it
            // does not use up passes; it ends at the live edge at the latest.
            int mode = record_system_mode();
            if (mode & (QV_SYSTEM_MODE_NORMAL | QV_SYSTEM_MODE_PARKING)) {
                if (!audio) {
                    if ((int)h.fps() != mode_fps(ch, parking_mode(mode))) {
                        s_skip_period = 1;
                        continue;
                    }
                    s_skip_period = 0;
                } else if (s_skip_period.load() == 1) {
                    continue;
                }
            }
        }
        // The I-frame rule.
        if (s->force_i[ch].load() == 1) {
            // The first I-frame ends the forced state for its channel alone; other video of that
            // channel is skipped until then.
            if (!audio && h.vop_type() == H264_FRAME_I) {
                s->force_i[ch] = 0;
            } else if (!audio) {
                if (counted())
                    return 0;
                continue;
            } else {
                // Audio is not held back while channel 0 waits for its I-frame, but is marked. The
                // mark is written into the entry in the ring, so other sessions reading the same
                // entry see it too.
                qv_fsh_at(at)->set_net_skip(1);
            }
        }
        *raw = at;
        return (int)size;
    }
}

// Gives the time of the next I-frame that the session would accept, without moving its position,
// or 0 if there is none up to the live edge. A pending rewind is carried out first, so the call
// can wait. The search starts at pop_qid itself, not one entry further as in data_queue_pop.
long data_queue_front(int session_id)
{
    QV_QUEUE_STATUS *st = data_queue_status.load();
    SessionRef s(st, session_id);
    if (!s || !handle_reset(st, s.get()))
        return 0;
    Ring r{st->data_queue};
    uint32_t idx = s->pop_qid.load() % kTable;
    // At most one turn of the table, so the search ends even while pushers keep adding entries.
    for (uint32_t n = 0; n < kTable; n++, idx = next_index(idx)) {
        if (!r.available(idx, r.push(), r.lap()))
            return 0;
        QV_FSH h;
        uint8_t *at;
        if (check_entry(r, idx, &h, &at) != Entry::ok || h.is_audio())
            continue;
        int ch = (int)h.v_ch_id_l();
        if (!(s->channel_mask.load() & (1u << ch)))
            continue;
        if (h.blank_l() && session_id != 0)
            continue;
        if (h.vop_type() == H264_FRAME_I)
            return (long)h.time();
    }
    return 0;
}

int data_queue_pop_reset(int session_id)
{
    SessionRef s(data_queue_status.load(), session_id);
    if (!s)
        return 0;
    s->rewind_to_ms = 0;
    s->net_queue_reset = 1;
    printf("%s:%d >> data_queue_pop_reset :%d\n", kSrc, __LINE__, session_id);
    return 1;
}

int data_queue_pop_reset_to(int session_id, int64_t stamp_ms)
{
    SessionRef s(data_queue_status.load(), session_id);
    if (!s)
        return 0;
    s->rewind_to_ms = stamp_ms > 0 ? stamp_ms : 0;
    s->net_queue_reset = 1;
    printf("%s:%d >> data_queue_pop_reset :%d, back to %lld\n", kSrc, __LINE__, session_id, (long long)stamp_ms);
    return 1;
}

int data_queue_pop_force_i(int session_id, int channel)
{
    SessionRef s(data_queue_status.load(), session_id);
    if (!s)
        return 0;
    // Channel 0 forces just itself, while any other number forces all camera channels, channel 0
    // included. The cast turns -1 into 255, which also means all.
    if ((uint8_t)channel == 0) {
        s->force_i[0] = 1;
    } else {
        for (int ch = 0; ch < (int)MAX_CAMERA_CHANNEL && ch < QV_QUEUE_MAX_CHANNEL; ch++)
            s->force_i[ch] = 1;
    }
    return 1;
}

int data_queue_set_channel_mask(int session_id, uint32_t mask)
{
    SessionRef s(data_queue_status.load(), session_id);
    if (!s)
        return 0;
    // Bit n admits video of channel n, so a mask of 3 lets channels 0 and 1 through. It applies
    // from the next entry that is filtered.
    s->channel_mask = mask;
    return 1;
}

int data_queue_get_popid(int session_id)
{
    SessionRef s(data_queue_status.load(), session_id);
    return s ? (int)s->pop_qid.load() : 0;
}

int data_queue_set_popid(int session_id, int popid)
{
    SessionRef s(data_queue_status.load(), session_id);
    if (!s)
        return 0;
    // The pop delivers the entry after popid. To get entry 0 next a caller passes -1, which
    // becomes the last index of the table. A rewind still pending would replace the position set
    // here.
    if (popid < 0)
        popid += (int)kTable;
    if (popid < 0 || popid >= (int)kTable)
        return 0;
    s->pop_qid = (uint16_t)popid;
    return 1;
}

int get_data_queue_percent(void) { return current_usage.load(); }

int queue_wait(void)
{
    QV_QUEUE_STATUS *st = data_queue_status.load();
    uint32_t before = st ? qv_ring_load(st->data_queue->push_id) : 0;
    timespec t0, t1;
    board_clock_gettime(CLOCK_MONOTONIC, &t0);
    int r = hal_data_queue_wait();
    board_clock_gettime(CLOCK_MONOTONIC, &t1);
    long long us = (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000;
    // A wait that comes back at once with nothing new (a stopped encoder, a
    // refused request): rest, so that a reader does not spin.
    if (us < 1000 && (!st || qv_ring_load(st->data_queue->push_id) == before))
        msleep(kIdleRestMs);
    return r;
}

// ------------------------------------------------------------------ pushes
namespace {

// One entry (header, then payload) into a ring by the ring rule: the entries
// it overwrites are dropped before it is copied.
int push_entry(QvRing &ring, const QV_FSH &h, const void *payload, uint32_t payload_len)
{
    // Callers hold the mutex of this ring. The length in the header must match the payload
    // exactly, because readers reject an entry whose header and table disagree.
    const uint32_t n = h.fshlength();
    if (!qv_ring_ok(ring) || n != QV_FSH_SIZE + payload_len)
        return 0;
    QvRingPush p;
    if (!qv_ring_reserve(ring, n, &p))
        return 0;
    // The reserved range is checked against the buffer before anything is copied; a refusal here
    // returns without committing the entry.
    if (p.offset < ring.start || (uint64_t)p.offset + n > ring.size)
        return 0;
    memcpy(ring.buffer + p.offset, h.raw, QV_FSH_SIZE);
    if (payload_len)
        memcpy(ring.buffer + p.offset + QV_FSH_SIZE, payload, payload_len);
    // The commit follows the copies, so the entry is not announced before its bytes are in place.
    return qv_ring_commit(ring, p, n);
}

void __check_transfer_time(QV_QUEUE_STATUS *st, int ch, uint32_t size)
{
    if (!st || ch < 0 || ch >= QV_QUEUE_MAX_CHANNEL)
        return;
    QV_TRANSFER_TIME &t = st->transfer_time[ch];
    timeval now;
    board_gettimeofday(&now);
    if (t.frame_cnt == 0 && t.last_time.tv_sec == 0 && t.last_time.tv_usec == 0)
        t.last_time = now;
    t.frame_cnt++;
    t.frame_size += size;
    if (t.frame_cnt % 30 != 0)
        return;
    double ms = qva_tv_sub_usec(t.last_time, now) / 1000.0;
    if (ms <= 0)
        ms = 1;
    double fps = 30 * 1000.0 / ms;
    double kbps = t.frame_size * 8.0 / ms;
    char label[32];
    snprintf(label, sizeof label, ">>ch:%d :: Push:", ch);
    printf("%s: %f fps, duration : %f ms, %f Kbps\n", label, fps, ms, kbps);
    t.fps = (uint16_t)fps;
    t.kbps = (uint16_t)kbps;
    t.frame_size = 0;
    t.last_time = now;
}

}  // namespace

int data_queue_push_video_rtsp(const void *pdata, int data_size, int channel, int codec_type, int is_keyframe,
                               int resolution, int frame_rate, struct timeval timestamp)
{
    QV_QUEUE_STATUS_RTSP *rt = data_queue_status_rtsp.load();
    if (!pdata || data_size <= 0 || !rt)
        return 0;
    QV_FSH h;
    if (!make_fsh_header_video(&h, channel, data_size, resolution, frame_rate, codec_type, is_keyframe, timestamp))
        return 0;
    pthread_mutex_lock(&g_mutex_rec_push_rtsp);
    CRITICAL_SECTION_IN(CRITICAL_SECTION_ENCODER_VPUSH, 2);
    int ok = push_entry(s_rtsp_ring, h, pdata, (uint32_t)data_size);
    // The control words go out while the mutex is still held, so they belong to this push and not
    // to a later one.
    if (ok)
        publish_rtsp_words(rt->data_queue);
    CRITICAL_SECTION_OUT(CRITICAL_SECTION_ENCODER_VPUSH);
    pthread_mutex_unlock(&g_mutex_rec_push_rtsp);
    return ok;
}

int data_queue_push_video_hls(const void *pdata, int data_size, int channel, int codec_type, int is_keyframe,
                              int resolution, int frame_rate, struct timeval timestamp)
{
    // The second streaming queue is never created: every push is refused.
    if (!pdata || data_size <= 0 || !data_queue_status_hls.load())
        return 0;
    QV_FSH h;
    if (!make_fsh_header_video(&h, channel, data_size, resolution, frame_rate, codec_type, is_keyframe, timestamp))
        return 0;
    pthread_mutex_lock(&g_mutex_rec_push_hls);
    CRITICAL_SECTION_IN(CRITICAL_SECTION_ENCODER_VPUSH, 2);
    int ok = push_entry(s_hls_ring, h, pdata, (uint32_t)data_size);
    CRITICAL_SECTION_OUT(CRITICAL_SECTION_ENCODER_VPUSH);
    pthread_mutex_unlock(&g_mutex_rec_push_hls);
    (void)buff_loop_cnt_hls;
    return ok;
}

int data_queue_push_video(const void *pdata, int data_size, int channel, int codec_type, int is_keyframe,
                          int resolution, int frame_rate, struct timeval timestamp, int notify)
{
    QV_QUEUE_STATUS *st = data_queue_status.load();
    if (!pdata || data_size <= 0 || !st)
        return 0;
    QV_FSH h;
    if (!make_fsh_header_video(&h, channel, data_size, resolution, frame_rate, codec_type, is_keyframe, timestamp))
        return 0;
    // The peer completes the header before it is copied into the ring, and before the mutex is
    // taken, so a slow peer does not hold up other pushers.
    if (void (*fill)(QV_FSH *) = s_peers.update_event_status.load())
        fill(&h);
    pthread_mutex_lock(&g_mutex_rec_push);
    CRITICAL_SECTION_IN(CRITICAL_SECTION_ENCODER_VPUSH, 2);
    int ok = push_entry(s_enc_ring, h, pdata, (uint32_t)data_size);
    CRITICAL_SECTION_OUT(CRITICAL_SECTION_ENCODER_VPUSH);
    if (ok)
        __check_transfer_time(st, channel, h.fshlength());
    pthread_mutex_unlock(&g_mutex_rec_push);
    // Readers are woken after the push mutex is released. This reaches those waiting on the
    // condition, not the one that is blocked in the encoder's wait.
    if (ok && notify == 1)
        __queue_cond_bradcast(st);
    return ok;
}

int data_queue_push_audio(const void *p_audio, int len)
{
    if (!p_audio || len <= 0 || !data_queue_status.load())
        return 0;
    QV_FSH h;
    if (!make_fsh_header_audio(&h, len))
        return 0;
    pthread_mutex_lock(&g_mutex_rec_push);
    CRITICAL_SECTION_IN(CRITICAL_SECTION_ENCODER_APUSH, 2);
    int ok = push_entry(s_enc_ring, h, p_audio, (uint32_t)len);
    CRITICAL_SECTION_OUT(CRITICAL_SECTION_ENCODER_APUSH);
    pthread_mutex_unlock(&g_mutex_rec_push);
    return ok;
}

int data_queue_push_blank(void)
{
    if (!data_queue_status.load())
        return 0;
    QV_FSH h;
    make_fsh_header_blank(&h);
    pthread_mutex_lock(&g_mutex_rec_push);
    CRITICAL_SECTION_IN(CRITICAL_SECTION_ENCODER_VPUSH, 2);
    // A blank entry is a bare header, so its length must be exactly QV_FSH_SIZE. Of the readers
    // only session 0 gets to see it.
    int ok = push_entry(s_enc_ring, h, nullptr, 0);
    CRITICAL_SECTION_OUT(CRITICAL_SECTION_ENCODER_VPUSH);
    pthread_mutex_unlock(&g_mutex_rec_push);
    return ok;
}

// ------------------------------------------------------------------ audio hand-over
namespace {
pthread_mutex_t s_audio_mutex = PTHREAD_MUTEX_INITIALIZER;
uint8_t s_audio_buf[QV_AUDIO_HANDOVER_SIZE];
int s_audio_len = 0;
int s_audio_blocks = 0;
}  // namespace

// Collects two audio blocks and gives them to the driver together. The first call only stores its
// block and returns 1; the second sends and returns 1 or, after all tries failed, -1. The mutex is
// held through the retries, so another caller waits meanwhile.
int data_queue_push_audio_to_devicedriver(const void *p_audio, int length)
{
    if (!p_audio || length <= 0)
        return -1;
    pthread_mutex_lock(&s_audio_mutex);
    // Comparing with the space left, instead of adding the length to what is held, cannot overflow
    // for a large length.
    if (length > QV_AUDIO_HANDOVER_SIZE - s_audio_len) {
        // Does not fit the hand-over buffer: refused, the buffer keeps what it holds.
        pthread_mutex_unlock(&s_audio_mutex);
        printf("%s:%d >> audio block of %d bytes does not fit (%d held)\n", kSrc, __LINE__, length, s_audio_len);
        return -1;
    }
    memcpy(s_audio_buf + s_audio_len, p_audio, (size_t)length);
    s_audio_len += length;
    if (++s_audio_blocks < 2) {
        pthread_mutex_unlock(&s_audio_mutex);
        return 1;
    }
    int r = -1;
    for (int i = 0; i < QV_AUDIO_HANDOVER_TRIES; i++) {
        if (hal_encoder_audio_transmit_to_device_driver(s_audio_buf) >= 0) {
            r = 1;
            break;
        }
        if (i + 1 < QV_AUDIO_HANDOVER_TRIES)
            msleep(2);
    }
    // The buffer is emptied after a failure as well: the two blocks are lost, and the next pair
    // starts clean.
    s_audio_len = 0;
    s_audio_blocks = 0;
    pthread_mutex_unlock(&s_audio_mutex);
    return r;
}

// ------------------------------------------------------------------ elapse time
namespace {

void check_elapse_time_step()
{
    // Time does not count until recording is ready, so session 1 is not rewound into a period
    // without recording.
    if (!call_or_0(s_peers.is_recording_ready))
        return;
    int mode = parking_mode(record_system_mode()) ? 1 : 0;
    // The remembered mode starts at 0, so a start in parking mode counts as a change while a start
    // in driving mode does not.
    if (mode != s_mode_status.load()) {
        s_mode_status = mode;
        s_elapse_time = 0;
        s_hasbeen_changed_mode = 1;
        if (mode)
            printf("[%s:%s] NOW, SYSTEM_MODE_PARKING, changed:%d, elapse:%d\n", kSrc, "ThreadProcCheckElapseTime", 1,
                   0);
        else
            printf("[%s:%s] NOW, SYSTEM_MODE_NORMAL, changed:%d, elapse:%d\n", kSrc, "ThreadProcCheckElapseTime", 1,
                   0);
        return;
    }
    // The time is a sum of steps, not a clock reading, so setting the system time does not disturb
    // it. The cap keeps the sum from growing without end.
    int e = s_elapse_time.load() + QV_ELAPSE_STEP_MS;
    s_elapse_time = e > QV_ELAPSE_MAX_MS ? QV_ELAPSE_MAX_MS : e;
}

}  // namespace

void *ThreadProcCheckElapseTime(void *)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, __func__, thread_id());
    for (;;) {
        check_elapse_time_step();
        // The sleep function is loaded on every turn, so a replacement takes effect from the next
        // step.
        s_elapse_sleep.load()(QV_ELAPSE_STEP_MS);
    }
    return nullptr;
}

int __after_changemode_get_elapse_time(void)
{
    int ms = s_elapse_time.load();
    // Whole seconds, rounded down: 2999 ms count as 2.
    int sec = ms / 1000;
    printf("[%s] after mode was changed, get elapse time : %d(%d) sec\n", __func__, sec, ms);
    return sec;
}

void data_queue_set_elapse_sleep_fn(void (*sleep_ms)(unsigned int ms))
{
    s_elapse_sleep = sleep_ms ? sleep_ms : real_sleep_ms;
}

// ------------------------------------------------------------------ diagnostics
void __EncoderDataQueueStatus(void)
{
    QV_QUEUE_STATUS *st = data_queue_status.load();
    if (!st)
        return;
    Ring r{st->data_queue};
    printf("==============================================================\n");
    printf(" ENCODER DATA QUEUE : size:%d, wr:%d, loop:%d, push:%d, vaild_end:%d\n", (int)kEncBuffer, (int)r.wr(),
           (int)r.lap(), (int)r.push(), (int)r.vend());
    printf("--------------------------------------------------------------\n");
    // The pool mutex keeps the sessions from being freed while they are printed, so this must not
    // be called by a thread that already holds it.
    pthread_mutex_lock(&st->pop_pool.mutex);
    for (int i = 0; i < MAX_POP_QUEUE; i++) {
        QV_POP_QUEUE *p = st->pop_queue[i];
        if (!p)
            continue;
        printf(" [POP %d] channel:%#x, reset:%d, pre_buff:%d, pop:%d, gap:%d\n", (int)p->session_id,
               (unsigned)p->channel_mask.load(), (int)p->net_queue_reset.load(), (int)p->pre_buff.load(),
               (int)p->pop_qid.load(), (int)p->gap.load());
    }
    printf(" sessions:%d\n", st->pop_pool.count);
    pthread_mutex_unlock(&st->pop_pool.mutex);
    printf("==============================================================\n");
}

void __EncoderDataQueueStatus_section_1(const char *label, int ratio, int session_id, int push, int push_loop, int pop,
                                        int pop_loop, int gap, int pre_buff, int valid)
{
    // One line per 300 calls, counted over all sessions and labels together, so a lagging reader
    // does not flood the log.
    if (++s_section_1_calls % 300 != 0)
        return;
    printf("  ##%s:%3d%%, id:%2d, push:[%4d/%d], pop:[%4d/%d], gap:%4d, pre_buff:%4d, gap_push_vaild:%3d\n",
           label ? label : "", ratio, session_id, push, push_loop, pop, pop_loop, gap, pre_buff, valid);
}

int debug_queue_unit(const QV_QUEUE_UNIT *unit)
{
    if (!unit)
        return -1;
    printf("[%s:%d] Q-Unit.  vop=%d, gop=%d, loop=%d, data_offset=%#x, data_size=%d\n", kSrc, __LINE__,
           (int)unit->vop_type, (int)unit->gop_cnt, (int)unit->loop_cnt, (unsigned)unit->data_offset,
           (int)unit->data_size);
    return 0;
}

QV_QUEUE_UNIT *__get_queue_unit(int index)
{
    QV_QUEUE_STATUS *st = data_queue_status.load();
    if (!st || index < 0 || index >= (int)kTable)
        return nullptr;
    return &st->data_queue->queue_table[index];
}

uint8_t *__get_repository_pos(uint32_t offset)
{
    QV_QUEUE_STATUS *st = data_queue_status.load();
    // Only the start of an entry is checked here; whoever reads from the position has to check its
    // end as well, as check_entry does.
    if (!st || offset >= kEncBuffer)
        return nullptr;
    return st->data_queue->buffer + offset;
}

int __get_cur_repository_pos(void)
{
    QV_QUEUE_STATUS *st = data_queue_status.load();
    return st ? (int)Ring{st->data_queue}.wr() : 0;
}
