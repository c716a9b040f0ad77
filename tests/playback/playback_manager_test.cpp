// The play manager's rules on the simulated board (decoder, multiplexer,
// the bus): requests without a playback, the state changes, seek limits,
// channel switches, the frame-rate probe, stream files, and that stop,
// seek and a file switch never hang whatever state the readers are in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app.h"
#include "avi_test_util.h"
#include "encoder_snapshot.h"
#include "board.h"
#include "board_testing.h"
#include "hal_decoder.h"
#include "msg_queue.h"
#include "playback_file.h"
#include "playback_internal.h"
#include "playback_manager.h"
#include "qv_fsh.h"
#include "qv_message.h"
#include "sim.h"
#include "system_config.h"
#include "v4l2.h"
#include "vpu_sim.h"

using avitest::Bytes;
using board::testing::ScratchRoot;
namespace fs = std::filesystem;

namespace {

std::vector<std::pair<int, int>> notices()
{
    struct {
        long mtype;
        char mtext[QV_MSG_TEXT_SIZE];
    } buf;
    std::vector<std::pair<int, int>> got;
    int q = msgget(SYSTEM_MSG_QUEUE_KEY, 0);
    while (q >= 0 && msgrcv(q, &buf, sizeof buf.mtext, MSG_TYPE_UI, IPC_NOWAIT) >= 0) {
        QV_MESSAGE m;
        memcpy(reinterpret_cast<char *>(&m) + 4, buf.mtext, sizeof buf.mtext);
        got.emplace_back(m.msg_id, m.iValue);
    }
    return got;
}

bool has(const std::vector<std::pair<int, int>> &v, int id, int value)
{
    for (auto &p : v)
        if (p.first == id && p.second == value)
            return true;
    return false;
}

class Manager : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
        root_ = std::make_unique<ScratchRoot>();
        for (const char *m : {"vpu_manager.ko", "vpu_decoder.ko", "qv_mux_drv.ko"})
            root_->write_file(std::string("/nand1/driver_files/") + m, "module");
        root_->write_file("/proc/sys/vm/drop_caches", "0");
        for (const char *m : {"vpu_manager.ko", "vpu_decoder.ko", "qv_mux_drv.ko"})
            ASSERT_EQ(WEXITSTATUS(board_system((std::string("insmod /nand1/driver_files/") + m).c_str())), 0);
        g_mux_fd = board_open("/dev/qv_mux", O_RDWR);
        ASSERT_GT(g_mux_fd, 0);
        int one = 1;
        board_ioctl(g_mux_fd, 1024, &one);   // LCD on
        SystemMsgQueueOpen();
        notices();
        CfgLock();
        GetConfigRunTime()->RecMan.bAVI = 1;
        CfgUnlock();
        init_playback_manager();
        fs::create_directories(root_->host("/mnt/SD0/Normal"));
    }
    void TearDown() override
    {
        if (!root_)
            return;
        apo_pb_action_stop();
        hal_decoder_close_devices();
        board_close(g_mux_fd);
        g_mux_fd = -1;
        board::sim::unload_all_drivers();
        root_.reset();
    }
    std::string recording(const char *name, int cameras, int frames, double rear_fps = 15)
    {
        const avitest::Clip &front = avitest::h264_clip(320, 240, 60, 30);
        const avitest::Clip &rear = avitest::h264_clip(160, 120, 30, 15);
        avitest::RecordingSpec spec;
        spec.cameras = cameras;
        spec.width = 320;
        spec.height = 240;
        spec.ch2_width = 160;
        spec.ch2_height = 120;
        spec.fps = 30;
        spec.ch2_fps = rear_fps;
        spec.front = &front;
        spec.rear = &rear;
        spec.frames = frames;
        std::string path = std::string("/mnt/SD0/Normal/") + name;
        avi2_t *AVI = avitest::write_recording(path, spec, nullptr);
        EXPECT_NE(AVI, nullptr);
        if (AVI) {
            EXPECT_EQ(KEVO_AVI_close(AVI), 0);
        }
        return path;
    }
    // Waits (bounded) for a notice.
    bool wait_notice(int id, std::vector<std::pair<int, int>> *seen, double timeout_s = 10)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (std::chrono::steady_clock::now() < end) {
            for (auto &n : notices())
                seen->push_back(n);
            for (auto &n : *seen)
                if (n.first == id)
                    return true;
            usleep(20000);
        }
        return false;
    }
    static double seconds(const std::function<void()> &f)
    {
        auto t = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }
    std::unique_ptr<ScratchRoot> root_;
};

}  // namespace

