// The tool's test operations: the rate tables and their guards, the change
// records, the defect-pixel scan registers and the menu text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board_testing.h"
#include "hal_isp.h"
#include "sim.h"
#include "vidlink.h"
#include "vidlink_ops.h"

namespace {

using board::testing::ScratchRoot;

TEST(VidlinkRates, LevelTableDividedByTheFrameRatesShare)
{
    struct Case {
        int level, fhd, fps;
        long rate;
    } cases[] = {
        {2, 1, 15, 6144}, {2, 0, 15, 4000}, {0, 1, 30, 8192}, {1, 0, 30, 6000}, {1, 1, 7, 10240 / 4},
        {0, 0, 1, 4000 / 30}, {2, 1, 20, 12288},   // 30 / 20 = 1
        {2, 1, 0, -1}, {2, 1, 31, -1}, {2, 1, -5, -1}, {3, 1, 30, -1}, {-1, 0, 30, -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(vidlink_level_bitrate(c.level, c.fhd, c.fps), c.rate)
            << "level " << c.level << " fhd " << c.fhd << " fps " << c.fps;
    EXPECT_EQ(vidlink_fps_bitrate(10240, 15), 5120);
    EXPECT_EQ(vidlink_fps_bitrate(10240, 0), -1);
    EXPECT_EQ(vidlink_fps_bitrate(10240, 40), -1);
    struct Clock {
        int fps, mode;
    } clocks[] = {{1, 1}, {5, 1}, {6, 0}, {30, 0}};
    for (auto &c : clocks)
        EXPECT_EQ(vidlink_vpu_clock_mode(c.fps), c.mode) << c.fps;
}

TEST(VidlinkRates, ChangeRecordsForTheToolsChannels)
{
    ENC_TEMP_PARAM *t = vidlink_stream_config();
    testing::internal::CaptureStdout();
    vidlink_default_config(t, 1);   // one full-HD camera
    encoder_change_param p;
    ASSERT_EQ(vidlink_build_bitrate_change(2, 15, &p), 0);
    EXPECT_EQ(p.enable[0], 1u);
    EXPECT_EQ(p.fps[0], 15u);
    EXPECT_EQ(p.gop[0], 15u);
    EXPECT_EQ(p.bitrate[0], 6144u);
    EXPECT_EQ(p.max_quant[0], 50u);
    EXPECT_EQ(p.min_quant[0], 24u);
    EXPECT_EQ(p.enable[1], 0u);
    EXPECT_EQ(vidlink_build_bitrate_change(2, 0, &p), -1);

    ASSERT_EQ(vidlink_build_gop_change(10, 0, &p), 0);
    EXPECT_EQ(p.fps[0], 30u);
    EXPECT_EQ(p.gop[0], 10u);
    EXPECT_EQ(p.bitrate[0], 8192u);
    int saved = t->enc_info[0].frameRate;
    t->enc_info[0].frameRate = 0;   // a record without a frame rate: refused, no division
    EXPECT_EQ(vidlink_build_gop_change(10, 0, &p), -1);
    t->enc_info[0].frameRate = saved;

    ASSERT_EQ(vidlink_build_fps_change(10, 9000, 40, 20, &p), 0);
    EXPECT_EQ(p.bitrate[0], 3000u);
    EXPECT_EQ(p.gop[0], 10u);
    EXPECT_EQ(p.max_quant[0], 40u);
    EXPECT_EQ(vidlink_build_fps_change(0, 9000, 40, 20, &p), -1);
    EXPECT_EQ(vidlink_build_fps_change(31, 9000, 40, 20, &p), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("change bitrate(2) => fps:15, gop:15, bitrate:6144"), std::string::npos) << out;
    EXPECT_NE(out.find("Change GOP(10) => fps:30, gop:10, bitrate:8192"), std::string::npos) << out;
}

TEST(VidlinkMenu, TextAsItStands)
{
    std::string m = vidlink_menu_text();
    EXPECT_EQ(m.size(), 731u);
    EXPECT_EQ(m.rfind("=======================\n"), m.size() - 24);
    EXPECT_NE(m.find("\nj, motion on/off\n"), std::string::npos);
    testing::internal::CaptureStdout();
    vidlink_print_menu();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\33[2J\33[1;1H" + m);
}

TEST(VidlinkDpc, ScanStartAndValueThroughTheReceiversRegisters)
{
    ScratchRoot root;
    board::sim::lay_root(root.dir());
    ASSERT_EQ(hal_isp_init(), 1);
    testing::internal::CaptureStdout();
    const std::string regs = "/var/run/qv_trd6150";   // the receiver's registers as the board holds them
    EXPECT_EQ(vidlink_dpc_scan_start(-1), 1);
    EXPECT_NE(root.read_file(regs).find("8 32\n"), std::string::npos) << root.read_file(regs);
    EXPECT_EQ(vidlink_dpc_scan_start(7), 1);
    EXPECT_NE(root.read_file(regs).find("8 7\n"), std::string::npos) << root.read_file(regs);
    EXPECT_EQ(vidlink_dpc_scan_value(), 0x5A);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("TRD6150, get DCP scan value : 0x5a"), std::string::npos) << out;
    EXPECT_EQ(hal_isp_deinit(), 1);
}

}  // namespace
