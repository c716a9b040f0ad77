// The bring-up tool's software JPEG: frames of both layouts encoded into
// memory and read back by libjpeg-turbo's djpeg (an independent decoder)
// and by the tool's own reader; the frame header of a 1080-line picture,
// the width down to whole blocks, the chunks of the memory destination, a
// picture too large for the output buffer, and the snapshot file's name.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board_testing.h"
#include "hal_jpeg.h"
#include "jdatadst.h"

namespace {

// A moving pattern: a luma ramp with bars, chroma ramps.
std::vector<unsigned char> frame420(int w, int h)
{
    std::vector<unsigned char> f((size_t)w * h * 3 / 2);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            f[(size_t)y * w + x] = (unsigned char)(16 + (x * 200 / w + (((x / 64) + (y / 64)) % 2) * 30));
    unsigned char *u = f.data() + (size_t)w * h, *v = u + (size_t)w * h / 4;
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++) {
            u[(size_t)y * (w / 2) + x] = (unsigned char)(64 + x * 128 / (w / 2));
            v[(size_t)y * (w / 2) + x] = (unsigned char)(64 + y * 128 / (h / 2));
        }
    return f;
}

struct Pgm {
    int w = 0, h = 0;
    std::vector<unsigned char> pix;
};

// djpeg's grey-scale output (the luma plane) of a JPEG file.
Pgm djpeg_luma(const std::string &jpg)
{
    const std::string out = jpg + ".pgm";
    const std::string cmd = "djpeg -grayscale -pnm -outfile '" + out + "' '" + jpg + "' 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    std::string magic;
    int maxval = 0;
    Pgm p;
    f >> magic >> p.w >> p.h >> maxval;
    f.get();
    p.pix.resize((size_t)p.w * p.h);
    f.read(reinterpret_cast<char *>(p.pix.data()), (std::streamsize)p.pix.size());
    return p;
}

double psnr(const unsigned char *a, int astride, const unsigned char *b, int bstride, int w, int h)
{
    double se = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double d = (double)a[(size_t)y * astride + x] - b[(size_t)y * bstride + x];
            se += d * d;
        }
    const double mse = se / ((double)w * h);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

class JpegSw : public ::testing::Test {
protected:
    std::string write(const std::string &name, const std::vector<unsigned char> &f, int w, int h, int kind)
    {
        const std::string board = "/" + name;
        EXPECT_EQ(hal_jpeg_create_file(f.data(), w, h, board.c_str(), kind), 0);
        return root_.host(board);
    }
    board::testing::ScratchRoot root_;
};

TEST_F(JpegSw, AFullHdFrameIsEncodedWholeAndItsHeaderSays1080Lines)
{
    auto f = frame420(1920, 1080);
    const std::string jpg = write("fhd.jpg", f, 1920, 1080, 0);
    // The frame header reads 1080 x 1920 (encoded as 1088 lines).
    const unsigned char *b = hal_jpeg_buffer();
    size_t at = 2;
    while (at + 9 < hal_jpeg_size() && !(b[at] == 0xFF && b[at + 1] == 0xC0))
        at += 2 + ((size_t)b[at + 2] << 8 | b[at + 3]);
    ASSERT_LT(at + 9, hal_jpeg_size());
    EXPECT_EQ((b[at + 5] << 8) | b[at + 6], 1080);
    EXPECT_EQ((b[at + 7] << 8) | b[at + 8], 1920);
    EXPECT_EQ(at, 158u) << "the header of the standard tables: SOF0 bytes 163 to 166 hold the size";
    EXPECT_EQ(b[163], 0x04);
    EXPECT_EQ(b[164], 0x38);
    EXPECT_EQ(b[165], 0x07);
    EXPECT_EQ(b[166], 0x80);
    Pgm p = djpeg_luma(jpg);
    ASSERT_EQ(p.w, 1920);
    ASSERT_EQ(p.h, 1080);
    EXPECT_GT(psnr(p.pix.data(), p.w, f.data(), 1920, 1920, 1080), 30.0);
    EXPECT_GT(jpeg_mem_dest_get_chunks(), 1);
    // The tool's own reader gives the planes back.
    int w = 0, h = 0;
    unsigned char *yuv = hal_jpeg_read_file("/fhd.jpg", &w, &h);
    ASSERT_NE(yuv, nullptr);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    EXPECT_GT(psnr(yuv, w, f.data(), 1920, 1920, 1080), 30.0);
    const unsigned char *u = yuv + (size_t)w * h;
    EXPECT_GT(psnr(u, w / 2, f.data() + 1920 * 1080, 960, 960, 540), 30.0);
    free(yuv);
}

