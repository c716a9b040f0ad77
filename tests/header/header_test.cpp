// The frame stream header: layout bit for bit, builders, counters, dumps.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "qv_fsh.h"

namespace {

using Words = std::array<uint32_t, 18>;

// Assembling each word from single bytes keeps the check free of host byte order and alignment.
// Bytes FF 01 00 00 give 0x1FF on any machine.
Words words_of(const QV_FSH &h)
{
    // Independent of the accessors: read the 72 bytes as little-endian words.
    Words w{};
    for (int i = 0; i < 18; i++)
        w[i] = (uint32_t)h.raw[4 * i] | (uint32_t)h.raw[4 * i + 1] << 8 | (uint32_t)h.raw[4 * i + 2] << 16 |
               (uint32_t)h.raw[4 * i + 3] << 24;
    return w;
}

timeval tv(long s, long us) { return timeval{s, us}; }

// The cases list eight words of `expect`. The other ten are zero by aggregate initialisation, so
// the comparison also proves that the builder clears the rest of the header.
struct VideoCase {
    const char *what;
    int channel, length, res, fps, codec, key;
    timeval ts;
    Words expect;
};

}  // namespace

// Word 2 carries payload plus 72 header bytes from bit 12: 1000 + 72 = 0x430 gives 0x00430000.
// Word 7 carries fps from bit 2 and the GOP position from bit 10: 30 fps on the second frame gives
// 0x78 + 0x400 = 0x478. Microseconds are cut, not rounded, to milliseconds: 999999 becomes 999
// (0x3E7) and 1999 becomes 1.
TEST(FrameHeader, BuiltHeadersAreBitExact)
{
    QV_FSH_COUNTERS c;
    fsh_reset_counters(&c);
    // Built in this order with one pair of counter tables.
    const VideoCase cases[] = {
        {"first video frame of channel 0, key", 0, 1000, RES_FHD, 30, 1, 1, tv(1700000000, 999999),
         {0x1FF, 0x0003260A, 0x00430000, 0x6553F100, 0x00200000, 0x3E8, 0x03E70000, 0x00020079}},
        {"following P-frame of channel 0", 0, 500, RES_FHD, 30, 1, 0, tv(1700000000, 33000),
         {0x1FF, 0x0103260A, 0x0023C000, 0x6553F100, 0x00200000, 0x1F4, 0x00210000, 0x00020478}},
        {"first frame of channel 3, empty payload", 3, 0, RES_D1, 15, 1, 1, tv(1700000001, 0),
         {0x1FF, 0x0003260A, 0x00048203, 0x6553F101, 0x00200000, 0, 0, 0x0002003D}},
        {"largest payload, channel 0 again (third frame)", 0, 524287, RES_HD, 31, 2, 0, tv(1, 1999),
         {0x1FF, 0x0203260A, 0x80047100, 1, 0x00400000, 0x7FFFF, 0x00010000, 0x0002087C}},
    };
    // The order of the cases matters: channel 0 appears first, second and fourth, so its sequence
    // byte runs 0, 1, 2, while channel 3 in between starts at 0.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        QV_FSH h;
        // A non-zero fill makes a word that the builder forgets to write show up as 0xABABABAB.
        memset(&h, 0xAB, sizeof h);
        ASSERT_EQ(make_fsh_header_video_counted(&c, &h, k.channel, k.length, k.res, k.fps, k.codec, k.key, k.ts), &h);
        EXPECT_EQ(words_of(h), k.expect);
    }
}

// The version word 0x0003260A is stored lowest byte first, so a file reads 0A 26 03 from offset 4.
TEST(FrameHeader, VersionBytesInTheFileAre0A2603)
{
    QV_FSH h;
    ASSERT_TRUE(make_fsh_header_audio(&h, 16));
    EXPECT_EQ(h.raw[0], 0xFF);
    EXPECT_EQ(h.raw[1], 0x01);
    EXPECT_EQ(h.raw[4], 0x0A);
    EXPECT_EQ(h.raw[5], 0x26);
    EXPECT_EQ(h.raw[6], 0x03);
}

TEST(FrameHeader, AudioAndBlankHeaders)
{
    QV_FSH a;
    ASSERT_EQ(make_fsh_header_audio_at(&a, 2048, tv(1700000002, 500000)), &a);
    // Word 5 shares its 32 bits between two lengths, video in the low 19 and audio above them:
    // 2048 << 19 is 0x40000000. The total in word 2 is 2048 + 72 = 2120 (0x848).
    EXPECT_EQ(words_of(a), (Words{0x1FF, 0x0003260A, 0x00848000, 0x6553F102, 0, 0x40000000, 0x01F40000, 0}));
    EXPECT_TRUE(a.is_audio());
    EXPECT_EQ(a.v_length(), 0u);
    EXPECT_EQ(a.fshlength(), 2120u);

    // The blank builder stamps the current time, so the seconds are compared with a tolerance and
    // then masked with the milliseconds before the exact comparison.
    timeval before;
    gettimeofday(&before, nullptr);
    QV_FSH b;
    ASSERT_EQ(make_fsh_header_blank(&b), &b);
    Words w = words_of(b);
    EXPECT_NEAR((double)w[3], (double)before.tv_sec, 2.0);
    w[3] = 0;
    w[6] &= 0xFFFF;   // milliseconds of now
    EXPECT_EQ(w, (Words{0x1FF, 0x0003260A, 0x00048000, 0, 0, 0, 0, 0x00000100}));
    EXPECT_FALSE(b.is_audio());
}

