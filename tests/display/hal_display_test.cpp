// The display hardware layer against the display multiplexer module and the
// simulated display devices: the records it sends, the output switch, zoom,
// colour key and alpha, the refusal without descriptors, the snapshot polls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "display_fixture.h"
#include "standin.h"

using display_test::Calls;
using display_test::DisplayTest;
using display_test::layout_records;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace sim = board::sim;

namespace {

// Little-endian words of a layout record after its four leading bytes.
std::string window(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    // Four words of eight hex digits make 32 characters, so the 40 bytes hold the whole text and
    // its terminator.
    char b[40];
    // Puts the low byte first, as the record lies in memory: 480 is 0x1e0 and comes out as
    // "e0010000". Eight digits and the terminator fill the nine bytes exactly.
    auto le = [](uint32_t v) {
        char s[9];
        snprintf(s, sizeof s, "%02x%02x%02x%02x", v & 255, (v >> 8) & 255, (v >> 16) & 255, v >> 24);
        return std::string(s);
    };
    snprintf(b, sizeof b, "%s%s%s%s", le(x).c_str(), le(y).c_str(), le(w).c_str(), le(h).c_str());
    return b;
}

// Keeps the lines that contain the given text, in their order, so a test can check one request
// without listing all the traffic around it.
std::vector<std::string> only(const std::vector<std::string> &v, const std::string &what)
{
    std::vector<std::string> out;
    for (auto &s : v)
        if (s.find(what) != std::string::npos)
            out.push_back(s);
    return out;
}

}  // namespace

// Sends a run of layouts and compares every record the multiplexer received, head and window. The
// rows depend on their order, because a value outside the table sends again whatever record the
// call before it left.
TEST_F(DisplayTest, LayoutRecordsAreSentWholeWithTheFixedPipWindow)
{
    auto &b = board();
    init();
    // The first call with a value outside the table keeps the record as it
    // is at start (FULL on channel 0, PIP channel 0) and sets the window.
    const struct {
        // Values 0 to 3 select a layout, 5 and 7 do not. Row 7 therefore expects the same head as
        // row 3, "00010200", while row 5 comes first and still finds the zeros from the start.
        int change_mode;
        const char *head;   // mode, FULL channel, PIP channel, pad
    } cases[] = {{5, "00000000"}, {0, "01020100"}, {1, "00020100"}, {2, "01010200"}, {3, "00010200"}, {7, "00010200"}};
    std::vector<std::string> want;
    for (auto &c : cases) {
        // The first argument is 0 for even values and 1 for odd ones. The expected records are
        // tied to the second argument alone.
        EXPECT_EQ(hal_display_change_mode(c.change_mode % 2, c.change_mode), 0);
        // The window is the same in every row, at 480,0 with 320 x 240, even for the two values
        // that leave the head as it was.
        want.push_back(std::string(c.head) + window(480, 0, 320, 240));
    }
    EXPECT_THAT(layout_records(b.root().trace()), ElementsAreArray(want));
    // The module took the last record as it came: FULL on the rear camera.
    EXPECT_TRUE(kstandin::log_contains("MUX-DEBUG : mux_disp.ch = 1, 2\n"));
    // Read from the module's own log, so this shows that the bytes were decoded to the intended
    // fields and not just that they were sent.
    EXPECT_TRUE(kstandin::log_contains("MUX-DEBUG : mux_disp.pip = 480,0 -> 320 x 240\n"));
}

