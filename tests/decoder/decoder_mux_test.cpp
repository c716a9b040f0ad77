// Playback pictures through the display multiplexer module: frames pushed
// through the decoder's hardware layer are decoded within their push,
// composed onto the LCD from the decoder's output buffers, and the pushes
// are held to the display's pace by the multiplexer's own throttle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "avi_test_util.h"
#include "board.h"
#include "hal_decoder.h"
#include "mux_fixture.h"
#include "sim.h"
#include "soc.h"
#include "vpu_sim.h"

namespace {

class DecoderMux : public MuxTest {
protected:
    void SetUp() override
    {
        MuxTest::SetUp();
        for (const char *m : {"vpu_manager.ko", "vpu_decoder.ko"})
            root.write_file(std::string("/nand1/driver_files/") + m, "module");
    }
    void TearDown() override
    {
        hal_decoder_close_devices();
        MuxTest::TearDown();
    }
};

}  // namespace

TEST_F(DecoderMux, DecodedPicturesAreComposedAndThePushesKeepTheDisplaysPace)
{
    ASSERT_EQ(WEXITSTATUS(board_system("insmod /nand1/driver_files/vpu_manager.ko")), 0);
    ASSERT_EQ(WEXITSTATUS(board_system("insmod /nand1/driver_files/vpu_decoder.ko")), 0);
    ASSERT_EQ(insmod(), 0);
    ASSERT_GE(open_mux(), 0);
    display_size_t lcd_size{0, 0, 800, 480};
    ASSERT_EQ(request(IOCTL_SET_MUX_LCD_RES, &lcd_size), 0);
    ASSERT_EQ(request(IOCTL_SET_MUX_DEC, nullptr), 0);
    ASSERT_EQ(request_int(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);
    ASSERT_EQ(request_int(IOCTL_SET_MUX_DISP_ONOFF, 1), 0);
    const int fps = 30;
    ASSERT_EQ(request_int(IOCTL_SET_MUX_FPS, fps), 0);

    const avitest::Clip &clip = avitest::h264_clip(320, 240, 60, 30);
    ASSERT_EQ(hal_decoder_set_start(), 0);
    auto t0 = std::chrono::steady_clock::now();
    for (auto &u : clip.units)
        ASSERT_EQ(hal_decoder_write_data(u.data(), (int)u.size(), 0), 1);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    auto st = board::sim::vpu::decoder_stats();
    EXPECT_EQ(st.pictures, clip.units.size());
    EXPECT_EQ(st.errors, 0u);
    // Nothing but the multiplexer holds the pushes back: at most a few sets
    // wait in its ring, the rest go at the display's rate.
    EXPECT_GE(took, (double)(clip.units.size() - 10) / fps * 0.8) << "pushes not held to the display";

    // The pictures on the LCD come from the decoder's output buffers.
    const soc_region_t *dec = soc_region("vpu_dec");
    ASSERT_TRUE(wait_until([&] {
        for (auto &c : scaler_calls_to(800, 480))
            if (c.src_w == 320 && c.src_h == 240 && c.src_y >= dec->base + VPU_DEC_BITSTREAM_SIZE &&
                c.src_y < dec->base + dec->size)
                return true;
        return false;
    }));
    size_t composed = 0;
    for (auto &c : scaler_calls_to(800, 480))
        if (c.src_w == 320 && c.src_h == 240 && c.ok)
            composed++;
    EXPECT_GE(composed, clip.units.size() / 2);
}