TEST(FrameHeader, CountersWrapFldCntAfter64AndChSeqAfter255)
{
    QV_FSH_COUNTERS c;
    fsh_reset_counters(&c);
    QV_FSH h;
    // 300 frames pass both wrap points. Frame 70, for example, carries sequence 70 and GOP
    // position 6; frame 256 carries 0 in both.
    for (int i = 0; i < 300; i++) {
        int key = i == 0;
        ASSERT_TRUE(make_fsh_header_video_counted(&c, &h, 1, 10, RES_D1, 30, 1, key, tv(10, 0)));
        EXPECT_EQ(h.ch_seq(), (uint32_t)(i % 256)) << i;
        EXPECT_EQ(h.fld_cnt(), (uint32_t)(i % 64)) << i;   // frame 64 after the I-frame carries 0 again
        EXPECT_EQ(h.vop_type(), (uint32_t)key);
    }
    // A key frame restarts the GOP position but not the sequence number.
    ASSERT_TRUE(make_fsh_header_video_counted(&c, &h, 1, 10, RES_D1, 30, 1, 1, tv(10, 0)));
    EXPECT_EQ(h.fld_cnt(), 0u);
    EXPECT_EQ(h.ch_seq(), 300u % 256);
    // Channels count apart.
    ASSERT_TRUE(make_fsh_header_video_counted(&c, &h, 2, 10, RES_D1, 30, 1, 0, tv(10, 0)));
    EXPECT_EQ(h.ch_seq(), 0u);
}

// The process-wide table may already have been advanced by other tests in this program, so the
// checks compare the two headers with each other and not with fixed numbers.
TEST(FrameHeader, ProcessBuildersShareOneCounterTable)
{
    QV_FSH a, b;
    ASSERT_TRUE(make_fsh_header_video(&a, 2, 1, RES_CIF, 30, 1, 0, tv(1, 0)));
    ASSERT_TRUE(make_fsh_header_video(&b, 2, 1, RES_CIF, 30, 1, 0, tv(1, 0)));
    EXPECT_EQ(b.ch_seq(), (a.ch_seq() + 1) % 256);
    EXPECT_EQ(fsh_process_counters()->ch_seq[2].load() % 256, (b.ch_seq() + 1) % 256);
}

TEST(FrameHeader, BuildersRefuseWhatTheirTablesAndFieldsCannotHold)
{
    QV_FSH_COUNTERS c;
    fsh_reset_counters(&c);
    QV_FSH h;
    memset(&h, 0x5A, sizeof h);
    QV_FSH before = h;
    // 4 is the first channel past the four table entries and 524288 (2^19) the first length past
    // the 19-bit field. 1 << 20 has its low 19 bits clear, so a builder that merely masked it
    // would pass it off as an empty payload.
    struct { int ch, len; } bad[] = {{4, 10}, {-1, 10}, {15, 10}, {0, 524288}, {0, -1}, {0, 1 << 20}};
    for (auto &k : bad) {
        SCOPED_TRACE(testing::Message() << "ch " << k.ch << " len " << k.len);
        EXPECT_EQ(make_fsh_header_video_counted(&c, &h, k.ch, k.len, 0, 30, 1, 1, tv(1, 0)), nullptr);
        EXPECT_EQ(memcmp(&h, &before, sizeof h), 0);
    }
    // A refused frame must not use up a sequence number, or readers would see a gap where no frame
    // was lost.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(c.ch_seq[i].load(), 0u);
    // The audio length has 13 bits: 8192 is refused, 8191 is the largest accepted.
    EXPECT_EQ(make_fsh_header_audio(&h, 8192), nullptr);
    EXPECT_EQ(make_fsh_header_audio(&h, -5), nullptr);
    EXPECT_EQ(memcmp(&h, &before, sizeof h), 0);
    ASSERT_NE(make_fsh_header_audio(&h, 8191), nullptr);
    EXPECT_EQ(h.a_length(), 8191u);
}

