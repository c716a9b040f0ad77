// The simulated VPU encoder ("vpu_encoder.ko", "/dev/vpu_enc").
//
// While started, one thread per enabled channel takes the picture of the
// channel's capture device (a camera feed, or a plain moving test picture
// while no capture driver publishes one) at the channel's frame rate,
// encodes it with OpenH264 and pushes it into the mapped frame queue by the
// ring rule: a complete frame stream header (with the last G-sensor and GPS
// records handed to capture devices 0 and 1) and the H.264 payload.  Audio
// packets handed over with request 40 become audio entries.  Request 30
// blocks until new entries are queued (at most one second).
//
// All channels capture on one grid of instants from the start (the period
// of each channel's frame rate), and a GOP ends early where the grid's next
// one begins once the channel is out of step with it.  Which of the
// front (0) and rear (1) camera's entries of an instant is queued first
// follows the scenario's last `vpu` event: `order=front-first` or
// `order=rear-first` (the other channel waits for it, at most three frame
// periods: a camera that far behind drops its backlog); without one they come
// as their encodes finish.
// Every queued video frame is listed in "/board/vpu/frame_log" ("CH SEQ SEC
// MSEC T" a line, T in board seconds), for the drive's summary.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "feeds.h"
#include "h264_enc.h"
#include "scenario.h"
#include "qv_fsh.h"
#include "qv_ring.h"
#include "qv_vpu_ioctl.h"
#include "sim.h"
#include "vpu_sim.h"

