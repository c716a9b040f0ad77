// nmea_parse.h - the GPS fix record and the NMEA 0183 sentence parser.
//
// nmea_parse() turns one received sentence ("$GPRMC,...*hh\r") into updates
// of the record and returns a mask of what changed.  The record belongs to
// the GPS thread; the parser keeps no state outside it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

typedef uint32_t gps_mask_t;

#define ONLINE_SET       0x00000001u
#define TIME_SET         0x00000002u
#define TIMERR_SET       0x00000004u
#define LATLON_SET       0x00000008u
#define ALTITUDE_SET     0x00000010u
#define SPEED_SET        0x00000020u
#define TRACK_SET        0x00000040u
#define CLIMB_SET        0x00000080u
#define STATUS_SET       0x00000100u
#define MODE_SET         0x00000200u
#define HDOP_SET         0x00000400u
#define VDOP_SET         0x00000800u
#define PDOP_SET         0x00001000u
#define TDOP_SET         0x00002000u
#define GDOP_SET         0x00004000u
#define HERR_SET         0x00008000u
#define VERR_SET         0x00010000u
#define SATELLITE_SET    0x00040000u
#define USED_SET         0x00100000u
#define SPEEDERR_SET     0x00200000u
#define TRACKERR_SET     0x00400000u
#define CLIMBERR_SET     0x00800000u
#define ERROR_SET        0x08000000u
#define CYCLE_START_SET  0x10000000u

#define DOP_SET (PDOP_SET | VDOP_SET | TDOP_SET | GDOP_SET)

#define MODE_NOT_SEEN 0
#define MODE_NO_FIX   1
#define MODE_2D       2
#define MODE_3D       3

#define STATUS_NO_FIX 0
#define STATUS_FIX    1
#define STATUS_DGPS_FIX 2

#define MAXCHANNELS 20
#define NMEA_MAX 164          // longest sentence handled (characters)
#define NMEA_TAG_MAX 8

typedef struct gps_fix_t {
    double time;       // seconds since 1970, UTC
    int mode;          // MODE_*
    double ept;
    double latitude;   // degrees, north positive
    double longitude;  // degrees, east positive
    double eph;
    double altitude;   // metres above mean sea level
    double epv;
    double track;      // degrees from true north
    double epd;
    double speed;      // km/h
    double eps;
    double climb;      // metres per second
    double epc;
} gps_fix_t;

struct gps_nmea_state {
    int part;          // number of the current satellite-view message
    int await;         // messages in the satellite-view set
    struct tm date;    // broken-down UTC time of the last time fields
    double subseconds; // fraction of the second of the last time field
};

typedef struct gps_data_t {
    struct gps_nmea_state nmea;
    gps_mask_t set;    // not used
    double online;     // not used
    gps_fix_t fix;
    double separation; // geoid separation, metres
    int status;        // STATUS_*; GGA stores the receiver's quality as it comes
    int satellites_used;
    int used[MAXCHANNELS];
    double pdop, hdop, vdop, tdop, gdop, epe;
    int satellites;
    int PRN[MAXCHANNELS];
    int elevation[MAXCHANNELS];
    int azimuth[MAXCHANNELS];
    int ss[MAXCHANNELS];
    char tag[NMEA_TAG_MAX + 1];   // name of the last handled sentence
    size_t sentence_length;       // its length as received
    double sentence_time;         // fix time of the last time-bearing sentence
} gps_data_t;

gps_mask_t nmea_parse(const char *sentence, gps_data_t *gpsdata);

// The sentence handlers: field count, fields (field 0 is the name), record.
gps_mask_t processGPRMC(int count, char *field[], gps_data_t *gpsdata);
gps_mask_t processGPGGA(int count, char *field[], gps_data_t *gpsdata);
gps_mask_t processGPGLL(int count, char *field[], gps_data_t *gpsdata);
gps_mask_t processGPGSA(int count, char *field[], gps_data_t *gpsdata);
gps_mask_t processGPZDA(int count, char *field[], gps_data_t *gpsdata);
gps_mask_t processPGRME(int count, char *field[], gps_data_t *gpsdata);
gps_mask_t processGPGSV(int count, char *field[], gps_data_t *gpsdata);

// Field routines.  do_lat_lon takes the four fields latitude, N/S,
// longitude, E/W and returns 0 when a coordinate was refused (then neither
// is stored); the merges return 0 when the text is not a valid time or date
// (then nothing is merged).
int do_lat_lon(char *field[], gps_data_t *gpsdata);
int merge_ddmmyy(const char *ddmmyy, gps_data_t *gpsdata);
int merge_hhmmss(const char *hhmmss, gps_data_t *gpsdata);

// Seconds since 1970-01-01 00:00:00 UTC of a broken-down UTC time.
time_t mkgmtime(const struct tm *t);

void gpsd_zero_satellites(gps_data_t *gpsdata);
