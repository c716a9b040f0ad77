// The written file, byte for byte: header lists, JUNK padding, movi list,
// chunks with their pad bytes, idx1 with absolute offsets; the frame period
// table, the late start, the size limit and writes on a full card.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <map>

#include "avi_test_util.h"
#include "board_testing.h"

using namespace avitest;

namespace {

// ------------------------------------------------------------------ the expected file
struct Put {
    // A reference, so writes land in the caller's buffer, which must outlive this object.
    Bytes &b;
    void u32(size_t off, uint32_t v)
    {
        // at() throws when an offset lies outside the buffer, so a wrong layout fails the test
        // instead of damaging memory.
        for (int i = 0; i < 4; i++)
            b.at(off + i) = (unsigned char)(v >> (8 * i));
    }
    // Keeps the low 16 bits of v.
    void u16(size_t off, uint32_t v)
    {
        b.at(off) = (unsigned char)v;
        b.at(off + 1) = (unsigned char)(v >> 8);
    }
    void cc(size_t off, const char *s) { memcpy(&b.at(off), s, 4); }
};

// One video stream as its headers should declare it: period is microseconds per frame, start is
// the delay counted in the stream's own frame periods.
struct VideoDecl {
    uint32_t w, h, period, start, frames;
};
// What build_expected needs to know about a recording. The defaults describe one camera with 22050
// Hz, 16-bit mono sound, so a test sets just what differs. a_s is the bytes per sample and
// a_length counts samples, not bytes.
struct ExpectedFile {
    VideoDecl v1{}, v2{};
    bool two = false;
    bool audio = true;
    uint32_t a_fmt = 1, a_chans = 1, a_rate = 22050, a_bits = 16, a_s = 2, a_length = 0;
    bool user = true;
    uint32_t user_frames = 0, user_type = 0;
    std::vector<Chunk> chunks;
    bool index = true;
};

// The layout of a recording, transcribed field by field.
Bytes build_expected(const ExpectedFile &x)
{
    // The chunk area is built first because the sizes in the headers depend on its length.
    Bytes movi;
    for (const Chunk &c : x.chunks) {
        size_t at = movi.size();
        // The zero fill supplies the pad byte after an odd payload; the size field still holds the
        // unpadded length.
        movi.resize(at + 8 + c.payload.size() + (c.payload.size() & 1), 0);
        memcpy(&movi[at], c.tag.data(), 4);
        Put{movi}.u32(at + 4, (uint32_t)c.payload.size());
        if (!c.payload.empty())
            memcpy(&movi[at + 8], c.payload.data(), c.payload.size());
    }
    const uint32_t n = x.index ? (uint32_t)x.chunks.size() : 0;
    // Fixed header area, chunks and, with an index, 8 bytes of idx1 header plus 16 per chunk.
    const uint32_t L = 2048 + (uint32_t)movi.size() + (x.index ? 8 + 16 * n : 0);
    Bytes b(L, 0);
    Put p{b};
    // Start of the audio list, the data list and the padding. A video list takes 132 bytes from
    // offset 88, audio 108 and data 156, so one camera with both gives 220, 328 and 484, and two
    // cameras give 352, 460 and 616.
    const uint32_t A = x.two ? 352 : 220;
    const uint32_t U = x.audio ? A + 108 : A;
    const uint32_t E = x.user ? U + 156 : U;
    p.cc(0, "RIFF");
    // A RIFF size leaves out its own tag and size field, hence the 8.
    p.u32(4, L - 8);
    p.cc(8, "AVI ");
    p.cc(12, "LIST");
    p.u32(16, E - 20);
    p.cc(20, "hdrl");
    p.cc(24, "avih");
    p.u32(28, 56);
    p.u32(32, x.v1.period);
    p.u32(36, 10000000);
    // Bit 0x10 announces an index and must be absent when no idx1 follows.
    p.u32(44, x.index ? 0x10010 : 0x10000);
    p.u32(48, x.v1.frames);
    // The flags add as 0 or 1: one camera with sound and data makes 3 streams.
    p.u32(56, 1 + x.audio + x.user + x.two);
    p.u32(64, x.v1.w);
    p.u32(68, x.v1.h);
    // Fills a video stream list at offset o. The 64-byte strh body ends at o + 84, where strf
    // begins with its 40-byte body, which makes 132 bytes in all.
    auto video = [&](size_t o, const VideoDecl &v) {
        p.cc(o, "LIST");
        p.u32(o + 4, 124);
        p.cc(o + 8, "strl");
        p.cc(o + 12, "strh");
        p.u32(o + 16, 64);
        p.cc(o + 20, "vids");
        p.cc(o + 24, "H264");
        // Scale and rate: 1000000 / 33444 is about 29.9 frames per second.
        p.u32(o + 40, v.period);
        p.u32(o + 44, 1000000);
        p.u32(o + 48, v.start);
        p.u32(o + 52, v.frames);
        p.u32(o + 60, 0xFFFFFFFF);
        p.cc(o + 84, "strf");
        p.u32(o + 88, 40);
        p.u32(o + 92, 40);
        p.u32(o + 96, v.w);
        p.u32(o + 100, v.h);
        p.u16(o + 104, 1);
        p.u16(o + 106, 24);
        p.cc(o + 108, "H264");
        p.u32(o + 112, v.w * v.h);
    };
    video(88, x.v1);
    if (x.two)
        video(220, x.v2);
    if (x.audio) {
        p.cc(A, "LIST");
        p.u32(A + 4, 100);
        p.cc(A + 8, "strl");
        p.cc(A + 12, "strh");
        p.u32(A + 16, 64);
        p.cc(A + 20, "auds");
        p.cc(A + 24, "WAV2");
        // Rate over scale gives samples per second: 44100 / 2 = 22050.
        p.u32(A + 40, x.a_s);
        p.u32(A + 44, x.a_s * x.a_rate);
        p.u32(A + 52, x.a_length);
        p.u32(A + 56, x.a_rate);
        p.u32(A + 60, 0xFFFFFFFF);
        p.u32(A + 64, x.a_s);
        p.cc(A + 84, "strf");
        p.u32(A + 88, 16);
        p.u16(A + 92, x.a_fmt);
        p.u16(A + 94, x.a_chans);
        p.u32(A + 96, x.a_rate);
        p.u32(A + 100, x.a_s * x.a_rate);
        p.u16(A + 104, x.a_s);
        p.u16(A + 106, x.a_bits);
    }
    if (x.user) {
        p.cc(U, "LIST");
        p.u32(U + 4, 148);
        p.cc(U + 8, "strl");
        p.cc(U + 12, "strh");
        p.u32(U + 16, 64);
        p.cc(U + 20, "dats");
        p.cc(U + 24, "USER");
        // The data stream has no rate of its own and runs at the first video's period.
        p.u32(U + 40, x.v1.period);
        p.u32(U + 44, 1000000);
        p.u32(U + 52, x.user_frames);
        p.u32(U + 60, 0xFFFFFFFF);
        p.cc(U + 84, "strf");
        p.u32(U + 88, 64);
        p.u32(U + 92, 100);
        p.u32(U + 96, x.user_type);
    }
    p.cc(E, "JUNK");
    // The padding ends at byte 2036 whatever the header lists take, so chunks start at 2048. With
    // E = 484 its body is 1544 bytes.
    p.u32(E + 4, 2028 - E);
    p.cc(2036, "LIST");
    // Both forms come to the chunk bytes plus 4 for the word "movi"; they differ because L
    // includes the index in one case.
    p.u32(2040, x.index ? L - 16 * n - 2052 : L - 2044);
    p.cc(2044, "movi");
    memcpy(&b[2048], movi.data(), movi.size());
    if (x.index) {
        size_t o = 2048 + movi.size();
        p.cc(o, "idx1");
        p.u32(o + 4, 16 * n);
        for (uint32_t i = 0; i < n; i++) {
            const Chunk &c = x.chunks[i];
            size_t e = o + 8 + 16 * i;
            memcpy(&b[e], c.tag.data(), 4);
            p.u32(e + 4, c.flags);
            p.u32(e + 8, c.offset);
            p.u32(e + 12, (uint32_t)c.payload.size());
        }
    }
    return b;
}

// A filler frame that starts like an H.264 unit: a four-byte start code, then 0x67 for a key frame
// or 0x41 otherwise. Below five bytes the prefix is cut to fit.
Bytes payload(size_t n, bool key, unsigned char fill)
{
    Bytes b(n, fill);
    const unsigned char start[] = {0, 0, 0, 1, (unsigned char)(key ? 0x67 : 0x41)};
    memcpy(b.data(), start, n < 5 ? n : 5);
    return b;
}

// A fixed frame sequence, written and noted as the expected chunks.
struct Seq {
    // Writes through the handle and records each accepted chunk in chunks, with off following the
    // expected file position. A chunk that bypasses note would shift the expected offsets of all
    // later ones.
    explicit Seq(avi2_t *h) : AVI(h) {}
    avi2_t *AVI;
    std::vector<Chunk> chunks;
    uint32_t off = 2048;
    void note(const char *tag, uint32_t flags, const Bytes &p)
    {
        chunks.push_back({tag, flags, off, p});
        off += 8 + (uint32_t)p.size() + (uint32_t)(p.size() & 1);
    }
    void front(size_t n, bool key, const char *data_tag)
    {
        // The fill byte comes from the chunk count, so neighbouring frames differ and swapped or
        // overwritten chunks show in a byte comparison.
        Bytes f = payload(n, key, (unsigned char)chunks.size());
        // A failed ASSERT leaves only this helper, before the chunk is noted; the calling test
        // goes on.
        ASSERT_EQ(KEVO_AVI_write_frame(AVI, (const char *)f.data(), (long)f.size(), key), 0);
        note("00dc", key ? 0x10 : 0, f);
        Bytes h = make_fsh(0, (int)chunks.size(), 1700000000, 0, key, 30, 0, (uint32_t)n, 0);
        ASSERT_EQ(KEVO_AVI_write_data(AVI, (const char *)h.data(), 72), 0);
        note(data_tag, 0, h);
    }
    void rear(size_t n, bool key, const char *data_tag)
    {
        // Adding 0x80 keeps rear fill bytes apart from front ones in these short sequences.
        Bytes f = payload(n, key, (unsigned char)(0x80 + chunks.size()));
        ASSERT_EQ(KEVO_AVI_write_frame_ch2(AVI, (const char *)f.data(), (long)f.size(), key), 0);
        note("01dc", key ? 0x10 : 0, f);
        Bytes h = make_fsh(1, (int)chunks.size(), 1700000000, 0, key, 30, 0, (uint32_t)n, 0);
        ASSERT_EQ(KEVO_AVI_write_data_ch2(AVI, (const char *)h.data(), 72), 0);
        note(data_tag, 0, h);
    }
    void audio(const char *tag, size_t n)
    {
        Bytes a(n);
        for (size_t i = 0; i < n; i++)
            a[i] = (unsigned char)(i * 7);
        ASSERT_EQ(KEVO_AVI_write_audio(AVI, (const char *)a.data(), (long)a.size()), 0);
        note(tag, 0x10, a);
    }
};

class AviWrite : public ::testing::Test {
protected:
    void SetUp() override { root.write_file("/mnt/SD0/Normal/.keep", ""); }
    std::string host(const char *name) { return root.host(std::string("/mnt/SD0/Normal/") + name); }
    // A file of the front camera alone as the writers open it: 1080p at 30
    // frames a second, the microphone's 22050 Hz 16-bit sound, user data 0.
    static avi2_t *open_front_file(const std::string &path)
    {
        avi2_t *AVI = KEVO_AVI_open_output_file(path.c_str());
        if (AVI) {
            KEVO_AVI_set_video(AVI, 1920, 1080, 30.0, "H264");
            KEVO_AVI_set_audio(AVI, 1, 22050, 16, 1);
            KEVO_AVI_set_user(AVI, 0);
        }
        return AVI;
    }
    board::testing::ScratchRoot root;
};

}  // namespace