// The sized layouts work out the PIP window from the streams and the given size, and pick the rear
// channel from the sensor type at the time of the call. Layout 0 shows channel 2 full with rear
// channel 3 as PIP; layout 3, after the type is changed, shows rear channel 1 full with channel 2
// as PIP.
TEST_F(DisplayTest, SizedLayoutsTakeTheRearChannelFromTheSensorType)
{
    auto &b = board();
    init();
    Calls calls(b);
    display_size_t full = {0, 0, 800, 480};
    // Rear sensor not the TVP5150: the rear channel is 3.  PIP window: half
    // the front sub-stream's width (640), half the given height.
    EXPECT_EQ(hal_display_set_display_size(0, 0, full), 0);
    // With 1 as first argument the call succeeds without a request, which is why three calls lead
    // to only two records and two full-window requests below.
    EXPECT_EQ(hal_display_set_display_size(1, 2, full), 0);   // layout kept, nothing sent
    // The type is changed between two layouts without another init(), so the second record proves
    // that it is looked up for each call and not kept from the start.
    hal_capture_set_sensortype(0, HAL_DEV_CAMERA_TVP5150);
    EXPECT_EQ(hal_display_set_display_size(0, 3, full), 0);
    // Width 640 / 2 = 320 and height 480 / 2 = 240. The window's position has the same two numbers
    // as its size, so it starts at 320,240.
    EXPECT_THAT(layout_records(b.root().trace()),
                ElementsAre("01020300" + window(320, 240, 320, 240), "00010200" + window(320, 240, 320, 240)));
    // The full window is the size passed in, 800x480, and goes out as a request of its own beside
    // the layout record.
    EXPECT_THAT(only(calls.since(), "IOCTL_SET_MUX_DISP_FULL"),
                ElementsAre("/dev/qv_mux IOCTL_SET_MUX_DISP_FULL 0,0 800x480 => 0",
                            "/dev/qv_mux IOCTL_SET_MUX_DISP_FULL 0,0 800x480 => 0"));
}

// Display mode 1 takes the TV size for the full window, 720x480 or 720x576 by the standard given
// to init(), mode 2 sends no full window, and mode 0 uses the caller's width and height. The PIP
// window is half of the size in use, placed at its own width and height: 576 / 2 = 288 for PAL,
// 360 / 2 = 180 for the given size.
TEST_F(DisplayTest, TestLayoutsUseTheTvWindowsOrTheGivenSize)
{
    const struct {
        int is_pal, displaymode, change_mode, width, height;
        std::string record;
        // Rectangles expected in full-window requests; an empty list means that no such request
        // may appear.
        std::vector<std::string> full;
    } cases[] = {
        {0, 1, 1, 0, 0, "00020300" + window(360, 240, 360, 240), {"0,0 720x480"}},
        {1, 1, 0, 0, 0, "01020300" + window(360, 288, 360, 288), {"0,0 720x576"}},
        {0, 2, 2, 0, 0, "01030200" + window(360, 240, 360, 240), {}},
        {0, 0, 3, 640, 360, "00030200" + window(320, 180, 320, 180), {"0,0 640x360"}},
    };
    for (auto &c : cases) {
        // The record names the row in a failure message, since all rows share the same checks.
        SCOPED_TRACE(c.record);
        auto &b = board();
        init(c.is_pal);
        // Created after init(), so the requests of the start-up are not counted among those of the
        // layout call.
        Calls calls(b);
        EXPECT_EQ(hal_display_change_mode_for_test(c.displaymode, c.change_mode, c.width, c.height), 0);
        auto sent = calls.since();
        std::vector<std::string> full;
        // Cuts the request name off the front and " => 0" off the end, which leaves just the
        // rectangle: "0,0 720x480". A request with a longer result would leave extra text and fail
        // the comparison.
        for (auto &s : only(sent, "IOCTL_SET_MUX_DISP_FULL"))
            full.push_back(s.substr(std::string("/dev/qv_mux IOCTL_SET_MUX_DISP_FULL ").size(),
                                    s.size() - std::string("/dev/qv_mux IOCTL_SET_MUX_DISP_FULL ").size() -
                                        std::string(" => 0").size()));
        // Reads the whole trace of the board, not only the part since the marker, so exactly one
        // record may exist per board.
        EXPECT_THAT(layout_records(b.root().trace()), ElementsAre(c.record));
        EXPECT_EQ(full, c.full);
        // Each row needs a fresh board, or the records of earlier rows would still be in the
        // trace. The last SetUp() is matched by the TearDown() that the test framework calls at
        // the end.
        TearDown();
        SetUp();
    }
}

