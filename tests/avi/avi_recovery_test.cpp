// Repair of unclosed recordings: a file cut anywhere is rebuilt from the
// chunks that are whole in it, with the header's stream timing kept.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "avi_test_util.h"
#include "board_testing.h"

using namespace avitest;

namespace {

// What a repair should find in a cut file. `data` counts the 03tx chunks, as the header does; the
// rear's 04tx chunks appear only in `chunks`.
struct Kept {
    int v1 = 0, v2 = 0, audio = 0, data = 0;
    uint32_t audio_bytes = 0;
    std::vector<Chunk> chunks;
};

// Works out the expected result from the writer's own chunk list, independently of the library's
// scan. Chunks are in file order, so the first incomplete one ends the search.
Kept whole_before(const std::vector<Chunk> &chunks, size_t cut)
{
    Kept k;
    for (const Chunk &c : chunks) {
        // A chunk counts as whole once its payload is complete; the pad byte is not required. A
        // 1000-byte payload at 2048 needs a cut at 3056 or later.
        if (c.offset + 8 + c.payload.size() > cut)
            break;
        k.chunks.push_back(c);
        if (c.tag == "00dc")
            k.v1++;
        else if (c.tag == "01dc")
            k.v2++;
        else if (c.tag == "02wb") {
            k.audio++;
            k.audio_bytes += (uint32_t)c.payload.size();
        } else if (c.tag == "03tx")
            k.data++;
    }
    return k;
}

// stream index -> packets read by ffprobe
std::map<int, long> ffprobe_packets(const std::string &file)
{
    RunResult r = run({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                       "stream=index,nb_read_packets", "-of", "csv=p=0", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::map<int, long> m;
    std::istringstream in(r.out);
    std::string line;
    // Lines look like "0,60": stream index, comma, packet count. A stream without packets may show
    // N/A, which is taken as 0.
    while (std::getline(in, line)) {
        int idx;
        char comma;
        std::istringstream l(line);
        std::string n;
        if (l >> idx >> comma && std::getline(l, n))
            m[idx] = n == "N/A" ? 0 : std::stol(n);
    }
    return m;
}

// Records once per test and keeps the unclosed file as bytes in `unclosed`, with `chunks`
// describing what is in it. Tests write damaged copies under other names, so the original image
// stays available for comparison.
class AviRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.write_file("/mnt/SD0/Normal/.keep", "");
        spec.cameras = 2;
        spec.width = 1920;
        spec.height = 1080;
        spec.ch2_width = 720;
        spec.ch2_height = 480;
        spec.fps = 30;
        spec.ch2_fps = 15;
        // The clips are smaller than the declared 1920x1080 and 720x480. Frame periods depend on
        // the declared width, and the repair has to keep the declared values.
        spec.front = &h264_clip(320, 240, 60, 30);
        spec.rear = &h264_clip(176, 144, 30, 15);
        spec.frames = 60;
        spec.rear_delay = 7;  // the rear camera starts late
        avi2_t *AVI = write_recording(path("crash.avi"), spec, &chunks);
        ASSERT_NE(AVI, nullptr);
        // Read while the handle is still in use; the header must show this value after the repair.
        rear_start = AVI->ch2_video_start;
        abandon(AVI);  // power lost: no index, the header of the last I-frame
        unclosed = read_host_file(root.host(path("crash.avi")));
    }
    std::string path(const std::string &name) { return "/mnt/SD0/Normal/" + name; }
    board::testing::ScratchRoot root;
    RecordingSpec spec;
    std::vector<Chunk> chunks;
    Bytes unclosed;
    int rear_start = 0;
};

}  // namespace

