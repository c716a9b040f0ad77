// The decoder's hardware layer over the simulated VPU decoder: the requests
// it sends (read back from the board trace), the pictures the decoder hands
// to the display multiplexer's decoder hook (checked against ffmpeg's own
// decode of the same stream), and damaged input.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "avi_test_util.h"
#include "board.h"
#include "board_testing.h"
#include "h264_enc.h"
#include "hal_decoder.h"
#include "qv_mux.h"
#include "sim.h"
#include "soc.h"
#include "vpu_sim.h"

using avitest::Bytes;
using board::testing::ScratchRoot;
namespace sim = board::sim;
namespace fs = std::filesystem;

namespace {

// A picture as the decoder hook received it: planar 4:2:0 copied out of
// simulated physical memory at the record's addresses.
struct Picture {
    int width = 0, height = 0;
    Bytes yuv;
};

std::mutex g_mu;
std::vector<Picture> g_pictures;
std::vector<int32_t> g_channels;

void capture_hook(const void *frame_unit)
{
    const auto *u = static_cast<const mux_frame_unit_t *>(frame_unit);
    Picture p;
    p.width = (int)u->width;
    p.height = (int)u->height;
    size_t ys = (size_t)p.width * p.height, cs = (size_t)(p.width / 2) * (p.height / 2);
    const uint8_t *y = static_cast<const uint8_t *>(soc_phys_to_virt(u->buf[0], ys));
    const uint8_t *cb = static_cast<const uint8_t *>(soc_phys_to_virt(u->buf[1], cs));
    const uint8_t *cr = static_cast<const uint8_t *>(soc_phys_to_virt(u->buf[2], cs));
    if (y && cb && cr) {
        p.yuv.insert(p.yuv.end(), y, y + ys);
        p.yuv.insert(p.yuv.end(), cb, cb + cs);
        p.yuv.insert(p.yuv.end(), cr, cr + cs);
    }
    std::lock_guard<std::mutex> g(g_mu);
    g_pictures.push_back(std::move(p));
    g_channels.push_back(u->ch);
}

double psnr(const uint8_t *a, const uint8_t *b, size_t n)
{
    double se = 0;
    for (size_t i = 0; i < n; i++) {
        double d = (double)a[i] - (double)b[i];
        se += d * d;
    }
    if (se == 0)
        return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (se / (double)n));
}

class Decoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::make_unique<ScratchRoot>();
        for (const char *m : {"vpu_manager.ko", "vpu_decoder.ko"})
            root_->write_file(std::string("/nand1/driver_files/") + m, "module");
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_pictures.clear();
            g_channels.clear();
        }
        saved_hook_ = fcn_tcc_dec_push;
        fcn_tcc_dec_push = capture_hook;   // the multiplexer's place
    }
    void TearDown() override
    {
        fcn_tcc_dec_push = saved_hook_;
        hal_decoder_close_devices();
        sim::unload_all_drivers();
        root_.reset();
    }
    void load()
    {
        ASSERT_EQ(WEXITSTATUS(board_system("insmod /nand1/driver_files/vpu_manager.ko")), 0);
        ASSERT_EQ(WEXITSTATUS(board_system("insmod /nand1/driver_files/vpu_decoder.ko")), 0);
    }
    std::vector<sim::TraceLine> calls(const std::string &node) const
    {
        std::vector<sim::TraceLine> out;
        for (auto &l : root_->trace())
            if (l.node == node)
                out.push_back(l);
        return out;
    }
    std::vector<sim::TraceLine> pushes() const
    {
        std::vector<sim::TraceLine> out;
        for (auto &l : calls("/dev/vpu_dec"))
            if (l.request == "ioctl 41 V_DECODER_STREAM_PUSH")
                out.push_back(l);
        return out;
    }
    static std::vector<Picture> pictures()
    {
        std::lock_guard<std::mutex> g(g_mu);
        return g_pictures;
    }

    // ffmpeg's decode of the concatenated access units, planar 4:2:0.
    Bytes reference_decode(const std::vector<Bytes> &units) const
    {
        std::string in = root_->host("/stream.h264"), out = root_->host("/stream.yuv");
        Bytes all;
        for (auto &u : units)
            all.insert(all.end(), u.begin(), u.end());
        avitest::write_host_file(in, all);
        auto r = avitest::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", in, "-f", "rawvideo",
                               "-pix_fmt", "yuv420p", "-y", out});
        EXPECT_EQ(r.status, 0) << r.err;
        return avitest::read_host_file(out);
    }

    // Every unit through the hardware layer, then each picture the hook got
    // against ffmpeg's decode of the same stream.
    void expect_frame_for_frame(const std::vector<Bytes> &units, int w, int h)
    {
        ASSERT_EQ(hal_decoder_set_start(), 0);
        for (auto &u : units)
            ASSERT_EQ(hal_decoder_write_data(u.data(), (int)u.size(), 0), 1);
        Bytes ref = reference_decode(units);
        size_t fsize = (size_t)w * h * 3 / 2;
        ASSERT_EQ(ref.size(), fsize * units.size());
        auto pics = pictures();
        ASSERT_EQ(pics.size(), units.size());
        double worst = 1e9;
        for (size_t i = 0; i < pics.size(); i++) {
            ASSERT_EQ(pics[i].width, w);
            ASSERT_EQ(pics[i].height, h);
            ASSERT_EQ(pics[i].yuv.size(), fsize);
            const uint8_t *r = ref.data() + i * fsize;
            worst = std::min(worst, psnr(pics[i].yuv.data(), r, (size_t)w * h));
            worst = std::min(worst, psnr(pics[i].yuv.data() + w * h, r + w * h, fsize - (size_t)w * h));
        }
        EXPECT_GT(worst, 40.0);
        for (auto &l : pushes())
            EXPECT_EQ(l.result, "0") << l.argument;
        {
            std::lock_guard<std::mutex> g(g_mu);
            for (int32_t c : g_channels)
                EXPECT_EQ(c, QV_MUX_CH_DECODER);
        }
        auto st = sim::vpu::decoder_stats();
        EXPECT_EQ(st.pictures, units.size());
        EXPECT_EQ(st.errors, 0u);
    }

    std::unique_ptr<ScratchRoot> root_;
    soc_frame_hook_t saved_hook_ = nullptr;
};

}  // namespace

TEST_F(Decoder, FirstStartOpensSetsClockAndChannelMapsAndStartsLaterStartsOnlyStart)
{
    load();
    EXPECT_EQ(hal_decoder_fd(), -1);
    ASSERT_EQ(hal_decoder_set_start(), 0);
    int fd = hal_decoder_fd();
    EXPECT_GE(fd, 0);
    ASSERT_EQ(hal_decoder_set_start(), 0);
    EXPECT_EQ(hal_decoder_fd(), fd);

    std::vector<std::string> seq;
    for (auto &l : root_->trace())
        if (l.node == "/dev/vpu_dec" || l.node == "/dev/vpu_mgr")
            seq.push_back(l.node + " " + l.request + " " + l.argument + " -> " + l.result.substr(0, 1));
    ASSERT_EQ(seq.size(), 7u) << ::testing::PrintToString(seq);
    EXPECT_EQ(seq[0].rfind("/dev/vpu_dec open", 0), 0u);
    EXPECT_EQ(seq[1].rfind("/dev/vpu_mgr open", 0), 0u);
    EXPECT_EQ(seq[2], "/dev/vpu_mgr ioctl 10 VPU_SET_CLK {0, 1920, 1080, 0, 30, 0} -> 0");
    EXPECT_EQ(seq[3], "/dev/vpu_dec ioctl 11 DEC_SET_CHANNEL_PARAM type=0 ch=0 output=5 scaler 5>5 mode=0 -> 0");
    EXPECT_EQ(seq[4].rfind("/dev/vpu_dec mmap", 0), 0u);
    const std::string start = "/dev/vpu_dec ioctl 42 VDEC_START src 640x360 win (0, 0, 640, 360) rate 30; "
                              "dst win (0, 0, 720, 480) display 1 rate 30 -> 0";
    EXPECT_EQ(seq[5], start);
    EXPECT_EQ(seq[6], start);   // the second start sends only the start

    auto mm = calls("/dev/vpu_dec");
    bool mapped = false;
    for (auto &l : mm)
        if (l.request == "mmap")
            mapped = l.argument.find("5242880") != std::string::npos;
    EXPECT_TRUE(mapped);
    EXPECT_EQ(sim::vpu::vpu_clock().type, (uint32_t)VPU_DEC);
}

