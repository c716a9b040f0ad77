// Pop sessions over a ring written by hand: the rewind and its pre-record,
// the channel filter, the I-frame rule, the frame-rate skip window, blank
// entries, the lag check, the front, and what a session tolerates.
#include "queue_fixture.h"

using namespace qtest;

namespace {

std::vector<Frame> keys(int n, int ch = 0)
{
    return std::vector<Frame>((size_t)n, I(ch));
}

std::vector<int> range(int from, int to)   // [from, to)
{
    std::vector<int> v;
    for (int i = from; i < to; i++)
        v.push_back(i % 10000);
    return v;
}

}  // namespace

// The event session (slot 1) is rewound by the pre-record the elapse time
// allows: 0 entries up to 1 s, (e - 1) seconds of entries up to 6 s, then
// six seconds and half a second of channel 0.  A second counts every camera
// channel's frames and, where audio is captured (the QLT580 edition), its
// 10 entries: 22050 x 2 bytes / 2048 / 2.
TEST_F(QueueTest, TheEventPreRecordFollowsTheElapseTime)
{
    const bool audio = MOBREC_EDITION_QLT580;
    set_audio(audio);
    const int fps = 30 + 15 + (audio ? 10 : 0);
    struct Case {
        int steps;     // 800 ms each
        int seconds;
        int pre;
    } cases[] = {
        {0, 0, 0},
        {2, 1, 0},                     // 1600 ms
        {4, 3, 2 * fps},               // 3200 ms
        {13, 10, 6 * fps + 30 / 2},    // 10400 ms
    };
    open_queue();
    writer_->push_all(keys(600));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        enter_mode(kDriving);
        stdout_of([&] { Stepper::get().step(c.steps); });
        ASSERT_EQ(create(3), 0);
        ASSERT_EQ(create(3), 1);
        const int push = (int)writer_->push_id();
        Got g;
        std::string out = stdout_of([&] { g = pop(1); });
        EXPECT_NE(out.find("event=> pre buffer second:" + std::to_string(c.seconds) + "\n"), std::string::npos) << out;
        char want[128];
        snprintf(want, sizeof want, "=== RE-INIT POP QUEUE[1] :push:%d/loop:1, pop:%d, pre_buff:%d(OFF) ===\n", push,
                 push - c.pre, c.pre);
        EXPECT_NE(out.find(want), std::string::npos) << out;
        if (c.pre > 0) {
            EXPECT_EQ(g.idx, push - c.pre + 1);   // the oldest pre-recorded entry
        } else {
            // Nothing old: the session waits for the encoder and starts after the live edge.
            EXPECT_EQ(g.size, 0);
            writer_->push_all(keys(2));
            EXPECT_EQ(pop(1).idx, push + 1);
        }
        stdout_of([] {
            data_queue_close_pop(1);
            data_queue_close_pop(0);
        });
    }
}

TEST_F(QueueTest, OtherSessionsRewindByOneSecondOfTheModesFrameRates)
{
    open_queue();
    struct Case {
        int mode, pre;
    } cases[] = {{kDriving, 45}, {kParking, 15}, {0, 45}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        writer_->reset();
        writer_->push_all(std::vector<Frame>(200, I(0, c.mode == kParking ? 10 : 30)));
        g_ready = 1;
        g_mode = c.mode;
        ASSERT_EQ(create(3), 0);
        std::string out = stdout_of([&] { EXPECT_EQ(pop(0).idx, 200 - c.pre + 1); });
        EXPECT_NE(out.find("pre_buff:" + std::to_string(c.pre) + "(OFF)"), std::string::npos) << out;
        stdout_of([] { data_queue_close_pop(0); });
    }
}

