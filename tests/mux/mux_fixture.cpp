#include "mux_fixture.h"

#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <sys/wait.h>

#include "board.h"
#include "sim.h"
#include "soc.h"
#include "soc_display.h"
#include "standin.h"

void MuxTest::SetUp()
{
    root.write_file("/nand1/driver_files/qv_mux_drv.ko", "");
    kstandin::log_clear();
    kstandin::clear_violations();
    kstandin::clear_failures();
    kstandin::soc::reset_display_blocks();
}

void MuxTest::TearDown()
{
    if (fd >= 0)
        board_close(fd);
    board::sim::unload_all_drivers();
    kstandin::clear_failures();
    auto v = kstandin::violations();
    std::string all;
    for (auto &s : v)
        all += s + "\n";
    EXPECT_TRUE(v.empty()) << all;
}

int MuxTest::insmod(const std::string &params)
{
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
