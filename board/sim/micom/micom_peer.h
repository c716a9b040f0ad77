// micom_peer.h - the simulated M3 micro-controller on "/dev/ttyTCC2".
//
// A serial peer (board/sim/serial) at 19200 baud.  It hears the front
// panel's 4-byte commands (0x32, command, value, the sum of the three) and
// sends a 7-byte report once a second while the port is open: 'C', the
// ignition (1 on), the supply voltage in tenths of a volt (two bytes, high
// first), the board's temperature in degrees, a status byte (bit 0: a
// command 2 was heard), and the sum of the six bytes before it.
//
// Scenario lines (scenarios/README.md):
//
//     TIME  m3  [reports=on|off] [garbage=1|0] [acc=0|1] [volts=V] [temp=C]
//
// reports=off keeps it silent (it still hears commands); garbage=1 sends
// reports with a wrong identifier and checksum; acc, volts and temp set
// what the reports carry (defaults 1, 12.6, 35).  The line's own `silence`,
// `short_read` and `fail` lines (serial/README.md) act on the port.
#pragma once

#include <cstdint>
#include <memory>

namespace board::sim::serial {
class Peer;
}

namespace board::sim::micom {

// A micro-controller for a port (the scenario's kind "m3", the port's default).
std::unique_ptr<serial::Peer> make_peer();

// What the micro-controller heard in this program (tests).
struct Heard {
    uint64_t frames = 0;        // valid command frames
    uint64_t bad = 0;           // bytes that made no valid frame
    uint64_t heartbeats = 0;    // command 1
    uint64_t shutdowns = 0;     // commands 2 and 3
    uint8_t last[4] = {};       // the last valid frame
};
Heard heard();

// A report frame's checksum: the sum of bytes 0 to 5.
uint8_t report_checksum(const uint8_t *frame);

}  // namespace board::sim::micom
