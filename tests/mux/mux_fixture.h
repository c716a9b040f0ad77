// mux_fixture.h - the display multiplexer module loaded on a fresh board.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board_testing.h"
#include "qv_mux.h"

// The module's own state, read where no request shows it.
extern "C" {
struct mux_size_t {
    int width, height;
};
struct mux_window_t {
    int enable;
    uint16_t x, y, w, h;
};
extern mux_disp_t mux_disp;
extern int mux_rotation, mux_flip_mode, mux_frame_rate, mux_source;
extern struct mux_size_t lcd, tv;
extern struct mux_window_t full_crop, full_window;
extern int debug_msg;           // atomic_t: one int
extern int mux_output_enable;   // atomic_t
}

class MuxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // "insmod /nand1/driver_files/qv_mux_drv.ko" + params; the exit status.
    int insmod(const std::string &params = "");
    int open_mux();
    // board_ioctl's result, or -errno.
    int request(unsigned long req, void *arg);
    int request_int(unsigned long req, int value);
    int get_int(unsigned long req, int *out);
    std::vector<std::string> log_lines_with(const std::string &text);

    // A planar YUV 4:2:0 picture in simulated memory (region "vpu_dec" or a
    // camera region) and its frame record.
    mux_frame_unit_t picture(int ch, unsigned w, unsigned h, uint32_t phys, uint8_t u = 100, uint8_t v = 200);
    uint8_t *phys(uint32_t addr, size_t len);

    board::testing::ScratchRoot root;
    int fd = -1;
};
