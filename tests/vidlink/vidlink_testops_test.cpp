// The tool's test operations on the simulated cameras and display devices:
// encoder start and stop, the rear-camera watch, the frame-rate change's
// statistics window, the recording loop and the camera firmware request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "dataqueue.h"
#include "hal_capture.h"
#include "hal_capture_fwup.h"
#include "memory_queue.h"
#include "qv_fsh.h"
#include "qv_ring.h"
#include "vidlink.h"
#include "vidlink_ops.h"
#include "vidlink_writers.h"

using capture_test::Board;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace sim = board::sim;

namespace {

// The capture devices as the tool opens them (one front camera, its
// sub-stream, the rear camera and its sub-stream).
class ToolBoard : public ::testing::Test {
protected:
    void SetUp() override { hal_capture_reset_state(); }
    void TearDown() override
    {
        EXPECT_EQ(vidlink_detect_camera_stop(5000), 0);
        testing::internal::CaptureStdout();
        hal_capture_termination();
        testing::internal::GetCapturedStdout();
        hal_capture_reset_state();
    }
    void init(Board &b)
    {
        testing::internal::CaptureStdout();
        vidlink_default_config(vidlink_stream_config(), 2);
        ASSERT_EQ(hal_capture_init(2, vidlink_stream_config()), 0);
        testing::internal::GetCapturedStdout();
        mark_ = b.calls().size();
    }
    // Capture-device stream requests since init ("/dev/videoN NAME").
    std::vector<std::string> streams(const Board &b) const
    {
        std::vector<std::string> out;
        auto all = b.calls();
        for (size_t i = mark_; i < all.size(); i++) {
            const std::string &c = all[i];
            if (c.find("STREAMON") != std::string::npos || c.find("STREAMOFF") != std::string::npos)
                out.push_back(c.substr(0, c.find(' ')) + (c.find("STREAMON") != std::string::npos ? " on" : " off"));
        }
        return out;
    }
    void mark(const Board &b) { mark_ = b.calls().size(); }
    size_t mark_ = 0;
};

bool wait_until(const std::function<bool()> &ok, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (ok())
            return true;
        board_usleep(20 * 1000);
    }
    return ok();
}

