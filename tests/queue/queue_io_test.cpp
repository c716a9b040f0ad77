// The frame queue's start, the streaming segment read back by byte offsets,
// the recorder's own pushes, the microphone hand-over, the elapse-time
// thread and the diagnostics.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <sstream>

#include "queue_fixture.h"
#include "ring_checker.h"

using namespace qtest;

namespace {

// The segment has the encoder ring's layout: frame area, six control words, then 10000 table
// entries of 20 bytes. So its size is 0x1400000 + 24 + 200000 = 21171544, and the three constants
// must change together. kRtspStart is where the write position stands after the start, not offset
// 0.
constexpr uint32_t kRtspArea = 0x1400000;
constexpr uint32_t kRtspStart = 0x500000;
constexpr size_t kRtspSize = 21171544;

// Picks the shell commands out of the root's trace, so a test can tell whether the streaming
// server was launched, and how often.
std::vector<sim::TraceLine> system_lines(const board::testing::ScratchRoot &root)
{
    std::vector<sim::TraceLine> out;
    for (auto &l : root.trace())
        if (l.request == "system")
            out.push_back(l);
    return out;
}

// Bytes that can be rebuilt from the sequence number alone, so a reader can check an entry without
// keeping a copy. i * 3 alone would repeat after 256 bytes; adding i >> 9 shifts the pattern at
// each 512-byte step, so data displaced by whole blocks shows up. Numbers that differ by a
// multiple of 256 give equal bytes.
std::vector<uint8_t> payload(uint32_t seq, size_t n)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++)
        p[i] = (uint8_t)(seq * 7 + i * 3 + (i >> 9));
    return p;
}

}  // namespace

