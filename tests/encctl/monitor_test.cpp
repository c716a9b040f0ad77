// The rear-camera monitor and the sub-stream loop, which the recorder offers
// but does not start, on the simulated board in process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "board_testing.h"
#include "capture_mutex.h"
#include "encoder_video.h"
#include "hal_capture.h"
#include "hal_display.h"
#include "mobrec_globals.h"
#include "msg_queue.h"
#include "sim.h"
#include "system_config.h"
#include "system_device.h"
#include "system_manager.h"

using ::testing::HasSubstr;
namespace sim = board::sim;

namespace {

// Ignores the requested time and sleeps one millisecond, so that the monitor's rounds pass quickly
// under test.
void short_sleep(unsigned) { usleep(1000); }

// The fixture changes state of the whole process: the working directory, the run-time and device
// configurations, the camera count and the sleep function. TearDown has to put all of it back, or
// the next test in the process inherits it.
class Monitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before anything is changed. After a skip old_cwd_ is still empty, and TearDown
        // then leaves the working directory alone.
        BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
        root_ = std::make_unique<board::testing::ScratchRoot>();
        sim::lay_root(root_->dir());
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(chdir(root_->dir().c_str()), 0);
        hal_capture_reset_state();
        hal_display_reset_state();
        EncoderVideoResetState();
        EncoderVideoSetSleepFn(short_sleep);
        memset(GetConfigRunTime(), 0, sizeof(KConfig));
        ASSERT_NE(OpenDeviceConfig(), nullptr);
        // Set after OpenDeviceConfig, so that a value loaded there cannot undo it. With 0 the
        // monitor's callbacks do nothing.
        SystemDeviceGetDeviceConfig()->useDetectRearCam = 1;
        SetPowerStatus(1);
        ASSERT_EQ(SystemMsgQueueOpen(), 1);
        // Drops messages left on the queue, which power_resets() would otherwise count for this
        // test.
        SystemMsgQueueReset(MSG_TYPE_SYSTEM);
    }
    void TearDown() override
    {
        // Has to come first: the thread must have ended before its sleep function, the captures
        // and the configurations are taken away.
        EncoderVideoResetState();   // joins the monitor
        EncoderVideoSetSleepFn(nullptr);
        hal_capture_termination();
        hal_capture_reset_state();
        hal_display_reset_state();
        sim::unload_all_drivers();
        memset(GetConfigRunTime(), 0, sizeof(KConfig));
        memset(SystemDeviceGetDeviceConfig(), 0, sizeof(QV_DEVICE_INFO));
        MAX_CAMERA_CHANNEL = 0;
        if (!old_cwd_.empty()) {
            // Leaves the scratch root before root_ is released below, so that the process does not
            // stay in a directory that is going away.
            EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        }
        root_.reset();
    }
    // Loads in the order given. A failed ASSERT returns from this helper alone: the remaining
    // modules stay unloaded and the test goes on.
    void load(std::initializer_list<const char *> modules)
    {
        for (const char *m : modules) {
            std::string line = std::string("insmod /nand1/driver_files/") + m;
            ASSERT_EQ(WEXITSTATUS(board_system(line.c_str())), 0) << line;
        }
    }
    // The power reset requests {200, 203} waiting on the bus.
    int power_resets()
    {
        int n = 0;
        QV_MESSAGE m;
        while (SystemMsgQueueRcv(&m, MSG_TYPE_SYSTEM, 1) > 0)
            if (m.msg_id == MSG_POWER_RESET)
                n++;
        return n;
    }

    std::unique_ptr<board::testing::ScratchRoot> root_;
    std::string old_cwd_;
};

TEST_F(Monitor, TheFourthDifferingResultInARowAsksForAReset)
{
    testing::internal::CaptureStdout();
    EncoderDetectRearCameraProcCallBack(1, 0);    // first: present
    EncoderDetectRearCameraProcCallBack(1, -1);
    EncoderDetectRearCameraProcCallBack(1, -1);
    EncoderDetectRearCameraProcCallBack(1, -1);
    // Three differing results, one equal to the first, then four more: only the unbroken run of
    // four brings a request, although seven differ in all.
    EncoderDetectRearCameraProcCallBack(1, 0);    // as at first: the count starts again
    EXPECT_EQ(power_resets(), 0);
    for (int i = 0; i < 4; i++)
        EncoderDetectRearCameraProcCallBack(1, -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("] first Rear camera Status : ON\n"));
    EXPECT_THAT(out, HasSubstr("] detect rear camera : 3, orgstatus:0, curstatus:-1\n"));
    EXPECT_THAT(out, HasSubstr("] detect rear camera : 4, orgstatus:0, curstatus:-1\n"));
    EXPECT_EQ(out.find("detect rear camera : 5"), std::string::npos);
    size_t reboot = out.find("] System Reboot!!!!\n");
    ASSERT_NE(reboot, std::string::npos) << out;
    // Three characters on, the search starts inside the word "System" of the first match, so it
    // can find only a second one.
    EXPECT_EQ(out.find("System Reboot", reboot + 3), std::string::npos) << "once";
    EXPECT_EQ(power_resets(), 1);
}