TEST_F(QueueTest, ThePreRecordShrinksToTheValidSpan)
{
    open_queue();
    writer_->push_all(keys(20));
    ASSERT_EQ(create(3), 0);
    std::string out = stdout_of([&] { EXPECT_EQ(pop(0).idx, 1); });
    EXPECT_NE(out.find(">> Pop Reset :: Adjust pre_buff to gap_push_vaild :: 45 => 20\n"), std::string::npos) << out;
    EXPECT_NE(out.find("push:20/loop:1, pop:0, pre_buff:20(OFF)"), std::string::npos) << out;

    // A ring that has dropped its oldest entries: the span starts at vaild_end.
    writer_->reset(0, 1, 72 + 1000 + 30 * 1072);   // room for 30 key frames before the wrap
    writer_->push_all(keys(40));
    ASSERT_GT(writer_->vaild_end(), 0u);
    const int valid = 40 - (int)writer_->vaild_end();
    data_queue_pop_reset(0);
    out = stdout_of([&] { EXPECT_EQ(pop(0).idx, (int)writer_->vaild_end() + 1); });
    EXPECT_NE(out.find("Adjust pre_buff to gap_push_vaild :: 45 => " + std::to_string(valid) + "\n"),
              std::string::npos)
        << out;
}

TEST_F(QueueTest, ARewindBelowTheStartOfTheTableGoesThroughItsEnd)
{
    open_queue();
    // Push index 9980 of lap 1; 40 entries later the table has wrapped.
    writer_->reset(9980, 1);
    writer_->push_all(keys(40));
    ASSERT_EQ(writer_->push_id(), 20u);
    ASSERT_EQ(create(3), 0);   // pre-record 45, 40 valid
    std::vector<int> got;
    std::string out = stdout_of([&] { got = drain(0); });
    EXPECT_NE(out.find("push:20/loop:2, pop:9979, pre_buff:40(OFF)"), std::string::npos) << out;
    // 20 - 40 + 9999: the first entry delivered is the oldest valid one.
    EXPECT_EQ(got, range(9980, 10020));

    // More entries than the pre-record: 45 entries back through the end.
    writer_->reset(9950, 1);
    writer_->push_all(keys(80));
    ASSERT_EQ(writer_->push_id(), 30u);
    data_queue_pop_reset(0);
    out = stdout_of([&] { got = drain(0); });
    EXPECT_NE(out.find("push:30/loop:2, pop:9984, pre_buff:45(OFF)"), std::string::npos) << out;
    EXPECT_EQ(got, range(9985, 10030));   // 45 entries
    // Without the wrap a rewind of 45 delivers 44 entries.
    writer_->push_all(keys(100));
    data_queue_pop_reset(0);
    stdout_of([&] { got = drain(0); });
    EXPECT_EQ(got, range(86, 130));
}

// The two cameras' entries of one capture instant come in either order: a
// rewind whose window would begin between them takes the other camera's
// entry of that instant too (over audio between them), never the entry of
// an earlier instant, and never beyond the valid span.
TEST_F(QueueTest, ARewindKeepsTheEntriesOfItsFirstInstantTogether)
{
    auto at = [](Frame f, int64_t ms) {
        f.time = (uint32_t)(1700000100 + ms / 1000);
        f.msec = (uint32_t)(ms % 1000);
        return f;
    };
    struct Case {
        const char *name;
        std::vector<Frame> head;   // the entries before the 43 that end the ring
        int first;                 // the first entry delivered, from the head's start
        int video;                 // video entries delivered
    } cases[] = {
        {"RearIFrameOfTheInstantJoins", {at(I(1), 500), at(I(0), 500)}, 0, 45},
        {"FrontIFrameOfTheInstantJoins", {at(I(0), 500), at(I(1), 500)}, 0, 45},
        {"OverAudioBetween", {at(I(1), 500), A(1700000100), at(I(0), 500)}, 0, 45},
        {"AnEarlierInstantStaysOut", {at(I(1), 467), at(I(0), 500)}, 1, 22},
        // the front's encoding lags: the rear's entries run three instants ahead
        {"RearAheadOfALaggingFront",
         {at(I(1), 500), at(P(0), 400), at(P(1), 533), at(P(0), 433), at(P(1), 567), at(P(0), 467), at(I(0), 500)},
         0, 47},
    };
    open_queue();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writer_->reset();
        writer_->push_all(std::vector<Frame>(100, P(0)));
        const int head = (int)writer_->push_id();
        writer_->push_all(c.head);
        std::vector<Frame> tail;
        for (int i = 1; i <= 22; i++) {
            tail.push_back(at(P(c.head.back().ch ^ 1), 500 + 33 * i));
            tail.push_back(at(P(c.head.back().ch), 500 + 33 * i));
        }
        tail.pop_back();
        writer_->push_all(tail);   // the rewind of 45 delivers from the head's last entry
        ASSERT_EQ(create(3), 0);
        std::vector<Got> got;
        const std::string out = stdout_of([&] {
            for (Got g = pop(0); g.size > 0; g = pop(0))
                got.push_back(g);
        });
        ASSERT_FALSE(got.empty()) << out;
        EXPECT_EQ(got.front().idx, head + c.first);
        // both cameras from their I-frames on, nothing of them skipped
        int video = 0;
        for (const Got &g : got)
            video += !g.audio();
        EXPECT_EQ(video, c.video);
        stdout_of([] { data_queue_close_pop(0); });
    }
    // A rewind over the whole valid span reaches no further: of a ring
    // that dropped its oldest entries, not past the oldest valid one.
    writer_->reset(0, 1, 72 + 1000 + 30 * 1072);   // room for 30 entries before the wrap
    for (int i = 0; i < 20; i++)
        writer_->push_all({at(I(1), 500), at(I(0), 500)});
    const int oldest = (int)writer_->vaild_end();
    ASSERT_GT(oldest, 0);
    ASSERT_EQ(create(3), 0);
    // (the entry last consumed stays a valid one: the oldest valid entry is
    // not taken in)
    Got g;
    stdout_of([&] { g = pop(0); });
    EXPECT_EQ(g.idx, oldest + 1);
    stdout_of([] { data_queue_close_pop(0); });
}