TEST_F(QueueTest, WithoutNetworkUseNoStreamingServerAndNoSegment)
{
    BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
    open_queue(0);
    // 47185920 is 0x2D00000, the fixture's kMapLen: the whole device mapping, not just its frame
    // area.
    EXPECT_NE(init_out_.find(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> MMAP ENC QUEUE OK :47185920\n "), std::string::npos)
        << init_out_;
    EXPECT_NE(init_out_.find("\n>>>>>> DATA QUEUE INIT <<<<<<\n\n"), std::string::npos);
    EXPECT_EQ(init_out_.find("rtsp"), std::string::npos) << init_out_;
    EXPECT_TRUE(system_lines(*root_).empty());
    // shmget with size 0 and no flags only looks a key up and never creates a segment. errno is
    // cleared first so that the ENOENT below comes from this call.
    errno = 0;
    EXPECT_EQ(shmget(QV_RTSP_SHM_KEY, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // With no streaming queue a push returns 0 and does nothing worse, so a caller may push
    // without asking about the network setting.
    std::vector<uint8_t> p = payload(0, 100);
    EXPECT_EQ(data_queue_push_video_rtsp(p.data(), 100, 0, 1, 1, RES_FHD, 30, timeval{1, 0}), 0);
    // Network use 2 or 3 has the second streaming queue, which nothing creates.
    stdout_of([] { data_queue_destroy(); });
    open_queue(2);
    EXPECT_TRUE(system_lines(*root_).empty());
    EXPECT_EQ(shmget(QV_RTSP_SHM_KEY, 0, 0), -1);
    EXPECT_EQ(data_queue_push_video_hls(p.data(), 100, 0, 1, 1, RES_FHD, 30, timeval{1, 0}), 0);
}

TEST_F(QueueTest, NetworkUseOneStartsTheServerAndFillsTheStreamingSegment)
{
    BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
    open_queue(1);
    auto sys = system_lines(*root_);
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_EQ(sys[0].argument, "\"/nand1/rtsp_server_orvil &\"");
    EXPECT_EQ(sys[0].result, "0");
    EXPECT_NE(init_out_.find(": >>>>>>>>>>>>>>>>>>>>>>>>>>> Shared Memory Alloc OK: key:1234, size:21171544\n"),
              std::string::npos)
        << init_out_;
    EXPECT_NE(init_out_.find("\n>>>>>> rtsp:DATA QUEUE INIT <<<<<<\n\n"), std::string::npos);

    int id = shmget(QV_RTSP_SHM_KEY, 0, 0);
    ASSERT_GE(id, 0);
    shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, kRtspSize);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
    auto *seg = static_cast<uint8_t *>(shmat(id, nullptr, 0));
    ASSERT_NE(seg, (void *)-1);
    // Reads a control word afresh from the shared memory at each call, so the same expression
    // shows the state before and after a push.
    auto w = [&](int i) { return rd32(seg + kRtspArea + 4 * i); };
    EXPECT_EQ(w(0), kRtspStart);   // buffer_wr_idx
    EXPECT_EQ(w(1), 0u);           // push_id
    EXPECT_EQ(w(3), 0u);           // vaild_end
    EXPECT_EQ(w(4), 0x1300000u);   // threshold
    EXPECT_EQ(w(5), 1u);           // queue_loop_cnt

    // One key frame of the rear camera.
    std::vector<uint8_t> p = payload(1, 5000);
    // Microseconds are used here to check the cut to milliseconds: 456789 must arrive as 456 in
    // the upper half of word 6.
    ASSERT_EQ(data_queue_push_video_rtsp(p.data(), 5000, 1, 1, 1, RES_D1, 15, timeval{1700000123, 456789}), 1);
    const uint8_t *h = seg + kRtspStart;
    EXPECT_EQ(rd32(h + 0), 0x1FFu);
    // Channel 1 sits in the low four bits and the entry size from bit 12 up. The size counts the
    // 72-byte header: 72 + 5000 = 5072.
    EXPECT_EQ(rd32(h + 8), 1u | 2u << 8 | 5072u << 12);
    EXPECT_EQ(rd32(h + 12), 1700000123u);
    EXPECT_EQ((rd32(h + 16) >> 21) & 3, 1u);    // codec
    EXPECT_EQ(rd32(h + 20), 5000u);             // video length, no audio
    EXPECT_EQ(rd32(h + 24) >> 16, 456u);        // msec
    // The low seven bits hold the frame type in two bits and the rate in the next five: 1 + 15 * 4
    // = 61.
    EXPECT_EQ(rd32(h + 28) & 0x7F, 1u | 15u << 2);   // I-frame at 15 fps
    EXPECT_EQ(memcmp(h + 72, p.data(), p.size()), 0);
    const uint8_t *u0 = seg + kRtspArea + 24;
    EXPECT_EQ(rd32(u0 + 8), 1u);                // loop_cnt
    EXPECT_EQ(rd32(u0 + 12), kRtspStart);       // data_offset
    EXPECT_EQ(rd32(u0 + 16), 5072u);            // data_size
    EXPECT_EQ(w(1), 1u);
    EXPECT_EQ(w(0), kRtspStart + 5072);

    // The segment is open to any process: what it says about the write state is not believed.
    wr32(seg + kRtspArea + 0, 0xFFFFFF00u);
    wr32(seg + kRtspArea + 4, 77777);
    wr32(seg + kRtspArea + 12, 5);
    ASSERT_EQ(data_queue_push_video_rtsp(p.data(), 5000, 0, 1, 0, RES_FHD, 30, timeval{1700000124, 0}), 1);
    EXPECT_EQ(rd32(seg + kRtspArea + 24 + 20 + 12), kRtspStart + 5072);
    EXPECT_EQ(w(0), kRtspStart + 2 * 5072);
    EXPECT_EQ(w(1), 2u);
    EXPECT_EQ(w(3), 0u);

    // Refused: no payload, no bytes, more than a header can describe.
    EXPECT_EQ(data_queue_push_video_rtsp(nullptr, 100, 0, 1, 0, RES_FHD, 30, timeval{1, 0}), 0);
    EXPECT_EQ(data_queue_push_video_rtsp(p.data(), 0, 0, 1, 0, RES_FHD, 30, timeval{1, 0}), 0);
    // 524288 is 2^19, one more than the 19-bit video length field can hold. The push index checked
    // below stays at 2, so a refused push takes no slot.
    std::vector<uint8_t> big(524288);
    EXPECT_EQ(data_queue_push_video_rtsp(big.data(), 524288, 0, 1, 0, RES_FHD, 30, timeval{1, 0}), 0);
    EXPECT_EQ(w(1), 2u);

    // Laps of the data area and of the table: the valid span stays inside
    // the data area, entries do not overlap, and each keeps its bytes.
    ringcheck::View v{seg, kRtspArea, kRtspStart};
    uint32_t wraps = 0, prev_wr = w(0);
    // Sequence numbers go on from the two entries already pushed, which brings the total to 12500:
    // enough to pass the 10000 slots once. With a 200000-byte frame at every 50th number the data
    // comes to about 66 million bytes, several times the area, so both kinds of wrap occur in one
    // run and at different moments.
    for (uint32_t seq = 2; seq < 12500; seq++) {
        size_t n = seq % 50 == 0 ? 200000 : 900 + seq % 700;
        std::vector<uint8_t> q = payload(seq, n);
        // The sequence number travels as the timestamp's seconds, so that the check after the loop
        // can read it from the header and rebuild the payload.
        ASSERT_EQ(data_queue_push_video_rtsp(q.data(), (int)n, 0, 1, seq % 30 == 0, RES_FHD, 30,
                                             timeval{(time_t)seq, 0}),
                  1);
        // The write position only falls when the writer goes back towards the start of the area,
        // so each fall counts as one lap.
        if (w(0) < prev_wr)
            wraps++;
        prev_wr = w(0);
    }
    EXPECT_GE(wraps, 2u);
    // The loop count starts at 1 and turns to 2 when the push index passes slot 9999.
    EXPECT_EQ(w(5), 2u);   // the table lapped
    // An empty string is the passing result. The second argument is the largest entry pushed,
    // header included.
    EXPECT_EQ(ringcheck::check_span(v, 72 + 200000), "");
    int checked = 0;
    for (uint32_t i : v.valid()) {
        ringcheck::Unit u = v.unit(i);
        const uint8_t *e = seg + u.data_offset;
        // Word 3 is the time, which holds the sequence number here. A slot pointing at overwritten
        // bytes would give a wrong number, size or payload below.
        uint32_t seq = rd32(e + 12);
        std::vector<uint8_t> q = payload(seq, u.data_size - 72);
        ASSERT_EQ(rd32(e), 0x1FFu) << i;
        ASSERT_EQ(rd32(e + 8) >> 12, u.data_size) << i;
        ASSERT_EQ(memcmp(e + 72, q.data(), q.size()), 0) << i;
        checked++;
    }
    // Without this bound an empty valid span would skip the loop and pass.
    EXPECT_GT(checked, 1000);
    shmdt(seg);
}

// The recorder's own pushes into the encoder ring (the encoder driver
// normally fills it): headers as the builders make them, entries a session
// pops.
TEST_F(QueueTest, TheRecordersOwnPushesMakeEntriesSessionsPop)
{
    open_queue();
    // The peer is a plain function pointer, so its lambda cannot capture and the counter has to be
    // static. It is set to 0 again because a static outlives one run of the test.
    static std::atomic<int> filled{0};
    filled = 0;
    QV_DATA_QUEUE_PEERS peers = {};
    peers.update_event_status = [](QV_FSH *h) {
        h->set_gsensor_x(1.5f);
        filled++;
    };
    data_queue_set_peers(&peers);
    // Sessions are opened before the pushes, and the ids must come out as 0, 1 and 2, since the
    // expectations below depend on the slot.
    for (int id = 0; id < 3; id++)   // slot 1, the event session, would start at the live edge
        ASSERT_EQ(create(3), id);
    std::vector<uint8_t> p = payload(3, 3000);
    std::string out = stdout_of([&] {
        for (int i = 0; i < 30; i++)
            ASSERT_EQ(data_queue_push_video(p.data(), 3000, 0, 0, 1, RES_FHD, 30, timeval{1700000000 + i, 0}, 1),
                      1);
        ASSERT_EQ(data_queue_push_audio(p.data(), 2048), 1);
        ASSERT_EQ(data_queue_push_blank(), 1);
    });
    // 32 entries but 30 calls: the event callback runs for the video pushes, not for the audio or
    // the blank one.
    EXPECT_EQ(filled.load(), 30);
    // The push line appears once for the 30 frames, not once per frame.
    EXPECT_EQ(count_of(out, ">>ch:0 :: Push:: "), 1) << out;
    const uint8_t *u0 = vpu_.mem + kUnits;
    EXPECT_EQ(rd32(u0 + 8), 1u);
    EXPECT_EQ(rd32(u0 + 12), 0u);
    EXPECT_EQ(rd32(u0 + 16), 3072u);
    EXPECT_EQ(rd32(vpu_.mem + kWords + 4), 32u);   // push_id
    const uint8_t *h0 = vpu_.mem;
    EXPECT_EQ(rd32(h0 + 28) & 3, 1u);
    // The value the callback set must be in the ring itself, as a float at byte 40 of the header.
    float gx;
    memcpy(&gx, h0 + 40, 4);
    EXPECT_EQ(gx, 1.5f);
    EXPECT_EQ(memcmp(h0 + 72, p.data(), p.size()), 0);

    // Empties one session and sorts entries by their headers: a non-zero audio length in word 5
    // marks audio, bit 8 of word 7 a blank, and the rest is video. The loop ends at the first pop
    // that returns 0.
    auto popped = [&](int id) {
        std::vector<std::pair<int, int>> v;   // (size, kind: 0 video, 1 audio, 2 blank)
        stdout_of([&] {
            for (;;) {
                void *raw = nullptr;
                int n = data_queue_pop(id, &raw);
                if (n == 0)
                    break;
                const uint8_t *e = static_cast<const uint8_t *>(raw);
                v.push_back({n, (rd32(e + 20) >> 19) ? 1 : ((rd32(e + 28) >> 8) & 1) ? 2 : 0});
            }
        });
        return v;
    };
    // Rewound by the 32 entries there: delivered from entry 1 on.
    auto s0 = popped(0), s2 = popped(2);
    // Entries 1 to 31: 29 video frames, the audio entry of 72 + 2048 = 2120 bytes, and the blank,
    // which is a bare 72-byte header. Session 2 gets the same without the blank, hence 30.
    ASSERT_EQ(s0.size(), 31u);
    EXPECT_EQ(s0[0], std::make_pair(3072, 0));
    EXPECT_EQ(s0[29], std::make_pair(2120, 1));
    EXPECT_EQ(s0[30], std::make_pair(72, 2));
    EXPECT_EQ(s2.size(), 30u);   // no blank
}

// The blocks carry different fill bytes so that the packets show both order and pairing. The
// simulated driver copies 4096 bytes per request, exactly two blocks.
TEST_F(QueueTest, MicrophoneBlocksGoToTheEncoderInPairs)
{
    open_queue();
    std::vector<uint8_t> b1(2048, 0x11), b2(2048, 0x22), b3(2048, 0x33), b4(2048, 0x44);
    EXPECT_EQ(data_queue_push_audio_to_devicedriver(b1.data(), 2048), 1);
    EXPECT_EQ(vpu_.audio_requests.load(), 0);   // kept
    EXPECT_EQ(data_queue_push_audio_to_devicedriver(b2.data(), 2048), 1);
    ASSERT_EQ(vpu_.audio_requests.load(), 1);
    {
        // The lock is the one the device takes when it stores a packet.
        std::lock_guard<std::mutex> g(vpu_.mu);
        ASSERT_EQ(vpu_.audio.size(), 1u);
        std::vector<uint8_t> want = b1;
        want.insert(want.end(), b2.begin(), b2.end());
        EXPECT_EQ(vpu_.audio[0], want);
    }
    // An odd block stays until its partner comes.
    EXPECT_EQ(data_queue_push_audio_to_devicedriver(b3.data(), 2048), 1);
    EXPECT_EQ(vpu_.audio_requests.load(), 1);

    // A driver that refuses every send: 100 tries, 2 ms apart, then the pair is dropped.
    vpu_.refuse_audio = 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(data_queue_push_audio_to_devicedriver(b4.data(), 2048), -1);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The device counts a request before refusing it, so the single earlier success and 100
    // refusals make 101.
    EXPECT_EQ(vpu_.audio_requests.load(), 1 + 100);
    // Even if only the 99 gaps between tries are slept, that is 198 ms; the bound sits a little
    // below.
    EXPECT_GE(s, 0.19);
    vpu_.refuse_audio = 0;
    // b3 and b4 went with the dropped pair, so this block is the first of a new one and sends
    // nothing yet. Had b3 still been held, the request count would rise here.
    EXPECT_EQ(data_queue_push_audio_to_devicedriver(b4.data(), 2048), 1);   // a new pair begins
    EXPECT_EQ(vpu_.audio_requests.load(), 101);

    // A block that does not fit what the buffer still holds is refused; the held one stays.
    std::vector<uint8_t> huge(8264 - 2048 + 1, 0x55);
    EXPECT_EQ(data_queue_push_audio_to_devicedriver(huge.data(), (int)huge.size()), -1);
    // Completes the pair b4 and b1, which proves that the refused block neither replaced b4 nor
    // left bytes behind it.
    EXPECT_EQ(data_queue_push_audio_to_devicedriver(b1.data(), 2048), 1);
    ASSERT_EQ(vpu_.audio_requests.load(), 102);
    {
        std::lock_guard<std::mutex> g(vpu_.mu);
        std::vector<uint8_t> want = b4;
        want.insert(want.end(), b1.begin(), b1.end());
        EXPECT_EQ(vpu_.audio.back(), want);
    }
    EXPECT_EQ(data_queue_push_audio_to_devicedriver(nullptr, 2048), -1);
    EXPECT_EQ(data_queue_push_audio_to_devicedriver(b1.data(), 0), -1);
}

TEST_F(QueueTest, TheElapseTimeCountsFromTheLastModeChange)
{
    open_queue();
    enter_mode(kDriving);
    // No mode change, so the thread prints nothing. Each step adds 800 ms: three make 2400, which
    // the getter returns as 2 whole seconds.
    std::string out = stdout_of([] { Stepper::get().step(3); });
    EXPECT_EQ(out, "");
    out = stdout_of([] { EXPECT_EQ(__after_changemode_get_elapse_time(), 2); });
    EXPECT_EQ(out, "[__after_changemode_get_elapse_time] after mode was changed, get elapse time : 2(2400) sec\n");

    // Frozen while the record manager does not exist.
    g_ready = 0;
    // Five running steps would have taken 2400 to 6400; the unchanged value shows that the count
    // stands still.
    stdout_of([] { Stepper::get().step(5); });
    EXPECT_NE(stdout_of([] { __after_changemode_get_elapse_time(); }).find(" : 2(2400) sec\n"), std::string::npos);

    // A change restarts it, with its line.
    g_ready = 1;
    g_mode = kParking;
    out = stdout_of([] { Stepper::get().step(1); });
    EXPECT_NE(out.find(":ThreadProcCheckElapseTime] NOW, SYSTEM_MODE_PARKING, changed:1, elapse:0\n"),
              std::string::npos)
        << out;
    g_mode = kDriving;
    out = stdout_of([] { Stepper::get().step(1); });
    EXPECT_NE(out.find(":ThreadProcCheckElapseTime] NOW, SYSTEM_MODE_NORMAL, changed:1, elapse:0\n"),
              std::string::npos)
        << out;
    // Capped at 50 s.
    stdout_of([] { Stepper::get().step(70); });
    out = stdout_of([] { EXPECT_EQ(__after_changemode_get_elapse_time(), 50); });
    EXPECT_NE(out.find(": 50(50000) sec\n"), std::string::npos) << out;
}

TEST_F(QueueTest, AQueueThatCannotBeMappedIsRefusedAndKeepsNothing)
{
    // The balance of live allocations before and after shows that the failed start gave back what
    // it took. The session request that follows must fail cleanly with no queue there.
    int before = malloc_get_count();
    std::string out = stdout_of([] { EXPECT_EQ(data_queue_init(0, -1, 5), 0); });
    EXPECT_NE(out.find(": ERROR __init_repository()!\n"), std::string::npos) << out;
    EXPECT_EQ(malloc_get_count(), before);
    EXPECT_EQ(data_queue_create_pop(3), -1);
}

TEST_F(QueueTest, Diagnostics)
{
    EXPECT_EQ(__get_queue_unit(0), nullptr);
    EXPECT_EQ(__get_cur_repository_pos(), 0);
    open_queue();
    writer_->push_all({I(0), P(0)});
    EXPECT_EQ(__get_queue_unit(-1), nullptr);
    EXPECT_EQ(__get_queue_unit(10000), nullptr);
    ASSERT_NE(__get_queue_unit(1), nullptr);
    EXPECT_EQ(__get_repository_pos(kArea), nullptr);
    EXPECT_EQ(__get_repository_pos(1072), vpu_.mem + 1072);
    EXPECT_EQ(__get_cur_repository_pos(), 1072 + 672);
    EXPECT_EQ(debug_queue_unit(nullptr), -1);
    std::string out = stdout_of([] { EXPECT_EQ(debug_queue_unit(__get_queue_unit(1)), 0); });
    EXPECT_NE(out.find("] Q-Unit.  vop=0, gop=0, loop=1, data_offset=0x430, data_size=672\n"), std::string::npos)
        << out;

    ASSERT_EQ(create(5), 0);
    out = stdout_of([] { __EncoderDataQueueStatus(); });
    EXPECT_NE(out.find("size:46137344, wr:1744, loop:1, push:2, vaild_end:0"), std::string::npos) << out;
    EXPECT_NE(out.find("[POP 0] channel:0x5, reset:1, pre_buff:0, pop:2, gap:0"), std::string::npos) << out;

    // The lag line is printed on every 300th call only.  (The queue's own
    // threads may print meanwhile: only the lag lines are compared.)
    out = stdout_of([] {
        for (int i = 0; i < 300; i++)
            __EncoderDataQueueStatus_section_1(" ##ForceI", 85, 0, 500, 1, 62, 1, 438, 45, 500);
    });
    std::vector<std::string> lag;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
        if (l.find("##ForceI") != std::string::npos)
            lag.push_back(l);
    EXPECT_EQ(lag, std::vector<std::string>{
                       "  ## ##ForceI: 85%, id: 0, push:[ 500/1], pop:[  62/1], gap: 438, pre_buff:  45, gap_push_vaild:500"})
        << out;
}