TEST_F(AviRecovery, FileCutAnywhereIsRebuiltFromItsWholeChunks)
{
    // The image ends with the last payload and has no index behind it, so `chunks` accounts for
    // all of its data.
    ASSERT_EQ(unclosed.size(), chunks.back().offset + 8 + chunks.back().payload.size());
    // The delay is converted into rear frame periods and rounded down: 8 * 33444 / 67114 = 3.98,
    // which gives 3.
    EXPECT_EQ(rear_start, (9 - 1) * 33444 / 67114);  // 9 front frames before the rear's first
    const Chunk &c9 = chunks[9];
    std::vector<size_t> cuts = {
        unclosed.size(),                  // not cut at all
        unclosed.size() / 65536 * 65536,  // cut to whole 64 KiB blocks
        2048,                             // the header alone
        2048 + 5,                         // inside the first chunk header
        2048 + 8 + 100,                   // inside the first frame
        c9.offset,                        // between two chunks
        c9.offset + 8 + 30,               // inside a data chunk, past what the scan reads
        c9.offset + 8 + c9.payload.size() + 1,
        chunks[chunks.size() / 2].offset + 3,
    };
    int k = 0;
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string name = path("cut" + std::to_string(k++) + ".avi");
        const std::string host = root.host(name);
        write_host_file(host, Bytes(unclosed.begin(), unclosed.begin() + (long)cut));
        const Kept want = whole_before(chunks, cut);

        // The third argument asks for repair. The handle comes back in write mode, and the file is
        // examined after the close that finishes it.
        avi2_t *AVI = KEVO_AVI_open_input_file(name.c_str(), 1, 1);
        ASSERT_NE(AVI, nullptr) << KEVO_AVI_strerror();
        EXPECT_EQ(AVI->mode, AVI_MODE_WRITE);
        EXPECT_EQ(AVI->video_frames, want.v1);
        ASSERT_EQ(KEVO_AVI_close(AVI), 0);

        const Bytes b = read_host_file(host);
        const uint32_t n = (uint32_t)want.chunks.size();
        // End of the last whole chunk, including the pad byte of an odd payload: 1001 bytes at
        // 2048 end at 3058. With no whole chunk, the index directly follows the 2048-byte header.
        const size_t data_end = want.chunks.empty() ? 2048
                                                    : want.chunks.back().offset + 8 + want.chunks.back().payload.size() +
                                                          (want.chunks.back().payload.size() & 1);
        ASSERT_EQ(b.size(), data_end + 8 + 16 * n);  // nothing past the cut is invented
        EXPECT_TRUE(std::equal(b.begin() + 2048, b.begin() + (long)data_end, unclosed.begin() + 2048));
        // header: the counts found, the timing as it was written
        EXPECT_EQ(le32(b, 4), b.size() - 8);
        // The standard AVI flags "has an index" (0x10) and "capture file" (0x10000).
        EXPECT_EQ(le32(b, 44), 0x10010u);
        EXPECT_EQ(le32(b, 48), (uint32_t)want.v1);
        // All four streams stay declared, even when the cut leaves no chunk of some of them.
        EXPECT_EQ(le32(b, 56), 4u);
        EXPECT_EQ(le32(b, 32), 33444u);
        EXPECT_EQ(le32(b, 88 + 40), 33444u);  // not corrected a second time
        EXPECT_EQ(le32(b, 88 + 52), (uint32_t)want.v1);
        EXPECT_EQ(le32(b, 220 + 40), 67114u);
        EXPECT_EQ(le32(b, 220 + 48), (uint32_t)rear_start);  // the start is kept
        EXPECT_EQ(le32(b, 220 + 52), (uint32_t)want.v2);
        EXPECT_EQ(le32(b, 220 + 96), 720u);
        // Sound length is counted in two-byte samples: 2048 bytes make 1024.
        EXPECT_EQ(le32(b, 352 + 52), want.audio_bytes / 2);
        EXPECT_EQ(le32(b, 352 + 96), 22050u);
        EXPECT_EQ(le32(b, 460 + 40), 33444u);
        EXPECT_EQ(le32(b, 460 + 52), (uint32_t)want.data);
        // The movi list's size counts from its type at 2044 and leaves out the index. With no
        // chunks the file is 2056 bytes long and the size is 4, the type alone.
        EXPECT_EQ(le32(b, 2040), b.size() - 16 * n - 2052);
        // the index lists exactly the chunks that are in the file
        const size_t ix = data_end;
        EXPECT_EQ(fourcc(b, ix), "idx1");
        ASSERT_EQ(le32(b, ix + 4), 16 * n);
        for (uint32_t i = 0; i < n; i++) {
            const Chunk &c = want.chunks[i];
            const size_t e = ix + 8 + 16 * i;
            EXPECT_EQ(fourcc(b, e), c.tag);
            // The cut file has no index to copy flags from, so the scan has to work out the same
            // flags from the payloads.
            EXPECT_EQ(le32(b, e + 4), c.flags) << i;
            EXPECT_EQ(le32(b, e + 8), c.offset);
            EXPECT_EQ(le32(b, e + 12), c.payload.size());
        }
        // The reader would refuse such a file too, with AVI_ERR_NO_VIDS, because stream 1 declares
        // no frames.
        if (want.v1 == 0)
            continue;  // a file without frames: nothing to play
        // a player agrees with the header
        std::map<int, long> p = ffprobe_packets(host);
        // operator[] gives 0 for a stream that ffprobe did not list, which matches a rear camera
        // cut off before its first frame.
        EXPECT_EQ(p[0], want.v1);
        EXPECT_EQ(p[1], want.v2);
        EXPECT_EQ(p[2], want.audio);
        EXPECT_EQ(p[3], want.data);
        // and so does the reader
        avi2_t *r = KEVO_AVI_open_input_file(name.c_str(), 1, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->video_frames, want.v1);
        EXPECT_EQ(r->ch2_video_frames, want.v2);
        EXPECT_EQ(KEVO_AVI_audio_bytes(r), (long)want.audio_bytes);
        EXPECT_EQ(r->user_frames, want.data);
        KEVO_AVI_close(r);
    }
}

