// The player's file readers: the AVI header reader on recordings of the
// edition's writer and on a file ffmpeg made (both against ffprobe), and on
// crafted headers (a table); the stream-file opener (a table); the key-frame
// test; JPEG stills against libjpeg's own encoder; the directory helpers.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "avi_test_util.h"
#include "board.h"
#include "board_testing.h"
#include "playback_aviutil.h"
#include "playback_file.h"
#include "playback_format.h"
#include "playback_playutil.h"
#include "qv_fsh.h"

using avitest::Bytes;
using board::testing::ScratchRoot;
namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ crafted files
void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}
void put16(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void put_id(Bytes &b, const char *id) { b.insert(b.end(), id, id + 4); }
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A chunk with its declared size (the payload's unless given) and pad byte.
Bytes chunk(const char *id, const Bytes &payload, int64_t declared = -1)
{
    Bytes b;
    put_id(b, id);
    put32(b, declared < 0 ? (uint32_t)payload.size() : (uint32_t)declared);
    b.insert(b.end(), payload.begin(), payload.end());
    if (payload.size() & 1)
        b.push_back(0);
    return b;
}
Bytes list(const char *type, const Bytes &children)
{
    Bytes p;
    put_id(p, type);
    p.insert(p.end(), children.begin(), children.end());
    return chunk("LIST", p);
}
Bytes riff(const Bytes &children, int64_t declared = -1, const char *form = "AVI ")
{
    Bytes p;
    put_id(p, form);
    p.insert(p.end(), children.begin(), children.end());
    return chunk("RIFF", p, declared);
}
Bytes avih(uint32_t us_per_frame, uint32_t w = 640, uint32_t h = 360, size_t bytes = 56)
{
    Bytes p;
    for (uint32_t v : {us_per_frame, 1000000u, 0u, 0x10u, 100u, 0u, 2u, 65536u, w, h})
        put32(p, v);
    p.resize(bytes, 0);
    return chunk("avih", p);
}
Bytes strh(const char *type, uint32_t scale, uint32_t rate, uint32_t start = 0, uint32_t sample = 0,
           size_t bytes = 64)
{
    Bytes p;
    put_id(p, type);
    put_id(p, type[0] == 'v' ? "H264" : "\0\0\0\0");
    put32(p, 0);        // flags
    put16(p, 0);        // priority
    put16(p, 0);        // language
    put32(p, 0);        // initial frames
    put32(p, scale);
    put32(p, rate);
    put32(p, start);
    put32(p, 100);      // length
    put32(p, 65536);    // suggested buffer
    put32(p, 0xFFFFFFFF);   // quality
    put32(p, sample);
    put16(p, 0);
    put16(p, 0);
    put16(p, 640);
    put16(p, 360);
    p.resize(bytes, 0);
    return chunk("strh", p);
}
Bytes strf_video(uint32_t w, uint32_t h, size_t bytes = 40)
{
    Bytes p;
    put32(p, 40);
    put32(p, w);
    put32(p, h);
    put16(p, 1);
    put16(p, 24);
    put_id(p, "H264");
    for (int i = 0; i < 5; i++)
        put32(p, 0);
    p.resize(bytes, 0);
    return chunk("strf", p);
}
Bytes strf_audio()
{
    Bytes p;
    put16(p, 1);
    put16(p, 1);
    put32(p, 22050);
    put32(p, 44100);
    put16(p, 2);
    put16(p, 16);
    return chunk("strf", p);
}
Bytes movi(size_t frames = 2)
{
    Bytes c;
    for (size_t i = 0; i < frames; i++)
        c = cat({c, chunk("00dc", Bytes{0, 0, 0, 1, 0x67, 1, 2, 3})});
    return list("movi", c);
}
Bytes video_stream(uint32_t scale = 1, uint32_t rate = 30, uint32_t w = 640, uint32_t h = 360)
{
    return list("strl", cat({strh("vids", scale, rate), strf_video(w, h)}));
}
Bytes audio_stream() { return list("strl", cat({strh("auds", 1, 22050, 0, 2), strf_audio()})); }
Bytes plain_file(const Bytes &hdrl_children, const Bytes &tail = movi())
{
    return riff(cat({list("hdrl", hdrl_children), tail}));
}

// ------------------------------------------------------------ reading
struct Parsed {
    int result = -1;
    AVIStream s{};
    int64_t pos = 0;
    bool probed = false;
};

int open_fds()
{
    int n = 0;
    for (auto &e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        n++;
    }
    return n;
}

class Readers : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::make_unique<ScratchRoot>();
        av_register_all();
        fds_ = open_fds();
    }
    void TearDown() override
    {
        EXPECT_EQ(open_fds(), fds_) << "a handle was left open";
        root_.reset();
    }
    std::string put(const std::string &board_path, const Bytes &b)
    {
        fs::create_directories(fs::path(root_->host(board_path)).parent_path());
        avitest::write_host_file(root_->host(board_path), b);
        return board_path;
    }
    // The player's open of an AVI file: the probe, then the header.
    Parsed parse(const std::string &board_path)
    {
        Parsed p;
        AVFormatContext ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.fpv = fopen(board_path_of(board_path).c_str(), "rb");
        EXPECT_NE(ctx.fpv, nullptr);
        if (!ctx.fpv)
            return p;
        p.probed = av_open_input_file(&ctx) == 0;
        if (p.probed) {
            EXPECT_EQ(ctx.iformat, &avi_demuxer);
            p.result = av_read_header_file(&ctx);
            if (p.result >= 0) {
                EXPECT_NE(ctx.filecontain, nullptr);
                memcpy(&p.s, ctx.filecontain, sizeof p.s);
                p.pos = ftello(ctx.fpv);
                free(ctx.filecontain);
            } else {
                EXPECT_EQ(ctx.filecontain, nullptr);
            }
        }
        fclose(ctx.fpv);
        return p;
    }
    std::string board_path_of(const std::string &p) { return board_path(p.c_str()); }
    std::unique_ptr<ScratchRoot> root_;
    int fds_ = 0;
};