TEST_F(Decoder, ClosedDecoderAndNullDataAreNeverSent)
{
    load();
    const uint8_t b[8] = {0, 0, 0, 1, 0x67, 0, 0, 0};
    // Before the first start nothing is open.
    EXPECT_EQ(hal_decoder_write_data(b, sizeof b, 1), -1);
    EXPECT_EQ(hal_decoder_set_stop(), -1);
    EXPECT_EQ(hal_decoder_clear_buffer(), 1);
    EXPECT_EQ(hal_decoder_onoff_debug_message(1), 0);
    EXPECT_TRUE(calls("/dev/vpu_dec").empty());

    ASSERT_EQ(hal_decoder_set_start(), 0);
    size_t before = calls("/dev/vpu_dec").size();
    EXPECT_EQ(hal_decoder_write_data(nullptr, 100, 0), -1);
    EXPECT_EQ(calls("/dev/vpu_dec").size(), before);
    // A frame that cannot fit the bitstream buffer is not copied or pushed.
    static std::vector<uint8_t> big(VPU_DEC_BITSTREAM_SIZE + 1, 0);
    EXPECT_EQ(hal_decoder_write_data(big.data(), (int)big.size(), 0), -1);
    EXPECT_EQ(hal_decoder_write_data(b, 0, 0), -1);
    EXPECT_TRUE(pushes().empty());

    EXPECT_EQ(hal_decoder_set_stop(), 0);
    auto all = calls("/dev/vpu_dec");
    EXPECT_EQ(all.back().request, "ioctl 43 VDEC_STOP");
    EXPECT_EQ(all.back().argument, "src 0x0 win (0, 0, 0, 0) rate 0; dst win (0, 0, 0, 0) display 0 rate 0");

    // Deinit unmaps and closes the decoder; the manager stays open.
    EXPECT_EQ(hal_decoder_deinit(), 1);
    EXPECT_EQ(hal_decoder_fd(), -1);
    EXPECT_EQ(hal_decoder_state()->pbs_buf[0], nullptr);
    EXPECT_GE(hal_decoder_state()->vpu_mgr_fd, 0);
    before = calls("/dev/vpu_dec").size();
    EXPECT_EQ(hal_decoder_write_data(b, sizeof b, 1), -1);
    EXPECT_EQ(hal_decoder_set_stop(), -1);
    EXPECT_EQ(calls("/dev/vpu_dec").size(), before + 0);
}

TEST_F(Decoder, MissingDeviceLeavesTheDecoderClosed)
{
    // Neither driver loaded.
    EXPECT_EQ(hal_decoder_set_start(), 0);
    EXPECT_EQ(hal_decoder_fd(), -1);
    EXPECT_EQ(hal_decoder_state()->pbs_buf[0], nullptr);
    const uint8_t b[5] = {0, 0, 0, 1, 0x67};
    EXPECT_EQ(hal_decoder_write_data(b, sizeof b, 0), -1);
}