TEST_F(AviWrite, OneCameraFileByteForByte)
{
    avi2_t *AVI = open_front_file("/mnt/SD0/Normal/one.avi");
    ASSERT_NE(AVI, nullptr);
    ASSERT_EQ(KEVO_AVI_update_header(AVI), 0);
    Seq s{AVI};
    s.front(101, true, "02tx");  // odd: one pad byte
    s.audio("01wb", 2048);
    s.front(50, false, "02tx");
    s.front(51, false, "02tx");
    s.audio("01wb", 2047);
    ASSERT_EQ(KEVO_AVI_update_header(AVI), 0);
    s.front(64, true, "02tx");
    ASSERT_EQ(KEVO_AVI_close(AVI), 0);

    ExpectedFile x;
    x.v1 = {1920, 1080, 33444, 0, 4};
    x.a_length = (2048 + 2047) / 2;
    x.user_frames = 4;
    x.chunks = s.chunks;
    Bytes got = read_host_file(host("one.avi"));
    Bytes want = build_expected(x);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want[i]) {
            ADD_FAILURE() << "first difference at byte " << i;
            break;
        }
    // the places a player looks at
    EXPECT_EQ(fourcc(got, 220), "LIST");
    EXPECT_EQ(fourcc(got, 232), "strh");
    EXPECT_EQ(fourcc(got, 328), "LIST");
    EXPECT_EQ(fourcc(got, 484), "JUNK");
    EXPECT_EQ(le32(got, 488), 1544u);
    EXPECT_EQ(fourcc(got, 2044), "movi");
    EXPECT_EQ(fourcc(got, 2048), "00dc");
    EXPECT_EQ(le32(got, 2052), 101u);
    EXPECT_EQ(got[2048 + 8 + 101], 0);  // pad byte
    EXPECT_EQ(fourcc(got, 2048 + 8 + 102), "02tx");
}

