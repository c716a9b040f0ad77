// The simulated GPS receiver: its sentences read back by an independent
// NMEA library (Debian's python3-nmea2), and the receiver on the GPS port
// driving the scenario's route: no fix before fix_after, then positions
// along the course at the world's speed, a fix loss, bad checksums.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "board_testing.h"
#include "nmea_receiver.h"
#include "serial.h"
#include "sim.h"

namespace gps = board::sim::gps;
namespace serial = board::sim::serial;

namespace {

// Runs Debian's python3 with pynmea2 over the lines: one output line per
// input line, "ERR <reason>" or the fields "TYPE k=v ...".
std::vector<std::string> decode_with_pynmea2(const std::vector<std::string> &lines, std::string *err)
{
    static const char kScript[] = R"(
import sys, pynmea2
for raw in sys.stdin.read().split('\n'):
    raw = raw.strip()
    if not raw:
        continue
    try:
        m = pynmea2.parse(raw, check=True)
    except Exception as e:
        print('ERR ' + type(e).__name__)
        continue
    t = m.sentence_type
    f = {}
    if t in ('RMC', 'GGA'):
        f['lat'] = '%.7f' % m.latitude if m.lat else ''
        f['lon'] = '%.7f' % m.longitude if m.lon else ''
    if t == 'RMC':
        f['status'] = m.status
        f['knots'] = '' if m.spd_over_grnd is None else '%.2f' % float(m.spd_over_grnd)
        f['date'] = m.datestamp.isoformat() if m.datestamp else ''
        f['time'] = m.timestamp.isoformat() if m.timestamp else ''
    if t == 'GGA':
        f['q'] = str(m.gps_qual)
        f['sats'] = str(m.num_sats)
    if t == 'GSA':
        f['mode'] = str(m.mode_fix_type)
    if t == 'GSV':
        f['in_view'] = str(m.num_sv_in_view)
    if t == 'ZDA':
        f['date'] = '%s-%s-%s' % (m.year, m.month, m.day)
    print(t + ' ' + ' '.join('%s=%s' % kv for kv in sorted(f.items())))
)";
    board::testing::ScratchRoot tmp;
    const std::string in = tmp.dir() + "/in.txt", script = tmp.dir() + "/check.py", out = tmp.dir() + "/out.txt";
    FILE *f = fopen(in.c_str(), "w");
    for (const std::string &l : lines)
        fputs(l.c_str(), f);
    fclose(f);
    f = fopen(script.c_str(), "w");
    fputs(kScript, f);
    fclose(f);
    const std::string cmd = "/usr/bin/python3 " + script + " < " + in + " > " + out + " 2>&1";
    const int st = system(cmd.c_str());
    std::ifstream r(out);
    std::vector<std::string> got;
    std::string line;
    while (std::getline(r, line))
        got.push_back(line);
    if (st != 0)
        *err = "python3 failed: " + (got.empty() ? std::string() : got.back());
    return got;
}