namespace board::sim::vpu {

namespace {

using Clock = std::chrono::steady_clock;

// Room after the threshold for the largest entry (header + 524,287 bytes).
constexpr uint32_t kThreshold = QV_DATA_QUEUE_BUFFER_SIZE - 0x100000;
// The gap is 1,048,576 bytes. Enlarging the header or the longest video payload beyond it stops
// the build instead of letting an entry run over the end of the buffer.
static_assert(QV_DATA_QUEUE_BUFFER_SIZE - kThreshold >= QV_FSH_SIZE + QV_FSH_MAX_VIDEO_LENGTH, "room");
constexpr int kWaitMs = 1000;
constexpr int kChannels = 4;   // channels with a capture device and header counters

// Only exact sizes match; nothing is rounded to the nearest one, so 704x576 gives RES_NONE.
int res_code(int w, int h)
{
    struct { int w, h, code; } t[] = {
        {1920, 1080, RES_FHD}, {1280, 720, RES_HD}, {720, 480, RES_D1}, {720, 576, RES_D1},
        {720, 240, RES_HD1},   {720, 288, RES_HD1}, {360, 360, RES_CIF}, {360, 288, RES_CIF},
        {800, 480, RES_WVGA},  {640, 480, RES_VGA},
    };
    for (auto &e : t)
        if (e.w == w && e.h == h)
            return e.code;
    return RES_NONE;
}

// A plain moving test picture: diagonal bars that move one step a frame, a
// bright block that crosses the picture once a second and grey chroma
// tinted per channel.
void test_picture(int channel, uint64_t n, int w, int h, std::vector<uint8_t> *yuv)
{
    yuv->resize((size_t)w * h * 3 / 2);
    uint8_t *y = yuv->data();
    // Bars of 16 pixels in 8 shades repeat every 128 pixels along a diagonal:
    // row r is the pattern read from offset (r + shift) mod 128.
    static thread_local std::vector<uint8_t> pattern;
    // The pattern is kept per thread and rebuilt only when the width changes. The 128 extra bytes
    // let a row of w bytes start at any offset from 0 to 127 without reading past the end.
    if (pattern.size() != (size_t)w + 128) {
        pattern.resize((size_t)w + 128);
        // Each shade lasts 16 bytes: index 40 is in bar 2 and gets 48 + 2 * 20 = 88. The brightest
        // bar is 188, so the block of 235 stands out on all of them.
        for (size_t i = 0; i < pattern.size(); i++)
            pattern[i] = (uint8_t)(48 + ((i >> 4) & 7) * 20);
    }
    // The bars move 4 pixels a frame and are back at their start after 32 frames: frame 33 gives
    // 132 % 128 = 4.
    int shift = (int)(n * 4 % 128);
    for (int r = 0; r < h; r++)
        memcpy(y + (size_t)r * w, pattern.data() + ((r + shift) & 127), (size_t)w);
    int bw = std::max(16, w / 12), bh = std::max(16, h / 8);
    // The block starts at the left edge and touches the right edge at step 29. For a width of 1280
    // it is 106 wide and stands at 15 * 1174 / 29 = 607 in step 15. The width must be at least 16,
    // or w - bw turns negative before the unsigned cast.
    int bx = (int)((n % 30) * (uint64_t)(w - bw) / 29), by = h / 2 - bh / 2;
    for (int r = by; r < by + bh && r < h; r++)
        memset(y + (size_t)r * w + bx, 235, (size_t)std::min(bw, w - bx));
    size_t q = (size_t)(w / 2) * (h / 2);
    // Bit 0 of the channel lowers U and bit 1 raises V: channel 0 gets 128/128, channel 1 112/128,
    // channel 2 128/144 and channel 3 112/144.
    memset(y + (size_t)w * h, 128 - 16 * (channel & 1), q);
    memset(y + (size_t)w * h + q, 128 + 16 * (channel >> 1), q);
}

// Nearest-neighbour scaling of planar YUV 4:2:0.
void scale_picture(const Picture &src, int w, int h, std::vector<uint8_t> *out)
{
    out->resize((size_t)w * h * 3 / 2);
    auto plane = [&](const uint8_t *s, int sw, int sh, uint8_t *d, int dw, int dh) {
        for (int r = 0; r < dh; r++) {
            // Multiplying before dividing keeps the fraction, and r < dh keeps the result below
            // sh. From 1080 to 720 rows, row 719 reads source row 1078.
            const uint8_t *srow = s + (size_t)(r * sh / dh) * sw;
            uint8_t *drow = d + (size_t)r * dw;
            for (int c = 0; c < dw; c++)
                drow[c] = srow[c * sw / dw];
        }
    };
    const uint8_t *s = src.yuv.data();
    int sw = src.width, sh = src.height;
    uint8_t *d = out->data();
    plane(s, sw, sh, d, w, h);
    plane(s + (size_t)sw * sh, sw / 2, sh / 2, d + (size_t)w * h, w / 2, h / 2);
    // V follows Y and a U plane a quarter its size, hence 5/4: at 640x480 it starts at byte
    // 384,000.
    plane(s + (size_t)sw * sh * 5 / 4, sw / 2, sh / 2, d + (size_t)w * h * 5 / 4, w / 2, h / 2);
}

// Each record comes from the given device or, if that has none, from the other one of the pair 0
// and 1. With neither, the header bytes stay as they were. A long record is cut to its field so
// that it cannot overwrite what follows.
void copy_sensors(QV_FSH *h, int device)
{
    auto fill = [&](const char *kind, int off, size_t n) {
        std::vector<uint8_t> r = sensor_record(device, kind);
        if (r.empty())
            r = sensor_record(device ^ 1, kind);
        if (!r.empty())
            memcpy(h->raw + off, r.data(), std::min(n, r.size()));
    };
    fill("gsensor", QV_FSH_GSENSOR_OFFSET, QV_FSH_GSENSOR_SIZE);
    fill("gps", QV_FSH_GPS_OFFSET, QV_FSH_GPS_SIZE);
}

// Engine keeps one of these per channel under mu_. The channel's thread works on its own copy, so
// a setting cannot change in the middle of a frame.
struct ChannelConfig {
    bool enabled = false;
    int width = 0, height = 0;
    int fps = 0, gop = 0, kbps = 0, min_qp = 0, max_qp = 0, init_qp = 0;
};

// Holds a change request until the channel reaches a GOP start. There is one slot per channel, so
// a second request before then replaces the first.
struct PendingChange {
    bool set = false;
    int fps = 0, gop = 0, kbps = 0, min_qp = 0, max_qp = 0;
};

// The camera whose entry of an instant comes first: 0, 1, or -1 (as the
// encodes finish), from the scenario's last `vpu` event.
int first_camera()
{
    auto e = scenario().last("vpu", now_s());
    if (!e)
        return -1;
    const std::string o = e->arg("order");
    return o == "front-first" ? 0 : o == "rear-first" ? 1 : -1;
}

}  // namespace

class Engine {
public:
    Engine()
    {
        mem_ = static_cast<uint8_t *>(
            ::mmap(nullptr, QV_DATA_QUEUE_MMAP_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (mem_ == MAP_FAILED) {
            mem_ = nullptr;
            return;
        }
        queue_ = reinterpret_cast<QV_DATA_QUEUE *>(mem_);
        ring_ = qv_ring_of(queue_, 0, &loop_);
        qv_ring_init(ring_, kThreshold);
        fsh_reset_counters(&counters_);
    }
    ~Engine()
    {
        stop();
        if (log_)
            fclose(log_);
        if (mem_)
            ::munmap(mem_, QV_DATA_QUEUE_MMAP_SIZE);
    }

    bool ok() const { return mem_ != nullptr; }
    uint8_t *memory() { return mem_; }

    // Replaces the settings of all channels at once. A channel is on only if its index is below
    // channel_cnt, it is marked enabled and its type is H.264. The restart flag makes its thread
    // take the settings at its next wakeup instead of at the end of the GOP.
    int set_param(const HAL_ENC_CH *p)
    {
        std::lock_guard<std::mutex> g(mu_);
        for (int c = 0; c < kChannels; c++) {
            const cbx_enc_channel_param &e = p->enc_param[c];
            ChannelConfig &cc = cfg_[c];
            cc.enabled = p->channel_cnt > c && e.enabled == 1 && e.enc.enc_type == ENC_TYPE_H264;
            cc.width = e.enc.srcWidth;
            cc.height = e.enc.srcHeight;
            cc.fps = e.enc.frameRate;
            // Without a key interval the GOP lasts one second: a frame rate of 25 gives 25 frames.
            cc.gop = e.enc.keyInterval > 0 ? e.enc.keyInterval : e.enc.frameRate;
            cc.kbps = e.enc.bitRate;
            cc.min_qp = e.enc.min_quant;
            cc.max_qp = e.enc.max_quant;
            cc.init_qp = e.enc.init_quant;
            // A change still waiting belongs to the replaced settings and would otherwise
            // overwrite the new ones.
            pending_[c] = PendingChange();
            restart_gop_[c] = true;
        }
        return 0;
    }

    // Only stores the request; channel_loop applies it when that channel's GOP ends. With a GOP of
    // 30 at 30 fps this can take about a second.
    int change(const encoder_change_param *p)
    {
        std::lock_guard<std::mutex> g(mu_);
        for (int c = 0; c < kChannels; c++) {
            // An entry with `enable` 0 leaves its channel as it is.
            if (p->enable[c] != 1)
                continue;
            PendingChange &pc = pending_[c];
            pc.set = true;
            pc.fps = (int)p->fps[c];
            pc.gop = (int)p->gop[c];
            pc.kbps = (int)p->bitrate[c];
            pc.min_qp = (int)p->min_quant[c];
            pc.max_qp = (int)p->max_quant[c];
        }
        return 0;
    }

    int start()
    {
        std::lock_guard<std::mutex> g(run_mu_);
        if (running_)
            return 0;
        {
            std::lock_guard<std::mutex> g2(mu_);
            stopping_ = false;
            for (int c = 0; c < kChannels; c++)
                restart_gop_[c] = true;
        }
        running_ = true;
        epoch_ = Clock::now();
        for (int c = 0; c < kChannels; c++)
            queued_[c] = Clock::time_point::min();
        for (int c = 0; c < kChannels; c++)
            threads_.emplace_back([this, c] { channel_loop(c); });
        return 0;
    }

    // stopping_ is set under mu_ so that a thread about to wait cannot miss the wakeup. mu_ is
    // released again before joining because the threads need it to see the flag and leave.
    int stop()
    {
        std::lock_guard<std::mutex> g(run_mu_);
        if (!running_)
            return 0;
        {
            std::lock_guard<std::mutex> g2(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto &t : threads_)
            t.join();
        threads_.clear();
        running_ = false;
        publish_counts(true);   // the counts are whole at every stop
        return 0;
    }

    int reset()
    {
        // GOPs restart and the generation moves on in one step under the
        // lock the channel threads read both under: a frame made before the
        // reset carries the old generation and is dropped, and the first
        // frame of the new one is a key frame.  (Apart, a thread could take
        // the restart with the old generation: its key frame was dropped
        // and the queue began with a P-frame.)
        {
            std::lock_guard<std::mutex> g(mu_);
            for (int c = 0; c < kChannels; c++)
                restart_gop_[c] = true;
            std::lock_guard<std::mutex> g2(push_mu_);
            qv_ring_init(ring_, kThreshold);
            reset_gen_++;
            pushes_++;
        }
        cv_.notify_all();
        return 0;
    }

    int wait_new()
    {
        std::unique_lock<std::mutex> lk(mu_);
        uint64_t seen = pushes_;
        bool got = cv_.wait_for(lk, board::sim::host_span(std::chrono::milliseconds(kWaitMs)), [&] { return pushes_ != seen || unloaded_; });
        return got ? 0 : -ETIMEDOUT;
    }

    int audio(const void *packet)
    {
        int n = audio_size_.load();
        if (!running_.load())
            return 0;   // not encoding: the packet is dropped
        QV_FSH h;
        timeval now;
        board_gettimeofday(&now);
        if (!make_fsh_header_audio_at(&h, n, now))
            return -EINVAL;
        copy_sensors(&h, 0);
        push(h, static_cast<const uint8_t *>(packet), (uint32_t)n, H264_FRAME_P, 0, reset_gen_.load());
        return 0;
    }

    // A size outside 1 to QV_FSH_MAX_AUDIO_LENGTH is refused and the old one stays; a new size
    // applies from the next packet.
    int set_audio_size(int n)
    {
        if (n <= 0 || n > QV_FSH_MAX_AUDIO_LENGTH)
            return -EINVAL;
        audio_size_ = n;
        return 0;
    }
    int audio_size() const { return audio_size_.load(); }

    // unloaded_ is set first so that blocked waits return at once. Files still open keep the
    // engine and its mapping alive through their own references. The counts are written here again
    // because stop returns early, without writing them, when nothing was running.
    void unload()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            unloaded_ = true;
        }
        cv_.notify_all();
        stop();
        publish_counts(true);
    }

    std::atomic<int> video_mode{0};
    std::atomic<int> debug{0};
    std::atomic<int> mv_enabled{0};
    mv_param_t mv{};
    // The counters are read one after another without a lock, so entries queued meanwhile may show
    // in one and not in another.
    EncoderStats stats() const
    {
        EncoderStats s;
        s.video_entries = video_entries_.load();
        s.audio_entries = audio_entries_.load();
        s.dropped_oversize = dropped_.load();
        return s;
    }

private:
    // gen: the reset generation the entry was made in; an entry made before
    // a reset is not queued after it.
    bool push(const QV_FSH &h, const uint8_t *payload, uint32_t n, uint32_t vop, uint32_t gop, uint64_t gen)
    {
        uint32_t size = QV_FSH_SIZE + n;
        {
            // The generation has to be compared under this lock; checked earlier, a reset could
            // still slip in between the check and the copy.
            std::lock_guard<std::mutex> g(push_mu_);
            if (gen != reset_gen_.load())
                return false;
            QvRingPush p;
            // The second test keeps the whole entry inside the buffer whatever offset was
            // reserved. The sum is done in 64 bits so that it cannot wrap.
            if (!qv_ring_reserve(ring_, size, &p) || (uint64_t)p.offset + size > QV_DATA_QUEUE_BUFFER_SIZE)
                return false;
            // Data first, then the table entry, then push_id.
            memcpy(queue_->buffer + p.offset, h.raw, QV_FSH_SIZE);
            if (n)
                memcpy(queue_->buffer + p.offset + QV_FSH_SIZE, payload, n);
            qv_ring_commit(ring_, p, size, vop, gop, true);
        }
        (h.is_audio() ? audio_entries_ : video_entries_)++;
        {
            // The count moves only after the entry is committed, so a woken waiter finds it in the
            // ring. Changing it under mu_ keeps wait_new from missing the notification.
            std::lock_guard<std::mutex> g(mu_);
            pushes_++;
        }
        cv_.notify_all();
        publish_counts();
        return true;
    }

    // The entries queued so far, per channel, in "/board/vpu/frames" (at most
    // once a second, and at every stop): what the cameras produced, for the
    // drive's summary.
    void publish_counts(bool now = false)
    {
        double t = board::sim::now_s();
        {
            std::lock_guard<std::mutex> g(counts_mu_);
            if (!now && t - counts_written_ < 1.0)
                return;
            counts_written_ = t;
        }
        if (board::sim::root().empty())
            return;
        std::string dir = board::sim::host_path("/board/vpu");
        mkdir(board::sim::host_path("/board").c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        char text[256];
        int n = snprintf(text, sizeof text, "ch0 %llu\nch1 %llu\nch2 %llu\nch3 %llu\naudio %llu\n",
                         (unsigned long long)channel_entries_[0].load(), (unsigned long long)channel_entries_[1].load(),
                         (unsigned long long)channel_entries_[2].load(), (unsigned long long)channel_entries_[3].load(),
                         (unsigned long long)audio_entries_.load());
        {
            std::lock_guard<std::mutex> g(log_mu_);
            if (!log_)
                log_ = fopen((dir + "/frame_log").c_str(), "a");
            if (log_ && !log_text_.empty()) {
                fwrite(log_text_.data(), 1, log_text_.size(), log_);
                fflush(log_);
            }
            log_text_.clear();
        }
        std::string tmp = dir + "/.frames." + std::to_string(getpid());
        FILE *f = fopen(tmp.c_str(), "w");
        if (!f)
            return;
        fwrite(text, 1, (size_t)n, f);
        fclose(f);
        rename(tmp.c_str(), (dir + "/frames").c_str());
    }

    void channel_loop(int c)
    {
        char name[16];
        snprintf(name, sizeof name, "sim-vpu%d", c);  // the simulated board's, apart in a benchmark
        pthread_setname_np(pthread_self(), name);
        H264Encoder enc;
        H264Rate rate;
        std::vector<uint8_t> yuv, bytes;
        Picture pic;
        int pos = 0, fps = 0, gop = 1;
        bool force_key = true, have = false;
        // the last frame made: its instant on the grid of that period
        int64_t last_instant = -1;
        std::chrono::nanoseconds last_period{0};
        ChannelConfig cc;
        uint64_t frame_no = 0;
        int qp_raise = 0;
        auto next = epoch_;
        for (;;) {
            uint64_t gen;
            {
                std::unique_lock<std::mutex> lk(mu_);
                if (cv_.wait_until(lk, next, [&] { return stopping_; }))
                    break;
                gen = reset_gen_.load();
                if (restart_gop_[c]) {
                    restart_gop_[c] = false;
                    pos = 0;
                    force_key = true;
                    have = false;
                    last_instant = -1;
                }
                if (!have || pos == 0) {
                    // Parameters and rate changes take effect at a GOP start.
                    ChannelConfig n = cfg_[c];
                    PendingChange &pc = pending_[c];
                    if (pc.set) {
                        n.fps = pc.fps;
                        n.gop = pc.gop > 0 ? pc.gop : pc.fps;
                        n.kbps = pc.kbps;
                        if (pc.max_qp > 0) {
                            n.min_qp = pc.min_qp;
                            n.max_qp = pc.max_qp;
                        }
                        cfg_[c].fps = n.fps;
                        cfg_[c].gop = n.gop;
                        cfg_[c].kbps = n.kbps;
                        cfg_[c].min_qp = n.min_qp;
                        cfg_[c].max_qp = n.max_qp;
                        pc.set = false;
                    }
                    cc = n;
                    have = true;
                    fps = cc.fps;
                    gop = std::max(1, cc.gop);
                }
            }
            if (!cc.enabled || fps <= 0 || cc.width < 16 || cc.height < 16) {
                // Nothing to encode: look again in a while.
                next = Clock::now() + board::sim::host_span(std::chrono::milliseconds(100));
                have = false;
                continue;
            }
            // The frame period on the board's clock, in host time.
            const auto period = board::sim::host_span(std::chrono::nanoseconds(1000000000LL / fps));
            if ((next - epoch_) % period != std::chrono::steady_clock::duration(0) ||
                Clock::now() > next + 2 * period) {
                // Onto the grid of instants: after a pause or a rate change,
                // or behind by more than a frame (the backlog is dropped).
                next = grid_at(Clock::now(), period);
                continue;
            }
            const auto due = next;
            next += period;
            // A GOP also ends where the grid's next one begins (every GOP
            // length-th instant) once the channel is four or more instants
            // out of step with it (a capture that delivered late, frames
            // dropped behind), so channels of one rate have their I-frames
            // at the same instants again; a smaller step keeps its GOP whole.
            const int64_t instant = (due - epoch_) / period;
            if (!force_key && period == last_period && last_instant >= 0 && instant / gop != last_instant / gop &&
                pos != 0 && pos < gop - 3) {
                pos = 0;
                // a change waiting for a GOP start takes effect at this one
                bool pending;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    pending = pending_[c].set;
                }
                if (pending) {
                    next = due;
                    continue;
                }
            }
            // The other camera, waiting for this one's entry of the instant,
            // learns when it is queued or was not made.
            struct Queued {
                Engine *e;
                int c;
                Clock::time_point due;
                ~Queued() { e->mark_queued(c, due); }
            } queued{this, c, due};

            // The picture of the channel's capture device.
            timeval wall;
            board_gettimeofday(&wall);
            CameraFeed *feed = camera_feed(c);
            const uint8_t *src = nullptr;
            if (feed) {
                if (!feed->streaming() || !feed->picture(now_s(), &pic) || pic.width <= 0 || pic.height <= 0 ||
                    pic.yuv.size() < (size_t)pic.width * pic.height * 3 / 2)
                    continue;   // the capture device delivers nothing: no entry
                if (pic.width == cc.width && pic.height == cc.height) {
                    src = pic.yuv.data();
                } else {
                    scale_picture(pic, cc.width, cc.height, &yuv);
                    src = yuv.data();
                }
            } else {
                test_picture(c, frame_no, cc.width, cc.height, &yuv);
                src = yuv.data();
            }
            frame_no++;

            H264Rate want{fps, cc.kbps, std::min(51, std::max(0, cc.min_qp) + qp_raise),
                          cc.max_qp > 0 ? cc.max_qp : 51};
            if (!enc.is_open() || enc.width() != cc.width || enc.height() != cc.height) {
                if (!enc.open(cc.width, cc.height, want))
                    continue;
                rate = want;
                force_key = true;
            } else if (want.fps != rate.fps || want.kbps != rate.kbps || want.min_qp != rate.min_qp ||
                       want.max_qp != rate.max_qp) {
                enc.set_rate(want);
                rate = want;
            }
            bool key_wanted = pos == 0 || force_key;
            bool is_key = false;
            if (!enc.encode(src, key_wanted, &bytes, &is_key))
                continue;
            if (bytes.size() > QV_FSH_MAX_VIDEO_LENGTH) {
                // Too large for the header's length field: dropped; the
                // channel starts again with a key frame at a coarser quantiser.
                dropped_++;
                qp_raise = std::min(qp_raise + 4, 40);
                force_key = true;
                pos = 0;
                continue;
            }
            if (is_key) {
                pos = 0;
                force_key = false;
            }
            QV_FSH h;
            if (!make_fsh_header_video_counted(&counters_, &h, c, (int)bytes.size(), res_code(cc.width, cc.height),
                                               fps, 1, is_key ? H264_FRAME_I : H264_FRAME_P, wall))
                continue;
            h.set_fld_cnt((uint32_t)pos);
            last_instant = instant;
            last_period = period;
            copy_sensors(&h, c & 1);
            wait_for_first(c, due, fps, period);
            if (push(h, bytes.data(), (uint32_t)bytes.size(), is_key ? H264_FRAME_I : H264_FRAME_P, (uint32_t)pos, gen)) {
                channel_entries_[c]++;
                log_frame(h);
                record_payload(c, bytes, is_key);
            }
            if (debug.load())
                dump_fsh(&h, "VPU");
            pos = (pos + 1) % gop;
        }
    }

    // The first instant of the grid at or after t.
    Clock::time_point grid_at(Clock::time_point t, std::chrono::nanoseconds period) const
    {
        const auto n = (t - epoch_ + period - std::chrono::nanoseconds(1)) / period;
        return epoch_ + n * period;
    }

    void mark_queued(int c, Clock::time_point due)
    {
        {
            std::lock_guard<std::mutex> g(order_mu_);
            queued_[c] = due;
        }
        order_cv_.notify_all();
    }

    // With an order set, the front or rear camera that comes second waits
    // until the first has queued its entry of the same instant (or passed
    // it), when both capture on the same grid.  The bound, three frame
    // periods, holds the order on a loaded machine: the first camera drops
    // its backlog once it is more than two periods late.
    void wait_for_first(int c, Clock::time_point due, int fps, std::chrono::nanoseconds period)
    {
        if (c > 1)
            return;
        const int first = first_camera();
        if (first < 0 || first == c)
            return;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!cfg_[first].enabled || cfg_[first].fps != fps || stopping_)
                return;
        }
        std::unique_lock<std::mutex> lk(order_mu_);
        order_cv_.wait_until(lk, Clock::now() + 3 * period, [&] { return queued_[first] >= due; });
    }