TEST_F(AviWrite, TwoCameraFileByteForByte)
{
    avi2_t *AVI = KEVO_AVI_open_output_file("/mnt/SD0/Normal/two.avi");
    ASSERT_NE(AVI, nullptr);
    KEVO_AVI_set_video(AVI, 1280, 720, 30.0, "H264");
    KEVO_AVI_set_video_ch2(AVI, 720, 480, 30.0, "H264");
    KEVO_AVI_set_audio(AVI, 1, 22050, 16, 1);
    KEVO_AVI_set_user(AVI, 1);
    ASSERT_EQ(KEVO_AVI_update_header(AVI), 0);
    Seq s{AVI};
    s.front(300, true, "03tx");
    s.rear(201, true, "04tx");  // rear data chunks: stream number 04
    s.audio("02wb", 2048);
    s.front(120, false, "03tx");
    s.rear(99, false, "04tx");
    s.front(121, false, "03tx");
    ASSERT_EQ(KEVO_AVI_close(AVI), 0);

    ExpectedFile x;
    x.two = true;
    x.v1 = {1280, 720, 33388, 0, 3};
    // A 720-wide stream on its own would get 33333; the period 33388 comes from the 1280-wide
    // front.
    x.v2 = {720, 480, 33388, 0, 2};  // stream 2 takes stream 1's width rule
    x.a_length = 1024;
    x.user_frames = 3;  // the rear camera's data chunks are not counted
    x.user_type = 1;
    x.chunks = s.chunks;
    Bytes got = read_host_file(host("two.avi"));
    Bytes want = build_expected(x);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(fourcc(got, 220), "LIST");
    EXPECT_EQ(fourcc(got, 352), "LIST");
    EXPECT_EQ(fourcc(got, 352 + 20), "auds");
    EXPECT_EQ(fourcc(got, 460 + 20), "dats");
    EXPECT_EQ(fourcc(got, 616), "JUNK");
    // 2028 - 616: the second video list shortens the padding so that movi stays in place.
    EXPECT_EQ(le32(got, 620), 1412u);
    EXPECT_EQ(le32(got, 56), 4u);
    EXPECT_EQ(fourcc(got, 2044), "movi");
}

