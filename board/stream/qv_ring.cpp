// The push rule of the frame rings.
#include "qv_ring.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

inline uint32_t next_index(uint32_t i) { return i + 1 >= QV_QUEUE_TABLE_COUNT ? 0 : i + 1; }

inline uint32_t ld(const uint32_t *w) { return qv_ring_load(*w); }
inline void st(uint32_t *w, uint32_t v) { qv_ring_store(*w, v); }

void print_status(QvRing &r)
{
    if (r.print_status)
        r.print_status(r.status_ctx);
}

}  // namespace

void qv_ring_init(QvRing &r, uint32_t threshold)
{
    if (!qv_ring_ok(r))
        return;
    for (uint32_t i = 0; i < QV_QUEUE_TABLE_COUNT; i++) {
        QV_QUEUE_UNIT &u = r.queue_table[i];
        st(&u.loop_cnt, 0);
        st(&u.vop_type, 0);
        st(&u.gop_cnt, 0);
        st(&u.data_offset, 0);
        st(&u.data_size, 0);
    }
    st(r.threshold, threshold);
    st(r.vaild_end, 0);
    st(r.buffer_wr_idx, r.start);
    st(r.queue_loop_cnt, 1);
    st(r.push_id, 0);
    *r.loop = 0;
}

int qv_ring_reserve(QvRing &r, uint32_t data_size, QvRingPush *out)
{
    if (!qv_ring_ok(r) || data_size == 0 || !out)
        return 0;
    const uint32_t a = ld(r.queue_loop_cnt);
    const uint32_t push = ld(r.push_id);
    const uint32_t wr = ld(r.buffer_wr_idx);
    const uint64_t end = (uint64_t)wr + data_size;
    QV_QUEUE_UNIT *t = r.queue_table;
    uint32_t ve = ld(r.vaild_end) % QV_QUEUE_TABLE_COUNT;

    if (*r.loop == 0) {
        // The data area has not wrapped yet: drop the entries of the
        // previous lap of the table that this push overtakes.
        uint32_t n = 0;
        for (;;) {
            uint32_t lc = ld(&t[ve].loop_cnt);
            if (lc == 0 || lc == a)
                break;
            ve = next_index(ve);
            st(r.vaild_end, ve);
            if (++n >= QV_RING_MAX_DROPS) {
                printf("\n>> %s:%d, vaild_end :%d/%d, offset:%d, push:%d/%d, wr:%d\n", r.loop_name, (int)*r.loop,
                       (int)ve, (int)ld(&t[ve].loop_cnt), (int)ld(&t[ve].data_offset), (int)push, (int)a, (int)wr);
                printf(">>>>>>>> BREAK[%d] vaild_end:%d, offset:%d/end_offset:%d\n", (int)n, (int)ve,
                       (int)ld(&t[ve].data_offset), (int)end);
                print_status(r);
                break;
            }
            uint32_t off = ld(&t[ve].data_offset);
            if (!(off > wr && off < end))
                break;
        }
    } else {
        // Wrapped.  When the table is full (the oldest valid entry is the
        // slot this push fills) that entry is dropped first: otherwise the
        // valid span would collapse to one entry.
        if (ve == push) {
            uint32_t lc = ld(&t[ve].loop_cnt);
            if (lc != 0 && lc != a) {
                ve = next_index(ve);
                st(r.vaild_end, ve);
            }
        }
        uint32_t off = ld(&t[ve].data_offset);
        if (off >= wr && off < end) {
            uint32_t n = 0;
            for (;;) {
                ve = next_index(ve);
                st(r.vaild_end, ve);
                off = ld(&t[ve].data_offset);
                if (off == r.start)
                    break;
                if (++n >= QV_RING_MAX_DROPS) {
                    print_status(r);
                    break;
                }
                std::this_thread::yield();
                if (!(off < end))
                    break;
            }
        }
    }
    out->lap = a;
    out->push = push;
    out->offset = wr;
    return 1;
}

int qv_ring_commit(QvRing &r, const QvRingPush &p, uint32_t data_size, uint32_t vop_type, uint32_t gop_cnt,
                   bool set_frame_info)
{
    if (!qv_ring_ok(r) || data_size == 0)
        return 0;
    const uint32_t a = p.lap;
    const uint32_t push = p.push % QV_QUEUE_TABLE_COUNT;
    const uint32_t wr = p.offset;

    // The table entry, lap marker last.
    QV_QUEUE_UNIT &u = r.queue_table[push];
    if (set_frame_info) {
        st(&u.vop_type, vop_type);
        st(&u.gop_cnt, gop_cnt);
    }
    st(&u.data_size, data_size);
    st(&u.data_offset, wr);
    st(&u.loop_cnt, a);

    // The write offset.
    if (*r.loop == 0 && ld(r.queue_loop_cnt) != a) {
        st(r.buffer_wr_idx, r.start);
        if (r.streaming)
            printf("%s::%d >> EOR: Push: %4d, vaild_end:%4d, queue_loop_cnt:%2d\n", __FILE__, __LINE__, (int)push,
                   (int)ld(r.vaild_end), (int)ld(r.queue_loop_cnt));
    } else if ((uint64_t)wr + data_size < ld(r.threshold)) {
        st(r.buffer_wr_idx, wr + data_size);
    } else {
        *r.loop = *r.loop == 1 ? 2 : 1;
        st(r.buffer_wr_idx, r.start);
        st(r.vaild_end, next_index(ld(r.vaild_end) % QV_QUEUE_TABLE_COUNT));
    }

    // The push index, and the table lap after its last entry.
    if (push + 1 >= QV_QUEUE_TABLE_COUNT) {
        st(r.push_id, 0);
        st(r.queue_loop_cnt, ld(r.queue_loop_cnt) == 1 ? 2 : 1);
    } else {
        st(r.push_id, push + 1);
    }
    return 1;
}

int qv_ring_push(QvRing &r, uint32_t data_size)
{
    QvRingPush p;
    if (!qv_ring_reserve(r, data_size, &p))
        return 0;
    return qv_ring_commit(r, p, data_size);
}
