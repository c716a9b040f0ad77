// The motion detectors' set-up: the multiplexer blocks, the encoder records
// and the poll thread's reading of the multiplexer's result.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "board.h"
#include "event_motion.h"

namespace {

TEST(MotionParam, OneCameraFillsRecordZeroAndTheTwoSmallRecords)
{
    motion_ioctl_param_t rec[MOTION_MUX_RECORDS];
    motion_build_param(1, rec);
    struct Case {
        uint32_t w, h, mbx, mby, ratio0, ratio5;
    } want[MOTION_MUX_RECORDS] = {
        {1280, 720, 40, 22, 13, 3}, {0, 0, 0, 0, 12, 2}, {480, 320, 15, 10, 13, 3}, {480, 320, 15, 10, 12, 2}};
    for (int i = 0; i < MOTION_MUX_RECORDS; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rec[i].IMG_SIZE_H, want[i].w);
        EXPECT_EQ(rec[i].IMG_SIZE_V, want[i].h);
        EXPECT_EQ(rec[i].MB_CNT_X, want[i].mbx);
        EXPECT_EQ(rec[i].MB_CNT_Y, want[i].mby);
        EXPECT_EQ(rec[i].MD_LEVEL_RATIO[0], want[i].ratio0);
        EXPECT_EQ(rec[i].MD_LEVEL_RATIO[5], want[i].ratio5);
        EXPECT_EQ(rec[i].MB_SIZE_H, 32u);
        EXPECT_EQ(rec[i].FRM_SLOW_GAP, 8u);
        EXPECT_EQ(rec[i].NIGHT_MODE_Y_VALUE, 16000000u);
        EXPECT_EQ(rec[i].NIGHT_MODE_RATIO, 30u);
    }
    // Two cameras: record 1 gets the camera size too.
    motion_build_param(2, rec);
    EXPECT_EQ(rec[1].IMG_SIZE_H, 1280u);
    EXPECT_EQ(rec[1].MB_CNT_Y, 22u);
}

TEST(MotionParam, OnBlockSwitchesOnlyTheLastTwoRecords)
{
    motion_ioctl_default_t rec[MOTION_MUX_RECORDS];
    motion_build_ctrl_on(rec);
    for (int i = 0; i < MOTION_MUX_RECORDS; i++) {
        int on = i >= 2;
        EXPECT_EQ(rec[i].enable, on);
        EXPECT_EQ(rec[i].motion, on * 3);
        EXPECT_EQ(rec[i].mode, on);
        EXPECT_EQ(rec[i].sensitive, on * 3);
    }
}

TEST(MotionEncoder, CountsBySetUpAndLevel)
{
    struct Case {
        int channels, level;
        uint32_t cnt, w, h;
    } cases[] = {
        {1, 3, 1000, 1920, 1080}, {2, 3, 500, 1280, 720}, {1, 0, 8099, 1920, 1080},
        {2, 6, 0, 1280, 720},     {4, 3, 200, 720, 480},  {1, 9, 0, 1920, 1080},   // out of range: the last level
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " cameras, level " << c.level);
        mv_param_t p;
        motion_build_encoder_param(c.channels, c.level, 1, &p);
        EXPECT_EQ(p.mv_cnt, c.cnt);
        EXPECT_EQ(p.width, c.w);
        EXPECT_EQ(p.height, c.h);
        EXPECT_EQ(p.enable, 1u);
        EXPECT_EQ(p.mv_vector_threshold, 2000u);
        EXPECT_EQ(p.noise_pattern_cnt, 4u);
        EXPECT_EQ(p.channel, 1u);
    }
}

TEST(MotionResult, ChannelByResult)
{
    struct Case {
        int md, ch;
    } cases[] = {{0, -1}, {1, 0}, {2, 1}, {3, 0}, {4, -1}, {-1, -1}};
    for (auto &c : cases)
        EXPECT_EQ(motion_take_result(c.md), c.ch) << "result " << c.md;
}

std::atomic<int> g_reads{0};
std::atomic<int> g_answer{0};
int scripted_md(void)
{
    g_reads++;
    return g_answer.load();
}

TEST(MotionThread, ReportsTheResultAndASecondStartKeepsTheFirst)
{
    motion_set_md_reader(scripted_md);
    g_answer = 2;
    testing::internal::CaptureStdout();
    ASSERT_EQ(motion_thread_start(), 0);
    EXPECT_EQ(motion_get_level(), 3);
    ASSERT_EQ(motion_thread_start(), 0);   // the first thread goes on
    struct timespec t0;
    board_clock_gettime(CLOCK_MONOTONIC, &t0);
    while (g_reads.load() < 3) {
        struct timespec now;
        board_clock_gettime(CLOCK_MONOTONIC, &now);
        ASSERT_LT(now.tv_sec - t0.tv_sec, 10) << "no poll";
        board_usleep(1000);
    }
    motion_thread_stop();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Motion ***ON*** get(0x 2), ch(1)"), std::string::npos) << out;
    EXPECT_EQ(motion_get_channel(), 1);
    int after = g_reads.load();
    board_usleep(50 * 1000);
    EXPECT_EQ(g_reads.load(), after);   // stopped: no more reads
    // Started again after a stop: it polls again.
    g_answer = 0;
    ASSERT_EQ(motion_thread_start(), 0);
    while (g_reads.load() == after)
        board_usleep(1000);
    motion_thread_stop();
    motion_set_md_reader(nullptr);
}

}  // namespace