TEST_F(AviWrite, HeaderUpdateDescribesTheFileSoFar)
{
    avi2_t *AVI = KEVO_AVI_open_output_file("/mnt/SD0/Normal/upd.avi");
    ASSERT_NE(AVI, nullptr);
    // The header area is reserved with zeros and already visible in the file before anything is
    // declared.
    EXPECT_EQ(read_host_file(host("upd.avi")), Bytes(2048, 0));
    KEVO_AVI_set_video(AVI, 1920, 1080, 30.0, "H264");
    KEVO_AVI_set_audio(AVI, 1, 22050, 16, 1);
    KEVO_AVI_set_user(AVI, 0);
    Seq s{AVI};
    s.front(1000, true, "02tx");
    s.front(333, false, "02tx");
    ASSERT_EQ(KEVO_AVI_update_header(AVI), 0);
    Bytes got = read_host_file(host("upd.avi"));
    // 2048 + 1008 + 80 + 342 + 80 = 3558, the 333-byte frame having a pad byte. Without an index
    // the file ends with the last chunk.
    const uint32_t L = s.off;
    ASSERT_EQ(got.size(), L);
    EXPECT_EQ(le32(got, 4), L - 8);
    EXPECT_EQ(le32(got, 44), 0x10000u);  // no index yet
    EXPECT_EQ(le32(got, 48), 2u);
    EXPECT_EQ(le32(got, 88 + 52), 2u);
    // 328 is the data list of a one-camera file, and 52 its length field.
    EXPECT_EQ(le32(got, 328 + 52), 2u);
    EXPECT_EQ(le32(got, 2040), L - 2044);
    // more frames: the header on the card keeps the old counts until updated
    s.front(10, false, "02tx");
    got = read_host_file(host("upd.avi"));
    EXPECT_EQ(le32(got, 48), 2u);
    ASSERT_EQ(KEVO_AVI_close(AVI), 0);
}

