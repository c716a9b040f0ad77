// The simulated VPU encoder: its frame queue read by an independent checker,
// its payloads decoded by ffmpeg.
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_testing.h"
#include "feeds.h"
#include "qv_fsh.h"
#include "qv_vpu_ioctl.h"
#include "ring_checker.h"
#include "sim.h"

using board::testing::ScratchRoot;
namespace sim = board::sim;
using namespace std::chrono_literals;

namespace {

// Bytes of the frame area at the start of the 0x2D00000 byte mapping. The 0x100000 bytes behind it
// hold the control words and the table, which need 24 + 20 * 10000 = 200024.
constexpr uint32_t kArea = 0x2C00000;
// The 72 header bytes plus the largest payload accepted, 524359 bytes in all.
constexpr uint32_t kMaxEntry = 72 + 524287;

// Runs a host tool (no shell); returns its exit status and its output.
int run(const std::vector<std::string> &argv, std::string *out, bool with_stderr = false)
{
    board::testing::HostRun r = board::testing::run_host(argv, with_stderr);
    *out = std::move(r.out);
    return r.status;
}

// Hash of an entry's bytes, taken when the entry is first read and again later, so that an
// overwrite shows without keeping a copy of the data. Multiplying after each byte makes the order
// of the bytes count.
uint64_t fnv(const uint8_t *p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

QV_FSH header_at(const uint8_t *p)
{
    // Copied out of the queue because entries lie back to back and can start at any alignment.
    QV_FSH h;
    memcpy(h.raw, p, sizeof h.raw);
    return h;
}

// What a test asks of one channel. A width of 0 leaves the channel disabled, and video arriving
// from it is then a fault; a rate of 0 with a width set still enables it.
struct ChannelSpec {
    int w = 0, h = 0, fps = 0, kbps = 1024;
};

struct GpsRecord {
    uint32_t flags;
    float speed, lat, lon;
    uint32_t utc;
};
// sensors_ok() compares this record with header bytes 52 to 71 in one piece, so padding would
// break the match.
static_assert(sizeof(GpsRecord) == 20);

// One channel as seen by the follower.
struct Stream {
    std::vector<uint8_t> h264;
    std::vector<int> vop;        // per frame, in order
    std::vector<int> fps;
    std::vector<int64_t> stamp;  // capture time, ms
    // -1 means no frame yet, and makes check_entry() expect position 0, a key frame, first.
    int pos = -1;                // position in the GOP of the last frame
    int seq = -1;                // last ch_seq
    int frames = 0;
};

class VpuSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::make_unique<ScratchRoot>();
        for (const char *m : {"vpu_manager.ko", "vpu_encoder.ko"})
            root_->write_file(std::string("/nand1/driver_files/") + m, "module");
        ASSERT_EQ(WEXITSTATUS(board_system("insmod /nand1/driver_files/vpu_manager.ko")), 0);
        ASSERT_EQ(WEXITSTATUS(board_system("insmod /nand1/driver_files/vpu_encoder.ko")), 0);
        fd_ = board_open("/dev/vpu_enc", O_RDWR);
        ASSERT_GE(fd_, 0);
        void *m = board_mmap(nullptr, 0x2D00000, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        ASSERT_NE(m, MAP_FAILED);
        q_ = static_cast<uint8_t *>(m);
        // Frame data starts at offset 0 in this ring, so a wrap returns to 0.
        view_ = {q_, kArea, 0};
        memset(&blk_, 0, sizeof blk_);
        blk_.channel_cnt = 5;
    }
    void TearDown() override
    {
        if (fd_ >= 0) {
            // Stops the encoder before its queue is unmapped. The result is ignored, since most
            // tests have stopped it already.
            board_ioctl(fd_, VPU_ENC_STOP, &blk_);
            board_munmap(q_, 0x2D00000);
            board_close(fd_);
        }
        for (int d = 0; d < 4; d++)
            sim::publish_camera_feed(d, nullptr);
        sim::unload_all_drivers();
        root_.reset();
    }

    void configure(const std::vector<ChannelSpec> &ch)
    {
        // Kept for check_entry(), which judges each frame by the size asked for here. Records past
        // the end of `ch` keep their contents, which are zero after SetUp.
        spec_ = ch;
        for (size_t c = 0; c < ch.size(); c++) {
            cbx_enc_channel_param &e = blk_.enc_param[c];
            e.channel = (int)c;
            e.enabled = ch[c].w > 0;
            e.enc.enc_type = ENC_TYPE_H264;
            // The key interval equals the rate, so a GOP lasts one second; gop_of() depends on
            // this.
            e.enc.frameRate = e.enc.keyInterval = ch[c].fps;
            e.enc.bitRate = ch[c].kbps;
            e.enc.init_quant = e.enc.min_quant = 20;
            e.enc.max_quant = 50;
            e.enc.srcWidth = e.enc.desWidth = ch[c].w;
            e.enc.srcHeight = e.enc.desHeight = ch[c].h;
        }
        ASSERT_EQ(board_ioctl(fd_, VPU_ENC_SET_PARAM, &blk_), 0);
    }
    void start() { ASSERT_EQ(board_ioctl(fd_, VPU_ENC_START, &blk_), 0); }
    void stop() { ASSERT_EQ(board_ioctl(fd_, VPU_ENC_STOP, &blk_), 0); }

    // Reads every entry pushed since the last call; returns "" or a fault.
    std::string follow()
    {
        char buf[300];
        // Read once, so entries pushed during the loop wait for the next call. The follower must
        // not fall a whole table behind: after exactly 10000 unread entries the push index would
        // equal next_ and look like no news.
        uint32_t push = view_.push();
        while (next_ != push) {
            ringcheck::Unit u = view_.unit(next_);
            if (u.loop_cnt != lap_) {
                snprintf(buf, sizeof buf, "entry %u: lap %u, expected %u", next_, u.loop_cnt, lap_);
                return buf;
            }
            // An entry must start below the threshold but may run past it, as long as it ends
            // inside the frame area.
            if (u.data_size < 72 || u.data_size > kMaxEntry || u.data_offset >= view_.threshold() ||
                (uint64_t)u.data_offset + u.data_size > kArea) {
                snprintf(buf, sizeof buf, "entry %u: %u+%u outside the area", next_, u.data_offset, u.data_size);
                return buf;
            }
            // Back to back, and from the start once an entry reached the threshold.
            uint32_t want = prev_end_ >= view_.threshold() ? 0 : prev_end_;
            // The first entry, at the start or after a reset, has no predecessor to be measured
            // against.
            if (entries_ > 0 && u.data_offset != want) {
                snprintf(buf, sizeof buf, "entry %u at %u, expected %u", next_, u.data_offset, want);
                return buf;
            }
            // Offset 0 after the first entry can only be a wrap, because each entry has at least
            // 72 bytes and prev_end_ is then never 0.
            if (entries_ > 0 && u.data_offset == 0)
                wraps_++;
            prev_end_ = u.data_offset + u.data_size;
            const uint8_t *p = q_ + u.data_offset;
            QV_FSH h = header_at(p);
            std::string f = check_entry(u, h, p + 72);
            if (!f.empty())
                return "entry " + std::to_string(next_) + ": " + f;
            // Stored per table slot, so an entry of the next lap replaces the one it overwrites.
            seen_[next_] = {u.loop_cnt, u.data_offset, u.data_size, fnv(p, u.data_size)};
            entries_++;
            next_++;
            if (next_ == ringcheck::kTable) {
                // The table has run out: the index returns to 0 and the expected marker flips
                // between 1 and 2, which is how stale entries of the previous lap are told apart.
                next_ = 0;
                lap_ = lap_ == 1 ? 2 : 1;
                laps_++;
            }
        }
        return "";
    }

    std::string check_entry(const ringcheck::Unit &u, const QV_FSH &h, const uint8_t *payload)
    {
        char buf[300];
        if (h.startcode() != 511 || h.version() != 0x03260A || h.fshlength() != u.data_size)
            return "bad header";
        timeval now;
        gettimeofday(&now, nullptr);
        if (h.msec() > 999 || (long)h.time() < now.tv_sec - 10 || (long)h.time() > now.tv_sec + 1)
            return "bad time";
        if (h.is_audio()) {
            if (h.a_length() != (uint32_t)audio_size_ || h.v_length() != 0 || h.v_ch_id_l() != 0 || h.vop_type())
                return "bad audio header";
            std::vector<uint8_t> want = packet(audio_seen_, audio_size_);
            if (memcmp(payload, want.data(), want.size()) != 0)
                return "audio packet " + std::to_string(audio_seen_) + " out of order or damaged";
            audio_seen_++;
            return sensors_ok(h, 0) ? "" : "audio sensor words";
        }
        int c = (int)h.v_ch_id_l();
        if (c >= (int)spec_.size() || spec_[c].w == 0)
            return "video of channel " + std::to_string(c);
        if (h.v_length() + 72 != u.data_size || h.a_length() != 0 || h.codec_type() != 1 || h.blank_l())
            return "bad video header";
        int fps = (int)h.fps();
        int res = (int)h.v_res();
        int want_res = spec_[c].w == 640 ? RES_VGA : spec_[c].w == 720 ? RES_D1 : spec_[c].w == 1920 ? RES_FHD : -1;
        if (res != want_res)
            return "resolution code " + std::to_string(res);
        Stream &s = streams_[c];
        int vop = (int)h.vop_type(), fc = (int)h.fld_cnt();
        if (vop != (int)u.vop_type || fc != (int)u.gop_cnt)
            return "table frame info differs from the header";
        // a GOP may end early, where the encoder's grid of instants starts one
        int want_pos = s.pos < 0 ? 0 : (s.pos + 1) % gop_of(c, s, fps);
        const bool new_gop = vop == 1 && fc == 0;
        if ((fc != want_pos && !new_gop) || (vop == 1) != (fc == 0)) {
            snprintf(buf, sizeof buf, "ch %d frame %d: vop %d fld_cnt %d, expected position %d", c, s.frames, vop, fc,
                     want_pos);
            return buf;
        }
        if (s.seq >= 0 && (int)h.ch_seq() != (s.seq + 1) % 256)
            return "ch_seq jumps";
        if (vop == 1 && !(payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 1 &&
                          (payload[4] & 0x1F) == 7))
            return "key frame does not start with its SPS";
        if (!sensors_ok(h, c & 1))
            return "video sensor words";
        s.pos = fc;
        s.seq = (int)h.ch_seq();
        s.frames++;
        s.vop.push_back(vop);
        s.fps.push_back(fps);
        s.stamp.push_back((int64_t)h.time() * 1000 + h.msec());
        s.h264.insert(s.h264.end(), payload, payload + h.v_length());
        return "";
    }

    // GOP = the frame rate the frame carries (a new rate starts a new GOP).
    int gop_of(int, const Stream &s, int fps) const
    {
        if (!s.fps.empty() && s.fps.back() != fps)
            return 1;   // the first frame at a new rate must be a key frame
        return fps;
    }

    bool sensors_ok(const QV_FSH &h, int device) const
    {
        auto g = sim::sensor_record(device, "gsensor");
        auto p = sim::sensor_record(device, "gps");
        // Without both records there is nothing to compare, as in the tests that never call
        // set_sensors().
        if (g.empty() || p.empty())
            return true;
        // The three acceleration floats fill bytes 40 to 51, and the 20 byte GPS record runs from
        // 52 to the end of the header.
        return memcmp(h.raw + 40, g.data(), 12) == 0 && memcmp(h.raw + 52, p.data(), 20) == 0;
    }

    static std::vector<uint8_t> packet(int k, int n)
    {
        std::vector<uint8_t> v((size_t)n);
        for (int i = 0; i < n; i++)
            v[(size_t)i] = (uint8_t)(k * 7 + i);
        // The byte pattern repeats every 256 packets, since 256 * 7 is a multiple of 256. The
        // number itself in the first four bytes keeps packet 0 and packet 256 apart; n must
        // therefore be at least 4.
        memcpy(v.data(), &k, 4);
        return v;
    }

    // The valid span: in the area, no overlaps, every entry still as it was read.
    std::string check_valid_span()
    {
        std::string f = ringcheck::check_span(view_, kMaxEntry);
        if (!f.empty())
            return f;
        uint64_t bytes = 0;
        auto valid = view_.valid();
        for (uint32_t i : valid) {
            ringcheck::Unit u = view_.unit(i);
            auto it = seen_.find(i);
            if (it == seen_.end() || it->second.loop != u.loop_cnt || it->second.offset != u.data_offset)
                continue;   // pushed after the last follow
            if (fnv(q_ + u.data_offset, u.data_size) != it->second.hash)
                return "valid entry " + std::to_string(i) + " was overwritten";
            bytes += u.data_size;
        }
        // Guards against entries being dropped too early. Once the table or the area has come
        // round, the span must hold nearly a full table, or fill the area up to the threshold less
        // two of the largest entries, 2 * 524359 bytes.
        if (laps_ + wraps_ > 0 && valid.size() < ringcheck::kTable - 2 && bytes + 2ull * kMaxEntry < view_.threshold())
            return "only " + std::to_string(valid.size()) + " entries still valid";
        return "";
    }

    void set_sensors()
    {
        float g0[3] = {0.5f, -1.25f, 9.75f}, g1[3] = {0.25f, 0.0f, -9.5f};
        // The flags come to 1 + 8 + 16 = 25, as shifts bind tighter than the ors. The two devices
        // get different values, so a frame stamped with the wrong one is noticed.
        GpsRecord p0{1 | 2 << 2 | 1 << 4, 42.5f, 37.5f, 127.25f, 1471953600}, p1 = p0;
        p1.speed = 10.0f;
        sim::set_sensor_record(0, "gsensor", g0, sizeof g0);
        sim::set_sensor_record(1, "gsensor", g1, sizeof g1);
        sim::set_sensor_record(0, "gps", &p0, sizeof p0);
        sim::set_sensor_record(1, "gps", &p1, sizeof p1);
    }

    // ffprobe's key-frame flags of an H.264 elementary stream.
    std::vector<int> probe_key_frames(const std::vector<uint8_t> &h264, const std::string &name)
    {
        std::string file = root_->dir() + "/" + name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before ffprobe opens it.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(h264.data()), (long)h264.size());
        std::string out;
        EXPECT_EQ(run({"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "frame=key_frame", "-of", "csv=p=0",
                       file},
                      &out),
                  0);
        std::vector<int> keys;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (!line.empty())
                keys.push_back(atoi(line.c_str()));
            if (nl == std::string::npos)
                break;
            pos = nl + 1;
        }
        std::string errs;
        // A second pass decodes every frame. ffmpeg can exit with 0 despite decoding errors, so
        // its error output must be empty too.
        EXPECT_EQ(run({"ffmpeg", "-v", "error", "-f", "h264", "-i", file, "-f", "null", "-"}, &errs, true), 0);
        EXPECT_EQ(errs, "") << name;
        return keys;
    }

    struct SeenEntry {
        uint32_t loop, offset, size;
        uint64_t hash;
    };

    std::unique_ptr<ScratchRoot> root_;
    int fd_ = -1;
    uint8_t *q_ = nullptr;
    ringcheck::View view_;
    HAL_ENC_CH blk_;
    std::vector<ChannelSpec> spec_;
    // Position of the follower: next table index, expected lap marker and end of the last entry.
    // After a queue reset these go back to their initial values together with entries_ and
    // streams_.
    uint32_t next_ = 0, lap_ = 1, prev_end_ = 0;
    uint64_t entries_ = 0;
    // audio_size_ must be kept equal to the size last set with VPU_ENC_AUDIO_SIZE.
    int laps_ = 0, wraps_ = 0, audio_seen_ = 0, audio_size_ = 4096;
    std::map<int, Stream> streams_;
    std::map<uint32_t, SeenEntry> seen_;
};

}  // namespace