// Walks through the outputs and checks, for each step, the exact requests, the message and the
// status afterwards. Asking for the LCD or the TV output while it is already on sends nothing; a
// real change sends the full list for the new output, whichever output was on before.
TEST_F(DisplayTest, OutputSwitchFromStatus255)
{
    auto &b = board();
    init();
    // No output is chosen after init(), so the first request for the LCD is a real switch and not
    // taken as already set.
    EXPECT_EQ(hal_display_get_mode(), DISPLAY_MODE_NONE);
    // The composite output is ended first, then the controller is set up with vsync off, and vsync
    // comes back on only after the panel. The multiplexer is told last, once the output can show a
    // picture.
    const std::vector<std::string> lcd_on = {
        "/dev/composite TCC_COMPOSITE_IOCTL_END lcdc=0 mode=0 NTSC => 0",
        "/dev/fb0 TCC_LCDC_SET_OUTPUT 0 => 0",
        "/dev/fb0 TCC_LCDC_VSYNC_OFF 0 => 0",
        "/dev/overlay OVERLAY_SET_DISABLE - => 0",
        "/dev/fb0 TCC_LCD_ON - => 0",
        "/dev/fb0 TCC_LCDC_VSYNC_ON 0 => 0",
        "/dev/qv_mux IOCTL_SET_MUX_LCD_ONOFF 1 => 0",
    };
    // The mirror of the LCD list: the panel goes off first and composite starts while vsync is
    // off. The output and vsync requests carry 2 here where the LCD list has 0.
    const std::vector<std::string> tv_on = {
        "/dev/fb0 TCC_LCD_OFF - => 0",
        "/dev/fb0 TCC_LCDC_VSYNC_OFF 0 => 0",
        "/dev/composite TCC_COMPOSITE_IOCTL_START lcdc=1 mode=0 NTSC => 0",
        "/dev/fb0 TCC_LCDC_SET_OUTPUT 2 => 0",
        "/dev/fb0 TCC_LCDC_VSYNC_ON 2 => 0",
        "/dev/qv_mux IOCTL_SET_MUX_CVBS_ONOFF 1 => 0",
    };
    // The steps form one sequence, because each starts from the status the previous one left.
    // Moving or removing a row changes what the following rows should expect.
    const struct {
        int to;
        std::vector<std::string> calls;
        const char *line;   // printed instead of switching
        int status;
    } steps[] = {
        {0, lcd_on, nullptr, 0},
        {0, {}, ">>>>>>>>>>>> alreday set : DISPLAY_MODE_LCD_ON <<<<<<<<<\n", 0},
        {1, tv_on, nullptr, 1},
        {1, {}, ">>>>>>>>>>>> alreday set : DISPLAY_MODE_CVBS_ON <<<<<<<<<\n", 1},
        {2, {"/dev/qv_mux IOCTL_SET_MUX_OUT2_ONOFF 1 => 0"}, nullptr, 2},
        {0, lcd_on, nullptr, 0},
        {2, {"/dev/qv_mux IOCTL_SET_MUX_OUT2_ONOFF 1 => 0"}, nullptr, 2},
        {1, tv_on, nullptr, 1},
    };
    int step = 0;
    for (auto &s : steps) {
        SCOPED_TRACE("step " + std::to_string(step++));
        Calls calls(b);
        // Output is captured for each step alone, so a message from an earlier step cannot satisfy
        // or spoil the check of a later one.
        testing::internal::CaptureStdout();
        EXPECT_EQ(hal_display_onoff_display(s.to), 0);
        std::string out = testing::internal::GetCapturedStdout();
        // The comparison is exact, so an empty list proves that a repeated request touches no
        // device.
        EXPECT_THAT(calls.since(), ElementsAreArray(s.calls));
        if (s.line)
            EXPECT_THAT(out, HasSubstr(s.line));
        else
            EXPECT_THAT(out, Not(HasSubstr("alreday set")));
        // The status follows the requested output even for 2, because the request returns 0
        // although the module logs it as unsupported.
        EXPECT_EQ(hal_display_get_mode(), s.status);
    }
    // Output 2 is not one the multiplexer knows.
    EXPECT_EQ(kstandin::log_count("QV_MUX[Err] : Unsupported ioctl[1026]!!!\n"), 2);
    // The last step switched to TV, so the composite device must be left running; the earlier LCD
    // steps had ended it.
    EXPECT_THAT(b.root().read_file("/board/display/composite.state"), HasSubstr("running 1\n"));
}

