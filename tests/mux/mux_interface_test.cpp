// The display multiplexer module's device interface on the kernel stand-in:
// load and exit, the node, the proc entry, the misc device, the requests and
// the mapped area.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "board.h"
#include "mux_fixture.h"
#include "sim.h"
#include "soc.h"
#include "soc_display.h"
#include "standin.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int count_trace(const board::testing::ScratchRoot &root, const std::string &node, const std::string &req)
{
    int n = 0;
    // The node has to match exactly, but the request only has to contain the text, so "260" finds
    // that number anywhere in the traced request.
    for (auto &l : root.trace())
        if (l.node == node && l.request.find(req) != std::string::npos)
            n++;
    return n;
}

}  // namespace

TEST_F(MuxTest, LoadPrintsTheBannerAndOffersTheNodeProcEntryAndMiscDevice)
{
    ASSERT_EQ(insmod(), 0);
    auto lines = kstandin::log_lines();
    ASSERT_FALSE(lines.empty());
    // SetUp cleared the log, so the banner has to be the first thing the module prints.
    EXPECT_EQ(lines[0].text, "### QV MUX Driver Ver 2.4.2 2014-03-24 ###");
    EXPECT_EQ(kstandin::modinfo("qv_mux_drv", "license"), "GPL");
    EXPECT_EQ(kstandin::modinfo("qv_mux_drv", "description"), "QV_MUX Driver");
    EXPECT_TRUE(kstandin::chrdev_registered(217, "qv_mux"));
    EXPECT_EQ(kstandin::node_devt("/dev/qv_mux"), "217:1");
    int s = board_open("/sys/class/qv_mux/qv_mux/dev", O_RDONLY);
    ASSERT_GE(s, 0);
    char dev[16] = {};
    // Six bytes are the text with its newline and no terminator; the zero-filled buffer supplies
    // the one the string comparison needs.
    EXPECT_EQ(board_read(s, dev, sizeof dev), 6);
    EXPECT_STREQ(dev, "217:1\n");
    board_close(s);
    EXPECT_EQ(kstandin::proc_mode("mux_message"), 0644);
    // Major 10 is the one Linux gives to misc devices.
    EXPECT_EQ(kstandin::node_devt("/dev/fbrefresh"), "10:63");
    EXPECT_TRUE(kstandin::log_contains(" ++++++ fb_scaler : pbuf = 82000000\n"));
    EXPECT_TRUE(kstandin::log_contains(" ++++++ fb_scaler : size = 01000000\n"));
    auto threads = kstandin::running_kthreads();
    EXPECT_NE(std::find(threads.begin(), threads.end(), "qv_mux_thread"), threads.end());
    EXPECT_NE(std::find(threads.begin(), threads.end(), "qv_mux_thread2"), threads.end());

    ASSERT_GE(open_mux(), 0);
    EXPECT_TRUE(kstandin::log_contains("MUX-DEBUG : [QV_MUX Driver :  OPEN OK]\n"));
    // any number of opens; closing one changes nothing
    int second = board_open("/dev/qv_mux", O_RDWR);
    ASSERT_GE(second, 0);
    board_close(second);
    // Sent through the first descriptor after the second was closed, which shows that a close
    // neither stops the threads nor resets the device for others.
    EXPECT_EQ(request_int(IOCTL_SET_MUX_ROTATE, 2), 0);
    EXPECT_EQ(kstandin::running_kthreads().size(), 2u);
}

