// gpsutils - routines around the GPS fix record (gpsutils.h).
#include "gpsutils.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "board.h"
#include "geoid.h"

namespace {

const double kRad2Deg = 57.29577951308232;
const double kGpsEpoch = 315964800.0;
const double kSecsPerWeek = 604800.0;
const double kSecsPerEra = 619315200.0;

}  // namespace

void gps_clear_fix(gps_fix_t *f)
{
    f->time = f->ept = f->latitude = f->longitude = f->eph = f->altitude = f->epv = f->track = f->epd = f->speed =
        f->eps = f->climb = f->epc = NAN;
    f->mode = MODE_NOT_SEEN;
}

gps_mask_t gps_valid_fields(const gps_fix_t *f)
{
    gps_mask_t m = 0;
    if (!isnan(f->time))
        m |= TIME_SET;
    if (f->mode != MODE_NOT_SEEN)
        m |= MODE_SET;
    if (!isnan(f->latitude) && !isnan(f->longitude))
        m |= LATLON_SET;
    if (!isnan(f->altitude))
        m |= ALTITUDE_SET;
    if (!isnan(f->track))
        m |= TRACK_SET;
    if (!isnan(f->speed))
        m |= SPEED_SET;
    if (!isnan(f->climb))
        m |= CLIMB_SET;
    if (!isnan(f->ept))
        m |= TIMERR_SET;
    if (!isnan(f->eph))
        m |= HERR_SET;
    if (!isnan(f->epv))
        m |= VERR_SET;
    if (!isnan(f->epd))
        m |= TRACKERR_SET;
    if (!isnan(f->eps))
        m |= SPEEDERR_SET;
    if (!isnan(f->epc))
        m |= CLIMBERR_SET;
    return m;
}

void gps_merge_fix(gps_fix_t *to, gps_mask_t t, const gps_fix_t *from)
{
    if (!to || !from)
        return;
    if (t & TIME_SET)
        to->time = from->time;
    if (t & LATLON_SET) {
        to->latitude = from->latitude;
        to->longitude = from->longitude;
    }
    if (t & MODE_SET)
        to->mode = from->mode;
    if (t & ALTITUDE_SET)
        to->altitude = from->altitude;
    if (t & TRACK_SET)
        to->track = from->track;
    if (t & SPEED_SET)
        to->speed = from->speed;
    if (t & CLIMB_SET)
        to->climb = from->climb;
    if (t & TIMERR_SET)
        to->ept = from->ept;
    if (t & HERR_SET)
        to->eph = from->eph;
    if (t & VERR_SET)
        to->epv = from->epv;
    if (t & SPEEDERR_SET)
        to->eps = from->eps;
    if (t & CLIMBERR_SET)
        to->epc = from->epc;
}

const char *gps_show_transfer(gps_mask_t t)
{
    static char buf[100];
    static const struct {
        gps_mask_t bit;
        const char *name;
    } names[] = {
        {TIME_SET, "time,"},       {LATLON_SET, "latlon,"}, {MODE_SET, "mode,"},         {ALTITUDE_SET, "altitude,"},
        {TRACK_SET, "track,"},     {SPEED_SET, "speed,"},   {CLIMB_SET, "climb,"},       {TIMERR_SET, "timerr,"},
        {HERR_SET, "herr,"},       {VERR_SET, "verr,"},     {SPEEDERR_SET, "speederr,"}, {CLIMBERR_SET, "climberr,"},
    };
    buf[0] = '\0';
    for (const auto &n : names)
        if (t & n.bit)
            gps_strlcat(buf, n.name, sizeof buf);
    size_t len = strlen(buf);
    if (len)
        buf[len - 1] = '\0';
    return buf;
}

double timestamp(void)
{
    struct timeval tv;
    board_gettimeofday(&tv);
    return (double)tv.tv_sec + tv.tv_usec * 1e-6;
}

double iso8601_to_unix(const char *isotime)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    const char *dp = strptime(isotime, "%Y-%m-%dT%H:%M:%S", &tm);
    double usec = 0;
    if (dp && *dp == '.')
        usec = strtod(dp, nullptr);
    return (double)mkgmtime(&tm) + usec;
}

char *unix_to_iso8601(double fixtime, char *isotime, size_t len)
{
    if (!isotime || len == 0)
        return isotime;
    // Tenths rounded first, so that .96 gives the next second's ".0".
    double tenths = floor(fixtime * 10.0 + 0.5);
    time_t whole = (time_t)floor(tenths / 10.0);
    double frac = (tenths - (double)whole * 10.0) / 10.0;
    struct tm when;
    gmtime_r(&whole, &when);
    char timestr[30];
    strftime(timestr, sizeof timestr, "%Y-%m-%dT%H:%M:%S", &when);
    char fractstr[10];
    snprintf(fractstr, sizeof fractstr, "%.1f", frac);
    snprintf(isotime, len, "%s%sZ", timestr, fractstr + 1);
    return isotime;
}

double gpstime_to_unix(int week, double tow)
{
    double w = week;
    if (week < 1024) {
        double now = (double)board_time(nullptr);
        double era = floor((now - kGpsEpoch) / kSecsPerEra);
        w += era * 1024;
    }
    return kGpsEpoch + w * kSecsPerWeek + tow;
}

void unix_to_gpstime(double unixtime, int *week, double *tow)
{
    unixtime -= kGpsEpoch;
    *week = (int)floor(unixtime / kSecsPerWeek);
    *tow = fmod(unixtime, kSecsPerWeek);
}

