// nmea_parse - NMEA 0183 sentences into the GPS fix record.
//
// Robustness on top of the sentence rules: a sentence whose checksum is
// there and wrong is dropped (line noise must not move the clock, the
// position or the speed); time and date fields are read only when their
// digits are there and form a valid time or date; coordinates that are no
// plain number or lie outside the earth's range are refused; no field past
// the sentence's last is read.
#include "nmea_parse.h"

#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "geoid.h"

namespace {

// Converts a field as a number; what is no number, or not finite, is 0.
double num(const char *s)
{
    double v = strtod(s, nullptr);
    return isfinite(v) ? v : 0.0;
}

int two_digits(const char *s, int *out)
{
    if (!isdigit((unsigned char)s[0]) || !isdigit((unsigned char)s[1]))
        return 0;
    *out = (s[0] - '0') * 10 + (s[1] - '0');
    return 1;
}

// A coordinate field: digits with at most one decimal point (ddmm.mmmm or
// dddmm.mmmm), at most 20 characters, the minutes below 60.
int coordinate(const char *s, double *degrees)
{
    size_t n = strlen(s);
    if (n == 0 || n > 20)
        return 0;
    int dots = 0, digits = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '.')
            ++dots;
        else if (isdigit((unsigned char)s[i]))
            ++digits;
        else
            return 0;
    }
    if (dots > 1 || digits == 0)
        return 0;
    double v = strtod(s, nullptr);
    double deg = floor(v / 100.0);
    double min = v - deg * 100.0;
    if (min >= 60.0)
        return 0;
    *degrees = deg + min / 60.0;
    return 1;
}

// The fix time from the date and subseconds; the time bits.
gps_mask_t fix_time(gps_data_t *g)
{
    g->fix.time = (double)mkgmtime(&g->nmea.date) + g->nmea.subseconds;
    gps_mask_t mask = TIME_SET;
    if (g->fix.time != g->sentence_time)
        mask |= CYCLE_START_SET;
    g->sentence_time = g->fix.time;
    return mask;
}

struct Phrase {
    const char *name;
    int nf;   // minimum field count, the name counted
    gps_mask_t (*decoder)(int count, char *field[], gps_data_t *gpsdata);
};

const Phrase nmea_phrase[] = {
    {"RMC", 8, processGPRMC},
    {"GGA", 13, processGPGGA},
    {"GLL", 7, processGPGLL},
#if MOBREC_EDITION_QLT580
    {"GSA", 17, nullptr},
#else
    {"GSA", 17, processGPGSA},
#endif
    {"GSV", 0, nullptr},
    {"VTG", 0, nullptr},
    {"ZDA", 7, processGPZDA},
    {"PGRMC", 0, nullptr},
    {"PGRME", 7, processPGRME},
    {"PGRMI", 0, nullptr},
    {"PGRMO", 0, nullptr},
};

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// 1 when the sentence has no checksum or a correct one, 0 when a checksum
// is there and wrong (or is no checksum: '*' without two hex digits).
int checksum_ok(const char *s)
{
    const char *star = strchr(s, '*');
    if (!star)
        return 1;
    unsigned sum = 0;
    for (const char *p = s + 1; p < star; ++p)
        sum ^= (unsigned char)*p;
    int hi = hex_value(star[1]);
    int lo = hi < 0 ? -1 : hex_value(star[2]);
    if (hi < 0 || lo < 0)
        return 0;
    return (unsigned)(hi * 16 + lo) == sum;
}

}  // namespace

time_t mkgmtime(const struct tm *t)
{
    static const int cumdays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    long long year = 1900LL + t->tm_year + t->tm_mon / 12;
    int mon = t->tm_mon % 12;
    if (mon < 0) {
        mon += 12;
        --year;
    }
    // Days from 1970-01-01 to the first of the month.
    long long y = year - 1;
    long long leaps = y / 4 - y / 100 + y / 400 - (1969 / 4 - 1969 / 100 + 1969 / 400);
    long long days = (year - 1970) * 365 + leaps + cumdays[mon];
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (mon > 1 && leap)
        ++days;
    days += t->tm_mday - 1;
    return (time_t)(((days * 24 + t->tm_hour) * 60 + t->tm_min) * 60LL + t->tm_sec);
}

int merge_hhmmss(const char *hhmmss, gps_data_t *g)
{
    int h, m, s;
    if (!two_digits(hhmmss, &h) || !two_digits(hhmmss + 2, &m) || !two_digits(hhmmss + 4, &s))
        return 0;
    if (h > 23 || m > 59 || s > 60)
        return 0;
    if (h < g->nmea.date.tm_hour)
        ++g->nmea.date.tm_mday;   // midnight passed
    g->nmea.date.tm_hour = h;
    g->nmea.date.tm_min = m;
    g->nmea.date.tm_sec = s;
    g->nmea.subseconds = num(hhmmss + 4) - s;
    if (g->nmea.subseconds < 0 || g->nmea.subseconds >= 1)
        g->nmea.subseconds = 0;
    return 1;
}

