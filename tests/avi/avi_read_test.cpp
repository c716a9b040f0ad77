// The reader: refusals of malformed files, the chunk scan, the index test
// (absolute or relative offsets), the index-based readers and the key-frame
// list.
#include <gtest/gtest.h>

#include <cstring>

#include "avi_test_util.h"
#include "board_testing.h"

using namespace avitest;

namespace {

// Builds an n-byte payload of `fill` whose head looks like an H.264 unit: a four-byte start code,
// then 0x67 (a parameter set, which opens a key frame) or 0x41 (a plain slice). The scan tells key
// frames by these bytes, so `key` has to match the flag given to the writer.
Bytes frame(size_t n, bool key, unsigned char fill)
{
    Bytes b(n, fill);
    const unsigned char start[] = {0, 0, 0, 1, (unsigned char)(key ? 0x67 : 0x41)};
    // The copy is limited to n, so a payload shorter than the five-byte head doesn't overrun.
    memcpy(b.data(), start, n < 5 ? n : 5);
    return b;
}

// A small two-camera file: what was written, in order.
struct Written {
    std::vector<Bytes> front, rear, audio;
    // One tag per chunk in file order. A camera frame adds two, its video chunk and then the data
    // chunk that describes it.
    std::vector<std::string> tags;  // every chunk
};

// Writes and closes a short recording through the library and returns the expected contents. With
// two cameras it holds 18 chunks: five front frames and three rear frames, each followed by its
// data chunk, and two sound blocks. Several frame sizes are odd (1001, 501, 301), so the reader
// also has to step over RIFF's pad byte.
Written make_file(const std::string &path, bool two = true)
{
    Written w;
    avi2_t *AVI = KEVO_AVI_open_output_file(path.c_str());
    EXPECT_NE(AVI, nullptr);
    KEVO_AVI_set_video(AVI, 1920, 1080, 30.0, "H264");
    if (two)
        KEVO_AVI_set_video_ch2(AVI, 720, 480, 15.0, "H264");
    KEVO_AVI_set_audio(AVI, 1, 22050, 16, 1);
    KEVO_AVI_set_user(AVI, 1);
    // Without the rear camera the later streams move down by one, so sound becomes 01wb and front
    // data 02tx.
    const char *data = two ? "03tx" : "02tx";
    const char *audio = two ? "02wb" : "01wb";
    uint32_t t = 1700000000;
    auto front = [&](size_t n, bool key, int msec) {
        // The fill is taken before push_back, so front frames hold 1, 2, 3 and so on. Rear frames
        // count from 0x80, which keeps the two cameras' payloads distinct when a test compares
        // bytes.
        Bytes f = frame(n, key, (unsigned char)(w.front.size() + 1));
        KEVO_AVI_write_frame(AVI, (const char *)f.data(), (long)n, key);
        Bytes h = make_fsh(0, 0, t, msec, key, 30, 0, (uint32_t)n, 0);
        KEVO_AVI_write_data(AVI, (const char *)h.data(), 72);
        w.front.push_back(f);
        w.tags.push_back("00dc");
        w.tags.push_back(data);
    };
    auto rear = [&](size_t n, bool key) {
        Bytes f = frame(n, key, (unsigned char)(0x80 + w.rear.size()));
        KEVO_AVI_write_frame_ch2(AVI, (const char *)f.data(), (long)n, key);
        Bytes h = make_fsh(1, 0, t, 0, key, 15, 0, (uint32_t)n, 0);
        KEVO_AVI_write_data_ch2(AVI, (const char *)h.data(), 72);
        w.rear.push_back(f);
        w.tags.push_back("01dc");
        w.tags.push_back("04tx");
    };
    auto sound = [&](size_t n) {
        Bytes a(n);
        // A running pattern with its own start per block: block 0 begins at 0 and block 1 at 31. A
        // read that lands at a wrong offset or crosses blocks wrongly then shows up as different
        // bytes.
        for (size_t i = 0; i < n; i++)
            a[i] = (unsigned char)(w.audio.size() * 31 + i);
        KEVO_AVI_write_audio(AVI, (const char *)a.data(), (long)n);
        w.audio.push_back(a);
        w.tags.push_back(audio);
    };
    front(1001, true, 0);
    if (two)
        rear(501, true);
    sound(2048);
    front(300, false, 33);
    front(301, false, 66);
    if (two)
        rear(200, false);
    sound(1000);
    front(700, true, 100);
    if (two)
        rear(400, true);
    front(10, false, 133);
    // Closing completes the header and appends the idx1 chunk; idx1_at() gives a meaningful offset
    // only after this.
    EXPECT_EQ(KEVO_AVI_close(AVI), 0);
    return w;
}

// Gives each test its own scratch root. The library is called with the board path from path(),
// while load() and save() go to the same file through its host path, so a test can change bytes
// behind the library's back.
class AviRead : public ::testing::Test {
protected:
    void SetUp() override { root.write_file("/mnt/SD0/Normal/.keep", ""); }
    std::string path(const char *name) { return std::string("/mnt/SD0/Normal/") + name; }
    Bytes load(const char *name) { return read_host_file(root.host(path(name))); }
    void save(const char *name, const Bytes &b) { write_host_file(root.host(path(name)), b); }
    board::testing::ScratchRoot root;
};

void put32(Bytes &b, size_t off, uint32_t v)
{
    // Little-endian, as RIFF stores numbers: 0x12345678 becomes 78 56 34 12. at() throws on an
    // offset outside the buffer instead of writing past it.
    for (int i = 0; i < 4; i++)
        b.at(off + i) = (unsigned char)(v >> (8 * i));
}

// offset of the idx1 chunk of a closed file
size_t idx1_at(const Bytes &b) { return 2044 + le32(b, 2040); }

}  // namespace

