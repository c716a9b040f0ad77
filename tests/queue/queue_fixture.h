// The frame queue's test bench: a stand-in for the encoder devices whose
// mapped memory is a ring the test writes by hand (its own writer, not the
// project's ring code), a scriptable wait request, and a stepper for the
// elapse-time thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_testing.h"
#include "data_queue.h"
#include "hal_encoder.h"
#include "mobrec_globals.h"
#include "qva_malloc.h"
#include "sim.h"
#include "system_config.h"

namespace qtest {

namespace sim = board::sim;

// ------------------------------------------------------------------ the ring, by byte offsets
constexpr uint32_t kArea = 0x2C00000;      // frame area of the encoder ring
constexpr uint32_t kMapLen = 0x2D00000;
constexpr uint32_t kTable = 10000;
constexpr uint32_t kWords = kArea;         // six control words follow the frame area
constexpr uint32_t kUnits = kArea + 24;    // then 10000 entries of five words

inline uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
// A ring word (control word or table word), which readers on other threads
// load one at a time: stored and loaded atomically, as the ring rule says.
inline void st32(uint8_t *p, uint32_t v)
{
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(p)).store(v, std::memory_order_release);
}
inline uint32_t ld32(const uint8_t *p)
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(const_cast<uint8_t *>(p)))
        .load(std::memory_order_acquire);
}

// One entry as the test writes it.
struct Frame {
    int ch = 0;
    bool key = false;     // I-frame
    int fps = 30;
    uint32_t vlen = 1000; // video payload bytes
    uint32_t alen = 0;    // audio payload bytes: not 0 makes an audio entry
    bool blank = false;   // header alone
    uint32_t time = 1700000000;
    uint32_t msec = 0;
};
inline Frame I(int ch, int fps = 30, uint32_t t = 1700000000) { return Frame{ch, true, fps, 1000, 0, false, t}; }
inline Frame P(int ch, int fps = 30, uint32_t t = 1700000000) { return Frame{ch, false, fps, 600, 0, false, t}; }
inline Frame A(uint32_t t = 1700000000) { return Frame{0, false, 0, 0, 2048, false, t}; }
inline Frame Blank(uint32_t t = 1700000000) { return Frame{0, false, 0, 0, 0, true, t}; }

// A hand-written writer of the encoder ring: entries back to back, the next
// one from the start when it would pass the threshold; the oldest valid
// entry is the oldest one whose bytes and table slot were not reused.  It
// pushes by the ring rule: the data, then the table entry (its lap marker
// last), then the write offset, then push_id (and the table's lap after
// its last entry), every ring word stored atomically.
class Writer {
public:
    explicit Writer(uint8_t *mem) : m_(mem) {}

    void reset(uint32_t first_push = 0, uint32_t lap = 1, uint32_t threshold = kArea - 0x100000)
    {
        memset(m_ + kWords, 0, 24 + 20 * kTable);
        wr_ = 0;
        push_ = first_push;
        lap_ = lap;
        threshold_ = threshold;
        live_.clear();
        by_offset_.clear();
        seq_ = 0;
        word(0, 0);
        word(3, first_push);
        word(4, threshold);
        word(5, lap);
        word(1, first_push);
    }

    // Pushes one entry; returns its table index.
    uint32_t push(const Frame &f)
    {
        uint32_t payload = f.blank ? 0 : (f.alen ? f.alen : f.vlen);
        uint32_t size = 72 + payload;
        if (wr_ + size > threshold_)
            wr_ = 0;
        // Drop what the new bytes cover, and the old occupant of the slot.
        while (!live_.empty()) {
            const Live &o = live_.front();
            bool covers = o.off < wr_ + size && wr_ < o.off + o.size;
            if (!covers && o.idx != push_)
                break;
            live_.pop_front();
        }
        uint8_t *h = m_ + wr_;
        memset(h, 0, 72);
        wr32(h + 0, 0x1FF);
        wr32(h + 4, 0x03260A | (seq_ & 0xFF) << 24);
        wr32(h + 8, (uint32_t)(f.alen ? 0 : f.ch & 0xF) | (0u << 8) | (size & 0xFFFFF) << 12);
        wr32(h + 12, f.time);
        wr32(h + 20, (f.alen ? 0 : payload & 0x7FFFF) | (f.alen & 0x1FFF) << 19);
        wr32(h + 24, (f.msec & 0xFFFF) << 16);
        wr32(h + 28, (f.key ? 1u : 0u) | (uint32_t)(f.fps & 31) << 2 | (f.blank ? 1u : 0u) << 8 | 1u << 17);
        for (uint32_t i = 0; i < payload; i++)
            h[72 + i] = (uint8_t)(seq_ * 31 + i);
        uint8_t *u = m_ + kUnits + 20 * push_;
        st32(u + 0, f.key ? 1 : 0);
        st32(u + 4, 0);
        st32(u + 16, size);
        st32(u + 12, wr_);
        st32(u + 8, lap_);
        uint32_t idx = push_;
        live_.push_back({idx, wr_, size});
        by_offset_[wr_] = idx;
        seq_++;
        wr_ += size;
        word(0, wr_);
        word(3, live_.front().idx);
        if (++push_ == kTable) {
            push_ = 0;
            lap_ = lap_ == 1 ? 2 : 1;
            word(1, push_);
            word(5, lap_);
        } else {
            word(1, push_);
        }
        return idx;
    }
    void push_all(const std::vector<Frame> &fs)
    {
        for (const Frame &f : fs)
            push(f);
    }

