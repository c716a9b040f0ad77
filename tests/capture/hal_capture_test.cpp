// The recorder's capture hardware layer on the simulated cameras and
// display devices: what it sends, in which order, and what it prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sys/wait.h>
#include <thread>

#include "capture_fixture.h"
#include "feeds.h"
#include "hal_capture.h"
#include "rsc.h"
#include "v4l2.h"

using capture_test::Board;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace sim = board::sim;

namespace {

// The array index is the device number: the tests see entry 0 as 1920x1080 on /dev/video0 and
// entry 2 as 640x360. Everything not set here stays zero, and is_pal is copied into all four
// entries.
ENC_TEMP_PARAM standard_table(int is_pal = 0)
{
    ENC_TEMP_PARAM p;
    memset(&p, 0, sizeof p);
    const HAL_RECT sizes[4] = {{0, 0, 1920, 1080}, {0, 0, 720, 480}, {0, 0, 640, 360}, {0, 0, 360, 240}};
    for (int i = 0; i < 4; i++) {
        p.enc_info[i].src = sizes[i];
        p.enc_info[i].dest = sizes[i];
        p.enc_info[i].frameRate = 30;
        p.enc_info[i].isPal = is_pal;
    }
    return p;
}

// The capture layer keeps its state in globals such as g_dev, so it is reset on both sides of each
// test. A Board is local to the test body and is gone before TearDown runs, so a test that wants
// to see descriptors close must call hal_capture_termination() itself.
class HalCapture : public ::testing::Test {
protected:
    void SetUp() override { hal_capture_reset_state(); }
    void TearDown() override
    {
        hal_capture_termination();
        hal_capture_reset_state();
    }
    // The ASSERT returns from this helper only, so the calling test carries on after a failed
    // start. The mark is taken last, which puts the whole start-up trace before it.
    void init(Board &b, int is_pal = 0)
    {
        ENC_TEMP_PARAM p = standard_table(is_pal);
        ASSERT_EQ(hal_capture_init(2, &p), 0);
        mark_ = b.calls().size();
    }
    // Device calls since init().
    std::vector<std::string> since_init(const Board &b, const std::string &prefix = "/dev/") const
    {
        auto all = b.calls(prefix);
        size_t skip = 0;
        // mark_ counts lines over all device nodes, so it fits only the default prefix. With a
        // narrower one such as "/dev/video0" nothing is skipped and the result includes the
        // start-up calls; callers then look at the tail or filter.
        if (prefix == "/dev/")
            skip = mark_;
        // The clamp keeps the start iterator within the vector if the trace is shorter than the
        // mark.
        return std::vector<std::string>(all.begin() + (long)std::min(skip, all.size()), all.end());
    }
    size_t mark_ = 0;
};

// Runs fn in a child process: its exit status and what it printed.
template <typename Fn>
std::pair<int, std::string> in_child(Fn fn)
{
    // Pending text is written out before the fork; otherwise the child would inherit it in its
    // stdio buffer and print it a second time.
    fflush(stdout);
    testing::internal::CaptureStdout();
    pid_t pid = fork();
    if (pid == 0) {
        // If fn ends the program, the lines below do not run and the parent sees that status. If
        // it returns, the child reports 0, so a test expecting 1 also catches a missing exit.
        // Changes fn makes to globals stay in the child.
        fn();
        fflush(stdout);
        // _exit skips the exit handlers and static destructors inherited from the test runner. It
        // does not flush stdio either, hence the explicit fflush before it.
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    std::string out = testing::internal::GetCapturedStdout();
    // A child killed by a signal gives -1, which cannot be mistaken for an exit status, as those
    // lie in 0 to 255.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Keeps the lines containing the text anywhere, in their original order, so results can still be
// compared as a sequence.
std::vector<std::string> only(const std::vector<std::string> &v, const std::string &what)
{
    std::vector<std::string> out;
    for (auto &s : v)
        if (s.find(what) != std::string::npos)
            out.push_back(s);
    return out;
}

}  // namespace

TEST_F(HalCapture, StartUpOpensTheDevicesInOrderAndMapsTheMultiplexerOnce)
{
    Board b;
    testing::internal::CaptureStdout();
    init(b);
    std::string out = testing::internal::GetCapturedStdout();

    // Arguments are kept for mmap only. An open therefore ends in a bare space, which is why the
    // expected strings below do too.
    std::vector<std::string> opens;
    for (auto &l : b.device_calls())
        if (l.request == "open" || l.request == "mmap")
            opens.push_back(l.node + " " + l.request + " " + (l.request == "mmap" ? l.argument : ""));
    EXPECT_THAT(opens, ElementsAre("/dev/video0 open ", "/dev/fb0 open ", "/dev/overlay open ",
                                   "/dev/composite open ", "/dev/qv_mux open ",
                                   "/dev/qv_mux mmap length=8294400 offset=0", "/dev/video2 open ",
                                   "/dev/video1 open ", "/dev/video3 open "));
    // The global descriptor and the one in g_dev[0] are the same number, in line with the single
    // open of /dev/qv_mux in the list above.
    EXPECT_EQ(g_mux_fd, g_dev[0].qv_mux_fd);
    EXPECT_NE(psnapshot_buf, nullptr);
    EXPECT_EQ(g_dev[2].fb_fd0, -1) << "a sub-stream opens only its capture node";
    EXPECT_THAT(out, HasSubstr("snapshot mmap ok, size:8294400\n"));
    EXPECT_THAT(out, HasSubstr(">>>>> app(capture init) : idx:2, width:640, height:360\n"));
    // The LCD size comes from the framebuffer: the portrait panel.
    EXPECT_EQ(g_dev[0].preview_width, 480);
    EXPECT_EQ(g_dev[0].preview_height, 800);
    EXPECT_THAT(out, HasSubstr("LCD resolution[w:480, h:800]\n"));

    // A second initialisation opens nothing more.
    size_t before = b.device_calls().size();
    // The first table was local to init(), so an equal one is built here. The call must still
    // return 0 while the trace length stays the same.
    ENC_TEMP_PARAM p = standard_table();
    EXPECT_EQ(hal_capture_init(2, &p), 0);
    EXPECT_EQ(b.device_calls().size(), before);
}

// Each case takes away one node, by unloading its driver, by a scenario fault or by leaving out
// the multiplexer, and expects the message for that node.
TEST_F(HalCapture, AMissingNodeEndsTheProgramWithStatusOne)
{
    struct Case {
        const char *scenario;
        const char *module_removed;
        bool mux;
        const char *message;
    } cases[] = {
        {"", "qv_capture3_drv.ko", true, "ERROR ::  CAMERA Driver Open : fd[-1]"},
        {"0 fail /dev/fb0 open errno=ENOENT\n", nullptr, true, "ERROR ::  LCD Driver Open : fd[-1]"},
        {"0 fail /dev/overlay open errno=ENOENT\n", nullptr, true, "ERROR ::  Overlay Driver Open : fd[-1]"},
        {"0 fail /dev/composite open errno=ENODEV\n", nullptr, true,
         "ERROR ::  COMPOSITE Driver Open : fd[-1]\nERROR : No such device"},
        {"", nullptr, false, "ERROR ::  QV_MUX Driver Open : device path=/dev/qv_mux, fd[-1]\nERROR : No such file"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.message);
        Board b(c.scenario, c.mux);
        if (c.module_removed)
            b.unload(c.module_removed);
        ENC_TEMP_PARAM p = standard_table();
        // The failing start ends its process, so it runs in a child. The parent's g_dev is never
        // filled in, and the next case starts clean without a reset.
        auto [status, out] = in_child([&] { hal_capture_init(2, &p); });
        EXPECT_EQ(status, 1);
        EXPECT_THAT(out, HasSubstr(c.message));
    }
}

TEST_F(HalCapture, StreamStartSetsTheFormatAndQueuesFourteenBuffers)
{
    Board b;
    init(b);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_capture_set_start(0), 0);
    std::string out = testing::internal::GetCapturedStdout();
    auto calls = since_init(b, "/dev/video0");
    // A YV12 picture takes one and a half bytes per pixel: 1920 * 1080 * 3 / 2 = 3110400.
    std::vector<std::string> want = {"/dev/video0 VIDIOC_S_FMT type=1 1920x1080 YV12 field=4 sizeimage=3110400 => 0",
                                     "/dev/video0 VIDIOC_REQBUFS count=14 type=1 memory=1 => 0"};
    // All 14 buffers are queried before the first is queued, and STREAMON comes last. Interleaving
    // the two loops in the capture layer would fail this comparison.
    for (int i = 0; i < 14; i++)
        want.push_back("/dev/video0 VIDIOC_QUERYBUF index=" + std::to_string(i) + " type=1 memory=1 => 0");
    for (int i = 0; i < 14; i++)
        want.push_back("/dev/video0 VIDIOC_QBUF index=" + std::to_string(i) + " type=1 memory=1 => 0");
    want.push_back("/dev/video0 VIDIOC_STREAMON 1 => 0");
    // Because of the narrow prefix, calls also holds the start-up requests of /dev/video0. Only as
    // many lines as want has are taken from the end, which also proves that nothing follows
    // STREAMON.
    std::vector<std::string> tail(calls.end() - (long)std::min(calls.size(), want.size()), calls.end());
    EXPECT_EQ(tail, want);
    EXPECT_EQ(hal_capture_get_status(0), MODE_PREVIEW);
    EXPECT_THAT(out, HasSubstr(">>>>> [_camif_init_format:"));
    EXPECT_THAT(out, HasSubstr("VIDIOC_S_FMT: get self[0]->vid_fmt.fmt.pix info, 1920 x 1080\n"));
    EXPECT_THAT(out, HasSubstr("ID(0) Buffer Count : 14 \n"));
    EXPECT_THAT(out, HasSubstr("][capture start:0, 1920x1080]\n"));
    ASSERT_NE(sim::camera_feed(0), nullptr);
    EXPECT_TRUE(sim::camera_feed(0)->streaming());

    // A start on a streaming device succeeds and keeps it streaming.
    EXPECT_EQ(hal_capture_set_start(0), 0);
    EXPECT_EQ(hal_capture_get_status(0), MODE_PREVIEW);
    // Failed requests are traced with "=> -1", so an empty result means that neither the start-up
    // nor the two starts had one refused on this node.
    EXPECT_EQ(only(since_init(b, "/dev/video0"), "=> -1"), std::vector<std::string>{});
}

// Covers a stop before any start, a stop while streaming and a repeated stop. Each returns 0, but
// only the middle one reaches the driver.
TEST_F(HalCapture, StopSendsNothingUnlessTheDeviceStreams)
{
    Board b;
    init(b);
    EXPECT_EQ(hal_capture_set_stop(1), 0);
    EXPECT_EQ(only(since_init(b), "STREAMOFF"), std::vector<std::string>{});
    hal_capture_set_start(1);
    EXPECT_EQ(hal_capture_set_stop(1), 0);
    EXPECT_THAT(only(since_init(b), "STREAMOFF"), ElementsAre("/dev/video1 VIDIOC_STREAMOFF 1 => 0"));
    EXPECT_EQ(hal_capture_get_status(1), MODE_PREVIEW_STOP);
    EXPECT_FALSE(sim::camera_feed(1)->streaming());
    EXPECT_EQ(hal_capture_set_stop(1), 0);
    // The count covers the whole time since init(), so it is still 1 after the third stop.
    EXPECT_EQ(only(since_init(b), "STREAMOFF").size(), 1u);
}

TEST_F(HalCapture, ABufferRequestGrantingNoBufferEndsTheProgram)
{
    // The driver accepts the request but may grant no buffers. The capture layer has to check the
    // granted count, because the call itself does not fail.
    Board b("0 capture_buffers dev=1 max=0\n");
    init(b);
    auto [status, out] = in_child([] { hal_capture_set_start(1); });
    EXPECT_EQ(status, 1);
    EXPECT_THAT(out, HasSubstr("ERROR :: Insufficient buffer memory on camera\n"));
}

TEST_F(HalCapture, GpsAndGSensorRecordsGoToTheMainStreamDevicesOnly)
{
    Board b;
    init(b);
    QV_HAL_GPS_GPRMC rmc;
    memset(&rmc, 0, sizeof rmc);
    rmc.utc_hh = 12;
    rmc.receive_ok = 1;
    rmc.latitude_deg = 37.5f;
    // 5 is binary 101; keeping the low two bits leaves 01, the 1 expected in gps_dir_lati below.
    rmc.latitude_dir = 5;     // masked to 2 bits: 1
    rmc.longitude_deg = 127.25f;
    rmc.longitude_dir = 1;
    rmc.speed = 62.5f;
    rmc.date_dd = 23;
    rmc.date_mm = 8;
    rmc.date_yy = 16;
    EXPECT_EQ(hal_transmit_gps_info_to_device_driver(&rmc), 0);
    EXPECT_EQ(hal_gsensor_acc_transmit_to_device_driver(0.5f, -1.0f, 0.25f), 0);

    QV_HAL_TRANS_GPS_INFO want;
    // The record is compared byte for byte, so bits and bytes that no field assignment touches
    // must be zero as well.
    memset(&want, 0, sizeof want);
    want.gps_dir_lati = 1;
    want.gps_dir_longi = 1;
    want.gps_reserved = 1;
    want.gps_speed = 62.5f;
    want.gps_latitude = 37.5f;
    want.gps_longitude = 127.25f;
    want.gps_utc_time = 1471953600u;   // 2016-08-23 12:00:00 UTC
    // The first word packs the small fields from the low bit up: latitude direction 1, longitude
    // direction 1 << 2 = 4 and gps_reserved 1 << 4 = 16. The sum is 21, or 0x15, and the trace
    // shows it low byte first as 15000000.
    uint32_t word0;
    memcpy(&word0, &want, 4);
    EXPECT_EQ(word0, 0x15u);
    QV_HAL_TRANS_GSENSOR_ACC acc = {0.5f, -1.0f, 0.25f};
    for (int d = 0; d < 4; d++) {
        auto gps = sim::sensor_record(d, "gps");
        auto gs = sim::sensor_record(d, "gsensor");
        // Devices 0 and 1 must hold both records: 20 bytes for GPS, and 12 for the three
        // acceleration floats. Devices 2 and 3 must have received nothing.
        if (d < 2) {
            ASSERT_EQ(gps.size(), 20u) << d;
            EXPECT_EQ(memcmp(gps.data(), &want, 20), 0) << d;
            ASSERT_EQ(gs.size(), 12u) << d;
            EXPECT_EQ(memcmp(gs.data(), &acc, 12), 0) << d;
        } else {
            EXPECT_TRUE(gps.empty()) << d;
            EXPECT_TRUE(gs.empty()) << d;
        }
    }
    // The search text is the common beginning of the GPS_DATA and GSENSOR requests. Two records to
    // two devices make four lines, in the order the hand-overs were called.
    auto side = only(since_init(b), "VIDIOC_USER_SET_G");
    ASSERT_EQ(side.size(), 4u);
    EXPECT_THAT(side[0], StartsWith("/dev/video0 VIDIOC_USER_SET_GPS_DATA enable=1 length=20 data=15000000"));
    EXPECT_THAT(side[1], StartsWith("/dev/video1 VIDIOC_USER_SET_GPS_DATA enable=1 length=20 data=15000000"));
    EXPECT_THAT(side[2], StartsWith("/dev/video0 VIDIOC_USER_SET_GSENSOR enable=1 length=12 data="));
    EXPECT_THAT(side[3], StartsWith("/dev/video1 VIDIOC_USER_SET_GSENSOR enable=1 length=12 data="));

    EXPECT_EQ(hal_transmit_gps_info_to_device_driver(nullptr), -1);
}

TEST_F(HalCapture, AHeldLockDropsTheHandOverAtOnce)
{
    Board b;
    init(b);
    QV_HAL_GPS_GPRMC rmc;
    memset(&rmc, 0, sizeof rmc);
    // The lock is held by this same thread, so a hand-over that waited for it could not make
    // progress. Returning -1 shows that the record is dropped, and the call after the unlock shows
    // that sending then works again.
    pthread_mutex_lock(&g_mutex_ioctl);   // a hand-over in progress
    EXPECT_EQ(hal_transmit_gps_info_to_device_driver(&rmc), -1);
    EXPECT_EQ(hal_gsensor_acc_transmit_to_device_driver(1, 2, 3), -1);
    pthread_mutex_unlock(&g_mutex_ioctl);
    EXPECT_EQ(only(since_init(b), "VIDIOC_USER_SET_G"), std::vector<std::string>{});
    EXPECT_EQ(hal_gsensor_acc_transmit_to_device_driver(1, 2, 3), 0);
}

// Needs no Board, since the conversion only reads the record passed in.
TEST(HalCaptureGps, TheFixTimeIsUtcWhateverTheTimeZone)
{
    QV_HAL_GPS_GPRMC rmc;
    memset(&rmc, 0, sizeof rmc);
    rmc.utc_hh = 12;
    rmc.date_dd = 23;
    rmc.date_mm = 8;
    rmc.date_yy = 16;
    const char *old = getenv("TZ");
    // A copy is needed because the setenv below may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    // In POSIX notation KST-9 is nine hours ahead of UTC. Reading 12:00 as local time would give
    // 1471953600 - 32400 = 1471921200, so a conversion that used the zone would fail.
    setenv("TZ", "KST-9", 1);
    tzset();
    EXPECT_EQ(hal_capture_gps_utc_time(&rmc), 1471953600u);
    // The zone is restored for later tests, or removed if it was unset. The check above is an
    // EXPECT, so this runs even when it fails.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(HalCapture, CropGoesThroughAnOwnDescriptorWhileTheDeviceIsClosed)
{
    Board b;
    testing::internal::CaptureStdout();
    // The window is centred: x = (1920 - 1280) / 2 = 320 and y = (1080 - 720) / 2 = 180. Without
    // init() the stored descriptor is -1, so the call opens the node and closes it again.
    EXPECT_EQ(hal_capture_set_camera_frame(0, 1920, 1080, 1280, 720), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(b.calls("/dev/video0"),
                ElementsAre(StartsWith("/dev/video0 open "),
                            "/dev/video0 VIDIOC_USER_SET_CROP x=320 y=180 w=1280 h=720 => 0",
                            StartsWith("/dev/video0 close ")));
    EXPECT_THAT(out, HasSubstr("[hal_capture_set_camera_frame:"));
    EXPECT_THAT(out, HasSubstr("open device file, g_dev[0]:-1\n"));
    std::string xs(62, 'X');
    EXPECT_THAT(out, HasSubstr(xs + "\n" + xs + "\n"));

    init(b);
    testing::internal::CaptureStdout();
    // After init() the stored descriptor is used, so the request appears with no open or close
    // around it. A window of full size gives the offset 0,0.
    hal_capture_set_camera_frame(2, 1920, 1080, 1920, 1080);
    out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("already open device g_dev[2]:"));
    EXPECT_THAT(since_init(b), ElementsAre("/dev/video2 VIDIOC_USER_SET_CROP x=0 y=0 w=1920 h=1080 => 0"));
}

TEST_F(HalCapture, OsdSlotsMapToTheirRequestsAndAnOutOfRangeSlotSendsNothing)
{
    Board b;
    init(b);
    // One and a half bytes per pixel: 1800 * 30 * 3 / 2 = 81000. The same buffer is large enough
    // for the 16x16 picture.
    std::vector<uint8_t> strip(1800 * 30 * 3 / 2, 0);
    EXPECT_EQ(hal_update_record_osd_front_main(1, 3, 60, 1060, 1800, 30, strip.data()), 0);
    EXPECT_EQ(hal_update_record_osd_rear_sub(1, 0, 0, 0, 16, 16, strip.data()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_update_record_osd_front_main(1, 4, 60, 1060, 1800, 30, strip.data()), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("] out of range(4)\n"));
    // Slot 3 becomes the request OSD3 and slot 0 becomes OSD0. The exact list of two also proves
    // that slot 4 was refused before anything was sent.
    EXPECT_THAT(since_init(b), ElementsAre("/dev/video0 VIDIOC_USER_SET_OSD3 slot=3 enable=1 at 60,1060 1800x30 => 0",
                                           "/dev/video3 VIDIOC_USER_SET_OSD0 slot=0 enable=1 at 0,0 16x16 => 0"));
}

TEST_F(HalCapture, TheTvEncoderIsSetUpForNtscOrPal)
{
    struct Case {
        int ispal;
        const char *update, *start;
    } cases[] = {
        {0, "layer=2 enable=1 frame=720x480 image=720x480 offset=0,0 crop=0,480,0,720 fmt=24", "lcdc=1 mode=0 NTSC"},
        {1, "layer=2 enable=1 frame=720x576 image=720x576 offset=0,0 crop=0,576,0,720 fmt=24", "lcdc=1 mode=1 PAL"},
        {2, "layer=2 enable=1 frame=720x480 image=720x480 offset=0,0 crop=0,480,0,720 fmt=24", "lcdc=1 mode=0 NTSC"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.ispal);
        // SetUp runs once per test, not once per case. Without this reset and the termination at
        // the end of the loop, the next start would find the devices already open and send
        // nothing.
        hal_capture_reset_state();
        Board b;
        ENC_TEMP_PARAM p = standard_table(c.ispal);
        testing::internal::CaptureStdout();
        hal_capture_init(2, &p);
        std::string out = testing::internal::GetCapturedStdout();
        std::vector<std::string> tv;
        // Keeps the encoder's own requests and the framebuffer's TCC_ requests, and drops opens
        // and other framebuffer calls.
        for (auto &s : b.calls())
            if (s.find("COMPOSITE_IOCTL") != std::string::npos || s.find("/dev/fb0 TCC_") != std::string::npos)
                tv.push_back(s);
        EXPECT_THAT(tv, ElementsAre(std::string("/dev/composite TCC_COMPOSITE_IOCTL_UPDATE ") + c.update + " => 0",
                                    std::string("/dev/composite TCC_COMPOSITE_IOCTL_START ") + c.start + " => 0",
                                    "/dev/fb0 TCC_LCDC_SET_OUTPUT 2 => 0", "/dev/fb0 TCC_LCD_OFF - => 0",
                                    "/dev/fb0 TCC_LCDC_VSYNC_OFF 0 => 0"));
        EXPECT_THAT(out, HasSubstr(std::string("composite value : 0x") + (c.ispal == 1 ? "1" : "0") + "\n"));
        EXPECT_THAT(b.root().read_file("/board/display/composite.state"),
                    HasSubstr(std::string("standard ") + (c.ispal == 1 ? "PAL" : "NTSC")));
        hal_capture_termination();
    }
}

TEST_F(HalCapture, TvOnAndOffSwitchTheEncoderAndTheFramebufferOutput)
{
    Board b;
    // Starting with PAL makes mode=1 appear in both the END and the START request, so the standard
    // chosen at start-up is still used when the output is switched later.
    init(b, 1);
    EXPECT_EQ(__rsc_off_cvbs(&g_dev[0]), 0);
    EXPECT_EQ(__rsc_on_cvbs(&g_dev[0]), 0);
    rsc_set_lcd_ch0(&g_dev[0], 1);
    EXPECT_THAT(since_init(b),
                ElementsAre("/dev/composite TCC_COMPOSITE_IOCTL_END lcdc=0 mode=1 PAL => 0",
                            "/dev/fb0 TCC_LCDC_SET_OUTPUT 0 => 0", "/dev/fb0 TCC_LCDC_VSYNC_OFF 0 => 0",
                            "/dev/composite TCC_COMPOSITE_IOCTL_START lcdc=1 mode=1 PAL => 0",
                            "/dev/fb0 TCC_LCDC_SET_OUTPUT 2 => 0", "/dev/fb0 TCC_LCDC_VSYNC_ON 2 => 0",
                            "/dev/overlay OVERLAY_SET_DISABLE - => 0", "/dev/fb0 TCC_LCD_ON - => 0",
                            "/dev/fb0 TCC_LCDC_VSYNC_ON 0 => 0"));
}

TEST_F(HalCapture, AFailingTvStepReturnsMinusOne)
{
    // The fault fires twice: once during init(), which still returns 0, and once in the first
    // __rsc_on_cvbs. The second call then gets through.
    Board b("0 fail /dev/fb0 TCC_LCDC_SET_OUTPUT times=2\n");
    init(b);   // the start-up's own output-mode request fails first
    testing::internal::CaptureStdout();
    EXPECT_EQ(__rsc_on_cvbs(&g_dev[0]), -1);
    EXPECT_EQ(__rsc_on_cvbs(&g_dev[0]), 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("can't start composite mode"));
}

TEST_F(HalCapture, PrivateRequestsAndRefusedIds)
{
    Board b;
    init(b);
    // The ids 4, -1, 7 and 5 lie outside the four devices. The exact trace below has no line for
    // them, so they are refused before any request goes out.
    EXPECT_EQ(hal_capture_get_fps(4), -1);
    EXPECT_EQ(hal_capture_get_fps(0), 30);
    EXPECT_EQ(hal_capture_set_start(4), -1);
    EXPECT_EQ(hal_capture_set_stop(-1), -1);
    EXPECT_EQ(hal_capture_get_status(7), -1);
    EXPECT_EQ(hal_capture_set_camera_frame(5, 1920, 1080, 1280, 720), -1);
    EXPECT_EQ(_hal_update_record_osd(4, 1, 0, 0, 2, 2, nullptr), -1);
    testing::internal::CaptureStdout();
    hal_capture_onoff_debug_message(1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("][..... capture debug message[3] : ON .....\n"));
    hal_capture_set_cam_reset();
    hal_capture_set_sensor_reset();
    // The debug switch goes to all four devices, while both resets go to /dev/video0 alone. The
    // trace is copied here, so the resolution query further down is not part of the comparison.
    auto calls = since_init(b);
    EXPECT_THAT(calls, ElementsAre("/dev/video0 VIDIOC_USER_GET_FPS 0 => 0", "/dev/video0 VIDIOC_USER_DEBUG 1 => 0",
                                   "/dev/video1 VIDIOC_USER_DEBUG 1 => 0", "/dev/video2 VIDIOC_USER_DEBUG 1 => 0",
                                   "/dev/video3 VIDIOC_USER_DEBUG 1 => 0",
                                   "/dev/video0 VIDIOC_USER_CAMERA_RESET 1 => 0",
                                   "/dev/video0 VIDIOC_USER_SENSOR_RESET 1 => 0"));
    int w = 0, h = 0;
    EXPECT_EQ(hal_capture_get_lcd_res(0, &w, &h), 0);
    EXPECT_EQ(w, 480);
    EXPECT_EQ(h, 800);
}

// The format request succeeds in all three cases; a missing camera shows only as a size of 0x0.
// Testing the request's result alone would report it as connected.
TEST_F(HalCapture, TheRearCameraConnectionIsReadFromTheFormat)
{
    struct Case {
        const char *scenario;
        bool sensor;
        int result, width, height;
    } cases[] = {
        {"", true, 0, 720, 480},
        {"0 camera rear=absent\n", true, -1, 0, 0},
        {"", false, -1, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + (c.sensor ? "" : "no sensor"));
        Board b(c.scenario);
        if (!c.sensor)
            b.unload("qv_sensor_rear_HM0435_drv.ko");
        // Starting from -1 shows that the function writes 0 to both sizes when no camera is found,
        // rather than leaving them alone.
        int w = -1, h = -1;
        EXPECT_EQ(hal_capture_isconnected_camera(1, &w, &h), c.result);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_THAT(b.calls("/dev/video1"), ElementsAre(StartsWith("/dev/video1 open"),
                                                        "/dev/video1 VIDIOC_G_FMT type=1 => 0",
                                                        StartsWith("/dev/video1 close")));
    }
}

TEST_F(HalCapture, TerminationClosesEveryDescriptorAndNothingReachesThemAfterwards)
{
    Board b;
    init(b);
    hal_capture_set_start(0);
    hal_capture_set_start(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_capture_termination(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(g_dev[i].fd, -1) << i;
    EXPECT_EQ(g_dev[0].fb_fd0, -1);
    EXPECT_EQ(g_dev[0].overlay_fd, -1);
    EXPECT_EQ(g_dev[0].composite_fd, -1);
    EXPECT_THAT(out, HasSubstr("[close_device:"));
    EXPECT_THAT(out, HasSubstr("close LDC fd("));
    EXPECT_FALSE(sim::camera_feed(0)->streaming());
    // The count is taken after termination, so the close calls are already in it. The three calls
    // below must then add no line, whatever they return.
    size_t before = b.device_calls().size();
    std::vector<uint8_t> strip(64 * 2 * 3 / 2);
    hal_update_record_osd_front_main(1, 3, 0, 0, 64, 2, strip.data());
    hal_gsensor_acc_transmit_to_device_driver(1, 2, 3);
    hal_capture_onoff_debug_message(0);
    EXPECT_EQ(b.device_calls().size(), before);
}

// Each case makes one step of the start sequence fail on /dev/video1. These failures leave the
// program running, so no child process is needed.
TEST_F(HalCapture, AFailedStreamStepLeavesTheDeviceNotStreaming)
{
    struct Case {
        const char *fault;
        const char *message;
        const char *last_request;
    } cases[] = {
        {"VIDIOC_S_FMT", "ERROR :: cam ioctl() in function VIDIOC_S_FMT failed!\n", "VIDIOC_S_FMT"},
        {"VIDIOC_QUERYBUF", "ERROR :: cam ioctl() in function VIDIOC_QUERYBUF failed!\n", "VIDIOC_QUERYBUF"},
        {"VIDIOC_QBUF", "] VIDIOC_QBUF\n", "VIDIOC_QBUF"},
        {"VIDIOC_STREAMON", "ERROR :: Can't VIDIOC_STREAMON\n", "VIDIOC_STREAMON"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.fault);
        hal_capture_reset_state();
        Board b(std::string("0 fail /dev/video1 ") + c.fault + "\n");
        init(b);
        testing::internal::CaptureStdout();
        hal_capture_set_start(1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, HasSubstr(c.message));
        EXPECT_NE(hal_capture_get_status(1), MODE_PREVIEW);
        auto calls = since_init(b, "/dev/video1");
        // The last traced call has to be the failed one, which proves that the sequence stopped
        // there. The scenario names no errno, and the trace then shows EIO.
        ASSERT_FALSE(calls.empty());
        EXPECT_THAT(calls.back(), HasSubstr(std::string(c.last_request) + " "));
        EXPECT_THAT(calls.back(), HasSubstr("=> -1 EIO"));
        hal_capture_termination();
    }
}

TEST_F(HalCapture, FailedBufferRequestsAndStreamStopsEndTheProgram)
{
    struct Case {
        const char *scenario;
        bool stop;
        const char *message;
    } cases[] = {
        {"0 fail /dev/video1 VIDIOC_REQBUFS\n", false, " ERROR :: cam ioctl() in function VIDIOC_REQBUFS failed!"},
        {"0 fail /dev/video1 VIDIOC_STREAMOFF\n", true, "ERROR :: Can't VIDIOC_STREAMOFF\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.message);
        hal_capture_reset_state();
        Board b(c.scenario);
        init(b);
        bool stop = c.stop;
        // The stop case must start the stream first, because a stop on an idle device sends
        // nothing and the fault would never fire. All this happens in the child, so the parent's
        // device stays as init() left it.
        auto [status, out] = in_child([stop] {
            hal_capture_set_start(1);
            if (stop)
                hal_capture_set_stop(1);
        });
        EXPECT_EQ(status, 1);
        EXPECT_THAT(out, HasSubstr(c.message));
        hal_capture_termination();
    }
}

// Device 2 never opened the framebuffer, overlay, encoder or multiplexer, so one close is the
// complete trace. Those of device 0 must stay open.
TEST_F(HalCapture, ClosingASubStreamDeviceClosesOnlyItsCaptureNode)
{
    Board b;
    init(b);
    testing::internal::CaptureStdout();
    close_device(&g_dev[2]);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(since_init(b), ElementsAre(StartsWith("/dev/video2 close ")));
    EXPECT_THAT(out, HasSubstr("] ID:2 close capture fd("));
    EXPECT_EQ(g_dev[2].fd, -1);
}
