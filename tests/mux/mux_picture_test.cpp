// A picture for a person: the simulated cameras through the display
// multiplexer onto the LCD, with a GUI over it, written as a PNG
// ($MUX_STILLS_DIR/lcd.png, or into the test's board root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "board.h"
#include "board_testing.h"
#include "png_writer.h"
#include "qv_capture_ioctl.h"
#include "qv_mux.h"
#include "sim.h"
#include "soc_display.h"
#include "standin.h"

namespace sim = board::sim;

namespace {

// Returns a streaming descriptor that the caller must close, or -1 as soon as a step is refused.
// The order is fixed by V4L2: the format is set before buffers are requested, and buffers are
// queued before streaming starts, so that the driver has somewhere to put the first frame.
int start_camera(int d, uint32_t w, uint32_t h)
{
    int fd = board_open(("/dev/video" + std::to_string(d)).c_str(), O_RDWR);
    if (fd < 0)
        return -1;
    v4l2_format32_t f;
    memset(&f, 0, sizeof f);
    f.type = 1;
    f.fmt.pix.width = w;
    f.fmt.pix.height = h;
    f.fmt.pix.pixelformat = QV_V4L2_PIX_FMT_YVU420;
    f.fmt.pix.field = 4;
    // YVU420 stores one full-size luma plane and two quarter-size chroma planes, hence 3/2 bytes a
    // pixel: 640 x 360 gives 345600.
    f.fmt.pix.sizeimage = w * h * 3 / 2;
    v4l2_requestbuffers32_t rb = {8, 1, 1, {0, 0}};
    if (board_ioctl(fd, VIDIOC_S_FMT, &f) < 0 || board_ioctl(fd, VIDIOC_REQBUFS, &rb) < 0)
        return -1;
    // REQBUFS may change the count it was given, so the loop runs to rb.count and not to the 8
    // asked for.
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
    return board_ioctl(fd, VIDIOC_STREAMON, &type) < 0 ? -1 : fd;
}

// Keeps the top 5, 6 and 5 bits. The key colour (86, 87, 87) becomes 10, 21, 10, which packs to
// 0x52AA.
uint16_t rgb565(int r, int g, int b) { return (uint16_t)((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)); }

// A GUI page as the front panel would draw it: the colour key everywhere
// (the video shows through) but a status bar and a button.
void draw_gui(const board::testing::ScratchRoot &root, unsigned w, unsigned h)
{
    // Three pages' worth of key colour. Only the first gets the bar and button, and the yoffset of
    // 0 written below selects it.
    std::vector<uint16_t> page((size_t)w * h * 3, rgb565(86, 87, 87));
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            bool bar = y < 48;
            // With h = 800 the button covers x 20 to 139 and y 710 to 769; its white border is 4
            // pixels wide on each side.
            bool button = x >= 20 && x < 140 && y >= h - 90 && y < h - 30;
            if (bar)
                page[(size_t)y * w + x] = rgb565(20, 40, 110);
            else if (button)
                page[(size_t)y * w + x] = (x < 24 || x >= 136 || y < h - 86 || y >= h - 34) ? rgb565(250, 250, 250)
                                                                                             : rgb565(200, 30, 30);
        }
    std::ofstream(root.host("/board/display/fb0.raw"), std::ios::binary)
        .write(reinterpret_cast<const char *>(page.data()), (std::streamsize)(page.size() * 2));
    // The key here must stay the same colour as the page fill above, or the video would be hidden
    // behind the page.
    std::ofstream(root.host("/board/display/fb0.state")) << "colorkey 86 87 87\nyoffset 0\n";
}

// Standard deviation of the green channel over a half-open rectangle: 0 for a flat colour, larger
// the more detail there is. The rectangle must hold at least one pixel, since the sums are divided
// by n.
double spread(const std::vector<uint8_t> &px, unsigned w, unsigned x0, unsigned y0, unsigned x1, unsigned y1)
{
    double sum = 0, sq = 0;
    int n = 0;
    for (unsigned y = y0; y < y1; y++)
        for (unsigned x = x0; x < x1; x++) {
            double v = px[((size_t)y * w + x) * 3 + 1];
            sum += v;
            sq += v * v;
            n++;
        }
    double mean = sum / n;
    // Rounding can leave the variance of a flat area slightly below zero, and its square root
    // would be NaN.
    return std::sqrt(std::max(0.0, sq / n - mean * mean));
}

}  // namespace

