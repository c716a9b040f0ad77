// The tool's reader of the encoder frame queue, on a queue in the test's
// memory filled by the shared push rule.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <string>

#include "board_testing.h"
#include "dataqueue.h"
#include "memory_queue.h"
#include "qv_fsh.h"
#include "qv_ring.h"

namespace {

struct Entry {
    int ch = 0;
    int vop = 0;     // 1 I-frame
    int video = 16;  // payload bytes
    int audio = 0;
    uint32_t start = QV_FSH_STARTCODE;
};

class Queue : public MemoryQueue {
protected:
    // Pushes an entry whose v_sample is its number among the pushes.
    void push(const Entry &e)
    {
        uint32_t size = QV_FSH_SIZE + (uint32_t)(e.video + e.audio);
        QvRingPush p;
        ASSERT_EQ(qv_ring_reserve(ring_, size, &p), 1);
        QV_FSH *h = qv_fsh_at(q_->buffer + p.offset);
        h->clear();
        h->set_startcode(e.start);
        h->set_v_ch_id_l((uint32_t)e.ch);
        h->set_v_length((uint32_t)e.video);
        h->set_a_length((uint32_t)e.audio);
        h->set_vop_type((uint32_t)e.vop);
        h->set_v_sample(pushed_++);
        ASSERT_EQ(qv_ring_commit(ring_, p, size, (uint32_t)e.vop), 1);
    }
    // A GOP-30 stream of channel 0: I-frames at every 30th push.
    void push_video(int n)
    {
        for (int i = 0; i < n; i++) {
            Entry e;
            e.vop = pushed_ % 30 == 0 ? 1 : 0;
            push(e);
        }
    }
    // The number of the next delivered entry, or -1.
    int pop(int session, std::string *out = nullptr)
    {
        QV_FSH *h = nullptr;
        testing::internal::CaptureStdout();
        unsigned n = dataqueue_pop(session, &h, 0);
        std::string text = testing::internal::GetCapturedStdout();
        if (out)
            *out = text;
        return n && h ? (int)h->v_sample() : -1;
    }
    int create(uint32_t mask)
    {
        testing::internal::CaptureStdout();
        int s = dataqueue_pop_create(mask);
        testing::internal::GetCapturedStdout();
        return s;
    }