struct Probe {
    std::vector<std::string> types;
    std::vector<int> widths, heights;
    std::vector<std::string> rates;   // "num/den" of the time base inverted
};

Probe ffprobe(const std::string &host)
{
    auto r = avitest::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height,time_base",
                           "-of", "csv=p=0", host});
    EXPECT_EQ(r.status, 0) << r.err;
    Probe p;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        std::string line = r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? r.out.size() : nl + 1;
        if (line.empty())
            continue;
        std::vector<std::string> f;
        size_t s = 0;
        for (size_t c; (c = line.find(',', s)) != std::string::npos; s = c + 1)
            f.push_back(line.substr(s, c - s));
        f.push_back(line.substr(s));
        p.types.push_back(f[0]);
        if (f[0] == "video" && f.size() >= 4) {
            p.widths.push_back(std::stoi(f[1]));
            p.heights.push_back(std::stoi(f[2]));
            p.rates.push_back(f[3]);
        } else {
            p.rates.push_back(f.back());
        }
    }
    return p;
}

const char *type_name(int codectype)
{
    switch (codectype) {
    case AVI_CODEC_VIDEO: return "video";
    case AVI_CODEC_AUDIO: return "audio";
    default: return "data";
    }
}

// The header read against ffprobe's view of the same file: stream kinds,
// picture sizes and time bases; and the 'movi' list where the reader says.
void expect_like_ffprobe(const Parsed &p, const std::string &host)
{
    ASSERT_GE(p.result, 0);
    Probe f = ffprobe(host);
    ASSERT_EQ((size_t)p.s.nbStreams, f.types.size());
    size_t v = 0;
    for (int i = 0; i < p.s.nbStreams; i++) {
        const AVIStreamHeader &h = p.s.streamHeader[i];
        SCOPED_TRACE("stream " + std::to_string(i));
        std::string t = f.types[(size_t)i];
        EXPECT_EQ(type_name(h.codectype), t == "video" || t == "audio" ? t : std::string("data"));
        // ffprobe gives the time base as scale/rate (reduced).
        unsigned g = std::gcd(h.dwScale, h.dwRate);
        EXPECT_EQ(f.rates[(size_t)i], std::to_string(h.dwScale / g) + "/" + std::to_string(h.dwRate / g));
        if (h.codectype == AVI_CODEC_VIDEO) {
            EXPECT_EQ(h.codecwidth, f.widths[v]);
            EXPECT_EQ(h.codecheight, f.heights[v]);
            v++;
        }
    }
    Bytes file = avitest::read_host_file(host);
    ASSERT_GT(p.s.moviList, 8);
    ASSERT_LT((size_t)p.s.moviList + 4, file.size());
    EXPECT_EQ(avitest::fourcc(file, (size_t)p.s.moviList), "movi");
    EXPECT_EQ(avitest::fourcc(file, (size_t)p.s.moviList - 8), "LIST");
    EXPECT_EQ(p.s.moviEnd, p.s.moviList + avitest::le32(file, (size_t)p.s.moviList - 4));
    EXPECT_EQ(p.pos, p.s.moviList + 4);   // the stream stands right behind "movi"
}

}  // namespace