TEST_F(Monitor, NothingHappensWhenTheDeviceConfigurationSwitchesItOff)
{
    SystemDeviceGetDeviceConfig()->useDetectRearCam = 0;
    testing::internal::CaptureStdout();
    // Both entry points get more differing results than the four that would ask for a reset with
    // the switch on.
    for (int i = 0; i < 6; i++)
        SetEncoderDetectRearCamera_Status(1, i % 2 ? -1 : 0);
    EncoderDetectRearCameraProcCallBack(1, 0);
    for (int i = 0; i < 5; i++)
        EncoderDetectRearCameraProcCallBack(1, -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(power_resets(), 0);
}

TEST_F(Monitor, TheThreadReportsAMissingFrontCameraAndTheRearOne)
{
    // The front sensor is not loaded: capture 0 reports no picture.
    load({"qv_sensor_rear_HM0435_drv.ko", "qv_capture0_drv.ko", "qv_capture1_drv.ko"});
    testing::internal::CaptureStdout();
    // Closing before an open and opening twice both return 1. The difference shows only in the
    // printed text checked below.
    EXPECT_EQ(CloseEncoderDetectRearCamera(), 1);
    ASSERT_EQ(OpenEncoderDetectRearCamera(), 1);
    EXPECT_EQ(OpenEncoderDetectRearCamera(), 1);
    int resets = 0;
    EXPECT_TRUE(board::testing::wait_until(
        [&] {
            // Added up before the condition is tested, since power_resets() empties the queue: a
            // request seen in one round would be lost if the front camera status changed in a
            // later one.
            resets += power_resets();
            return resets > 0 && Encoder_get_front_camera_status() == 0;
        },
        10));
    // A power status of 0 (a shutdown) ends the loop; the close joins.
    SetPowerStatus(0);
    EXPECT_EQ(CloseEncoderDetectRearCamera(), 1);
    // Fetched after the join, so the thread's last lines are included.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("] not open detect camera proc yet!\n"));
    EXPECT_THAT(out, HasSubstr("] already open detect camera proc\n"));
    EXPECT_THAT(out, HasSubstr(">>>>>>>>>>> thread id : "));
    EXPECT_THAT(out, HasSubstr("Detect front camera: The front camera is not exist or have some problem[0x0]\n"));
    EXPECT_THAT(out, HasSubstr("] first Rear camera Status : ON\n"));
    // The rear count prints this text on its way to a reset, so its absence shows that the request
    // seen above did not come from there.
    EXPECT_EQ(out.find("detect rear camera :"), std::string::npos) << "the rear camera stays";
}

TEST_F(Monitor, TheSubStreamLoopCapturesThroughTheMultiplexerWhenTheCaptureIsFree)
{
    load({"qv_sensor_front_PO2210N_drv.ko", "qv_sensor_rear_HM0435_drv.ko", "qv_capture0_drv.ko",
          "qv_capture1_drv.ko", "qv_capture2_drv.ko", "qv_capture3_drv.ko", "qv_mux_drv.ko"});
    MAX_CAMERA_CHANNEL = 2;
    ENC_TEMP_PARAM t;
    memset(&t, 0, sizeof t);
    t.enc_info[0].src = {0, 0, 1920, 1080};
    t.enc_info[1].src = {0, 0, 720, 480};
    t.enc_info[2].src = {0, 0, 640, 360};
    t.enc_info[3].src = {0, 0, 360, 240};
    ASSERT_EQ(hal_capture_init(2, &t), 0);
    hal_display_set_sleep_hook([](int) { usleep(100); });
    // Counts the snapshot rectangles set so far and checks the argument of each, so every poll
    // also verifies the scaling from 480x320 to 320x240.
    auto rects = [&] {
        int n = 0;
        for (auto &l : root_->trace())
            if (l.node == "/dev/qv_mux" && l.request.find("IOCTL_SET_MUX_JPEG_SNAP_RECT") != std::string::npos) {
                EXPECT_EQ(l.argument, "0,0 480x320 -> 0,0 320x240");
                n++;
            }
        return n;
    };
    // Held by another capture user: the loop only waits.
    pthread_mutex_lock(&g_mutex_capture_ready);
    pthread_t th;
    testing::internal::CaptureStdout();
    ASSERT_EQ(pthread_create(&th, nullptr, t_capture_substream_loop, nullptr), 0);
    usleep(50 * 1000);
    EXPECT_EQ(rects(), 0);
    pthread_mutex_unlock(&g_mutex_capture_ready);
    // Two rectangles and not one, to show that the loop goes round again after a picture.
    EXPECT_TRUE(board::testing::wait_until([&] { return rects() >= 2; }, 10));
    EncoderSubstreamLoopStop();
    pthread_join(th, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    // Removed after the join, when the loop can no longer call it.
    hal_display_set_sleep_hook(nullptr);
    EXPECT_THAT(out, HasSubstr("] >>>>>>>>>>>>>>> create t_capture_substream_loop thread\n"));
    bool captured = false;
    for (auto &l : root_->trace())
        captured |= l.node == "/dev/video2" && l.request.find("VIDIOC_USER_JPEG_CAPTURE") != std::string::npos;
    EXPECT_TRUE(captured) << "capture 2 takes the picture";
}

}  // namespace