int merge_ddmmyy(const char *ddmmyy, gps_data_t *g)
{
    int d, m, y;
    if (!two_digits(ddmmyy, &d) || !two_digits(ddmmyy + 2, &m) || !two_digits(ddmmyy + 4, &y))
        return 0;
    if (d < 1 || d > 31 || m < 1 || m > 12)
        return 0;
    g->nmea.date.tm_mday = d;
    g->nmea.date.tm_mon = m - 1;
    g->nmea.date.tm_year = 2000 + y - 1900;   // each date brings its year
    return 1;
}

int do_lat_lon(char *field[], gps_data_t *g)
{
    double lat = 0, lon = 0;
    bool has_lat = field[0][0] != '\0', has_lon = field[2][0] != '\0';
    if (has_lat) {
        if (!coordinate(field[0], &lat))
            return 0;
        if (field[1][0] == 'S')
            lat = -lat;
        if (lat < -90.0 || lat > 90.0)
            return 0;
    }
    if (has_lon) {
        if (!coordinate(field[2], &lon))
            return 0;
        if (field[3][0] == 'W')
            lon = -lon;
        if (lon < -180.0 || lon > 180.0)
            return 0;
    }
    if (has_lat)
        g->fix.latitude = lat;
    if (has_lon)
        g->fix.longitude = lon;
    return 1;
}

void gpsd_zero_satellites(gps_data_t *g)
{
    memset(g->PRN, 0, sizeof g->PRN);
    memset(g->elevation, 0, sizeof g->elevation);
    memset(g->azimuth, 0, sizeof g->azimuth);
    memset(g->ss, 0, sizeof g->ss);
    g->satellites = 0;
}

gps_mask_t processGPRMC(int count, char *field[], gps_data_t *g)
{
    gps_mask_t mask = 0;
    if (strcmp(field[2], "V") == 0) {
        if (g->status != STATUS_NO_FIX) {
            g->status = STATUS_NO_FIX;
            mask |= STATUS_SET;
        }
        if (g->fix.mode >= MODE_2D) {
            g->fix.mode = MODE_NO_FIX;
            mask |= MODE_SET;
        }
        return mask | ONLINE_SET;
    }
    if (strcmp(field[2], "A") != 0)
        return 0;
    if (count >= 10) {
        // The time first, then the date: the first sentence after midnight
        // brings both, and its date is the one that holds.
        struct tm before = g->nmea.date;
        double sub = g->nmea.subseconds;
        if (merge_hhmmss(field[1], g) && merge_ddmmyy(field[9], g)) {
            mask |= fix_time(g);
        } else {
            g->nmea.date = before;
            g->nmea.subseconds = sub;
        }
    }
    mask |= SPEED_SET;
    if (do_lat_lon(&field[3], g))
        mask |= LATLON_SET;
    g->fix.speed = num(field[7]) * 1.852;
    if (count > 8) {
        g->fix.track = num(field[8]);
        mask |= TRACK_SET;
    }
    if (g->status == STATUS_NO_FIX) {
        g->status = STATUS_FIX;
        mask |= STATUS_SET;
    }
    if (g->fix.mode < MODE_2D) {
        g->fix.mode = MODE_2D;
        mask |= MODE_SET;
    }
    return mask;
}

gps_mask_t processGPGGA(int count, char *field[], gps_data_t *g)
{
    (void)count;
    g->status = atoi(field[6]);
    if (g->status <= STATUS_NO_FIX)
        return STATUS_SET;
    gps_mask_t mask = STATUS_SET;
    double old_time = g->fix.time;
    if (merge_hhmmss(field[1], g) && g->nmea.date.tm_year != 0)
        mask |= fix_time(g);
    if (do_lat_lon(&field[2], g))
        mask |= LATLON_SET;
    g->satellites_used = atoi(field[7]);
    if (field[9][0] != '\0') {
        double old_alt = g->fix.altitude;
        g->fix.altitude = num(field[9]);
        if (g->fix.mode <= MODE_2D) {
            g->fix.mode = MODE_3D;
            mask |= MODE_SET;
        }
        if (isnan(old_alt) || g->fix.time == old_time)
            g->fix.climb = 0;
        else
            g->fix.climb = (g->fix.altitude - old_alt) / (g->fix.time - old_time);
        mask |= ALTITUDE_SET | CLIMB_SET;
    } else if (g->fix.mode == MODE_3D) {
        g->fix.mode = g->status > STATUS_NO_FIX ? MODE_2D : MODE_NO_FIX;
        mask |= MODE_SET;
    }
    if (field[11][0] != '\0')
        g->separation = num(field[11]);
    else
        g->separation = wgs84_separation(g->fix.latitude, g->fix.longitude);
    return mask;
}

gps_mask_t processGPGLL(int count, char *field[], gps_data_t *g)
{
    if (strcmp(field[6], "A") != 0 || (count > 7 && field[7][0] == 'N'))
        return ERROR_SET;
    gps_mask_t mask = 0;
    if (merge_hhmmss(field[5], g) && g->nmea.date.tm_year != 0)
        mask |= fix_time(g);
    if (do_lat_lon(&field[1], g))
        mask |= LATLON_SET;
    g->status = (count > 7 && field[7][0] == 'D') ? STATUS_DGPS_FIX : STATUS_FIX;
    mask |= STATUS_SET;
    if (g->fix.mode < MODE_2D) {
        g->fix.mode = MODE_2D;
        mask |= MODE_SET;
    }
    return mask;
}