TEST_F(Readers, RecordingOfTheWritersReadsAsFfprobeReadsIt)
{
    const avitest::Clip &front = avitest::h264_clip(640, 360, 30, 30);
    const avitest::Clip &rear = avitest::h264_clip(320, 240, 15, 15);
    for (int cameras : {1, 2}) {
        SCOPED_TRACE(std::to_string(cameras) + " camera(s)");
        avitest::RecordingSpec spec;
        spec.cameras = cameras;
        spec.width = 640;
        spec.height = 360;
        spec.ch2_width = 320;
        spec.ch2_height = 240;
        spec.fps = 30;
        spec.ch2_fps = 15;
        spec.front = &front;
        spec.rear = &rear;
        spec.frames = 45;
        std::string path = "/mnt/SD0/Normal/rec" + std::to_string(cameras) + ".avi";
        fs::create_directories(root_->host("/mnt/SD0/Normal"));
        std::vector<avitest::Chunk> chunks;
        avi2_t *AVI = avitest::write_recording(path, spec, &chunks);
        ASSERT_NE(AVI, nullptr);
        ASSERT_EQ(KEVO_AVI_close(AVI), 0);
        Parsed p = parse(path);
        expect_like_ffprobe(p, root_->host(path));
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(p.s.moviList + 4, (int64_t)chunks[0].offset);
        EXPECT_EQ(p.s.streamHeader[0].codectype, AVI_CODEC_VIDEO);
        if (cameras == 2) {
            EXPECT_EQ(p.s.streamHeader[1].codectype, AVI_CODEC_VIDEO);
        }
        EXPECT_EQ(p.s.mainHeader.dwWidth, 640u);
    }
}

TEST_F(Readers, FileMadeByFfmpegReadsAsFfprobeReadsIt)
{
    std::string host = root_->host("/mnt/SD0/peer.avi");
    fs::create_directories(fs::path(host).parent_path());
    auto r = avitest::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=352x288:rate=25",
                           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", "1", "-c:v",
                           "libx264", "-pix_fmt", "yuv420p", "-profile:v", "baseline", "-c:a", "pcm_s16le", "-y", host});
    ASSERT_EQ(r.status, 0) << r.err;
    Parsed p = parse("/mnt/SD0/peer.avi");
    expect_like_ffprobe(p, host);
    EXPECT_EQ(p.s.nbStreams, 2);
}