    // A queued video frame, for "/board/vpu/frame_log" (written with the counts).
    void log_frame(const QV_FSH &h)
    {
        if (board::sim::root().empty())
            return;
        char line[96];
        int n = snprintf(line, sizeof line, "%u %u %u %u %.3f\n", (unsigned)h.v_ch_id_l(), (unsigned)h.ch_seq(),
                         (unsigned)h.time(), (unsigned)h.msec(), board::sim::now_s());
        std::lock_guard<std::mutex> g(log_mu_);
        log_text_.append(line, (size_t)n);
    }

    // When the board has the folder "/var/run/vpu_enc" (a test lays it),
    // every pushed video payload of channel c is appended to
    // "es_chC.h264" there and its size and kind to "es_chC.idx" (one
    // "SIZE I|P" line a frame): what a reader of the queue must find.
    void record_payload(int c, const std::vector<uint8_t> &bytes, bool is_key)
    {
        static const bool on = [] {
            struct stat st;
            return stat(host_path("/var/run/vpu_enc").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }();
        if (!on)
            return;
        std::string base = host_path("/var/run/vpu_enc/es_ch" + std::to_string(c));
        if (FILE *f = fopen((base + ".h264").c_str(), "ab")) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        if (FILE *f = fopen((base + ".idx").c_str(), "a")) {
            fprintf(f, "%zu %c\n", bytes.size(), is_key ? 'I' : 'P');
            fclose(f);
        }
    }

    uint8_t *mem_ = nullptr;
    QV_DATA_QUEUE *queue_ = nullptr;
    uint32_t loop_ = 0;
    QvRing ring_;
    QV_FSH_COUNTERS counters_;
    std::mutex push_mu_;
    // Raised only under push_mu_, but read without it when an entry is begun, hence atomic.
    std::atomic<uint64_t> reset_gen_{0};

    std::mutex mu_;   // configuration, pending changes, the wait
    std::condition_variable cv_;
    ChannelConfig cfg_[kChannels];
    PendingChange pending_[kChannels];
    // Set by set_param, start and reset; the channel's own thread clears its flag when it acts on
    // it.
    bool restart_gop_[kChannels] = {};
    bool stopping_ = false, unloaded_ = false;
    // Grows with each queued entry and each reset. Waiters only test whether it changed, so its
    // value is not a count of entries.
    uint64_t pushes_ = 0;

    std::mutex run_mu_;
    std::atomic<bool> running_{false};
    std::vector<std::thread> threads_;
    std::atomic<int> audio_size_{4096};
    std::atomic<uint64_t> video_entries_{0}, audio_entries_{0}, dropped_{0};
    std::atomic<uint64_t> channel_entries_[4]{};
    std::mutex counts_mu_;
    double counts_written_ = -1e9;
    std::mutex log_mu_;
    std::string log_text_;
    FILE *log_ = nullptr;

    // The grid of instants: its start.
    Clock::time_point epoch_{};
    std::mutex order_mu_;
    std::condition_variable order_cv_;
    Clock::time_point queued_[kChannels];   // per channel, the last instant queued (or passed)
};

namespace {

std::mutex g_mu;
// The loaded driver's engine, or null when none is loaded; g_mu guards the pointer, not the engine
// behind it.
std::shared_ptr<Engine> g_engine;

std::string describe_block(const HAL_ENC_CH *b)
{
    std::string s = "cnt=" + std::to_string(b->channel_cnt);
    char buf[200];
    for (int c = 0; c < VPU_ENC_CHANNEL_COUNT; c++) {
        const cbx_enc_channel_param &e = b->enc_param[c];
        snprintf(buf, sizeof buf, " [ch=%d en=%d type=%d q=%d/%d/%d fps=%d kbps=%d key=%d %dx%d>%dx%d]", e.channel,
                 e.enabled, e.enc.enc_type, e.enc.init_quant, e.enc.min_quant, e.enc.max_quant, e.enc.frameRate,
                 e.enc.bitRate, e.enc.keyInterval, e.enc.srcWidth, e.enc.srcHeight, e.enc.desWidth,
                 e.enc.desHeight);
        s += buf;
    }
    return s;
}

// One open file of the device. It holds no settings of its own, so what is set through one file
// applies to all of them.
class EncFile : public Device {
public:
    explicit EncFile(std::shared_ptr<Engine> e) : e_(std::move(e)) {}