TEST(FrameHeader, SettersKeepToTheirBitsAndFloatsAreIeee)
{
    QV_FSH h;
    h.clear();
    // 69 needs seven bits. Without the mask its top bit would land in bit 16 of word 7, outside
    // the field.
    h.set_fld_cnt(64 + 5);   // 6 bits: 5 stored
    h.set_fps(31);
    h.set_net_skip(1);
    EXPECT_EQ(words_of(h)[7], (5u << 10) | (31u << 2) | (1u << 23));
    h.set_net_skip(0);
    EXPECT_EQ(words_of(h)[7], (5u << 10) | (31u << 2));
    h.set_gsensor_y(1.5f);
    EXPECT_EQ(words_of(h)[11], 0x3FC00000u);
    h.set_gps_dir_longi(5);
    // The direction is a single bit, so 5 must show up as 1 at bit 2 and leave the neighbouring
    // bits clear.
    EXPECT_EQ(words_of(h)[13], 1u << 2);
    EXPECT_FLOAT_EQ(h.gsensor_y(), 1.5f);
}

TEST(FrameHeader, HeaderInsideARingAtAnOddOffset)
{
    alignas(4) uint8_t ring[200] = {};
    // Offset 13 is not a multiple of four, so the header type has to work at any address. This
    // holds for the const overload below too.
    QV_FSH *h = qv_fsh_at(ring + 13);
    ASSERT_TRUE(make_fsh_header_audio_at(h, 100, tv(5, 0)));
    EXPECT_EQ(ring[13], 0xFF);
    EXPECT_EQ(h->fshlength(), 172u);
    EXPECT_EQ(qv_fsh_at(static_cast<const void *>(ring + 13))->a_length(), 100u);
}

TEST(FrameHeaderDump, LinesAndNullHeaders)
{
    EXPECT_EQ(dump_fsh(nullptr), 0);
    EXPECT_EQ(dump_fsh_gps(nullptr), 0);
    EXPECT_EQ(dump_fsh_gsensor(nullptr), 0);

    QV_FSH_COUNTERS c;
    fsh_reset_counters(&c);
    QV_FSH h;
    // The builder overwrites the whole header, so the sensor and GPS setters must come after it.
    make_fsh_header_video_counted(&c, &h, 1, 1234, RES_D1, 30, 1, 1, tv(1700000000, 999999));
    h.set_gsensor_x(0.5f);
    h.set_gps_speed(42.0f);
    h.set_gps_utc_time(1471953600);
    h.set_gps_dir_lati(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dump_fsh(&h), 1);
    EXPECT_EQ(dump_fsh(&h, "PB"), 1);
    dump_fsh_gps(&h);
    dump_fsh_gsensor(&h);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[FSH]0x1ff:ch= 1:res=2:len=  1306:vl= 1234:al=   0:fps=30:vop=1:fc=  0:sec=1700000000:msec=999:"
              "codectype=1:seqnum=0\n"
              "[PB]0x1ff:ch= 1:res=2:len=  1306:vl= 1234:al=   0:fps=30:vop=1:fc=  0:sec=1700000000:msec=999:"
              "codectype=1:seqnum=0\n"
              "[FSH-GPS]0x1ff:ch= 1:  dir_lati=1, dir_long=0, reserved=0, speed=42.000000, lati=0.000000, "
              "longi=0.000000, time=1471953600\n"
              "[FSH-GSENSOR]0x1ff:ch= 1:  x=0.500000, y=0.000000, z=0.000000\n");
}

TEST(FrameHeaderDump, CaptureGapIsMeasuredIn64Bits)
{
    // The previous time of a channel is kept between calls. Without the reset, a header measured
    // earlier could turn the first call into a gap.
    dump_capture_gap_reset();
    QV_FSH h;
    h.clear();
    h.set_v_ch_id_l(0);
    h.set_time(1700000000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dump_capture_gap(&h), 0);   // first header of the channel
    h.set_msec(30);
    EXPECT_EQ(dump_capture_gap(&h), 30000);   // 30 ms: no line
    h.set_time(1700005000);
    h.set_msec(30);
    // 5000 s is 5,000,000,000 microseconds, above 2^32. The printed line shows the same gap in
    // milliseconds, 05000000.
    EXPECT_EQ(dump_capture_gap(&h), 5000LL * 1000000LL);   // does not fit 32 bits
    h.set_v_ch_id_l(2);
    EXPECT_EQ(dump_capture_gap(&h), 0);   // sub-streams are not measured
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "@@@@@ ch[0] : 05000000\n");
}

TEST(FrameHeaderDump, SpsPpsOnlyForIFrames)
{
    QV_FSH h;
    h.clear();
    QV_SPS_PPS d{0x67, 0x68, 1, 2, 0xDEADBEEF};
    testing::internal::CaptureStdout();
    // A cleared header is no I-frame: the dump returns 0 and prints nothing, which the single
    // expected line confirms.
    EXPECT_EQ(dump_sps_pps(&h, &d), 0);
    h.set_vop_type(H264_FRAME_I);
    EXPECT_EQ(dump_sps_pps(&h, &d), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[SPS_PPS]:0x00000067, 0x00000068, 0x00000001, 0x00000002, 0xDEADBEEF\n");
}