TEST_F(VpuSim, TheQueueHoldsTheRuleAcrossATableLapAndAFrameAreaWrap)
{
    EXPECT_GE(kArea - view_.threshold(), kMaxEntry);   // room after the threshold for the largest entry
    set_sensors();
    configure({{640, 480, 30, 2048}, {720, 480, 15, 1024}});
    int n = 4096;
    ASSERT_EQ(board_ioctl(fd_, VPU_ENC_AUDIO_SIZE, &n), 0);
    start();
    std::string fault;
    // About 11,500 audio packets over a few seconds, while both channels
    // encode: more than a table of entries and more than the frame area.
    for (int k = 0; k < 11500 && fault.empty(); k++) {
        std::vector<uint8_t> p = packet(k, 4096);
        // Each packet takes 4096 + 72 = 4168 bytes in the queue. 11500 of them make 47932000, more
        // than the 46137344 of the frame area, so audio alone forces both the table lap and the
        // wrap.
        ASSERT_EQ(board_ioctl(fd_, VPU_ENC_AUDIO_PUSH, p.data()), 0);
        fault = follow();
        // Runs after 3000, 6000 and 9000 packets only, since it hashes the whole valid span again.
        if (fault.empty() && k % 3000 == 2999)
            fault = check_valid_span();
        // Spreads the pushes over at least 2.9 seconds, which gives both channels time for the two
        // GOPs demanded below.
        std::this_thread::sleep_for(250us);
    }
    stop();
    if (fault.empty())
        fault = follow();
    if (fault.empty())
        fault = check_valid_span();
    ASSERT_EQ(fault, "");
    EXPECT_GE(laps_, 1);
    EXPECT_GE(wraps_, 1);
    EXPECT_EQ(audio_seen_, 11500);
    for (int c : {0, 1}) {
        SCOPED_TRACE(c);
        Stream &s = streams_[c];
        ASSERT_GE(s.frames, 2 * spec_[c].fps);   // at least two GOPs
        std::vector<int> keys = probe_key_frames(s.h264, "ch" + std::to_string(c) + ".h264");
        EXPECT_EQ(keys, s.vop);   // every payload decodes, key frames exactly where vop_type is 1
    }
}