// A zoom request carries a source and a target rectangle. Zooming on takes a centred part of the
// 480x272 target: 34 + 412 + 34 = 480 and 19 + 234 + 19 = 272. Zooming off sends both rectangles
// as zeros.
TEST_F(DisplayTest, ZoomOnAndOffAndBetweenGivenRectangles)
{
    auto &b = board();
    init();
    Calls calls(b);
    EXPECT_EQ(hal_zoom_on(), 0);
    EXPECT_EQ(hal_zoom_off(), 0);
    // The arguments are source x, y, width and height, then the same four for the target; they
    // reach the module unchanged.
    EXPECT_EQ(hal_zoom_inout_mode(10, 20, 300, 200, 0, 0, 480, 272), 0);
    EXPECT_THAT(calls.since(), ElementsAre("/dev/qv_mux IOCTL_SET_MUX_ZOOM 34,19 412x234 -> 0,0 480x272 => 0",
                                           "/dev/qv_mux IOCTL_SET_MUX_ZOOM 0,0 0x0 -> 0,0 0x0 => 0",
                                           "/dev/qv_mux IOCTL_SET_MUX_ZOOM 10,20 300x200 -> 0,0 480x272 => 0"));
    // 768 records: 16 bytes, source then target, little-endian u16.
    std::vector<std::string> raw;
    // Searching backwards from position 0 makes this a test for a prefix. The blank after 768
    // keeps longer request numbers that begin with the same digits out.
    for (auto &l : b.root().trace())
        if (l.node == "/dev/qv_mux" && l.request.rfind("ioctl 768 ", 0) == 0)
            raw.push_back(l.request);
    EXPECT_EQ(raw.size(), 3u);
    EXPECT_EQ(kstandin::log_count("MUX-DEBUG : IOCTL_SET_MUX_ZOOM\n"), 3);
}

// Each setter sends one request, and the simulated framebuffer's state file is read back to show
// that the value was taken over. The second round shows that a new value replaces the old one.
TEST_F(DisplayTest, ColourKeyAndAlphaGoToTheFramebuffer)
{
    auto &b = board();
    init();
    Calls calls(b);
    EXPECT_EQ(hal_display_alphablend_set_colorkey(86, 87, 87), 0);
    EXPECT_EQ(hal_display_alphablend_set_level(160), 0);
    EXPECT_EQ(hal_display_alphablend_set_onoff(1), 0);
    EXPECT_THAT(calls.since(), ElementsAre("/dev/fb0 FB_SET_COLORKEY r=86 g=87 b=87 => 0",
                                           "/dev/fb0 FB_ALPHA_LEVEL 160 => 0", "/dev/fb0 FB_ALPHA_ONOFF 1 => 0"));
    std::string state = b.root().read_file("/board/display/fb0.state");
    EXPECT_THAT(state, HasSubstr("colorkey 86 87 87\n"));
    EXPECT_THAT(state, HasSubstr("alpha_level 160\n"));
    EXPECT_THAT(state, HasSubstr("alpha 1\n"));
    EXPECT_EQ(hal_display_alphablend_set_colorkey(255, 0, 255), 0);
    EXPECT_EQ(hal_display_alphablend_set_onoff(0), 0);
    // The file is read again because the string above holds only the state at the time of the
    // first read.
    state = b.root().read_file("/board/display/fb0.state");
    EXPECT_THAT(state, HasSubstr("colorkey 255 0 255\n"));
    EXPECT_THAT(state, HasSubstr("alpha 0\n"));
}

