// gpsutils.h - routines around the GPS fix record: fix masks, time
// conversions, distances and dilution of precision, an earth-centred to
// geodetic conversion, and NMEA sentence output.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include "nmea_parse.h"

// Fix utilities.
void gps_clear_fix(gps_fix_t *fix);
gps_mask_t gps_valid_fields(const gps_fix_t *fix);
void gps_merge_fix(gps_fix_t *to, gps_mask_t transfer, const gps_fix_t *from);
// The printed names of the set bits ("time,latlon,..." without the last
// comma), in one static buffer.
const char *gps_show_transfer(gps_mask_t transfer);

// Time utilities.  No leap seconds are applied.
double timestamp(void);
double iso8601_to_unix(const char *isotime);
char *unix_to_iso8601(double fixtime, char *isotime, size_t len);
double gpstime_to_unix(int week, double tow);
void unix_to_gpstime(double unixtime, int *week, double *tow);

// Geodesy utilities.
double CalcRad(double lat);
double earth_distance(double lat1, double lon1, double lat2, double lon2);
void ecef_to_wgs84fix(gps_data_t *gpsdata, double x, double y, double z, double vx, double vy, double vz);
int invert(double mat[4][4], double inverse[4][4]);
gps_mask_t dop(gps_data_t *gpsdata);

// Output routines.  nmea_add_checksum writes "*HH\r\n" where the sentence
// ends (or at its '*') within the buffer's size; 0, or -1 when it does not fit.
int nmea_add_checksum(char *sentence, size_t size);
ssize_t nmea_send(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
ssize_t GPS_transmit(const char *buf);
size_t gps_strlcat(char *dst, const char *src, size_t siz);
