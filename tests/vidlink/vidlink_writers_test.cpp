// The stream-file writers: file names, the saved channel, a new file only
// at an I-frame of a new frame rate, and the header print.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "board_testing.h"
#include "vidlink.h"
#include "vidlink_writers.h"

namespace {

using board::testing::ScratchRoot;

// An entry: the header and its data.
std::vector<unsigned char> entry(int ch, int fps, int vop, int res, const std::string &video, const std::string &audio = "")
{
    std::vector<unsigned char> e(QV_FSH_SIZE + video.size() + audio.size());
    QV_FSH *h = reinterpret_cast<QV_FSH *>(e.data());
    h->set_startcode(0x000001FA);
    h->set_v_ch_id_l((uint32_t)ch);
    h->set_fps((uint32_t)fps);
    h->set_vop_type((uint32_t)vop);
    h->set_v_res((uint32_t)res);
    h->set_v_length((uint32_t)video.size());
    h->set_a_length((uint32_t)audio.size());
    h->set_fshlength((uint32_t)e.size());
    memcpy(e.data() + QV_FSH_SIZE, video.data(), video.size());
    memcpy(e.data() + QV_FSH_SIZE + video.size(), audio.data(), audio.size());
    return e;
}
const QV_FSH *fsh(const std::vector<unsigned char> &e) { return reinterpret_cast<const QV_FSH *>(e.data()); }

class Writers : public ::testing::Test {
protected:
    void SetUp() override
    {
        vidlink_writers_reset();
        ASSERT_TRUE(getcwd(cwd_, sizeof cwd_));
        root_.write_file("/work/.keep", "");
        ASSERT_EQ(chdir(root_.host("/work").c_str()), 0);   // the tool's current directory on the board
    }
    void TearDown() override
    {
        vidlink_writers_reset();
        vidlink_set_saved_channel(255);
        EXPECT_EQ(chdir(cwd_), 0);
    }
    std::string file(const std::string &name) { return root_.read_file("/work/" + name); }
    char cwd_[4096];
    ScratchRoot root_;
};

TEST(WriterNames, ByChannelRateCountAndResolution)
{
    char n[128];
    vidlink_video_file_name(n, sizeof n, 0, 30, 1, 0);
    EXPECT_STREQ(n, "./ch00_30fps_30gop_01_FHD.h264");
    vidlink_video_file_name(n, sizeof n, 1, 15, 2, 1);
    EXPECT_STREQ(n, "./ch01_15fps_30gop_02_HD.h264");
    struct Case {
        int res;
        const char *name;
    } cases[] = {{0, "./ch00_07fps_03_FHD.h264"}, {1, "./ch00_07fps_03_HD.h264"}, {2, "./ch00_07fps_03_D1.h264"}, {3, ""}};
    for (auto &c : cases) {
        vidlink_video_file_name2(n, sizeof n, 0, 7, 3, c.res);
        EXPECT_STREQ(n, c.name) << c.res;
    }
}

TEST_F(Writers, NothingWithoutASavedChannel)
{
    vidlink_set_saved_channel(255);
    EXPECT_EQ(vidlink_write_video(fsh(entry(0, 30, 1, 0, "IIII"))), 0);
    EXPECT_EQ(vidlink_write_audio(fsh(entry(0, 30, 0, 0, "", "AA"))), 0);
    EXPECT_EQ(file("ch00_30fps_30gop_01_FHD.h264"), "");
    EXPECT_EQ(file("ch_audio.raw"), "");
}

TEST_F(Writers, ANewRateStartsAtItsIFrame)
{
    vidlink_set_saved_channel(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vidlink_write_video(fsh(entry(0, 30, 0, 0, "p0"))), 0);   // before any I-frame: dropped
    EXPECT_EQ(vidlink_write_video(fsh(entry(0, 30, 1, 0, "I1"))), 1);
    EXPECT_EQ(vidlink_write_video(fsh(entry(0, 30, 0, 0, "p1"))), 1);
    EXPECT_EQ(vidlink_write_video(fsh(entry(1, 30, 1, 0, "XX"))), 0);   // another channel
    EXPECT_EQ(vidlink_write_video(fsh(entry(0, 15, 0, 0, "q0"))), 0);   // new rate, not an I-frame: dropped
    EXPECT_EQ(vidlink_write_video(fsh(entry(0, 15, 1, 1, "J1"))), 1);
    EXPECT_EQ(vidlink_write_video(fsh(entry(0, 15, 0, 1, "q1"))), 1);
    EXPECT_EQ(vidlink_write_audio(fsh(entry(0, 30, 0, 0, "", "A1"))), 1);
    EXPECT_EQ(vidlink_write_audio(fsh(entry(0, 30, 0, 0, "", "A2"))), 1);
    vidlink_writers_reset();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(file("ch00_30fps_30gop_01_FHD.h264"), "I1p1");
    EXPECT_EQ(file("ch00_15fps_30gop_02_HD.h264"), "J1q1");
    EXPECT_EQ(file("ch_audio.raw"), "A1A2");
    EXPECT_NE(out.find(">>>>> CLOSE FILE : ./ch00_30fps_30gop_01_FHD.h264"), std::string::npos) << out;
    EXPECT_NE(out.find(">>>>> OPEN FILE : ./ch00_15fps_30gop_02_HD.h264"), std::string::npos) << out;
}

TEST_F(Writers, TheSecondWritersUnknownResolutionFailsToOpen)
{
    vidlink_set_saved_channel(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vidlink_write_video2(fsh(entry(0, 30, 1, 2, "I1"))), 1);
    EXPECT_EQ(vidlink_write_video2(fsh(entry(0, 10, 1, 5, "I2"))), 0);
    vidlink_writers_reset();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(file("ch00_30fps_01_D1.h264"), "I1");
    EXPECT_NE(out.find("fopen failed = \n"), std::string::npos) << out;
}

TEST(WriterHeader, PrintedWithItsTag)
{
    EXPECT_EQ(vidlink_print_header(nullptr, nullptr), 0);
    auto e = entry(1, 30, 1, 0, "abc");
    testing::internal::CaptureStdout();
    EXPECT_EQ(vidlink_print_header(fsh(e), nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[FSH]0x1fa:ch= 1:res=0:len=    75:vl=    3:al=   0:fps=30:vop=1:fc=  0:sec=0:msec=  0:codectype=0:seqnum=0\n");
}

}  // namespace