// Runs each request function with no usable descriptor and expects -1, a message that names the
// function and the descriptor it lacks, and no device traffic at all.
TEST_F(DisplayTest, RequestsWithoutDescriptorsAreRefusedAndNeverSent)
{
    auto &b = board();   // devices there, but nothing opened by the capture layer
    // Source and target rectangle, with valid sizes, so that only the descriptor can be the reason
    // for the refusal.
    HAL_RECT rects[2] = {{0, 0, 640, 360}, {0, 0, 320, 180}};
    motion_ioctl_param_t param{};
    motion_ioctl_default_t ctrl{};
    const struct {
        const char *func;
        // Name of the descriptor as it appears in the message: "mux" for the multiplexer, "fb_fd0"
        // for the framebuffer.
        const char *missing;
        std::function<int()> call;
    } cases[] = {
        {"hal_display_select_mode", "mux", [] { return hal_display_select_mode(0); }},
        {"hal_display_change_mode", "mux", [] { return hal_display_change_mode(0, 1); }},
        {"hal_display_enable_mux", "mux", [] { return hal_display_enable_mux(1); }},
        {"hal_display_Lcd_onoff", "mux", [] { return hal_display_Lcd_onoff(1); }},
        {"hal_display_decoder_sync_fps", "mux", [] { return hal_display_decoder_sync_fps(30); }},
        {"hal_display_mux_set_lcd_res", "mux", [] { return hal_display_mux_set_lcd_res(800, 480); }},
        {"hal_display_mux_set_cvbs_res", "mux", [] { return hal_display_mux_set_cvbs_res(1); }},
        {"hal_display_mux_rotate", "mux", [] { return hal_display_mux_rotate(1); }},
        {"hal_zoom_on", "mux", [] { return hal_zoom_on(); }},
        {"hal_zoom_off", "mux", [] { return hal_zoom_off(); }},
        {"hal_display_onoff_display", "mux", [] { return hal_display_onoff_display(2); }},
        {"hal_capture_motion_set_param", "mux", [&] { return hal_capture_motion_set_param(&param); }},
        {"hal_capture_motion_set_ctrl", "mux", [&] { return hal_capture_motion_set_ctrl(&ctrl); }},
        {"hal_capture_motion_get_md", "mux", [] { return hal_capture_motion_get_md(); }},
        {"_hal_sub_stream_mux_scale_capture", "mux", [&] { return _hal_sub_stream_mux_scale_capture(0, rects); }},
        {"hal_snapshot_set_mux_jpeg", "mux", [] { return hal_snapshot_set_mux_jpeg(0, 320, 240); }},
        {"hal_snapshot_preview_stop", "mux", [] { return hal_snapshot_preview_stop(0); }},
        {"hal_snapshot_preview_start", "mux", [] { return hal_snapshot_preview_start(0); }},
        {"hal_snapshot_mux_capture", "mux", [&] { return hal_snapshot_mux_capture(0, 1, rects, rects); }},
        {"hal_display_alphablend_set_level", "fb_fd0", [] { return hal_display_alphablend_set_level(160); }},
        {"hal_display_alphablend_set_onoff", "fb_fd0", [] { return hal_display_alphablend_set_onoff(0); }},
        {"hal_display_alphablend_set_colorkey", "mux", [] { return hal_display_alphablend_set_colorkey(1, 2, 3); }},
    };
    // Descriptor 0 is not an open device either.
    for (int fd : {-1, 0}) {
        // Both descriptors get the same bad value, since the table mixes functions that look at
        // one or the other.
        g_mux_fd = fd;
        g_dev[0].fb_fd0 = fd;
        for (auto &c : cases) {
            SCOPED_TRACE(c.func);
            testing::internal::CaptureStdout();
            EXPECT_EQ(c.call(), -1);
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_THAT(out, HasSubstr(std::string("[hal_capture.c:") + c.func + "] not opened " + c.missing +
                                       " fd\n"));
        }
        // This one stands outside the table because it returns a buffer pointer; its refusal is a
        // null pointer where the others give -1.
        EXPECT_EQ(hal_sub_stream_mux_capture(0, rects), nullptr);
    }
    // The loop ended with 0 in both, which as a number is a valid descriptor of the process, so
    // they are put back to the value for "not open".
    g_mux_fd = -1;
    g_dev[0].fb_fd0 = -1;
    // Covers the whole test, both rounds included, so a request sent before the descriptor check
    // would show up here.
    EXPECT_THAT(b.device_calls(), IsEmpty());
}

