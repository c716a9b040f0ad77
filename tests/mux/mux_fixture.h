// mux_fixture.h - the display multiplexer module loaded on a fresh board.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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

    // A picture of one colour (Y, U, V) and its record.
    mux_frame_unit_t solid(int ch, unsigned w, unsigned h, uint32_t phys, uint8_t y, uint8_t u = 128,
                           uint8_t v = 128);
    // Hands a frame to the capture hook of its channel (1 rear, 2 front) in
    // interrupt context, or to the decoder's (channel 0) in task context.
    void push(const mux_frame_unit_t &f);

    // The scaler requests traced so far.
    struct ScalerCall {
        uint32_t src_y = 0, src_w = 0, src_h = 0, sl = 0, st = 0, sr = 0, sb = 0;
        uint32_t dst_y = 0, dst_w = 0, dst_h = 0, dl = 0, dt = 0, dr = 0, db = 0;
        bool ok = false;
    };
    std::vector<ScalerCall> scaler_calls();
    // Those writing a picture of w x h (a composition onto the output).
    std::vector<ScalerCall> scaler_calls_to(uint32_t w, uint32_t h);
    int g2d_calls(const std::string &text);

    // The LCD on, live source, output on; layout FULL on full_ch (or PIP).
    void lcd_live(uint8_t mode, uint8_t full_ch, uint8_t pip_ch);

    board::testing::ScratchRoot root;
    int fd = -1;
};

// Waits for a condition that is to come, asking it every poll_ms; the bound
// leaves room for a loaded machine (it is reached only when the condition
// never comes).  A costly condition (one that reads the trace) asks seldom.
bool wait_until(const std::function<bool()> &cond, double timeout_s = 30, int poll_ms = 2);
