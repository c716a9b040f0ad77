// dataqueue.pop - reading one session's next entry: availability, the lag
// rules, the skip rules, the rate statistics.
//
// The encoder driver writes the queue while the reader reads it without a
// lock: ids and loop counts are compared as 16-bit values, each word read
// once (qv_ring_load).
#include <atomic>
#include <cassert>
#include <cstdio>
#include <ctime>

#include "board.h"
#include "dataqueue.h"

namespace {

const char *kModule = "dataqueue.pop";
constexpr uint16_t kRing = QV_QUEUE_TABLE_COUNT;
std::atomic<uint32_t> g_window{DATAQUEUE_STAT_WINDOW};   // set by the frame-rate change

uint16_t word16(const uint32_t &w) { return (uint16_t)qv_ring_load(w); }

uint16_t dist(uint16_t a, uint16_t loop_a, uint16_t b, uint16_t loop_b)
{
    if (loop_a == loop_b)
        return (uint16_t)(a - b);
    return (uint16_t)(a - b + kRing);
}

void sleep_poll()
{
    timespec ts{0, DATAQUEUE_POLL_MS * 1000L * 1000L};
    board_nanosleep(&ts, nullptr);
}

int64_t now_us()
{
    timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

uint16_t __get_pop_queue_id(QV_POP_QUEUE *s)
{
    assert(s && "pop_queue");
    s->pop_qid = s->pop_qid >= kRing - 1 ? 0 : (uint16_t)(s->pop_qid + 1);
    return s->pop_qid;
}

// The header of an entry when the entry lies inside the frame area.
QV_FSH *entry_header(const QV_QUEUE_UNIT *u, uint32_t *size)
{
    uint32_t off = qv_ring_load(u->data_offset);
    *size = qv_ring_load(u->data_size);
    if ((uint64_t)off + QV_FSH_SIZE > QV_DATA_QUEUE_BUFFER_SIZE ||
        (uint64_t)off + *size > QV_DATA_QUEUE_BUFFER_SIZE)
        return nullptr;
    return static_cast<QV_FSH *>(dataqueue_get_pos(off));
}

}  // namespace

QV_QUEUE_STATUS *dataqueue_status(void);

void dataqueue_set_stat_window(uint32_t frames) { g_window.store(frames ? frames : 1); }
uint32_t dataqueue_stat_window(void) { return g_window.load(); }

void dataqueue_pop_reset(QV_POP_QUEUE *s)
{
    QV_QUEUE_STATUS *st = dataqueue_status();
    if (!st || !st->data_queue) {
        printf("%s:%d\n", kModule, __LINE__);
        return;
    }
    QV_DATA_QUEUE *q = st->data_queue;
    s->pre_buff = (uint16_t)(DATAQUEUE_FPS * dataqueue_channel_count() * (s->session_id == 1 ? 11 : 1));
    uint16_t push = word16(q->push_id);
    if (push > s->pre_buff)
        s->pop_qid = (uint16_t)(push - s->pre_buff);
    else if (push < kRing && qv_ring_load(q->queue_table[push].loop_cnt) != 0)
        s->pop_qid = (uint16_t)(push - s->pre_buff + (kRing - 1));
    else
        s->pop_qid = 0;
    printf("=== RE-INIT POP QUEUE[%d] :push:%d/%d, pop:%d, pre_buff:%d ===\n", s->session_id, push,
           word16(q->queue_loop_cnt), s->pop_qid, s->pre_buff);
}

int dataqueue_pop_check(QV_POP_QUEUE *s, int id)
{
    QV_QUEUE_STATUS *st = dataqueue_status();
    if (!st || !st->data_queue || id < 0 || id >= (int)kRing)
        return 0;
    QV_DATA_QUEUE *q = st->data_queue;
    uint16_t push = word16(q->push_id);
    uint16_t loop = word16(q->queue_loop_cnt);
    uint16_t vend = word16(q->vaild_end);
    uint16_t unit_loop = word16(q->queue_table[id].loop_cnt);
    bool available = loop == unit_loop ? push > id : push < id;
    if (available && s->session_id <= 4) {
        uint16_t vend_loop = vend < kRing ? word16(q->queue_table[vend].loop_cnt) : 0;
        uint16_t gap_push_vaild = dist(push, loop, vend, vend_loop);
        if (s->pre_buff < gap_push_vaild) {
            uint32_t size = 0;
            const QV_FSH *h = entry_header(&q->queue_table[id], &size);
            int c = h ? (int)h->v_ch_id_l() : 0;
            uint16_t gap = dist(push, loop, (uint16_t)id, unit_loop);
            s->gap = gap;
            if (gap > s->pre_buff) {
                uint16_t gap_pop_vaild = dist((uint16_t)id, unit_loop, vend, vend_loop);
                int check_limit = gap * 100 / gap_push_vaild;
                if (check_limit > 90) {
                    s->net_queue_reset = 1;
                    printf("[s:%d]R\n", s->session_id);
                } else if (check_limit > 80) {
                    s->force_i[c] = 1;
                    printf(">>ForceI. session:%d, CH:%2d, gap_pop_vaild:%d, gap_push_pop:%d, check_limit:%d\n",
                           s->session_id, c, gap_pop_vaild, gap, check_limit);
                    printf("  ##id:%2d, push:[%4d/%d], pop:[%4d/%d], gap:%4d, vend:%4d, loop:%d, gap_push_vaild:%3d\n",
                           s->session_id, push, loop, id, unit_loop, gap, vend, vend_loop, gap_push_vaild);
                }
            }
        }
    }
    if (!available)
        sleep_poll();
    return available ? 1 : 0;
}

void dataqueue_check_transfer_time(const char *label, QV_TRANSFER_TIME *t, uint32_t size)
{
    int64_t now = now_us();
    if (t->frame_cnt == 0)
        t->last_time = now;
    if (t->frame_cnt >= g_window.load()) {
        double elapsed_us = (double)(now - t->last_time);
        // Two calls within the same microsecond give no rate at all.
        if (elapsed_us > 0) {
            double secs = elapsed_us / 1000000.0;
            double fps = t->frame_cnt / secs;
            double kbps = t->frame_size / secs * 8 / 1024;
            t->fps = (uint16_t)fps;
            t->kbps = (uint16_t)kbps;
            if (label)
                printf("%s: %f fps, duration : %f ms, %f Kbps\n", label, fps, elapsed_us / 1000, kbps);
        }
        t->frame_cnt = 0;
        t->frame_size = 0;
        t->last_time = now;
    }
    t->frame_cnt += 1;
    t->frame_size += size;
}

unsigned dataqueue_pop(int session_id, QV_FSH **out, int statistics)
{
    QV_QUEUE_STATUS *st = dataqueue_status();
    QV_POP_QUEUE *s = dataqueue_session(session_id);
    if (!st || !st->data_queue || !s)
        return 0;
    int channels = dataqueue_channel_count();
    for (int attempt = 0; attempt < DATAQUEUE_POP_ATTEMPTS; attempt++) {
        if (s->net_queue_reset) {
            sleep_poll();
            dataqueue_pop_reset(s);
            for (int c = 0; c < channels; c++)
                s->force_i[c] = 1;
            s->net_queue_reset = 0;
        }
        uint16_t prev = s->pop_qid;
        int id = __get_pop_queue_id(s);
        QV_QUEUE_UNIT *unit = dataqueue_get_unit(id);
        if (!unit)
            return 0;
        if (!dataqueue_pop_check(s, id)) {
            s->pop_qid = prev;
            continue;
        }
        uint32_t size = 0;
        QV_FSH *h = entry_header(unit, &size);
        if (!h) {
            printf("POP : id:%d, pop:%d, raw data NULL!\n", s->session_id, id);
            continue;
        }
        if (size == 0) {
            printf("POP : id:%d, pop:%d, size:%lu\n", s->session_id, id, (unsigned long)size);
            continue;
        }
        if (h->startcode() != QV_FSH_STARTCODE) {
            if (s->session_id != 0)
                printf("id:%d, pop:%d, push:%d\n", s->session_id, id, word16(st->data_queue->push_id));
            continue;
        }
        int c = (int)h->v_ch_id_l();
        bool audio = h->a_length() > 0;
        if (!(s->channel_mask & (1u << c)) && !audio)
            continue;
        if (s->session_id != 0 && h->blank_l() && !audio) {
            printf("[%s:%d] ch:%d, check blank frame\n", kModule, __LINE__, c);
            continue;
        }
        if (s->force_i[c]) {
            if (h->vop_type() == 1)
                s->force_i[c] = 0;
            else if (audio)
                h->set_net_skip(1);
            else
                continue;
        }
        if (statistics && h->v_length() > 0 && !h->net_skip()) {
            char label[48];
            snprintf(label, sizeof label, "[client:%d,ch:%2d]QPop ", s->session_id, c);
            dataqueue_check_transfer_time(label, &s->transfer_time[c], size);
        }
        *out = h;
        return size;
    }
    // No entry to deliver within the attempts: nothing, rather than the
    // size of an entry that was skipped.
    return 0;
}
