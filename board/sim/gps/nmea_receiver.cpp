// nmea_receiver - the simulated GPS receiver (nmea_receiver.h).
#include "nmea_receiver.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "board.h"
#include "scenario.h"
#include "scene.h"
#include "serial.h"
#include "sim.h"

namespace board::sim::gps {

namespace {

constexpr double kEarth = 6371000.0;   // metres
constexpr double kKnot = 1.852;        // km/h per knot

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
    char buf[160];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// ddmm.mmmm and the hemisphere letter.
std::string coord(double deg, bool lat)
{
    const char hemi = lat ? (deg < 0 ? 'S' : 'N') : (deg < 0 ? 'W' : 'E');
    double a = std::fabs(deg);
    int d = (int)a;
    double m = (a - d) * 60.0;
    if (m >= 59.99995) {   // rounds up to the next degree
        d++;
        m = 0;
    }
    return lat ? fmt("%02d%07.4f,%c", d, m, hemi) : fmt("%03d%07.4f,%c", d, m, hemi);
}

std::string sentence(const std::string &body, bool bad)
{
    std::string sum = nmea_checksum(body);
    if (bad)
        sum = fmt("%02X", (unsigned)(std::stoul(sum, nullptr, 16) ^ 0x5A));
    return "$" + body + "*" + sum + "\r\n";
}

// The satellites in view: numbers, elevations, azimuths, signal strengths.
struct Sat {
    int prn, elev, az, snr;
};
const Sat kSky[] = {{3, 68, 45, 44},  {6, 41, 120, 40}, {9, 25, 200, 36},  {12, 55, 300, 42},
                    {14, 12, 80, 30}, {17, 33, 250, 38}, {19, 72, 170, 45}, {22, 18, 20, 31},
                    {25, 47, 340, 41}, {28, 9, 140, 27}, {31, 60, 260, 43}, {32, 21, 100, 33}};

}  // namespace

std::string nmea_checksum(const std::string &body)
{
    unsigned char c = 0;
    for (char ch : body)
        c ^= (unsigned char)ch;
    return fmt("%02X", c);
}

std::vector<std::string> nmea_sentences(const Fix &f, const std::vector<bool> &bad)
{
    const time_t t = (time_t)f.utc;
    struct tm tm;
    gmtime_r(&t, &tm);
    const std::string hms = fmt("%02d%02d%02d.%02d", tm.tm_hour, tm.tm_min, tm.tm_sec, f.centi);
    const std::string date = fmt("%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
    const int sats = f.valid ? std::min(std::max(f.sats, 0), 12) : 0;
    std::vector<std::string> bodies;
    if (f.valid) {
        bodies.push_back(fmt("GPRMC,%s,A,%s,%s,%.1f,%.1f,%s,,,A", hms.c_str(), coord(f.lat, true).c_str(),
                             coord(f.lon, false).c_str(), f.speed_kmh / kKnot, f.course, date.c_str()));
        bodies.push_back(fmt("GPGGA,%s,%s,%s,1,%02d,0.9,%.1f,M,19.6,M,,", hms.c_str(), coord(f.lat, true).c_str(),
                             coord(f.lon, false).c_str(), sats, f.alt));
        std::string gsa = "GPGSA,A,3";
        for (int i = 0; i < 12; i++)
            gsa += i < sats ? fmt(",%02d", kSky[i].prn) : std::string(",");
        gsa += ",1.6,0.9,1.3";
        bodies.push_back(gsa);
    } else {
        bodies.push_back(fmt("GPRMC,%s,V,,,,,,,%s,,,N", hms.c_str(), date.c_str()));
        bodies.push_back(fmt("GPGGA,%s,,,,,0,00,99.9,,,,,,", hms.c_str()));
        bodies.push_back("GPGSA,A,1,,,,,,,,,,,,,99.9,99.9,99.9");
    }
    // Three GSV sentences of four satellites each.
    for (int s = 0; s < 3; s++) {
        std::string gsv = fmt("GPGSV,3,%d,12", s + 1);
        for (int i = 4 * s; i < 4 * s + 4; i++) {
            const Sat &k = kSky[i];
            if (f.valid)
                gsv += fmt(",%02d,%02d,%03d,%02d", k.prn, k.elev, k.az, k.snr);
            else
                gsv += fmt(",%02d,%02d,%03d,", k.prn, k.elev, k.az);
        }
        bodies.push_back(gsv);
    }
    bodies.push_back(fmt("GPZDA,%s,%02d,%02d,%04d,00,00", hms.c_str(), tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900));
    std::vector<std::string> out;
    for (size_t i = 0; i < bodies.size(); i++)
        out.push_back(sentence(bodies[i], i < bad.size() && bad[i]));
    return out;
}

namespace {

// One stretch of the route: from `t` on the car drives along `heading`.
struct Leg {
    double t, heading;
};

// The settings of the scenario's gps lines at one time.
struct Route {
    bool on = false;
    double lat0 = 37.5665, lon0 = 126.9780, heading = 90, alt = 38;
    double position_t = 0;   // time of the line that placed the car
    std::vector<Leg> legs;   // the headings since then
    double valid_from = 0;
    bool lost = false;
    double noise = 0;
    int bad_every = 0;
    int sats = 8;
};

Route route_at(const Scenario &sc, double t)
{
    Route r;
    for (const ScenarioEvent &e : sc.events()) {
        if (e.time > t)
            break;
        if (e.name != "gps")
            continue;
        if (!r.on) {
            r.on = true;
            r.position_t = e.time;
            r.valid_from = e.time;
        }
        r.heading = e.num("heading", r.heading);
        if (e.args.count("lat") || e.args.count("lon")) {
            r.lat0 = e.num("lat", r.lat0);
            r.lon0 = e.num("lon", r.lon0);
            r.position_t = e.time;
            r.legs.clear();
        }
        if (r.legs.empty() || e.args.count("heading"))
            r.legs.push_back({e.time, r.heading});
        r.alt = e.num("alt", r.alt);
        if (e.args.count("fix_after"))
            r.valid_from = e.time + e.num("fix_after", 0);
        if (e.args.count("fix")) {
            r.lost = e.num("fix", 1) == 0;
            if (!r.lost)
                r.valid_from = std::min(r.valid_from, e.time);
        }
        r.noise = e.num("noise", r.noise);
        r.bad_every = (int)e.num("bad_checksum", r.bad_every);
        r.sats = (int)e.num("sats", r.sats);
    }
    return r;
}

class Receiver final : public serial::Peer {
public:
    // The satellites' clock: the board's wall clock as it stands when the
    // receiver is made, going on with the monotonic clock.  A later setting
    // of the board's clock (by the program, from the fix) does not move it.
    Receiver() : world_(scenario())
    {
        timespec rt, mono;
        board_clock_gettime(CLOCK_REALTIME, &rt);
        board_clock_gettime(CLOCK_MONOTONIC, &mono);
        sky_offset_ns_ = ((long long)rt.tv_sec - mono.tv_sec) * 1000000000LL + (rt.tv_nsec - mono.tv_nsec);
    }
    void attached(serial::Line &line) override { schedule(line); }
    unsigned baud() const override { return 9600; }
    void wake(serial::Line &line, long long) override
    {
        send_second(line);
        schedule(line);
    }

private:
    long long mono_ns() const
    {
        timespec mono;
        board_clock_gettime(CLOCK_MONOTONIC, &mono);
        return (long long)mono.tv_sec * 1000000000LL + mono.tv_nsec;
    }

    // Every whole second of the satellites' clock, 20 ms after it.
    void schedule(serial::Line &line)
    {
        const long long mono = mono_ns();
        const long long sky = mono + sky_offset_ns_;
        long long to_next = 1000000000LL - (sky % 1000000000LL) + 20000000LL;
        if (to_next > 1000000000LL)
            to_next -= 1000000000LL;
        line.wake_at(mono + to_next);
    }

    // The car's position at t: along each leg's heading by the distance the
    // world travelled on it.
    void position(const Route &r, double t, double *lat, double *lon) const
    {
        double north = 0, east = 0;
        for (size_t i = 0; i < r.legs.size(); i++) {
            const double from = std::max(r.legs[i].t, r.position_t);
            const double to = i + 1 < r.legs.size() ? std::min(r.legs[i + 1].t, t) : t;
            if (to <= from)
                continue;
            const double d = world_.at(to).distance_m - world_.at(from).distance_m;
            const double h = r.legs[i].heading * M_PI / 180.0;
            north += d * std::cos(h);
            east += d * std::sin(h);
        }
        *lat = r.lat0 + (north / kEarth) * 180.0 / M_PI;
        *lon = r.lon0 + (east / (kEarth * std::cos(r.lat0 * M_PI / 180.0))) * 180.0 / M_PI;
    }

    void send_second(serial::Line &line)
    {
        // The fix is the car's at the whole second it is stamped with (the
        // sentences leave a little after it).
        const long long sky = mono_ns() + sky_offset_ns_;
        const double t = now_s() - (double)(sky % 1000000000LL) / 1e9;
        const Route r = route_at(scenario(), t);
        if (!r.on)
            return;
        const auto w = world_.at(t);
        double lat, lon;
        position(r, t, &lat, &lon);
        if (r.noise > 0) {
            // A deterministic scatter of at most `noise` metres.
            const double a = std::sin(t * 12.9898) * 43758.5453, b = std::sin(t * 78.233) * 12345.6789;
            const double nx = (a - std::floor(a)) * 2 - 1, ny = (b - std::floor(b)) * 2 - 1;
            lat += (ny * r.noise / kEarth) * 180.0 / M_PI;
            lon += (nx * r.noise / (kEarth * std::cos(r.lat0 * M_PI / 180.0))) * 180.0 / M_PI;
        }
        Fix f;
        f.utc = sky / 1000000000LL;
        f.centi = 0;
        f.valid = !r.lost && t >= r.valid_from;
        f.lat = lat;
        f.lon = lon;
        f.speed_kmh = w.speed_kmh;
        f.course = r.heading;
        f.alt = r.alt;
        f.sats = r.sats;
        std::vector<bool> bad;
        std::string all;
        for (int i = 0; i < 7; i++) {
            bad.push_back(r.bad_every > 0 && count_ % (unsigned long)r.bad_every == (unsigned long)r.bad_every - 1);
            count_++;
        }
        for (const std::string &s : nmea_sentences(f, bad))
            all += s;
        line.send(all.data(), all.size());
    }

    long long sky_offset_ns_ = 0;
    camera::World world_;
    unsigned long count_ = 0;
};

}  // namespace

std::unique_ptr<serial::Peer> make_receiver() { return std::make_unique<Receiver>(); }

BOARD_SIM_REGISTER(serial::register_peer_kind("nmea", [](const ScenarioEvent &) { return make_receiver(); });
                   serial::set_default_peer("/dev/ttyTCC1", "nmea"));

}  // namespace board::sim::gps