TEST_F(VpuSim, AChannelAtZeroFpsOrWithoutAStreamingCaptureGivesNothing)
{
    struct Feed : sim::CameraFeed {
        // Atomic because the encoder asks for pictures while the test thread sleeps.
        std::atomic<bool> on{false};
        std::atomic<int> asked{0};
        bool streaming() const override { return on; }
        int frame_rate() const override { return 15; }
        bool picture(double t, sim::Picture *out) override
        {
            asked++;
            out->width = 320;
            out->height = 240;
            out->time = t;
            // Planar 4:2:0: 76800 bytes of brightness, then half as many of colour, which stay
            // flat at 90. The brightness pattern shifts with each request, so successive pictures
            // differ.
            out->yuv.assign(320 * 240 * 3 / 2, 90);
            for (int i = 0; i < 320 * 240; i++)
                out->yuv[(size_t)i] = (uint8_t)(i * 3 + asked * 5);
            return true;
        }
    } feed;
    sim::publish_camera_feed(1, &feed);
    configure({{640, 480, 0, 1024}, {720, 480, 15, 1024}});
    start();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(view_.push(), 0u);
    // A feed that is not streaming must not even be asked for a picture.
    EXPECT_EQ(feed.asked, 0);
    feed.on = true;
    std::this_thread::sleep_for(800ms);
    stop();
    ASSERT_EQ(follow(), "");
    EXPECT_GT(feed.asked, 3);
    // 800 ms at 15 fps is about 12 frames; asking for more than 3 leaves room for a slow machine.
    EXPECT_GT(streams_[1].frames, 3);   // the capture's 320x240 picture, encoded at 720x480
    EXPECT_EQ(streams_[0].frames, 0);
    // the drive's count of the cameras' frames is whole at the stop
    EXPECT_NE(root_->read_file("/board/vpu/frames").find("ch0 0\nch1 " + std::to_string(streams_[1].frames) + "\n"),
              std::string::npos)
        << root_->read_file("/board/vpu/frames");
    std::vector<int> keys = probe_key_frames(streams_[1].h264, "feed.h264");
    EXPECT_EQ(keys, streams_[1].vop);
}