TEST_F(Manager, RequestsWithoutAPlaybackChangeNothing)
{
    EXPECT_EQ(GetPlaybackState(), -1);
    EXPECT_EQ(SetPlaybackState(PB_PAUSE), 0);
    EXPECT_EQ(SetPlaybackState(7), 0);
    EXPECT_EQ(SetPlaybackState(-1), 0);
    EXPECT_EQ(apo_pb_action_channel_switching(), -1);
    EXPECT_EQ(pb_get_read_percent(), -1);
    EXPECT_EQ(pb_streamfile_move_to_percent(50), -1);
    EXPECT_EQ(apo_pb_action_stop(), 1);
    EXPECT_TRUE(has(notices(), MSG_UI_PLAYER_QUIT, 0));
    EXPECT_EQ(GetPlaybackState(), -1);
}

TEST_F(Manager, StatesSeekLimitsSwitchesAndAStickyStop)
{
    std::string two = recording("two.avi", 2, 60);
    ASSERT_EQ(playFile(two.c_str()), 0);
    std::vector<std::pair<int, int>> seen;
    ASSERT_TRUE(wait_notice(MSG_UI_PLAYER_FPS, &seen));
    EXPECT_TRUE(has(seen, MSG_UI_PLAYER_FPS, 30)) << "channel 0's rate";
    EXPECT_TRUE(has(seen, MSG_UI_PLAYER_TOTFRAME, 60));
    EXPECT_EQ(GetPlaybackState(), PB_PLAY);

    for (int refused : {0, 1, 99, 100, -3})
        EXPECT_EQ(pb_streamfile_move_to_percent(refused), -1) << refused;
    EXPECT_EQ(pb_streamfile_move_to_percent(2), 0);
    int pct = pb_get_read_percent();
    EXPECT_GE(pct, 0);
    EXPECT_LE(pct, 100);

    // Paused: no switch; playing: 0 -> 1, and back once the first is taken up.
    EXPECT_EQ(SetPlaybackState(PB_PAUSE), 1);
    EXPECT_EQ(apo_pb_action_channel_switching(), -1);
    EXPECT_EQ(SetPlaybackState(PB_PLAY), 1);
    EXPECT_EQ(apo_pb_action_channel_switching(), 0);
    ASSERT_TRUE(wait_notice(MSG_UI_PLAYER_SWITCH_CFM, &seen));
    EXPECT_TRUE(has(seen, MSG_UI_PLAYER_SWITCH_CFM, 1));
    bool back = false;
    for (int i = 0; i < 200 && !back; i++) {
        back = apo_pb_action_channel_switching() == 0;
        if (!back)
            usleep(20000);
    }
    EXPECT_TRUE(back);

    // A stop ends in bounded time, whatever the readers were doing, and is
    // final: nothing moves the state afterwards.
    double took = seconds([] { EXPECT_EQ(apo_pb_action_stop(), 1); });
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(GetPlaybackState(), -1);
    EXPECT_EQ(SetPlaybackState(PB_PLAY), 0);
}

