// The simulated capture drivers, their pictures and the display devices,
// driven through the seam as a program would.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fb.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "capture_fixture.h"
#include "feeds.h"
#include "qv_capture_ioctl.h"
#include "qv_display_ioctl.h"
#include "scene.h"
#include "soc.h"

using capture_test::Board;
using ::testing::HasSubstr;
namespace sim = board::sim;
namespace cam = board::sim::camera;

namespace {

// Opens the device through the board's seam. On failure the result is negative and errno tells
// why.
int open_video(int d)
{
    std::string path = "/dev/video" + std::to_string(d);
    return board_open(path.c_str(), O_RDWR);
}

int set_format(int fd, uint32_t w, uint32_t h)
{
    v4l2_format32_t f;
    memset(&f, 0, sizeof f);
    f.type = 1;
    f.fmt.pix.width = w;
    f.fmt.pix.height = h;
    f.fmt.pix.pixelformat = QV_V4L2_PIX_FMT_YVU420;
    f.fmt.pix.field = 4;
    // A 4:2:0 picture has a full luma plane and two chroma planes of a quarter each, so 1920x1080
    // takes 3110400 bytes.
    f.fmt.pix.sizeimage = w * h * 3 / 2;
    return board_ioctl(fd, VIDIOC_S_FMT, &f);
}

// The recorder's start sequence; returns the buffers granted or -1.
int start(int fd, uint32_t w, uint32_t h, uint32_t count = 14)
{
    if (set_format(fd, w, h) < 0)
        return -1;
    v4l2_requestbuffers32_t rb = {count, 1, 1, {0, 0}};
    // The driver writes the number it grants back into rb.count, which may be less than asked. The
    // loop below goes by the granted number.
    if (board_ioctl(fd, VIDIOC_REQBUFS, &rb) < 0)
        return -1;
    for (uint32_t i = 0; i < rb.count; i++) {
        v4l2_buffer32_t b;
        memset(&b, 0, sizeof b);
        b.index = i;
        b.type = 1;
        b.memory = 1;
        if (board_ioctl(fd, VIDIOC_QUERYBUF, &b) < 0 || board_ioctl(fd, VIDIOC_QBUF, &b) < 0)
            return -1;
    }
    int type = 1;
    // With no buffers granted the stream is not switched on and the result is 0, which is a
    // different answer from the -1 of a failed step.
    if (rb.count && board_ioctl(fd, VIDIOC_STREAMON, &type) < 0)
        return -1;
    return (int)rb.count;
}

// Asks the feed for the picture at time t. The time is passed in, so two calls with the same t can
// be compared. Without a feed the test is marked failed and an empty picture comes back.
sim::Picture picture(int d, double t)
{
    sim::Picture p;
    sim::CameraFeed *feed = sim::camera_feed(d);
    EXPECT_NE(feed, nullptr);
    if (feed) {
        EXPECT_TRUE(feed->picture(t, &p));
    }
    return p;
}

// Averages the columns x0 to x1 - 1 and the rows y0 to y1 - 1. The luma plane comes first in the
// picture, one byte a pixel. The area must not be empty.
double mean_luma(const sim::Picture &p, int x0, int y0, int x1, int y1)
{
    double sum = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            sum += p.yuv[(size_t)y * p.width + x];
    return sum / ((x1 - x0) * (y1 - y0));
}

// An OSD strip as the overlay lays it: 1800x30, luma 0 with lit glyph bars.
std::vector<uint8_t> strip_pattern(int w, int h)
{
    // 128 is neutral chroma, so the strip has no colour. The loop then overwrites the luma part
    // only.
    std::vector<uint8_t> s((size_t)w * h * 3 / 2, 128);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            s[(size_t)y * w + x] = (uint8_t)(((x / 16) % 2 && y < 16) ? 255 : 0);
    return s;
}

}  // namespace