TEST_F(AviRead, OpensWhatWasWritten)
{
    Written w = make_file(path("a.avi"));
    avi2_t *r = KEVO_AVI_open_input_file(path("a.avi").c_str(), 1, 0);
    ASSERT_NE(r, nullptr) << KEVO_AVI_strerror();
    EXPECT_EQ(r->mode, AVI_MODE_READ);
    // Front, rear, sound and data. The rear data chunks are tagged 04tx, yet no fifth stream is
    // counted for them.
    EXPECT_EQ(r->strnum, 4);
    EXPECT_EQ(KEVO_AVI_video_frames(r), 5);
    EXPECT_EQ(r->ch2_video_frames, 3);
    EXPECT_EQ(KEVO_AVI_video_width(r), 1920);
    EXPECT_EQ(KEVO_AVI_video_height(r), 1080);
    EXPECT_STREQ(KEVO_AVI_video_compressor(r), "H264");
    // The period is kept as whole microseconds, so a nominal 30 fps reads back as 1e6 / 33444,
    // about 29.9007.
    EXPECT_NEAR(KEVO_AVI_video_frame_rate(r), 1e6 / 33444, 1e-9);
    // stream 2 is taken from the header as well
    EXPECT_EQ(r->ch2_width, 720);
    EXPECT_EQ(r->ch2_height, 480);
    EXPECT_STREQ(r->ch2_compressor, "H264");
    // The rear period is worked out with the front width, 1920, not with the rear's own 720.
    EXPECT_NEAR(r->ch2_fps, 1e6 / KEVO_AVI_frame_period(15.0, 1920), 1e-9);
    EXPECT_EQ(KEVO_AVI_audio_channels(r), 1);
    EXPECT_EQ(KEVO_AVI_audio_rate(r), 22050);
    EXPECT_EQ(KEVO_AVI_audio_bits(r), 16);
    EXPECT_EQ(KEVO_AVI_audio_format(r), 1);
    // 2048 + 1000 bytes from the two sound blocks.
    EXPECT_EQ(KEVO_AVI_audio_bytes(r), 3048);
    EXPECT_EQ(r->audio_chunks, 2);
    // Counts the front camera's 03tx chunks; the three 04tx chunks are left out.
    EXPECT_EQ(r->user_frames, 5);
    EXPECT_EQ(r->user_type, 1);
    EXPECT_STREQ(r->video_tag, "00dc");
    EXPECT_STREQ(r->ch2_video_tag, "01dc");
    EXPECT_STREQ(r->audio_tag, "02wb");
    EXPECT_STREQ(r->user_tag, "03tx");
    // The first chunk header, directly after the "movi" type at 2044.
    EXPECT_EQ(r->movi_start, 2048);
    EXPECT_EQ(r->n_idx, (int)w.tags.size());

    // index-based reading
    for (size_t i = 0; i < w.front.size(); i++)
        EXPECT_EQ(KEVO_AVI_frame_size(r, (long)i), (long)w.front[i].size());
    // With an index present, a frame number out of range gives size 0. The result -1 is kept for a
    // missing index, as OperationsThatNeedAnIndexOrAReader checks.
    EXPECT_EQ(KEVO_AVI_frame_size(r, 5), 0);
    EXPECT_EQ(KEVO_AVI_frame_size(r, -1), 0);
    long len = -1;
    ASSERT_EQ(KEVO_AVI_set_video_position(r, 2, &len), 0);
    EXPECT_EQ(len, 301);
    Bytes buf(2000);
    // Each read moves on by one front frame, so the reads from position 2 return 301, 700 and 10
    // bytes and then 0.
    EXPECT_EQ(KEVO_AVI_read_frame(r, (char *)buf.data()), 301);
    EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + 301) == w.front[2]);
    EXPECT_EQ(KEVO_AVI_read_frame(r, (char *)buf.data()), 700);
    EXPECT_EQ(KEVO_AVI_read_frame(r, (char *)buf.data()), 10);
    EXPECT_EQ(KEVO_AVI_read_frame(r, (char *)buf.data()), 0);  // past the end
    ASSERT_EQ(KEVO_AVI_set_video_position(r, 99, &len), 0);    // beyond: nothing to read
    EXPECT_EQ(len, 0);
    EXPECT_EQ(KEVO_AVI_read_frame(r, (char *)buf.data()), 0);

    // audio across its chunks
    Bytes all;
    for (const Bytes &a : w.audio)
        all.insert(all.end(), a.begin(), a.end());
    // Byte 2000 lies 48 bytes before the end of the first block, so the 100-byte read takes 48
    // bytes from it and 52 from the second.
    ASSERT_EQ(KEVO_AVI_set_audio_position(r, 2000), 0);
    Bytes ab(3048);
    EXPECT_EQ(KEVO_AVI_read_audio(r, (char *)ab.data(), 100), 100);
    EXPECT_TRUE(std::equal(ab.begin(), ab.begin() + 100, all.begin() + 2000));
    // 3048 - 2100 = 948 bytes are left, so a request beyond the end is cut short and is not an
    // error.
    EXPECT_EQ(KEVO_AVI_read_audio(r, (char *)ab.data(), 5000), 948);  // to the end
    // Here the position is a block number, not a byte offset. A number past the last block
    // succeeds with length 0.
    ASSERT_EQ(KEVO_AVI_set_audio_frame(r, 1, &len), 0);
    EXPECT_EQ(len, 1000);
    ASSERT_EQ(KEVO_AVI_set_audio_frame(r, 7, &len), 0);
    EXPECT_EQ(len, 0);

    // the sequential reader
    ASSERT_EQ(KEVO_AVI_seek_start(r), 0);
    std::vector<int> kinds;
    // One byte too small for the first front frame, on purpose.
    Bytes vb(1000), abuf(4096);
    int k;
    // The result is 1 for a front frame, 2 for sound, -1 for a chunk that does not fit and 0 at
    // the end. Rear and data chunks are passed over without a result, so 18 chunks give seven
    // values. A -1 does not end the walk.
    while ((k = KEVO_AVI_read_data(r, (char *)vb.data(), (long)vb.size(), (char *)abuf.data(),
                                   (long)abuf.size(), &len)) != 0)
        kinds.push_back(k);
    // the 1001-byte frame does not fit the 1000-byte buffer: skipped with -1
    EXPECT_EQ(kinds, (std::vector<int>{-1, 2, 1, 1, 2, 1, 1}));
    KEVO_AVI_close(r);
}

