// The encoder control on the simulated board, in process: the device
// requests of the start, the rate change and the close, read back from the
// board's trace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "board_testing.h"
#include "encoder_video.h"
#include "event_motion_kevo.h"
#include "hal_capture.h"
#include "hal_display.h"
#include "hal_encoder.h"
#include "mobrec_globals.h"
#include "sim.h"
#include "system_config.h"
#include "system_device.h"
#include "v4l2.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace sim = board::sim;

namespace {

// Lays a new simulated board for each test, calls the encoder control directly in the process and
// compares the device requests in the board's trace with literal strings. A test notes the trace
// length with mark(), makes its call, and has requests() or start_requests() turn the later lines
// into text. Waits go to a recording function, so they are checked without taking time. Settings,
// the parameter table, the capture devices and the sleep hook are process-wide, so set_up puts
// them into a known state and TearDown undoes it in an order that stops users before their
// devices.
std::vector<unsigned> g_sleeps;
// Returns at once, so the waits of up to ten seconds cost the tests nothing.
void record_sleep(unsigned ms) { g_sleeps.push_back(ms); }

// A freshly laid board with every driver loaded, the standard device
// configuration read and the settings of a started recorder.
class EncoderOnBoard : public ::testing::Test {
protected:
    // The standard board has no scenario. A derived fixture overrides this and passes its own text
    // to set_up.
    void SetUp() override { set_up(""); }
    void set_up(const std::string &scenario)
    {
        // Made first, because the scenario file, the board's files and the trace all belong to it.
        root_ = std::make_unique<board::testing::ScratchRoot>();
        if (!scenario.empty()) {
            root_->write_file("/scenario.txt", scenario);
            setenv("BOARD_SCENARIO", root_->host("/scenario.txt").c_str(), 1);
            // The variable is set after the process started, so the simulator is told to read its
            // environment again; TearDown does the same after removing it.
            sim::reload_environment();
        }
        sim::lay_root(root_->dir());
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        // Stays empty if a step before it failed, which tells TearDown that there is no directory
        // to go back to.
        old_cwd_ = cwd;
        ASSERT_EQ(chdir(root_->dir().c_str()), 0);
        for (const char *m : {"qv_sensor_front_PO2210N_drv.ko", "qv_sensor_rear_HM0435_drv.ko", "qv_capture0_drv.ko",
                              "qv_capture1_drv.ko", "qv_capture2_drv.ko", "qv_capture3_drv.ko", "vpu_manager.ko",
                              "vpu_encoder.ko", "qv_mux_drv.ko"}) {
            std::string line = std::string("insmod /nand1/driver_files/") + m;
            // board_system returns a wait status like system(), so the exit code has to be
            // extracted. A failed load ends the set-up, and the test body is then skipped.
            ASSERT_EQ(WEXITSTATUS(board_system(line.c_str())), 0) << line;
        }
        hal_capture_reset_state();
        hal_display_reset_state();
        EncoderVideoResetState();
        EncoderVideoSetSleepFn(record_sleep);
        g_sleeps.clear();
        // Both structures are cleared before OpenDeviceConfig and the camera settings below;
        // clearing them later would wipe what was just read or set.
        memset(GetConfigRunTime(), 0, sizeof(KConfig));
        memset(SystemDeviceGetDeviceConfig(), 0, sizeof(QV_DEVICE_INFO));
        ASSERT_NE(OpenDeviceConfig(), nullptr);
        KConfig *c = GetConfigRunTime();
        // These four records are what the expected strings rest on: 30 frames at quality 2 give
        // 12288 kbps for full HD and 4096 for D1.
        set_camera(0, RES_FHD, 2, 30);
        set_camera(1, RES_D1, 2, 30);
        set_camera(2, RES_WVGA, 2, 25);
        set_camera(3, RES_WVGA, 2, 25);
        c->f_DriveFrame = c->f_ParkFrame = c->r_DriveFrame = c->r_ParkFrame = 30;
    }
    void TearDown() override
    {
        // The thread goes first, while the devices and settings are still there; only afterwards
        // are the captures ended, the encoder closed and the drivers unloaded.
        deinit_motion();   // the start's motion detector thread
        hal_encoder_set_stop();
        hal_capture_termination();
        hal_capture_reset_state();
        hal_display_reset_state();
        hal_encoder_close_devices();
        EncoderVideoSetSleepFn(nullptr);
        EncoderVideoResetState();
        sim::unload_all_drivers();
        unsetenv("BOARD_SCENARIO");
        sim::reload_environment();
        memset(GetConfigRunTime(), 0, sizeof(KConfig));
        memset(SystemDeviceGetDeviceConfig(), 0, sizeof(QV_DEVICE_INFO));
        // A global that the one-camera test overwrites, so it must not carry over into the next
        // test.
        MAX_CAMERA_CHANNEL = 0;
        if (!old_cwd_.empty()) {
            // Leaves the scratch directory before the object that owns it is released.
            EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        }
        root_.reset();
    }
    static void set_camera(int i, int res, int quality, int fps)
    {
        KCamera &cam = GetConfigRunTime()->Camera[i];
        cam.Record.nResol = (BYTE)res;
        cam.Record.nQuality = (BYTE)quality;
        cam.Record.nFPS = (BYTE)fps;
        // Parking starts as a copy of the driving record. A test that needs the two to differ must
        // change Parkingmode after this call.
        cam.Parkingmode = cam.Record;
    }
    // The device requests since `from` (a count of trace lines), as
    // "NODE NAME(ARGUMENT)"; requests on the capture nodes only when asked.
    std::vector<std::string> requests(size_t from, bool with_capture = false) const
    {
        std::vector<std::string> out;
        auto lines = root_->trace();
        // A count taken by mark() is also the index of the first line added after it.
        for (size_t i = from; i < lines.size(); i++) {
            const sim::TraceLine &l = lines[i];
            // The recorder's own requests on device nodes (not the kernel's).
            if (l.request.rfind("ioctl", 0) != 0 || l.node.rfind("/dev/", 0) != 0)
                continue;
            if (!with_capture && l.node.rfind("/dev/video", 0) == 0)
                continue;
            // The name is the last word of the request: "ioctl 112 CLKCTRL_JPU_DISABLE" yields
            // CLKCTRL_JPU_DISABLE.
            std::string name = l.request.substr(l.request.rfind(' ') + 1);
            out.push_back(l.node + " " + name + "(" + l.argument + ")");
        }
        return out;
    }
    size_t mark() const { return root_->trace().size(); }
    // The start's requests on the encoder, the captures' streams and their
    // debug switch, the multiplexer and the shell, in order (the capture
    // layer's own display set-up left out).
    std::vector<std::string> start_requests(size_t from) const
    {
        std::vector<std::string> out;
        auto lines = root_->trace();
        for (size_t i = from; i < lines.size(); i++) {
            const sim::TraceLine &l = lines[i];
            // Shell commands are taken before the ioctl filter below, which would drop them.
            if (l.request == "system") {
                out.push_back("system " + l.argument);
                continue;
            }
            if (l.request.rfind("ioctl", 0) != 0)
                continue;
            std::string name = l.request.substr(l.request.rfind(' ') + 1);
            bool capture = l.node.rfind("/dev/video", 0) == 0;
            // Capture nodes contribute only their stream start and debug switch. The arguments of
            // SET_PARAM and START are replaced by dots, so the expected lists check that these two
            // were sent, and when, but not their contents.
            if (l.node.rfind("/dev/vpu_", 0) == 0 || l.node == "/dev/qv_mux" ||
                (capture && (name == "VIDIOC_STREAMON" || name == "VIDIOC_USER_DEBUG")))
                out.push_back(l.node + " " + name + "(" + (name == "VPU_ENC_SET_PARAM" || name == "VPU_ENC_START"
                                                               ? std::string("...")
                                                               : l.argument) +
                              ")");
        }
        return out;
    }
    // Opens what the start opens before a rate change: encoder and captures.
    void open_devices()
    {
        // Fills the shared table from the settings. The encoder is then opened with a converted
        // copy, while the captures get the table itself. An ASSERT that fails leaves only this
        // helper, not the calling test.
        ASSERT_EQ(GetEncoderVideoInfo(&enc_temp_param), 1);
        ENC_TEMP_PARAM t;
        hal_encoder_param_for_init(MAX_CAMERA_CHANNEL, &enc_temp_param, &t);
        ASSERT_GT(hal_encoder_init(MAX_CAMERA_CHANNEL, &t), 0);
        ASSERT_EQ(hal_capture_init(MAX_CAMERA_CHANNEL, &enc_temp_param), 0);
    }

