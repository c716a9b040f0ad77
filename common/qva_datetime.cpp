// qva_datetime - more date and time conversions (qva_datetime.h).
#include "qva_datetime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board.h"
#include "qva_time.h"

extern "C" {

int qva_parse_ctime(const char *text, struct tm *out)
{
    if (!text || !out)
        return -1;
    char copy[128];
    snprintf(copy, sizeof copy, "%s", text);
    char *fields[6] = {};
    int n = 0;
    char *save = nullptr;
    for (char *w = strtok_r(copy, " \n", &save); w && n < 6; w = strtok_r(nullptr, " \n", &save))
        fields[n++] = w;
    if (n < 5)
        return -1;
    const int month = qva_get_month_str(fields[1]);
    int hh = 0, mm = 0, ss = 0;
    if (month < 1 || sscanf(fields[3], "%d:%d:%d", &hh, &mm, &ss) != 3)
        return -1;
    memset(out, 0, sizeof *out);
    out->tm_mon = month - 1;
    out->tm_mday = atoi(fields[2]);
    out->tm_hour = hh;
    out->tm_min = mm;
    out->tm_sec = ss;
    out->tm_year = atoi(fields[4]) - 1900;
    out->tm_isdst = 0;
    return 0;
}

const char *qva_get_time_text(void)
{
    static char buf[64];
    const time_t now = board_time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm)) {
        snprintf(buf, sizeof buf, "%04d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        char c[32];
        snprintf(buf, sizeof buf, "%s", ctime_r(&now, c) ? c : "");
        buf[strcspn(buf, "\n")] = '\0';
    }
    return buf;
}

time_t qva_get_midnight(time_t when)
{
    struct tm tm;
    if (!localtime_r(&when, &tm))
        return 0;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

int ConvertBcdToDateTimeStr(const unsigned char bcd[8], char *buf, int format)
{
    if (!bcd || !buf)
        return 0;
    auto hi = [&](int i) { return (bcd[i] >> 4) & 0x0F; };
    auto lo = [&](int i) { return bcd[i] & 0x0F; };
    const int s = 0, mi = 1, h = 2, d = 3, mo = 5, y = 6;
    int n;
    switch (format) {
    case 0:
        n = snprintf(buf, 20, "%d%d/%d%d/20%d%d %d%d:%d%d:%d%d", hi(mo), lo(mo), hi(d), lo(d), hi(y), lo(y),
                        hi(h), lo(h), hi(mi), lo(mi), hi(s), lo(s));
        break;
    case 1:
        n = snprintf(buf, 20, "20%d%d/%d%d/%d%d %d%d:%d%d:%d%d", hi(y), lo(y), hi(mo), lo(mo), hi(d), lo(d),
                        hi(h), lo(h), hi(mi), lo(mi), hi(s), lo(s));
        break;
    case 2:
        n = snprintf(buf, 20, "%d%d/%d%d/20%d%d %d%d:%d%d:%d%d", hi(d), lo(d), hi(mo), lo(mo), hi(y), lo(y),
                        hi(h), lo(h), hi(mi), lo(mi), hi(s), lo(s));
        break;
    default:
        return 0;
    }
    // Nibbles above 9 are no BCD digits: the text is cut at 19 characters.
    return n < 0 ? 0 : (n > 19 ? 19 : n);
}

}  // extern "C"
