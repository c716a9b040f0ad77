// The simulated JPU: "/dev/mem" over the simulated physical memory and the
// JPU's registers, the clock controller, and the kit's encodings checked
// with djpeg.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <string>

#include "board.h"
#include "board_testing.h"
#include "jpeg_check.h"
#include "jpu_sim.h"
#include "soc.h"
#include "tcc_jpu_enc.h"

using display_test::djpeg;
using display_test::Picture;
namespace jpu = board::sim::jpu;

namespace {

// Encodes painted pictures through TCC_JPU_ENC on a simulated JPU, has djpeg decode the results,
// and tries settings, addresses and call orders that must be refused. The fixture reaches the
// registers through /dev/mem, switches the clock on and splits the fb_jpeg region into an input
// and an output half. A test paints into the input half, runs INIT, ENCODE and CLOSE on one
// handle, and reads the bitstream back through the virtual address of the output half. INIT and
// ENCODE need the clock on, and the JPU's state is global, hence the reset at both ends of a test.
class JpuKit : public ::testing::Test {
protected:
    void SetUp() override
    {
        jpu::reset();
        mem_ = board_open("/dev/mem", O_RDWR | O_NONBLOCK);
        ASSERT_GE(mem_, 0);
        void *r = board_mmap(nullptr, JPU_REG_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, mem_, JPU_REG_PHYS_BASE);
        ASSERT_NE(r, MAP_FAILED);
        // The pointer counts 32-bit words while the JPU_REG_ constants are byte offsets, so each
        // access divides the offset by 4.
        regs_ = static_cast<volatile uint32_t *>(r);
        clock(true);
        const soc_region_t *jpeg = soc_region("fb_jpeg");
        ASSERT_NE(jpeg, nullptr);
        in_phys_ = jpeg->base;
        // The region is 8 MiB, so each half has 4 MiB (4194304 bytes). The largest picture,
        // 1920x1080 in 4:2:0, takes 3110400 bytes and stays clear of the bitstream.
        out_phys_ = jpeg->base + 0x400000;
    }
    // Runs even when an ASSERT ended SetUp early, so it releases only what was obtained: regs_ is
    // still null and mem_ negative for a step that failed.
    void TearDown() override
    {
        if (regs_)
            board_munmap(const_cast<uint32_t *>(regs_), JPU_REG_SIZE);
        if (mem_ >= 0)
            board_close(mem_);
        jpu::reset();
    }
    // The ASSERT leaves only this helper: a caller carries on after a failed open, with the
    // failure recorded.
    void clock(bool on)
    {
        int fd = board_open("/dev/clockctrl", O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(board_ioctl(fd, on ? CLKCTRL_JPU_ENABLE : CLKCTRL_JPU_DISABLE, nullptr), 0);
        board_close(fd);
    }
    uint8_t *phys(uint32_t addr, size_t n) { return static_cast<uint8_t *>(soc_phys_to_virt(addr, n)); }
    struct Layout {
        int cw, ch;
    };

    jpu_enc_init_t params(int w, int h, int format)
    {
        jpu_enc_init_t p;
        // Fields not set below stay zero or null, among them the interrupt callback, rotation and
        // the restart interval. Tests start from this accepted set and change single fields.
        memset(&p, 0, sizeof p);
        p.m_RegBaseVirtualAddr = (codec_addr_t)regs_;
        p.m_iSourceFormat = format;
        p.m_iPicWidth = w;
        p.m_iPicHeight = h;
        p.m_iEncQuality = 10;
        // Element 0 is the physical address and element 1 the same buffer as this process sees it.
        // The two must name the same bytes.
        p.m_BitstreamBufAddr[0] = out_phys_;
        p.m_BitstreamBufAddr[1] = (codec_addr_t)phys(out_phys_, 1);
        p.m_iBitstreamBufSize = 1024000;
        p.m_Memcpy = memcpy;
        p.m_Memset = memset;
        return p;
    }
    // A picture: Y a horizontal ramp, Cb low, Cr high (a reddish ramp).
    void paint(int w, int h, const Layout &l, bool interleaved)
    {
        // Three full planes cover the largest layout, 4:4:4; the subsampled ones use less of the
        // range.
        uint8_t *y = phys(in_phys_, (size_t)w * h * 3);
        // The ramp runs from 40 at the left to 198 or 199 at the right: for w = 640, column 4
        // gives 41 and column 635 gives 198.
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++)
                y[(size_t)r * w + c] = (uint8_t)(40 + c * 160 / w);
        // Chroma follows luma without a gap. The encode call computes its Cb and Cr addresses by
        // the same rule, so change both together.
        uint8_t *u = y + (size_t)w * h;
        size_t cs = (size_t)l.cw * l.ch;
        if (interleaved) {
            for (size_t i = 0; i < cs; i++)
                u[2 * i] = 90, u[2 * i + 1] = 170;
        } else {
            // For a grey picture cs is 0 and both calls write nothing.
            memset(u, 90, cs);
            memset(u + cs, 170, cs);
        }
    }
    std::string write_jpeg(const jpu_enc_output_t &out)
    {
        std::string file = root_.dir() + "/out.jpg";
        // The stream is flushed and closed when the function returns, so djpeg finds a complete
        // file. Each call replaces the previous picture.
        std::ofstream f(file, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(out.m_BitstreamOut[1]), out.m_iBitstreamOutSize);
        return file;
    }