// Damages one spot of a valid file per case and checks that the open is refused with the matching
// code.
TEST_F(AviRead, RefusalCodes)
{
    make_file(path("good.avi"));
    const Bytes good = load("good.avi");
    const size_t ix = idx1_at(good);
    // Offsets follow the writer's fixed header: the front stream list starts at 88 and the rear
    // one at 220. Within a list, +16 is the stream header's size, +20 its type, +52 its frame
    // count and +84 the format chunk's id. The chunk in front of the movi list has its size at
    // 620.
    struct Case {
        const char *what;
        std::function<void(Bytes &)> mend;
        // 1 for the two cases that damage the index, since they depend on its entries being sorted
        // by stream; 0 for those that damage the header.
        int get_index;
        int code;
    } cases[] = {
        {"short file", [](Bytes &b) { b.resize(5); }, 0, AVI_ERR_READ},
        {"not RIFF", [](Bytes &b) { memcpy(&b[0], "RIFX", 4); }, 0, AVI_ERR_NO_AVI},
        {"not AVI", [](Bytes &b) { memcpy(&b[8], "WAVE", 4); }, 0, AVI_ERR_NO_AVI},
        {"no header list", [](Bytes &b) { memcpy(&b[20], "hdrX", 4); }, 0, AVI_ERR_NO_HDRL},
        {"header list past the end", [](Bytes &b) { put32(b, 16, 0xFFFFFFF0); }, 0, AVI_ERR_NO_HDRL},
        {"no movi list", [](Bytes &b) { memcpy(&b[2044], "movX", 4); }, 0, AVI_ERR_NO_MOVI},
        // a size of 0xFFFFFFFF neither wraps nor hangs: the walk ends
        {"huge chunk before movi", [](Bytes &b) { put32(b, 620, 0xFFFFFFFF); }, 0, AVI_ERR_NO_MOVI},
        {"no stream-1 frames declared", [](Bytes &b) { put32(b, 88 + 52, 0); }, 0, AVI_ERR_NO_VIDS},
        {"no stream-1 format", [](Bytes &b) { memcpy(&b[88 + 84], "strX", 4); }, 0, AVI_ERR_NO_VIDS},
        {"no video stream", [](Bytes &b) { memcpy(&b[88 + 20], "vidX", 4); memcpy(&b[220 + 20], "vidX", 4); }, 0, AVI_ERR_NO_VIDS},
        {"stream header cut short", [](Bytes &b) { put32(b, 88 + 16, 20); }, 0, AVI_ERR_NO_VIDS},
        {"empty index", [ix](Bytes &b) { put32(b, ix + 4, 0); b.resize(ix + 8); }, 1, AVI_ERR_NO_VIDS},
        {"index without stream-1 entries",
         [ix](Bytes &b) {
             for (size_t e = ix + 8; e + 16 <= b.size(); e += 16)
                 if (memcmp(&b[e], "00dc", 4) == 0)
                     memcpy(&b[e], "09dc", 4);
         },
         1, AVI_ERR_NO_VIDS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case, so that damage does not add up.
        Bytes b = good;
        c.mend(b);
        save("bad.avi", b);
        // Neighbouring cases expect the same code, so a value left by the one before could pass
        // for this one's.
        AVI_errno = 0;
        EXPECT_EQ(KEVO_AVI_open_input_file(path("bad.avi").c_str(), c.get_index, 0), nullptr);
        EXPECT_EQ(AVI_errno, c.code) << KEVO_AVI_strerror();
    }
    EXPECT_EQ(KEVO_AVI_open_input_file(path("none.avi").c_str(), 0, 0), nullptr);
    EXPECT_EQ(AVI_errno, AVI_ERR_OPEN);

    // "riff" and "avi " in lower case are taken
    Bytes lower = good;
    memcpy(&lower[0], "riff", 4);
    memcpy(&lower[8], "avi ", 4);
    save("lower.avi", lower);
    avi2_t *r = KEVO_AVI_open_input_file(path("lower.avi").c_str(), 1, 0);
    ASSERT_NE(r, nullptr);
    KEVO_AVI_close(r);
}

TEST_F(AviRead, OperationsThatNeedAnIndexOrAReader)
{
    make_file(path("a.avi"));
    avi2_t *r = KEVO_AVI_open_input_file(path("a.avi").c_str(), 0, 0);
    ASSERT_NE(r, nullptr);
    // With get_index 0 no per-stream tables are built, and calls that look up a frame or block by
    // number fail with AVI_ERR_NO_IDX.
    EXPECT_EQ(r->video_index, nullptr);
    EXPECT_EQ(KEVO_AVI_frame_size(r, 0), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_NO_IDX);
    long len;
    EXPECT_EQ(KEVO_AVI_set_audio_frame(r, 0, &len), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_NO_IDX);
    EXPECT_STREQ(KEVO_AVI_strerror(), "avilib - operation needs an index");
    // the header's counts, the index as found
    EXPECT_EQ(KEVO_AVI_video_frames(r), 5);
    // The raw idx1 entries are loaded all the same.
    EXPECT_GT(r->n_idx, 0);
    KEVO_AVI_close(r);

    avi2_t *w = KEVO_AVI_open_output_file(path("w.avi").c_str());
    ASSERT_NE(w, nullptr);
    // The null buffers are harmless only while the mode is checked before anything is read into
    // them.
    EXPECT_EQ(KEVO_AVI_read_frame(w, nullptr), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_NOT_PERM);
    EXPECT_EQ(KEVO_AVI_read_data(w, nullptr, 0, nullptr, 0, &len), -1);
    EXPECT_EQ(KEVO_AVI_seek_start(w), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_NOT_PERM);
    KEVO_AVI_close(w);

    // A code without a message of its own still gives a string, not null.
    AVI_errno = 99;
    EXPECT_STREQ(KEVO_AVI_strerror(), "avilib - Unkown Error");
    AVI_errno = 0;
    EXPECT_STREQ(KEVO_AVI_strerror(), "avilib - No Error");
    testing::internal::CaptureStderr();
    AVI_errno = AVI_ERR_NO_AVI;
    KEVO_AVI_print_error("open");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open: avilib - Not an AVI file\n");
}

// The writer stores absolute file offsets, while many AVI files count from the "movi" type. The
// reader has to tell which kind it has and arrive at the same positions for both.
TEST_F(AviRead, IndexWithOffsetsRelativeToTheMoviList)
{
    Written w = make_file(path("a.avi"));
    Bytes b = load("a.avi");
    const size_t ix = idx1_at(b);
    // Entries are 16 bytes: tag, flags at +4, offset at +8, size at +12. The first offset goes
    // from 2048 to 4.
    for (size_t e = ix + 8; e + 16 <= b.size(); e += 16)
        put32(b, e + 8, le32(b, e + 8) - 2044);  // common AVI: from the "movi" type
    save("rel.avi", b);
    avi2_t *r = KEVO_AVI_open_input_file(path("rel.avi").c_str(), 1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(KEVO_AVI_video_frames(r), 5);
    // `pos` is the absolute start of the payload, past the eight-byte chunk header: 4 + 2044 + 8 =
    // 2056.
    EXPECT_EQ(r->video_index[0].pos, 2048 + 8);
    Bytes buf(2000);
    // The last frame shows that the base is applied throughout the table, not just to the entry it
    // was detected with.
    ASSERT_EQ(KEVO_AVI_set_video_position(r, 4, nullptr), 0);
    EXPECT_EQ(KEVO_AVI_read_frame(r, (char *)buf.data()), 10);
    EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + 10) == w.front[4]);
    KEVO_AVI_close(r);
}