    // Results are 0 or a negative errno value. Start, stop and reset refuse a null argument
    // although they do not read it, and an unknown request gives -ENOTTY.
    int ioctl(unsigned long request, void *arg) override
    {
        switch (request) {
        case VPU_ENC_SET_PARAM:
            if (!arg)
                return -EFAULT;
            return e_->set_param(static_cast<const HAL_ENC_CH *>(arg));
        case VPU_ENC_WAIT:
            return e_->wait_new();
        case VPU_ENC_START:
            if (!arg)
                return -EFAULT;
            return e_->start();
        case VPU_ENC_STOP:
            if (!arg)
                return -EFAULT;
            return e_->stop();
        case VPU_ENC_RESET:
            if (!arg)
                return -EFAULT;
            return e_->reset();
        case VPU_ENC_MV_GET:
            if (!arg)
                return -EFAULT;
            *static_cast<int32_t *>(arg) = 0;   // no motion vectors above the threshold
            return 0;
        case VPU_ENC_MV_SET:
            if (!arg)
                return -EFAULT;
            memcpy(&e_->mv, arg, sizeof e_->mv);
            return 0;
        case VPU_ENC_MV_START:
            e_->mv_enabled = 1;
            return 0;
        case VPU_ENC_MV_STOP:
            e_->mv_enabled = 0;
            return 0;
        case VPU_ENC_CHANGE_INFO:
            if (!arg)
                return -EFAULT;
            return e_->change(static_cast<const encoder_change_param *>(arg));
        case VPU_ENC_DEBUG:
            if (!arg)
                return -EFAULT;
            // Exactly 1 turns the header dump on; every other value turns it off.
            e_->debug = *static_cast<const int32_t *>(arg) == 1;
            return 0;
        case VPU_ENC_AUDIO_PUSH:
            if (!arg)
                return -EFAULT;
            return e_->audio(arg);
        case VPU_ENC_VIDEO_MODE: {
            if (!arg)
                return -EFAULT;
            int32_t m = *static_cast<const int32_t *>(arg);
            if (m != 0 && m != 1)
                return -EINVAL;
            e_->video_mode = m;
            return 0;
        }
        case VPU_ENC_AUDIO_SIZE:
            if (!arg)
                return -EFAULT;
            return e_->set_audio_size(*static_cast<const int32_t *>(arg));
        default:
            return -ENOTTY;
        }
    }