// The first pass repairs the file and the second meets a complete one. Opening for repair twice
// must give the same bytes, so a recording that was closed properly can go through it again.
TEST_F(AviRecovery, ClosedFileIsLeftAsItWas)
{
    write_host_file(root.host(path("c.avi")), unclosed);
    avi2_t *AVI = KEVO_AVI_open_input_file(path("c.avi").c_str(), 1, 1);
    ASSERT_NE(AVI, nullptr);
    ASSERT_EQ(KEVO_AVI_close(AVI), 0);
    const Bytes once = read_host_file(root.host(path("c.avi")));
    AVI = KEVO_AVI_open_input_file(path("c.avi").c_str(), 1, 1);
    ASSERT_NE(AVI, nullptr);
    ASSERT_EQ(KEVO_AVI_close(AVI), 0);
    EXPECT_TRUE(read_host_file(root.host(path("c.avi"))) == once);
}

TEST_F(AviRecovery, ScanStopsAtABrokenDataChunk)
{
    Bytes b = unclosed;
    // Starting at 11 leaves whole chunks in front of the damage. The loop then moves on to the
    // next data chunk, since the start code is checked in those.
    size_t k = 11;
    while (chunks[k].tag.substr(2) != "tx")
        k++;
    const Chunk &bad = chunks[k];
    b[bad.offset + 8] = 0xFE;  // start code 0x1FE
    write_host_file(root.host(path("b.avi")), b);
    testing::internal::CaptureStdout();
    avi2_t *AVI = KEVO_AVI_open_input_file(path("b.avi").c_str(), 1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PREMBLE ERROR:0x1fe, 0x1ff\n");
    ASSERT_NE(AVI, nullptr);
    ASSERT_EQ(KEVO_AVI_close(AVI), 0);
    const Bytes r = read_host_file(root.host(path("b.avi")));
    // k is both the number of the broken chunk and the count of chunks kept. The file is
    // shortened, so the broken chunk and all that followed it are gone.
    EXPECT_EQ(r.size(), bad.offset + 8 + 16 * k);  // the index over the broken chunk
}

// Covers files that the repair must refuse because rewriting the header would lose or mislabel
// data. The open returns null with a code.
TEST_F(AviRecovery, FileThatCannotBeRepairedIsLeftAlone)
{
    auto put32 = [](Bytes &b, size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
            b[off + i] = (unsigned char)(v >> (8 * i));
    };
    // Stream types are at +20 in the lists at 220 and 352. The last case turns the chunk at 616
    // into a movi list whose size, counted from its type at 624, reaches the end of the file.
    struct Case {
        const char *what;
        std::function<void(Bytes &)> mend;
        int code;
    } cases[] = {
        {"no frames declared", [&](Bytes &b) { put32(b, 88 + 52, 0); }, AVI_ERR_NO_VIDS},
        // the rebuilt header lists the streams in the writers' order
        {"audio before the rear camera", [&](Bytes &b) { memcpy(&b[220 + 20], "auds", 4); memcpy(&b[352 + 20], "vids", 4); }, AVI_ERR_NO_VIDS},
        // the rebuilt header would overwrite chunks inside its 2048 bytes
        {"movi list inside the header",
         [&](Bytes &b) {
             memcpy(&b[616], "LIST", 4);
             put32(b, 620, (uint32_t)(b.size() - 624));
             memcpy(&b[624], "movi", 4);
         },
         AVI_ERR_NO_MOVI},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = unclosed;
        c.mend(b);
        write_host_file(root.host(path("n.avi")), b);
        EXPECT_EQ(KEVO_AVI_open_input_file(path("n.avi").c_str(), 1, 1), nullptr);
        EXPECT_EQ(AVI_errno, c.code);
        // Compares the whole file, so a refusal that came after a partial write would be noticed.
        EXPECT_TRUE(read_host_file(root.host(path("n.avi"))) == b);
    }
}