// One unusable entry is enough to discard the index. The scan then rebuilds it from the chunks,
// and all cases must give the same 18 entries as the undamaged file.
TEST_F(AviRead, UnusableIndexFallsBackToTheScan)
{
    Written w = make_file(path("a.avi"));
    const Bytes good = load("a.avi");
    const size_t ix = idx1_at(good);
    struct Case {
        const char *what;
        std::function<void(Bytes &)> mend;
    } cases[] = {
        {"offsets that point nowhere", [ix](Bytes &b) { put32(b, ix + 8 + 8, 12345); }},
        {"an entry past the end of the file", [ix](Bytes &b) { put32(b, ix + 8 + 16 * 3 + 12, 0x7FFFFFFF); }},
        {"an entry offset past the end", [ix](Bytes &b) { put32(b, ix + 8 + 16 * 4 + 8, 0xFFFFFFF0); }},
        {"no index at all", [ix](Bytes &b) { memcpy(&b[ix], "JUNK", 4); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        c.mend(b);
        save("x.avi", b);
        avi2_t *r = KEVO_AVI_open_input_file(path("x.avi").c_str(), 1, 0);
        ASSERT_NE(r, nullptr) << KEVO_AVI_strerror();
        EXPECT_EQ(KEVO_AVI_video_frames(r), 5);
        EXPECT_EQ(r->ch2_video_frames, 3);
        EXPECT_EQ(r->audio_chunks, 2);
        EXPECT_EQ(KEVO_AVI_audio_bytes(r), 3048);
        EXPECT_EQ(r->user_frames, 5);
        // Must stop the test on a mismatch, because the loop below uses n_idx to index w.tags.
        ASSERT_EQ(r->n_idx, (int)w.tags.size());
        for (int i = 0; i < r->n_idx; i++)
            EXPECT_EQ(std::string(r->idx[i].tag, 4), w.tags[(size_t)i]);
        EXPECT_EQ(r->idx[0].flags, 0x10u);  // 00 00 00 01 67: a key frame
        // The scan takes the recording's start and end times from the data chunks, not from the
        // header.
        EXPECT_EQ(r->v_start.tv_sec, 1700000000);
        EXPECT_EQ(r->v_end.tv_usec, 133);  // milliseconds of the last data chunk
        Bytes buf(2000);
        // Reading a frame in the middle checks the rebuilt positions as well as the counts.
        ASSERT_EQ(KEVO_AVI_set_video_position(r, 1, nullptr), 0);
        EXPECT_EQ(KEVO_AVI_read_frame(r, (char *)buf.data()), 300);
        EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + 300) == w.front[1]);
        KEVO_AVI_close(r);
    }
}