gps_mask_t processGPGSA(int count, char *field[], gps_data_t *g)
{
    if (count <= 16)
        return ONLINE_SET;
    gps_mask_t mask = 0;
    g->fix.mode = atoi(field[2]);
    if (!(g->fix.mode == 0 && field[2][0] == 'E'))
        mask |= MODE_SET;
    g->pdop = num(field[count - 3]);
    g->hdop = num(field[count - 2]);
    g->vdop = num(field[count - 1]);
    g->satellites_used = 0;
    memset(g->used, 0, sizeof g->used);
    for (int i = 3; i <= count - 4 && g->satellites_used < MAXCHANNELS; ++i) {
        int prn = atoi(field[i]);
        if (prn > 0)
            g->used[g->satellites_used++] = prn;
    }
    return mask | HDOP_SET | VDOP_SET | PDOP_SET | USED_SET;
}

gps_mask_t processGPZDA(int count, char *field[], gps_data_t *g)
{
    (void)count;
    int day, month;
    const char *y = field[4];
    bool year_ok = strlen(y) == 4 && isdigit((unsigned char)y[0]) && isdigit((unsigned char)y[1]) &&
                   isdigit((unsigned char)y[2]) && isdigit((unsigned char)y[3]);
    if (!two_digits(field[2], &day) || field[2][2] != '\0' || !two_digits(field[3], &month) ||
        field[3][2] != '\0' || !year_ok || day < 1 || day > 31 || month < 1 || month > 12)
        return ONLINE_SET;
    struct tm before = g->nmea.date;
    double sub = g->nmea.subseconds;
    if (!merge_hhmmss(field[1], g)) {
        g->nmea.date = before;
        g->nmea.subseconds = sub;
        return ONLINE_SET;
    }
    g->nmea.date.tm_mday = day;
    g->nmea.date.tm_mon = month - 1;
    g->nmea.date.tm_year = atoi(y) - 1900;
    return fix_time(g);
}

gps_mask_t processPGRME(int, char *[], gps_data_t *) { return 0; }

gps_mask_t processGPGSV(int count, char *field[], gps_data_t *g)
{
    char *end = nullptr;
    long part = count > 3 ? strtol(field[2], &end, 10) : 0;
    if (count <= 3 || !end || end == field[2]) {
        gpsd_zero_satellites(g);
        return ERROR_SET;
    }
    g->nmea.await = atoi(field[1]);
    g->nmea.part = (int)part;
    if (g->nmea.part == 1)
        gpsd_zero_satellites(g);
    for (int f = 4; f + 3 < count && g->satellites < MAXCHANNELS; f += 4) {
        int i = g->satellites;
        g->PRN[i] = atoi(field[f]);
        g->elevation[i] = atoi(field[f + 1]);
        g->azimuth[i] = atoi(field[f + 2]);
        g->ss[i] = atoi(field[f + 3]);
        if (g->PRN[i] != 0)
            ++g->satellites;
    }
    if (g->nmea.part < g->nmea.await)
        return ERROR_SET;
    for (int i = 0; i < g->satellites; ++i)
        if (g->azimuth[i] != 0)
            return SATELLITE_SET;
    gpsd_zero_satellites(g);
    return ERROR_SET;
}

gps_mask_t nmea_parse(const char *sentence, gps_data_t *g)
{
    size_t length = strlen(sentence);
    if (length > NMEA_MAX)
        return ONLINE_SET;
    if (!checksum_ok(sentence))
        return ONLINE_SET;   // dropped: counts as nothing new
    char buf[NMEA_MAX + 1];
    memcpy(buf, sentence, length + 1);
    for (char *p = buf; *p; ++p) {
        if (*p == '*' || (unsigned char)*p < 32) {
            *p = '\0';
            break;
        }
    }
    // Fields: the '$' dropped, every comma starts one.
    char *field[NMEA_MAX + 1];
    int count = 0;
    char *p = buf[0] ? buf + 1 : buf;
    field[count++] = p;
    for (; *p; ++p) {
        if (*p == ',') {
            *p = '\0';
            field[count++] = p + 1;
        }
    }
    const char *name = field[0];
    size_t name_len = strlen(name);
    for (const Phrase &ph : nmea_phrase) {
        size_t n = strlen(ph.name);
        bool match = n == 3 ? name_len >= 2 && strcmp(name + 2, ph.name) == 0 : strcmp(name, ph.name) == 0;
        if (!match)
            continue;
        if (!ph.decoder || count < ph.nf)
            return ONLINE_SET;
        gps_mask_t mask = ph.decoder(count, field, g);
        strncpy(g->tag, ph.name, NMEA_TAG_MAX);
        g->tag[NMEA_TAG_MAX] = '\0';
        g->sentence_length = length;
        return mask;
    }
    return 0;
}