    // Hands out the engine's single mapping, so every caller sees the same queue. The length is
    // only checked against the full size; a shorter request gets the same address.
    void *mmap(size_t length, int, int, off_t offset, int *err) override
    {
        if (offset != 0 || length == 0 || length > QV_DATA_QUEUE_MMAP_SIZE) {
            *err = EINVAL;
            return nullptr;
        }
        return e_->memory();
    }
    int munmap(void *, size_t) override { return 0; }   // the driver keeps its memory

    std::string request_name(unsigned long request) override
    {
        switch (request) {
        case VPU_ENC_SET_PARAM: return "VPU_ENC_SET_PARAM";
        case VPU_ENC_WAIT: return "VPU_ENC_WAIT";
        case VPU_ENC_START: return "VPU_ENC_START";
        case VPU_ENC_STOP: return "VPU_ENC_STOP";
        case VPU_ENC_RESET: return "VPU_ENC_RESET";
        case VPU_ENC_MV_GET: return "VPU_ENC_MV_GET";
        case VPU_ENC_MV_SET: return "VPU_ENC_MV_SET";
        case VPU_ENC_MV_START: return "VPU_ENC_MV_START";
        case VPU_ENC_MV_STOP: return "VPU_ENC_MV_STOP";
        case VPU_ENC_CHANGE_INFO: return "VPU_ENC_CHANGE_INFO";
        case VPU_ENC_DEBUG: return "VPU_ENC_DEBUG";
        case VPU_ENC_AUDIO_PUSH: return "VPU_ENC_AUDIO_PUSH";
        case VPU_ENC_VIDEO_MODE: return "VPU_ENC_VIDEO_MODE";
        case VPU_ENC_AUDIO_SIZE: return "VPU_ENC_AUDIO_SIZE";
        default: return "";
        }
    }