TEST_F(Decoder, StreamOfFfmpegsBaselineEncoderDecodesFrameForFrame)
{
    load();
    const avitest::Clip &clip = avitest::h264_clip(320, 240, 45, 15);
    ASSERT_EQ(clip.units.size(), 45u);
    expect_frame_for_frame(clip.units, 320, 240);
}

TEST_F(Decoder, StreamOfTheSimulatedEncoderDecodesFrameForFrame)
{
    load();
    // The simulated encoder's channel encoder on a moving picture at the
    // rear camera's size: one key frame, then P-frames, and a key frame again.
    const int w = 720, h = 480;
    sim::vpu::H264Encoder enc;
    ASSERT_TRUE(enc.open(w, h, sim::vpu::H264Rate{30, 2048, 10, 51}));
    std::vector<Bytes> units;
    Bytes yuv((size_t)w * h * 3 / 2);
    for (int n = 0; n < 40; n++) {
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++)
                yuv[(size_t)r * w + c] = (uint8_t)(((c + 3 * n) / 8 + (r + n) / 8) * 16);
        memset(yuv.data() + w * h, 128 + n, (size_t)w * h / 4);
        memset(yuv.data() + w * h * 5 / 4, 96, (size_t)w * h / 4);
        std::vector<uint8_t> out;
        bool key = false;
        ASSERT_TRUE(enc.encode(yuv.data(), n % 30 == 0, &out, &key));
        EXPECT_EQ(key, n % 30 == 0);
        units.emplace_back(out.begin(), out.end());
    }
    expect_frame_for_frame(units, w, h);
}

// Damaged input: each push is answered with the decoder's error result and
// hands nothing on; the decoder takes up the stream again at the next key
// frame.
TEST_F(Decoder, DamagedFramesGiveTheErrorResultAndDecodingResumesAtTheNextKeyFrame)
{
    load();
    const avitest::Clip &clip = avitest::h264_clip(320, 240, 30, 10);
    ASSERT_TRUE(clip.key[0] && clip.key[10] && clip.key[20]);
    const Bytes &idr = clip.units[0];
    const Bytes &p = clip.units[1];
    struct Case {
        const char *name;
        Bytes data;
        bool clear_first;
    };
    Bytes noise(3000);
    for (size_t i = 0; i < noise.size(); i++)
        noise[i] = (uint8_t)(i * 2654435761u >> 13);
    Bytes noise_nal = {0, 0, 0, 1, 0x65};
    noise_nal.insert(noise_nal.end(), noise.begin(), noise.end());
    Bytes cut_idr(idr.begin(), idr.begin() + (long)idr.size() / 3);
    Bytes flipped = idr;
    for (size_t i = 40; i < flipped.size(); i += 7)
        flipped[i] ^= 0x5A;
    const std::vector<Case> cases = {
        {"P-frame without its key frame", p, true},
        {"key frame cut to a third", cut_idr, true},
        {"key frame with bytes flipped", flipped, true},
        {"slice of noise", noise_nal, true},
        {"plain noise", noise, false},
    };
    ASSERT_EQ(hal_decoder_set_start(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.clear_first)
            hal_decoder_clear_buffer();
        size_t pics = pictures().size();
        uint64_t errors = sim::vpu::decoder_stats().errors;
        EXPECT_EQ(hal_decoder_write_data(c.data.data(), (int)c.data.size(), 0), 1);
        auto pl = pushes();
        ASSERT_FALSE(pl.empty());
        EXPECT_EQ(pl.back().result.rfind("-1", 0), 0u) << pl.back().result;
        EXPECT_EQ(pictures().size(), pics);
        EXPECT_EQ(sim::vpu::decoder_stats().errors, errors + 1);
    }
    // The stream resumes at its next key frame.
    size_t pics = pictures().size();
    for (size_t i = 10; i < 20; i++)
        EXPECT_EQ(hal_decoder_write_data(clip.units[i].data(), (int)clip.units[i].size(), 0), 1);
    EXPECT_EQ(pictures().size(), pics + 10);
    EXPECT_EQ(pushes().back().result, "0");
}