TEST_F(AviRead, ScanStopsAtABadDataChunkAnOtherTagOrACut)
{
    make_file(path("a.avi"));
    const Bytes good = load("a.avi");
    const size_t ix = idx1_at(good);
    // chunk offsets of the file, from its own index
    std::vector<uint32_t> at;
    // The writer's offsets are absolute, so they can be used directly as positions in the byte
    // buffer.
    for (size_t e = ix + 8; e + 16 <= good.size(); e += 16)
        at.push_back(le32(good, e + 8));
    // chunks: 0 00dc, 1 03tx, 2 01dc, 3 04tx, 4 02wb, 5 00dc, 6 03tx, ...
    struct Case {
        const char *what;
        std::function<void(Bytes &)> mend;
        // Equal to the number of the damaged chunk: with chunk 3 broken, chunks 0 to 2 are taken.
        // Whole chunks behind the damage are not picked up again.
        int chunks;  // taken by the scan
        // Only a wrong start code is reported on stdout; the other causes end the scan silently.
        const char *out;
    } cases[] = {
        {"bad start code", [&](Bytes &b) { put32(b, at[3] + 8, 0x1FE); }, 3, "PREMBLE ERROR:0x1fe, 0x1ff\n"},
        {"other tag", [&](Bytes &b) { memcpy(&b[at[4]], "01xx", 4); }, 4, ""},
        {"size 0xFFFFFFFF", [&](Bytes &b) { put32(b, at[5] + 4, 0xFFFFFFFF); }, 5, ""},
        {"cut inside a chunk", [&](Bytes &b) { b.resize(at[6] + 20); }, 6, ""},
        {"cut inside a chunk header", [&](Bytes &b) { b.resize(at[6] + 5); }, 6, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        // With a usable idx1 the scan would not run. This has to come before mend(), because the
        // two cuts shorten the buffer to less than ix.
        memcpy(&b[ix], "JUNK", 4);  // no index: scan
        c.mend(b);
        save("x.avi", b);
        testing::internal::CaptureStdout();
        avi2_t *r = KEVO_AVI_open_input_file(path("x.avi").c_str(), 1, 0);
        // Ends the capture before the ASSERT, so a failed open does not leave stdout redirected.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->n_idx, c.chunks);
        KEVO_AVI_close(r);
    }
}

TEST_F(AviRead, KeyFrameListHoldsBothCameras)
{
    make_file(path("a.avi"));
    int count = -1;
    // Returns an array in file order that the caller releases with free(). Here it holds front
    // 1001, rear 501, front 700 and rear 400.
    avi_idx_entry_t *k = KEVO_AVI_get_keyframe_index(path("a.avi").c_str(), &count);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(count, 4);
    const char *tags[] = {"00dc", "01dc", "00dc", "01dc"};
    const Bytes b = load("a.avi");
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(std::string(k[i].tag, 4), tags[i]);
        EXPECT_EQ(k[i].flags, 0x10u);
        // These offsets point at the chunk header, unlike video_index[].pos, which points at the
        // payload.
        EXPECT_EQ(fourcc(b, k[i].offset), tags[i]);
        if (i) {
            EXPECT_GT(k[i].offset, k[i - 1].offset);
        }
    }
    free(k);

    // the count is stored also when there are none
    Bytes nokey = b;
    const size_t ix = idx1_at(nokey);
    // Clears the flags but leaves the payloads, which still begin with 0x67. The list goes by the
    // index flags and does not look into the frames.
    for (size_t e = ix + 8; e + 16 <= nokey.size(); e += 16)
        put32(nokey, e + 4, 0);
    save("nokey.avi", nokey);
    count = 7;
    EXPECT_EQ(KEVO_AVI_get_keyframe_index(path("nokey.avi").c_str(), &count), nullptr);
    EXPECT_EQ(count, 0);

    // the index that the walk finds, not whatever ends the file
    Bytes tail = b;
    Bytes junk(64, 0xAB);
    memcpy(junk.data(), "JUNK", 4);
    // 8 header bytes + 56 = the 64 bytes appended, so the extra chunk is well formed.
    put32(junk, 4, 56);
    tail.insert(tail.end(), junk.begin(), junk.end());
    save("tail.avi", tail);
    k = KEVO_AVI_get_keyframe_index(path("tail.avi").c_str(), &count);
    EXPECT_EQ(count, 4);
    free(k);

    // A missing index is an error here; there is no fallback to a scan as in
    // KEVO_AVI_open_input_file().
    struct Case {
        const char *what;
        std::function<void(Bytes &)> mend;
        int code;
    } cases[] = {
        {"no header list", [](Bytes &x) { memcpy(&x[20], "hdrX", 4); }, AVI_ERR_NO_HDRL},
        {"no movi list", [](Bytes &x) { memcpy(&x[2044], "movX", 4); }, AVI_ERR_NO_MOVI},
        {"no index", [ix](Bytes &x) { x.resize(ix); }, AVI_ERR_NO_IDX},
        {"short", [](Bytes &x) { x.resize(10); }, AVI_ERR_READ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes x = b;
        c.mend(x);
        save("bad.avi", x);
        // A nonzero start value shows that failure stores 0 too, so callers can rely on the count
        // without checking the pointer first.
        count = 7;
        EXPECT_EQ(KEVO_AVI_get_keyframe_index(path("bad.avi").c_str(), &count), nullptr);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(AVI_errno, c.code);
    }
}