// Calls the start-up functions one after another and checks their requests in exact order. The
// return value for success is not uniform: some give 0, while mode selection, frame rate and
// preview give 1, so callers cannot test them all alike.
TEST_F(DisplayTest, StartSequenceRequestsAndTheirArguments)
{
    auto &b = board();
    init();
    Calls calls(b);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_display_enable_mux(0), 0);
    EXPECT_EQ(hal_display_mux_rotate(3), 0);
    // The argument chooses the TV standard: 0 gives NTSC with 720x480 and 1 gives PAL with
    // 720x576, as the requests and the printed lines show.
    EXPECT_EQ(hal_display_mux_set_cvbs_res(0), 0);
    EXPECT_EQ(hal_display_mux_set_cvbs_res(1), 0);
    EXPECT_EQ(hal_display_mux_set_lcd_res(800, 480), 0);
    EXPECT_EQ(hal_display_select_mode(0), 1);
    EXPECT_EQ(hal_display_select_mode(1), 1);
    EXPECT_EQ(hal_display_decoder_sync_fps(25), 1);
    EXPECT_EQ(hal_display_Lcd_onoff(0), 0);
    // Stop and start share one request and differ only in its word, 0 to stop and 1 to start. Both
    // are called with 0 here, so the word comes from the function and not from the argument.
    EXPECT_EQ(hal_snapshot_preview_stop(0), 1);
    EXPECT_EQ(hal_snapshot_preview_start(0), 1);
    EXPECT_EQ(hal_display_enable_mux(1), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(calls.since(), ElementsAre("/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF 0 => 0",
                                           "/dev/qv_mux IOCTL_SET_MUX_ROTATE 3 => 0",
                                           "/dev/qv_mux IOCTL_SET_MUX_CVBS_RES 0,0 720x480 => 0",
                                           "/dev/qv_mux IOCTL_SET_MUX_CVBS_RES 0,0 720x576 => 0",
                                           "/dev/qv_mux IOCTL_SET_MUX_LCD_RES 0,0 800x480 => 0",
                                           "/dev/qv_mux IOCTL_SET_MUX_LIVE - => 0",
                                           "/dev/qv_mux IOCTL_SET_MUX_DEC - => 0",
                                           "/dev/qv_mux IOCTL_SET_MUX_FPS 25 => 0",
                                           "/dev/qv_mux IOCTL_SET_MUX_LCD_ONOFF 0 => 0",
                                           "/dev/qv_mux IOCTL_SET_MUX_OUTPUT_PAUSE 0 => 0",
                                           "/dev/qv_mux IOCTL_SET_MUX_OUTPUT_PAUSE 1 => 0",
                                           "/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF 1 => 0"));
    EXPECT_THAT(out, HasSubstr("] CVBS :NTSC\n"));
    EXPECT_THAT(out, HasSubstr("] CVBS :PAL\n"));
    EXPECT_TRUE(kstandin::log_contains("IOCTL_SET_MUX_CVBS_RES = 720x576\n"));
    EXPECT_TRUE(kstandin::log_contains("IOCTL_SET_MUX_FPS = 25fps\n"));
    EXPECT_TRUE(kstandin::log_contains("IOCTL_SET_MUX_DISP_ONOFF - DISP ON\n"));
}

// The module does not know the motion requests and logs each as unsupported, yet they return 0, so
// the functions report success. The motion word read back is then just the zero it had before the
// request.
TEST_F(DisplayTest, MotionRequestsGoUnansweredAndTheWordStartsAtZero)
{
    auto &b = board();
    init();
    Calls calls(b);
    motion_ioctl_param_t param{};
    // The trace shows this one field of the parameters, so it is the one given a value that can be
    // recognised.
    param.IMG_SIZE_H = 160;
    // The four fields are traced as one little-endian word: 1 + 1 * 256 + 0 + 3 * 16777216 =
    // 50331905.
    motion_ioctl_default_t ctrl{1, 1, 0, 3};
    // A null pointer is refused before anything is sent, which is why the list below has no line
    // for these two calls.
    EXPECT_EQ(hal_capture_motion_set_param(nullptr), -1);
    EXPECT_EQ(hal_capture_motion_set_ctrl(nullptr), -1);
    EXPECT_EQ(hal_capture_motion_set_param(&param), 0);
    EXPECT_EQ(hal_capture_motion_set_ctrl(&ctrl), 0);
    EXPECT_EQ(hal_capture_motion_get_md(), 0);
    EXPECT_THAT(calls.since(), ElementsAre("/dev/qv_mux IOCTL_SET_MUX_MOTION_PARAM 160 => 0",
                                           "/dev/qv_mux IOCTL_SET_MUX_MOTION_CTRL 50331905 => 0",
                                           "/dev/qv_mux IOCTL_GET_MUX_MOTION_MD 0 => 0"));
    for (int r : {2304, 2305, 2306})
        EXPECT_EQ(kstandin::log_count("QV_MUX[Err] : Unsupported ioctl[" + std::to_string(r) + "]!!!\n"), 1);
}