// A rewind asked to reach back to a frame begins no later than the last
// I-frame of the session's first camera stamped at or before it, as far as
// the valid span holds one; a rewind that already reaches it stays.
TEST_F(QueueTest, ARewindToAFrameBeginsAtTheIFrameOfItsGop)
{
    auto at = [](Frame f, int64_t ms) {
        f.time = (uint32_t)(1700000100 + ms / 1000);
        f.msec = (uint32_t)(ms % 1000);
        return f;
    };
    // 190 instants of both cameras at 30 fps, I-frames every 30 instants
    // (rear first); the rewind of 45 entries holds the one of instant 180
    std::vector<Frame> ring;
    for (int i = 0; i < 190; i++) {
        const bool key = i % 30 == 0;
        ring.push_back(at(key ? I(1) : P(1), i * 1000 / 30));
        ring.push_back(at(key ? I(0) : P(0), i * 1000 / 30));
    }
    struct Case {
        const char *name;
        int64_t to_ms;   // 0: a plain rewind
        int first;       // the first entry delivered
    } cases[] = {
        {"Plain", 0, 2 * 180},                      // the rear I-frame of instant 180
        {"ToAFrameInTheWindow", 6150, 2 * 180},
        {"TwoSecondsBack", 3 * 1000 + 500, 2 * 90},   // instant 90's GOP, its rear entry first
        {"OnTheIFrameItself", 3000, 2 * 90},
        {"BeforeTheRing", -1, 2 * 180},
    };
    open_queue();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writer_->reset();
        writer_->push_all(ring);
        ASSERT_EQ(create(3), 0);
        if (c.to_ms != 0) {
            stdout_of([&] { data_queue_pop_reset_to(0, c.to_ms < 0 ? 1700000000000LL : 1700000100000LL + c.to_ms); });
        }
        Got g;
        const std::string out = stdout_of([&] { g = pop(0); });
        EXPECT_EQ(g.idx, c.first) << out;
        stdout_of([] { data_queue_close_pop(0); });
    }
}

