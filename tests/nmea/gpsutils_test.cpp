// The helpers around the fix record: geoid separation, fix masks, time and
// distance conversions, dilution of precision, sentence output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "geoid.h"
#include "gpsutils.h"
#include "nmea_parse.h"

namespace {

TEST(Geoid, PolesEquatorAndBetween)
{
    for (double lon : {-180.0, -95.5, 0.0, 42.0, 180.0}) {
        EXPECT_DOUBLE_EQ(wgs84_separation(90, lon), 13);
        EXPECT_DOUBLE_EQ(wgs84_separation(-90, lon), -30);
    }
    EXPECT_DOUBLE_EQ(wgs84_separation(0, 0), 18);
    EXPECT_DOUBLE_EQ(wgs84_separation(0, -180), 22);
    EXPECT_DOUBLE_EQ(wgs84_separation(0, 180), 22);
    EXPECT_DOUBLE_EQ(wgs84_separation(0, 5), (18 + 12) / 2.0);   // half way along the equator
    EXPECT_DOUBLE_EQ(bilinear(0, 0, 10, 10, 5, 5, 0, 10, 20, 30), 15);
    EXPECT_DOUBLE_EQ(bilinear(0, 0, 10, 10, 0, 10, 0, 10, 20, 30), 10);   // (x1, y2)
    EXPECT_DOUBLE_EQ(bilinear(0, 0, 10, 10, 10, 0, 0, 10, 20, 30), 20);   // (x2, y1)
    EXPECT_DOUBLE_EQ(bilinear(3, 3, 3, 3, 3, 3, 7, 1, 1, 1), 7);
}

TEST(GpsUtils, FixMasks)
{
    gps_fix_t f;
    gps_clear_fix(&f);
    EXPECT_EQ(gps_valid_fields(&f), 0u);
    f.time = 1;
    f.latitude = 2;
    EXPECT_EQ(gps_valid_fields(&f), TIME_SET);   // a position needs both
    f.longitude = 3;
    f.mode = MODE_3D;
    f.epd = 1;
    EXPECT_EQ(gps_valid_fields(&f), TIME_SET | LATLON_SET | MODE_SET | TRACKERR_SET);
    gps_fix_t to;
    gps_clear_fix(&to);
    gps_merge_fix(&to, TIME_SET | LATLON_SET | TRACKERR_SET, &f);
    EXPECT_EQ(to.time, 1);
    EXPECT_EQ(to.longitude, 3);
    EXPECT_TRUE(std::isnan(to.epd));   // the track error is not copied
    EXPECT_STREQ(gps_show_transfer(TIME_SET | LATLON_SET | SPEED_SET | CLIMBERR_SET), "time,latlon,speed,climberr");
    EXPECT_STREQ(gps_show_transfer(0), "");
    EXPECT_STREQ(gps_show_transfer(0xffffffffu),
                 "time,latlon,mode,altitude,track,speed,climb,timerr,herr,verr,speederr,climberr");
}

TEST(GpsUtils, TimeConversions)
{
    EXPECT_DOUBLE_EQ(iso8601_to_unix("2027-01-02T07:30:00.25"), 1798875000.25);
    char b[32];
    EXPECT_STREQ(unix_to_iso8601(1798875000.21, b, sizeof b), "2027-01-02T07:30:00.2Z");
    EXPECT_STREQ(unix_to_iso8601(1798874999.96, b, sizeof b), "2027-01-02T07:30:00.0Z");
    char tiny[8];
    unix_to_iso8601(1798875000.25, tiny, sizeof tiny);
    EXPECT_EQ(strlen(tiny), 7u);
    int week;
    double tow;
    unix_to_gpstime(1798875000.0, &week, &tow);
    EXPECT_EQ(gpstime_to_unix(week, tow), 1798875000.0);
    EXPECT_EQ(gpstime_to_unix(week % 1024, tow), 1798875000.0);   // the current era
}

TEST(GpsUtils, Distances)
{
    EXPECT_NEAR(CalcRad(0), 6378137.0 * (1 - 0.006574290724), 1e-6);
    EXPECT_NEAR(earth_distance(0, 0, 0, 1), 111000, 1500);
    EXPECT_NEAR(earth_distance(48.1, 11.5, 48.1, 11.5), 0, 1);
    gps_data_t g;
    memset(&g, 0, sizeof g);
    // A point on the equator at 0 E, 100 m above the ellipsoid, going north at 10 m/s.
    ecef_to_wgs84fix(&g, 6378237.0, 0, 0, 0, 0, 10);
    EXPECT_NEAR(g.fix.latitude, 0, 1e-9);
    EXPECT_NEAR(g.fix.longitude, 0, 1e-9);
    EXPECT_NEAR(g.fix.altitude, 100 - 18, 1e-6);
    EXPECT_NEAR(g.fix.speed, 10, 1e-9);
    EXPECT_NEAR(g.fix.track, 0, 1e-9);
    EXPECT_NEAR(g.fix.climb, 0, 1e-9);
}

TEST(GpsUtils, DilutionOfPrecision)
{
    gps_data_t g;
    memset(&g, 0, sizeof g);
    EXPECT_EQ(dop(&g), 0u);   // no satellites: no geometry
    const int el[] = {90, 30, 30, 30, 30};
    const int az[] = {0, 0, 90, 180, 270};
    for (int i = 0; i < 5; ++i) {
        g.used[i] = i + 1;
        g.elevation[i] = el[i];
        g.azimuth[i] = az[i];
    }
    g.satellites_used = 5;
    g.hdop = 9;
    EXPECT_EQ(dop(&g), (gps_mask_t)DOP_SET);
    EXPECT_GT(g.pdop, 1);
    EXPECT_LT(g.pdop, 3);
    EXPECT_NEAR(g.gdop * g.gdop, g.pdop * g.pdop + g.tdop * g.tdop, 1e-9);
    EXPECT_EQ(g.hdop, 9);
    g.satellites_used = 1000;   // never past the lists
    dop(&g);
    double id[4][4] = {{2, 0, 0, 0}, {0, 4, 0, 0}, {0, 0, 5, 0}, {0, 0, 0, 10}}, inv[4][4];
    ASSERT_EQ(invert(id, inv), 1);
    EXPECT_DOUBLE_EQ(inv[1][1], 0.25);
    double singular[4][4] = {};
    EXPECT_EQ(invert(singular, inv), 0);
}

TEST(GpsUtils, SentenceOutput)
{
    char s[40] = "$GPZDA,201530.00,04,07,2002,00,00";
    ASSERT_EQ(nmea_add_checksum(s, sizeof s), 0);
    EXPECT_STREQ(s, "$GPZDA,201530.00,04,07,2002,00,00*60\r\n");
    char small[12] = "$GPXYZ,1234";
    EXPECT_EQ(nmea_add_checksum(small, sizeof small), -1);
    EXPECT_STREQ(small, "$GPXYZ,1234");
    EXPECT_EQ(nmea_send(-1, "$GPZDA,%s,04,07,2002,00,00", "201530.00"), 38);
    EXPECT_EQ(nmea_send(-1, "PLAIN %d", 7), 9);
    std::string big(2000, 'x');
    EXPECT_EQ(nmea_send(-1, "%s", big.c_str()), -1);   // more than the transmitter takes
    char d[8] = "ab";
    EXPECT_EQ(gps_strlcat(d, "cdefghij", sizeof d), 7u);
    EXPECT_STREQ(d, "abcdefg");
    EXPECT_EQ(gps_strlcat(d, "x", sizeof d), 7u);
    EXPECT_EQ(gps_strlcat(nullptr, "x", 4), 0u);
    EXPECT_EQ(gps_strlcat(d, nullptr, sizeof d), 7u);
}

}  // namespace
