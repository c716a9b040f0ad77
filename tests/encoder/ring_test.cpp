// The push rule of the frame rings, followed by an independent checker over
// table laps and frame-area wraps.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>
#include <vector>

#include "qv_ring.h"
#include "ring_checker.h"

namespace {

// A ring laid out in anonymous memory: frame area of `size` bytes, then the
// control words and the table (the layout every ring has).
struct RawRing {
    uint8_t *mem = nullptr;
    size_t len = 0;
    uint32_t size = 0;
    uint32_t loop = 0;
    QvRing ring;

    RawRing(uint32_t area, uint32_t start, uint32_t threshold)
    {
        size = area;
        len = area + 24 + 20 * QV_QUEUE_TABLE_COUNT;
        mem = static_cast<uint8_t *>(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ring.buffer = mem;
        ring.size = area;
        ring.start = start;
        uint32_t *w = reinterpret_cast<uint32_t *>(mem + area);
        ring.buffer_wr_idx = &w[0];
        ring.push_id = &w[1];
        ring.vaild_end = &w[3];
        ring.threshold = &w[4];
        ring.queue_loop_cnt = &w[5];
        ring.queue_table = reinterpret_cast<QV_QUEUE_UNIT *>(mem + area + 24);
        ring.loop = &loop;
        qv_ring_init(ring, threshold);
    }
    ~RawRing() { munmap(mem, len); }
    ringcheck::View view() const { return {mem, size, ring.start}; }
};

void pattern(uint32_t seq, uint8_t *p, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        p[i] = (uint8_t)(seq * 167u + i * 13u + (i >> 8));
}

struct Case {
    const char *what;
    uint32_t area, start, room;    // threshold = area - room
    uint32_t min_size, max_size;
    uint32_t big_every, big_size;  // every Nth entry is big (0: none)
    int pushes;
    bool split;                    // reserve, copy, commit (else copy, push)
};

}  // namespace

TEST(RingRule, AnEmptyRingAndRefusedPushes)
{
    RawRing r(1 << 16, 0, (1 << 16) - 4096);
    auto v = r.view();
    EXPECT_EQ(v.push(), 0u);
    EXPECT_EQ(v.wr(), 0u);
    EXPECT_EQ(v.lap(), 1u);
    EXPECT_EQ(v.vend(), 0u);
    EXPECT_EQ(v.threshold(), (1u << 16) - 4096);
    EXPECT_EQ(qv_ring_push(r.ring, 0), 0);
    QvRing none;
    EXPECT_EQ(qv_ring_push(none, 100), 0);
    EXPECT_EQ(v.push(), 0u);

    RawRing s(1 << 20, 0x40000, (1 << 20) - 65536);
    EXPECT_EQ(s.view().wr(), 0x40000u);
}

TEST(RingRule, TheTableLapFlipsTheLapMarkerAndTheWrapReturnsToStart)
{
    RawRing r(1 << 24, 0, (1 << 24) - 1024);
    for (int i = 0; i < 9999; i++)
        ASSERT_EQ(qv_ring_push(r.ring, 100), 1);
    auto v = r.view();
    EXPECT_EQ(v.push(), 9999u);
    EXPECT_EQ(v.lap(), 1u);
    ASSERT_EQ(qv_ring_push(r.ring, 100), 1);
    EXPECT_EQ(v.push(), 0u);
    EXPECT_EQ(v.lap(), 2u);
    EXPECT_EQ(v.unit(9999).loop_cnt, 1u);
    // The next push overtakes entry 0 of the previous lap.
    ASSERT_EQ(qv_ring_push(r.ring, 100), 1);
    EXPECT_EQ(v.unit(0).loop_cnt, 2u);
    EXPECT_EQ(v.vend(), 1u);
    EXPECT_EQ(v.span(), 10000u);   // full: slots 1..9999 and the new 0

    // An entry that reaches the threshold sends the next one to the start.
    RawRing w(100000, 0, 50000);
    for (int i = 0; i < 49; i++)
        qv_ring_push(w.ring, 1000);
    EXPECT_EQ(w.view().wr(), 49000u);
    EXPECT_EQ(w.loop, 0u);
    qv_ring_push(w.ring, 1000);   // 49000 + 1000 is not below 50000
    EXPECT_EQ(w.view().wr(), 0u);
    EXPECT_EQ(w.loop, 1u);
    EXPECT_EQ(w.view().vend(), 1u);   // entry 0 is overwritten next
}

TEST(RingRule, HeldAcrossTableLapsAndFrameAreaWraps)
{
    const Case cases[] = {
        {"small area: many wraps per table lap", 256 << 10, 0, 4000, 1, 4000, 0, 0, 30000, false},
        {"large area, small entries: the table laps first, then fills while wrapped", 4 << 20, 0, 1000, 50, 400, 0, 0,
         42000, false},
        {"streaming layout: data from an offset, reserve before copy", 1 << 20, 1 << 18, 64 << 10, 1, 2000, 37,
         64 << 10, 30000, true},
        {"entries that meet the threshold exactly", 100000, 0, 50000, 1000, 1000, 0, 0, 25000, true},
        {"encoder ring: audio entries and key frames up to the largest", QV_DATA_QUEUE_BUFFER_SIZE, 0, 1 << 20, 4168,
         4168, 30, 524359, 24000, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        RawRing r(k.area, k.start, k.area - k.room);
        uint32_t max_entry = std::max(k.max_size, k.big_size);
        ringcheck::Follower f(r.view(), max_entry);
        std::mt19937 rng(7);
        std::uniform_int_distribution<uint32_t> sz(k.min_size, k.max_size);
        uint32_t laps_seen = 0, wraps_seen = 0, prev_lap = 1, prev_loop = 0;
        std::string fault;
        for (int i = 0; i < k.pushes && fault.empty(); i++) {
            uint32_t n = (k.big_every && i % k.big_every == 0) ? k.big_size : sz(rng);
            uint32_t off;
            if (k.split) {
                QvRingPush p;
                ASSERT_EQ(qv_ring_reserve(r.ring, n, &p), 1);
                off = p.offset;
                pattern((uint32_t)i, r.mem + off, n);
                ASSERT_EQ(qv_ring_commit(r.ring, p, n), 1);
            } else {
                off = r.view().wr();
                pattern((uint32_t)i, r.mem + off, n);
                ASSERT_EQ(qv_ring_push(r.ring, n), 1);
            }
            fault = f.after_push((uint32_t)i, off, n);
            if (fault.empty() && i % (k.pushes / 8) == 0)
                fault = f.check_contents(pattern);
            if (r.view().lap() != prev_lap)
                laps_seen++;
            if (r.loop != prev_loop)
                wraps_seen++;
            prev_lap = r.view().lap();
            prev_loop = r.loop;
        }
        EXPECT_EQ(fault, "");
        EXPECT_EQ(f.check_contents(pattern), "");
        EXPECT_EQ(ringcheck::check_span(r.view(), max_entry), "");
        EXPECT_GE(laps_seen, 2u);
        EXPECT_GE(wraps_seen, 1u);
    }
}

TEST(RingRule, OneLargeEntryDropsEveryEntryItOverwrites)
{
    // Thousands of header-sized entries fill the area up to the threshold;
    // after the wrap one large entry covers far more than a hundred of them.
    const uint32_t area = 1 << 20, threshold = 1 << 19, small = 72, big = 400 << 10;
    RawRing r(area, 0, threshold);
    ringcheck::Follower f(r.view(), big);
    uint32_t seq = 0;
    std::string fault;
    auto push = [&](uint32_t n) {
        uint32_t off = r.view().wr();
        pattern(seq, r.mem + off, n);
        ASSERT_EQ(qv_ring_push(r.ring, n), 1);
        fault = f.after_push(seq++, off, n);
    };
    while (r.loop == 0 && fault.empty())
        push(small);
    ASSERT_EQ(fault, "");
    size_t before = f.live();
    ASSERT_GT(before, 5000u);
    push(big);
    EXPECT_EQ(fault, "");
    EXPECT_EQ(f.check_contents(pattern), "");
    EXPECT_EQ(ringcheck::check_span(r.view(), big), "");
    EXPECT_LT(f.live(), before - big / small + 2);   // every covered entry left the span
    // And the ring goes on by the rule.
    for (int i = 0; i < 20000 && fault.empty(); i++)
        push(i % 97 == 0 ? big : small);
    EXPECT_EQ(fault, "");
    EXPECT_EQ(f.check_contents(pattern), "");
}