    // Held by pointer so that set_up decides when the board is made and TearDown can drop it as
    // its last step.
    std::unique_ptr<board::testing::ScratchRoot> root_;
    std::string old_cwd_;
};

TEST_F(EncoderOnBoard, RateChangeToDrivingFullHdAndD1AtQualityTwoAndFifteenFrames)
{
    open_devices();
    // Changed after the devices were opened at 30 frames, so the new rate can reach the encoder
    // only through the change request.
    set_camera(0, RES_FHD, 2, 15);
    set_camera(1, RES_D1, 2, 15);
    KConfig *c = GetConfigRunTime();
    c->f_DriveFrame = c->r_DriveFrame = 15;
    // With Complete set, 15 frames get half the bit rate: 12288 becomes 6144 for full HD and 4096
    // becomes 2048 for D1. The parking test leaves it 0 and sees no halving.
    c->Complete = 1;
    size_t from = mark();
    EXPECT_EQ(EncoderVideoSetInformation(1), 0);
    // The order is part of the check: the multiplexer goes off, the clock is set, the multiplexer
    // comes back, and only then are the rates sent. The clock request still carries 30 frames
    // although the new rate is 15.
    EXPECT_THAT(requests(from),
                ElementsAre("/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF(0)", "/dev/vpu_mgr VPU_SET_CLK({2, 1920, 1080, 98304, 30, 0})",
                            "/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF(1)",
                            "/dev/vpu_enc VPU_ENC_CHANGE_INFO(mode=0 [en=1 fps=15 gop=15 kbps=6144 q=24/50] [en=1 "
                            "fps=15 gop=15 kbps=2048 q=20/50] [en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 fps=0 gop=0 "
                            "kbps=0 q=0/0])"));
    EXPECT_THAT(g_sleeps, ElementsAre(1000u, 1000u)) << "one second with the multiplexer off, one after the request";
    // The table was recomputed with the new settings.
    EXPECT_EQ(enc_temp_param.enc_info[0].frameRate, 15);
    EXPECT_EQ(enc_temp_param.enc_info[0].bitRate, 6144);
}

// The rate change at a temporary resolution: the D1 rates of both cameras
// are requested, while the settings and the shared table keep the stored
// full-HD front camera for every other thread, during the call and after.
std::vector<std::string> g_seen_during;
// The sleep hook is called in the middle of a rate change, which makes it a view of what another
// thread would read at that moment. It notes both stored resolutions and the front picture size in
// the table.
void record_sleep_and_look(unsigned ms)
{
    record_sleep(ms);
    const KConfig *c = GetConfigRunTime();
    g_seen_during.push_back(std::to_string(c->Camera[0].Record.nResol) + " " +
                            std::to_string(c->Camera[1].Record.nResol) + " " +
                            std::to_string(enc_temp_param.enc_info[0].src.w) + "x" +
                            std::to_string(enc_temp_param.enc_info[0].src.h));
}

TEST_F(EncoderOnBoard, RateChangeAtATemporaryResolutionLeavesSettingsAndTable)
{
    open_devices();
    // Replaces the hook that set_up installed; TearDown removes whichever is in place.
    EncoderVideoSetSleepFn(record_sleep_and_look);
    g_seen_during.clear();
    // A copy of the whole table, compared byte by byte later, so that a change to any entry shows
    // and not just one to the front camera.
    const ENC_TEMP_PARAM before = enc_temp_param;
    size_t from = mark();
    // The stored front camera is full HD, which would give 12288 kbps and q=24/50. At the
    // temporary D1 it is sent the same 4096 kbps and q=20/50 as the rear camera.
    EXPECT_EQ(EncoderVideoSetInformationAt(1, RES_D1), 0);
    EXPECT_THAT(requests(from),
                ElementsAre("/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF(0)", "/dev/vpu_mgr VPU_SET_CLK({2, 1920, 1080, 98304, 30, 0})",
                            "/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF(1)",
                            "/dev/vpu_enc VPU_ENC_CHANGE_INFO(mode=0 [en=1 fps=30 gop=30 kbps=4096 q=20/50] [en=1 "
                            "fps=30 gop=30 kbps=4096 q=20/50] [en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 fps=0 gop=0 "
                            "kbps=0 q=0/0])"));
    // One entry for each of the two waits. The front camera stays at resolution 0 and 1920x1080 in
    // both, so the temporary value never shows in the shared data.
    EXPECT_THAT(g_seen_during, ElementsAre("0 2 1920x1080", "0 2 1920x1080"));
    EXPECT_EQ(memcmp(&before, &enc_temp_param, sizeof before), 0);
    EXPECT_EQ(GetConfigRunTime()->Camera[0].Record.nResol, RES_FHD);

    // Parked: the parking records' rates at HD1 (the quantiser limits are
    // the table's, of the driving records).
    from = mark();
    // Mode 0 picks the parking records. HD1 brings both cameras to 1024 kbps at 30 frames.
    EncoderVideoSetInformationAt(0, RES_HD1);
    EXPECT_THAT(requests(from),
                ::testing::Contains("/dev/vpu_enc VPU_ENC_CHANGE_INFO(mode=0 [en=1 fps=30 gop=30 kbps=1024 q=24/50] "
                                    "[en=1 fps=30 gop=30 kbps=1024 q=20/50] [en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 "
                                    "fps=0 gop=0 kbps=0 q=0/0])"));
    EXPECT_EQ(memcmp(&before, &enc_temp_param, sizeof before), 0);
    // The next plain rate change is the stored settings' again.
    from = mark();
    // Getting 12288 kbps again shows that the temporary resolution was not kept for later calls.
    EncoderVideoSetInformation(1);
    EXPECT_THAT(requests(from),
                ::testing::Contains(HasSubstr("VPU_ENC_CHANGE_INFO(mode=0 [en=1 fps=30 gop=30 kbps=12288 q=24/50]")));
}

TEST_F(EncoderOnBoard, RateChangeToParkingAndAnUnknownMode)
{
    open_devices();
    KConfig *c = GetConfigRunTime();
    // The parking records are made to differ from the driving ones, so the request shows which
    // were read: quality 1 gives 10240 kbps instead of 12288, and HD1 gives 1024 instead of 4096.
    c->Camera[0].Parkingmode.nFPS = 15;
    c->Camera[0].Parkingmode.nQuality = 1;
    c->Camera[1].Parkingmode.nFPS = 15;
    c->Camera[1].Parkingmode.nResol = RES_HD1;
    c->f_ParkFrame = c->r_ParkFrame = 15;
    size_t from = mark();
    EncoderVideoSetInformation(0);
    EXPECT_THAT(requests(from),
                ElementsAre("/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF(0)", "/dev/vpu_mgr VPU_SET_CLK({2, 1920, 1080, 98304, 30, 0})",
                            "/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF(1)",
                            "/dev/vpu_enc VPU_ENC_CHANGE_INFO(mode=0 [en=1 fps=15 gop=15 kbps=10240 q=24/50] [en=1 "
                            "fps=15 gop=15 kbps=1024 q=20/50] [en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 fps=0 gop=0 "
                            "kbps=0 q=0/0])"))
        << "not complete yet: no halving";

    from = mark();
    g_sleeps.clear();
    // Mode 7 is neither driving (1) nor parking (0). All four entries go out disabled and zero,
    // the multiplexer and clock are left alone, and only the wait after the request remains.
    EncoderVideoSetInformation(7);
    EXPECT_THAT(requests(from),
                ElementsAre("/dev/vpu_enc VPU_ENC_CHANGE_INFO(mode=0 [en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 fps=0 "
                            "gop=0 kbps=0 q=0/0] [en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 fps=0 gop=0 kbps=0 q=0/0])"));
    EXPECT_THAT(g_sleeps, ElementsAre(1000u));
}

}  // namespace