double CalcRad(double lat)
{
    const double a = 6378137.0, e2 = 0.006574290724;
    double sc = sin(lat / kRad2Deg);
    return a * (1 - e2) / pow(1 - e2 * sc * sc, 1.5);
}

double earth_distance(double lat1, double lon1, double lat2, double lon2)
{
    double r1 = CalcRad(lat1), r2 = CalcRad(lat2), rm = CalcRad((lat1 + lat2) / 2);
    double t1 = (90 - lat1) / kRad2Deg, p1 = lon1 / kRad2Deg;
    double t2 = (90 - lat2) / kRad2Deg, p2 = lon2 / kRad2Deg;
    double x1 = r1 * cos(p1) * sin(t1), y1 = r1 * sin(p1) * sin(t1), z1 = r1 * cos(t1);
    double x2 = r2 * cos(p2) * sin(t2), y2 = r2 * sin(p2) * sin(t2), z2 = r2 * cos(t2);
    double c = (x1 * x2 + y1 * y2 + z1 * z2) / (rm * rm);
    if (fabs(c) > 1.0)
        return NAN;
    return rm * acos(c);
}

void ecef_to_wgs84fix(gps_data_t *g, double x, double y, double z, double vx, double vy, double vz)
{
    const double a = 6378137.0, f = 1 / 298.257223563;
    const double b = a * (1 - f);
    const double e2 = (a * a - b * b) / (a * a);
    const double e2p = (a * a - b * b) / (b * b);
    double lambda = atan2(y, x);
    double p = sqrt(x * x + y * y);
    double theta = atan2(z * a, p * b);
    double st = sin(theta), ct = cos(theta);
    double phi = atan2(z + e2p * b * st * st * st, p - e2 * a * ct * ct * ct);
    double n = a / sqrt(1.0 - e2 * sin(phi) * sin(phi));
    double h = p / cos(phi) - n;
    g->fix.latitude = phi * kRad2Deg;
    g->fix.longitude = lambda * kRad2Deg;
    g->separation = wgs84_separation(g->fix.latitude, g->fix.longitude);
    g->fix.altitude = h - g->separation;
    double vnorth = -vx * sin(phi) * cos(lambda) - vy * sin(phi) * sin(lambda) + vz * cos(phi);
    double veast = -vx * sin(lambda) + vy * cos(lambda);
    g->fix.climb = vx * cos(phi) * cos(lambda) + vy * cos(phi) * sin(lambda) + vz * sin(phi);
    g->fix.speed = sqrt(vnorth * vnorth + veast * veast);
    double heading = atan2(veast, vnorth);
    if (heading < 0)
        heading += 2 * M_PI;
    g->fix.track = heading * kRad2Deg;
}

int invert(double mat[4][4], double inverse[4][4])
{
    double m[16], inv[16];
    for (int i = 0; i < 16; ++i)
        m[i] = mat[i / 4][i % 4];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (det == 0)
        return 0;
    for (int i = 0; i < 16; ++i)
        inverse[i / 4][i % 4] = inv[i] / det;
    return 1;
}

gps_mask_t dop(gps_data_t *g)
{
    double prod[4][4] = {}, inv[4][4];
    int n = g->satellites_used < MAXCHANNELS ? g->satellites_used : MAXCHANNELS;
    for (int i = 0; i < n; ++i) {
        if (g->used[i] == 0)
            continue;
        double el = g->elevation[i] / kRad2Deg, az = g->azimuth[i] / kRad2Deg;
        double row[4] = {sin(az) * cos(el), cos(az) * cos(el), sin(el), 1.0};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                prod[r][c] += row[r] * row[c];
    }
    if (!invert(prod, inv))
        return 0;
    g->pdop = sqrt(inv[0][0] + inv[1][1] + inv[2][2]);
    g->vdop = sqrt(inv[2][2]);
    g->tdop = sqrt(inv[3][3]);
    g->gdop = sqrt(inv[0][0] + inv[1][1] + inv[2][2] + inv[3][3]);
    return DOP_SET;
}

int nmea_add_checksum(char *sentence, size_t size)
{
    unsigned sum = 0;
    char *p = sentence;
    if (*p == '$')
        ++p;
    while (*p && *p != '*' && (size_t)(p - sentence) < size)
        sum ^= (unsigned char)*p++;
    size_t at = (size_t)(p - sentence);
    if (at + 6 > size)
        return -1;
    snprintf(p, size - at, "*%02X\r\n", sum & 0xff);
    return 0;
}

ssize_t nmea_send(int fd, const char *fmt, ...)
{
    (void)fd;
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf - 5, fmt, ap);
    va_end(ap);
    if (fmt[0] == '$') {
        gps_strlcat(buf, "*", sizeof buf);
        nmea_add_checksum(buf, sizeof buf);
    } else {
        gps_strlcat(buf, "\r\n", sizeof buf);
    }
    size_t len = strlen(buf);
    return GPS_transmit(buf) == (ssize_t)len ? (ssize_t)len : -1;
}

ssize_t GPS_transmit(const char *buf)
{
    size_t len = strlen(buf);
    return (ssize_t)(len < 1000 ? len : 1000);
}

size_t gps_strlcat(char *dst, const char *src, size_t siz)
{
    if (!dst || siz == 0)
        return 0;
    size_t dlen = strnlen(dst, siz);
    if (!src || dlen == siz)
        return dlen;
    size_t slen = strlen(src);
    size_t room = siz - dlen - 1;
    size_t k = slen < room ? slen : room;
    memcpy(dst + dlen, src, k);
    dst[dlen + k] = '\0';
    return dlen + k;
}