TEST(MuxPicture, CamerasComposedOnTheLcdAsAPng)
{
    board::testing::ScratchRoot root;
    sim::lay_root(root.dir());
    kstandin::soc::reset_display_blocks();
    for (const char *m : {"qv_sensor_front_PO2210N_drv.ko", "qv_sensor_rear_HM0435_drv.ko", "qv_capture1_drv.ko",
                          "qv_capture2_drv.ko", "qv_mux_drv.ko"})
        ASSERT_EQ(WEXITSTATUS(board_system(("insmod /nand1/driver_files/" + std::string(m)).c_str())), 0) << m;
    draw_gui(root, 480, 800);

    int mux = board_open("/dev/qv_mux", O_RDWR);
    ASSERT_GE(mux, 0);
    display_size_t lcd{0, 0, 800, 480};
    mux_disp_t pip{MUX_DISP_MODE_PIP, QV_MUX_CH_FRONT, QV_MUX_CH_REAR, 0, 480, 0, 320, 240};
    int on = 1;
    ASSERT_EQ(board_ioctl(mux, IOCTL_SET_MUX_LCD_RES, &lcd), 0);
    ASSERT_EQ(board_ioctl(mux, IOCTL_SET_MUX_DISP, &pip), 0);
    ASSERT_EQ(board_ioctl(mux, IOCTL_SET_MUX_LCD_ONOFF, &on), 0);
    ASSERT_EQ(board_ioctl(mux, IOCTL_SET_MUX_LIVE, nullptr), 0);
    ASSERT_EQ(board_ioctl(mux, IOCTL_SET_MUX_DISP_ONOFF, &on), 0);
    int front = start_camera(2, 640, 360), rear = start_camera(1, 720, 480);
    ASSERT_GE(front, 0);
    ASSERT_GE(rear, 0);
    // Both cameras' pictures reach the panel within a few frames, and the
    // board's file of what the LCD shows (written at a vsync).
    auto both_pictures = [](const std::vector<uint8_t> &px, unsigned w, unsigned h) {
        return w == 480 && h == 800 && px.size() == (size_t)w * h * 3 && spread(px, w, 60, 60, 200, 400) > 8.0 &&
               spread(px, w, 260, 500, 470, 780) > 8.0;
    };
    auto lcd_file = [&](unsigned *fw, unsigned *fh) {
        std::ifstream in(root.host("/board/display/lcd.ppm"), std::ios::binary);
        std::string magic;
        unsigned maxval = 0;
        std::vector<uint8_t> px;
        if (!(in >> magic >> *fw >> *fh >> maxval) || magic != "P6")
            return px;
        in.get();
        px.resize((size_t)*fw * *fh * 3);
        if (!in.read(reinterpret_cast<char *>(px.data()), (std::streamsize)px.size()))
            px.clear();
        return px;
    };
    unsigned w = 0, h = 0;
    std::vector<uint8_t> px;
    board::testing::wait_until(
        [&] {
            px = kstandin::soc::render_display(0, &w, &h);
            unsigned fw = 0, fh = 0;
            std::vector<uint8_t> file = lcd_file(&fw, &fh);
            return both_pictures(px, w, h) && both_pictures(file, fw, fh);
        },
        30, 50);
    ASSERT_EQ(w, 480u);
    ASSERT_EQ(h, 800u);
    // the front picture fills the panel (turned), the rear one its window,
    // the GUI's bar and button lie over both where the key colour is not
    EXPECT_GT(spread(px, w, 60, 60, 200, 400), 8.0) << "a picture, not a flat colour";
    EXPECT_GT(spread(px, w, 260, 500, 470, 780), 8.0) << "the rear window";
    const uint8_t *bar = &px[(10 * w + 240) * 3];
    EXPECT_NEAR(bar[2], 107, 3);
    EXPECT_LT(bar[0], 30);
    const uint8_t *button = &px[((h - 60) * w + 80) * 3];
    EXPECT_GT(button[0], 190);
    EXPECT_LT(button[1], 40);

    const char *dir_env = getenv("MUX_STILLS_DIR");
    std::string dir = dir_env && *dir_env ? dir_env : root.dir() + "/stills";
    std::filesystem::create_directories(dir);
    std::string err;
    ASSERT_TRUE(kstandin::png::write_png(dir + "/lcd.png", px.data(), w, h, &err)) << err;
    EXPECT_GT(std::filesystem::file_size(dir + "/lcd.png"), 20000u);

    // The board keeps what the LCD shows in a file; the tool makes a PNG of it.
    ASSERT_TRUE(std::filesystem::exists(root.host("/board/display/lcd.ppm")));
    std::string out = dir + "/lcd_tool.png";
    pid_t pid = fork();
    if (pid == 0) {
        execl(DISPLAY_PNG_TOOL, "display_png", root.dir().c_str(), "lcd", out.c_str(), (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_GT(std::filesystem::file_size(out), 20000u);

    board_close(front);
    board_close(rear);
    board_close(mux);
    sim::unload_all_drivers();
    EXPECT_TRUE(kstandin::violations().empty());
}
