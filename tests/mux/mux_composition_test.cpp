// The display multiplexer's frame ring and composition on the simulated SoC
// display: pictures per vsync window, layouts, the ring's drops, the
// mapped-area images and their flags, crops.
#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "board.h"
#include "mux_fixture.h"
#include "sim.h"
#include "soc.h"
#include "soc_display.h"
#include "standin.h"

namespace soc = kstandin::soc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kFrontW = 640, kFrontH = 360, kRearW = 720, kRearH = 480;

// A 4:2:0 picture takes one and a half bytes a pixel, so front pictures lie 640 * 360 * 3 / 2 =
// 345600 bytes apart: front_buffer(2) is the region base plus 691200. Rear pictures are 518400
// bytes apart.
uint32_t front_buffer(int i) { return soc_region("camera2")->base + (uint32_t)i * kFrontW * kFrontH * 3 / 2; }
uint32_t rear_buffer(int i) { return soc_region("camera1")->base + (uint32_t)i * kRearW * kRearH * 3 / 2; }

// Pictures shown: the vsyncs at which layer 2 (video) took a new picture.
int new_pictures(const std::vector<soc::VsyncRecord> &records)
{
    int n = 0;
    // The first record serves only as the baseline, so a picture already on screen is not counted.
    // A change of luma address is what counts as new; records with bases A, A, B, B, C give 2, and
    // an empty list gives 0.
    for (size_t i = 1; i < records.size(); i++)
        if (records[i].rdma[2].enabled && records[i].rdma[2].base[0] != records[i - 1].rdma[2].base[0])
            n++;
    return n;
}