    // Constructed before SetUp and destroyed after TearDown, so the scratch directory and the
    // trace last for the whole test.
    board::testing::ScratchRoot root_;
    int mem_ = -1;
    volatile uint32_t *regs_ = nullptr;
    uint32_t in_phys_ = 0, out_phys_ = 0;
};

}  // namespace

TEST_F(JpuKit, DevMemMapsSimulatedMemoryAndTheRegistersOnly)
{
    EXPECT_EQ(regs_[JPU_REG_PRODUCT_ID / 4], JPU_PRODUCT_ID);
    // A window on simulated physical memory aliases the board's memory.
    auto *m = static_cast<uint8_t *>(board_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, mem_, in_phys_));
    ASSERT_NE(m, MAP_FAILED);
    m[17] = 0x5a;
    EXPECT_EQ(phys(in_phys_, 18)[17], 0x5a);
    board_munmap(m, 8192);
    // Anything else is not memory of this board.
    for (off_t at : {(off_t)0, (off_t)0x10000000, (off_t)JPU_REG_PHYS_BASE + 8192, (off_t)SOC_PHYS_BASE + 100,
                     (off_t)SOC_PHYS_BASE + SOC_PHYS_SIZE})
        EXPECT_EQ(board_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, mem_, at), MAP_FAILED) << at;
    // Three pages are more than the block holds, though the same base address was mapped with
    // JPU_REG_SIZE in SetUp.
    EXPECT_EQ(board_mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, mem_, JPU_REG_PHYS_BASE), MAP_FAILED)
        << "past the register block";
    // The clock controller knows its two requests only.
    int fd = board_open("/dev/clockctrl", O_WRONLY);
    EXPECT_EQ(board_ioctl(fd, 114, nullptr), -1);
    // errno has to be read before another board call can overwrite it.
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(board_ioctl(fd, CLKCTRL_JPU_DISABLE, nullptr), 0);
    EXPECT_FALSE(jpu::clock_on());
    board_close(fd);
    bool traced = false;
    // The trace also holds SetUp's own requests, so one matching line anywhere in it is enough.
    for (auto &l : root_.trace())
        traced |= l.node == "/dev/clockctrl" && l.request == "ioctl 112 CLKCTRL_JPU_DISABLE";
    EXPECT_TRUE(traced);
}

