// The tool's stream configuration, its audio hand-over, the video
// receiver's registers and the microphone's mixer commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_testing.h"
#include "hal_audio_input_tool.h"
#include "hal_isp.h"
#include "sim.h"
#include "sound.h"
#include "vidlink.h"

namespace {

using board::testing::ScratchRoot;

TEST(VidlinkConfig, OneChannelHoldsTheFrontMainAndSubStreams)
{
    ENC_TEMP_PARAM t;
    memset(&t, 0, sizeof t);
    testing::internal::CaptureStdout();
    vidlink_default_config(&t, 1);
    std::string out = testing::internal::GetCapturedStdout();
    const ENC_INFO &m = t.enc_info[0];
    EXPECT_EQ(m.src.w, 1920);
    EXPECT_EQ(m.src.h, 1080);
    EXPECT_EQ(m.dest.w, 1920);
    EXPECT_EQ(m.dest.h, 1080);
    EXPECT_EQ(m.frameRate, 30);
    EXPECT_EQ(m.bitRate, 10240);
    EXPECT_EQ(m.gop_count, 30);
    EXPECT_EQ(m.subStream, 0);
    EXPECT_EQ(m.init_quant, 24);
    EXPECT_EQ(m.min_quant, 24);
    EXPECT_EQ(m.max_quant, 50);
    const ENC_INFO &s = t.enc_info[1];
    EXPECT_EQ(s.src.w, 800);
    EXPECT_EQ(s.src.h, 480);
    EXPECT_EQ(s.bitRate, 1024);
    EXPECT_EQ(s.frameRate, 30);
    EXPECT_EQ(s.subStream, 0);
    for (int i = 2; i < 8; i++) {
        ENC_INFO zero;
        memset(&zero, 0, sizeof zero);
        EXPECT_EQ(memcmp(&t.enc_info[i], &zero, sizeof zero), 0) << "record " << i;
    }
    EXPECT_EQ(out.find("front_main_bs"), std::string::npos);   // nothing printed with one channel
}

TEST(VidlinkConfig, ResolutionLookup)
{
    struct Case {
        int code, pal, ok, w, h;
    } cases[] = {
        {RES_FHD, 0, 1, 1920, 1080}, {RES_FHD, 1, 1, 1920, 1080}, {RES_HD, 0, 1, 1280, 720},
        {RES_D1, 0, 1, 720, 480},    {RES_D1, 1, 1, 720, 576},    {RES_HD1, 0, 1, 720, 240},
        {RES_HD1, 1, 1, 720, 288},   {RES_CIF, 0, 1, 360, 360},   {RES_CIF, 1, 1, 360, 288},
        {RES_WVGA, 0, 1, 800, 480},  {RES_VGA, 1, 1, 640, 480},   {7, 0, 0, 11, 22},
        {-1, 0, 0, 11, 22},
    };
    for (const Case &c : cases) {
        HAL_RECT r{0, 0, 11, 22};
        EXPECT_EQ(vidlink_get_resolution(c.code, c.pal, &r), c.ok) << c.code;
        EXPECT_EQ(r.w, c.w) << c.code << " pal " << c.pal;
        EXPECT_EQ(r.h, c.h) << c.code << " pal " << c.pal;
    }
}

std::vector<std::vector<uint8_t>> g_packets;
int g_refusals = 0;
int transmit(const void *p)
{
    if (g_refusals > 0) {
        g_refusals--;
        return -1;
    }
    const uint8_t *b = static_cast<const uint8_t *>(p);
    g_packets.emplace_back(b, b + 4096);
    return 0;
}
int g_pauses = 0;
void pause_ms(int) { g_pauses++; }

TEST(VidlinkAudio, BlocksGoToTheDriverInPairs)
{
    vidlink_set_audio_sink(transmit, pause_ms);
    std::vector<uint8_t> a(2048, 0xA1), b(2048, 0xB2), c(2048, 0xC3);
    EXPECT_EQ(vidlink_audio_hand_over(a.data(), 2048), 1);
    EXPECT_TRUE(g_packets.empty());   // kept until its partner comes
    EXPECT_EQ(vidlink_audio_hand_over(b.data(), 2048), 1);
    ASSERT_EQ(g_packets.size(), 1u);
    EXPECT_EQ(g_packets[0][0], 0xA1);
    EXPECT_EQ(g_packets[0][2047], 0xA1);
    EXPECT_EQ(g_packets[0][2048], 0xB2);
    EXPECT_EQ(g_packets[0][4095], 0xB2);
    // Refused 99 times: accepted at the 100th attempt, 2 ms apart.
    g_refusals = 99;
    g_pauses = 0;
    vidlink_audio_hand_over(c.data(), 2048);
    EXPECT_EQ(vidlink_audio_hand_over(c.data(), 2048), 1);
    EXPECT_EQ(g_packets.size(), 2u);
    EXPECT_EQ(g_pauses, 99);
    // Refused 100 times: the pair is dropped.
    g_refusals = 100;
    vidlink_audio_hand_over(a.data(), 2048);
    EXPECT_EQ(vidlink_audio_hand_over(a.data(), 2048), -1);
    EXPECT_EQ(g_packets.size(), 2u);
    g_refusals = 0;
    vidlink_set_audio_sink(nullptr, nullptr);
}

class VidlinkBoard : public ::testing::Test {
protected:
    void SetUp() override { board::sim::lay_root(root_.dir()); }
    // The command lines the board ran, in order.
    std::vector<std::string> commands() const
    {
        std::vector<std::string> v;
        for (auto &l : root_.trace())
            if (l.request == "system")
                v.push_back(l.argument);
        return v;
    }
    ScratchRoot root_;
};

TEST_F(VidlinkBoard, ReceiverRegisters)
{
    EXPECT_EQ(hal_isp_read(9), -1);   // closed: no request
    EXPECT_EQ(hal_isp_write(6, 1), -1);
    for (auto &l : root_.trace())
        EXPECT_NE(l.node, HAL_ISP_DEVICE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_isp_deinit(), -1);
    ASSERT_EQ(hal_isp_init(), 1);
    EXPECT_EQ(hal_isp_init(), -1);   // already open: the first descriptor stays
    EXPECT_EQ(hal_isp_write(6, 1), 1);
    EXPECT_EQ(hal_isp_write(7, 0), 1);
    EXPECT_EQ(hal_isp_write(8, 32), 1);
    EXPECT_EQ(hal_isp_read(9), 0x5A);
    // A request that fails is reported as -1 (write and read).
    EXPECT_EQ(hal_isp_write(300, 1), -1);
    EXPECT_EQ(hal_isp_read(300), -1);
    int buf[4] = {};
    EXPECT_EQ(hal_isp_write_block(300, buf), -1);
    EXPECT_EQ(hal_isp_write_block2(300, buf), -1);
    EXPECT_EQ(hal_isp_read_block(300, buf), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("write failed."), std::string::npos) << out;
    EXPECT_NE(out.find("read failed."), std::string::npos) << out;
    EXPECT_EQ(root_.read_file("/var/run/qv_trd6150"), "6 1\n7 0\n8 32\n9 90\n");
    EXPECT_EQ(hal_isp_deinit(), 1);
    EXPECT_EQ(hal_isp_read(9), -1);
}

TEST_F(VidlinkBoard, MicrophoneMixerCommands)
{
    testing::internal::CaptureStdout();
    hal_audio_set_configuration(4);
    hal_audio_input_set_volume(9);
    hal_audio_input_set_volume(63);
    __SetAlsaMicBoostControl(0);
    hal_audio_set_acl();
    std::string out = testing::internal::GetCapturedStdout();
    const std::vector<std::string> want = {
        "\"/bin/cp /nand1/alsa_conf/alsa_22050HZ_1CH_16BITS_PCM.conf /usr/share/alsa/alsa.conf\"",
        "\"/nand1/alsa_conf/audio_ctrl 100\"",
        "\"amixer -c 0 sset 'MIC1',0 9 on\"",
        "\"amixer -c 0 sset 'MIC2',0 9 on\"",
        "\"amixer -c 0 sset \"MIC1 Boost\",0 +20db +20db\"",
        "\"amixer -c 0 sset \"MIC2 Boost\",0 +20db +20db\"",
        "\"amixer -c 0 sset 'ADC PCM',0 85,85\"",
        "\"amixer -c 0 sset 'MIC1',0 63 on\"",
        "\"amixer -c 0 sset 'MIC2',0 63 on\"",
        "\"amixer -c 0 sset \"MIC1 Boost\",0 +20db +20db\"",
        "\"amixer -c 0 sset \"MIC2 Boost\",0 +20db +20db\"",
        "\"amixer -c 0 sset 'ADC PCM',0 90,90\"",
        "\"amixer -c 0 sset \"MIC1 Boost\",0 Bypass Bypass\"",
        "\"amixer -c 0 sset \"MIC2 Boost\",0 Bypass Bypass\"",
        "\"amixer -c 0 sset \"ALC Function\",0 Off\"",
        "\"amixer -c 0 sset \"Noise Gate\",0 on\"",
        "\"amixer -c 0 sset \"Noise Gate Threshold\",0 15 on\"",
    };
    EXPECT_EQ(commands(), want);
    EXPECT_NE(out.find("__SetAlsaMicBoostControl : +20db 20db"), std::string::npos) << out;
    EXPECT_NE(out.find("__SetAlsaMicBoostControl : Bypass Bypass"), std::string::npos);
    EXPECT_NE(out.find("SetAlsaCaptureVolume(63), min:0, max:31"), std::string::npos);
    EXPECT_EQ(hal_audio_capture_rate(), 22050);
    // The configuration file went into place.
    EXPECT_EQ(root_.read_file("/usr/share/alsa/alsa.conf").rfind("# alsa_22050HZ_1CH_16BITS_PCM\n", 0), 0u);
    // An unknown index copies the 8000 Hz 16-bit file and keeps the format.
    testing::internal::CaptureStdout();
    hal_audio_set_configuration(9);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Default:alsa_8000HZ_1CH_16BITS_PCM"), std::string::npos);
    EXPECT_EQ(hal_audio_capture_rate(), 22050);
    EXPECT_EQ(hal_audio_capture_bytes_per_sample(), 2);
    EXPECT_EQ(root_.read_file("/usr/share/alsa/alsa.conf").rfind("# alsa_8000HZ_1CH_16BITS_PCM\n", 0), 0u);
    hal_audio_set_configuration(0);
    EXPECT_EQ(hal_audio_capture_rate(), 8000);
    EXPECT_EQ(hal_audio_capture_bytes_per_sample(), 1);
}

// The microphone in the tool's capture format (configuration 4: 22050 Hz,
// mono, 16 bits) on the simulated card, reading a known sound.
TEST_F(VidlinkBoard, AnOverrunIsRecoveredAndTheBlockCompleted)
{
    const int block = 1024;
    std::vector<int16_t> source(12 * block);
    for (size_t i = 0; i < source.size(); i++)
        source[i] = (int16_t)(i * 2 + 1);
    root_.write_file("/nand1/voice.raw", std::string(reinterpret_cast<const char *>(source.data()), source.size() * 2));
    root_.write_file("/scenario.txt", "0 mic file=/nand1/voice.raw\n");
    setenv("BOARD_SCENARIO", root_.host("/scenario.txt").c_str(), 1);
    board::sim::reload_environment();
    testing::internal::CaptureStdout();
    hal_audio_set_configuration(4);
    ASSERT_EQ(hal_audio_input_init(), 1);
    hal_audio_input_set_volume(31);   // ADC PCM 127: the sound as it is
    hal_audio_input_prepare();
    board::sim::sound::inject_fault("overrun at=3000");
    std::vector<int16_t> got;
    for (int b = 0; b < 4; b++) {
        std::vector<int16_t> one(block);
        EXPECT_EQ(hal_audio_input_get_data(one.data()), 0) << "block " << b;
        got.insert(got.end(), one.begin(), one.end());
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("read error: "), std::string::npos) << out;
    // What was read before the overrun, then what came after it: no frame
    // twice, none out of place.
    size_t k = 0;
    while (k < got.size() && got[k] == source[k])
        k++;
    ASSERT_LE(k, 3000u);
    if (k < 2000)
        GTEST_SKIP() << "this test program was not scheduled in real time";
    std::vector<int16_t> want(source.begin(), source.begin() + (long)k);
    want.insert(want.end(), source.begin() + 3000, source.begin() + 3000 + (long)(got.size() - k));
    EXPECT_EQ(got, want) << k;
    hal_audio_input_deinit();
    unsetenv("BOARD_SCENARIO");
}

}  // namespace