// Success is 1 here, not 0. The size and channel passed in must appear in unit 0 of the request.
TEST_F(DisplayTest, StillImageRequestCarriesFourUnits)
{
    auto &b = board();
    init();
    Calls calls(b);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_snapshot_set_mux_jpeg(0, 320, 240), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("] >>>>> IOCTL SUCCESS!!!, 320x240\n"));
    EXPECT_THAT(calls.since(), ElementsAre("/dev/qv_mux IOCTL_SET_MUX_JPEG unit0 ch=0 320x240 => 0"));
    EXPECT_TRUE(kstandin::log_contains("IOCTL_SET_MUX_JPEG\n"));
}

// ---------------------------------------------------------------- snapshot polls

TEST_F(DisplayTest, SubStreamStillReturnsTheChannelsBufferOnceReady)
{
    board(true);
    // 259 answers the expected mask on the third poll, other bits before.
    script_.answer = [](unsigned long, int word, int nth) { return nth < 2 ? word << 4 : word; };
    init();
    HAL_RECT rects[2] = {{0, 0, 360, 240}, {0, 0, 360, 240}};
    // Channel 3 uses the second buffer, one buffer size behind the first, and channel 2 below uses
    // the first. The mask is 1 shifted by the channel: 8 for channel 3, 4 for channel 2.
    EXPECT_EQ(hal_sub_stream_mux_capture(3, rects), psnapshot_buf + QV_MUX_BUFFER_SIZE);
    ASSERT_EQ(script_.seen.size(), 3u);
    // The answer overwrites the word, so it must be set to the mask again before each poll;
    // otherwise the second poll would send 128.
    for (auto &e : script_.seen)
        EXPECT_EQ(e.second, 8) << "the word carries the expected mask into every poll";
    script_.seen.clear();
    EXPECT_EQ(hal_sub_stream_mux_capture(2, rects), psnapshot_buf);
    EXPECT_EQ(board_->calls().back(), "/dev/qv_mux IOCTL_GET_MUX_JPEG_READY 4 => 0");
}

// The wait is bounded: when the picture does not arrive, the function gives up after 11 polls,
// prints a message and returns null, so a caller must check the pointer before reading from it.
TEST_F(DisplayTest, SubStreamStillThatNeverComesIsNull)
{
    auto &b = board();   // the real multiplexer: no capture JPEG reaches it
    init();
    Calls calls(b);
    HAL_RECT rects[2] = {{0, 0, 640, 360}, {0, 0, 320, 180}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_sub_stream_mux_capture(2, rects), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("] 1.capture failed for snapshot\n"));
    auto sent = calls.since();
    // Stops the test here if the list is too short, because the next lines index into it.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "/dev/qv_mux IOCTL_SET_MUX_JPEG_SNAP_RECT 0,0 640x360 -> 0,0 320x180 => 0");
    // The still is asked for at the video device of the same number as the channel, after the
    // rectangles have been set in the multiplexer.
    EXPECT_EQ(sent[1], "/dev/video2 VIDIOC_USER_JPEG_CAPTURE 1 => 0");
    EXPECT_EQ(only(sent, "IOCTL_GET_MUX_JPEG_READY 4 => 0").size(), 11u);
    // One rectangle request, one capture request and 11 polls make 13, so nothing else is sent
    // after giving up.
    EXPECT_EQ(sent.size(), 13u);
}