TEST_F(JpuKit, EveryFormatDecodesToThePictureSize)
{
    // The chroma size follows from the format: 4:2:0 halves both sides (640x360 gives 320x180),
    // 4:2:2 the width, 4:2:2V the height, 4:4:4 neither, and 4:0:0 has no chroma.
    const struct {
        int format;
        bool interleaved;
        int w, h;
        int cw, ch;       // chroma plane
        int components;   // of the decoded picture
    } cases[] = {
        {JPU_SRC_YUV420, false, 640, 360, 320, 180, 3}, {JPU_SRC_YUV420, true, 320, 240, 160, 120, 3},
        {JPU_SRC_YUV422, false, 360, 240, 180, 240, 3}, {JPU_SRC_YUV422V, false, 200, 100, 200, 50, 3},
        {JPU_SRC_YUV444, false, 96, 64, 96, 64, 3},     {JPU_SRC_YUV400, false, 100, 75, 0, 0, 1},
        {JPU_SRC_YUV420, false, 1920, 1080, 960, 540, 3},
    };
    // Counts over all cases, because the frame register keeps counting although each case opens
    // and closes its own handle.
    int frames = 0;
    for (auto &c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        jpu_enc_init_t p = params(c.w, c.h, c.format);
        p.m_bCbCrInterleaveMode = c.interleaved;
        // One case alone uses a restart interval, so djpeg also has to decode a stream with
        // restart markers.
        p.m_iRestartInterval = c.w == 640 ? 4 : 0;
        codec_handle_t h = 0;
        jpu_enc_initial_info_t info;
        ASSERT_EQ(TCC_JPU_ENC(JPU_ENC_INIT, &h, &p, &info), JPU_RET_OK);
        paint(c.w, c.h, Layout{c.cw, c.ch}, c.interleaved);
        // For 640x360 in 4:2:0, n is 230400 and cs is 57600, which puts Cb at offset 230400 and Cr
        // at 288000.
        size_t n = (size_t)c.w * c.h, cs = (size_t)c.cw * c.ch;
        jpu_enc_input_t in;
        memset(&in, 0, sizeof in);
        in.m_PicYAddr = in_phys_;
        in.m_PicCbAddr = in_phys_ + n;
        // Interleaved chroma is one plane of Cb/Cr pairs, so both addresses are the same.
        in.m_PicCrAddr = c.interleaved ? in.m_PicCbAddr : in_phys_ + n + cs;
        jpu_enc_output_t out;
        memset(&out, 0, sizeof out);
        ASSERT_EQ(TCC_JPU_ENC(JPU_ENC_ENCODE, &h, &in, &out), JPU_RET_OK);
        frames++;
        EXPECT_EQ(out.m_BitstreamOut[0], out_phys_);
        EXPECT_EQ(out.m_BitstreamOut[1], p.m_BitstreamBufAddr[1]);
        const uint8_t *j = reinterpret_cast<const uint8_t *>(out.m_BitstreamOut[1]);
        // Fatal on purpose: the marker checks index back from the end of the bitstream and would
        // read outside it if the size were tiny.
        ASSERT_GT(out.m_iBitstreamOutSize, 200);
        EXPECT_EQ(j[0], 0xFF);
        EXPECT_EQ(j[1], 0xD8);
        EXPECT_EQ(j[out.m_iBitstreamOutSize - 2], 0xFF);
        EXPECT_EQ(j[out.m_iBitstreamOutSize - 1], 0xD9);
        ASSERT_GT(out.m_iHeaderOutSize, 100);
        // A JPEG SOS segment has 8 fixed bytes, marker included, plus 2 per component: 14 bytes
        // for three components, 10 for one.
        int sos = out.m_iHeaderOutSize - (c.components == 3 ? 14 : 10);
        EXPECT_EQ(j[sos], 0xFF) << "the SOS segment ends the header";
        EXPECT_EQ(j[sos + 1], 0xDA);
        EXPECT_EQ(regs_[JPU_REG_FRAME_COUNT / 4], (uint32_t)frames);
        EXPECT_EQ(regs_[JPU_REG_BITSTREAM_SIZE / 4], (uint32_t)out.m_iBitstreamOutSize);
        // The width sits in the upper 16 bits: 640x360 reads 0x02800168.
        EXPECT_EQ(regs_[JPU_REG_PIC_SIZE / 4], (uint32_t)c.w << 16 | (uint32_t)c.h);

        Picture pic = djpeg(write_jpeg(out));
        // Fatal, since at() does no bounds check of its own. ok is also false when djpeg cannot be
        // run.
        ASSERT_TRUE(pic.ok);
        EXPECT_EQ(pic.width, c.w);
        EXPECT_EQ(pic.height, c.h);
        EXPECT_EQ(pic.channels, c.components);
        // The ramp is there: dark at the left, bright at the right; the
        // chroma (Cb 90, Cr 170) makes it red rather than grey.
        int mid = c.h / 2;
        // At width 640 the two luma values are about 41 and 198, far enough apart for a margin of
        // 80 to absorb coding loss and clipping of red at 255.
        unsigned left = pic.at(4, mid, 0), right = pic.at(c.w - 5, mid, 0);
        EXPECT_LT(left + 80, right);
        if (c.components == 3) {
            // Mid-picture luma is 120, which with this chroma decodes to roughly 179, 103, 53. The
            // margins of 40 would fail if Cb and Cr were swapped or dropped.
            unsigned r = pic.at(c.w / 2, mid, 0), g = pic.at(c.w / 2, mid, 1), b = pic.at(c.w / 2, mid, 2);
            EXPECT_GT(r, g + 40) << r << " " << g << " " << b;
            EXPECT_GT(r, b + 40);
        }
        EXPECT_EQ(TCC_JPU_ENC(JPU_ENC_CLOSE, &h, nullptr, nullptr), JPU_RET_OK);
    }
    EXPECT_EQ(jpu::open_handles(), 0);
}