TEST_F(QueueTest, TheChannelMaskFiltersVideoAndAudioAlwaysPasses)
{
    open_queue();
    writer_->push_all(keys(60));   // the rewind lands in these
    const std::vector<Frame> tail = {I(0), I(1), A(), P(1), P(0), A(), I(2), P(1)};
    struct Case {
        uint32_t mask;
        std::vector<int> want;   // offsets into tail
    } cases[] = {
        {1, {0, 2, 4, 5}},
        {2, {1, 2, 3, 5, 7}},
        {0, {2, 5}},
        {7, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        ASSERT_EQ(create(c.mask), 0);
        stdout_of([&] { drain(0); });   // rewound and caught up
        uint32_t first = writer_->push_id();
        writer_->push_all(tail);
        std::vector<int> want;
        for (int k : c.want)
            want.push_back((int)first + k);
        std::vector<int> got;
        stdout_of([&] { got = drain(0); });
        EXPECT_EQ(got, want);
        stdout_of([] { data_queue_close_pop(0); });
    }
}

// After a rewind every channel's video waits for its own I-frame; audio in
// that stretch is delivered with net_skip set in the ring while channel 0
// still waits.
TEST_F(QueueTest, TheRewindForcesIFramesAndMarksTheAudioInBetween)
{
    open_queue();
    writer_->push_all(std::vector<Frame>(100, P(0)));
    ASSERT_EQ(create(3), 0);
    const std::vector<Frame> after = {P(0), A(), P(1), I(1), A(), P(1), I(0), A(), P(0)};
    // The rewind (45) reaches back into the P-frames; the new entries follow.
    writer_->push_all(after);
    std::vector<Got> got;
    stdout_of([&] {
        for (;;) {
            Got g = pop(0);
            if (g.size == 0)
                break;
            got.push_back(g);
        }
    });
    const int first = 100;
    ASSERT_EQ(got.size(), 7u);
    struct Want {
        int idx;
        bool audio, net_skip;
    } want[] = {{first + 1, true, true},  {first + 3, false, false}, {first + 4, true, true},
                {first + 5, false, false}, {first + 6, false, false}, {first + 7, true, false},
                {first + 8, false, false}};
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].idx, want[i].idx);
        EXPECT_EQ(got[i].audio(), want[i].audio);
        EXPECT_EQ(got[i].net_skip(), want[i].net_skip);
    }
    // The bit is in the ring itself, and only on the audio popped while waiting.
    EXPECT_EQ((rd32(writer_->header(first + 1) + 28) >> 23) & 1, 1u);
    EXPECT_EQ((rd32(writer_->header(first + 7) + 28) >> 23) & 1, 0u);

    // Forcing by request: channel 0, then every camera channel.
    writer_->push_all({P(0), P(1), I(0), P(1), I(1)});
    ASSERT_EQ(data_queue_pop_force_i(0, 0), 1);
    std::vector<int> idx;
    stdout_of([&] { idx = drain(0); });
    EXPECT_EQ(idx, (std::vector<int>{110, 111, 112, 113}));
    writer_->push_all({P(0), P(1), I(0), P(1), I(1), P(0)});
    ASSERT_EQ(data_queue_pop_force_i(0, 1), 1);
    stdout_of([&] { idx = drain(0); });
    EXPECT_EQ(idx, (std::vector<int>{116, 118, 119}));
}