TEST_F(AviWrite, AudioDeclaredWithoutFormatIsPlayablePcm)
{
    // The writers pass the sound capture's rate and sample size; without
    // capture both are 0.
    avi2_t *AVI = KEVO_AVI_open_output_file("/mnt/SD0/Normal/mute.avi");
    ASSERT_NE(AVI, nullptr);
    KEVO_AVI_set_video(AVI, 1280, 720, 30.0, "H264");
    KEVO_AVI_set_audio(AVI, 1, 0, 0, 1);
    KEVO_AVI_set_user(AVI, 0);
    Seq s{AVI};
    s.front(100, true, "02tx");
    ASSERT_EQ(KEVO_AVI_close(AVI), 0);
    ExpectedFile x;
    x.v1 = {1280, 720, 33388, 0, 1};
    x.user_frames = 1;
    x.chunks = s.chunks;
    // The expected format comes from the defaults of ExpectedFile, which this test leaves alone.
    EXPECT_TRUE(read_host_file(host("mute.avi")) == build_expected(x));  // 22050 Hz, 16 bit, length 0

    // and such a file still reads, with what was declared
    avi2_t *r = KEVO_AVI_open_input_file("/mnt/SD0/Normal/mute.avi", 1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(KEVO_AVI_audio_rate(r), 22050);
    EXPECT_EQ(KEVO_AVI_audio_bits(r), 16);
    KEVO_AVI_close(r);
}

TEST(AviFramePeriod, ByRateAndWidth)
{
    // The expected values fit a rate lowered by 0.1 at width 1920 and by 0.05 at 1280, with the
    // quotient cut off: 1000000 / 29.9 = 33444.8 gives 33444. Other widths use the plain rate,
    // rounded: 1000000 / 15 gives 66667. At 0.05 fps and width 1280 the lowered rate would be
    // zero, so the plain rule applies. Rates under 0.001 give 0.
    struct Row {
        double fps;
        int width;
        uint32_t period;
    } rows[] = {
        {30, 1920, 33444}, {30, 1280, 33388}, {30, 720, 33333},  {15, 1920, 67114},
        {15, 1280, 66889}, {15, 720, 66667},  {25, 1920, 40160}, {29.97, 720, 33367},
        {5, 1280, 202020}, {0, 1920, 0},      {0.0009, 720, 0},  {0.001, 720, 1000000000},
        // a measured rate too low for the correction: the plain rule
        {0.05, 1280, 20000000}, {0.08, 1920, 12500000},
    };
    for (const Row &r : rows)
        EXPECT_EQ(KEVO_AVI_frame_period(r.fps, r.width), r.period) << r.fps << " fps, " << r.width;
}

TEST_F(AviWrite, FramePeriodInTheHeaderFollowsStreamOnesWidth)
{
    // The second stream is 640 wide throughout, yet p2 changes with w1: 15 fps gives 67114, 66889
    // or 66667.
    struct Row {
        int w1;
        double fps1, fps2;
        uint32_t p1, p2;
    } rows[] = {{1920, 30, 15, 33444, 67114}, {1280, 30, 15, 33388, 66889}, {720, 30, 15, 33333, 66667}};
    int k = 0;
    for (const Row &r : rows) {
        std::string name = "/mnt/SD0/Normal/p" + std::to_string(k++) + ".avi";
        avi2_t *AVI = KEVO_AVI_open_output_file(name.c_str());
        ASSERT_NE(AVI, nullptr);
        KEVO_AVI_set_video(AVI, r.w1, 480, r.fps1, "H264");
        KEVO_AVI_set_video_ch2(AVI, 640, 480, r.fps2, "H264");
        KEVO_AVI_set_audio(AVI, 1, 22050, 16, 1);
        KEVO_AVI_set_user(AVI, 0);
        // No frame is written, so the periods must come from the declarations alone.
        ASSERT_EQ(KEVO_AVI_close(AVI), 0);
        Bytes b = read_host_file(root.host(name));
        EXPECT_EQ(le32(b, 32), r.p1);
        EXPECT_EQ(le32(b, 88 + 40), r.p1);
        EXPECT_EQ(le32(b, 220 + 40), r.p2);
        // 460 is the data list of a two-camera file.
        EXPECT_EQ(le32(b, 460 + 40), r.p1);  // the data stream runs at stream 1's period
    }
}

TEST_F(AviWrite, LateStartOfOneCamera)
{
    // The start is the time of N - 1 early frames, divided by the late stream's period and cut
    // off. In the first row 9 * 33444 / 67114 = 4.48 gives 4; in the second 4 * 67114 / 33444 =
    // 8.03 gives 8.
    struct Row {
        int w1;
        double fps1, fps2;
        bool rear_late;
        int early_frames;         // frames of the other stream before the late one's first I-frame
        bool late_first_is_key;
        uint32_t start1, start2;  // in the header
    } rows[] = {
        {1920, 30, 15, true, 10, true, 0, 9 * 33444 / 67114},
        {1920, 30, 15, false, 5, true, 4 * 67114 / 33444, 0},
        {1280, 30, 30, true, 7, true, 0, 6},
        {1280, 30, 30, true, 1, true, 0, 0},   // N = 1: no delay
        {720, 30, 15, true, 10, true, 0, 0},   // other widths: start 0
        {1920, 30, 30, true, 10, false, 0, 0}, // not a key frame: not a start
    };
    int k = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(k);
        std::string name = "/mnt/SD0/Normal/late" + std::to_string(k++) + ".avi";
        avi2_t *AVI = KEVO_AVI_open_output_file(name.c_str());
        ASSERT_NE(AVI, nullptr);
        KEVO_AVI_set_video(AVI, r.w1, 480, r.fps1, "H264");
        KEVO_AVI_set_video_ch2(AVI, 720, 480, r.fps2, "H264");
        KEVO_AVI_set_audio(AVI, 1, 22050, 16, 1);
        KEVO_AVI_set_user(AVI, 0);
        Seq s{AVI};
        for (int i = 0; i < r.early_frames; i++) {
            if (r.rear_late)
                s.front(40, i == 0, "03tx");
            else
                s.rear(40, i == 0, "04tx");
        }
        if (r.rear_late)
            s.rear(40, r.late_first_is_key, "04tx");
        else
            s.front(40, r.late_first_is_key, "03tx");
        // Further frames of both cameras follow, to show that a start once settled is not changed
        // and that a later non-key frame does not set one.
        s.front(40, false, "03tx");
        s.rear(40, false, "04tx");
        ASSERT_EQ(KEVO_AVI_close(AVI), 0);
        Bytes b = read_host_file(root.host(name));
        EXPECT_EQ(le32(b, 88 + 48), r.start1);
        EXPECT_EQ(le32(b, 220 + 48), r.start2);
    }
}

