// The simulated sound card "tcc": its controls (kept in the mixer file under
// the root), its playback stream (played in real time into the speaker file)
// and its capture stream (the microphone the scenario scripts), with the
// faults tests inject.  The ALSA plugin module reaches it through
// board_sim_tcc_card().
#include <pthread.h>
#include "tcc_card.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "scenario.h"
#include "sim.h"
#include "sound.h"

namespace fs = std::filesystem;

namespace board::sim::sound {
const char *const kAlsaConfig = "/usr/share/alsa/alsa.conf";
// This path and the two below it are board paths. Code in this file passes them through
// host_path() before opening them, so each board root has its own speaker, mixer and fault files.
const char *const kSpeakerFile = "/sim/sound/speaker.wav";
const char *const kMixerFile = "/sim/sound/mixer";
const char *const kFaultFile = "/sim/sound/faults";
}  // namespace board::sim::sound

namespace board::sim::tcc {

namespace {

using sound::kFaultFile;
using sound::kMixerFile;
using sound::kSpeakerFile;

// ------------------------------------------------------------------ controls

// The codec's controls in numeric-id order (numid = position + 1): what the
// programs set by name ("ADC PCM", "tccvol", the bring-up tool's microphone
// controls) and by number (the front panel's speaker volume, numid 17).
const std::vector<Control> &control_table()
{
    using T = Control::Type;
    // Never destroyed: the streams' paced threads read it until the very
    // end of a program, also while exit() runs.
    static const std::vector<Control> &table = *new std::vector<Control>{
        {"Speaker Playback Switch", T::boolean, 2, 0, 1, {}, 1},
        {"Headphone Playback Switch", T::boolean, 2, 0, 1, {}, 1},
        {"Headphone Playback Volume", T::integer, 2, 0, 31, {}, 26},
        {"Line Playback Volume", T::integer, 2, 0, 31, {}, 0},
        {"MIC1 Playback Volume", T::integer, 1, 0, 31, {}, 0},
        {"MIC2 Playback Volume", T::integer, 1, 0, 31, {}, 0},
        {"MIC1 Capture Switch", T::boolean, 1, 0, 1, {}, 1},
        {"MIC1 Capture Volume", T::integer, 1, 0, 31, {}, 23},
        {"MIC2 Capture Switch", T::boolean, 1, 0, 1, {}, 0},
        {"MIC2 Capture Volume", T::integer, 1, 0, 31, {}, 0},
        {"MIC1 Boost", T::enumerated, 1, 0, 3, {"Bypass", "+20db", "+30db", "+40db"}, 0},
        {"MIC2 Boost", T::enumerated, 1, 0, 3, {"Bypass", "+20db", "+30db", "+40db"}, 0},
        {"ADC PCM Capture Volume", T::integer, 2, 0, 127, {}, 127},
        {"ALC Function", T::enumerated, 1, 0, 1, {"Off", "On"}, 0},
        {"Noise Gate Switch", T::boolean, 1, 0, 1, {}, 0},
        {"Noise Gate Threshold Volume", T::integer, 1, 0, 31, {}, 0},
        {"Speaker Playback Volume", T::integer, 2, 0, 31, {}, 26},
        {"tccvol", T::integer, 2, 0, 100, {}, 100},
    };
    return table;
}

// An open file under flock; closed (and unlocked) at the end of its scope.
class LockedFile {
public:
    // Waits until the lock is granted. If the open or the lock fails, fd_ stays -1, so callers
    // must test ok() before using the file. flock belongs to the open file, so two LockedFiles
    // exclude each other even inside one program; opening the same file again while holding
    // LOCK_EX would wait forever.
    LockedFile(const std::string &host, int flags, int lock)
    {
        if (flags & O_CREAT) {
            // A failure here is ignored because the open below then fails too and reports it
            // through ok().
            std::error_code ec;
            fs::create_directories(fs::path(host).parent_path(), ec);
        }
        fd_ = ::open(host.c_str(), flags | O_CLOEXEC, 0644);
        if (fd_ >= 0 && flock(fd_, lock) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LockedFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor twice and drop the lock early.
    LockedFile(const LockedFile &) = delete;
    LockedFile &operator=(const LockedFile &) = delete;
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Reads from offset 0 with pread, so it does not depend on the file position. A read error
    // ends the text just as the end of the file does.
    std::string read_all() const
    {
        std::string out;
        char buf[4096];
        off_t at = 0;
        for (;;) {
            ssize_t n = pread(fd_, buf, sizeof buf, at);
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
            at += n;
        }
        return out;
    }
    // Needs a file opened for writing under LOCK_EX: between the truncation and the write the file
    // is empty, and the lock is what keeps other lock holders from reading it in that moment. A
    // short write counts as failure.
    bool replace(const std::string &text) const
    {
        if (ftruncate(fd_, 0) != 0)
            return false;
        return pwrite(fd_, text.data(), text.size(), 0) == (ssize_t)text.size();
    }

private:
    int fd_ = -1;
};

// "tccvol=80,90" becomes {80, 90} under "tccvol". Lines without '=' or without a name are skipped,
// a repeated name keeps its last line, and an item that is not a number reads as 0.
std::map<std::string, std::vector<long>> parse_mixer(const std::string &text)
{
    std::map<std::string, std::vector<long>> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.rfind('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        std::vector<long> v;
        std::stringstream vs(line.substr(eq + 1));
        std::string item;
        while (std::getline(vs, item, ','))
            v.push_back(strtol(item.c_str(), nullptr, 10));
        out[line.substr(0, eq)] = v;
    }
    return out;
}

// Returns exactly c.count values whatever the file holds: missing ones take the initial value and
// the rest are clamped. With "Speaker Playback Volume=40" (two channels, range 0 to 31, initial
// 26) the result is {31, 26}.
std::vector<long> values_of(const Control &c, const std::map<std::string, std::vector<long>> &file)
{
    std::vector<long> v(c.count, c.initial);
    auto it = file.find(c.name);
    if (it != file.end())
        for (size_t i = 0; i < v.size() && i < it->second.size(); i++)
            v[i] = std::clamp(it->second[i], c.min, c.max);
    return v;
}

// Walks the table rather than the map, so the text lists every control in numid order, and names
// that the table does not know drop out at the next write.
std::string format_mixer(const std::map<std::string, std::vector<long>> &file)
{
    std::string out;
    for (auto &c : control_table()) {
        auto v = values_of(c, file);
        out += c.name + "=";
        for (size_t i = 0; i < v.size(); i++)
            out += (i ? "," : "") + std::to_string(v[i]);
        out += "\n";
    }
    return out;
}

// The capture gain (first channel of "ADC PCM Capture Volume"), re-read
// when the mixer file changes.
class GainWatch {
public:
    // Runs on each tick of a running capture stream, so it costs one stat() while the file is
    // unchanged and takes the file lock only when the stamp moves.
    double gain()
    {
        struct stat st;
        std::string host = host_path(kMixerFile);
        long long stamp = -1;
        // The size is added so that a rewrite within one timestamp step still changes the stamp if
        // the length differs. A missing file keeps -1.
        if (stat(host.c_str(), &st) == 0)
            stamp = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec + st.st_size;
        // known_ forces the first read, since a missing file gives -1, the same value stamp_
        // starts with.
        if (stamp != stamp_ || !known_) {
            stamp_ = stamp;
            known_ = true;
            std::vector<long> v;
            auto &table = control_table();
            for (size_t i = 0; i < table.size(); i++)
                if (table[i].name == "ADC PCM Capture Volume") {
                    board_sim_tcc_card()->read_control(i, &v);
                    value_ = v.empty() ? 127 : v[0];
                }
        }
        // Maps 0..127 to 0.0..1.0: 127 leaves samples as they are, 64 gives about 0.504.
        return (double)value_ / 127.0;
    }

private:
    bool known_ = false;
    long long stamp_ = -1;
    long value_ = 127;
};

// ------------------------------------------------------------------ speaker file

void put_le32(unsigned char *p, uint32_t v)
{
    // Lowest byte first, as WAV headers need: 22050 (0x5622) is stored as 22 56 00 00.
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// Appends played samples to the speaker file and keeps its WAV header right.
void append_speaker(const int16_t *samples, size_t n)
{
    if (n == 0 || root().empty())
        return;
    // The exclusive lock covers finding the end, appending and patching the header, so two streams
    // playing at once cannot write over each other's samples.
    LockedFile f(host_path(kSpeakerFile), O_RDWR | O_CREAT, LOCK_EX);
    if (!f.ok())
        return;
    off_t size = lseek(f.fd(), 0, SEEK_END);
    // Less than 44 bytes means there is no complete header, so the file starts afresh as 16-bit
    // mono PCM. Both size fields begin at 0 and are filled in below.
    if (size < 44) {
        unsigned char h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                               16, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
        put_le32(h + 24, kRate);
        put_le32(h + 28, kRate * 2);
        if (ftruncate(f.fd(), 0) != 0 || pwrite(f.fd(), h, sizeof h, 0) != (ssize_t)sizeof h)
            return;
        size = 44;
    }
    // Samples go in before the sizes, so after a short write the header still describes the
    // earlier contents.
    if (pwrite(f.fd(), samples, n * 2, size) != (ssize_t)(n * 2))
        return;
    size += (off_t)(n * 2);
    unsigned char le[4];
    // The size at offset 4 leaves out the first 8 bytes, and the one at offset 40 leaves out the
    // whole header. After 100 frames in a new file of 244 bytes they are 236 and 200. Both are
    // capped at what 32 bits can hold.
    put_le32(le, (uint32_t)std::min<off_t>(size - 8, 0xffffffff));
    ssize_t w = pwrite(f.fd(), le, 4, 4);
    put_le32(le, (uint32_t)std::min<off_t>(size - 44, 0xffffffff));
    w = pwrite(f.fd(), le, 4, 40);
    (void)w;
}

// ------------------------------------------------------------------ faults

struct Fault {
    std::string kind;                          // underrun, overrun, suspend
    std::map<std::string, std::string> args;   // at=, stream=
    // A missing key gives the fallback; text that is not a number gives 0.
    double num(const char *key, double fallback) const
    {
        auto it = args.find(key);
        return it == args.end() ? fallback : atof(it->second.c_str());
    }
};

// "suspend at=4410 stream=capture" gives the kind "suspend" and two arguments. Words without '='
// are ignored, and a blank line leaves kind empty, which take_fault() relies on.
Fault parse_fault(const std::string &line)
{
    Fault f;
    std::stringstream in(line);
    in >> f.kind;
    std::string tok;
    while (in >> tok) {
        size_t eq = tok.find('=');
        if (eq != std::string::npos)
            f.args[tok.substr(0, eq)] = tok.substr(eq + 1);
    }
    return f;
}

// A suspend without stream= fits either direction, so whichever stream looks first takes it. A
// kind not listed here fits neither and stays in the file.
bool applies(const Fault &f, bool capture)
{
    if (f.kind == "underrun")
        return !capture;
    if (f.kind == "overrun")
        return capture;
    if (f.kind == "suspend") {
        auto it = f.args.find("stream");
        return it == f.args.end() || it->second == (capture ? "capture" : "playback");
    }
    return false;
}

// Takes the first fault of the fault file that applies to a stream.
bool take_fault(bool capture, Fault *out)
{
    if (root().empty())
        return false;
    std::string host = host_path(kFaultFile);
    struct stat st;
    // This check without a lock keeps the usual case cheap, as writes and capture ticks come
    // through here. What counts is the content read under the lock below.
    if (stat(host.c_str(), &st) != 0 || st.st_size == 0)
        return false;
    // Reading and rewriting happen under one exclusive lock, so two streams cannot take the same
    // fault.
    LockedFile f(host, O_RDWR, LOCK_EX);
    if (!f.ok())
        return false;
    std::stringstream in(f.read_all());
    std::string line, rest;
    bool found = false;
    while (std::getline(in, line)) {
        Fault fault = parse_fault(line);
        if (!found && applies(fault, capture)) {
            *out = fault;
            found = true;
            continue;
        }
        // Other faults are kept in their order for later calls; blank lines are dropped.
        if (!fault.kind.empty())
            rest += line + "\n";
    }
    if (found)
        f.replace(rest);
    return found;
}

// ------------------------------------------------------------------ microphone

class Microphone {
public:
    // The source the scenario names at board time t (kept while unchanged).
    void follow_scenario(double t)
    {
        auto ev = scenario().last("mic", t);
        // The event's line number identifies the source. While it stays the same the function
        // returns early, so a tone keeps its phase and a file its position. -1 (no event) differs
        // from the initial -2, so the first call gets past the test.
        int line = ev ? ev->line : -1;
        if (line == line_)
            return;
        line_ = line;
        // Everything is reset first, so an event that names neither a tone nor a file means
        // silence.
        kind_ = Kind::silence;
        samples_.clear();
        pos_ = 0;
        phase_ = 0;
        if (!ev)
            return;
        std::string first = ev->words.empty() ? "" : ev->words[0];
        if (first == "tone") {
            kind_ = Kind::tone;
            freq_ = ev->num("freq", 1000);
            amp_ = std::clamp(ev->num("amp", 0.5), 0.0, 1.0);
        } else if (!ev->arg("file").empty()) {
            kind_ = Kind::file;
            loop_ = ev->arg("loop") == "1";
            load(ev->arg("file"));
            trace("tcc pcm capture", "mic", "file " + ev->arg("file"),
                  std::to_string(samples_.size()) + " frames");
        }
    }

    // Each call moves the source on by one frame, so the caller must call it once per frame of
    // board time, even for frames it then discards.
    int16_t next()
    {
        switch (kind_) {
        case Kind::tone: {
            // amp_ is clamped to 0..1, so the product stays within 16 bits.
            double s = amp_ * 32767.0 * std::sin(phase_);
            // At 1000 Hz the phase advances by about 0.285 radians a frame. Wrapping it keeps the
            // number small, so that a long-running tone does not lose precision.
            phase_ += 2 * M_PI * freq_ / kRate;
            if (phase_ > 2 * M_PI)
                phase_ -= 2 * M_PI;
            return (int16_t)std::lround(s);
        }
        case Kind::file:
            if (pos_ >= samples_.size()) {
                // A file without loop stays silent once it ends. The empty test keeps a looping
                // file without samples from being indexed.
                if (!loop_ || samples_.empty())
                    return 0;
                pos_ = 0;
            }
            return samples_[pos_++];
        case Kind::silence:
            break;
        }
        return 0;
    }

private:
    enum class Kind { silence, tone, file };

    // A file that does not start as RIFF/WAVE is taken whole as raw samples. The format chunk of a
    // WAV is not looked at, so files must already be 16-bit mono at kRate. One that cannot be read
    // leaves no samples, and next() returns silence.
    void load(const std::string &board_file)
    {
        std::ifstream in(host_path(board_file), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t start = 0, len = data.size();
        if (data.size() >= 12 && data.compare(0, 4, "RIFF") == 0 && data.compare(8, 4, "WAVE") == 0) {
            // Walk the chunks to the samples.
            size_t at = 12;
            // Cleared so that a WAV without a data chunk yields silence instead of its header
            // bytes played as sound.
            len = 0;
            while (at + 8 <= data.size()) {
                uint32_t n;
                memcpy(&n, data.data() + at + 4, 4);
                if (data.compare(at, 4, "data") == 0) {
                    start = at + 8;
                    // The size in the chunk may exceed what the file holds, so it is cut to the
                    // bytes present.
                    len = std::min<size_t>(n, data.size() - start);
                    break;
                }
                // Chunks are padded to an even length: n = 5 moves on by 8 + 5 + 1 = 14 bytes.
                at += 8 + n + (n & 1);
            }
        }
        // Two bytes make a sample; an odd last byte is dropped.
        samples_.resize(len / 2);
        if (!samples_.empty())
            memcpy(samples_.data(), data.data() + start, samples_.size() * 2);
    }

    int line_ = -2;   // scenario line of the current source (-1: none)
    Kind kind_ = Kind::silence;
    double freq_ = 1000, amp_ = 0.5, phase_ = 0;
    std::vector<int16_t> samples_;
    size_t pos_ = 0;
    bool loop_ = false;
};

// ------------------------------------------------------------------ streams

constexpr auto kTick = std::chrono::milliseconds(4);       // while the stream runs
// At 22050 Hz the running tick covers about 88 frames and the idle one 441. start() and drain()
// wake the thread, so a stream does not sit out an idle tick before it begins.
constexpr auto kIdleTick = std::chrono::milliseconds(20);  // otherwise

class Stream final : public Pcm {
public:
    explicit Stream(bool capture) : capture_(capture)
    {
        // Non-blocking, so clear_poll() returns at once when nothing was signalled.
        efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        node_ = capture ? "tcc pcm capture" : "tcc pcm playback";
        trace(node_, "alsa open", "", "0");
        // Started last, once the descriptor and name it uses are set. Until configure() gives a
        // buffer, the thread only waits.
        thread_ = std::thread([this] { run(); });
    }

    ~Stream() override
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        // Joined after mu_ is released, because run() must take it again to see quit_. The
        // descriptor is closed after the join, since the thread writes to it.
        thread_.join();
        ::close(efd_);
        trace(node_, "alsa close", "", "0");
    }

    void configure(uint64_t buffer, uint64_t period) override
    {
        std::lock_guard<std::mutex> g(mu_);
        // At least 1, because the ring is indexed modulo buffer_.
        buffer_ = std::max<uint64_t>(buffer, 1);
        period_ = std::max<uint64_t>(period, 1);
        ring_.assign(buffer_, 0);
        avail_min_ = period_;
        // Until set_thresholds() says otherwise, playback stops when the ring has run empty and
        // capture when it is full.
        stop_threshold_ = buffer_;
        reset_locked();
    }

    void set_thresholds(uint64_t avail_min, uint64_t stop_threshold) override
    {
        std::lock_guard<std::mutex> g(mu_);
        avail_min_ = std::max<uint64_t>(avail_min, 1);
        stop_threshold_ = stop_threshold;
    }

    // The way out of an xrun, which resume() does not clear. Positions return to 0, so the program
    // must count its frames afresh.
    int prepare() override
    {
        std::lock_guard<std::mutex> g(mu_);
        reset_locked();
        return 0;
    }

    int start() override
    {
        std::lock_guard<std::mutex> g(mu_);
        if (status_ != Status::ok)
            return status_ == Status::xrun ? -EPIPE : -ESTRPIPE;
        if (!capture_ && app_ == hw_)
            return -EPIPE;   // nothing to play
        running_ = true;
        // Pacing begins at this moment, so time spent before the start does not count as frames
        // due.
        rebase_locked(now_s());
        cv_.notify_all();
        trace(node_, "alsa start", "queued=" + std::to_string(app_ - hw_), "0");
        return 0;
    }

    // Playback drops what is still queued by moving app_ back to hw_. Capture keeps its unread
    // frames, which read() can still fetch.
    void stop() override
    {
        std::lock_guard<std::mutex> g(mu_);
        if (running_ || app_ != hw_)
            trace(node_, "alsa stop", "dropped=" + std::to_string(capture_ ? 0 : app_ - hw_), "0");
        running_ = false;
        draining_ = false;
        if (!capture_)
            app_ = hw_;
    }

    int drain() override
    {
        std::unique_lock<std::mutex> g(mu_);
        if (capture_ || status_ != Status::ok)
            return 0;
        if (app_ == hw_) {
            running_ = false;
            return 0;
        }
        if (!running_) {
            running_ = true;
            rebase_locked(now_s());
        }
        draining_ = true;
        cv_.notify_all();
        // Bounded: the queue plays in at most its own length (plus slack).
        double limit = now_s() + (double)(app_ - hw_) / kRate + 2.0;
        while (app_ != hw_ && status_ == Status::ok && draining_ && now_s() < limit)
            cv_.wait_for(g, host_span(kTick));
        bool done = app_ == hw_;
        draining_ = false;
        running_ = false;
        if (status_ == Status::suspended)
            return -ESTRPIPE;
        return done ? 0 : -EIO;
    }

    int resume() override
    {
        std::lock_guard<std::mutex> g(mu_);
        if (status_ != Status::suspended)
            return 0;
        status_ = Status::ok;
        // Without this the time spent suspended would count as due and come out in one burst.
        // Positions and running_ are kept, so a running stream carries on where it was.
        rebase_locked(now_s());
        trace(node_, "alsa resume", "", "0");
        return 0;
    }

    uint64_t hw_frames() override
    {
        std::lock_guard<std::mutex> g(mu_);
        return hw_;
    }
    uint64_t app_frames() override
    {
        std::lock_guard<std::mutex> g(mu_);
        return app_;
    }
    void set_app_frames(uint64_t frames) override
    {
        // Playback ignores the call, as write() moves app_ there. The cap at hw_ keeps hw_ - app_
        // from wrapping below zero.
        std::lock_guard<std::mutex> g(mu_);
        if (capture_)
            app_ = std::min(frames, hw_);
    }
    Status status() override
    {
        std::lock_guard<std::mutex> g(mu_);
        return status_;
    }
    void set_status_listener(std::function<void(Status)> fn) override
    {
        std::lock_guard<std::mutex> g(mu_);
        listener_ = std::move(fn);
    }

    // Does not wait for room: it takes what fits, and a full ring returns 0.
    int64_t write(const int16_t *frames, uint64_t n) override
    {
        std::lock_guard<std::mutex> g(mu_);
        if (capture_)
            return -EBADFD;
        arm_faults_locked();
        if (status_ != Status::ok)
            return status_ == Status::xrun ? -EPIPE : -ESTRPIPE;
        uint64_t take = std::min<uint64_t>(n, buffer_ - (app_ - hw_));
        // An armed fault cuts the transfer at its frame.
        std::optional<uint64_t> cut = underrun_at_;
        // The earlier of the armed positions wins.
        if (suspend_at_ && (!cut || *suspend_at_ < *cut))
            cut = suspend_at_;
        // With app_ at 4000, 1000 frames offered and a fault at 4410, 410 frames are taken and the
        // fault fires below at exactly 4410. A position already passed takes none.
        if (cut && app_ + take >= *cut)
            take = *cut > app_ ? *cut - app_ : 0;
        // Otherwise the time since the ring ran empty would count as due, and the new frames would
        // leave the ring at once.
        if (running_ && app_ == hw_)
            rebase_locked(now_s());   // the device had run dry: it plays on from now
        for (uint64_t i = 0; i < take; i++)
            ring_[(app_ + i) % buffer_] = frames[i];
        app_ += take;
        if (underrun_at_ && app_ >= *underrun_at_) {
            // The device has played everything queued, then ran dry.
            underrun_at_.reset();
            emit_locked(app_);
            xrun_locked("underrun (injected)");
        } else if (suspend_at_ && app_ >= *suspend_at_) {
            suspend_locked();
        }
        notify_locked();
        // Frames taken before a fault are reported as a normal count, and the next call returns
        // the error. A fault at 0 takes nothing, so this call reports it itself.
        if (take == 0 && status_ != Status::ok)
            return status_ == Status::xrun ? -EPIPE : -ESTRPIPE;
        return (int64_t)take;
    }

    int read(uint64_t from, int16_t *out, uint64_t n) override
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!capture_)
            return -EBADFD;
        for (uint64_t i = 0; i < n; i++) {
            // from is an absolute position, and reading does not move app_; set_app_frames() does.
            // With a buffer of 1000 and hw_ at 2500, frames 1500 to 2499 can still be read.
            uint64_t at = from + i;
            // Only frames still held by the device; anything else reads silence.
            out[i] = (at < hw_ && hw_ - at <= buffer_) ? ring_[at % buffer_] : 0;
        }
        return 0;
    }

    int poll_fd() override { return efd_; }
    // The read sets the counter back to zero. While the stream is still ready, the next tick of
    // run() signals again, so no wake-up is lost.
    void clear_poll() override
    {
        uint64_t v;
        ssize_t r = ::read(efd_, &v, sizeof v);
        (void)r;
    }

private:
    // Armed faults are left alone: one that has not fired yet counts from the new zero.
    void reset_locked()
    {
        hw_ = app_ = dev_ = lost_ = 0;
        status_ = Status::ok;
        running_ = false;
        draining_ = false;
    }

    void rebase_locked(double t)
    {
        t0_ = t;
        // Capture is paced by dev_, which also counts lost frames; hw_ stands still while the ring
        // is full.
        p0_ = capture_ ? dev_ : hw_;
    }

    void notify_locked()
    {
        uint64_t one = 1;
        ssize_t r = ::write(efd_, &one, sizeof one);
        (void)r;
    }

    // A stream in error counts as ready, so that a program waiting in poll wakes and sees the
    // status. For playback with a buffer of 4096 and avail_min 1024, it is ready once 3072 or
    // fewer frames are queued.
    bool ready_locked() const
    {
        if (status_ != Status::ok)
            return true;
        if (capture_)
            return hw_ - app_ >= avail_min_;
        return buffer_ - (app_ - hw_) >= avail_min_ || (draining_ && app_ == hw_);
    }

    void xrun_locked(const std::string &why)
    {
        // The status is set before the listener runs, and the listener runs with mu_ held. From
        // here start() and write() fail until prepare().
        status_ = Status::xrun;
        running_ = false;
        if (listener_)
            listener_(status_);
        trace(node_, "alsa xrun", why,
              capture_ ? "captured=" + std::to_string(hw_) + " read=" + std::to_string(app_)
                       : "played=" + std::to_string(hw_));
    }

    void suspend_locked()
    {
        // Disarmed first, so the fault does not fire again after resume(). running_ stays set,
        // which lets resume() continue the stream.
        suspend_at_.reset();
        status_ = Status::suspended;
        if (listener_)
            listener_(status_);
        trace(node_, "alsa suspend", "", "0");
    }

    // Takes a fault from the fault file when none of its kind is armed.
    void arm_faults_locked()
    {
        // One fault is armed at a time, whatever its kind; the next in the file waits until this
        // one has fired.
        if (underrun_at_ || overrun_at_ || suspend_at_)
            return;
        Fault f;
        if (!take_fault(capture_, &f))
            return;
        // at= counts the frames transferred since the stream was prepared.
        uint64_t at = (uint64_t)std::max(0.0, f.num("at", 0));
        if (f.kind == "underrun")
            underrun_at_ = at;
        else if (f.kind == "overrun")
            overrun_at_ = at;
        else
            suspend_at_ = at;
        trace(node_, "alsa fault", f.kind + " at=" + std::to_string(at), "armed");
    }

    // Plays the queued frames up to `to` into the speaker file.
    void emit_locked(uint64_t to)
    {
        // to must not exceed app_, as slots beyond it hold old or empty samples.
        if (to <= hw_)
            return;
        std::vector<int16_t> out;
        out.reserve(to - hw_);
        for (uint64_t i = hw_; i < to; i++)
            out.push_back(ring_[i % buffer_]);
        append_speaker(out.data(), out.size());
        // The position moves even if the speaker file could not be written, so playback keeps its
        // pace.
        hw_ = to;
    }

    void tick_playback(double t)
    {
        if (!running_ || status_ != Status::ok)
            return;
        // Computed from the start point rather than added up per tick, so late ticks are made good
        // and no drift builds up. From p0_ = 0, a tenth of a second makes 2205 frames due.
        uint64_t due = p0_ + (uint64_t)std::max(0.0, (t - t0_) * kRate);
        emit_locked(std::min(due, app_));
        // The test is on free room. With the threshold equal to the buffer it fires once
        // everything is played; a larger one is out of reach, and the stream runs on empty.
        if (!draining_ && buffer_ - (app_ - hw_) >= stop_threshold_)
            xrun_locked("underrun");
        if (suspend_at_ && app_ >= *suspend_at_)
            suspend_locked();
    }

    void tick_capture(double t)
    {
        // Done even while stopped, so a microphone file is normally loaded before the stream
        // starts.
        mic_.follow_scenario(t);
        if (!running_ || status_ != Status::ok)
            return;
        // Capture has no write() to arm faults, so the tick does it.
        if (!overrun_at_ && !suspend_at_)
            arm_faults_locked();
        double gain = gain_.gain();
        uint64_t due = p0_ + (uint64_t)std::max(0.0, (t - t0_) * kRate);
        while (dev_ < due) {
            // A sample is drawn even when the ring is full, because the microphone keeps pace with
            // board time whether or not the program reads.
            double s = mic_.next() * gain;
            if (hw_ - app_ < buffer_) {
                ring_[hw_ % buffer_] = (int16_t)std::clamp(std::lround(s), -32768L, 32767L);
                hw_++;
            } else {
                // Only the first loss since prepare is traced; the others are just counted.
                if (lost_++ == 0)   // the program did not read in time
                    trace(node_, "alsa lost", "ring full", "read=" + std::to_string(app_));
            }
            dev_++;
            // Compared with dev_, so frames lost on a full ring count towards the fault's
            // position.
            if (overrun_at_ && dev_ >= *overrun_at_) {
                overrun_at_.reset();
                xrun_locked("overrun (injected)");
                return;
            }
            if (suspend_at_ && dev_ >= *suspend_at_) {
                suspend_locked();
                return;
            }
        }
        // Lost frames count as well, so a threshold above the buffer can be reached: with a buffer
        // of 1000 and a threshold of 1500, the stream stops after 1000 unread and 500 lost frames.
        if ((hw_ - app_) + lost_ >= stop_threshold_)
            xrun_locked("overrun");
    }

    void run()
    {
        pthread_setname_np(pthread_self(), capture_ ? "sim-pcm-in" : "sim-pcm-out");
        std::unique_lock<std::mutex> g(mu_);
        while (!quit_) {
            double t = now_s();
            if (buffer_) {
                if (capture_)
                    tick_capture(t);
                else
                    tick_playback(t);
                if (ready_locked())
                    notify_locked();
            }
            if (draining_)
                cv_.notify_all();
            cv_.wait_for(g, host_span(running_ ? kTick : kIdleTick));
        }
    }

    const bool capture_;
    std::string node_;
    int efd_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    bool quit_ = false;

    uint64_t buffer_ = 0, period_ = 0, avail_min_ = 1, stop_threshold_ = 0;
    std::vector<int16_t> ring_;
    Status status_ = Status::ok;
    bool running_ = false, draining_ = false;
    uint64_t hw_ = 0;    // played / captured into the ring, since prepare
    uint64_t app_ = 0;   // queued by / read by the program, since prepare
    uint64_t dev_ = 0;   // capture: frames the microphone delivered since prepare
    uint64_t lost_ = 0;  // capture: frames dropped on a full ring
    double t0_ = 0;      // pacing: at board time t0_ the device was at p0_
    uint64_t p0_ = 0;

    // Positions of armed faults in frames, empty when none is armed. Playback compares them with
    // app_, capture with dev_.
    std::optional<uint64_t> underrun_at_, overrun_at_, suspend_at_;

    Microphone mic_;
    GainWatch gain_;
    std::function<void(Status)> listener_;
};

// ------------------------------------------------------------------ the card

class TccCard final : public Card {
public:
    std::unique_ptr<Pcm> open_pcm(bool capture, int *err) override
    {
        if (root().empty()) {
            *err = -ENODEV;
            return nullptr;
        }
        return std::make_unique<Stream>(capture);
    }