    // The table index of the entry a pop pointed at (-1: not an entry header).
    int index_of(const void *raw) const
    {
        const uint8_t *p = static_cast<const uint8_t *>(raw);
        if (p < m_ || p >= m_ + kArea)
            return -1;
        auto it = by_offset_.find((uint32_t)(p - m_));
        return it == by_offset_.end() ? -1 : (int)it->second;
    }
    uint8_t *header(uint32_t idx) const { return m_ + ld32(m_ + kUnits + 20 * idx + 12); }
    uint8_t *unit(uint32_t idx) const { return m_ + kUnits + 20 * idx; }
    void word(int i, uint32_t v) { st32(m_ + kWords + 4 * i, v); }
    uint32_t word(int i) const { return ld32(m_ + kWords + 4 * i); }
    uint32_t push_id() const { return push_; }
    uint32_t vaild_end() const { return word(3); }
    uint8_t *mem() const { return m_; }

private:
    struct Live {
        uint32_t idx, off, size;
    };
    uint8_t *m_;
    uint32_t wr_ = 0, push_ = 0, lap_ = 1, threshold_ = 0, seq_ = 0;
    std::deque<Live> live_;
    std::map<uint32_t, uint32_t> by_offset_;
};

// ------------------------------------------------------------------ the encoder devices
struct Vpu {
    uint8_t *mem = nullptr;
    std::atomic<int> waits{0};
    std::atomic<int> audio_requests{0};
    std::atomic<int> refuse_audio{0};       // audio requests refused while > 0 (not counted down)
    std::atomic<int> wait_result{0};        // what the wait request returns
    std::atomic<int> wait_ms{2};            // how long it blocks
    std::mutex mu;
    std::function<void(int n)> on_wait;     // run in the wait (n: waits so far)
    std::vector<std::vector<uint8_t>> audio;   // accepted packets
    int audio_size = 4096;
};

class VpuDevice : public sim::Device {
public:
    explicit VpuDevice(Vpu *v) : v_(v) {}
    int ioctl(unsigned long request, void *arg) override
    {
        switch (request) {
        case VPU_ENC_WAIT: {
            int n = ++v_->waits;
            std::function<void(int)> f;
            {
                std::lock_guard<std::mutex> g(v_->mu);
                f = v_->on_wait;
            }
            if (f)
                f(n);
            if (v_->wait_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(v_->wait_ms.load()));
            return v_->wait_result.load();
        }
        case VPU_ENC_AUDIO_PUSH: {
            v_->audio_requests++;
            if (v_->refuse_audio.load() > 0)
                return -EBUSY;
            const uint8_t *p = static_cast<const uint8_t *>(arg);
            std::lock_guard<std::mutex> g(v_->mu);
            v_->audio.emplace_back(p, p + v_->audio_size);
            return 0;
        }
        default:
            return 0;
        }
    }
    void *mmap(size_t length, int, int, off_t offset, int *err) override
    {
        if (offset != 0 || length > kMapLen) {
            *err = EINVAL;
            return nullptr;
        }
        return v_->mem;
    }
    int munmap(void *, size_t) override { return 0; }
    std::string request_name(unsigned long request) override
    {
        return request == VPU_ENC_WAIT ? "VPU_ENC_WAIT" : request == VPU_ENC_AUDIO_PUSH ? "VPU_ENC_AUDIO_PUSH" : "";
    }

private:
    Vpu *v_;
};

// ------------------------------------------------------------------ the elapse-time thread, stepped by hand
class Stepper {
public:
    static Stepper &get()
    {
        static Stepper *s = new Stepper;   // lives as long as the thread that sleeps in it
        return *s;
    }
    static void sleep_fn(unsigned int) { get().sleep(); }
    // Lets the thread take n more steps and waits until it rests again.
    void step(int n)
    {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait_for(l, std::chrono::seconds(10), [&] { return entered_ > released_; });
        for (int i = 0; i < n; i++) {
            released_++;
            cv_.notify_all();
            cv_.wait_for(l, std::chrono::seconds(10), [&] { return entered_ > released_; });
        }
    }

private:
    void sleep()
    {
        std::unique_lock<std::mutex> l(m_);
        uint64_t me = ++entered_;
        cv_.notify_all();
        cv_.wait_for(l, std::chrono::seconds(60), [&] { return released_ >= me; });
        if (released_ < me)
            released_ = me;   // nobody stepped: go on as the real sleep would
    }
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t entered_ = 0, released_ = 0;
};