TEST_F(VpuSim, ARateChangeTakesEffectAtTheNextGop)
{
    configure({{640, 480, 30, 1024}});
    start();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (streams_[0].frames < 8 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(follow(), "");
        std::this_thread::sleep_for(10ms);
    }
    encoder_change_param p;
    memset(&p, 0, sizeof p);
    p.enable[0] = 1;
    p.fps[0] = p.gop[0] = 15;
    p.bitrate[0] = 512;
    p.min_quant[0] = 20;
    p.max_quant[0] = 50;
    int before = streams_[0].frames;
    timeval asked;
    board_gettimeofday(&asked);
    ASSERT_EQ(board_ioctl(fd_, VPU_ENC_CHANGE_INFO, &p), 0);
    while (std::chrono::steady_clock::now() < deadline + 2s) {
        ASSERT_EQ(follow(), "");
        const Stream &s = streams_[0];
        int at15 = 0;
        for (int f : s.fps)
            at15 += f == 15;
        if (at15 >= 20)
            break;
        std::this_thread::sleep_for(10ms);
    }
    stop();
    ASSERT_EQ(follow(), "");
    const Stream &s = streams_[0];
    // The rest of the running GOP keeps 30 (no key frame cuts it short); the
    // first frame at 15 is a key frame and GOPs of 15 follow (checked frame by
    // frame by the follower).  The next GOP is the one that starts after the
    // change: no key frame at 30 captured more than a frame period after it
    // (a loaded machine may end a GOP early where the grid's next one starts,
    // so GOP starts are not counted from the stream's first frame).
    size_t first15 = 0;
    while (first15 < s.fps.size() && s.fps[first15] == 30)
        first15++;
    ASSERT_LT(first15, s.fps.size());
    EXPECT_GE(first15, (size_t)before);
    EXPECT_EQ(s.vop[first15], 1);
    const int64_t asked_ms = (int64_t)asked.tv_sec * 1000 + asked.tv_usec / 1000;
    for (size_t i = (size_t)before; i < first15; i++)
        EXPECT_FALSE(s.vop[i] == 1 && s.stamp[i] > asked_ms + 34) << "a GOP at 30 began after the change, frame " << i;
    EXPECT_GT(s.stamp[first15], asked_ms - 34) << "the first GOP at 15 began after the change";
    for (size_t i = first15; i < s.fps.size(); i++)
        EXPECT_EQ(s.fps[i], 15);
}

