// The parser against an independent decoder: the same sentences decoded by
// pynmea2 (Debian's python3-nmea2), field by field.  Where both accept a
// sentence, positions agree to 1e-6 degree and speeds, tracks, times, dates
// and altitudes agree; every sentence on which the two differ is listed
// below with the reason, and the test checks that they differ exactly there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "nmea_parse.h"
#include "nmea_sentences.h"

using nmeatest::bad;
using nmeatest::bare;
using nmeatest::ck;

namespace {

enum class Differs {
    no,
    century,                   // a date of year 69..99: we read 2000 + yy, pynmea2 1900 + yy
    bad_coordinate,            // we refuse a coordinate out of range; pynmea2 converts it
    no_fix_rmc,                // an RMC with status V: we take nothing from it; pynmea2 reads its fields
    zda_short_year,            // a two-digit ZDA year: we refuse it; pynmea2 reads year 2
    gga_no_fix,                // a GGA of quality 0: we take only its status; pynmea2 reads its position
};

struct Case {
    std::string sentence;
    Differs differs;
};

std::vector<Case> cases()
{
    return {
        {ck("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"), Differs::century},
        {ck("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W"), Differs::no},
        {ck("GNRMC,235959.50,A,3723.2475,S,12158.3416,W,10.0,359.9,311226,,"), Differs::no},
        {ck("GPRMC,000001.25,A,0000.000,N,00000.000,E,0.0,0.0,010127,,"), Differs::no},
        {bare("GPRMC,081836,A,3751.65,S,14507.36,E,000.0,360.0,130908,011.3,E"), Differs::no},
        {bad("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W"), Differs::no},   // both drop it
        {"$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*\n", Differs::no},   // both drop it
        {ck("GPRMC,123520,V,4807.038,N,01131.000,E,,,230324,,"), Differs::no_fix_rmc},
        {ck("GPRMC,123520,A,9500.000,N,01131.000,E,1.0,2.0,230324,,"), Differs::bad_coordinate},
        {ck("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,231324,003.1,W"), Differs::no},   // both leave out the date
        {ck("GPGGA,123520,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), Differs::no},
        {ck("GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,"), Differs::no},
        {ck("GPGGA,123520,4807.038,N,01131.000,E,0,00,,,M,,M,,"), Differs::gga_no_fix},
        {ck("GPGLL,4916.45,N,12311.12,W,225444,A,"), Differs::no},
        {ck("GPGLL,5133.81,N,00042.25,W,000000.00,A,D"), Differs::no},
        {ck("GPZDA,201530.00,04,07,2002,00,00"), Differs::no},
        {ck("GPZDA,000000.00,01,01,2027,00,00"), Differs::no},
        {ck("GPZDA,201530.00,04,07,02,00,00"), Differs::zda_short_year},
        {ck("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"), Differs::no},   // we take nothing from it
        {ck("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"), Differs::no},
    };
}

struct Peer {
    bool ok = false;
    std::vector<std::string> f;   // lat lon speed track date time altitude
};

std::vector<Peer> decode_with_peer(const std::vector<Case> &cs, std::string *why)
{
    char path[] = "/tmp/nmea_peer_XXXXXX";
    int fd = mkstemp(path);
    std::string text;
    for (const Case &c : cs)
        text += c.sentence;   // each ends with its line end
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        *why = "cannot write the sentences";
        return {};
    }
    close(fd);
    std::string cmd = std::string("/usr/bin/python3 ") + NMEA_PEER_SCRIPT + " " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = p ? pclose(p) : -1;
    unlink(path);
    if (status != 0) {
        *why = "pynmea2 did not run: " + out;
        return {};
    }
    std::vector<Peer> peers;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        Peer pe;
        std::istringstream ls(line);
        std::string tok;
        std::getline(ls, tok, '\t');
        pe.ok = tok == "1";
        while (std::getline(ls, tok, '\t'))
            pe.f.push_back(tok);
        peers.push_back(pe);
    }
    return peers;
}

std::string date_of(double t)
{
    time_t w = (time_t)floor(t);
    struct tm tm;
    gmtime_r(&w, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d", &tm);
    return b;
}

double seconds_of_day(double t) { return fmod(t, 86400.0); }

double peer_seconds(const std::string &hms)
{
    int h = 0, m = 0;
    double s = 0;
    sscanf(hms.c_str(), "%d:%d:%lf", &h, &m, &s);
    return h * 3600 + m * 60 + s;
}

TEST(NmeaPeer, FieldByFieldAgainstPynmea2)
{
    if (access("/usr/bin/python3", X_OK) != 0 || system("/usr/bin/python3 -c 'import pynmea2' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-nmea2 is not installed (tools/deps.sh)";
    std::vector<Case> cs = cases();
    std::string why;
    std::vector<Peer> peers = decode_with_peer(cs, &why);
    ASSERT_EQ(peers.size(), cs.size()) << why;
    int compared = 0;
    for (size_t i = 0; i < cs.size(); ++i) {
        const Case &c = cs[i];
        const Peer &pe = peers[i];
        SCOPED_TRACE(c.sentence);
        gps_data_t g;
        memset(&g, 0, sizeof g);
        gps_mask_t m = nmea_parse(c.sentence.c_str(), &g);
        auto num = [&](size_t k) { return atof(pe.f[k].c_str()); };
        auto has = [&](size_t k) { return pe.ok && pe.f.size() > k && pe.f[k] != "-"; };
        const bool ours = (m & (LATLON_SET | TIME_SET | SPEED_SET | ALTITUDE_SET)) != 0;
        const bool theirs = has(0) || has(2) || has(4) || has(5) || has(6);
        // One takes data from the sentence and the other does not ...
        bool differ = ours != theirs;
        // ... or both do and a field both give is not the same.
        if (ours && theirs) {
            if ((m & LATLON_SET) && has(0)) {
                differ |= fabs(g.fix.latitude - num(0)) > 1e-6 || fabs(g.fix.longitude - num(1)) > 1e-6;
                ++compared;
            }
            if (!(m & LATLON_SET) && has(0))
                differ = true;   // pynmea2 has the position, we refused it
            if ((m & SPEED_SET) && has(2))
                differ |= fabs(g.fix.speed - num(2)) > 1e-6;
            if ((m & TRACK_SET) && has(3))
                differ |= fabs(g.fix.track - num(3)) > 1e-6;
            if ((m & TIME_SET) && has(4))
                differ |= date_of(g.fix.time) != pe.f[4];
            if ((m & TIME_SET) && has(5))
                differ |= fabs(seconds_of_day(g.fix.time) - peer_seconds(pe.f[5])) > 1e-6;
            if (!(m & TIME_SET) && has(4) && has(5))
                differ = true;   // pynmea2 has the date and time, we did not take them
            if ((m & ALTITUDE_SET) && has(6))
                differ |= fabs(g.fix.altitude - num(6)) > 1e-9;
        }
        EXPECT_EQ(differ, c.differs != Differs::no)
            << "mask " << std::hex << m << (pe.ok ? ", pynmea2 took it" : ", pynmea2 refused it");
    }
    EXPECT_GE(compared, 8);
}

}  // namespace