std::map<std::string, std::string> fields(const std::string &decoded)
{
    std::map<std::string, std::string> m;
    std::istringstream s(decoded);
    std::string w;
    s >> w;
    m["type"] = w;
    while (s >> w) {
        auto eq = w.find('=');
        m[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return m;
}

TEST(GpsReceiver, ItsSentencesAreReadByAnIndependentLibrary)
{
    gps::Fix fix;
    fix.utc = 1798761599;   // 2026-12-31 23:59:59 UTC
    fix.valid = true;
    fix.lat = -33.8567844;
    fix.lon = 151.2152967;
    fix.speed_kmh = 74.08;   // 40 knots
    fix.course = 123.4;
    fix.alt = 12;
    fix.sats = 9;
    auto lines = gps::nmea_sentences(fix);
    ASSERT_EQ(lines.size(), 7u);
    gps::Fix lost = fix;
    lost.valid = false;
    for (const std::string &l : gps::nmea_sentences(lost))
        lines.push_back(l);
    std::string err;
    auto got = decode_with_pynmea2(lines, &err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(got.size(), 14u);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].rfind("ERR", 0), std::string::npos) << lines[i] << " -> " << got[i];

    auto rmc = fields(got[0]);
    EXPECT_EQ(rmc["type"], "RMC");
    EXPECT_EQ(rmc["status"], "A");
    // ddmm.mmmm: within 0.00005 minutes.
    EXPECT_NEAR(std::stod(rmc["lat"]), fix.lat, 1e-6);
    EXPECT_NEAR(std::stod(rmc["lon"]), fix.lon, 1e-6);
    EXPECT_NEAR(std::stod(rmc["knots"]), 40.0, 0.05);
    EXPECT_EQ(rmc["date"], "2026-12-31");
    EXPECT_EQ(rmc["time"], "23:59:59");
    auto gga = fields(got[1]);
    EXPECT_EQ(gga["q"], "1");
    EXPECT_EQ(gga["sats"], "09");
    EXPECT_NEAR(std::stod(gga["lat"]), fix.lat, 1e-6);
    EXPECT_EQ(fields(got[2])["mode"], "3");
    EXPECT_EQ(fields(got[3])["in_view"], "12");
    EXPECT_EQ(fields(got[6])["date"], "2026-12-31");
    // Without a fix: status V, quality 0, no position.
    auto rmc_v = fields(got[7]);
    EXPECT_EQ(rmc_v["status"], "V");
    EXPECT_EQ(rmc_v["lat"], "");
    EXPECT_EQ(fields(got[8])["q"], "0");
    EXPECT_EQ(fields(got[9])["mode"], "1");
}

TEST(GpsReceiver, ABadChecksumIsRefusedByTheLibrary)
{
    gps::Fix fix;
    fix.utc = 1700000000;
    fix.valid = true;
    fix.lat = 10;
    fix.lon = 20;
    auto lines = gps::nmea_sentences(fix, {true, false});
    std::string err;
    auto got = decode_with_pynmea2(lines, &err);
    ASSERT_EQ(err, "");
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "ERR ChecksumError");
    EXPECT_EQ(got[1].rfind("GGA", 0), 0u);
}

class GpsReceiverOnThePort : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (fd_ >= 0)
            board_close(fd_);
        serial::reset("/dev/ttyTCC1");
        unsetenv("BOARD_SCENARIO");
        board::sim::reload_environment();
    }
    // Scenario lines at times from now (reloading the environment starts
    // the board's time again at 0).
    void scenario(const std::vector<std::pair<double, std::string>> &events)
    {
        base_ = 0;
        std::string text;
        for (auto &e : events)
            text += std::to_string(base_ + e.first) + " " + e.second + "\n";
        root_.write_file("/scenario.txt", text);
        setenv("BOARD_SCENARIO", root_.host("/scenario.txt").c_str(), 1);
        board::sim::reload_environment();
        serial::reset("/dev/ttyTCC1");
        serial::attach("/dev/ttyTCC1", gps::make_receiver());
    }
    // Opens the port as the recorder's GPS thread does and reads lines for
    // `seconds` of board time.
    std::vector<std::pair<double, std::string>> read_lines(double seconds)
    {
        fd_ = board_open("/dev/ttyTCC1", O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd_, 0);
        struct termios t;
        EXPECT_EQ(board_tcgetattr(fd_, &t), 0);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        t.c_cflag |= CS8 | CREAD | CLOCAL;
        t.c_cflag &= ~(PARENB | CRTSCTS);
        t.c_iflag = IGNPAR | ICRNL;
        t.c_oflag = 0;
        t.c_lflag = ICANON;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        board_tcflush(fd_, TCIFLUSH);
        EXPECT_EQ(board_tcsetattr(fd_, TCSANOW, &t), 0);
        std::vector<std::pair<double, std::string>> lines;
        const double end = board::sim::now_s() + seconds;
        while (board::sim::now_s() < end) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (board_poll(&p, 1, 200) <= 0)
                continue;
            char buf[512];
            ssize_t n = board_read(fd_, buf, sizeof buf - 1);
            // CR LF arrives as two line ends (ICRNL): the empty line is dropped
            if (n > 1)
                lines.push_back({board::sim::now_s(), std::string(buf, (size_t)n)});
        }
        return lines;
    }

    board::testing::ScratchRoot root_;
    int fd_ = -1;
    double base_ = 0;
};