// Crafted headers: what the reader accepts and what it refuses.
TEST_F(Readers, CraftedHeaders)
{
    struct Case {
        const char *name;
        Bytes file;
        bool probe;       // the signature test passes
        bool accepted;    // the header is read
        int streams;
        uint32_t scale, rate;   // of stream 0, when accepted
        bool movi_found;
    };
    Bytes many;
    for (int i = 0; i < 21; i++)
        many = cat({many, audio_stream()});
    Bytes twenty;
    for (int i = 0; i < 20; i++)
        twenty = cat({twenty, audio_stream()});
    Bytes junk_big = chunk("JUNK", Bytes(1500000, 0));
    Bytes midi = list("strl", cat({strh("mids", 1, 30), strf_audio()}));
    Bytes pads = chunk("strh", Bytes{'p', 'a', 'd', 's', 0, 0, 0, 0, 9, 9, 9, 9});
    Bytes backwards = plain_file(cat({avih(33333), video_stream()}), chunk("JUNK", Bytes(8, 0), 0xFFFFFFF8));
    Bytes cut = plain_file(cat({avih(33333), video_stream()}));
    cut.resize(12 + 12 + 8 + 56 + 12 + 8 + 30);   // inside the first strh
    Bytes odd = plain_file(cat({avih(33333), chunk("JUNK", Bytes(3, 7)), video_stream(), audio_stream()}));
    const std::vector<Case> cases = {
        {"two streams", plain_file(cat({avih(33333), video_stream(1, 30), audio_stream()})), true, true, 2, 1, 30, true},
        {"odd chunk before the streams", odd, true, true, 2, 1, 30, true},
        {"WAVE form", riff(cat({avih(33333), video_stream()}), -1, "WAVE"), false, false, 0, 0, 0, false},
        {"AVIX form", riff(cat({list("hdrl", video_stream()), movi()}), -1, "AVIX"), true, true, 1, 1, 30, true},
        {"RIFF size 0", riff(cat({list("hdrl", cat({avih(33333), video_stream()})), movi()}), 0), true, false, 0, 0, 0,
         false},
        {"no stream header", plain_file(avih(33333)), true, false, 0, 0, 0, false},
        {"MIDI stream", plain_file(cat({avih(33333), midi})), true, false, 0, 0, 0, false},
        {"rate 0 takes the main header's frame period", plain_file(cat({avih(33333), video_stream(1, 0)})), true,
         true, 1, 33333, 1000000, true},
        {"rate 0 without a frame period is 1/25", plain_file(cat({avih(0), video_stream(0, 30)})), true, true, 1, 1,
         25, true},
        {"JUNK of 1,500,000 bytes ends the walk", plain_file(cat({avih(33333), video_stream(), junk_big})), true,
         true, 1, 1, 30, false},
        {"padding stream header is skipped", plain_file(cat({avih(33333), pads, video_stream()})), true, true, 1, 1,
         30, true},
        {"twenty stream headers", plain_file(cat({avih(33333), twenty})), true, true, 20, 1, 22050, true},
        {"twenty-one stream headers", plain_file(cat({avih(33333), many})), true, false, 0, 0, 0, false},
        {"main header of 20 bytes", plain_file(cat({avih(33333, 640, 360, 20), video_stream()})), true, false, 0, 0,
         0, false},
        {"stream header of 40 bytes",
         plain_file(cat({avih(33333), list("strl", cat({strh("vids", 1, 30, 0, 0, 40), strf_video(640, 360)}))})),
         true, false, 0, 0, 0, false},
        {"video format of 20 bytes",
         plain_file(cat({avih(33333), list("strl", cat({strh("vids", 1, 30), strf_video(640, 360, 20)}))})), true,
         false, 0, 0, 0, false},
        {"size that would walk backwards", backwards, true, true, 1, 1, 30, false},
        {"file cut inside a stream header", cut, true, false, 0, 0, 0, false},
        {"nothing but a RIFF id", Bytes{'R', 'I', 'F', 'F'}, false, false, 0, 0, 0, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = put("/mnt/SD0/crafted" + std::to_string(n++) + ".avi", c.file);
        Parsed p = parse(path);
        EXPECT_EQ(p.probed, c.probe);
        EXPECT_EQ(p.result >= 0, c.accepted);
        if (!c.accepted || p.result < 0)
            continue;
        EXPECT_EQ(p.s.nbStreams, c.streams);
        EXPECT_EQ(p.s.streamHeader[0].dwScale, c.scale);
        EXPECT_EQ(p.s.streamHeader[0].dwRate, c.rate);
        EXPECT_EQ(p.s.moviList != 0, c.movi_found);
        if (c.movi_found) {
            EXPECT_EQ(avitest::fourcc(c.file, (size_t)p.s.moviList), "movi");
        }
        if (p.s.streamHeader[0].codectype == AVI_CODEC_VIDEO) {
            EXPECT_EQ(p.s.streamHeader[0].codecwidth, 640);
            EXPECT_EQ(p.s.streamHeader[0].codecheight, 360);
            EXPECT_EQ(p.s.streamHeader[0].bits_per_coded_sample, 24);
        }
    }
}

TEST_F(Readers, StartValueIsCountedInSamplesAndTheRegistryHoldsOneEntry)
{
    // dwStart of an audio stream with a sample size is in bytes.
    Bytes f = plain_file(cat({avih(33333), video_stream(1, 30),
                              list("strl", cat({strh("auds", 1, 22050, 10, 2), strf_audio()}))}));
    Parsed p = parse(put("/mnt/SD0/start.avi", f));
    ASSERT_GE(p.result, 0);
    EXPECT_EQ(p.s.streamHeader[1].dwStart, 20u);
    EXPECT_EQ(p.s.streamHeader[1].cum_len, 20);

    av_register_all();
    av_register_all();
    int entries = 0;
    for (AVInputFormat *f2 = first_iformat; f2; f2 = f2->next)
        entries++;
    EXPECT_EQ(entries, 1);
    EXPECT_STREQ(first_iformat->name, "avi");
    EXPECT_STREQ(first_iformat->long_name, "AVI format");

    AVFormatContext ctx;
    memset(&ctx, 0, sizeof ctx);
    EXPECT_EQ(avi_read_header(nullptr), -1);
    EXPECT_EQ(avi_read_header(&ctx), -1);
    EXPECT_EQ(av_open_input_file(&ctx), -1);
    EXPECT_EQ(av_read_header_file(&ctx), -1);
    // An empty file probes as nothing.
    ctx.fpv = fopen(board_path_of(put("/mnt/SD0/empty.avi", Bytes{})).c_str(), "rb");
    ASSERT_NE(ctx.fpv, nullptr);
    EXPECT_EQ(av_open_input_file(&ctx), -1);
    fclose(ctx.fpv);
}

TEST_F(Readers, ChunkIdHelpers)
{
    EXPECT_STREQ(fcc_to_char(MKFCC('0', '0', 'd', 'c')), "00dc");
    EXPECT_STREQ(fcc_to_char(MKFCC('a' | 0x80, 'b', 'c', 'd' | 0x80)), "abcd");
    EXPECT_STREQ(tcc_to_char((uint16_t)('w' | ('b' << 8))), "wb");
    FILE *f = fopen(board_path_of(put("/mnt/SD0/ids", Bytes{'L', 'I', 'S', 'T', 0x34, 0x12, 0xFF})).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(GET_FCC(f), MKFCC('L', 'I', 'S', 'T'));
    EXPECT_EQ(GET_TCC(f), 0x1234);
    EXPECT_EQ(fileGetByte(f), 0xFF);
    GET_FCC1(f);
    EXPECT_TRUE(feof(f));   // the value at the end is not to be used
    fclose(f);
}

TEST(KeyFrame, SequenceParameterSetBehindAFourByteStartCode)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int expect;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 1, 0x67, 0x42}, 1},
        {{0, 0, 0, 1, 0x65, 0x88}, 0},   // IDR slice without a parameter set before it
        {{0, 0, 1, 0x67, 0x42, 0}, 0},   // three-byte start code
        {{0, 0, 0, 1, 0x27, 0x42}, 0},   // SPS of another reference priority
        {{0, 0, 0, 1, 0x41, 0x9a}, 0},
        {{1, 0, 0, 1, 0x67, 0x42}, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(get_vop_type_from_sps_pps(c.bytes.data()), c.expect) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(get_vop_type_from_sps_pps(nullptr), -1);
}