TEST_F(EncoderOnBoard, StartOnTheStandardBoard)
{
    testing::internal::CaptureStdout();
    // Taken after set_up, so the driver loading is not part of the compared list.
    size_t from = mark();
    int fd = OpenEncoderVideo();
    std::string out = testing::internal::GetCapturedStdout();
    // The return value of a successful start is the encoder's own descriptor.
    EXPECT_EQ(fd, hal_encoder_state()->enc_fd);
    EXPECT_GT(fd, 0);
    // The encoder is configured and started before the first capture streams, and the display is
    // switched on only after all four captures run. ElementsAre fails on a missing, extra or
    // reordered request.
    EXPECT_THAT(start_requests(from),
                ElementsAre("/dev/vpu_mgr VPU_SET_CLK({2, 1920, 1080, 98304, 30, 0})",
                            "/dev/vpu_enc VPU_ENC_VIDEO_MODE(0)", "/dev/vpu_enc VPU_ENC_SET_PARAM(...)",
                            "/dev/vpu_enc VPU_ENC_START(...)", "/dev/vpu_enc VPU_ENC_AUDIO_SIZE(4096)",
                            "/dev/video0 VIDIOC_STREAMON(1)", "/dev/video1 VIDIOC_STREAMON(1)",
                            "/dev/video2 VIDIOC_STREAMON(1)", "/dev/video3 VIDIOC_STREAMON(1)",
                            "/dev/qv_mux IOCTL_SET_MUX_ROTATE(1)", "/dev/qv_mux IOCTL_SET_MUX_CVBS_RES(0,0 720x480)",
                            "/dev/qv_mux IOCTL_SET_MUX_LCD_RES(0,0 640x360)", "/dev/qv_mux IOCTL_SET_MUX_LIVE(-)",
                            "/dev/qv_mux IOCTL_SET_MUX_LCD_ONOFF(1)",
                            "/dev/qv_mux IOCTL_SET_MUX_DISP(mode=1 full=2 pip=1 win=480,0 320x240 "
                            "bytes=01020100e00100000000000040010000f0000000)",
                            "/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF(1)", "/dev/video0 VIDIOC_USER_DEBUG(0)",
                            "/dev/video1 VIDIOC_USER_DEBUG(0)", "/dev/video2 VIDIOC_USER_DEBUG(0)",
                            "/dev/video3 VIDIOC_USER_DEBUG(0)", "/dev/vpu_enc VPU_ENC_DEBUG(0)",
                            "system \"cat /proc/clocks\""));
    // The encoder gets the sub-streams in its own layout; the captures the
    // recorder's table.
    EXPECT_EQ(g_dev[2].vid_fmt.fmt.pix.width, 640u);
    EXPECT_THAT(out, HasSubstr(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : \t\t\t\t\trotation : "
                               "480x800, rotation=90\n"));
    EXPECT_THAT(out, HasSubstr(" >>>>> app:lcd : 640x360\n"));
    // The last of the four captures has to be in preview as well, not just to have received its
    // stream request.
    EXPECT_EQ(hal_capture_get_status(3), MODE_PREVIEW);
}