TEST_F(MuxTest, HooksAreSetAtLoadAndEverythingIsUndoneAtExit)
{
    ASSERT_EQ(insmod(), 0);
    ASSERT_NE(fcn_tcc_dec_push, nullptr);
    // One function serves the decoder and both live channels, so a frame is told apart by the
    // channel in its record and not by the hook it came through.
    EXPECT_EQ(fcn_tcc_live_push1, fcn_tcc_dec_push);
    EXPECT_EQ(fcn_tcc_live_push2, fcn_tcc_dec_push);
    for (auto *h : {&fcn_tcc_live_push0, &fcn_tcc_live_push3, &fcn_tcc_jpeg_push0, &fcn_tcc_jpeg_push1,
                    &fcn_tcc_jpeg_push2, &fcn_tcc_jpeg_push3})
        EXPECT_EQ(*h, nullptr);

    EXPECT_EQ(WEXITSTATUS(board_system("rmmod qv_mux_drv")), 0);
    for (auto *h : {&fcn_tcc_dec_push, &fcn_tcc_live_push1, &fcn_tcc_live_push2})
        EXPECT_EQ(*h, nullptr);
    // After the unload the node itself has to be gone: ENOENT, and not an error from a driver that
    // is still registered.
    EXPECT_LT(board_open("/dev/qv_mux", O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kstandin::proc_mode("mux_message"), -1);
    EXPECT_TRUE(kstandin::running_kthreads().empty());
    // the stand-in reports what an exit leaves behind (checked in TearDown)
}

TEST_F(MuxTest, StartsWithTheDefaultsOfItsParameters)
{
    // The second row shows that the window defaults follow the screen parameters and are not fixed
    // numbers.
    struct Case {
        std::string params;
        unsigned w, h;
    } cases[] = {{"", 800, 480}, {" lcd_width=480 lcd_height=272", 480, 272}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.params);
        ASSERT_EQ(insmod(c.params), 0);
        EXPECT_EQ(mux_disp.mode, MUX_DISP_MODE_FULL);
        EXPECT_EQ(mux_disp.full_ch, 0);
        EXPECT_EQ(mux_disp.pip_ch, 1);
        // The default window is the lower right quarter: on 800 x 480 it starts at (400, 240) and
        // measures 400 x 240.
        EXPECT_EQ(mux_disp.pip_x, c.w / 2);
        EXPECT_EQ(mux_disp.pip_y, c.h / 2);
        EXPECT_EQ(mux_disp.pip_width, c.w / 2);
        EXPECT_EQ(mux_disp.pip_height, c.h / 2);
        EXPECT_EQ(mux_rotation, 3);
        EXPECT_EQ(mux_frame_rate, 30);
        // The output starts switched off; tests that want pictures have to send
        // IOCTL_SET_MUX_DISP_ONOFF first.
        EXPECT_EQ(mux_output_enable, 0);
        EXPECT_EQ(lcd.width, (int)c.w);
        EXPECT_EQ(tv.width, 720);
        EXPECT_EQ(tv.height, 480);
        // Unloaded inside the loop, since the next round has to load the module again with other
        // parameters.
        board::sim::unload_all_drivers();
    }
    // The rotation at load (270 degrees) turns the LCD picture on its side.
    ASSERT_EQ(insmod(), 0);
    ASSERT_GE(open_mux(), 0);
    ASSERT_EQ(request_int(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);
    auto rdma = kstandin::soc::rdma_state(2);
    // Width and height are swapped against the 800 x 480 LCD because of that rotation.
    EXPECT_EQ(rdma.width, 480u);
    EXPECT_EQ(rdma.height, 800u);
    EXPECT_EQ(rdma.fmt, 24u);
    EXPECT_TRUE(rdma.y2r);
    EXPECT_FALSE(kstandin::log_contains("lcd.heigth"));
    EXPECT_TRUE(kstandin::log_contains("MUX-DEBUG : IOCTL_SET_MUX_LCD_ONOFF - LCD ON\n"));
}

TEST_F(MuxTest, ProcEntryReads54BytesAndTakesEOrD)
{
    ASSERT_EQ(insmod(), 0);
    int p = board_open("/proc/mux_message", O_RDWR);
    ASSERT_GE(p, 0);
    char buf[128] = {};
    // 54 is the length of the usage line with its newline, though the buffer offers 128 bytes.
    EXPECT_EQ(board_read(p, buf, sizeof buf), 54);
    EXPECT_STREQ(buf, "usage : echo e(enable)/d(disable) > /proc/mux_message\n");

    // the recorder's start-up line reaches the write handler
    EXPECT_EQ(WEXITSTATUS(board_system("/bin/echo d > /proc/mux_message")), 0);
    // Debug output is now off, so the open that follows must not log its line; that is how the
    // switch is seen to work.
    EXPECT_EQ(debug_msg, 0);
    ASSERT_GE(open_mux(), 0);
    EXPECT_FALSE(kstandin::log_contains("OPEN OK"));
    EXPECT_EQ(WEXITSTATUS(board_system("echo e > /proc/mux_message")), 0);
    EXPECT_EQ(debug_msg, 1);
    EXPECT_TRUE(kstandin::log_contains("MUX : Setting Debug Mode to Enable\n"));

    // An unknown letter makes the write fail and leaves the setting as it was.
    EXPECT_NE(WEXITSTATUS(board_system("echo x > /proc/mux_message")), 0);
    EXPECT_EQ(debug_msg, 1);
    // The same error answers an unknown letter and a pointer that cannot be read; address 16 in
    // the next write is not mapped.
    EXPECT_EQ(board_write(p, "x", 1), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(board_write(p, reinterpret_cast<const void *>(16), 1), -1);
    EXPECT_EQ(errno, EFAULT);
    // Only the first letter decides, and the newline that echo adds is accepted: the write reports
    // its full length of 2.
    EXPECT_EQ(board_write(p, "d\n", 2), 2);
    EXPECT_EQ(debug_msg, 0);
    board_close(p);
}

TEST_F(MuxTest, LayoutRequestEvensThePipWindowAndSetsRotationAndFlip)
{
    ASSERT_EQ(insmod(), 0);
    ASSERT_GE(open_mux(), 0);
    // Switched on beforehand, so the check that the output returns after the layout change means
    // something.
    ASSERT_EQ(request_int(IOCTL_SET_MUX_DISP_ONOFF, 1), 0);
    // Odd sizes are rounded up to even, 321 to 322 and 239 to 240. Flip is expected only for the
    // full-screen layout on channel 1; the same channel in the PIP layout gives 0.
    struct Case {
        uint8_t mode, full, pip;
        uint32_t w, h;
        uint32_t want_w, want_h;
        int flip;
    } cases[] = {
        {MUX_DISP_MODE_PIP, 2, 1, 321, 240, 322, 240, 0},
        {MUX_DISP_MODE_FULL, 1, 2, 320, 239, 320, 240, 1},
        {MUX_DISP_MODE_PIP, 1, 2, 320, 240, 320, 240, 0},
        {MUX_DISP_MODE_FULL, 2, 1, 320, 240, 320, 240, 0},
    };
    for (auto &c : cases) {
        // Set to 3 in each round, so that finding 1 afterwards proves the layout request itself
        // changed it.
        ASSERT_EQ(request_int(IOCTL_SET_MUX_ROTATE, 3), 0);
        mux_disp_t d{c.mode, c.full, c.pip, 0, 480, 0, c.w, c.h};
        kstandin::log_clear();
        ASSERT_EQ(request(IOCTL_SET_MUX_DISP, &d), 0);
        EXPECT_EQ(mux_disp.mode, c.mode);
        EXPECT_EQ(mux_disp.full_ch, c.full);
        EXPECT_EQ(mux_disp.pip_width, c.want_w);
        EXPECT_EQ(mux_disp.pip_height, c.want_h);
        EXPECT_EQ(mux_rotation, 1) << "the layout request sets 90 degrees";
        EXPECT_EQ(mux_flip_mode, c.flip);
        EXPECT_EQ(mux_output_enable, 1) << "the output comes back after the pause";
        char line[96];
        snprintf(line, sizeof line, "MUX-DEBUG : mux_disp.pip = 480,0 -> %u x %u\n", c.want_w, c.want_h);
        EXPECT_TRUE(kstandin::log_contains(line));
        EXPECT_TRUE(kstandin::log_contains(c.mode ? "MUX-DEBUG : mux_disp.mode = PIP\n"
                                                  : "MUX-DEBUG : mux_disp.mode = FULL\n"));
    }
    // channels above 3 are refused and change nothing
    mux_disp_t bad{MUX_DISP_MODE_PIP, 4, 1, 0, 0, 0, 100, 100};
    EXPECT_EQ(request(IOCTL_SET_MUX_DISP, &bad), -EINVAL);
    // Still the value of the last row above, so the refused request did not store its channels.
    EXPECT_EQ(mux_disp.full_ch, 2);
}

TEST_F(MuxTest, TvStandardSetsTheFrameRateByItsHeight)
{
    ASSERT_EQ(insmod(), 0);
    ASSERT_GE(open_mux(), 0);
    struct Case {
        uint16_t w, h;
        int fps;
    } cases[] = {{720, 576, 25}, {720, 480, 30}, {640, 576, 25}};
    // The third row separates height from width: 640 x 576 gives 25 although its width is new, and
    // 720 appears with both rates.
    for (auto &c : cases) {
        display_size_t s{0, 0, c.w, c.h};
        ASSERT_EQ(request(IOCTL_SET_MUX_CVBS_RES, &s), 0);
        EXPECT_EQ(mux_frame_rate, c.fps);
        EXPECT_EQ(tv.width, c.w);
        EXPECT_EQ(tv.height, c.h);
        char line[64];
        snprintf(line, sizeof line, "IOCTL_SET_MUX_CVBS_RES = %ux%u\n", c.w, c.h);
        EXPECT_TRUE(kstandin::log_contains(line));
    }
    // sizes beyond a display buffer are refused
    display_size_t big{0, 0, 1920, 1080};
    EXPECT_EQ(request(IOCTL_SET_MUX_CVBS_RES, &big), -EINVAL);
    EXPECT_EQ(request(IOCTL_SET_MUX_LCD_RES, &big), -EINVAL);
    // The width of the last accepted row; the refusal happens before anything is stored.
    EXPECT_EQ(tv.width, 640);
    display_size_t lcd_size{0, 0, 480, 272};
    EXPECT_EQ(request(IOCTL_SET_MUX_LCD_RES, &lcd_size), 0);
    EXPECT_EQ(lcd.width, 480);
    EXPECT_TRUE(kstandin::log_contains("####################IOCTL_SET_MUX_LCD_RES lcd.height = 272\n"));
    // frame rates outside 1..60 are ignored
    for (int bad : {0, -5, 61}) {
        // The request reports success even for a rate it ignores, so a caller cannot tell from the
        // result. 25 is left over from the 576-line standard.
        EXPECT_EQ(request_int(IOCTL_SET_MUX_FPS, bad), 0);
        EXPECT_EQ(mux_frame_rate, 25);
    }
    EXPECT_EQ(request_int(IOCTL_SET_MUX_FPS, 15), 0);
    EXPECT_EQ(mux_frame_rate, 15);
    EXPECT_TRUE(kstandin::log_contains("IOCTL_SET_MUX_FPS = 15fps\n"));
}

TEST_F(MuxTest, ZoomWithAllSizesZeroSwitchesCropAndWindowOff)
{
    ASSERT_EQ(insmod(), 0);
    ASSERT_GE(open_mux(), 0);
    // The first rectangle is the crop and the second the window; the window's height of 271 is
    // stored as 272.
    HAL_RECT on[2] = {{34, 19, 412, 234}, {0, 0, 480, 271}};
    ASSERT_EQ(request(IOCTL_SET_MUX_ZOOM, on), 0);
    EXPECT_EQ(full_crop.enable, 1);
    EXPECT_EQ(full_crop.x, 34);
    EXPECT_EQ(full_crop.w, 412);
    EXPECT_EQ(full_window.enable, 1);
    EXPECT_EQ(full_window.h, 272) << "odd sizes are made even";
    EXPECT_TRUE(kstandin::log_contains("MUX-DEBUG : IOCTL_SET_MUX_ZOOM\n"));

    // Positions are deliberately not zero: the sizes alone decide, and switching off also has to
    // clear x and y.
    HAL_RECT off[2] = {{5, 5, 0, 0}, {7, 7, 0, 0}};
    for (unsigned long req : {IOCTL_SET_MUX_ZOOM, IOCTL_SET_MUX_JPEG_ZOOM}) {
        // Switched on again in each round, otherwise the second request would find everything off
        // already and prove nothing.
        ASSERT_EQ(request(IOCTL_SET_MUX_ZOOM, on), 0);
        ASSERT_EQ(request(req, off), 0);
        EXPECT_EQ(full_crop.enable, 0);
        EXPECT_EQ(full_window.enable, 0);
        // The fields are unsigned, so the sum is 0 only when all four are 0.
        EXPECT_EQ(full_crop.x + full_crop.y + full_crop.w + full_crop.h, 0);
        EXPECT_EQ(full_window.x + full_window.y + full_window.w + full_window.h, 0);
    }
    // No snapshot was taken in this test, so the JPEG zoom has no image to work on and says so,
    // yet it still returns 0 and stores the rectangles.
    EXPECT_TRUE(kstandin::log_contains("JPEG_IMAGE_BUFFER is NULL!!!!!\n"));
    ASSERT_EQ(request(IOCTL_SET_MUX_ZOOM, on), 0);
    ASSERT_EQ(request(IOCTL_SET_MUX_ZOOMOUT, nullptr), 0);
    EXPECT_EQ(full_crop.enable + full_window.enable, 0);
}

TEST_F(MuxTest, RequestsNotHandledAnswerZeroWithTheirLine)
{
    ASSERT_EQ(insmod(), 0);
    ASSERT_GE(open_mux(), 0);
    int word = 1;
    for (unsigned long req : {1026ul, 2304ul, 2305ul, 2306ul, 4242ul}) {
        // An unknown request succeeds and is visible only in the log, so callers get no error such
        // as ENOTTY.
        EXPECT_EQ(request(req, &word), 0);
        EXPECT_TRUE(kstandin::log_contains("QV_MUX[Err] : Unsupported ioctl[" + std::to_string(req) + "]!!!\n"));
    }
    // Accepted without an argument and without the line for unsupported requests.
    EXPECT_EQ(request(IOCTL_SET_MUX_RESERVED, nullptr), 0);
    EXPECT_FALSE(kstandin::log_contains("Unsupported ioctl[515]"));
}

TEST_F(MuxTest, BadArgumentPointersGiveEfaultAndChangeNothing)
{
    ASSERT_EQ(insmod(), 0);
    ASSERT_GE(open_mux(), 0);
    // Not null but never mapped, so the copy from or to the caller fails inside the driver.
    void *bad = reinterpret_cast<void *>(16);
    for (unsigned long req :
         {IOCTL_SET_MUX_JPEG, IOCTL_GET_MUX_JPEG_READY, IOCTL_SET_MUX_FPS, IOCTL_SET_MUX_JPEG_COPY,
          IOCTL_SET_MUX_JPEG_SNAP_RECT, IOCTL_SET_MUX_JPEG_ZOOM, IOCTL_SET_MUX_DISP, IOCTL_SET_MUX_DISP_FULL,
          IOCTL_SET_MUX_DISP_PIP, IOCTL_SET_MUX_ZOOM, IOCTL_SET_MUX_OUTPUT_PAUSE, IOCTL_SET_MUX_LCD_ONOFF,
          IOCTL_SET_MUX_CVBS_ONOFF, IOCTL_SET_MUX_DISP_ONOFF, IOCTL_SET_MUX_ROTATE, IOCTL_SET_MUX_CVBS_RES,
          IOCTL_SET_MUX_LCD_RES, IOCTL_SET_MUX_GUI_ROTATE, IOCTL_SET_MUX_DEBUG_MSG})
        EXPECT_EQ(request(req, bad), -EFAULT) << req;
    // These are the load defaults. A handler that stored its value before checking the copy would
    // show up here; 400 is half of the 800-pixel screen.
    EXPECT_EQ(mux_rotation, 3);
    EXPECT_EQ(mux_frame_rate, 30);
    EXPECT_EQ(mux_output_enable, 0);
    EXPECT_EQ(mux_disp.pip_width, 400u);
    EXPECT_EQ(debug_msg, 1);
    EXPECT_EQ(full_window.enable, 0);
    EXPECT_FALSE(kstandin::log_contains("IOCTL_SET_MUX_JPEG\n"));
    // the answers that cannot be copied back
    for (unsigned long req : {IOCTL_GET_MUX_ALGO_IMAGE, IOCTL_GET_MUX_MOTION_FRONT, IOCTL_GET_MUX_MOTION_REAR,
                              IOCTL_GET_MUX_JPEG_COPY})
        EXPECT_EQ(request(req, bad), -EFAULT) << req;
    // requests without an argument take a null pointer
    for (unsigned long req : {IOCTL_CLR_MUX_ALGO_IMAGE, IOCTL_CLR_MUX_MOTION_FRONT, IOCTL_CLR_MUX_MOTION_REAR,
                              IOCTL_SET_MUX_LIVE, IOCTL_SET_MUX_ZOOMOUT})
        EXPECT_EQ(request(req, nullptr), 0) << req;
    // Preset to -1, so that a 0 read back really comes from the driver.
    int v = -1;
    EXPECT_EQ(get_int(IOCTL_GET_MUX_MOTION_FRONT, &v), 0);
    EXPECT_EQ(v, 0);
}

TEST_F(MuxTest, MappedAreaIsTheJpegRegionAndOnlyIt)
{
    ASSERT_EQ(insmod(), 0);
    ASSERT_GE(open_mux(), 0);
    const soc_region_t *jpeg = soc_region("fb_jpeg");
    ASSERT_NE(jpeg, nullptr);
    auto *area = static_cast<uint8_t *>(
        board_mmap(nullptr, QV_MUX_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(area, MAP_FAILED);
    EXPECT_TRUE(kstandin::log_contains("MUX-DEBUG : [QV_MUX Driver :  MMAP OK]\n"));
    // The same memory seen through its physical address. Writes are checked in both directions, up
    // to the last byte of the area, so a private copy or a mapping that is too short would not
    // pass.
    uint8_t *kernel = phys(jpeg->base, QV_MUX_AREA_SIZE);
    area[100] = 0x5a;
    area[QV_MUX_BUFFER_SIZE + 7] = 0xa5;
    EXPECT_EQ(kernel[100], 0x5a);
    EXPECT_EQ(kernel[QV_MUX_BUFFER_SIZE + 7], 0xa5);
    kernel[QV_MUX_AREA_SIZE - 1] = 0x33;
    EXPECT_EQ(area[QV_MUX_AREA_SIZE - 1], 0x33);
    EXPECT_EQ(board_munmap(area, QV_MUX_AREA_SIZE), 0);

    errno = 0;
    // The mapping has to start at offset 0 and must not exceed the area: one page of offset and
    // one page too many are both refused with EINVAL.
    EXPECT_EQ(board_mmap(nullptr, QV_MUX_AREA_SIZE, PROT_READ, MAP_SHARED, fd, 4096), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(board_mmap(nullptr, QV_MUX_AREA_SIZE + 4096, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    // Arms a failure for the next call of that name; the driver turns it into EAGAIN and logs it.
    kstandin::fail_next("remap_pfn_range");
    EXPECT_EQ(board_mmap(nullptr, QV_MUX_AREA_SIZE, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(kstandin::log_contains("[QV_MUX Driver : remap_pfn_range FAILED]\n"));
}

TEST_F(MuxTest, SnapshotCopyHandshake)
{
    ASSERT_EQ(insmod(), 0);
    ASSERT_GE(open_mux(), 0);
    auto *area = static_cast<uint8_t *>(
        board_mmap(nullptr, QV_MUX_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(request(IOCTL_SET_MUX_DEC, nullptr), 0);
    EXPECT_TRUE(kstandin::log_contains("IOCTL_SET_MUX_DEC\n"));
    ASSERT_EQ(request_int(IOCTL_SET_MUX_DISP_ONOFF, 1), 0);
    // The ramp picture is used instead of a single colour, so the scaled copy can be checked
    // position by position.
    mux_frame_unit_t f = picture(QV_MUX_CH_DECODER, 320, 240, soc_region("vpu_dec")->base);
    soc_push_frame_from_task(&fcn_tcc_dec_push, &f);
    // the frame is taken and composed: one scaler request onto the LCD
    ASSERT_TRUE(wait_until([&] { return count_trace(root, "g2d", "257") >= 1; }));

    // Crop first, then output. The crop is the whole frame and the output is half of it in each
    // direction.
    HAL_RECT rects[2] = {{0, 0, 320, 240}, {5, 5, 160, 120}};
    ASSERT_EQ(request(IOCTL_SET_MUX_JPEG_SNAP_RECT, rects), 0);
    ASSERT_EQ(request_int(IOCTL_SET_MUX_JPEG_COPY, 0), 0);
    auto t0 = Clock::now();
    int done = -1;
    ASSERT_EQ(get_int(IOCTL_GET_MUX_JPEG_COPY, &done), 0);
    // Asked right after the request, so the copy must not be done yet; the request only starts it
    // and the caller has to poll.
    EXPECT_EQ(done, 0);
    ASSERT_TRUE(wait_until([&] { return get_int(IOCTL_GET_MUX_JPEG_COPY, &done) == 0 && done == 1; }));
    // Completion comes about 100 ms after the request at the earliest; the bound is slightly lower
    // because t0 is taken after the request has returned.
    EXPECT_GE(ms_since(t0), 95.0);

    // 259: another mask leaves the ready mask; the same mask clears it
    int mask = 2;
    // Traced with ready mask 1: asking with 2 answers 1 and keeps it, asking with 1 answers 1 and
    // clears it, and asking with 1 again answers 0. The answer overwrites the argument, so mask is
    // set anew each time.
    ASSERT_EQ(request(IOCTL_GET_MUX_JPEG_READY, &mask), 0);
    EXPECT_EQ(mask, 1);
    mask = 1;
    ASSERT_EQ(request(IOCTL_GET_MUX_JPEG_READY, &mask), 0);
    EXPECT_EQ(mask, 1);
    mask = 1;
    ASSERT_EQ(request(IOCTL_GET_MUX_JPEG_READY, &mask), 0);
    EXPECT_EQ(mask, 0);

    // the copy: 160 x 120 planar YUV 4:2:0 at buffer 0 (x, y of the output ignored)
    for (unsigned y : {0u, 37u, 119u})
        for (unsigned x : {0u, 80u, 159u})
            EXPECT_EQ(area[y * 160 + x], (uint8_t)((2 * x + 1) + (2 * y + 1))) << x << "," << y;
    // 160 * 120 = 19200 luma bytes come first, then 4800 of U, then V from 24000; the last V byte
    // is at 28799.
    EXPECT_EQ(area[19200], 100);
    EXPECT_EQ(area[24000 + 4799], 200);
    EXPECT_EQ(board_munmap(area, QV_MUX_AREA_SIZE), 0);
}

TEST_F(MuxTest, GuiRotateTurnsARectangleOrTimesOutAfter300ms)
{
    ASSERT_EQ(insmod(), 0);
    ASSERT_GE(open_mux(), 0);
    // the refresh at load turns the whole GUI page once
    ASSERT_TRUE(wait_until([&] { return count_trace(root, "g2d", "260") >= 1; }));
    // x 10, y 20, 100 x 50 on the 800 x 480 page. Turned by 270 degrees it belongs at x = 20 and y
    // = 800 - 100 - 10 = 690 of the portrait page.
    display_size_t r{10, 20, 100, 50};
    auto t0 = Clock::now();
    ASSERT_EQ(request(IOCTL_SET_MUX_GUI_ROTATE, &r), 0);
    // Below the 300 ms limit, so the request ended because the turn was done and not because it
    // gave up.
    EXPECT_LT(ms_since(t0), 250.0);
    bool found = false;
    for (auto &l : root.trace())
        if (l.node == "g2d" && l.argument.find("rotate-270") != std::string::npos &&
            l.argument.find("crop(10,20 100x50)") != std::string::npos &&
            l.argument.find("480x800 at(20,690)") != std::string::npos)
            found = l.result == "0";
    EXPECT_TRUE(found) << "rotation 3 puts the rectangle at (y, W - w - x) of the portrait page";
    EXPECT_FALSE(kstandin::log_contains("Time out"));

    // a busy queueing thread: the request gives up after 60 steps of 5 ms
    kstandin::soc::stall_engine("g2d", 2000);
    // The stall of 2000 ms outlasts the limit. The lower bound shows that the request did wait,
    // and the upper one that it left before the engine was free again. It still returns 0, so the
    // log line is the only sign of the timeout.
    t0 = Clock::now();
    ASSERT_EQ(request(IOCTL_SET_MUX_GUI_ROTATE, &r), 0);
    double waited = ms_since(t0);
    EXPECT_GE(waited, 295.0);
    EXPECT_LT(waited, 1800.0);
    EXPECT_TRUE(kstandin::log_contains("IOCTL_SET_MUX_GUI_ROTATE Time out!!!!! 300ms over!!!\n"));

    // 700 + 200 = 900 runs past the 800-pixel page, so the rectangle is refused.
    display_size_t off{700, 0, 200, 10};
    EXPECT_EQ(request(IOCTL_SET_MUX_GUI_ROTATE, &off), -EINVAL);
}

TEST_F(MuxTest, FbrefreshAsksForOneGuiRefreshPerWrite)
{
    ASSERT_EQ(insmod(), 0);
    ASSERT_TRUE(wait_until([&] { return count_trace(root, "g2d", "260") >= 1; }));
    int r = board_open("/dev/fbrefresh", O_RDWR);
    ASSERT_GE(r, 0);
    EXPECT_TRUE(kstandin::log_contains("Open FB-Refresh Function\n"));
    // Taken after the refresh at load has been seen, otherwise that one could be mistaken for the
    // answer to the write.
    int before = count_trace(root, "g2d", "260");
    // The content does not matter; the write itself is the request, and its full length is
    // reported as written.
    EXPECT_EQ(board_write(r, "anything", 8), 8);
    EXPECT_TRUE(wait_until([&] { return count_trace(root, "g2d", "260") == before + 1; }));
    for (unsigned long req : {2562ul, 2561ul, 7ul})
        EXPECT_EQ(board_ioctl(r, req, nullptr), 0);
    board_close(r);
}

TEST_F(MuxTest, LoadFailsAndUndoesItselfWhenItsResourcesCannotBeHad)
{
    // Each row names the call to fail and the line expected for it. The rows go through
    // registration, node, memory, engines and threads, so later rows have more to undo.
    struct Case {
        const char *point, *line;
    } cases[] = {
        {"register_chrdev", "QV_MUX[Err] : unable to get major 217 for QV_MUX device \n"},
        {"device_create", "QV_MUX[Err] : unable to create the device node qv_mux\n"},
        {"pmap_get_info:fb_scale", "QV_MUX[Err] : can't get physical memory 'fb_scale'"},
        {"pmap_get_info:fb_jpeg", "QV_MUX[Err] : can't get physical memory 'fb_jpeg'"},
        {"scaler_open", "QV_MUX[Err] : unable to open the scaler\n"},
        {"grp_open", "QV_MUX[Err] : unable to open the 2D engine\n"},
        {"kthread_create:qv_mux_thread", "QV_MUX[Err] : unable to create thread!! - Mux processing\n"},
        {"kthread_create:qv_mux_thread2", "QV_MUX[Err] : unable to create thread!! - Mux queueing\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.point);
        // Cleared for each row, so that the expected line can only come from this attempt.
        kstandin::log_clear();
        kstandin::fail_next(c.point);
        EXPECT_NE(insmod(), 0);
        EXPECT_TRUE(kstandin::log_contains(c.line));
        EXPECT_FALSE(board::sim::driver_loaded("qv_mux_drv.ko"));
        EXPECT_EQ(fcn_tcc_live_push2, nullptr);
        // Matters most for the last row, where the first thread may already run when the second
        // cannot be created.
        EXPECT_TRUE(kstandin::running_kthreads().empty());
        EXPECT_FALSE(board::sim::has_node("/dev/qv_mux"));
        EXPECT_TRUE(kstandin::violations().empty()) << "nothing is left registered";
    }
    // Shows that the failed loads left no name, number or memory taken.
    ASSERT_EQ(insmod(), 0) << "a later load works";
}

TEST_F(MuxTest, ProcAndMiscFailuresArePrintedAndLoadingGoesOn)
{
    // Both failures are armed for the same load; neither may stop it, as the main node works
    // without the proc entry and the misc device.
    kstandin::fail_next("create_proc_entry");
    kstandin::fail_next("misc_register");
    ASSERT_EQ(insmod(), 0);
    EXPECT_TRUE(kstandin::log_contains("MUX : create /proc/mux_message failed!\n"));
    EXPECT_EQ(kstandin::proc_mode("mux_message"), -1);
    auto lines = log_lines_with("fbrefresh: can't misc_register on mux_drv_init");
    ASSERT_EQ(lines.size(), 1u);
    bool err_level = false;
    // The level is kept with each log line; 3 is the kernel's error level, KERN_ERR.
    for (auto &l : kstandin::log_lines())
        if (l.text == "fbrefresh: can't misc_register on mux_drv_init")
            err_level = l.level == 3;
    EXPECT_TRUE(err_level);
    EXPECT_TRUE(board::sim::has_node("/dev/qv_mux"));
}

TEST_F(MuxTest, InsmodParametersAreTakenAsWritten)
{
    // Both bad loads have to leave the module unloaded, or the good load that follows would fail.
    EXPECT_NE(insmod(" lcd_width=801"), 0) << "an odd screen width is refused";
    EXPECT_NE(insmod(" no_such=1"), 0);
    ASSERT_EQ(insmod(" cvbs_gui=1"), 0);
    // the GUI on the TV path with its colour key, the LCD controller off
    EXPECT_FALSE(kstandin::soc::display_on(0));
    auto gui = kstandin::soc::rdma_state(5);
    EXPECT_TRUE(gui.enabled);
    EXPECT_EQ(gui.fmt, 10u);
    EXPECT_EQ(gui.width, 720u);
    EXPECT_EQ(gui.height, 480u);
    // The GUI is read straight from the fb_video page and at TV size, with no turned copy in
    // between.
    EXPECT_EQ(gui.base[0], soc_region("fb_video")->base);
    auto mix = kstandin::soc::mixer_state(1);
    EXPECT_TRUE(mix.layer[1].key_on);
    EXPECT_EQ(mix.layer[1].key[0], 255u);
    EXPECT_EQ(mix.layer[1].mask[1], 252u);
    EXPECT_EQ(mix.layer[1].y, 1u);
    // With the LCD controller off, these three read-DMAs must not be left running.
    for (int ch : {0, 1, 2})
        EXPECT_FALSE(kstandin::soc::rdma_state(ch).enabled);
}