TEST_F(Decoder, PushesOutsideAStartOrTheBufferAreRefusedByTheDriver)
{
    load();
    int fd = board_open("/dev/vpu_dec", O_RDWR);
    ASSERT_GE(fd, 0);
    cbx_dec_control ctl;
    memset(&ctl, 0, sizeof ctl);
    // No channel parameters yet: a start is refused.
    EXPECT_LT(board_ioctl(fd, VDEC_START, &ctl), 0);
    cbx_dec_channel_param p;
    memset(&p, 0, sizeof p);
    p.dec_param.output_type = 7;
    EXPECT_LT(board_ioctl(fd, DEC_SET_CHANNEL_PARAM, &p), 0);
    p.dec_param.output_type = DEC_OUTPUT_COLOR_YUV422;
    ASSERT_EQ(board_ioctl(fd, DEC_SET_CHANNEL_PARAM, &p), 0);
    int32_t n = 100;
    EXPECT_LT(board_ioctl(fd, V_DECODER_STREAM_PUSH, &n), 0);   // not started
    ASSERT_EQ(board_ioctl(fd, VDEC_START, &ctl), 0);
    for (int32_t bad : {0, -5, (int32_t)VPU_DEC_BITSTREAM_SIZE + 1}) {
        n = bad;
        EXPECT_LT(board_ioctl(fd, V_DECODER_STREAM_PUSH, &n), 0) << bad;
    }
    EXPECT_LT(board_ioctl(fd, V_DECODER_STREAM_PUSH, nullptr), 0);
    EXPECT_LT(board_ioctl(fd, 99, nullptr), 0);
    // The map is the bitstream buffer and no more.
    EXPECT_EQ(board_mmap(nullptr, VPU_DEC_BITSTREAM_SIZE + 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0),
              MAP_FAILED);
    // The write position moves on behind each frame and stays where a
    // frame of 1 MiB still fits.
    void *m = board_mmap(nullptr, VPU_DEC_BITSTREAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    const avitest::Clip &clip = avitest::h264_clip(320, 240, 30, 10);
    int32_t last = -1;
    for (int round = 0; round < 60; round++) {
        const Bytes &u = clip.units[(size_t)round % clip.units.size()];
        dec_quary_t q;
        ASSERT_EQ(board_ioctl(fd, V_DECODER_BUFFER_QUARY, &q), 0);
        ASSERT_GE(q.write_idx, 0);
        ASSERT_LE((uint32_t)q.write_idx + 0x100000u, VPU_DEC_BITSTREAM_SIZE);
        EXPECT_GT(q.write_idx, last);
        last = q.write_idx;
        memcpy(static_cast<uint8_t *>(m) + q.write_idx, u.data(), u.size());
        n = (int32_t)u.size();
        EXPECT_EQ(board_ioctl(fd, V_DECODER_STREAM_PUSH, &n), 0) << round;
    }
    EXPECT_EQ(pictures().size(), 60u);
    // A stop drops the decoder's state: a P-frame after it is an error.
    EXPECT_EQ(board_ioctl(fd, VDEC_STOP, &ctl), 0);
    EXPECT_EQ(board_ioctl(fd, VDEC_START, &ctl), 0);
    dec_quary_t q;
    ASSERT_EQ(board_ioctl(fd, V_DECODER_BUFFER_QUARY, &q), 0);
    EXPECT_EQ(q.write_idx, 0);
    memcpy(m, clip.units[1].data(), clip.units[1].size());
    n = (int32_t)clip.units[1].size();
    EXPECT_LT(board_ioctl(fd, V_DECODER_STREAM_PUSH, &n), 0);
    board_munmap(m, VPU_DEC_BITSTREAM_SIZE);
    board_close(fd);
}
