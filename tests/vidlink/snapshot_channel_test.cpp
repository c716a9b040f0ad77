// A channel's snapshot from the multiplexer's mapped area: the software
// encoder's file from the channel's own slot, the size held to the slot,
// the switch and the flag choosing the encoder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "board_testing.h"
#include "hal_display.h"
#include "hal_jpeg.h"
#include "hal_snapshot_channel.h"
#include "qv_mux.h"
#include "v4l2.h"

namespace {

constexpr time_t kWhen = 1393999628;   // 2014-03-05 06:07:08 UTC

class SnapshotChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_snapshot_channel_reset_state();
        hal_snapshot_set_time(kWhen);
        root_.write_file("/mnt/SD0/.keep", "");
        // Slot 0 black, slot 1 mid grey.
        std::fill(area_.begin() + HAL_SNAPSHOT_SLOT_SIZE, area_.end(), 128);
        psnapshot_buf = area_.data();
    }
    void TearDown() override
    {
        psnapshot_buf = nullptr;
        hal_snapshot_channel_reset_state();
    }
    bool exists(const std::string &name)
    {
        struct stat st;
        return stat(root_.host("/mnt/SD0/snapshot/" + name).c_str(), &st) == 0;
    }
    std::vector<unsigned char> area_ = std::vector<unsigned char>(QV_MUX_AREA_SIZE, 0);
    board::testing::ScratchRoot root_;
};

TEST_F(SnapshotChannel, SoftwareChoiceSizeAndSlot)
{
    struct Case {
        int channel, w, h, switch_on, result;
        bool file;
    } cases[] = {
        {1, 1280, 720, 1, 1, true},     // large frame: software
        {0, 1920, 1080, 1, 1, true},    // the largest 4:2:0 frame of a slot
        {0, 2560, 1440, 1, 0, false},   // larger than its slot: refused
        {1, 0, 720, 1, 0, false},
        {0, 640, 480, 1, 1, false},     // small: the JPU (not ready here, no file)
        {1, 1280, 720, 0, 1, false},    // switch off: the JPU
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel << " " << c.w << "x" << c.h << " sw " << c.switch_on);
        hal_snapshot_channel_reset_state();
        hal_snapshot_set_sw_jpeg(c.switch_on);
        EXPECT_EQ(hal_snapshot_get_sw_jpeg(), c.switch_on);
        const std::string name = "ch" + std::to_string(c.channel + 1) + "_0000_20140305_060708_000_0_S.jpg";
        std::remove(root_.host("/mnt/SD0/snapshot/" + name).c_str());
        testing::internal::CaptureStdout();
        EXPECT_EQ(hal_snapshot_capture_channel(c.channel, 1, c.w, c.h, nullptr), c.result);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(exists(name), c.file);
    }
}

TEST_F(SnapshotChannel, TheFrameComesFromTheChannelsSlot)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(hal_snapshot_capture_channel_sw(3, 1, 640, 480, nullptr, 1), 1);   // slot 1
    ASSERT_EQ(hal_snapshot_capture_channel_sw(2, 1, 640, 480, nullptr, 1), 1);   // slot 0
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("sw jepg>>> channel : 3, w:640, h:480"), std::string::npos) << out;
    struct Case {
        int channel, luma;
    } cases[] = {{3, 128}, {2, 0}};
    for (auto &c : cases) {
        int w = 0, h = 0;
        const std::string path = "/mnt/SD0/snapshot/ch" + std::to_string(c.channel + 1) + "_0000_20140305_060708_000_0_S.jpg";
        unsigned char *yuv = hal_jpeg_read_file(path.c_str(), &w, &h);
        ASSERT_NE(yuv, nullptr) << path;
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
        EXPECT_NEAR(yuv[240 * 640 + 320], c.luma, 3) << path;
        free(yuv);
    }
}

}  // namespace