// The record manager and the audio capture as the queue sees them.
inline std::atomic<int> g_ready{0};
inline std::atomic<int> g_mode{0};
inline std::atomic<int> g_audio_bits{0}, g_audio_speed{0}, g_audio_block{0};
inline int peer_ready() { return g_ready.load(); }
inline int peer_mode() { return g_mode.load(); }
inline int peer_bits() { return g_audio_bits.load(); }
inline int peer_speed() { return g_audio_speed.load(); }
inline int peer_block() { return g_audio_block.load(); }

constexpr int kDriving = QV_SYSTEM_MODE_NORMAL;
constexpr int kParking = QV_SYSTEM_MODE_PARKING;

// Output of a block of code on standard output.
template <typename F>
std::string stdout_of(F f)
{
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

inline int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::make_unique<board::testing::ScratchRoot>();
        vpu_.mem = static_cast<uint8_t *>(
            ::mmap(nullptr, kMapLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(vpu_.mem, MAP_FAILED);
        writer_ = std::make_unique<Writer>(vpu_.mem);
        writer_->reset();
        Vpu *v = &vpu_;
        sim::add_node("/dev/vpu_mgr", [](int, int *) { return std::make_unique<sim::Device>(); });
        sim::add_node("/dev/vpu_enc", [v](int, int *) { return std::make_unique<VpuDevice>(v); });

        MAX_CAMERA_CHANNEL = 2;
        memset(GetConfigRunTime(), 0, sizeof(KConfig));
        CfgSetRecordFPS(0, 30);
        CfgSetRecordFPS(1, 15);
        CfgSetParkingFPS(0, 10);
        CfgSetParkingFPS(1, 5);

        g_ready = 0;
        g_mode = 0;
        set_audio(false);
        QV_DATA_QUEUE_PEERS peers = {};
        peers.is_recording_ready = peer_ready;
        peers.get_record_system_mode = peer_mode;
        peers.audio_get_sample_size = peer_bits;
        peers.audio_get_speed = peer_speed;
        peers.audio_get_buf_size = peer_block;
        data_queue_set_peers(&peers);
        data_queue_set_elapse_sleep_fn(Stepper::sleep_fn);
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> g(vpu_.mu);
            vpu_.on_wait = nullptr;
        }
        stdout_of([] { data_queue_destroy(); });
        hal_encoder_close_devices();
        sim::remove_node("/dev/vpu_enc");
        sim::remove_node("/dev/vpu_mgr");
        ::munmap(vpu_.mem, kMapLen);
        root_.reset();
    }

    // The encoder opened and the queue mapped, as the encoder start does.
    void open_queue(int network_use = 0)
    {
        std::string out = stdout_of([&] {
            ASSERT_EQ(hal_encoder_set_start(), 1);
            ASSERT_EQ(data_queue_init(network_use, hal_encoder_state()->enc_fd, 5), 1);
        });
        init_out_ = out;
    }
    // Audio capture as the QLT580 edition runs it (16 bits, 22,050 Hz, 2048-byte blocks), or none.
    static void set_audio(bool on)
    {
        g_audio_bits = on ? 16 : 0;
        g_audio_speed = on ? 22050 : 0;
        g_audio_block = on ? 2048 : 0;
    }
    // The record manager in a mode, and the elapse time back at 0 there.
    static void enter_mode(int mode)
    {
        g_ready = 1;
        g_mode = mode == kParking ? kDriving : kParking;
        stdout_of([] { Stepper::get().step(1); });
        g_mode = mode;
        stdout_of([] { Stepper::get().step(1); });
    }
    void on_wait(std::function<void(int)> f)
    {
        std::lock_guard<std::mutex> g(vpu_.mu);
        vpu_.on_wait = std::move(f);
    }

    // One pop: the delivered entry's table index (-1 for nothing), its size.
    struct Got {
        int idx = -1;
        int size = 0;
        const uint8_t *raw = nullptr;
        uint32_t word7() const { return raw ? rd32(raw + 28) : 0; }
        bool net_skip() const { return (word7() >> 23) & 1; }
        bool audio() const { return raw && (rd32(raw + 20) >> 19) != 0; }
        int ch() const { return raw ? (int)(rd32(raw + 8) & 0xF) : -1; }
        bool key() const { return (word7() & 3) == 1; }
    };
    Got pop(int id)
    {
        Got g;
        void *raw = nullptr;
        g.size = data_queue_pop(id, &raw);
        if (g.size > 0) {
            g.raw = static_cast<const uint8_t *>(raw);
            g.idx = writer_->index_of(raw);
        }
        return g;
    }
    // Pops until nothing is delivered (at most n entries); the indices.
    std::vector<int> drain(int id, int n = 200)
    {
        std::vector<int> out;
        for (int i = 0; i < n; i++) {
            Got g = pop(id);
            if (g.size == 0)
                break;
            out.push_back(g.idx);
        }
        return out;
    }
    int create(uint32_t mask)
    {
        int id = -1;
        stdout_of([&] { id = data_queue_create_pop(mask); });
        return id;
    }

    std::unique_ptr<board::testing::ScratchRoot> root_;
    Vpu vpu_;
    std::unique_ptr<Writer> writer_;
    std::string init_out_;
};

}  // namespace qtest