// The same fixture on a board whose scenario leaves out the rear camera; opening, trace helpers
// and clean-up are inherited.
class EncoderOnBoardWithoutRearCamera : public EncoderOnBoard {
protected:
    void SetUp() override { set_up("0 camera rear=absent\n"); }
};

TEST_F(EncoderOnBoardWithoutRearCamera, OneCameraPalTvOnly)
{
    MAX_CAMERA_CHANNEL = 1;
    // PAL shows in two requests: the video mode is 1 instead of 0, and the TV picture is 720x576
    // instead of 720x480.
    GetConfigRunTime()->System.bPAL = 1;
    SystemDeviceGetDeviceConfig()->liveDisplay = 4;
    testing::internal::CaptureStdout();
    size_t from = mark();
    EXPECT_GT(OpenEncoderVideo(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // One camera: captures 0 and 2; TV only: no LCD picture set-up; no rear
    // camera present: the front picture full screen.
    EXPECT_THAT(start_requests(from),
                ElementsAre("/dev/vpu_mgr VPU_SET_CLK({2, 1920, 1080, 98304, 30, 0})",
                            "/dev/vpu_enc VPU_ENC_VIDEO_MODE(1)", "/dev/vpu_enc VPU_ENC_SET_PARAM(...)",
                            "/dev/vpu_enc VPU_ENC_START(...)", "/dev/vpu_enc VPU_ENC_AUDIO_SIZE(4096)",
                            "/dev/video0 VIDIOC_STREAMON(1)", "/dev/video2 VIDIOC_STREAMON(1)",
                            "/dev/qv_mux IOCTL_SET_MUX_CVBS_RES(0,0 720x576)", "/dev/qv_mux IOCTL_SET_MUX_LIVE(-)",
                            "/dev/qv_mux IOCTL_SET_MUX_LCD_ONOFF(1)",
                            "/dev/qv_mux IOCTL_SET_MUX_DISP(mode=0 full=2 pip=1 win=480,0 320x240 "
                            "bytes=00020100e00100000000000040010000f0000000)",
                            "/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF(1)", "/dev/video0 VIDIOC_USER_DEBUG(0)",
                            "/dev/video1 VIDIOC_USER_DEBUG(0)", "/dev/video2 VIDIOC_USER_DEBUG(0)",
                            "/dev/video3 VIDIOC_USER_DEBUG(0)", "/dev/vpu_enc VPU_ENC_DEBUG(0)",
                            "system \"cat /proc/clocks\""));
    // The log has to agree with the requests: no rotation and no LCD size is reported either.
    EXPECT_EQ(out.find("rotat"), std::string::npos) << out;
    EXPECT_EQ(out.find("app:lcd"), std::string::npos) << out;
}

TEST_F(EncoderOnBoard, AnUnknownResolutionSetsNothingUp)
{
    // Changed after set_up, so the devices and drivers are in order and the resolution alone makes
    // the start return 0 before it sends a request.
    GetConfigRunTime()->Camera[0].Record.nResol = 7;
    size_t from = mark();
    EXPECT_EQ(OpenEncoderVideo(), 0);
    EXPECT_TRUE(start_requests(from).empty());
}

TEST_F(EncoderOnBoard, ChannelStartAndStopFollowTheRunningMark)
{
    open_devices();
    // Running (as after the start): a start does nothing.
    ChangeEncoderVideoStatus(1);
    size_t from = mark();
    // The return value is 1 whether or not anything was done, so the empty trace and the empty
    // sleep list are the real check.
    EXPECT_EQ(EncoderVideoStart(1), 1);
    EXPECT_TRUE(requests(from, true).empty());
    EXPECT_TRUE(g_sleeps.empty());

    // The first stop clears the mark and stops its channel's captures.
    EXPECT_EQ(EncoderVideoStop(1), 1);
    EXPECT_EQ(IsitpossibleEncoderFunctions(), 0);
    from = mark();
    // The mark is shared by both channels: stopping channel 1 has already cleared it, so a stop of
    // channel 0 sends nothing, though it too returns 1.
    EXPECT_EQ(EncoderVideoStop(0), 1);
    EXPECT_TRUE(requests(from, true).empty()) << "not running: nothing to stop";

    // Stopped: a start marks the encoder running, waits, starts the
    // channel's captures (not capture 3 behind a TVP5150), waits and resets
    // the display; a TRD6150 front sensor is reset first.
    SystemDeviceGetDeviceConfig()->frontCamera.sensorType = 10;
    SystemDeviceGetDeviceConfig()->rearCamera.sensorType = 5;
    from = mark();
    testing::internal::CaptureStdout();
    EXPECT_EQ(EncoderVideoStart(1), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(IsitpossibleEncoderFunctions(), 1);
    // Two seconds before the captures start and ten before the display is reset.
    EXPECT_THAT(g_sleeps, ElementsAre(2000u, 10000u));
    std::vector<std::string> got;
    // For capture nodes the format and buffer requests are dropped; from the other nodes only the
    // multiplexer's requests are kept.
    for (auto &r : requests(from, true))
        if (r.find("/dev/video") == 0 ? r.find("S_FMT") == std::string::npos && r.find("BUF") == std::string::npos
                                      : r.find("/dev/qv_mux") == 0)
            got.push_back(r);
    EXPECT_THAT(got, ElementsAre("/dev/video0 VIDIOC_USER_SENSOR_RESET(1)", "/dev/video1 VIDIOC_STREAMON(1)",
                                 "/dev/qv_mux IOCTL_SET_MUX_LIVE(-)", "/dev/qv_mux IOCTL_SET_MUX_LCD_ONOFF(1)",
                                 "/dev/qv_mux IOCTL_SET_MUX_DISP(mode=1 full=2 pip=1 win=480,0 320x240 "
                                 "bytes=01020100e00100000000000040010000f0000000)"));
    EXPECT_THAT(out, HasSubstr("] >>>>> EncoderVideoStart(ch:1)\n"));
}

TEST_F(EncoderOnBoard, CloseStopsChannelZeroThenTerminatesTheCapturesAndStopsTheEncoder)
{
    open_devices();
    // open_devices only initialises the captures, so all four are started directly to give the
    // close something to stop.
    for (int d = 0; d < 4; d++)
        hal_capture_set_start(d);
    ChangeEncoderVideoStatus(1);
    size_t from = mark();
    testing::internal::CaptureStdout();
    EXPECT_EQ(CloseEncoder(), 1);
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> got;
    // Buffer requests are left out, so the list shows just the order in which streams and encoder
    // stop.
    for (auto &r : requests(from, true))
        if (r.find("BUF") == std::string::npos)
            got.push_back(r);
    // Stopping channel 0 takes captures 0 and 2. The termination then finds 1 and 3 still
    // streaming and stops those, and the encoder comes last, when no capture feeds it any more.
    EXPECT_THAT(got, ElementsAre("/dev/video0 VIDIOC_STREAMOFF(1)", "/dev/video2 VIDIOC_STREAMOFF(1)",
                                 "/dev/video1 VIDIOC_STREAMOFF(1)", "/dev/video3 VIDIOC_STREAMOFF(1)",
                                 ::testing::StartsWith("/dev/vpu_enc VPU_ENC_STOP(")));
    EXPECT_THAT(out, HasSubstr("] EncoderVideoStop(ch:0)\n"));
    // Channel 1's captures end through the termination, not through a channel stop of their own.
    EXPECT_EQ(out.find("EncoderVideoStop(ch:1)"), std::string::npos);
    EXPECT_EQ(IsitpossibleEncoderFunctions(), 0);
    // The descriptor is back at -1, which is what lets the second close below pass without
    // touching a closed device.
    EXPECT_EQ(g_dev[0].fd, -1);
    EXPECT_EQ(CloseEncoder(), 1) << "a second close finds everything closed";
}
