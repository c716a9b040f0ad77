#include "mux_fixture.h"

#include <errno.h>
#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <sys/wait.h>

#include "board.h"
#include "sim.h"
#include "soc.h"
#include "soc_display.h"
#include "standin.h"

void MuxTest::SetUp()
{
    // insmod below names this path, so the file has to exist, though it is empty.
    root.write_file("/nand1/driver_files/qv_mux_drv.ko", "");
    kstandin::log_clear();
    kstandin::clear_violations();
    kstandin::clear_failures();
    kstandin::soc::reset_display_blocks();
}

void MuxTest::TearDown()
{
    // Closed before the unload, so the module is not removed under an open descriptor; fd is still
    // -1 if the test never opened the node.
    if (fd >= 0)
        board_close(fd);
    board::sim::unload_all_drivers();
    kstandin::clear_failures();
    // Read after the unload, so that anything the module's exit leaves behind is included.
    auto v = kstandin::violations();
    std::string all;
    for (auto &s : v)
        all += s + "\n";
    EXPECT_TRUE(v.empty()) << all;
}

int MuxTest::insmod(const std::string &params)
{
    // params is appended directly to the file name and so has to begin with a space. The shell's
    // wait status is reduced to the exit status.
    return WEXITSTATUS(board_system(("insmod /nand1/driver_files/qv_mux_drv.ko" + params).c_str()));
}

int MuxTest::open_mux()
{
    fd = board_open("/dev/qv_mux", O_RDWR);
    return fd;
}

int MuxTest::request(unsigned long req, void *arg)
{
    int r = board_ioctl(fd, req, arg);
    return r < 0 ? -errno : r;
}

// The driver gets the address of the by-value copy, so an answer written there is lost; get_int is
// for requests that answer.
int MuxTest::request_int(unsigned long req, int value) { return request(req, &value); }

int MuxTest::get_int(unsigned long req, int *out)
{
    *out = -1;
    return request(req, out);
}

std::vector<std::string> MuxTest::log_lines_with(const std::string &text)
{
    std::vector<std::string> out;
    for (auto &l : kstandin::log_lines())
        if (l.text.find(text) != std::string::npos)
            out.push_back(l.text);
    return out;
}

uint8_t *MuxTest::phys(uint32_t addr, size_t len) { return static_cast<uint8_t *>(soc_phys_to_virt(addr, len)); }

mux_frame_unit_t MuxTest::picture(int ch, unsigned w, unsigned h, uint32_t at, uint8_t u, uint8_t v)
{
    uint8_t *p = phys(at, w * h * 3 / 2);
    // A diagonal ramp that wraps at 256, so each luma byte reveals its position. At 320 x 240 the
    // planes start at 0, 76800 and 96000.
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++)
            p[y * w + x] = (uint8_t)(x + y);
    memset(p + w * h, u, w * h / 4);
    memset(p + w * h + w * h / 4, v, w * h / 4);
    mux_frame_unit_t f{};
    f.ch = ch;
    f.buf[0] = at;
    f.buf[1] = at + w * h;
    f.buf[2] = at + w * h + w * h / 4;
    f.width = w;
    f.height = h;
    return f;
}

mux_frame_unit_t MuxTest::solid(int ch, unsigned w, unsigned h, uint32_t at, uint8_t y, uint8_t u, uint8_t v)
{
    uint8_t *p = phys(at, w * h * 3 / 2);
    memset(p, y, w * h);
    memset(p + w * h, u, w * h / 4);
    memset(p + w * h + w * h / 4, v, w * h / 4);
    mux_frame_unit_t f{};
    f.ch = ch;
    f.buf[0] = at;
    f.buf[1] = at + w * h;
    f.buf[2] = at + w * h + w * h / 4;
    f.width = w;
    f.height = h;
    return f;
}

void MuxTest::push(const mux_frame_unit_t &f)
{
    if (f.ch == 0)
        soc_push_frame_from_task(&fcn_tcc_dec_push, &f);
    else
        soc_push_frame(f.ch == 1 ? &fcn_tcc_live_push1 : f.ch == 2 ? &fcn_tcc_live_push2 : &fcn_tcc_live_push3, &f);
}

std::vector<MuxTest::ScalerCall> MuxTest::scaler_calls()
{
    std::vector<ScalerCall> out;
    for (auto &l : root.trace()) {
        if (l.node != "scaler")
            continue;
        ScalerCall c;
        unsigned fmt1, fmt2, su, sv, du, dv;
        // Only a line with all 20 fields counts as a scaling request; other lines of the scaler
        // node are skipped. A traced result of "0" marks success.
        if (sscanf(l.argument.c_str(),
                   "src Y=0x%x U=0x%x V=0x%x fmt %u %ux%u win(%u,%u,%u,%u) -> dst Y=0x%x U=0x%x V=0x%x fmt %u %ux%u "
                   "win(%u,%u,%u,%u)",
                   &c.src_y, &su, &sv, &fmt1, &c.src_w, &c.src_h, &c.sl, &c.st, &c.sr, &c.sb, &c.dst_y, &du, &dv, &fmt2,
                   &c.dst_w, &c.dst_h, &c.dl, &c.dt, &c.dr, &c.db) == 20) {
            c.ok = l.result == "0";
            out.push_back(c);
        }
    }
    return out;
}

std::vector<MuxTest::ScalerCall> MuxTest::scaler_calls_to(uint32_t w, uint32_t h)
{
    std::vector<ScalerCall> out;
    for (auto &c : scaler_calls())
        if (c.dst_w == w && c.dst_h == h)
            out.push_back(c);
    return out;
}

int MuxTest::g2d_calls(const std::string &text)
{
    int n = 0;
    // Matches part of the argument, so a short text such as "src" counts several kinds of request.
    for (auto &l : root.trace())
        if (l.node == "g2d" && l.argument.find(text) != std::string::npos)
            n++;
    return n;
}

void MuxTest::lcd_live(uint8_t mode, uint8_t full_ch, uint8_t pip_ch)
{
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(insmod(), 0);
    ASSERT_GE(open_mux(), 0);
    display_size_t lcd_size{0, 0, 800, 480};
    ASSERT_EQ(request(IOCTL_SET_MUX_LCD_RES, &lcd_size), 0);
    mux_disp_t d{mode, full_ch, pip_ch, 0, 480, 0, 320, 240};
    ASSERT_EQ(request(IOCTL_SET_MUX_DISP, &d), 0);
    ASSERT_EQ(request_int(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);
    ASSERT_EQ(request(IOCTL_SET_MUX_LIVE, nullptr), 0);
    ASSERT_EQ(request_int(IOCTL_SET_MUX_DISP_ONOFF, 1), 0);
}

bool wait_until(const std::function<bool()> &cond, double timeout_s, int poll_ms)
{
    return board::testing::wait_until(cond, timeout_s, poll_ms);
}