    uint32_t pushed_ = 0;
};

TEST_F(Queue, ANewSessionStartsAtThePreBufferAndWaitsForAnIFrame)
{
    push_video(100);
    int s = create(1);
    ASSERT_EQ(s, 0);
    std::string text;
    // Reset to 100 - 30: the P-frames 71..89 are skipped, the I-frame 90 is first.
    EXPECT_EQ(pop(s, &text), 90);
    EXPECT_NE(text.find("=== RE-INIT POP QUEUE[0] :push:100/1, pop:70, pre_buff:30 ==="), std::string::npos) << text;
    EXPECT_EQ(pop(s), 91);
    // Session 1 goes back eleven times as far.
    int s1 = create(1);
    ASSERT_EQ(s1, 1);
    pop(s1, &text);
    EXPECT_NE(text.find("pre_buff:330"), std::string::npos) << text;
}

TEST_F(Queue, AfterAWrapAShortPushStartsTheReaderAt9999Back)
{
    // 10010 pushes: the table wrapped, push_id is 10.
    push_video(10010);
    ASSERT_EQ(qv_ring_load(q_->push_id), 10u);
    int s = create(1);
    std::string text;
    int first = pop(s, &text);
    EXPECT_NE(text.find("push:10/2, pop:9979, pre_buff:30"), std::string::npos) << text;
    // Entry 9980 of the table is push 9980; the first I-frame after it is 9990.
    EXPECT_EQ(first, 9990);
}

TEST_F(Queue, AReaderFarBehindWaitsForAnIFrameOrIsRepositioned)
{
    push_video(1000);   // valid span 1000 entries
    int s = create(1);
    EXPECT_EQ(pop(s), 990);
    QV_POP_QUEUE *q = dataqueue_session(s);
    // At id 100 the reader is 900 behind: 90 % of the span, above 80.
    q->pop_qid = 99;
    std::string text;
    EXPECT_EQ(pop(s, &text), 120);   // P-frames skipped until the next I-frame
    EXPECT_NE(text.find(">>ForceI. session:0, CH: 0, gap_pop_vaild:100, gap_push_pop:900, check_limit:90\n"
                        "  ##id: 0, push:[1000/1], pop:[ 100/1], gap: 900, vend:   0, loop:1, gap_push_vaild:1000\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("[s:0]R"), std::string::npos);
    // At id 40, 960 behind (96 %): this entry still comes, the next pop
    // starts again at the pre-buffer.
    q->pop_qid = 39;
    EXPECT_EQ(pop(s, &text), 40);
    EXPECT_NE(text.find("[s:0]R\n"), std::string::npos) << text;
    EXPECT_EQ(pop(s, &text), 990);
    EXPECT_NE(text.find("=== RE-INIT POP QUEUE[0] :push:1000/1, pop:970, pre_buff:30 ==="), std::string::npos) << text;
}

TEST_F(Queue, MaskedOutChannelsAndBadEntries)
{
    push_video(40);   // positions the reader in front of what follows
    int s0 = create(1);
    EXPECT_EQ(pop(s0), 30);
    int s1 = create(1);
    // Session 1 goes 330 back, before the start: it reads from entry 1 on.
    EXPECT_EQ(pop(s1), 30);
    for (int i = 31; i < 40; i++) {
        ASSERT_EQ(pop(s0), i);
        ASSERT_EQ(pop(s1), i);
    }
    Entry rear;
    rear.ch = 1;
    rear.vop = 1;
    push(rear);                 // 40: channel 1 video: skipped
    Entry rear_audio = rear;
    rear_audio.video = 0;
    rear_audio.audio = 64;
    push(rear_audio);           // 41: channel 1 audio: delivered
    Entry bad;
    bad.start = 0x1234;
    push(bad);                  // 42: bad start code: skipped (reported by session 1 only)
    Entry p;
    push(p);                    // 43
    std::string text;
    EXPECT_EQ(pop(s0, &text), 41);
    EXPECT_EQ(pop(s0, &text), 43);
    EXPECT_EQ(text.find("id:"), std::string::npos) << text;
    EXPECT_EQ(pop(s1, &text), 41);
    EXPECT_EQ(pop(s1, &text), 43);
    EXPECT_NE(text.find("id:1, pop:42, push:44"), std::string::npos) << text;
}

TEST_F(Queue, AudioWhileWaitingForAnIFrameIsMarkedNotToBeShown)
{
    push_video(40);
    int s = create(1);
    EXPECT_EQ(pop(s), 30);
    dataqueue_session(s)->force_i[0] = 1;
    Entry av;
    av.audio = 32;
    push(av);   // 40: P-frame with audio
    QV_FSH *h = nullptr;
    testing::internal::CaptureStdout();
    unsigned n = dataqueue_pop(s, &h, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_GT(n, 0u);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->v_sample(), 40u);
    EXPECT_EQ(h->net_skip(), 1u);
}

TEST_F(Queue, APopWithoutNewEntriesGivesNothingAfterItsAttempts)
{
    push_video(40);
    int s = create(1);
    for (int i = 30; i < 40; i++)
        ASSERT_EQ(pop(s), i);
    auto t0 = std::chrono::steady_clock::now();
    QV_FSH *h = nullptr;
    unsigned n = dataqueue_pop(s, &h, 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(n, 0u);
    EXPECT_GE(took, 101 * 0.020 * 0.9);
}

TEST_F(Queue, TheRateStatisticSurvivesAZeroDuration)
{
    dataqueue_set_stat_window(1);
    QV_TRANSFER_TIME t{};
    // Two frames within one microsecond cannot be told from none.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 100; i++)
        dataqueue_check_transfer_time("x", &t, 1000);
    testing::internal::GetCapturedStdout();
    EXPECT_LE(t.frame_cnt, 1u);
    dataqueue_set_stat_window(DATAQUEUE_STAT_WINDOW);
}

TEST_F(Queue, TenSessionsAtMost)
{
    for (int i = 0; i < DATAQUEUE_MAX_POP; i++)
        EXPECT_EQ(create(1), i);
    EXPECT_EQ(create(1), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dataqueue_pop_close(3), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(create(1), 3);
}

}  // namespace