TEST_F(Manager, OneChannelFileRefusesTheSwitchAndEndsOnce)
{
    std::string one = recording("one.avi", 1, 30);
    ASSERT_EQ(playFile(one.c_str()), 0);
    std::vector<std::pair<int, int>> seen;
    ASSERT_TRUE(wait_notice(MSG_UI_PLAYER_FPS, &seen));
    EXPECT_EQ(apo_pb_action_channel_switching(), -1);
    ASSERT_TRUE(wait_notice(MSG_UI_PLAYER_STOP, &seen));
    usleep(500000);
    for (auto &n : notices())
        seen.push_back(n);
    int ends = 0;
    for (auto &n : seen)
        ends += n.first == MSG_UI_PLAYER_STOP;
    EXPECT_EQ(ends, 1);
    // The readers wait for the next file: a seek has nothing to move, a
    // query no stream, and another file plays at once.
    EXPECT_EQ(GetPlaybackState(), PB_PLAY);
    EXPECT_EQ(pb_streamfile_move_to_percent(50), -1);
    EXPECT_EQ(pb_get_read_percent(), -1);
    std::string two = recording("two.avi", 2, 30);
    seen.clear();
    double took = seconds([&] { ASSERT_EQ(playFile(two.c_str()), 0); });
    EXPECT_LT(took, 3.0);
    ASSERT_TRUE(wait_notice(MSG_UI_PLAYER_FPS, &seen));
    EXPECT_EQ(GetPlaybackState(), PB_PLAY);
}

TEST_F(Manager, SeekAndSwitchWhilePausedNeverHang)
{
    std::string two = recording("two.avi", 2, 60);
    ASSERT_EQ(playFile(two.c_str()), 0);
    std::vector<std::pair<int, int>> seen;
    ASSERT_TRUE(wait_notice(MSG_UI_PLAYER_FPS, &seen));
    EXPECT_EQ(SetPlaybackState(PB_PAUSE), 1);
    usleep(300000);
    // The readers park in the paused state too.
    double took = seconds([] { pb_streamfile_move_to_percent(50); });
    EXPECT_LT(took, 4.0);
    took = seconds([&] { playFile(two.c_str()); });
    EXPECT_LT(took, 7.0);
    took = seconds([] { apo_pb_action_stop(); });
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(GetPlaybackState(), -1);
}

TEST_F(Manager, StreamFilePlaysToItsEndAndRefusesTheSeek)
{
    CfgLock();
    GetConfigRunTime()->RecMan.bAVI = 0;
    CfgUnlock();
    // Header, then frames of both channels with audio; the frame data ends
    // exactly at ifi_offset, behind it lies what the player must not read.
    const avitest::Clip &clip = avitest::h264_clip(320, 240, 30, 10);
    Bytes body;
    int front = 0;
    for (size_t i = 0; i < clip.units.size(); i++) {
        const Bytes &u = clip.units[i];
        Bytes audio(256, (uint8_t)i);
        Bytes h = avitest::make_fsh(0, (int)i, 1700000000, 0, clip.key[i] ? 1 : 0, 30, (int)i % 10,
                                    (uint32_t)u.size(), (uint32_t)audio.size());
        body.insert(body.end(), h.begin(), h.end());
        body.insert(body.end(), u.begin(), u.end());
        body.insert(body.end(), audio.begin(), audio.end());
        front++;
        Bytes r = avitest::make_fsh(1, (int)i, 1700000000, 0, 1, 15, 0, 4, 0);
        body.insert(body.end(), r.begin(), r.end());
        body.insert(body.end(), {0, 0, 0, 1});
    }
    Bytes file = {0x53, 0x46, 1, 0, 0, 0, 0, 0};
    int64_t end = 16 + (int64_t)body.size();
    for (int i = 0; i < 8; i++)
        file.push_back((uint8_t)(end >> (8 * i)));
    file.insert(file.end(), body.begin(), body.end());
    file.insert(file.end(), 100, 0xEE);   // behind the frame data
    std::string path = "/mnt/SD0/Normal/old.avs";
    avitest::write_host_file(root_->host(path), file);

    ASSERT_EQ(playFile(path.c_str()), 0);
    std::vector<std::pair<int, int>> seen;
    ASSERT_TRUE(wait_notice(MSG_UI_PLAYER_FPS, &seen));
    EXPECT_TRUE(has(seen, MSG_UI_PLAYER_FPS, 30));
    EXPECT_EQ(pb_streamfile_move_to_percent(50), -1) << "stream files do not seek";
    EXPECT_EQ(apo_pb_action_channel_switching(), -1) << "stream files have no channel count";
    ASSERT_TRUE(wait_notice(MSG_UI_PLAYER_STOP, &seen, 15));
    auto st = board::sim::vpu::decoder_stats();
    EXPECT_EQ(st.pictures, (uint64_t)front) << "every front frame, none of the rear's or of the tail";
    EXPECT_EQ(st.errors, 0u);
}