// The stream-file opener: what opens (and where it stands) and what not.
TEST_F(Readers, StreamFiles)
{
    auto sfh = [](int64_t ifi) {
        Bytes b = {0x53, 0x46, 3, 0};
        put32(b, 0x5 | (0xBEEFu << 3));
        for (int i = 0; i < 8; i++)
            b.push_back((uint8_t)((uint64_t)ifi >> (8 * i)));
        return b;
    };
    auto fsh = [](uint32_t start) {
        Bytes b = avitest::make_fsh(0, 0, 1700000000, 0, 1, 30, 0, 8, 0);
        b[0] = (uint8_t)start;
        b[1] = (uint8_t)(start >> 8);
        b[2] = (uint8_t)(start >> 16);
        b[3] = (uint8_t)(start >> 24);
        return b;
    };
    Bytes good = cat({sfh(16 + 80), fsh(0x1FF), Bytes{0, 0, 0, 1, 0x67, 1, 2, 3}});
    ASSERT_EQ(avitest::le32(good, 16), 0x1FFu);
    struct Case {
        const char *name;
        std::string path;
        int expect;   // >= 0: a descriptor at offset 16
    };
    put("/mnt/SD0/good.avs", good);
    put("/mnt/SD0/header_only.avs", sfh(16));
    put("/mnt/SD0/empty.avs", Bytes{});
    put("/mnt/SD0/short.avs", Bytes(10, 0));
    put("/mnt/SD0/preamble.avs", cat({sfh(96), fsh(0x1FE), Bytes(8, 0)}));
    put("/mnt/SD0/cut_fsh.avs", cat({sfh(96), Bytes(30, 0)}));
    fs::create_directories(root_->host("/mnt/SD0/folder.avs"));
    ASSERT_EQ(mkfifo(root_->host("/mnt/SD0/pipe.avs").c_str(), 0644), 0);
    const std::vector<Case> cases = {
        {"frame header with start code 0x1FF", "/mnt/SD0/good.avs", 0},
        {"header and no frame", "/mnt/SD0/header_only.avs", 0},
        {"header and a cut frame header", "/mnt/SD0/cut_fsh.avs", 0},
        {"empty file", "/mnt/SD0/empty.avs", -2},
        {"shorter than its header", "/mnt/SD0/short.avs", -1},
        {"wrong start code", "/mnt/SD0/preamble.avs", -1},
        {"missing", "/mnt/SD0/none.avs", -1},
        {"a directory", "/mnt/SD0/folder.avs", -1},
        {"a FIFO (must not block)", "/mnt/SD0/pipe.avs", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = AVSOpenStreamFile(c.path.c_str());
        if (c.expect >= 0) {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 16);
            board_close(fd);
        } else {
            EXPECT_EQ(fd, c.expect);
        }
    }
    EXPECT_EQ(AVSOpenStreamFile(nullptr), -1);

    // The header's fields as the layout gives them.
    QV_SFH h;
    Bytes b = sfh(0x123456789LL);
    memcpy(&h, b.data(), sizeof h);
    EXPECT_EQ(h.ifi_offset, 0x123456789LL);
    EXPECT_EQ(QV_SFH_DIRTY(&h), 1u);
    EXPECT_EQ(QV_SFH_RUN(&h), 0u);
    EXPECT_EQ(QV_SFH_FULL(&h), 1u);
    EXPECT_EQ(QV_SFH_SIGNATURE(&h), 0xBEEFu);
}