    const std::vector<Control> &controls() override { return control_table(); }

    // A mixer file that is missing or cannot be opened is not an error: the control then reads as
    // its initial values. Nothing is created here.
    int read_control(size_t index, std::vector<long> *values) override
    {
        if (index >= control_table().size())
            return -ENOENT;
        std::map<std::string, std::vector<long>> file;
        if (!root().empty()) {
            LockedFile f(host_path(kMixerFile), O_RDONLY, LOCK_SH);
            if (f.ok())
                file = parse_mixer(f.read_all());
        }
        *values = values_of(control_table()[index], file);
        return 0;
    }

    int write_control(size_t index, const std::vector<long> &values) override
    {
        if (index >= control_table().size())
            return -ENOENT;
        if (root().empty())
            return -ENODEV;
        const Control &c = control_table()[index];
        // Held from reading to rewriting, so that changes other programs make to other controls at
        // the same time are not lost.
        LockedFile f(host_path(kMixerFile), O_RDWR | O_CREAT, LOCK_EX);
        if (!f.ok())
            return -errno;
        auto file = parse_mixer(f.read_all());
        std::vector<long> old = values_of(c, file);
        // Channels the caller leaves out keep their value and extra ones are ignored. With {26,
        // 26} stored and a range of 0 to 31, writing {40} stores {31, 26} and returns 1.
        std::vector<long> now = old;
        for (size_t i = 0; i < now.size() && i < values.size(); i++)
            now[i] = std::clamp(values[i], c.min, c.max);
        file[c.name] = now;
        // Written even when nothing changed, so after a successful call the file exists and lists
        // every control.
        if (!f.replace(format_mixer(file)))
            return -EIO;
        std::string text;
        for (size_t i = 0; i < now.size(); i++)
            text += (i ? "," : "") + std::to_string(now[i]);
        trace("tcc ctl", "alsa control", "numid=" + std::to_string(index + 1) + " '" + c.name + "' " + text,
              now == old ? "0" : "1");
        return now == old ? 0 : 1;
    }
};

}  // namespace

}  // namespace board::sim::tcc

// C linkage and default visibility keep the name plain and exported, so that the plugin module can
// find it in the running program.
extern "C" __attribute__((visibility("default"))) board::sim::tcc::Card *board_sim_tcc_card(void)
{
    static auto *card = new board::sim::tcc::TccCard;   // never destroyed: streams may outlive exit()
    return card;
}