// The pacing rules as tables: the delay after frames dropped before a key
// frame, and the start delay of the first frames.
TEST(Pacing, ResynchronisationDelay)
{
    struct Case {
        int shown;
        float n;
        float f0, f1;
        int flag;
        float ms;
        const char *name;
    };
    const float f30 = 33.333f, f25 = 40.0f, f15 = 66.667f, f20 = 50.0f;
    const Case cases[] = {
        {0, 4, f30, f15, 0, (4 + 20) * f30, "HD_30_FRAME_MSEC"},
        {0, 4, f25, f25, 0, 4 * f25, "g_resolution_flag FHD_25_FRAME_MSEC"},
        {0, 4, f25, f25, 1, 0, nullptr},
        {0, 4, f15, f15, 0, (4 + 30) * f15, "g_resolution_flag HD_15_FRAME_MSEC"},
        {0, 4, f15, f15, 1, (4 + 25) * f15, "HD_15_FRAME_MSEC"},
        {0, 4, f20, f20, 0, f20, "HD_20_FRAME_MSEC"},
        {1, 2, f30, f30, 0, (2 + 20) * f30, "HD_30_FRAME_MSEC"},
        {1, 2, f30, f15, 1, (2 + 20) * f15, "g_resolution_flag_15_FRAME_MSEC"},
        {1, 2, f30, f15, 0, (2 + 25) * f15, "HD_15_FRAME_MSEC"},
        {1, 2, f30, f20, 0, f20, "HD_20_FRAME_MSEC"},
        {1, 2, f30, f25, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        const float f[2] = {c.f0, c.f1};
        const char *name = "unset";
        EXPECT_FLOAT_EQ(pb::resync_delay_ms(c.shown, c.n, f, c.flag, &name), c.ms) << c.shown << " " << c.f0;
        if (c.name)
            EXPECT_STREQ(name, c.name);
        else
            EXPECT_EQ(name, nullptr);
    }
}

TEST(Pacing, StartDelay)
{
    struct Case {
        const char *what;
        int ch, channels;
        float s0, s1, f0, f1;
        float ms;          // the delay of this frame
        float s0_after, s1_after;
    };
    const float f30 = 33.333f, f25 = 40.0f, f15 = 66.667f, f20 = 50.0f;
    const Case cases[] = {
        {"one channel, start 0: one frame", 0, 1, 0, -1, f30, 0, f30, -1, -1},
        {"one channel, start 5 at 30 fps", 0, 1, 5, -1, f30, 0, 5 * f30, -1, -1},
        {"one channel, start 5 at 15 fps", 0, 1, 5, -1, f15, 0, f15, -1, -1},
        {"one channel, used", 0, 1, -1, -1, f30, 0, 0, -1, -1},
        {"front 0, rear 0 at 30/15", 0, 2, 0, 0, f30, f15, f30 + f15, -1, -1},
        {"front 0 at 20 fps: none, used", 0, 2, 0, -1, f20, f15, 0, -1, -1},
        {"front 5 at 25", 0, 2, 5, -1, f25, f15, 5 * f25, -1, -1},
        {"front 5 at 15", 0, 2, 5, -1, f15, f15, f15, -1, -1},
        {"front 2 at 30", 0, 2, 2, -1, f30, f30, 2 * 2 * f30, -1, -1},
        {"front 0.5 kept", 0, 2, 0.5f, -1, f30, f30, 0, 0.5f, -1},
        {"front used, rear 2", 0, 2, -1, 2, f30, f15, 3 * f15, -1, -1},
        {"rear 0 at 15: none, used; front 0 at 30", 1, 2, 0, 0, f30, f15, f30, -1, -1},
        {"rear 5 at 30", 1, 2, -1, 5, f30, f30, 5 * f30, -1, -1},
        {"rear 2 at 15", 1, 2, -1, 2, f30, f15, f15, -1, -1},
        {"rear used, front 3", 1, 2, 3, -1, f30, f15, 5 * f30, -1, -1},
        {"another channel", 2, 2, 0, 0, f30, f30, 0, 0, 0},
    };
    for (const Case &c : cases) {
        float s[2] = {c.s0, c.s1};
        const float f[2] = {c.f0, c.f1};
        EXPECT_FLOAT_EQ(pb::start_delay_ms(c.ch, c.channels, s, f), c.ms) << c.what;
        EXPECT_FLOAT_EQ(s[0], c.s0_after) << c.what;
        EXPECT_FLOAT_EQ(s[1], c.s1_after) << c.what;
    }
}

// Chunks the recorder never writes: a video chunk larger than the reader's
// buffer, a data chunk longer than one header; each is passed over and the
// frames around them play.
TEST_F(Manager, ChunksLargerThanTheirBuffersArePassedOver)
{
    const avitest::Clip &front = avitest::h264_clip(320, 240, 30, 10);
    avitest::RecordingSpec spec;
    spec.cameras = 1;
    spec.width = 320;
    spec.height = 240;
    spec.fps = 30;
    spec.front = &front;
    spec.frames = 20;
    std::string path = "/mnt/SD0/Normal/odd.avi";
    avi2_t *AVI = avitest::write_recording(path, spec, nullptr);
    ASSERT_NE(AVI, nullptr);
    std::vector<char> big(600000, 0x11);
    ASSERT_EQ(KEVO_AVI_write_frame(AVI, big.data(), (long)big.size(), 0), 0);
    std::vector<char> long_data(100, 0x22);
    ASSERT_EQ(KEVO_AVI_write_data(AVI, long_data.data(), (long)long_data.size()), 0);
    for (size_t i = 20; i < 30; i++)
        ASSERT_EQ(KEVO_AVI_write_frame(AVI, (const char *)front.units[i].data(), (long)front.units[i].size(),
                                       front.key[i]),
                  0);
    ASSERT_EQ(KEVO_AVI_close(AVI), 0);

    ASSERT_EQ(playFile(path.c_str()), 0);
    std::vector<std::pair<int, int>> seen;
    ASSERT_TRUE(wait_notice(MSG_UI_PLAYER_STOP, &seen, 15));
    auto st = board::sim::vpu::decoder_stats();
    EXPECT_EQ(st.pictures, 30u) << "every frame but the oversized one";
    EXPECT_EQ(st.errors, 0u);
}

// {200, 2054}: the control loop waits (bounded) for the paused picture,
// then raises the snapshot request flag; no picture is taken.
TEST_F(Manager, CaptureRequestWaitsForThePauseThenRaisesTheSnapshotFlag)
{
    std::string two = recording("two.avi", 2, 60);
    ASSERT_EQ(playFile(two.c_str()), 0);
    std::vector<std::pair<int, int>> seen;
    ASSERT_TRUE(wait_notice(MSG_UI_PLAYER_FPS, &seen));
    QV_MESSAGE m;
    memset(&m, 0, sizeof m);
    m.msg_type = MSG_TYPE_SYSTEM;
    m.msg_id = MSG_UI_PLAYER_CAPTURE_REQ;
    m.iValue = 1;
    SetCaptureSnapshot(0);
    // Playing: a second of checks, then the pause of 250 ms.
    double took = seconds([&] { AppHandleMessage(&m); });
    EXPECT_GE(took, 1.25);
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(GetCaptureSnapshot(), 1);
    SetCaptureSnapshot(0);
    EXPECT_EQ(SetPlaybackState(PB_PAUSE), 1);
    took = seconds([&] { AppHandleMessage(&m); });
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(GetCaptureSnapshot(), 1);
    SetCaptureSnapshot(0);
}