TEST_F(AviWrite, ChunkPastTheSizeLimitIsRefusedAndTheFileUnchanged)
{
    avi2_t *AVI = open_front_file("/mnt/SD0/Normal/big.avi");
    ASSERT_NE(AVI, nullptr);
    ASSERT_EQ(KEVO_AVI_update_header(AVI), 0);
    Seq s{AVI};
    s.front(500, true, "02tx");
    s.front(200, false, "02tx");
    const Bytes before = read_host_file(host("big.avi"));
    const int64_t pos = AVI->pos;
    const int n = AVI->n_idx;
    ASSERT_EQ(pos, (int64_t)s.off);

    // pos + 16 n + length + 32 > 2,000,000,000 (nothing of the payload is read)
    const char tiny[1] = {0};
    const long over = (long)(2000000000LL - pos - 16 * n - 32 + 1);
    EXPECT_EQ(KEVO_AVI_write_frame(AVI, tiny, over, 0), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_SIZELIM);
    EXPECT_EQ(KEVO_AVI_write_audio(AVI, tiny, over), -1);
    EXPECT_EQ(KEVO_AVI_write_data(AVI, tiny, over), -1);
    EXPECT_EQ(AVI->pos, pos);
    EXPECT_EQ(AVI->n_idx, n);
    EXPECT_EQ(AVI->video_frames, 2);
    EXPECT_EQ(AVI->user_frames, 2);
    EXPECT_EQ(KEVO_AVI_bytes_remain(AVI), (long)(1999999992LL - 16 * n - pos));
    ASSERT_EQ(fflush(AVI->fpes), 0);
    EXPECT_TRUE(read_host_file(host("big.avi")) == before);
    ASSERT_EQ(KEVO_AVI_close(AVI), 0);

    ExpectedFile x;
    x.v1 = {1920, 1080, 33444, 0, 2};
    x.user_frames = 2;
    x.chunks = s.chunks;
    EXPECT_TRUE(read_host_file(host("big.avi")) == build_expected(x));
}

TEST_F(AviWrite, ChunkExactlyAtTheSizeLimitIsTaken)
{
    // The handle is moved to just below the limit (a sparse file) so that
    // the boundary can be met without writing 2 GB.
    avi2_t *AVI = KEVO_AVI_open_output_file("/mnt/SD0/Normal/edge.avi");
    ASSERT_NE(AVI, nullptr);
    KEVO_AVI_set_video(AVI, 1920, 1080, 30.0, "H264");
    KEVO_AVI_set_user(AVI, 0);
    const int64_t pos = 2000000000LL - 4096;
    // The stream and the handle's own pos must move together, since the limit is computed from pos
    // while the bytes go where the stream stands.
    ASSERT_EQ(fseeko(AVI->fpes, pos, SEEK_SET), 0);
    AVI->pos = pos;
    Bytes f = payload(4096 - 32, true, 1);  // pos + 16 n + length + 32 = 2,000,000,000
    // One byte over the limit is tried first; its refusal must leave the position unchanged for
    // the exact fit that follows.
    EXPECT_EQ(KEVO_AVI_write_frame(AVI, (const char *)f.data(), (long)f.size() + 1, 1), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_SIZELIM);
    EXPECT_EQ(KEVO_AVI_write_frame(AVI, (const char *)f.data(), (long)f.size(), 1), 0);
    // The chunk takes 8 + 4064 bytes, which puts pos at 1999999976 and leaves exactly 0.
    EXPECT_EQ(KEVO_AVI_bytes_remain(AVI), 1999999992LL - 16 - AVI->pos);
    ASSERT_EQ(KEVO_AVI_close(AVI), 0);
    Bytes tail(64);
    FILE *fp = fopen(host("edge.avi").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fseeko(fp, 0, SEEK_END), 0);
    EXPECT_EQ(ftello(fp), 2000000000);  // the chunk and idx1 with one entry
    fclose(fp);
}

TEST_F(AviWrite, OutputOpenNeverEmptiesAnExistingFile)
{
    root.write_file("/mnt/SD0/Normal/taken.avi", "keep me");
    // A name that already exists is an error, and the old content has to survive the attempt.
    EXPECT_EQ(KEVO_AVI_open_output_file("/mnt/SD0/Normal/taken.avi"), nullptr);
    EXPECT_EQ(AVI_errno, AVI_ERR_OPEN);
    EXPECT_EQ(root.read_file("/mnt/SD0/Normal/taken.avi"), "keep me");
    EXPECT_EQ(KEVO_AVI_open_output_file("/mnt/SD0/NoSuchFolder/x.avi"), nullptr);
    EXPECT_EQ(AVI_errno, AVI_ERR_OPEN);
    // rfind with position 0 matches only at the beginning, so this tests the prefix and leaves the
    // system's error text open.
    EXPECT_EQ(std::string(KEVO_AVI_strerror()).rfind("avilib - Error opening AVI file - ", 0), 0u);
}