TEST(CameraSim, DevicesAppearWithTheirDriversAndReportTheirSizes)
{
    Board b;
    struct Case {
        int dev;
        uint32_t w, h;
    } cases[] = {{0, 1920, 1080}, {1, 720, 480}, {2, 640, 360}, {3, 360, 240}};
    // No format is set before the query, so these are the sizes the drivers start with.
    for (auto &c : cases) {
        int fd = open_video(c.dev);
        ASSERT_GE(fd, 0) << c.dev;
        v4l2_format32_t f;
        memset(&f, 0, sizeof f);
        f.type = 1;
        ASSERT_EQ(board_ioctl(fd, VIDIOC_G_FMT, &f), 0);
        EXPECT_EQ(f.fmt.pix.width, c.w);
        EXPECT_EQ(f.fmt.pix.height, c.h);
        EXPECT_EQ(f.fmt.pix.pixelformat, QV_V4L2_PIX_FMT_YVU420);
        int fps = 0;
        EXPECT_EQ(board_ioctl(fd, VIDIOC_USER_GET_FPS, &fps), 0);
        EXPECT_EQ(fps, 30);
        board_close(fd);
    }
    // Without its module the device node is gone, hence ENOENT, and the feed behind it too.
    b.unload("qv_capture2_drv.ko");
    EXPECT_LT(open_video(2), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(sim::camera_feed(2), nullptr);
}

TEST(CameraSim, FormatRules)
{
    Board b;
    int fd = open_video(0);
    EXPECT_EQ(set_format(fd, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(set_format(fd, 1920, 0), -1);
    // Larger than the 1920x1080 that device 0 reports.
    EXPECT_EQ(set_format(fd, 4096, 2160), -1);
    EXPECT_EQ(set_format(fd, 1280, 720), 0);
    ASSERT_EQ(start(fd, 1280, 720), 14);
    EXPECT_EQ(set_format(fd, 1920, 1080), -1) << "a streaming device keeps its size";
    EXPECT_EQ(errno, EBUSY);
    // Another descriptor may read but not take the buffers.
    int other = open_video(0);
    v4l2_requestbuffers32_t rb = {4, 1, 1, {0, 0}};
    EXPECT_EQ(board_ioctl(other, VIDIOC_REQBUFS, &rb), -1);
    EXPECT_EQ(errno, EBUSY);
    // The buffers belong to the descriptor that requested them, so closing another one must leave
    // the stream running.
    board_close(other);
    EXPECT_TRUE(sim::camera_feed(0)->streaming());
    // Closing the owner stops the stream and frees the buffers.
    board_close(fd);
    EXPECT_FALSE(sim::camera_feed(0)->streaming());
    fd = open_video(0);
    // This would fail with EBUSY if the closed descriptor still held its buffers.
    EXPECT_EQ(start(fd, 1920, 1080), 14);
    board_close(fd);
}

TEST(CameraSim, ARepeatedStartSucceedsAndTheStreamGoesOn)
{
    Board b;
    int fd = open_video(1);
    ASSERT_EQ(start(fd, 720, 480), 14);
    double t0 = sim::now_s();
    // Both pictures are asked for at the same moment, so they can differ only if the second start
    // restarted or disturbed the stream.
    sim::Picture first = picture(1, t0 + 1.0);
    EXPECT_EQ(start(fd, 720, 480), 14);
    sim::Picture again = picture(1, t0 + 1.0);
    EXPECT_EQ(again.sequence, first.sequence);
    EXPECT_EQ(again.yuv, first.yuv);
    int type = 1;
    EXPECT_EQ(board_ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
    EXPECT_EQ(board_ioctl(fd, VIDIOC_STREAMOFF, &type), 0) << "stopping a stopped stream is harmless";
    sim::Picture none;
    // A stopped stream gives no picture, even though the device is still open.
    EXPECT_FALSE(sim::camera_feed(1)->picture(t0, &none));
    board_close(fd);
}

TEST(CameraSim, BuffersAreGrantedAsTheReservedRegionHoldsThem)
{
    // "camera1" holds 8 MiB: two 1920x1080 frames, fourteen 720x480 ones.
    Board b("0 capture_buffers dev=3 max=0\n");
    int fd = open_video(1);
    // 8 MiB is 8388608 bytes and a frame takes 3110400, so two fit and a third does not.
    EXPECT_EQ(start(fd, 1920, 1080), 2);
    board_close(fd);
    fd = open_video(3);
    // The scenario allows device 3 no buffers. The request itself succeeds with a count of 0, and
    // the stream stays off.
    EXPECT_EQ(start(fd, 360, 240), 0);
    EXPECT_FALSE(sim::camera_feed(3)->streaming());
    board_close(fd);
}

TEST(CameraSim, CropPersistsAcrossCloseAndOpenAndIsChecked)
{
    Board b;
    int fd = open_video(0);
    // 1000 + 1280 = 2280 reaches past the 1920 columns of the sensor.
    camera_frame_t bad = {1000, 0, 1280, 720};
    EXPECT_EQ(board_ioctl(fd, VIDIOC_USER_SET_CROP, &bad), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(start(fd, 1920, 1080), 14);
    // Kept for both pictures, so the scene is the same and only the crop differs.
    double t = sim::now_s();
    sim::Picture full = picture(0, t);
    board_close(fd);

    // The top-left quarter of the sensor: sky down to below the middle.
    fd = open_video(0);
    camera_frame_t quarter = {0, 0, 960, 540};
    ASSERT_EQ(board_ioctl(fd, VIDIOC_USER_SET_CROP, &quarter), 0);
    board_close(fd);
    fd = open_video(0);
    // The quarter is scaled up to the same output size, so a picture row shows the sensor row at
    // half its number.
    ASSERT_EQ(start(fd, 1920, 1080), 14);
    sim::Picture cropped = picture(0, t);
    board_close(fd);
    // Row 70 % down: road and verge in the full view, sky in the quarter.
    int row = 1080 * 7 / 10;
    // Row 756 is sensor row 756 in the full view but row 378 in the quarter. That lies above the
    // middle, where the bright sky is.
    EXPECT_LT(mean_luma(full, 0, row, 400, row + 4), 130);
    EXPECT_GT(mean_luma(cropped, 0, row, 400, row + 4), 180);
}

TEST(CameraSim, TheOsdStripIsCopiedAtRequestTimeAndBurntInClipped)
{
    Board b;
    int fd = open_video(0);
    ASSERT_EQ(start(fd, 1920, 1080), 14);
    std::vector<uint8_t> strip = strip_pattern(1800, 30);
    // The strip starts at row 1060 and is 30 rows high, so its last 10 rows fall below the picture
    // and must be cut off. Across, it ends at 60 + 1800 = 1860 and fits.
    camera_osd_t osd = {1, 60, 1060, 1800, 30, strip.data()};
    ASSERT_EQ(board_ioctl(fd, VIDIOC_USER_SET_OSD3, &osd), 0);
    std::fill(strip.begin(), strip.end(), 77);   // the caller reuses its buffer
    sim::Picture p = picture(0, sim::now_s());
    // Made afresh, because the strip handed to the driver has been overwritten.
    std::vector<uint8_t> want = strip_pattern(1800, 30);
    for (int y = 1060; y < 1080; y++)
        ASSERT_EQ(memcmp(&p.yuv[(size_t)y * 1920 + 60], &want[(size_t)(y - 1060) * 1800], 1800), 0) << y;
    // Outside the strip the picture is the scene's.
    EXPECT_NE(p.yuv[(size_t)1059 * 1920 + 100], 0);
    // Chroma rows 530..539 carry the strip's first ten chroma rows.
    const uint8_t *u = p.yuv.data() + 1920 * 1080;
    // Chroma planes are 960 wide and half as high. Row 535 lies 5 rows below the strip's first
    // chroma row, 530, and must show its neutral 128.
    EXPECT_EQ(u[(size_t)535 * 960 + 100], 128);

    // Switched off, the strip is gone; a bad pointer is refused.
    camera_osd_t off = {0, 0, 0, 0, 0, nullptr};
    EXPECT_EQ(board_ioctl(fd, VIDIOC_USER_SET_OSD3, &off), 0);
    sim::Picture q = picture(0, sim::now_s());
    // Row 1070 showed strip row 10, which has lit bars, so a strip still burnt in would match
    // here.
    EXPECT_NE(memcmp(&q.yuv[(size_t)1070 * 1920 + 60], &want[(size_t)10 * 1800], 1800), 0);
    // Address 16 is not mapped in the process. The driver must answer with EFAULT and not crash on
    // the copy.
    camera_osd_t bad = {1, 0, 0, 64, 64, reinterpret_cast<const void *>(16)};
    EXPECT_EQ(board_ioctl(fd, VIDIOC_USER_SET_OSD0, &bad), -1);
    EXPECT_EQ(errno, EFAULT);
    board_close(fd);
}

TEST(CameraSim, SideDataIsKeptPerDeviceAndChecked)
{
    Board b;
    int fd = open_video(1);
    uint8_t gps[20];
    for (int i = 0; i < 20; i++)
        gps[i] = (uint8_t)i;
    camera_data_t cd = {1, 20, gps};
    ASSERT_EQ(board_ioctl(fd, VIDIOC_USER_SET_GPS_DATA, &cd), 0);
    // Records are kept by device and by name: what was set on device 1 must not appear on device
    // 0.
    EXPECT_EQ(sim::sensor_record(1, "gps"), std::vector<uint8_t>(gps, gps + 20));
    EXPECT_TRUE(sim::sensor_record(0, "gps").empty());
    // The size alone is wrong here: 4096 bytes are refused with EINVAL, while the buffer holds 20.
    camera_data_t big = {1, 4096, gps};
    EXPECT_EQ(board_ioctl(fd, VIDIOC_USER_SET_GSENSOR, &big), -1);
    EXPECT_EQ(errno, EINVAL);
    // Here the address of the request's own structure is bad, not a pointer within it.
    EXPECT_EQ(board_ioctl(fd, VIDIOC_USER_SET_GSENSOR, reinterpret_cast<void *>(8)), -1);
    EXPECT_EQ(errno, EFAULT);
    // A request number the driver does not know gets ENOTTY, the usual answer of a device.
    EXPECT_EQ(board_ioctl(fd, 0xC00456FFu, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    board_close(fd);
}

namespace {
// Guards g_units, which the hooks fill while the streams run. The counter is atomic and is raised
// outside the lock.
std::mutex g_hook_mu;
std::vector<std::vector<uint8_t>> g_units[4];
std::atomic<int> g_hook_outside_context{0};
// A hook is a plain function pointer and gets only the unit. The number of the hook is therefore
// built into the function, one instance for each N.
template <int N>
void record_hook(const void *unit)
{
    if (!soc_in_hook_context())
        g_hook_outside_context++;
    std::lock_guard<std::mutex> g(g_hook_mu);
    const uint8_t *p = static_cast<const uint8_t *>(unit);
    // The 148 bytes are copied, so the test can look at them after the hook has returned, whatever
    // becomes of the memory passed in.
    g_units[N].emplace_back(p, p + 148);
}
// Reads the unit as 32-bit words. 148 bytes make 37 words, so i may be 0 to 36; memcpy avoids any
// demand on alignment.
uint32_t word(const std::vector<uint8_t> &u, int i)
{
    uint32_t v;
    memcpy(&v, &u[(size_t)i * 4], 4);
    return v;
}
}  // namespace

TEST(CameraSim, CapturesOneAndTwoFeedTheMultiplexerHooks)
{
    Board b;
    for (auto &u : g_units)
        u.clear();
    // All four hooks are set, and before any stream starts, so that the silence of hooks 0 and 3
    // is a real result.
    fcn_tcc_live_push0 = record_hook<0>;
    fcn_tcc_live_push1 = record_hook<1>;
    fcn_tcc_live_push2 = record_hook<2>;
    fcn_tcc_live_push3 = record_hook<3>;
    int fds[4];
    const uint32_t sizes[4][2] = {{1920, 1080}, {720, 480}, {640, 360}, {360, 240}};
    for (int d = 0; d < 4; d++) {
        fds[d] = open_video(d);
        ASSERT_EQ(start(fds[d], sizes[d][0], sizes[d][1]), 14);
    }
    // At 30 frames a second this is about 12 frames for each device. The test asks for 5, which
    // leaves room for a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The devices are closed before the hooks are taken away, so that no stream is still running
    // when the pointers become null.
    for (int d = 0; d < 4; d++)
        board_close(fds[d]);
    fcn_tcc_live_push0 = fcn_tcc_live_push1 = fcn_tcc_live_push2 = fcn_tcc_live_push3 = nullptr;

    std::lock_guard<std::mutex> g(g_hook_mu);
    EXPECT_TRUE(g_units[0].empty());
    EXPECT_TRUE(g_units[3].empty());
    EXPECT_EQ(g_hook_outside_context.load(), 0);
    struct Want {
        int hook;
        uint32_t ch, w, h;
        const char *region;
    } wants[] = {{1, 1, 720, 480, "camera1"}, {2, 2, 640, 360, "camera2"}};
    for (auto &w : wants) {
        SCOPED_TRACE(w.region);
        ASSERT_GE(g_units[w.hook].size(), 5u);   // 30 frames a second
        const soc_region_t *r = soc_region(w.region);
        for (size_t i = 0; i < g_units[w.hook].size(); i++) {
            auto &u = g_units[w.hook][i];
            EXPECT_EQ(word(u, 0), w.ch);
            EXPECT_EQ(word(u, 6), w.w);
            EXPECT_EQ(word(u, 7), w.h);
            // Word 3 is the physical address of the luma plane. The whole frame, 518400 bytes at
            // 720x480, must lie inside the device's reserved region.
            uint32_t y = word(u, 3);
            EXPECT_GE(y, r->base);
            EXPECT_LE(y + w.w * w.h * 3 / 2, r->base + r->size);
            EXPECT_EQ(word(u, 4), y + w.w * w.h);
            // The second chroma plane follows after the luma and a quarter of its size: at 720x480
            // the planes start at offsets 0, 345600 and 432000.
            EXPECT_EQ(word(u, 5), y + w.w * w.h * 5 / 4);
            EXPECT_EQ(word(u, 10), word(g_units[w.hook][0], 10) + i) << "consecutive frames";
        }
        // The planes hold the picture.
        auto &last = g_units[w.hook].back();
        // Turns the physical address of the last frame into one the test can read.
        const uint8_t *luma = static_cast<const uint8_t *>(soc_phys_to_virt(word(last, 3), w.w * w.h));
        ASSERT_NE(luma, nullptr);
        uint8_t lo = 255, hi = 0;
        for (size_t i = 0; i < (size_t)w.w * w.h; i++)
            lo = std::min(lo, luma[i]), hi = std::max(hi, luma[i]);
        // Both dark and bright pixels must occur, so a frame left blank or filled with one value
        // fails.
        EXPECT_LT(lo, 40);
        EXPECT_GT(hi, 200);
    }
}

TEST(CameraSim, TheScenarioMovesTheScene)
{
    // Parked, nothing moves but the frame counter; a walker moves the rear.
    Board b("0 park\n10 motion duration=4\n20 drive\n20 speed kmh=90\n20 car_pass duration=6\n"
            "30 lane_drift offset=1.2 ramp=1\n");
    cam::World world(sim::scenario());
    cam::SceneRenderer rear(cam::SceneKind::Rear, 720, 480, {});
    cam::SceneRenderer front(cam::SceneKind::Front, 1920, 1080, {});
    std::vector<uint8_t> a(rear.frame_size()), c(rear.frame_size());
    // Counts the rows that differ in the luma plane, from row `from` to the bottom. A row counts
    // once, however many of its pixels differ.
    auto differing_rows = [](const std::vector<uint8_t> &x, const std::vector<uint8_t> &y, int w, int h, int from) {
        int n = 0;
        for (int r = from; r < h; r++)
            if (memcmp(&x[(size_t)r * w], &y[(size_t)r * w], (size_t)w) != 0)
                n++;
        return n;
    };
    // The frame number 60 is the same in both calls, so the counter drawn into the picture does
    // not differ and only the scene is compared.
    rear.render(world.at(2), 60, a.data());
    rear.render(world.at(8), 60, c.data());
    EXPECT_EQ(differing_rows(a, c, 720, 480, 0), 0) << "a parked car park stands still";
    // The walker is in the scene from 10 to 14 s. The picture at 8 s in c is replaced, and a still
    // holds the empty car park.
    rear.render(world.at(11), 60, c.data());
    EXPECT_GT(differing_rows(a, c, 720, 480, 0), 60) << "a person walks across";

    std::vector<uint8_t> f1(front.frame_size()), f2(front.frame_size());
    front.render(world.at(2), 60, f1.data());
    front.render(world.at(8), 60, f2.data());
    EXPECT_EQ(differing_rows(f1, f2, 1920, 1080, 100), 0) << "parked: the road stands still";
    EXPECT_EQ(world.at(8).speed_kmh, 0);
    EXPECT_EQ(world.at(25).speed_kmh, 90);
    // 90 km/h is 25 m/s, so one second of driving adds 25 m.
    EXPECT_NEAR(world.at(22).distance_m - world.at(21).distance_m, 25, 0.01);
    front.render(world.at(21), 60, f1.data());
    // A tenth of a second later the car is 2.5 m further on.
    front.render(world.at(21.1), 60, f2.data());
    EXPECT_GT(differing_rows(f1, f2, 1920, 1080, 500), 50) << "driving: the dashes come closer";

    // An overtaking car: red in the left half while it passes.
    auto red_pixels = [](const std::vector<uint8_t> &p, int w, int h) {
        // The V plane starts after the luma and the U plane, at 5/4 of the luma size. A high V
        // value means red, and the count runs over the whole plane.
        const uint8_t *v = p.data() + (size_t)w * h * 5 / 4;
        int n = 0;
        for (int i = 0; i < w / 2 * h / 2; i++)
            n += v[i] > 190;
        return n;
    };
    // 19 s is before the overtaking starts, and 23 s is in the middle of its 20 to 26 s.
    front.render(world.at(19), 60, f1.data());
    front.render(world.at(23), 60, f2.data());
    EXPECT_EQ(red_pixels(f1, 1920, 1080), 0);
    EXPECT_GT(red_pixels(f2, 1920, 1080), 500);
    // Lane drift: the right marking moves left as the car drifts right.
    EXPECT_NEAR(world.at(31).lateral_m, 1.2, 1e-9);
    // Walks along row 900 from the right edge towards the middle and gives the first bright
    // column, or -1 when there is none.
    auto marking_col = [](const std::vector<uint8_t> &p) {
        int row = 900;
        for (int x = 1919; x > 960; x--)
            if (p[(size_t)row * 1920 + x] > 160)
                return x;
        return -1;
    };
    // The drift starts at 30 s and takes 1 s to reach its full 1.2 m, so these two moments have
    // none of it and all of it.
    front.render(world.at(29), 60, f1.data());
    front.render(world.at(31), 60, f2.data());
    EXPECT_LT(marking_col(f2), marking_col(f1) - 100);
}

TEST(CameraSim, AnUnpluggedRearCameraShowsNoPictureAndItsPresenceNodeSaysSo)
{
    Board b("5 camera rear=absent\n");
    // Reads the node through the seam. One byte less than the buffer is asked for, so the text
    // stays terminated.
    auto presence = [] {
        int fd = board_open("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0044/check", O_RDONLY);
        char buf[8] = {};
        board_read(fd, buf, sizeof buf - 1);
        board_close(fd);
        return std::string(buf);
    };
    // Read right after the start, well before the camera goes missing at 5 s.
    EXPECT_EQ(presence(), "1\n");
    cam::World world(sim::scenario());
    EXPECT_TRUE(world.at(4).rear_present);
    // The world is computed for a given time, so the state at 6 s can be checked without waiting
    // for it.
    EXPECT_FALSE(world.at(6).rear_present);
    cam::SceneRenderer rear(cam::SceneKind::Rear, 720, 480, {});
    std::vector<uint8_t> p(rear.frame_size());
    rear.render(world.at(6), 1, p.data());
    // The U plane starts after 720 * 480 luma bytes; byte 1000 lies well within it. A high U value
    // gives blue.
    EXPECT_EQ(p[720 * 480 + 1000], 240) << "blue";
}

TEST(CameraSim, RenderingAFullHdFrameIsCheap)
{
    cam::SceneRenderer front(cam::SceneKind::Front, 1920, 1080, {});
    // The scenario is parsed directly and needs no board. Speed and the passing car are in it so
    // that moving parts are drawn and timed too.
    cam::World world{sim::Scenario::parse("0 speed kmh=80\n0 car_pass duration=10\n")};
    std::vector<uint8_t> p(front.frame_size());
    auto t0 = std::chrono::steady_clock::now();
    const int frames = 60;
    // The times step by 1/30 s from second 1, as in a real stream, and stay within the 10 s of the
    // passing car.
    for (int i = 0; i < frames; i++)
        front.render(world.at(1 + i / 30.0), (uint64_t)i, p.data());
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / frames;
    RecordProperty("ms_per_1080p_frame", std::to_string(ms));
    // At 30 frames a second there are 33.3 ms for each frame.
    EXPECT_LT(ms, 25.0) << "1080p30 must stay well inside one core";
}

// ---------------------------------------------------------------- display devices

TEST(DisplaySim, TheFramebufferReportsThePanelAndKeepsItsSwitchesInAFile)
{
    Board b;
    int fd = board_open("/dev/fb0", O_RDWR);
    ASSERT_GE(fd, 0);
    fb_var_screeninfo var;
    ASSERT_EQ(board_ioctl(fd, QV_FBIOGET_VSCREENINFO, &var), 0);
    EXPECT_EQ(var.xres, 480u);
    EXPECT_EQ(var.yres, 800u);
    EXPECT_EQ(var.bits_per_pixel, 16u);
    // The virtual height is three screens of 800 lines.
    EXPECT_EQ(var.yres_virtual, 2400u);
    fb_fix_screeninfo fix;
    ASSERT_EQ(board_ioctl(fd, QV_FBIOGET_FSCREENINFO, &fix), 0);
    // 480 pixels of 16 bits are 960 bytes a line.
    EXPECT_EQ(fix.line_length, 960u);

    int two = 2, zero = 0, level = 200, on = 1;
    QV_color key = {255, 0, 255};
    EXPECT_EQ(board_ioctl(fd, TCC_LCDC_SET_OUTPUT, &two), 0);
    EXPECT_EQ(board_ioctl(fd, TCC_LCD_OFF, nullptr), 0);
    EXPECT_EQ(board_ioctl(fd, TCC_LCDC_VSYNC_ON, &two), 0);
    EXPECT_EQ(board_ioctl(fd, QV_FB_SET_COLORKEY, &key), 0);
    EXPECT_EQ(board_ioctl(fd, QV_FB_ALPHA_ONOFF, &on), 0);
    EXPECT_EQ(board_ioctl(fd, QV_FB_ALPHA_LEVEL, &level), 0);
    EXPECT_EQ(board_ioctl(fd, TCC_FB_BOARD_REFRESH, &zero), 0);
    // A colour part above 255 is refused. The state read below still shows 255 0 255, so the
    // refused key has not replaced the good one.
    QV_color bad = {300, 0, 0};
    EXPECT_EQ(board_ioctl(fd, QV_FB_SET_COLORKEY, &bad), -1);
    EXPECT_EQ(errno, EINVAL);
    // The state file keeps the switch and the value passed with it apart: "vsync 1" next to
    // "vsync_arg 2".
    std::string state = b.root().read_file("/board/display/fb0.state");
    for (const char *want : {"output_mode 2\n", "lcd 0\n", "vsync 1\n", "vsync_arg 2\n", "colorkey 255 0 255\n",
                             "alpha 1\n", "alpha_level 200\n", "board_refresh 1\n"})
        EXPECT_THAT(state, HasSubstr(want));
    // The picture is a file shared by the programs of the board.
    void *m = board_mmap(nullptr, 480 * 800 * 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    // 0x5a is the letter Z, so the bytes written through the mapping can be read back as text from
    // the file.
    memset(m, 0x5a, 16);
    board_munmap(m, 480 * 800 * 2);
    EXPECT_EQ(b.root().read_file("/board/display/fb0.raw").substr(0, 4), "ZZZZ");
    board_close(fd);

    // Every request is in the trace by name.
    auto calls = b.calls("/dev/fb0");
    EXPECT_THAT(calls, ::testing::Contains("/dev/fb0 FB_SET_COLORKEY r=255 g=0 b=255 => 0"));
    // Refused requests are traced as well, with the name of the error.
    EXPECT_THAT(calls, ::testing::Contains("/dev/fb0 FB_SET_COLORKEY r=300 g=0 b=0 => -1 EINVAL"));
}

TEST(DisplaySim, ThePanelIsConfigurable)
{
    Board b;
    // Written after the board is set up but before the device is opened, so the open must take the
    // size from the file.
    b.root().write_file("/board/display/panel.cfg", "width 800\nheight 480\nbpp 32\n");
    int fd = board_open("/dev/fb0", O_RDWR);
    fb_var_screeninfo var;
    ASSERT_EQ(board_ioctl(fd, QV_FBIOGET_VSCREENINFO, &var), 0);
    EXPECT_EQ(var.xres, 800u);
    EXPECT_EQ(var.yres, 480u);
    EXPECT_EQ(var.bits_per_pixel, 32u);
    board_close(fd);
}

TEST(DisplaySim, OverlayAndTvEncoderStateAndInjectedFailures)
{
    // Each "fail" line makes a call fail: "times" says how often, "skip" how many calls pass
    // first. The composite line gives neither and fails once, as the two starts below show.
    Board b("0 fail /dev/composite TCC_COMPOSITE_IOCTL_START\n0 fail /dev/overlay open times=1\n"
            "0 fail /dev/fb0 open skip=2 times=1\n");
    // skip=2: the third open fails, the others succeed
    for (bool want_ok : {true, true, false, true}) {
        int fb = board_open("/dev/fb0", O_RDWR);
        EXPECT_EQ(fb >= 0, want_ok);
        if (fb >= 0)
            board_close(fb);
    }
    EXPECT_LT(board_open("/dev/overlay", O_RDWR), 0);
    int ov = board_open("/dev/overlay", O_RDWR);
    ASSERT_GE(ov, 0);
    overlay_config_t c = {0, 0, 480, 800, 0, 0};
    EXPECT_EQ(board_ioctl(ov, OVERLAY_SET_CONFIGURE, &c), 0);
    // 100 + 480 = 580 reaches past the right edge of the 480 pixel panel.
    overlay_config_t too_big = {100, 0, 480, 800, 0, 0};
    EXPECT_EQ(board_ioctl(ov, OVERLAY_SET_CONFIGURE, &too_big), -1);
    EXPECT_EQ(board_ioctl(ov, OVERLAY_SET_DISABLE, nullptr), 0);
    EXPECT_THAT(b.root().read_file("/board/display/overlay.state"), HasSubstr("enabled 0\n"));
    // Still the first window: the refused one was not stored, and switching the overlay off does
    // not clear it.
    EXPECT_THAT(b.root().read_file("/board/display/overlay.state"), HasSubstr("window 0 0 480 800\n"));
    board_close(ov);

    int tv = board_open("/dev/composite", O_RDWR);
    TCC_COMPOSITE_START_TYPE pal = {1, COMPOSITE_PAL_M};
    EXPECT_EQ(board_ioctl(tv, TCC_COMPOSITE_IOCTL_START, &pal), -1);
    EXPECT_EQ(errno, EIO);
    // The same request succeeds now, since the injected failure has been used up.
    EXPECT_EQ(board_ioctl(tv, TCC_COMPOSITE_IOCTL_START, &pal), 0);
    EXPECT_THAT(b.root().read_file("/board/display/composite.state"), HasSubstr("running 1\n"));
    EXPECT_THAT(b.root().read_file("/board/display/composite.state"), HasSubstr("standard PAL\n"));
    // 7 is no standard the driver knows, and it is refused in the end request too.
    TCC_COMPOSITE_START_TYPE bad = {1, 7};
    EXPECT_EQ(board_ioctl(tv, TCC_COMPOSITE_IOCTL_END, &bad), -1);
    EXPECT_EQ(errno, EINVAL);
    board_close(tv);
}

// ---------------------------------------------------------------- pictures for a person

TEST(CameraSim, StillsOfBothCamerasWithTheOsdStrip)
{
    // Writes camera_front.png and camera_rear.png (ffmpeg converts the raw
    // pictures) into $CAPTURE_STILLS_DIR, or a temporary folder that is
    // removed.  docs/img's pictures are made with
    //   CAPTURE_STILLS_DIR=$PWD/docs/img build/tests/capture/camera_sim_test
    //       --gtest_filter=CameraSim.StillsOfBothCamerasWithTheOsdStrip
    // (one command line).
    Board b("0 speed kmh=70\n0 car_pass duration=8\n0 motion duration=8\n");
    // Devices 0 and 1 are the front and the rear camera.
    int f = open_video(0), r = open_video(1);
    ASSERT_EQ(start(f, 1920, 1080), 14);
    ASSERT_EQ(start(r, 720, 480), 14);
    // A strip as the overlay draws it: white text bars on black, at y = 1060.
    std::vector<uint8_t> strip((size_t)1800 * 30 * 3 / 2, 128);
    // Luma 0 and chroma 128 make black; the chroma behind the first 1800 * 30 bytes keeps its
    // value.
    std::fill(strip.begin(), strip.begin() + 1800 * 30, 0);
    const char *text = "ZENTRO VARLO260 V1.00.001  20160823-12H34M56S 070KM/H 12.1V MIC ON CH2";
    // Each character gets a cell of 16 pixels, the first at 21 * 16 = 336, with a bar 10 pixels
    // wide in rows 2 to 15. Spaces stay black, and x < 1800 keeps a long text inside the row.
    for (int i = 0; text[i]; i++)
        if (text[i] != ' ')
            for (int y = 2; y < 16; y++)
                for (int x = 16 * i + 3 + 21 * 16; x < 16 * i + 13 + 21 * 16 && x < 1800; x++)
                    strip[(size_t)y * 1800 + x] = ((x + y) % 5) ? 255 : 0;
    // Taken before the strip is set and for the same moment as the picture with it, so the two
    // differ only by the strip.
    sim::Picture plain = picture(0, 4.0);
    camera_osd_t osd = {1, 60, 1060, 1800, 30, strip.data()};
    ASSERT_EQ(board_ioctl(f, VIDIOC_USER_SET_OSD3, &osd), 0);
    sim::Picture front = picture(0, 4.0), rear = picture(1, 4.0);
    board_close(f);
    board_close(r);
    // The frame counter in the bottom right corner stays whole: each of its
    // lit pixels in the picture without the strip is lit with it.
    ASSERT_EQ(front.width, 1920);
    int lit = 0, lost = 0;
    for (int y = 1000; y < 1080; y++)
        for (int x = 1600; x < 1920; x++)
            if (plain.yuv[(size_t)y * 1920 + x] > 200) {
                lit++;
                // A pixel bright without the strip and no longer bright with it is lost, meaning
                // that the strip has covered part of the counter.
                lost += front.yuv[(size_t)y * 1920 + x] <= 200;
            }
    // Makes sure that the counter was found at all; with no lit pixels the check for lost ones
    // would prove nothing.
    EXPECT_GT(lit, 100);
    EXPECT_EQ(lost, 0);

    const char *dir_env = getenv("CAPTURE_STILLS_DIR");
    // An empty variable counts as not set.
    std::string dir = dir_env && *dir_env ? dir_env : b.root().dir() + "/stills";
    std::filesystem::create_directories(dir);
    bool ok = true;
    for (auto [name, pic] : {std::pair<const char *, sim::Picture *>{"front", &front}, {"rear", &rear}}) {
        std::string raw = b.root().dir() + "/" + name + ".yuv", png = dir + "/camera_" + name + ".png";
        FILE *out = fopen(raw.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        fwrite(pic->yuv.data(), 1, pic->yuv.size(), out);
        fclose(out);
        // A real peer reads the raw picture.
        std::string cmd = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(pic->width) +
                          "x" + std::to_string(pic->height) + " -i " + raw + " " + png;
        // ffmpeg is started directly with its arguments, so no shell has to parse the paths. The
        // text in cmd only serves the failure message.
        pid_t pid = fork();
        if (pid == 0) {
            execlp("ffmpeg", "ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                   (std::to_string(pic->width) + "x" + std::to_string(pic->height)).c_str(), "-i", raw.c_str(),
                   png.c_str(), (char *)nullptr);
            // Reached only when ffmpeg could not be started. _exit leaves the child at once,
            // without running the test program's exit handlers a second time.
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) == 127) {
            ok = false;   // no ffmpeg here
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(st), 0) << cmd;
        EXPECT_GT(std::filesystem::file_size(png), 10000u) << png;
    }
    // Decided after the loop, so the checks on the pictures themselves have been made even where
    // ffmpeg is missing.
    if (!ok)
        GTEST_SKIP() << "ffmpeg not found";
}