    // Reads through arg as the type that belongs to the request, so a pointer that is not null
    // must point at that structure.
    std::string describe_arg(unsigned long request, const void *arg) override
    {
        if (!arg)
            return "NULL";
        char buf[400];
        switch (request) {
        case VPU_ENC_SET_PARAM:
        case VPU_ENC_START:
        case VPU_ENC_STOP:
        case VPU_ENC_RESET:
            return describe_block(static_cast<const HAL_ENC_CH *>(arg));
        case VPU_ENC_CHANGE_INFO: {
            auto *p = static_cast<const encoder_change_param *>(arg);
            std::string s = "mode=" + std::to_string(p->record_mode);
            for (int c = 0; c < 4; c++) {
                snprintf(buf, sizeof buf, " [en=%u fps=%u gop=%u kbps=%u q=%u/%u]", p->enable[c], p->fps[c],
                         p->gop[c], p->bitrate[c], p->min_quant[c], p->max_quant[c]);
                s += buf;
            }
            return s;
        }
        case VPU_ENC_MV_SET: {
            auto *m = static_cast<const mv_param_t *>(arg);
            snprintf(buf, sizeof buf, "{%u, %u, %u, %u, %u, %u, %u}", m->enable, m->mv_vector_threshold,
                     m->noise_pattern_cnt, m->mv_cnt, m->width, m->height, m->channel);
            return buf;
        }
        case VPU_ENC_DEBUG:
        case VPU_ENC_VIDEO_MODE:
        case VPU_ENC_AUDIO_SIZE:
            return std::to_string(*static_cast<const int32_t *>(arg));
        case VPU_ENC_AUDIO_PUSH:
            // The size comes from the engine because the request itself carries none.
            return "packet of " + std::to_string(e_->audio_size()) + " bytes";
        default:
            return "";
        }
    }

private:
    std::shared_ptr<Engine> e_;
};

int load_encoder(const std::string &)
{
    auto e = std::make_shared<Engine>();
    if (!e->ok())
        return -ENOMEM;
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_engine = e;
    }
    // The opener keeps its own reference to the engine, and each file it creates gets another.
    add_node("/dev/vpu_enc", [e](int, int *) { return std::make_unique<EncFile>(e); });
    return 0;
}

// The node goes first so that no new file can be opened on an engine that is shutting down.
void unload_encoder()
{
    remove_node("/dev/vpu_enc");
    std::shared_ptr<Engine> e;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // The pointer is taken out under the lock, but unload runs after its release: it joins
        // threads, and encoder_stats would otherwise be blocked all that time.
        e.swap(g_engine);
    }
    if (e)
        e->unload();
}

}  // namespace

// Gives a default EncoderStats while no driver is loaded. The lock keeps the engine from being
// taken away during the read.
EncoderStats encoder_stats()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_engine ? g_engine->stats() : EncoderStats();
}

}  // namespace board::sim::vpu

BOARD_SIM_REGISTER(board::sim::register_driver(
    {"vpu_encoder.ko", board::sim::vpu::load_encoder, board::sim::vpu::unload_encoder}));