// A JPEG of known blocks (made by libjpeg's encoder at full chroma
// resolution) decodes into I420 with the odd pixel of each odd row giving
// the chroma.
TEST_F(Readers, JpegStillDecodesIntoPlanarYuv)
{
    const int w = 64, h = 48;
    std::string path = root_->host("/mnt/SD0/still.jpg");
    {
        fs::create_directories(fs::path(path).parent_path());
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        jpeg_compress_struct c;
        jpeg_error_mgr e;
        c.err = jpeg_std_error(&e);
        jpeg_create_compress(&c);
        jpeg_stdio_dest(&c, f);
        c.image_width = w;
        c.image_height = h;
        c.input_components = 3;
        c.in_color_space = JCS_YCbCr;
        jpeg_set_defaults(&c);
        jpeg_set_colorspace(&c, JCS_YCbCr);
        for (int i = 0; i < 3; i++)
            c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
        jpeg_set_quality(&c, 100, TRUE);
        jpeg_start_compress(&c, TRUE);
        std::vector<uint8_t> row(w * 3);
        while (c.next_scanline < (unsigned)h) {
            int y = (int)c.next_scanline;
            for (int x = 0; x < w; x++) {
                bool left = x < w / 2, top = y < h / 2;
                row[3 * x] = (uint8_t)(left ? 60 : 200);
                row[3 * x + 1] = (uint8_t)(top ? 90 : 160);
                row[3 * x + 2] = (uint8_t)(top == left ? 70 : 180);
            }
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&c, &r, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        fclose(f);
    }
    int ow = 0, oh = 0;
    unsigned char *yuv = read_JPEG_file("/mnt/SD0/still.jpg", &ow, &oh);
    ASSERT_NE(yuv, nullptr);
    EXPECT_EQ(ow, w);
    EXPECT_EQ(oh, h);
    auto near = [](int a, int b) { return std::abs(a - b) <= 4; };
    const unsigned char *cb = yuv + w * h, *cr = cb + (w / 2) * (h / 2);
    for (int y : {5, 40})
        for (int x : {5, 50}) {
            bool left = x < w / 2, top = y < h / 2;
            EXPECT_TRUE(near(yuv[y * w + x], left ? 60 : 200)) << x << "," << y;
            int ci = (y / 2) * (w / 2) + x / 2;
            EXPECT_TRUE(near(cb[ci], top ? 90 : 160)) << x << "," << y << " cb " << (int)cb[ci];
            EXPECT_TRUE(near(cr[ci], top == left ? 70 : 180)) << x << "," << y << " cr " << (int)cr[ci];
        }
    free(yuv);

    // Not there, not a JPEG, cut short: NULL, nothing left open.
    put("/mnt/SD0/text.jpg", Bytes(100, 'x'));
    Bytes whole = avitest::read_host_file(path);
    put("/mnt/SD0/cut.jpg", Bytes(whole.begin(), whole.begin() + 200));
    for (const char *p : {"/mnt/SD0/none.jpg", "/mnt/SD0/text.jpg"})
        EXPECT_EQ(read_JPEG_file(p, &ow, &oh), nullptr) << p;
    // libjpeg makes a cut file whole with a grey rest and a warning.
    unsigned char *cutpic = read_JPEG_file("/mnt/SD0/cut.jpg", &ow, &oh);
    free(cutpic);
}

TEST_F(Readers, DirectoryHelpers)
{
    fs::create_directories(root_->host("/mnt/SD0"));
    EXPECT_EQ(PlayUtilCheckDir("/mnt/SD0/Normal"), 1);   // made
    EXPECT_TRUE(fs::is_directory(root_->host("/mnt/SD0/Normal")));
    EXPECT_EQ(fs::status(root_->host("/mnt/SD0/Normal")).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    EXPECT_EQ(PlayUtilCheckDir("/mnt/SD0/Normal"), 1);   // there
    put("/mnt/SD0/file", Bytes{1});
    EXPECT_EQ(PlayUtilCheckDir("/mnt/SD0/file/sub"), 0);
    EXPECT_EQ(PlayUtilCheckDir(nullptr), 0);
    DIR *d = PlayUtilOpenDir("/mnt/SD0/Normal");
    ASSERT_NE(d, nullptr);
    closedir(d);
    EXPECT_EQ(PlayUtilOpenDir("/mnt/SD0/file/sub"), nullptr);
}