// The copy is reported with the value 1, which matches the mask of channel 0 (1 << 0) but not that
// of channel 1 (1 << 1 = 2). The second channel therefore runs into its limit, and the call still
// returns 0.
TEST_F(DisplayTest, CopyPathCompletesChannelZeroOnly)
{
    board(true);
    // 262 reports the copy done (1) on the second poll, as the module does.
    script_.answer = [](unsigned long r, int, int nth) { return r == IOCTL_GET_MUX_JPEG_COPY && nth >= 1 ? 1 : 0; };
    init();
    std::vector<int> sleeps;
    // The hook is a lambda without captures, so it can reach the list only through something
    // static.
    static std::vector<int> *record;
    record = &sleeps;
    hal_display_set_sleep_hook([](int ms) { record->push_back(ms); });
    HAL_RECT first[2] = {{0, 0, 1920, 1080}, {0, 0, 1280, 720}};
    HAL_RECT second[2] = {{0, 0, 720, 480}, {0, 0, 720, 480}};
    testing::internal::CaptureStdout();
    // Taken before the call, so the time kept for the snapshot can only be equal or later.
    time_t before = time(nullptr);
    EXPECT_EQ(hal_snapshot_mux_capture(0, 2, first, second), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(hal_snapshot_get_time(), before);
    // channel 0: done at the second poll; channel 1: 11 polls, then the message
    std::vector<std::string> copy;
    // Keeps the JPEG requests only, so other traffic of the board does not shift the positions
    // checked below.
    for (auto &c : board_->calls())
        if (c.find("JPEG") != std::string::npos)
            copy.push_back(c);
    // For each channel two requests, rectangles and copy, then its polls: 2 + 2 for channel 0 and
    // 2 + 11 for channel 1. Channel 1 therefore begins at position 4.
    ASSERT_EQ(copy.size(), 2u + 2u + 2u + 11u);
    EXPECT_EQ(copy[0], "/dev/qv_mux IOCTL_SET_MUX_JPEG_SNAP_RECT 0,0 1920x1080 -> 0,0 1280x720 => 0");
    EXPECT_EQ(copy[1], "/dev/qv_mux IOCTL_SET_MUX_JPEG_COPY 0 => 0");
    EXPECT_EQ(copy[4], "/dev/qv_mux IOCTL_SET_MUX_JPEG_SNAP_RECT 0,0 720x480 -> 0,0 720x480 => 0");
    EXPECT_EQ(copy[5], "/dev/qv_mux IOCTL_SET_MUX_JPEG_COPY 1 => 0");
    // Channel 0 used polls 0 and 1, so entry 2 is the first poll of channel 1.
    EXPECT_EQ(script_.seen[2].second, 2) << "channel 1 polls with its mask";
    EXPECT_THAT(out, HasSubstr("] 2.capture failed for snapshot\n"));
    // Waiting happens between polls and not after the last one: one pause for two polls, ten for
    // eleven, each of 500 ms.
    EXPECT_EQ(sleeps, std::vector<int>(1 + 10, 500));
    // No camera channel: nothing sent, 1.
    EXPECT_EQ(hal_snapshot_mux_capture(0, 0, first, second), 1);
}

// The function for a single channel reports a missing picture with -1, while the one for several
// channels returns 0 once it has made its requests, even though no picture came. With a channel
// count of 0 it returns 1.
TEST_F(DisplayTest, WifiStillsPollEachDeviceAndReportTheRequest)
{
    auto &b = board();
    init();
    HAL_RECT first[2] = {{0, 0, 640, 360}, {0, 0, 640, 360}};
    HAL_RECT second[2] = {{0, 0, 360, 240}, {0, 0, 360, 240}};
    Calls calls(b);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_snapshot_mux_capture_forwifi_eachchannel(3, first, second), -1);
    EXPECT_EQ(hal_snapshot_mux_capture_forwifi(2, first, second), 0);
    EXPECT_EQ(hal_snapshot_mux_capture_forwifi(0, first, second), 1);
    std::string out = testing::internal::GetCapturedStdout();
    auto sent = calls.since();
    EXPECT_EQ(sent[0], "/dev/qv_mux IOCTL_SET_MUX_JPEG_SNAP_RECT 0,0 360x240 -> 0,0 360x240 => 0");
    EXPECT_EQ(sent[1], "/dev/video3 VIDIOC_USER_JPEG_CAPTURE 1 => 0");
    // Channel 3 is waited for twice, once by each function, and the two waits add up to 23 polls.
    // Channel 2 is waited for once, with 11.
    EXPECT_EQ(only(sent, "IOCTL_GET_MUX_JPEG_READY 8 => 0").size(), 12u + 11u);
    EXPECT_EQ(only(sent, "IOCTL_GET_MUX_JPEG_READY 4 => 0").size(), 11u);
    // Channel 2 is asked for only by the call with two channels, with the first pair of
    // rectangles.
    EXPECT_EQ(only(sent, "/dev/video2 VIDIOC_USER_JPEG_CAPTURE").size(), 1u);
    EXPECT_EQ(only(sent, "SNAP_RECT 0,0 640x360").size(), 1u);
    size_t failed = 0;
    // Counts the messages by searching on from one character behind the last hit. Three are
    // expected, one for each wait that ran out.
    for (size_t p = out.find("2.capture failed for snapshot"); p != std::string::npos;
         p = out.find("2.capture failed for snapshot", p + 1))
        failed++;
    EXPECT_EQ(failed, 3u);
}