TEST_F(GpsReceiverOnThePort, TheRouteRunsNorthAtTheWorldsSpeedAfterTheFix)
{
    // 72 km/h = 20 m/s north; the fix 2 s after the receiver starts.
    scenario({{0, "speed kmh=72"}, {0, "gps lat=37.0 lon=127.0 heading=0 fix_after=2"}});
    auto lines = read_lines(5.5);
    std::vector<std::string> text;
    for (auto &l : lines) {
        std::string s = l.second;
        if (!s.empty() && s.back() == '\n')
            s.back() = '\r';   // ICRNL read CR as LF: give the library its CR LF back
        text.push_back(s + "\n");
    }
    std::string err;
    auto got = decode_with_pynmea2(text, &err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(got.size(), lines.size());
    std::vector<std::pair<double, double>> fixes;   // (time, latitude) of valid RMCs
    int no_fix = 0;
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].rfind("ERR", 0), std::string::npos) << lines[i].second;
        auto f = fields(got[i]);
        if (f["type"] != "RMC")
            continue;
        if (f["status"] == "V") {
            no_fix++;
            EXPECT_TRUE(fixes.empty()) << "no fix after a fix";
            continue;
        }
        EXPECT_NEAR(std::stod(f["knots"]), 72 / 1.852, 0.06);
        EXPECT_NEAR(std::stod(f["lon"]), 127.0, 1e-6);
        fixes.push_back({lines[i].first, std::stod(f["lat"])});
    }
    EXPECT_GE(no_fix, 1);
    ASSERT_GE(fixes.size(), 2u);
    // 20 m a second north: 0.00018 degrees of latitude.
    for (size_t i = 1; i < fixes.size(); i++) {
        const double metres = (fixes[i].second - fixes[i - 1].second) * M_PI / 180 * 6371000.0;
        EXPECT_NEAR(metres, 20.0 * (fixes[i].first - fixes[i - 1].first), 2.0);
    }
}

TEST_F(GpsReceiverOnThePort, AFixLossAndBadChecksumsFollowTheScenario)
{
    scenario({{0, "gps fix_after=0"}, {1.5, "gps fix=0 bad_checksum=1"}});
    auto lines = read_lines(3.5);
    std::vector<std::string> text;
    for (auto &l : lines)
        text.push_back(l.second.substr(0, l.second.size() - 1) + "\r\n");
    std::string err;
    auto got = decode_with_pynmea2(text, &err);
    ASSERT_EQ(err, "");
    bool valid_first = false, checksum_errors = false;
    for (size_t i = 0; i < got.size(); i++) {
        if (lines[i].first - base_ < 1.4 && fields(got[i])["status"] == "A")
            valid_first = true;
        if (lines[i].first - base_ > 2.0) {
            EXPECT_EQ(got[i], "ERR ChecksumError") << lines[i].second;
            checksum_errors = true;
        }
    }
    EXPECT_TRUE(valid_first);
    EXPECT_TRUE(checksum_errors);
}

