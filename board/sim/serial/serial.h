// serial.h - the board's serial ports and what is on their far end.
//
// The board's UARTs "/dev/ttyTCC1" (the GPS receiver) and "/dev/ttyTCC2"
// (the M3 micro-controller) are built into the kernel: their nodes exist in
// every board program.  Each port is one terminal shared by every open of
// it in the program (settings and input queue, as Linux has them), with a
// line discipline (canonical lines, raw reads with VMIN/VTIME, readiness,
// flushes) and a wire paced at the port's baud rate.  On the far end of the
// wire sits a peer: an object in the same process (devices live in the
// process that uses them) that hears what the program sends and sends back.
//
// Scenario lines (board/sim/serial/README.md):
//
//     TIME  serial      NODE  KIND [KEY=VALUE ...]   the peer from TIME on
//     TIME  silence     NODE  [until=T | for=S]      the line is dead
//     TIME  short_read  NODE  [bytes=K] [times=N]    reads return at most K bytes
//     TIME  fail        NODE  read [times=N] [errno=E] [skip=K]   (faults.h)
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace board::sim {
struct ScenarioEvent;
}

namespace board::sim::serial {

// The far end of a port as its peer sees it.  Safe to call from any thread.
class Line {
public:
    virtual ~Line() = default;
    // Puts bytes on the wire toward the program.  They arrive one by one at
    // the line's rate (after their start, data, parity and stop bits); bytes
    // arriving while no program has the port open, while the line is
    // silenced or while the receiver is off are lost, as on a real line.
    // Never blocks.
    virtual void send(const void *data, size_t n) = 0;
    // Bytes sent and not yet arrived.
    virtual size_t in_flight() const = 0;
    // The port is open in the program (its DTR line is up).
    virtual bool dtr() const = 0;
    // The port's current receive rate in baud.
    virtual unsigned speed() const = 0;
    // Asks for a wake() call at this board time (CLOCK_MONOTONIC ns of the
    // board clock); a later request replaces an earlier one.
    virtual void wake_at(long long mono_ns) = 0;
    virtual const std::string &node() const = 0;
};

// A device on the far end of a port.  Every call comes on the port's own
// thread, one at a time; none may block.
class Peer {
public:
    virtual ~Peer() = default;
    // The peer is on the line (the Line stays valid until detached()).
    virtual void attached(Line &line) { (void)line; }
    virtual void detached() {}
    // Bytes the program sent, as they leave the wire (paced).
    virtual void received(Line &line, const uint8_t *data, size_t n)
    {
        (void)line;
        (void)data;
        (void)n;
    }
    // The time asked with wake_at() has come.
    virtual void wake(Line &line, long long now_ns)
    {
        (void)line;
        (void)now_ns;
    }
    // DTR went up (the program opened the port) or down (the last close
    // hung it up, or the program set the speed 0).
    virtual void dtr_changed(Line &line, bool up)
    {
        (void)line;
        (void)up;
    }
    // The peer's own rate in baud; 0 follows the port's setting.  Bytes
    // received at another rate than the port's are framing errors.
    virtual unsigned baud() const { return 0; }
};

// Makes a peer from its scenario line ("serial NODE KIND KEY=VALUE ...").
using PeerFactory = std::function<std::unique_ptr<Peer>(const ScenarioEvent &line)>;
// Registers a peer kind by name ("echo", "play", "nmea" ...).
void register_peer_kind(const std::string &kind, PeerFactory make);
// The kind attached to a port when the scenario names none ("" for none).
void set_default_peer(const std::string &node, const std::string &kind);

// The board's ports.
std::vector<std::string> ports();
// Puts a peer on a port (nullptr takes the peer off); returns when the
// port's thread has taken it.  Returns false for a node that is no port.
bool attach(const std::string &node, std::unique_ptr<Peer> peer);
// A port as after boot: no peer, nothing queued, boot settings, counters
// cleared.  For tests; the port must not be open.
void reset(const std::string &node);

// What went over a port so far (tests, benchmarks).
struct Counters {
    uint64_t rx = 0;          // bytes that reached the line discipline
    uint64_t rx_lost = 0;     // bytes lost on the way in (closed, silence, receiver off, framing)
    uint64_t overrun = 0;     // bytes lost because the input queue was full
    uint64_t tx = 0;          // bytes that left on the wire
    uint64_t flushed_in = 0;  // bytes dropped by input flushes (and the last close)
    uint64_t flushed_out = 0; // bytes dropped by output flushes
};
Counters counters(const std::string &node);

// The settings a port has at boot (9600 8N1, canonical, echo; Linux's
// serial defaults).
struct termios boot_settings();

// Test peers (also by their scenario kinds "echo" and "play").
// Sends back every byte it hears.
std::unique_ptr<Peer> make_echo_peer(unsigned baud = 0);
// Plays the bytes of a file: whole at board time `at_s` (seconds from the
// board's start; negative: when attached), again every `loop_s` seconds when
// loop_s > 0.
std::unique_ptr<Peer> make_play_peer(std::string bytes, double at_s = -1, double loop_s = 0, unsigned baud = 0);

}  // namespace board::sim::serial