TEST_F(JpuKit, RefusesWhatTheHardwareCannotDo)
{
    uint32_t zeros[8] = {0};
    // Each row spoils an otherwise accepted parameter set, so the return code can be put down to
    // that change.
    const struct {
        const char *what;
        // std::function rather than a plain function pointer, because one of the lambdas captures
        // the local zeros array.
        std::function<void(jpu_enc_init_t &)> change;
        int ret;
    } init_cases[] = {
        {"no registers", [](jpu_enc_init_t &p) { p.m_RegBaseVirtualAddr = 0; }, JPU_RET_HW_NOT_READY},
        {"not the JPU's registers", [&](jpu_enc_init_t &p) { p.m_RegBaseVirtualAddr = (codec_addr_t)zeros; },
         JPU_RET_HW_NOT_READY},
        {"rotation", [](jpu_enc_init_t &p) { p.m_iRotMode = 1; }, JPU_RET_NOT_SUPPORTED},
        {"interleaved 4:2:2", [](jpu_enc_init_t &p) { p.m_iSourceFormat = 1, p.m_bCbCrInterleaveMode = 1; },
         JPU_RET_NOT_SUPPORTED},
        {"format", [](jpu_enc_init_t &p) { p.m_iSourceFormat = 5; }, JPU_RET_INVALID_PARAM},
        {"quality", [](jpu_enc_init_t &p) { p.m_iEncQuality = 11; }, JPU_RET_INVALID_PARAM},
        {"size", [](jpu_enc_init_t &p) { p.m_iPicWidth = 0; }, JPU_RET_INVALID_PARAM},
        {"buffer outside memory", [](jpu_enc_init_t &p) { p.m_BitstreamBufAddr[0] = 0x1000; },
         JPU_RET_INVALID_MEMORY},
    };
    for (auto &c : init_cases) {
        jpu_enc_init_t p = params(320, 240, JPU_SRC_YUV420);
        c.change(p);
        codec_handle_t h = 0;
        EXPECT_EQ(TCC_JPU_ENC(JPU_ENC_INIT, &h, &p, nullptr), c.ret) << c.what;
    }
    clock(false);
    jpu_enc_init_t p = params(320, 240, JPU_SRC_YUV420);
    codec_handle_t h = 0;
    EXPECT_EQ(TCC_JPU_ENC(JPU_ENC_INIT, &h, &p, nullptr), JPU_RET_HW_NOT_READY) << "clock off";
    clock(true);
    ASSERT_EQ(TCC_JPU_ENC(JPU_ENC_INIT, &h, &p, nullptr), JPU_RET_OK);

    jpu_enc_input_t in;
    memset(&in, 0, sizeof in);
    // Planes for 320x240 in 4:2:0: 76800 bytes of luma, then 19200 bytes each of Cb and Cr.
    in.m_PicYAddr = in_phys_, in.m_PicCbAddr = in_phys_ + 76800, in.m_PicCrAddr = in_phys_ + 96000;
    jpu_enc_output_t out;
    jpu_enc_input_t outside = in;
    // The plane starts inside memory but has only 100 of its 19200 bytes there, so the end of the
    // range must be checked too.
    outside.m_PicCrAddr = SOC_PHYS_BASE + SOC_PHYS_SIZE - 100;
    EXPECT_EQ(TCC_JPU_ENC(JPU_ENC_ENCODE, &h, &outside, &out), JPU_RET_INVALID_MEMORY);
    // noise does not fit a 4 KiB buffer
    uint8_t *y = phys(in_phys_, 320 * 240);
    // Neighbouring pixels differ by 221 or 222 modulo 256, which compresses badly. The largest
    // product, about 608 million, still fits an int.
    for (int i = 0; i < 320 * 240; i++)
        y[i] = (uint8_t)((i * 7919) >> 3);
    jpu_enc_input_t small = in;
    // A buffer given with the picture takes the place of the one from INIT. The plain input leaves
    // these fields zero and uses INIT's 1024000 bytes.
    small.m_BitstreamBufferAddr[0] = out_phys_;
    small.m_BitstreamBufferAddr[1] = (codec_addr_t)phys(out_phys_, 1);
    small.m_iBitstreamBufferSize = 4096;
    EXPECT_EQ(TCC_JPU_ENC(JPU_ENC_ENCODE, &h, &small, &out), JPU_RET_BITSTREAM_FULL);
    clock(false);
    EXPECT_EQ(TCC_JPU_ENC(JPU_ENC_ENCODE, &h, &in, &out), JPU_RET_HW_NOT_READY);
    clock(true);
    // The same handle and the same noisy picture succeed, so the refusals before it did not spoil
    // the handle.
    EXPECT_EQ(TCC_JPU_ENC(JPU_ENC_ENCODE, &h, &in, &out), JPU_RET_OK);
    EXPECT_EQ(regs_[JPU_REG_STATUS / 4], 0u);
    EXPECT_EQ(TCC_JPU_ENC(7, &h, &in, &out), JPU_RET_INVALID_COMMAND);
    EXPECT_EQ(TCC_JPU_ENC(JPU_ENC_CLOSE, &h, nullptr, nullptr), JPU_RET_OK);
    EXPECT_EQ(TCC_JPU_ENC(JPU_ENC_CLOSE, &h, nullptr, nullptr), JPU_RET_INVALID_HANDLE);
    EXPECT_EQ(TCC_JPU_ENC(JPU_ENC_ENCODE, &h, &in, &out), JPU_RET_INVALID_HANDLE);
    // A JPU that never interrupts.
    p.m_Interrupt = [] { return 0; };
    // The callback is taken from the parameters at INIT, so the changed p needs a new handle.
    // ENCODE then has to fail instead of waiting forever, and CLOSE must still work.
    ASSERT_EQ(TCC_JPU_ENC(JPU_ENC_INIT, &h, &p, nullptr), JPU_RET_OK);
    EXPECT_EQ(TCC_JPU_ENC(JPU_ENC_ENCODE, &h, &in, &out), JPU_RET_FAILURE);
    EXPECT_EQ(TCC_JPU_ENC(JPU_ENC_CLOSE, &h, nullptr, nullptr), JPU_RET_OK);
    // Every operation is traced.
    int kit_lines = 0;
    for (auto &l : root_.trace())
        kit_lines += l.node == "jpu";
    // The test makes 21 kit calls, refused ones included; 20 is a lower bound.
    EXPECT_GE(kit_lines, 20);
}

TEST_F(JpuKit, ProcPmapListsTheReservedRegions)
{
    int fd = board_open("/proc/pmap", O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string text;
    // Shorter than the whole listing, so the text has to arrive correctly across several reads.
    char buf[64];
    ssize_t n;
    while ((n = board_read(fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    board_close(fd);
    std::string want;
    for (size_t i = 0; i < soc_region_count(); i++) {
        char line[96];
        snprintf(line, sizeof line, "0x%08x 0x%08x %s\n", soc_region_at(i)->base, soc_region_at(i)->size,
                 soc_region_at(i)->name);
        want += line;
    }
    EXPECT_EQ(text, want);
    // The expected text comes from the region table itself; this literal also pins one row's
    // actual numbers, which SetUp's split into halves depends on.
    EXPECT_THAT(text, ::testing::HasSubstr("0x8c600000 0x00800000 fb_jpeg\n"));
}