// While a mode is set, video encoded with another frame rate than the
// channel's configured one is skipped, and audio with it, until a frame of
// the configured rate comes.  Short video entries are not looked at.
TEST_F(QueueTest, FramesOfAnOldFrameRateAreSkippedWithTheirAudio)
{
    open_queue();
    writer_->push_all(keys(60));
    writer_->push(I(1, 15));
    Frame tiny = P(0, 15);
    tiny.vlen = 11;
    const std::vector<Frame> seq = {I(0, 30), A(),      P(0, 15), A(),     P(1, 15), tiny,
                                    A(),      I(0, 30), A(),      P(0, 10), A(),     I(1, 5)};
    struct Case {
        const char *what;
        int mode;
        std::vector<int> want;
    } cases[] = {
        // channel 0 records at 30, channel 1 at 15; parked at 10 and 5
        {"driving", kDriving, {0, 1, 4, 5, 6, 7, 8}},
        {"parking", kParking, {5, 9, 10, 11}},
        {"no mode", 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_ready = 1;
        g_mode = 0;
        ASSERT_EQ(create(3), 0);
        stdout_of([&] { drain(0); });
        g_mode = c.mode;
        uint32_t first = writer_->push_id();
        writer_->push_all(seq);
        writer_->push_all({I(0, c.mode == kParking ? 10 : 30)});   // ends any skip window
        std::vector<int> want;
        for (int k : c.want)
            want.push_back((int)first + k);
        want.push_back((int)first + (int)seq.size());
        std::vector<int> got;
        stdout_of([&] { got = drain(0); });
        EXPECT_EQ(got, want);
        stdout_of([] { data_queue_close_pop(0); });
    }
}

TEST_F(QueueTest, BlankEntriesReachSessionZeroOnly)
{
    open_queue();
    writer_->push_all(keys(60));
    for (int id = 0; id < 4; id++)   // slot 1, the event session, is left alone here
        ASSERT_EQ(create(3), id);
    stdout_of([&] {
        for (int id : {0, 2, 3})
            drain(id);
    });
    uint32_t first = writer_->push_id();
    writer_->push_all({I(0), Blank(), P(0), Blank()});
    const std::vector<int> all = range((int)first, (int)first + 4);
    const std::vector<int> no_blank = {(int)first, (int)first + 2};
    std::vector<int> got;
    stdout_of([&] { got = drain(0); });
    EXPECT_EQ(got, all);
    for (int id : {2, 3}) {
        std::string out = stdout_of([&] { got = drain(id); });
        EXPECT_EQ(got, no_blank);
        EXPECT_EQ(count_of(out, ">>>\n"), 2) << out;
    }
}

// A reader that falls behind: above 80 % of the valid span its channel must
// start again at an I-frame, above 90 % it is rewound to one second before
// the live edge.
TEST_F(QueueTest, TheLagCheckForcesAnIFrameThenRewinds)
{
    open_queue();
    auto gop = [](int n) {
        std::vector<Frame> v;
        for (int i = 0; i < n; i++)
            v.push_back(i % 10 == 0 ? I(0) : P(0));
        return v;
    };
    writer_->push_all(gop(100));
    ASSERT_EQ(create(1), 0);
    Got g;
    stdout_of([&] { g = pop(0); });
    ASSERT_EQ(g.idx, 60);   // rewound to 55, first I-frame at 60
    EXPECT_EQ(pop(0).idx, 61);

    // 400 more: entry 62 lies 438 of 500 back (87 %).
    writer_->push_all(gop(400));
    stdout_of([&] { g = pop(0); });
    EXPECT_EQ(g.idx, 70);   // 62..69 skipped
    EXPECT_EQ(get_data_queue_percent(), (500 - 70) * 100 / 500);

    // 1000 more: entry 71 lies 1429 of 1500 back (95 %): delivered, then the rewind.
    writer_->push_all(gop(1000));
    EXPECT_EQ(pop(0).idx, 71);
    std::string out = stdout_of([&] { g = pop(0); });
    EXPECT_NE(out.find("=== RE-INIT POP QUEUE[0] :push:1500/loop:1, pop:1455, pre_buff:45(OFF) ===\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(g.idx, 1460);
    EXPECT_EQ(data_queue_get_popid(0), 1460);

    // Sessions from 5 on are not checked.
    for (int id = 1; id < 6; id++)
        ASSERT_EQ(create(1), id);
    stdout_of([&] { ASSERT_EQ(pop(5).idx, 1460); });
    writer_->push_all(gop(1000));
    EXPECT_EQ(pop(5).idx, 1461);
}

TEST_F(QueueTest, TheFrontNamesTheFirstIFrameWithoutConsuming)
{
    open_queue();
    writer_->push_all(std::vector<Frame>(60, P(0, 30, 1000)));
    ASSERT_EQ(create(3), 0);
    ASSERT_EQ(create(1), 1);   // the event session, channel 0 only
    enter_mode(kDriving);
    stdout_of([] { Stepper::get().step(4); });   // 3 s: 90 entries back, shrunk to the 60 there

    // No I-frame between the position and the live edge.
    long t = -1;
    stdout_of([&] { t = data_queue_front(1); });
    EXPECT_EQ(t, 0);
    writer_->push_all({P(0, 30, 1001), A(1002), I(1, 15, 1003), Blank(1004), I(0, 30, 1005), I(0, 30, 1006)});
    EXPECT_EQ(data_queue_front(1), 1005);   // channel 1 is masked out
    EXPECT_EQ(data_queue_front(1), 1005);   // nothing consumed
    EXPECT_EQ(data_queue_front(0), 1003);
    std::vector<int> got;
    stdout_of([&] { got = drain(1); });
    EXPECT_EQ(got, (std::vector<int>{61, 64, 65}));   // audio (net_skip), then from the I-frame on
}

TEST_F(QueueTest, SessionsAreCheckedByIdAndClosedSlotsAreReused)
{
    // Without the ring nothing is there.
    void *raw = nullptr;
    EXPECT_EQ(data_queue_create_pop(3), -1);
    EXPECT_EQ(data_queue_pop(0, &raw), 0);
    EXPECT_EQ(data_queue_close_pop(0), 0);

    open_queue();
    writer_->push_all(keys(60));
    int allocated = malloc_get_count();
    for (int id : {-1, 0, 9, 10, 255}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(data_queue_pop(id, &raw), 0);
        EXPECT_EQ(data_queue_front(id), 0);
        EXPECT_EQ(data_queue_pop_reset(id), 0);
        EXPECT_EQ(data_queue_pop_force_i(id, 0), 0);
        EXPECT_EQ(data_queue_set_channel_mask(id, 1), 0);
        EXPECT_EQ(data_queue_get_popid(id), 0);
        EXPECT_EQ(data_queue_set_popid(id, 5), 0);
    }
    EXPECT_EQ(data_queue_close_pop(-1), 0);
    EXPECT_EQ(data_queue_close_pop(10), 0);

    // Closing an empty slot changes no count: ten sessions still fit.
    std::string out = stdout_of([] { EXPECT_EQ(data_queue_close_pop(4), 1); });
    EXPECT_NE(out.find(" Close Pop queue: id:4 <<<<<<\n"), std::string::npos);
    for (int id = 0; id < 10; id++)
        ASSERT_EQ(create(1u << (id % 2)), id);
    out = stdout_of([] { __EncoderDataQueueStatus(); });
    EXPECT_NE(out.find(" sessions:10\n"), std::string::npos) << out;
    // The eleventh finds no slot and keeps no memory.
    int before = malloc_get_count();
    EXPECT_EQ(create(1), -1);
    EXPECT_EQ(malloc_get_count(), before);
    // The lowest free slot is taken again.
    stdout_of([] {
        data_queue_close_pop(6);
        data_queue_close_pop(2);
    });
    EXPECT_EQ(create(3), 2);
    EXPECT_EQ(create(3), 6);
    out = stdout_of([] { __EncoderDataQueueStatus(); });
    EXPECT_NE(out.find(" sessions:10\n"), std::string::npos) << out;
    stdout_of([] {
        for (int id = 0; id < 10; id++)
            data_queue_close_pop(id);
    });
    EXPECT_EQ(malloc_get_count(), allocated);

    // The accessors.
    ASSERT_EQ(create(3), 0);
    EXPECT_EQ(data_queue_get_popid(0), 60);   // the push index at creation
    EXPECT_EQ(data_queue_set_popid(0, -3), 1);
    EXPECT_EQ(data_queue_get_popid(0), 9997);
    EXPECT_EQ(data_queue_set_popid(0, 10000), 0);
    EXPECT_EQ(data_queue_get_popid(0), 9997);
    out = stdout_of([] { EXPECT_EQ(data_queue_pop_reset(0), 1); });
    EXPECT_NE(out.find(" >> data_queue_pop_reset :0\n"), std::string::npos) << out;
}

// Entries the reader must not trust: never written, outside the frame area,
// of another size than their header says, without the start code.
TEST_F(QueueTest, UntrustworthyEntriesAreSkippedAndLogged)
{
    open_queue();
    writer_->push_all(keys(60));
    ASSERT_EQ(create(1), 0);
    stdout_of([&] { drain(0); });
    writer_->push_all(keys(6));   // 60..65
    auto set_unit = [&](uint32_t idx, int field, uint32_t v) { wr32(writer_->unit(idx) + 4 * field, v); };
    set_unit(60, 3, kArea - 50);     // the header would cross the end of the area
    set_unit(61, 3, kArea + 4096);   // offset past the area
    set_unit(62, 4, 0);              // no size
    set_unit(63, 4, 1072 + 64);      // the header says 1072
    wr32(writer_->header(64), 0x1FE);
    std::vector<int> got;
    std::string out = stdout_of([&] { got = drain(0); });
    EXPECT_EQ(got, (std::vector<int>{65}));
    EXPECT_EQ(count_of(out, "raw data NULL!\n"), 2 * 2) << out;
    EXPECT_NE(out.find(">>>>> POP error: [client:0, pop id:62, raw size:0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("pop id:63, size 1136 disagrees with its header (1072)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("startcode, id:0, pop:64, push:66\n"), std::string::npos) << out;

    // A header inside the area whose size runs past its end.
    writer_->push_all(keys(1));
    set_unit(66, 3, kArea - 500);
    wr32(writer_->mem() + kArea - 500, 0x1FF);
    out = stdout_of([&] { got = drain(0); });
    EXPECT_TRUE(got.empty());
    EXPECT_NE(out.find("pop id:66, entry outside the frame area"), std::string::npos) << out;
}

// On a fresh ring nothing was ever written: the rewind finds no valid span
// and the pop waits, bounded, without reading any entry.  A wait request
// that fails at once makes the reader rest between passes.
TEST_F(QueueTest, AnEmptyRingIsWaitedOnBoundedAndWithoutSpinning)
{
    open_queue();
    ASSERT_EQ(create(3), 0);
    Got g;
    auto t0 = std::chrono::steady_clock::now();
    std::string out = stdout_of([&] { g = pop(0); });
    EXPECT_EQ(g.size, 0);
    EXPECT_NE(out.find("Adjust pre_buff to gap_push_vaild :: 45 => 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("raw data"), std::string::npos) << out;
    EXPECT_EQ(out.find("POP error"), std::string::npos) << out;
    EXPECT_EQ(vpu_.waits.load(), 1 + QV_QUEUE_MAX_PASSES);

    vpu_.wait_ms = 0;
    vpu_.wait_result = -EIO;
    vpu_.waits = 0;
    t0 = std::chrono::steady_clock::now();
    stdout_of([&] { g = pop(0); });
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(g.size, 0);
    EXPECT_EQ(vpu_.waits.load(), QV_QUEUE_MAX_PASSES);
    EXPECT_GE(s, 0.5);   // about 10 ms a pass, not a spin
    EXPECT_LT(s, 10.0);
}

// The single waiter: several readers at the live edge, one wait request at
// a time; every reader gets the new entries.
TEST_F(QueueTest, ReadersShareOneWaiter)
{
    open_queue();
    writer_->push_all(keys(60));
    for (int id = 0; id < 4; id++)
        ASSERT_EQ(create(3), id);
    stdout_of([&] {
        for (int id = 0; id < 4; id++)
            drain(id);
    });
    std::atomic<int> inside{0}, most{0};
    on_wait([&](int n) {
        int now = ++inside;
        int m = most.load();
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (n % 3 == 0)
            writer_->push(I(0));
        --inside;
    });
    std::vector<std::thread> readers;
    std::atomic<int> delivered{0};
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    for (int id = 0; id < 4; id++)
        readers.emplace_back([&, id] {
            for (int k = 0; k < 5; k++)
                if (pop(id).size > 0)
                    delivered++;
        });
    for (auto &t : readers)
        t.join();
    on_wait(nullptr);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(delivered.load(), 20);
}

TEST_F(QueueTest, ClosingASessionEndsItsWaitingPop)
{
    open_queue();
    writer_->push_all(keys(60));
    ASSERT_EQ(create(3), 0);
    stdout_of([&] { drain(0); });
    vpu_.wait_ms = 20;
    std::atomic<int> result{-1};
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    std::thread t([&] { result = pop(0).size; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(data_queue_close_pop(0), 1);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.join();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(s, 1.0);
}