double board_now()
{
    struct timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

// The flag starts at 1: a start right after start-up does nothing and the
// first stop acts; the stop and start switch capture devices 1 and 3.
TEST_F(ToolBoard, EncoderStopAndStartSwitchTheRearAndSubStreams)
{
    Board b;
    init(b);
    testing::internal::CaptureStdout();
    hal_capture_set_start(1);   // the rear camera and its sub-stream run
    hal_capture_set_start(3);
    testing::internal::GetCapturedStdout();
    mark(b);
    ASSERT_EQ(vidlink_encoder_running(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vidlink_encoder_start(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(streams(b), ElementsAre());

    testing::internal::CaptureStdout();
    const double t0 = board_now();
    EXPECT_EQ(vidlink_encoder_start_stop(0, 1), 1);
    const double took = board_now() - t0;
    EXPECT_EQ(vidlink_encoder_stop(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(took, 0.5);
    EXPECT_EQ(vidlink_encoder_running(), 0);
    EXPECT_THAT(out, HasSubstr("[main:"));
    EXPECT_THAT(out, HasSubstr("] enc stop!\n"));
    EXPECT_THAT(out, HasSubstr("] The encoder have already stopped.\n"));
    EXPECT_THAT(streams(b), ElementsAre("/dev/video1 off", "/dev/video3 off"));
    std::vector<std::string> mux;
    for (size_t i = mark_; i < b.calls().size(); i++)
        if (b.calls()[i].rfind("/dev/qv_mux", 0) == 0)
            mux.push_back(b.calls()[i]);
    // Live picture, LCD output, then the layout with its full-screen window.
    EXPECT_THAT(mux, ElementsAre(HasSubstr("ioctl 256"), HasSubstr("ioctl 1024"), HasSubstr("ioctl 512"),
                                 HasSubstr("ioctl 513")));

    mark(b);
    testing::internal::CaptureStdout();
    EXPECT_EQ(vidlink_encoder_start_stop(7, 0), 1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(vidlink_encoder_running(), 1);
    EXPECT_THAT(out, HasSubstr("] enc start!\n"));
    EXPECT_THAT(streams(b), ElementsAre("/dev/video1 on", "/dev/video3 on"));
}

// The watch acts only while the connection check is enabled: a rear camera
// that goes away stops the encoder, one that comes back starts it.
TEST_F(ToolBoard, TheRearCameraWatchFollowsTheCamerasPresence)
{
    Board b;
    init(b);
    testing::internal::CaptureStdout();
    hal_capture_set_start(1);
    hal_capture_set_start(3);
    testing::internal::GetCapturedStdout();
    mark(b);
    testing::internal::CaptureStdout();
    ASSERT_EQ(vidlink_detect_camera_start(), 0);
    EXPECT_EQ(vidlink_detect_camera_start(), 0);   // the running thread stays
    EXPECT_EQ(vidlink_detect_camera_running(), 1);

    b.unload("qv_sensor_rear_HM0435_drv.ko");   // the rear camera is gone
    board_usleep(1500 * 1000);
    EXPECT_EQ(vidlink_encoder_running(), 1) << "no check while it is disabled";

    vidlink_set_connection_check(1);
    EXPECT_TRUE(wait_until([] { return vidlink_encoder_running() == 0; }, 5000));
    b.load("qv_sensor_rear_HM0435_drv.ko");
    EXPECT_TRUE(wait_until([] { return vidlink_encoder_running() == 1; }, 5000));
    vidlink_set_connection_check(0);
    EXPECT_EQ(vidlink_detect_camera_stop(5000), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(">>>>>[main:"));
    EXPECT_THAT(out, HasSubstr("] create t_proc_detect_camera_from_rear\n"));
    EXPECT_THAT(out, HasSubstr(">>>>> app[main:"));
    EXPECT_THAT(out, HasSubstr("] already open detect camera proc\n"));
    EXPECT_THAT(out, HasSubstr("] enc stop!\n"));
    EXPECT_THAT(out, HasSubstr("] enc start!\n"));
    EXPECT_THAT(streams(b), ElementsAre("/dev/video1 off", "/dev/video3 off", "/dev/video1 on", "/dev/video3 on"));
}

// The frame-rate change makes the statistics window the new rate.
TEST_F(ToolBoard, AFrameRateChangeSetsTheStatisticsWindow)
{
    Board b;
    init(b);
    ASSERT_EQ(dataqueue_stat_window(), (uint32_t)DATAQUEUE_STAT_WINDOW);
    testing::internal::CaptureStdout();
    vidlink_change_fps(5, 10240, 50, 24);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dataqueue_stat_window(), 5u);
    EXPECT_THAT(out, HasSubstr(" Change Encoder information\nrecord_mode     = 0\nenable[0]      = 1\n"
                               "fps[0]         = 5\ngop[0]         = 5\norg bitrate[0] = 10240\n"
                               "bitrate[0]     = 1706\n"));
    // The statistic is then taken over five frames.
    QV_TRANSFER_TIME t{};
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; i++) {
        dataqueue_check_transfer_time("w", &t, 1000);
        board_usleep(2000);
    }
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    testing::internal::CaptureStdout();
    dataqueue_check_transfer_time("w", &t, 1000);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("w: "));
    dataqueue_set_stat_window(DATAQUEUE_STAT_WINDOW);
}

// The firmware request {second, first} goes to the layer's own descriptor
// when the device is open, else to one opened for it.
TEST_F(ToolBoard, TheCameraFirmwareRequestUsesTheOpenDeviceOrItsOwn)
{
    Board b("0 fail /dev/video3 VIDIOC_SET_CAMERA_FWUP times=0 errno=EIO\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_capture_camera_fwup(1, 0x11, 0x22), 0);
    EXPECT_EQ(hal_capture_camera_fwup(3, 1, 2), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("111>>>>> [hal_capture_camera_fwup:"));
    auto calls = b.calls();
    EXPECT_THAT(calls, testing::Contains(testing::StartsWith("/dev/video1 VIDIOC_SET_CAMERA_FWUP 34 17 => 0")));
    EXPECT_THAT(calls, testing::Contains(testing::StartsWith("/dev/video1 close")));

    init(b);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_capture_camera_fwup(1, 5, 6), 0);
    EXPECT_EQ(hal_capture_camera_fwup(3, 5, 6), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("222>>>>> [hal_capture_camera_fwup:"));
    std::vector<std::string> since;
    auto all = b.calls();
    for (size_t i = mark_; i < all.size(); i++)
        since.push_back(all[i]);
    EXPECT_THAT(since, ElementsAre(testing::StartsWith("/dev/video1 VIDIOC_SET_CAMERA_FWUP 6 5 => 0"),
                                   testing::StartsWith("/dev/video3 VIDIOC_SET_CAMERA_FWUP 6 5 => -1")));
}

TEST_F(ToolBoard, TheCameraFirmwareRequestEndsTheToolWhenTheDeviceCannotBeOpened)
{
    Board b;
    b.unload("qv_capture2_drv.ko");
    fflush(stdout);
    testing::internal::CaptureStdout();
    pid_t pid = fork();
    if (pid == 0) {
        hal_capture_camera_fwup(2, 1, 2);
        fflush(stdout);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_THAT(out, HasSubstr("[hal_capture_camera_fwup:"));
    EXPECT_THAT(out, HasSubstr("] ERROR ::  CAMERA Driver Open : ID:2, fd[-1]\n"));
}

namespace {

// The recording loop's reader on a queue in the test's memory, the files
// in the tool's current directory on the board.
class RecordLoop : public MemoryQueue {
protected:
    void SetUp() override
    {
        MemoryQueue::SetUp();
        if (HasFatalFailure())
            return;
        vidlink_writers_reset();
        ASSERT_TRUE(getcwd(cwd_, sizeof cwd_));
        root_.write_file("/work/.keep", "");
        ASSERT_EQ(chdir(root_.host("/work").c_str()), 0);
    }
    void TearDown() override
    {
        vidlink_writers_reset();
        vidlink_set_saved_channel(255);
        EXPECT_EQ(chdir(cwd_), 0);
        MemoryQueue::TearDown();
    }
    // An entry: video bytes `v` then audio bytes `a` after the header.
    QV_FSH *push(int vop, const std::string &v, const std::string &a, int fps = 30)
    {
        uint32_t size = QV_FSH_SIZE + (uint32_t)(v.size() + a.size());
        QvRingPush p;
        EXPECT_EQ(qv_ring_reserve(ring_, size, &p), 1);
        QV_FSH *h = qv_fsh_at(q_->buffer + p.offset);
        h->clear();
        h->set_startcode(QV_FSH_STARTCODE);
        h->set_v_length((uint32_t)v.size());
        h->set_a_length((uint32_t)a.size());
        h->set_vop_type((uint32_t)vop);
        h->set_fps((uint32_t)fps);
        memcpy(q_->buffer + p.offset + QV_FSH_SIZE, v.data(), v.size());
        memcpy(q_->buffer + p.offset + QV_FSH_SIZE + v.size(), a.data(), a.size());
        EXPECT_EQ(qv_ring_commit(ring_, p, size, (uint32_t)vop), 1);
        return h;
    }
    // Entries of a camera the session does not read, in front of the
    // test's own: the reader starts a pre-buffer behind the writer.
    void lead_in()
    {
        for (int i = 0; i < 40; i++)
            push(1, "xx", "")->set_v_ch_id_l(1);
    }
    std::string file(const std::string &name) { return root_.exists("/work/" + name) ? root_.read_file("/work/" + name) : "(none)"; }

    board::testing::ScratchRoot root_;
    char cwd_[4096];
};

}  // namespace

TEST_F(RecordLoop, VideoGoesToTheVideoFileAndAudioOnlyEntriesToTheAudioFile)
{
    testing::internal::CaptureStdout();
    int session = dataqueue_pop_create(1);
    ASSERT_GE(session, 0);
    lead_in();
    push(1, "I0", "");
    push(0, "P1", "");
    push(0, "", "aud1");
    push(0, "P2", "");
    QV_FSH *bad = push(0, "P3", "");
    bad->set_v_length(5000);   // more than the entry holds
    push(0, "", "aud2");
    vidlink_set_saved_channel(0);
    int written = 0;
    for (int i = 0; i < 6; i++)   // one entry a step
        written += vidlink_record_step(session) == 1;
    EXPECT_EQ(vidlink_record_step(session), 0);   // nothing more (after its attempts)
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(written, 5);
    EXPECT_EQ(file("ch00_30fps_30gop_01_FHD.h264"), "I0P1P2");
    EXPECT_EQ(file("ch_audio.raw"), "aud1aud2");
    EXPECT_THAT(out, HasSubstr("video length 5000 does not fit the entry"));
}

TEST_F(RecordLoop, WithoutASavedChannelNothingIsWritten)
{
    testing::internal::CaptureStdout();
    int session = dataqueue_pop_create(1);
    lead_in();
    push(1, "I0", "");
    push(0, "", "aud1");
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(vidlink_record_step(session), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(file("ch00_30fps_30gop_01_FHD.h264"), "(none)");
    EXPECT_EQ(file("ch_audio.raw"), "(none)");
}
