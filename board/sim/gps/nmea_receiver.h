// nmea_receiver.h - the simulated GPS receiver on "/dev/ttyTCC1".
//
// A serial peer (board/sim/serial) that sends NMEA 0183 at 9600 baud once a
// second, at each whole second of the board's wall clock: RMC, GGA, GSA,
// three GSV and ZDA, each with its checksum.  It drives the route of the
// scenario's `gps` lines with the speed of its `speed` lines (the same
// world the cameras and the G-sensor show), so that the picture, the
// G-sensor and the GPS agree.
//
// Scenario lines (scenarios/README.md):
//
//     TIME  gps  [lat=DEG] [lon=DEG] [heading=DEG] [fix_after=S] [fix=0|1]
//                [noise=M] [bad_checksum=N] [sats=N] [alt=M]
//
// The receiver speaks from the first `gps` line on (before it the line is
// quiet).  lat/lon place the car (the first line's default 37.5665,
// 126.9780), heading is its course in degrees from north (default 90); a
// later line's heading turns the car where it is then (the route goes on
// from there), a later lat/lon places it anew;
// the fix is valid fix_after seconds after the line (default 0) unless a
// later line says fix=0 (lost, as in a tunnel) until one says fix=1; noise
// scatters the reported position by up to M metres; bad_checksum=N gives
// every Nth sentence a wrong checksum (0: none); sats is the number of
// satellites in use (default 8).  A line changes only what it names.
//
// The time it reports is the satellites' own: the board's wall clock as it
// stood when the receiver was made, going on at the monotonic clock's pace,
// so that a program setting the board's clock from the fix does not move
// the fix's time.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace board::sim::serial {
class Peer;
}

namespace board::sim::gps {

// What the receiver reports at one instant.
struct Fix {
    long long utc = 0;        // seconds since 1970 (UTC)
    int centi = 0;            // hundredths of the second
    bool valid = false;
    double lat = 0, lon = 0;  // degrees, north and east positive
    double speed_kmh = 0;
    double course = 0;        // degrees from north
    double alt = 0;           // metres
    int sats = 0;
};

// The sentences of one second, each "$...*hh\r\n".  bad_checksum: the
// sentences (by index) whose checksum is wrong.
std::vector<std::string> nmea_sentences(const Fix &fix, const std::vector<bool> &bad_checksum = {});
// A receiver for a port (the scenario's kind "nmea", the GPS port's default).
std::unique_ptr<serial::Peer> make_receiver();
// The two hexadecimal digits of the sentence's checksum (between '$' and '*').
std::string nmea_checksum(const std::string &body);

}  // namespace board::sim::gps