TEST_F(GpsReceiverOnThePort, ATurnGoesOnFromWhereTheCarIs)
{
    // 20 m/s north, then east from 2.5 s on: every second the car moves
    // 20 m, north before the turn and east after it, without a jump.  A
    // fix is the car's at the second its sentence is stamped with.
    scenario({{0, "speed kmh=72"}, {0, "gps lat=10.0 lon=20.0 heading=0"}, {2.5, "gps heading=90"}});
    timespec rt;
    board_clock_gettime(CLOCK_REALTIME, &rt);
    const double wall_at_base = (double)rt.tv_sec + rt.tv_nsec / 1e9 - (board::sim::now_s() - base_);
    auto lines = read_lines(5.5);
    std::vector<std::string> text;
    for (auto &l : lines)
        text.push_back(l.second.substr(0, l.second.size() - 1) + "\r\n");
    std::string err;
    auto got = decode_with_pynmea2(text, &err);
    ASSERT_EQ(err, "");
    struct P {
        double t, lat, lon;
    };
    std::vector<P> fixes;
    for (size_t i = 0; i < got.size(); i++) {
        auto f = fields(got[i]);
        if (f["type"] != "RMC" || f["status"] != "A")
            continue;
        int hh, mm, ss;
        ASSERT_EQ(sscanf(f["time"].c_str(), "%d:%d:%d", &hh, &mm, &ss), 3);
        double t = hh * 3600.0 + mm * 60 + ss - std::fmod(wall_at_base, 86400.0);
        if (t < -43200)
            t += 86400;   // across midnight
        fixes.push_back({t, std::stod(f["lat"]), std::stod(f["lon"])});
    }
    ASSERT_GE(fixes.size(), 4u);
    const double m_lat = M_PI / 180 * 6371000.0, m_lon = m_lat * std::cos(10.0 * M_PI / 180);
    bool north = false, east = false;
    for (size_t i = 1; i < fixes.size(); i++) {
        const double dn = (fixes[i].lat - fixes[i - 1].lat) * m_lat, de = (fixes[i].lon - fixes[i - 1].lon) * m_lon;
        const double dt = fixes[i].t - fixes[i - 1].t;
        SCOPED_TRACE(i);
        // The path of a right-angle turn: its north and its east part.
        EXPECT_NEAR(std::fabs(dn) + std::fabs(de), 20.0 * dt, 0.5) << "moved " << dn << " north, " << de << " east";
        if (fixes[i].t < 2.5) {
            EXPECT_NEAR(de, 0, 0.5);
            north = true;
        }
        if (fixes[i - 1].t > 2.5) {
            EXPECT_NEAR(dn, 0, 0.5);
            east = true;
        }
    }
    EXPECT_TRUE(north && east);
    // From the start: 20 m north a second until the turn, east after it.
    const P &last = fixes.back();
    EXPECT_NEAR((last.lat - 10.0) * m_lat, 20.0 * 2.5, 0.5);
    EXPECT_NEAR((last.lon - 20.0) * m_lon, 20.0 * (last.t - 2.5), 0.5);
}

TEST_F(GpsReceiverOnThePort, SettingTheBoardsClockDoesNotMoveTheSatellitesTime)
{
    scenario({{0, "gps fix_after=0"}});
    timespec rt;
    board_clock_gettime(CLOCK_REALTIME, &rt);
    const long long sky = rt.tv_sec;
    // The program sets the board's clock 12 hours back, as from a fix at UTC-12 h.
    struct timeval tv = {(time_t)(sky - 43200), 0};
    ASSERT_EQ(board_settime(&tv), 0);
    auto lines = read_lines(2.5);
    tv.tv_sec = sky + 3;   // back to about the right time for the tests after this one
    board_settime(&tv);
    int rmc = 0;
    for (auto &l : lines) {
        if (l.second.rfind("$GPRMC,", 0) != 0)
            continue;
        const int hh = std::stoi(l.second.substr(7, 2)), mm = std::stoi(l.second.substr(9, 2)),
                  ss = std::stoi(l.second.substr(11, 2));
        const long long sod = hh * 3600 + mm * 60 + ss;
        long long d = sod - (sky % 86400);
        if (d < -43200)
            d += 86400;
        EXPECT_GE(d, 0) << l.second;
        EXPECT_LE(d, 4) << l.second;
        rmc++;
    }
    EXPECT_GE(rmc, 2);
}

}  // namespace