TEST_F(JpegSw, AWidthOf1000IsEncoded992WideFromRowsOfItsOwnStride)
{
    auto f = frame420(1000, 480);
    const std::string jpg = write("w1000.jpg", f, 1000, 480, 0);
    Pgm p = djpeg_luma(jpg);
    ASSERT_EQ(p.w, 992);
    ASSERT_EQ(p.h, 480);
    // Each row is the frame's row (stride 1000), not a sheared one.
    EXPECT_GT(psnr(p.pix.data(), p.w, f.data(), 1000, 992, 480), 30.0);
}

TEST_F(JpegSw, A422FrameAndOddSizesDecode)
{
    const int w = 720, h = 486;   // 486: not a whole block row
    std::vector<unsigned char> f((size_t)w * h * 2);
    auto y = frame420(w, h);
    memcpy(f.data(), y.data(), (size_t)w * h);
    memset(f.data() + (size_t)w * h, 128, (size_t)w * h);
    const std::string jpg = write("d1.jpg", f, w, h, 1);
    Pgm p = djpeg_luma(jpg);
    ASSERT_EQ(p.w, w);
    ASSERT_EQ(p.h, h);
    EXPECT_GT(psnr(p.pix.data(), w, f.data(), w, w, h), 30.0);
    EXPECT_EQ(hal_jpeg_create_file(f.data(), w, h, "/x.jpg", 2), -1) << "another kind";
}

TEST_F(JpegSw, ASmallPictureIsOneChunkFromTheLastFlush)
{
    auto f = frame420(32, 16);
    ASSERT_EQ(hal_jpeg_encode_yuv420(f.data(), 32, 16, 50), 1);
    EXPECT_LT(hal_jpeg_size(), (size_t)JDATADST_CHUNK);
    EXPECT_EQ(jpeg_mem_dest_get_chunks(), 1);
}

TEST_F(JpegSw, BadInputIsRefusedAndNothingIsWrittenPastTheBuffer)
{
    EXPECT_EQ(hal_jpeg_encode_yuv420(nullptr, 1920, 1080, 50), 0);
    std::vector<unsigned char> tiny(64);
    EXPECT_EQ(hal_jpeg_encode_yuv420(tiny.data(), 0, 1080, 50), 0);
    EXPECT_EQ(hal_jpeg_encode_yuv420(tiny.data(), 1920, -1, 50), 0);
    // Noise at the best quality does not fit 3 MB: refused, the buffer's end kept.
    const int w = 2048, h = 2048;
    std::vector<unsigned char> noise((size_t)w * h * 3 / 2);
    unsigned s = 1;
    for (auto &c : noise)
        c = (unsigned char)((s = s * 1103515245u + 12345u) >> 24);
    EXPECT_EQ(hal_jpeg_encode_yuv420(noise.data(), w, h, 100), 0);
    EXPECT_EQ(hal_jpeg_size(), 0u);
    EXPECT_TRUE(jpeg_mem_dest_overflowed());
    EXPECT_EQ(jpeg_mem_dest_get_size(), (size_t)HAL_JPEG_OUT_SIZE);
    // The reader refuses what is no JPEG, and a missing file.
    root_.write_file("/junk.jpg", std::string("\xFF\xD8\xFF\xE0 not really", 16));
    int rw, rh;
    EXPECT_EQ(hal_jpeg_read_file("/junk.jpg", &rw, &rh), nullptr);
    EXPECT_EQ(hal_jpeg_read_file("/none.jpg", &rw, &rh), nullptr);
}

TEST_F(JpegSw, TheSnapshotFileIsNamedAfterTheChannelAndTheTime)
{
    char name[96];
    ASSERT_EQ(hal_jpeg_snapshot_name(name, sizeof name, 0, 1393999628), 0);   // 2014-03-05 06:07:08 UTC
    EXPECT_STREQ(name, "ch1_0000_20140305_060708_000_0_S.jpg");
    auto f = frame420(1280, 720);
    root_.write_file("/mnt/SD0/.keep", "");   // the card (the snapshot folder is made)
    hal_jpeg_snapshot_file(f.data(), 1, 1280, 720, 1393999628);
    Pgm p = djpeg_luma(root_.host("/mnt/SD0/snapshot/ch2_0000_20140305_060708_000_0_S.jpg"));
    EXPECT_EQ(p.w, 1280);
    EXPECT_EQ(p.h, 720);
}

}  // namespace