TEST_F(VpuSim, WaitResetAndAudioPacketSize)
{
    configure({{640, 480, 30, 1024}});
    // Stopped: the wait gives up after a bounded time and audio is dropped.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(board_ioctl(fd_, VPU_ENC_WAIT, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 3s);
    std::vector<uint8_t> pk = packet(0, 4096);
    // The push reports success although the encoder is stopped; only the unmoved push index shows
    // that the packet was dropped.
    EXPECT_EQ(board_ioctl(fd_, VPU_ENC_AUDIO_PUSH, pk.data()), 0);
    EXPECT_EQ(view_.push(), 0u);

    for (int bad : {0, -1, 8192}) {
        EXPECT_EQ(board_ioctl(fd_, VPU_ENC_AUDIO_SIZE, &bad), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    int n = 2048;
    ASSERT_EQ(board_ioctl(fd_, VPU_ENC_AUDIO_SIZE, &n), 0);
    // Tells check_entry() the new size. The numbering below starts at packet 0 again because the
    // dropped packet was never counted.
    audio_size_ = 2048;

    start();
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(board_ioctl(fd_, VPU_ENC_WAIT, nullptr), 0);
    // Well under the stopped encoder's give-up time: the wait ends on a frame.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
    for (int k = 0; k < 3; k++) {
        pk = packet(k, 2048);
        ASSERT_EQ(board_ioctl(fd_, VPU_ENC_AUDIO_PUSH, pk.data()), 0);
    }
    auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(follow(), "");
    } while ((audio_seen_ < 3 || streams_[0].frames <= 3) && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(audio_seen_, 3);
    EXPECT_GT(streams_[0].frames, 3);

    // Reset: the queue starts again at entry 0, lap 1, with a key frame.
    ASSERT_EQ(board_ioctl(fd_, VPU_ENC_RESET, &blk_), 0);
    // The follower goes back with the queue. With entries_ at 0 the first entry is not compared
    // with an earlier end, and with streams_ empty the first frame must be a key frame at position
    // 0.
    next_ = 0;
    lap_ = 1;
    entries_ = 0;
    prev_end_ = 0;
    streams_.clear();
    deadline = std::chrono::steady_clock::now() + 5s;
    do {
        std::this_thread::sleep_for(20ms);
    } while (view_.push() < 2 && std::chrono::steady_clock::now() < deadline);
    stop();
    EXPECT_EQ(view_.lap(), 1u);
    EXPECT_EQ(view_.unit(0).data_offset, 0u);
    ASSERT_EQ(follow(), "");
    ASSERT_GT(streams_[0].frames, 0);
    EXPECT_EQ(streams_[0].vop[0], 1);
}