// Feeds front frames (and rear ones) to the hooks until stopped.
class Feeder {
public:
    Feeder(std::function<void(int)> push_one, int period_ms) : push_(std::move(push_one))
    {
        // The thread is started in the constructor body, when push_ and stop_ are already built;
        // starting it from the initialiser list could let it run before the members it reads
        // exist.
        thread_ = std::thread([this, period_ms] {
            for (int i = 0; !stop_; i++) {
                push_(i);
                std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
            }
        });
    }
    // Joins even when a failed assertion leaves the test early; destroying a std::thread that is
    // still joinable would end the process.
    ~Feeder() { stop(); }
    void stop()
    {
        // The flag is looked at between frames, so stopping can take one push plus one period.
        // After the join no push is running, and whatever the callback refers to may be destroyed.
        // A second call finds nothing to join.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::function<void(int)> push_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

class MuxCompose : public MuxTest {
protected:
    // Front frames through the FULL path; each picture is paced by stepped
    // vsyncs of the LCD.  Returns the new pictures in `steps` vsyncs.
    int pictures_in(int steps, int fps)
    {
        // Declared before the feeder, whose callback refers to it, so it outlives the thread. The
        // eight pictures have luma 40 to 180 in steps of 20, each in its own buffer.
        std::vector<mux_frame_unit_t> fronts;
        for (int i = 0; i < 8; i++)
            fronts.push_back(solid(2, kFrontW, kFrontH, front_buffer(i), (uint8_t)(40 + 20 * i)));
        // Paused before the module loads, so the display moves on only through step_vsync and the
        // picture count does not depend on how fast the machine runs.
        soc::pause_vsync(0);
        lcd_live(MUX_DISP_MODE_FULL, 2, 1);
        if (fps != 30) {
            EXPECT_EQ(request_int(IOCTL_SET_MUX_FPS, fps), 0);
        }
        // One frame every 4 ms is far more than the display rate asks for, so the module's pacing
        // limits the count and not the supply. Waiting for three compositions makes sure the
        // pipeline is running before the measurement starts.
        Feeder feed([&](int i) { push(fronts[i % 8]); }, 4);
        EXPECT_TRUE(wait_until([&] { return scaler_calls_to(800, 480).size() >= 3; }));
        // Clearing right before the steps keeps the start-up vsyncs out of the count.
        soc::clear_vsync_records();
        soc::step_vsync(0, steps);
        feed.stop();
        if (getenv("MUX_DEBUG_RECORDS")) {
            for (auto &r : soc::vsync_records(0))
                fprintf(stderr, "vsync %llu t=%.3f en=%d base=%x\n", (unsigned long long)r.count, r.time, r.rdma[2].enabled, r.rdma[2].base[0]);
            fprintf(stderr, "%s\n", kstandin::log_text().c_str());
        }
        return new_pictures(soc::vsync_records(0));
    }
};

TEST_F(MuxCompose, LcdFullScreenWithRotationShowsThirtyPicturesPer62Vsyncs)
{
    int shown = pictures_in(124, 30);
    // 124 vsyncs are two windows of 62, hence 2 * 30 = 60; the tolerance covers a picture gained
    // or lost at either end.
    EXPECT_NEAR(shown, 60, 2) << "30 in each window of 62 vsyncs";
    RecordProperty("pictures", shown);
    // every picture: one scaler request onto the 800 x 480 output, then one
    // 2D request turning it into the 480 x 800 display buffer
    const std::string yuv_turn = "rotate-90 src ";
    // The turn follows the scaling, so the last picture may be scaled but not yet turned. With the
    // feeder stopped both counts settle, and the test waits for them to meet before comparing
    // exact numbers.
    auto turns = [&] { return g2d_calls("fmt 3 800x480 crop(0,0 800x480) -> tgt"); };
    ASSERT_TRUE(wait_until([&] { return scaler_calls_to(800, 480).size() == (size_t)turns(); }));
    auto comps = scaler_calls_to(800, 480);
    EXPECT_GE(comps.size(), 60u);
    for (auto &c : comps) {
        EXPECT_TRUE(c.ok);
        EXPECT_EQ(c.src_w, kFrontW);
        // The work buffer starts one 800 x 480 page of four bytes a pixel, 1536000 bytes, into the
        // region.
        EXPECT_EQ(c.dst_y, soc_region("fb_g2d0")->base + 800u * 480 * 4) << "scaled into the 2D work buffer";
        EXPECT_EQ(c.dl + c.dt, 0u);
        EXPECT_EQ(c.dr, 800u);
        EXPECT_EQ(c.db, 480u);
    }
    EXPECT_EQ(g2d_calls("fmt 3 480x800 at(0,0)"), turns()) << "each turned into a 480 x 800 display buffer";
    // This text matches the turn of each picture and also the one GUI turn done at load, hence the
    // extra one.
    EXPECT_EQ(g2d_calls(yuv_turn), turns() + 1) << "and the GUI refresh at load";
    EXPECT_EQ(g2d_calls("flip"), 0);
    // the shown picture: read-DMA 2 at a display buffer, 480 x 800
    auto last = soc::vsync_records(0).back();
    EXPECT_EQ(last.rdma[2].width, 480u);
    EXPECT_EQ(last.rdma[2].height, 800u);
    uint32_t base = last.rdma[2].base[0], scale = soc_region("fb_scale")->base;
    // The base must lie a whole number of 622080-byte steps into the region: an offset of 1244160
    // passes as the third buffer. A 480 x 800 picture needs 576000 bytes and so fits in one step.
    EXPECT_EQ((base - scale) % 622080, 0u);
    // The second plane follows the luma directly: 480 * 800 = 384000 bytes.
    EXPECT_EQ(last.rdma[2].base[1], base + 384000);

    // the statistics line of the timer period
    kstandin::log_clear();
    // Moving jiffies on makes the timer expire without a real wait; the log was cleared first, so
    // the line found belongs to this period.
    kstandin::advance_jiffies(100);
    auto lines = log_lines_with("MUX : CH(");
    ASSERT_FALSE(lines.empty());
    int ch = -1, c0 = -1, c1 = -1, p0 = -1, p1 = -1, v = -1;
    // Scanning with %d skips padding blanks, so this reads the numbers however they are padded.
    // The format itself is checked below by printing them again with %2d, where 5 becomes "[ 5]".
    ASSERT_EQ(sscanf(lines[0].c_str(), "MUX : CH(%d) C[%d][%d], P[%d][%d], V[%d]", &ch, &c0, &c1, &p0, &p1, &v), 6)
        << lines[0];
    char again[96];
    snprintf(again, sizeof again, "MUX : CH(%d) C[%2d][%2d], P[%2d][%2d], V[%2d]", ch, c0, c1, p0, p1, v);
    EXPECT_EQ(lines[0], again) << "two-digit fields";
    EXPECT_EQ(ch, 2);
    EXPECT_GT(c0, 0);
    EXPECT_EQ(p1, 0) << "no picture-in-picture compositions";
}

TEST_F(MuxCompose, FrameRate25ShowsTwentyFivePicturesPer62Vsyncs)
{
    // The same two windows of 62 vsyncs now give 2 * 25 = 50.
    EXPECT_NEAR(pictures_in(124, 25), 50, 2);
}

TEST_F(MuxCompose, TvPictureInPictureWithItsWindows)
{
    ASSERT_EQ(insmod(), 0);
    ASSERT_GE(open_mux(), 0);
    display_size_t ntsc{0, 0, 720, 480};
    ASSERT_EQ(request(IOCTL_SET_MUX_CVBS_RES, &ntsc), 0);
    // The window asks for x 480, y 0 and 320 x 240. On a 720-wide TV it would end at 800, so the
    // module has to cut its width to 720 - 480 = 240, which the checks below expect both in the
    // scaler request and in mux_disp.
    mux_disp_t d{MUX_DISP_MODE_PIP, 2, 1, 0, 480, 0, 320, 240};
    ASSERT_EQ(request(IOCTL_SET_MUX_DISP, &d), 0);
    ASSERT_EQ(request_int(IOCTL_SET_MUX_CVBS_ONOFF, 1), 0);
    ASSERT_EQ(request(IOCTL_SET_MUX_LIVE, nullptr), 0);
    ASSERT_EQ(request_int(IOCTL_SET_MUX_DISP_ONOFF, 1), 0);
    // the rear frame waits in the set; the front frame commits it
    push(solid(1, kRearW, kRearH, rear_buffer(0), 81, 90, 240));
    push(solid(2, kFrontW, kFrontH, front_buffer(0), 180));
    ASSERT_TRUE(wait_until([&] { return scaler_calls_to(720, 480).size() >= 2; }));
    auto calls = scaler_calls_to(720, 480);
    // The order is part of the check: the full picture is composed first and the window after it
    // into the same buffer, otherwise the full picture would cover the window.
    auto &full = calls[0], &pip = calls[1];
    EXPECT_EQ(full.src_y, front_buffer(0));
    EXPECT_EQ(full.dl, 20u) << "a 20-pixel margin left and right";
    EXPECT_EQ(full.dr, 700u);
    EXPECT_EQ(full.dt, 0u);
    EXPECT_EQ(full.db, 480u);
    EXPECT_EQ(pip.src_y, rear_buffer(0));
    EXPECT_EQ(pip.sr, kRearW);
    EXPECT_EQ(pip.dl, 480u);
    EXPECT_EQ(pip.dr, 720u) << "the window is cut at the right edge";
    EXPECT_EQ(pip.db, 240u);
    EXPECT_EQ(pip.dst_y, full.dst_y) << "both into the same display buffer";
    EXPECT_EQ(mux_disp.pip_width, 240u);
    EXPECT_EQ(g2d_calls("src"), 1) << "only the GUI refresh: no flip or rotation on the TV";

    // the TV shows it through read-DMA 6 of mixer 1
    ASSERT_TRUE(wait_until([&] {
        auto r = soc::vsync_records(1);
        // A finished composition is not on screen until a vsync takes its address, so rendering
        // has to wait for this. The empty test protects back() before the first record arrives.
        return !r.empty() && r.back().rdma[2].enabled && r.back().rdma[2].base[0] == full.dst_y;
    }));
    unsigned w, h;
    auto px = soc::render_display(1, &w, &h);
    ASSERT_EQ(w, 720u);
    ASSERT_EQ(h, 480u);
    // Three bytes a pixel, row by row: (100, 300) starts at (300 * 720 + 100) * 3 = 648300. That
    // point lies outside the window, while (600, 100) lies inside its x 480 to 719 and y 0 to 239.
    auto at = [&](unsigned x, unsigned y) { return &px[((size_t)y * w + x) * 3]; };
    // Luma 180 with neutral chroma is grey, and video range expands it: (180 - 16) * 255 / 219 is
    // about 191.
    EXPECT_NEAR(at(100, 300)[0], 191, 3) << "the front picture, grey";
    EXPECT_NEAR(at(100, 300)[1], 191, 3);
    EXPECT_GT(at(600, 100)[0], 150) << "the rear picture, red, in the window";
    EXPECT_LT(at(600, 100)[2], 60);
}

TEST_F(MuxCompose, RingHoldsThreeSetsAndDropsTheOldest)
{
    lcd_live(MUX_DISP_MODE_FULL, 2, 1);
    std::vector<mux_frame_unit_t> f;
    for (int i = 0; i < 6; i++)
        f.push_back(solid(2, kFrontW, kFrontH, front_buffer(i), (uint8_t)(30 * i + 20)));
    // A is taken and its composition stalls; B, C, D fill the ring; E finds
    // three sets pending: B is dropped and E is not committed; F takes E's slot.
    kstandin::soc::stall_engine("scaler", 400);
    push(f[0]);
    ASSERT_TRUE(wait_until([&] { return !kstandin::soc::engine_stall_pending("scaler"); }, 2))
        << "A reaches the scaler and stalls there";
    for (int i = 1; i < 6; i++) {
        push(f[i]);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    ASSERT_TRUE(wait_until([&] { return scaler_calls_to(800, 480).size() >= 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<uint32_t> shown;
    for (auto &c : scaler_calls_to(800, 480))
        shown.push_back(c.src_y);
    std::vector<uint32_t> want = {f[0].buf[0], f[2].buf[0], f[3].buf[0], f[5].buf[0]};
    EXPECT_EQ(shown, want);
}

TEST_F(MuxCompose, OutputOffIgnoresFramesAndLeavesTheRingEmpty)
{
    lcd_live(MUX_DISP_MODE_FULL, 2, 1);
    ASSERT_EQ(request_int(IOCTL_SET_MUX_DISP_ONOFF, 0), 0);
    EXPECT_TRUE(kstandin::log_contains("-> VIDEO BUFFER CLEAR.\n"));
    uint8_t *buf0 = phys(soc_region("fb_scale")->base, 622080);
    EXPECT_EQ(buf0[0], 0);
    // The chroma starts after the 800 * 480 = 384000 luma bytes. Zero there would show as green,
    // so blanking needs 128.
    EXPECT_EQ(buf0[384000], 128) << "blanked: black luma, neutral chroma";
    for (int i = 0; i < 4; i++)
        push(solid(2, kFrontW, kFrontH, front_buffer(i), 99));
    ASSERT_EQ(request_int(IOCTL_SET_MUX_DISP_ONOFF, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The trace goes back to the start of the test, so an empty list shows that no frame was
    // composed before, during or after the pause. A frame kept in the ring would have been
    // composed once the output came back.
    EXPECT_TRUE(scaler_calls_to(800, 480).empty());
}

TEST_F(MuxCompose, DecoderPushesWaitForTheDisplayButNeverOnAFullRing)
{
    ASSERT_EQ(insmod(), 0);
    ASSERT_GE(open_mux(), 0);
    ASSERT_EQ(request(IOCTL_SET_MUX_DEC, nullptr), 0);
    ASSERT_EQ(request_int(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);
    ASSERT_EQ(request_int(IOCTL_SET_MUX_DISP_ONOFF, 1), 0);
    uint32_t dec = soc_region("vpu_dec")->base;
    std::vector<mux_frame_unit_t> f;
    // 320 * 240 * 3 / 2 = 115200 bytes for each picture, so the six do not overlap.
    for (int i = 0; i < 6; i++)
        f.push_back(solid(0, 320, 240, dec + (uint32_t)i * 115200, (uint8_t)(20 * i + 30)));
    // The long stall keeps the display from taking sets while the pushes below are timed.
    kstandin::soc::stall_engine("scaler", 1500);
    push(f[0]);   // taken; its composition stalls
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Channel 0 goes through the decoder hook in task context, where a push may block; the
    // measured time is therefore the hook's own wait.
    auto timed = [&](const mux_frame_unit_t &u) {
        auto t = Clock::now();
        push(u);
        return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    EXPECT_LT(timed(f[1]), 50.0) << "one set pending: no wait";
    double waited = timed(f[2]);
    EXPECT_GE(waited, 150.0) << "two pending: waits for the display (bounded)";
    EXPECT_LT(waited, 1000.0);
    // Not checked for time; it only brings the ring to three pending sets for the next push.
    timed(f[3]);
    EXPECT_LT(timed(f[4]), 50.0) << "three pending: the oldest is dropped at once";
}

TEST_F(MuxCompose, MotionAndLaneImagesAreWrittenOnlyAfterTheirFlagIsCleared)
{
    lcd_live(MUX_DISP_MODE_FULL, 2, 1);
    auto *area = static_cast<uint8_t *>(board_mmap(nullptr, QV_MUX_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(area, MAP_FAILED);
    uint8_t *front = area, *rear = area + QV_MUX_BUFFER_SIZE, *lane_y = area + 50000;
    int value = 0;
    auto set_of = [&](int i) {
        // in full-screen mode the rear frame of the set is taken too; the
        // count is read before the push (the set may be shown at once)
        const size_t before = scaler_calls_to(800, 480).size();
        push(solid(1, kRearW, kRearH, rear_buffer(i % 8), (uint8_t)(100 + i)));
        push(solid(2, kFrontW, kFrontH, front_buffer(i % 8), (uint8_t)(20 + i)));
        value = i;
        EXPECT_TRUE(wait_until([&] { return scaler_calls_to(800, 480).size() > before; }));
    };
    auto flag = [&](unsigned long req) {
        int v = -1;
        EXPECT_EQ(get_int(req, &v), 0);
        return v;
    };
    set_of(0);
    set_of(1);
    EXPECT_EQ(flag(IOCTL_GET_MUX_MOTION_FRONT), 1);
    EXPECT_EQ(flag(IOCTL_GET_MUX_MOTION_REAR), 1);
    EXPECT_EQ(flag(IOCTL_GET_MUX_ALGO_IMAGE), 1);
    uint8_t f0 = front[0], r0 = rear[0], l0 = lane_y[0];
    EXPECT_EQ(r0, 100) << "the rear image of the first set";
    EXPECT_EQ(rear[QV_MUX_MOTION_U_OFFSET], 128);
    EXPECT_EQ(l0, 20) << "the lane image of the first front frame";
    for (int i = 2; i < 5; i++)
        set_of(i);
    EXPECT_EQ(front[0], f0) << "not rewritten while the flag is set";
    EXPECT_EQ(rear[0], r0);
    EXPECT_EQ(lane_y[0], l0);

    EXPECT_EQ(request(IOCTL_CLR_MUX_MOTION_REAR, nullptr), 0);
    set_of(5);
    EXPECT_EQ(flag(IOCTL_GET_MUX_MOTION_REAR), 1);
    EXPECT_EQ(rear[0], 100 + 4) << "made on the first pass after the clear, from the last rear frame taken";
    EXPECT_EQ(front[0], f0);
    EXPECT_EQ(request(IOCTL_CLR_MUX_ALGO_IMAGE, nullptr), 0);
    set_of(6);
    EXPECT_EQ(lane_y[0], 20 + 6) << "the lane image of the front frame just taken";
    EXPECT_EQ(flag(IOCTL_GET_MUX_ALGO_IMAGE), 1);
    EXPECT_EQ(request(IOCTL_CLR_MUX_MOTION_FRONT, nullptr), 0);
    set_of(7);
    EXPECT_EQ(front[100], 20 + 6);
    EXPECT_EQ(front[QV_MUX_MOTION_V_OFFSET], 128);
    board_munmap(area, QV_MUX_AREA_SIZE);
}

TEST_F(MuxCompose, CropsAndWindowsAreCutToTheFrameAndTheOutput)
{
    lcd_live(MUX_DISP_MODE_FULL, 2, 1);
    uint32_t big = soc_region("camera0")->base;
    // src and dst are given as x, y, width and height, while the expected values are edges with
    // right and bottom exclusive. In the first row 1800 + 400 = 2200 is cut to 1920, so the stored
    // width is 120.
    struct Case {
        const char *what;
        unsigned frame_h;
        HAL_RECT src, dst;
        uint32_t sl, st, sr, sb, dl, dt, dr, db;
        int crop_w, window_w;   // stored back (-1: not looked at)
    } cases[] = {
        {"crop reaching past the right edge", 1080, {1800, 0, 400, 200}, {0, 0, 800, 480}, 1800, 0, 1920, 200, 0, 0, 800, 480, 120, 800},
        {"crop off the frame is off", 1080, {2000, 0, 100, 100}, {0, 0, 800, 480}, 0, 0, 1920, 1080, 0, 0, 800, 480, 100, -1},
        {"window cut to the output", 1080, {0, 0, 960, 540}, {700, 400, 200, 200}, 0, 0, 960, 540, 700, 400, 800, 480, 960, 100},
        {"odd size that wraps is off", 1080, {0, 0, 960, 540}, {0, 0, 65535, 65535}, 0, 0, 960, 540, 0, 0, 800, 480, 960, 0},
        {"1088 lines shown as 1080", 1088, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0, 1920, 1080, 0, 0, 800, 480, 0, 0},
    };
    // In the second row x 2000 lies beyond 1920, so the whole frame is used and the width stays
    // 100. In the third, 700 + 200 is cut at 800, leaving 100. In the fourth, making 65535 even
    // gives 65536, which is 0 in 16 bits, and a zero size means off.
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        mux_frame_unit_t f = solid(2, 1920, c.frame_h, big, 77);
        // Counted before the push, so a composition that finishes at once is still noticed. The
        // crop of the previous row may still apply to this one, so its rectangle is not checked.
        size_t before = scaler_calls_to(800, 480).size();
        push(f);
        ASSERT_TRUE(wait_until([&] { return scaler_calls_to(800, 480).size() > before; }));
        HAL_RECT z[2] = {c.src, c.dst};
        // Counted again so that the next wait ends on the composition caused by the zoom and not
        // on the one for the pushed frame.
        before = scaler_calls_to(800, 480).size();
        ASSERT_EQ(request(IOCTL_SET_MUX_ZOOM, z), 0);
        // the zoom recomposes the current frame once
        ASSERT_TRUE(wait_until([&] { return scaler_calls_to(800, 480).size() > before; }));
        auto call = scaler_calls_to(800, 480).back();
        // Holds for the 1088-line frame too, whose last 8 lines are left out.
        EXPECT_EQ(call.src_h, 1080u);
        EXPECT_EQ(call.sl, c.sl);
        EXPECT_EQ(call.st, c.st);
        EXPECT_EQ(call.sr, c.sr);
        EXPECT_EQ(call.sb, c.sb);
        EXPECT_EQ(call.dl, c.dl);
        EXPECT_EQ(call.dt, c.dt);
        EXPECT_EQ(call.dr, c.dr);
        EXPECT_EQ(call.db, c.db);
        EXPECT_TRUE(call.ok);
        if (c.crop_w >= 0) {
            EXPECT_EQ(full_crop.w, c.crop_w) << "cuts are stored back";
        }
        if (c.window_w >= 0) {
            EXPECT_EQ(full_window.w, c.window_w);
        }
    }
}

TEST_F(MuxCompose, SnapshotOutputsLargerThanTheBufferAreNotWritten)
{
    lcd_live(MUX_DISP_MODE_FULL, 2, 1);
    ASSERT_EQ(request(IOCTL_SET_MUX_DEC, nullptr), 0);
    uint32_t dec = soc_region("vpu_dec")->base;
    push(solid(0, 1920, 1080, dec, 50));
    ASSERT_TRUE(wait_until([&] { return !scaler_calls_to(800, 480).empty(); }));
    // The pair is the source crop followed by the output rectangle; only the output, 2048 wide, is
    // too large here.
    HAL_RECT too_big[2] = {{0, 0, 1920, 1080}, {0, 0, 2048, 1080}};
    ASSERT_EQ(request(IOCTL_SET_MUX_JPEG_SNAP_RECT, too_big), 0);
    ASSERT_EQ(request_int(IOCTL_SET_MUX_JPEG_COPY, 0), 0);
    ASSERT_TRUE(kstandin::wait_for_log("JPEG_SNAP_OUT Size Error!!! - (2048x1080)\n", 2));
    // Longer than the roughly 100 ms a good copy takes, so a wrongly reported completion would be
    // visible by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    int done = -1;
    EXPECT_EQ(get_int(IOCTL_GET_MUX_JPEG_COPY, &done), 0);
    EXPECT_EQ(done, 0) << "not reported done";
    EXPECT_EQ(kstandin::log_count("JPEG_SNAP_OUT Size Error"), 1) << "printed once";
    EXPECT_TRUE(scaler_calls_to(2048, 1080).empty());
    HAL_RECT fits[2] = {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}};
    ASSERT_EQ(request(IOCTL_SET_MUX_JPEG_SNAP_RECT, fits), 0);
    // No second copy request is made: the one refused for its size is still pending and completes
    // as soon as the rectangles fit.
    ASSERT_TRUE(wait_until([&] { return get_int(IOCTL_GET_MUX_JPEG_COPY, &done) == 0 && done == 1; }));
    ASSERT_EQ(scaler_calls_to(1920, 1080).size(), 1u);
    EXPECT_EQ(scaler_calls_to(1920, 1080)[0].dst_y, soc_region("fb_jpeg")->base) << "buffer 0";
}
