// tcc_card.h - the simulated sound card "tcc" as the ALSA plugin sees it.
//
// The board's programs call the real ALSA library; the configuration laid
// under the board root points the PCM "tcc" and the default control at the
// plugin module libasound_module_pcm_tcc.so.  The module holds only the glue
// to ALSA's plugin interfaces: the card itself (its "hardware" streams paced
// in real time, its controls) lives in the program, in the board library
// board_alsa, and the module finds it through the one exported function
// board_sim_tcc_card().  Outside a board program the card does not exist and
// the plugin refuses to open.
//
// Frames are S16_LE mono at 22050 Hz: the card offers nothing else and the
// "plug" layer converts for programs that ask for other formats.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace board::sim::tcc {

constexpr unsigned kRate = 22050;
constexpr unsigned kChannels = 1;

// One "hardware" stream of the card.  Frame counts are since the last
// prepare; the plugin keeps the ALSA pointers in step with them.
class Pcm {
public:
    enum class Status { ok, xrun, suspended };

    virtual ~Pcm() = default;
    // hw_params: the buffer and period sizes the program got.
    virtual void configure(uint64_t buffer_frames, uint64_t period_frames) = 0;
    // sw_params: the wake-up and stop thresholds (frames; a stop threshold
    // at or above the buffer's boundary never stops the stream).
    virtual void set_thresholds(uint64_t avail_min, uint64_t stop_threshold) = 0;
    virtual int prepare() = 0;
    // -EPIPE for playback with nothing queued (as the kernel answers).
    virtual int start() = 0;
    virtual void stop() = 0;
    // Playback: plays what is queued (starting the stream when needed) and
    // returns when it has been played, or at an error.
    virtual int drain() = 0;
    // The card wakes up at once (ALSA's I/O plugins cannot answer "try
    // again" to a resume).
    virtual int resume() = 0;

    // Frames played (playback) or captured (capture) since prepare.
    virtual uint64_t hw_frames() = 0;
    // Playback: frames queued since prepare (the application pointer).
    // Capture: the application's read position, as the plugin reports it.
    virtual uint64_t app_frames() = 0;
    virtual void set_app_frames(uint64_t frames) = 0;
    virtual Status status() = 0;
    // Called (from the card's own thread too, with the stream locked: it
    // must not call back into the stream) when the status changes, as the
    // kernel updates a stream's state when the card underruns.
    virtual void set_status_listener(std::function<void(Status)> fn) = 0;

    // Playback: queues up to n frames; returns how many were taken (fewer
    // when an injected fault cuts the transfer) or -EPIPE / -ESTRPIPE.
    virtual int64_t write(const int16_t *frames, uint64_t n) = 0;
    // Capture: copies captured frames [from, from + n) since prepare.
    virtual int read(uint64_t from, int16_t *out, uint64_t n) = 0;

    // Readable when the position or the status moved; clear_poll() resets it.
    virtual int poll_fd() = 0;
    virtual void clear_poll() = 0;
};

struct Control {
    enum class Type { integer, boolean, enumerated };
    std::string name;                 // "ADC PCM Capture Volume"
    Type type = Type::integer;
    unsigned count = 1;               // values (channels)
    long min = 0, max = 0;            // integer range (boolean 0..1, enumerated 0..items-1)
    std::vector<std::string> items;   // enumerated item names
    long initial = 0;                 // value of every channel on a fresh board
};

class Card {
public:
    virtual ~Card() = default;
    // Opens a stream; nullptr with *err (-errno) when the card refuses.
    virtual std::unique_ptr<Pcm> open_pcm(bool capture, int *err) = 0;
    // The card's controls; the numeric id of control i is i + 1.
    virtual const std::vector<Control> &controls() = 0;
    // Values kept in the mixer file under the root, shared by every program.
    virtual int read_control(size_t index, std::vector<long> *values) = 0;
    // 1 when a value changed, 0 when not, or -errno.
    virtual int write_control(size_t index, const std::vector<long> &values) = 0;
};

}  // namespace board::sim::tcc

// The card of this program (exported from board programs for the plugin).
extern "C" board::sim::tcc::Card *board_sim_tcc_card(void);