// ------------------------------------------------------------------ a full card
namespace {

// The file size limit of the process stands in for a full card: writes past
// it fail (EFBIG) as they would with ENOSPC.
class CardLimit {
public:
    explicit CardLimit(rlim_t bytes)
    {
        // By default SIGXFSZ ends the process; ignored, it lets the write return an error that the
        // library can handle.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit r = old_;
        // Only the soft limit is lowered, so an unprivileged process can raise it again in lift.
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    void lift() { setrlimit(RLIMIT_FSIZE, &old_); }
    ~CardLimit()
    {
        // Lifting twice is harmless, and doing it here restores the limit even when a failed
        // ASSERT leaves the scope early.
        lift();
        signal(SIGXFSZ, old_handler_);
    }

private:
    struct rlimit old_;
    sighandler_t old_handler_;
};

// The fill source is a plain function without arguments, so the value it reports has to live
// outside it.
int s_fill = 0;
int test_fill() { return s_fill; }

// Reads a closed file back and checks that every index entry names the
// chunk that is there; returns the counts.
struct Counts {
    int v1 = 0, v2 = 0, data = 0, audio = 0;
};
Counts check_index(const Bytes &b)
{
    Counts c;
    const uint32_t movi = le32(b, 2040);
    // The movi size counts from the word "movi" at 2044, so this sum is the first byte after the
    // chunks.
    const size_t idx = 2044 + movi;
    EXPECT_EQ(fourcc(b, idx), "idx1");
    const uint32_t n = le32(b, idx + 4) / 16;
    EXPECT_EQ(idx + 8 + 16 * n, b.size());
    // Chunks must follow one another without gaps from 2048. A chunk missing from the index, or
    // left half written between two others, breaks the chain at the next entry.
    uint32_t expect_off = 2048;
    for (uint32_t i = 0; i < n; i++) {
        size_t e = idx + 8 + 16 * i;
        std::string tag = fourcc(b, e);
        uint32_t off = le32(b, e + 8), len = le32(b, e + 12);
        EXPECT_EQ(off, expect_off) << "entry " << i;
        EXPECT_EQ(fourcc(b, off), tag) << "entry " << i;
        EXPECT_EQ(le32(b, off + 4), len) << "entry " << i;
        expect_off = off + 8 + len + (len & 1);
        if (tag == "00dc")
            c.v1++;
        else if (tag == "01dc")
            c.v2++;
        else if (tag.substr(2) == "wb")
            c.audio++;
        else if (tag == "02tx" || tag == "03tx")
            c.data++;
    }
    // The last chunk must end where idx1 begins, which rules out leftovers of a failed write at
    // the end.
    EXPECT_EQ(expect_off, idx) << "chunks up to the index";
    return c;
}

}  // namespace

TEST_F(AviWrite, FullCardLosesFramesButNeverTheIndex)
{
    for (int fill : {0, 50}) {  // flushed after every chunk, or left in the buffer
        SCOPED_TRACE(fill);
        s_fill = fill;
        KEVO_AVI_set_queue_fill_source(test_fill);
        std::string name = "/mnt/SD0/Normal/full" + std::to_string(fill) + ".avi";
        avi2_t *AVI = open_front_file(name);
        ASSERT_NE(AVI, nullptr);
        ASSERT_EQ(KEVO_AVI_update_header(AVI), 0);
        Bytes frame = payload(30001, true, 3);
        Bytes fsh = make_fsh(0, 0, 1700000000, 0, 1, 30, 0, 30001, 0);
        int failures = 0;
        {
            CardLimit card(2048 + 600000);
            for (int i = 0; i < 40; i++) {
                if (KEVO_AVI_write_frame(AVI, (const char *)frame.data(), (long)frame.size(), i % 10 == 0) != 0) {
                    EXPECT_EQ(AVI_errno, AVI_ERR_WRITE);
                    failures++;
                    continue;
                }
                if (KEVO_AVI_write_data(AVI, (const char *)fsh.data(), 72) != 0) {
                    EXPECT_EQ(AVI_errno, AVI_ERR_WRITE);
                    failures++;
                }
                if (i % 10 == 0) {
                    ASSERT_EQ(KEVO_AVI_update_header(AVI), 0);
                }
            }
            EXPECT_GT(failures, 0);
            if (fill == 0) {
                EXPECT_LE(AVI->pos, 2048 + 600000);  // else chunks may wait in the buffer
            }
            card.lift();  // the file manager freed space
        }
        const int before = AVI->video_frames;
        for (int i = 0; i < 5; i++) {
            ASSERT_EQ(KEVO_AVI_write_frame(AVI, (const char *)frame.data(), (long)frame.size(), 0), 0);
            ASSERT_EQ(KEVO_AVI_write_data(AVI, (const char *)fsh.data(), 72), 0);
        }
        const int frames = AVI->video_frames, data = AVI->user_frames;
        EXPECT_EQ(frames, before + 5);
        ASSERT_EQ(KEVO_AVI_close(AVI), 0);
        Bytes b = read_host_file(root.host(name));
        Counts c = check_index(b);
        EXPECT_EQ(c.v1, frames);
        EXPECT_EQ(c.data, data);
        EXPECT_EQ(le32(b, 48), (uint32_t)frames);
        EXPECT_EQ(le32(b, 4), b.size() - 8);
    }
    KEVO_AVI_set_queue_fill_source(nullptr);
}

TEST_F(AviWrite, CloseWithoutRoomForTheIndexStillWritesTheHeader)
{
    avi2_t *AVI = open_front_file("/mnt/SD0/Normal/noidx.avi");
    ASSERT_NE(AVI, nullptr);
    Seq s{AVI};
    s.front(1000, true, "02tx");
    s.front(999, false, "02tx");
    const int64_t end = AVI->pos;
    {
        CardLimit card((rlim_t)end + 20);  // no room for the 8 + 64 bytes of idx1
        EXPECT_EQ(KEVO_AVI_close(AVI), -1);
        EXPECT_EQ(AVI_errno, AVI_ERR_WRITE_INDEX);
    }
    ExpectedFile x;
    x.v1 = {1920, 1080, 33444, 0, 2};
    x.user_frames = 2;
    x.chunks = s.chunks;
    x.index = false;  // no-index flags, movi size L - 2044
    Bytes got = read_host_file(host("noidx.avi"));
    EXPECT_EQ(got.size(), (size_t)end);
    EXPECT_TRUE(got == build_expected(x));
}

TEST_F(AviWrite, ReadingHandleRefusesWrites)
{
    avi2_t *AVI = KEVO_AVI_open_output_file("/mnt/SD0/Normal/r.avi");
    ASSERT_NE(AVI, nullptr);
    KEVO_AVI_set_video(AVI, 1920, 1080, 30.0, "H264");
    KEVO_AVI_set_user(AVI, 0);
    Seq s{AVI};
    // Without declared audio the data stream is number 1, hence the tag 01tx.
    s.front(10, true, "01tx");
    ASSERT_EQ(KEVO_AVI_close(AVI), 0);
    avi2_t *r = KEVO_AVI_open_input_file("/mnt/SD0/Normal/r.avi", 1, 0);
    ASSERT_NE(r, nullptr);
    const char d[4] = {};
    EXPECT_EQ(KEVO_AVI_write_frame(r, d, 4, 0), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_NOT_PERM);
    EXPECT_EQ(KEVO_AVI_write_audio(r, d, 4), -1);
    EXPECT_EQ(KEVO_AVI_write_data_ch2(r, d, 4), -1);
    EXPECT_EQ(KEVO_AVI_update_header(r), -1);
    EXPECT_EQ(KEVO_AVI_dup_frame(r), -1);
    EXPECT_EQ(KEVO_AVI_bytes_remain(r), 0);
    KEVO_AVI_set_video(r, 1, 1, 1.0, "XXXX");  // declaring calls leave a reader alone
    EXPECT_EQ(KEVO_AVI_video_width(r), 1920);
    // Video and data: the refused calls have added no stream.
    EXPECT_EQ(r->strnum, 2);
    EXPECT_EQ(KEVO_AVI_close(r), 0);
}

TEST_F(AviWrite, DupFrameIndexesTheLastChunkAgain)
{
    avi2_t *AVI = KEVO_AVI_open_output_file("/mnt/SD0/Normal/dup.avi");
    ASSERT_NE(AVI, nullptr);
    KEVO_AVI_set_video(AVI, 720, 480, 30.0, "H264");
    EXPECT_EQ(KEVO_AVI_dup_frame(AVI), 0);  // nothing written yet: nothing done
    EXPECT_EQ(AVI->n_idx, 0);
    Bytes f = payload(21, true, 9);
    ASSERT_EQ(KEVO_AVI_write_frame(AVI, (const char *)f.data(), 21, 1), 0);
    EXPECT_EQ(KEVO_AVI_dup_frame(AVI), 0);
    ASSERT_EQ(KEVO_AVI_close(AVI), 0);
    Bytes b = read_host_file(host("dup.avi"));
    // 0x20 joins the usual 0x10010 once an index entry repeats a chunk.
    EXPECT_EQ(le32(b, 44), 0x10030u);
    // The repeated frame counts as a frame although the file holds one chunk.
    EXPECT_EQ(le32(b, 48), 2u);
    // The 21-byte payload and its pad byte take 22, so the index directly follows a single chunk.
    const size_t idx = 2048 + 8 + 22;
    // The second entry has the tag 00db but keeps the flags, offset and length of the chunk at
    // 2048.
    EXPECT_EQ(fourcc(b, idx + 8 + 16), "00db");
    EXPECT_EQ(le32(b, idx + 8 + 16 + 4), 0x10u);
    EXPECT_EQ(le32(b, idx + 8 + 16 + 8), 2048u);
    EXPECT_EQ(le32(b, idx + 8 + 16 + 12), 21u);
}
