// The parser against a table of sentences: what each gives in the mask and
// in the fix record, from a fresh record or after the sentences before it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "nmea_parse.h"
#include "nmea_sentences.h"

// Rows name only the fields they check.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using nmeatest::bad;
using nmeatest::bare;
using nmeatest::ck;

namespace {

double utc(int y, int mo, int d, int h, int mi, double s)
{
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = 0;
    return (double)timegm(&t) + s;
}

const std::string kRmc = "GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W";
const std::string kGga = "GPGGA,123520,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
const std::string kGsa = "GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1";
const gps_mask_t kRmcMask = TIME_SET | CYCLE_START_SET | LATLON_SET | SPEED_SET | TRACK_SET | STATUS_SET | MODE_SET;

struct Row {
    const char *what;
    std::vector<std::string> before;   // parsed first
    std::string sentence;
    gps_mask_t mask;
    // Expected record fields (unset: not checked).
    std::optional<double> lat, lon, speed, track, time, altitude, climb, separation;
    std::optional<int> status, mode, satellites_used;
    bool unchanged = false;   // the record is as before the sentence
};

std::vector<Row> rows()
{
    const double t0 = utc(2024, 3, 23, 12, 35, 19);
    std::vector<Row> r;
    auto add = [&](Row x) { r.push_back(std::move(x)); };
    add({"RMC good", {}, ck(kRmc), kRmcMask, 48.1173, 11.516666667, 22.4 * 1.852, 84.4, t0, {}, {}, {}, 1, 2});
    add({"RMC of the GN talker", {}, ck("GN" + kRmc.substr(2)), kRmcMask, 48.1173, 11.516666667, {}, {}, t0});
    add({"RMC without checksum", {}, bare(kRmc), kRmcMask, 48.1173, 11.516666667, {}, {}, t0});
    add({"RMC bad checksum dropped", {}, bad(kRmc), ONLINE_SET, 0.0, 0.0, 0.0, {}, 0.0, {}, {}, {}, 0, 0});
    add({"RMC star without digits dropped", {}, "$" + kRmc + "*\n", ONLINE_SET, 0.0});
    add({"RMC no fix after a fix", {ck(kRmc)}, ck("GPRMC,123520,V,,,,,,,230324,,"),
         ONLINE_SET | STATUS_SET | MODE_SET, 48.1173, {}, {}, {}, t0, {}, {}, {}, 0, 1});
    add({"RMC no fix from scratch", {}, ck("GPRMC,123520,V,,,,,,,230324,,"), ONLINE_SET, 0.0, {}, {}, {}, 0.0, {},
         {}, {}, 0, 0});
    add({"RMC empty fields", {}, ck("GPRMC,123519,A,,,,,,,230324,,"),
         TIME_SET | CYCLE_START_SET | LATLON_SET | SPEED_SET | TRACK_SET | STATUS_SET | MODE_SET, 0.0, 0.0, 0.0, 0.0,
         t0});
    add({"RMC of 9 fields: no time", {}, ck("GPRMC,123519,A,4807.038,N,01131.000,E,010.0,084.4"),
         LATLON_SET | SPEED_SET | TRACK_SET | STATUS_SET | MODE_SET, 48.1173, {}, 18.52, 84.4, 0.0});
    add({"RMC of 8 fields: no track read", {}, ck("GPRMC,123519,A,4807.038,N,01131.000,E,010.0"),
         LATLON_SET | SPEED_SET | STATUS_SET | MODE_SET, 48.1173, {}, 18.52, 0.0, 0.0});
    add({"RMC truncated", {}, "$GPRMC,123519,A,4807.0\n", ONLINE_SET, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
         true});
    add({"RMC bad time digits", {}, ck("GPRMC,12a519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W"),
         LATLON_SET | SPEED_SET | TRACK_SET | STATUS_SET | MODE_SET, 48.1173, {}, {}, {}, 0.0});
    add({"RMC bad date (month 13)", {}, ck("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,231324,003.1,W"),
         LATLON_SET | SPEED_SET | TRACK_SET | STATUS_SET | MODE_SET, {}, {}, {}, {}, 0.0});
    add({"RMC south and west", {}, ck("GPRMC,000000,A,3723.2475,S,12158.3416,W,0.0,0.0,010127,,"),
         kRmcMask, -37.387458333, -121.972360, 0.0, 0.0, utc(2027, 1, 1, 0, 0, 0)});
    add({"RMC latitude nan refused", {ck(kRmc)}, ck("GPRMC,123520,A,nan,N,01131.000,E,022.4,084.4,230324,,"),
         TIME_SET | CYCLE_START_SET | SPEED_SET | TRACK_SET, 48.1173, 11.516666667, {}, {}, t0 + 1});
    add({"RMC latitude beyond 90 refused", {}, ck("GPRMC,123520,A,9500.000,N,01131.000,E,1,2,230324,,"),
         TIME_SET | CYCLE_START_SET | SPEED_SET | TRACK_SET | STATUS_SET | MODE_SET, 0.0, 0.0});
    add({"RMC minutes of 60 refused", {}, ck("GPRMC,123520,A,4860.000,N,01131.000,E,1,2,230324,,"),
         TIME_SET | CYCLE_START_SET | SPEED_SET | TRACK_SET | STATUS_SET | MODE_SET, 0.0, 0.0});
    add({"RMC longitude beyond 180 refused", {}, ck("GPRMC,123520,A,4807.038,N,18100.000,E,1,2,230324,,"),
         TIME_SET | CYCLE_START_SET | SPEED_SET | TRACK_SET | STATUS_SET | MODE_SET, 0.0, 0.0});
    add({"RMC same second twice", {ck(kRmc)}, ck(kRmc), TIME_SET | LATLON_SET | SPEED_SET | TRACK_SET, {}, {}, {},
         {}, t0});
    add({"RMC midnight: the date holds", {ck("GPRMC,235959,A,4807.038,N,01131.000,E,1,2,310127,,")},
         ck("GPRMC,000000,A,4807.038,N,01131.000,E,1,2,010227,,"), TIME_SET | CYCLE_START_SET | LATLON_SET |
         SPEED_SET | TRACK_SET, {}, {}, {}, {}, utc(2027, 2, 1, 0, 0, 0)});
    add({"RMC New Year: the year follows", {ck("GPRMC,235959.50,A,4807.038,N,01131.000,E,1,2,311226,,")},
         ck("GPRMC,000001.25,A,4807.038,N,01131.000,E,1,2,010127,,"), TIME_SET | CYCLE_START_SET | LATLON_SET |
         SPEED_SET | TRACK_SET, {}, {}, {}, {}, utc(2027, 1, 1, 0, 0, 1.25)});
    add({"GGA after RMC", {ck(kRmc)}, ck(kGga),
         TIME_SET | CYCLE_START_SET | LATLON_SET | ALTITUDE_SET | CLIMB_SET | STATUS_SET | MODE_SET, 48.1173,
         11.516666667, {}, {}, t0 + 1, 545.4, 545.4, 46.9, 1, 3, 8});
    add({"GGA without a date: no time", {}, ck(kGga),
         LATLON_SET | ALTITUDE_SET | CLIMB_SET | STATUS_SET | MODE_SET, 48.1173, {}, {}, {}, 0.0, 545.4, 0.0});
    add({"GGA quality 0", {}, ck("GPGGA,123520,4807.038,N,01131.000,E,0,00,,,M,,M,,"), STATUS_SET, 0.0, 0.0, {},
         {}, 0.0, 0.0, {}, {}, 0, 0});
    add({"GGA without altitude drops 3D", {ck(kRmc), ck(kGga)},
         ck("GPGGA,123521,4807.038,N,01131.000,E,1,08,0.9,,M,,M,,"),
         TIME_SET | CYCLE_START_SET | LATLON_SET | STATUS_SET | MODE_SET, {}, {}, {}, {}, t0 + 2, 545.4, {},
         47.0, 1, 2});   // separation from the grid at 48 N 11.5 E
    add({"GGA midnight without date: the day advances", {ck("GPRMC,235959,A,4807.038,N,01131.000,E,1,2,311226,,")},
         ck("GPGGA,000000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
         TIME_SET | CYCLE_START_SET | LATLON_SET | ALTITUDE_SET | CLIMB_SET | STATUS_SET | MODE_SET, {}, {}, {}, {},
         utc(2027, 1, 1, 0, 0, 0)});
    add({"GGA of 12 fields", {}, ck("GPGGA,123520,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9"), ONLINE_SET, {}, {},
         {}, {}, {}, {}, {}, {}, {}, {}, {}, true});
    add({"GLL", {}, ck("GPGLL,4916.45,N,12311.12,W,225444,A,"), LATLON_SET | STATUS_SET | MODE_SET, 49.274166667,
         -123.185333333, {}, {}, 0.0, {}, {}, {}, 1, 2});
    add({"GLL differential", {}, ck("GPGLL,4916.45,N,12311.12,W,225444,A,D"), LATLON_SET | STATUS_SET | MODE_SET,
         {}, {}, {}, {}, {}, {}, {}, {}, 2});
    add({"GLL invalid", {}, ck("GPGLL,4916.45,N,12311.12,W,225444,V,"), ERROR_SET, 0.0});
    add({"GLL no-fix mode", {}, ck("GPGLL,4916.45,N,12311.12,W,225444,A,N"), ERROR_SET, 0.0});
#if MOBREC_EDITION_QLT580
    add({"GSA (no handler in this edition)", {}, ck(kGsa), ONLINE_SET, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
         true});
#else
    add({"GSA", {}, ck(kGsa), MODE_SET | HDOP_SET | VDOP_SET | PDOP_SET | USED_SET, {}, {}, {}, {}, {}, {}, {}, {},
         {}, 3, 5});
#endif
    add({"GSA of 16 fields", {}, ck("GPGSA,A,3,04,05,,09,12,,,24,,2.5,1.3,2.1"), ONLINE_SET, {}, {}, {}, {}, {},
         {}, {}, {}, {}, {}, {}, true});
    add({"ZDA", {}, ck("GPZDA,201530.00,04,07,2002,00,00"), TIME_SET | CYCLE_START_SET, {}, {}, {}, {},
         utc(2002, 7, 4, 20, 15, 30)});
    add({"ZDA New Year", {ck("GPZDA,235959.00,31,12,2026,00,00")}, ck("GPZDA,000000.00,01,01,2027,00,00"),
         TIME_SET | CYCLE_START_SET, {}, {}, {}, {}, utc(2027, 1, 1, 0, 0, 0)});
    add({"ZDA bad year", {}, ck("GPZDA,201530.00,04,07,02,00,00"), ONLINE_SET, {}, {}, {}, {}, {}, {}, {}, {}, {},
         {}, {}, true});
    add({"ZDA empty fields", {}, ck("GPZDA,,,,,,"), ONLINE_SET, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, true});
    add({"VTG (no handler)", {}, ck("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"), ONLINE_SET, {}, {}, {}, {}, {}, {}, {},
         {}, {}, {}, {}, true});
    add({"GSV (no handler)", {}, ck("GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45"),
         ONLINE_SET, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, true});
    add({"PGRME of 7 fields", {}, ck("PGRME,15.0,M,45.0,M,25.0,M"), 0, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
         true});
    add({"PGRME of 6 fields", {}, ck("PGRME,15.0,M,45.0,M,25.0"), ONLINE_SET, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
         {}, true});
    add({"unknown sentence", {}, ck("GPXYZ,1,2,3"), 0, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, true});
    add({"talker only", {}, ck("G"), 0, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, true});
    return r;
}

void PrintTo(const Row &r, std::ostream *os) { *os << r.what; }

class NmeaTable : public ::testing::TestWithParam<Row> {};

TEST_P(NmeaTable, FieldsOfTheFix)
{
    const Row &row = GetParam();
    gps_data_t g;
    memset(&g, 0, sizeof g);
    for (const std::string &s : row.before)
        nmea_parse(s.c_str(), &g);
    gps_data_t was = g;
    EXPECT_EQ(nmea_parse(row.sentence.c_str(), &g), row.mask) << std::hex << nmea_parse(row.sentence.c_str(), &was);
    const double deg = 1e-6;
    if (row.lat) EXPECT_NEAR(g.fix.latitude, *row.lat, deg);
    if (row.lon) EXPECT_NEAR(g.fix.longitude, *row.lon, deg);
    if (row.speed) EXPECT_NEAR(g.fix.speed, *row.speed, 1e-9);
    if (row.track) EXPECT_NEAR(g.fix.track, *row.track, 1e-9);
    if (row.time) EXPECT_NEAR(g.fix.time, *row.time, 1e-6);
    if (row.altitude) EXPECT_NEAR(g.fix.altitude, *row.altitude, 1e-9);
    if (row.climb) EXPECT_NEAR(g.fix.climb, *row.climb, 1e-9);
    if (row.separation) EXPECT_NEAR(g.separation, *row.separation, 1.0);
    if (row.status) EXPECT_EQ(g.status, *row.status);
    if (row.mode) EXPECT_EQ(g.fix.mode, *row.mode);
    if (row.satellites_used) EXPECT_EQ(g.satellites_used, *row.satellites_used);
}

INSTANTIATE_TEST_SUITE_P(Sentences, NmeaTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &i) {
                             std::string n;
                             for (const char *p = i.param.what; *p; ++p)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

TEST(NmeaParse, UnchangedRowsLeaveTheRecordAlone)
{
    for (const Row &row : rows()) {
        if (!row.unchanged && row.mask != ONLINE_SET)
            continue;
        if (!row.unchanged && row.what != std::string("RMC bad checksum dropped"))
            continue;
        gps_data_t g;
        memset(&g, 0x5a, sizeof g);   // any earlier state
        gps_data_t was = g;
        nmea_parse(row.sentence.c_str(), &g);
        // A sentence that reached its handler has its name and length noted.
        memcpy(g.tag, was.tag, sizeof g.tag);
        g.sentence_length = was.sentence_length;
        EXPECT_EQ(memcmp(&g, &was, sizeof g), 0) << row.what;
    }
}

TEST(NmeaParse, LengthLimitAndTag)
{
    // 164 characters with the line end are parsed; 165 are not.
    std::string body = kRmc + "," + std::string(159 - kRmc.size() - 1, 'x');
    std::string s = ck(body);
    ASSERT_EQ(s.size(), 164u);
    gps_data_t g;
    memset(&g, 0, sizeof g);
    EXPECT_EQ(nmea_parse(s.c_str(), &g), kRmcMask);
    EXPECT_STREQ(g.tag, "RMC");
    EXPECT_EQ(g.sentence_length, 164u);
    std::string longer = ck(body + "x");
    ASSERT_EQ(longer.size(), 165u);
    memset(&g, 0, sizeof g);
    EXPECT_EQ(nmea_parse(longer.c_str(), &g), ONLINE_SET);
    EXPECT_EQ(g.fix.time, 0.0);
    // All commas: the most fields a sentence can have.
    std::string commas = "$GPGSA" + std::string(157, ',') + "\n";
    EXPECT_LE(commas.size(), 164u);
    EXPECT_NE(nmea_parse(commas.c_str(), &g), ERROR_SET);
}

TEST(NmeaParse, MkgmtimeCarriesAndLeaps)
{
    struct Case {
        int year, mon, mday, hour;
        double expect;
    } cases[] = {
        {70, 0, 1, 0, 0},
        {100, 1, 29, 0, utc(2000, 2, 29, 0, 0, 0)},        // 2000 is a leap year
        {200, 1, 29, 0, utc(2100, 3, 1, 0, 0, 0)},         // 2100 is not
        {127, 0, 32, 0, utc(2027, 2, 1, 0, 0, 0)},         // a day past the month
        {126, 12, 1, 0, utc(2027, 1, 1, 0, 0, 0)},         // month 12 is January of the next year
        {124, 1, 29, 23, utc(2024, 2, 29, 23, 0, 0)},
    };
    for (const Case &c : cases) {
        struct tm t = {};
        t.tm_year = c.year;
        t.tm_mon = c.mon;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        EXPECT_EQ((double)mkgmtime(&t), c.expect) << c.year << "-" << c.mon << "-" << c.mday;
    }
}

}  // namespace
