// qva_time - millisecond sleep, time differences and time-text conversions.
#include "qva_time.h"

#include "board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The terminator is not counted. Readers demand this many characters because the last field they
// take, the two digits of the seconds at offset 17, ends exactly at 19.
constexpr size_t kDateTimeLen = 19;   // "YYYY/MM/DD hh:mm:ss"
// Four characters and a terminator, so a four-digit year just fits.
constexpr size_t kSlot = 5;           // one number text of the part text

void set_time_fields(struct tm *tm, int hour, int min, int sec)
{
    tm->tm_hour = hour;
    tm->tm_min = min;
    tm->tm_sec = sec;
}

// Reads the date numbers of a date-time or part text into tm (zeroed first).
void fill_date(struct tm *tm, int type, int first, int second, int third)
{
    int year = 0, month = 0, day = 0;
    // The type decides what each number means: 3, 4, 2024 is March 4 for type 0 and April 3 for
    // type 2. Callers check the type first, since another value would leave all three at 0.
    switch (type) {
    case 0: month = first; day = second; year = third; break;
    case 1: year = first; month = second; day = third; break;
    case 2: day = first; month = second; year = third; break;
    }
    // For 2024/03 this stores 124 and 2.
    tm->tm_year = year - 1900;
    tm->tm_mon = month - 1;
    tm->tm_mday = day;
}

bool known_type(int type)
{
    return type >= 0 && type <= 2;
}

int slot_value(const char *str, int index)
{
    // Slot 3 starts at byte 15. The length is limited to four characters, so a slot without a
    // terminator cannot run into the next one, and an empty slot reads as 0.
    const char *slot = str + index * kSlot;
    return convert_str2int(slot, static_cast<int>(strnlen(slot, kSlot - 1)));
}

}  // namespace

extern "C" int msleep(unsigned int ms)
{
    board_usleep(static_cast<unsigned long>(ms) * 1000ul);
    return 0;
}

extern "C" long qva_tv_sub_msec(struct timeval start, struct timeval end)
{
    // The microsecond difference may be negative and still adds up: from 1.900000 to 3.100000 is 2
    // * 1000 + (-800000) / 1000 = 1200. An end before the start gives a negative result.
    return static_cast<long>((end.tv_sec - start.tv_sec) * 1000 + (end.tv_usec - start.tv_usec) / 1000);
}

extern "C" long long qva_tv_sub_usec(struct timeval start, struct timeval end)
{
    // Seconds are widened before the multiplication, so the product does not depend on the width
    // of long.
    return static_cast<long long>(end.tv_sec - start.tv_sec) * 1000000ll + (end.tv_usec - start.tv_usec);
}

extern "C" void qva_get_myclock(const struct timespec pair[2], uint32_t *out)
{
    if (pair == nullptr || out == nullptr)
        return;
    // The difference is formed in 64 bits and stored as its low 32, so it wraps after about 4.29
    // s: 5 s is stored as 5,000,000,000 - 4,294,967,296 = 705,032,704.
    const long long ns = static_cast<long long>(pair[1].tv_sec - pair[0].tv_sec) * 1000000000ll +
                         (pair[1].tv_nsec - pair[0].tv_nsec);
    *out = static_cast<uint32_t>(ns);
}

extern "C" int qva_get_current_time(struct timeval *tv)
{
    return tv == nullptr ? -1 : board_gettimeofday(tv);
}

extern "C" time_t qva_get_current_time_sec(void)
{
    struct timeval tv;
    board_gettimeofday(&tv);
    return tv.tv_sec;
}

extern "C" int qva_get_month_str(const char *strings)
{
    static const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (strings == nullptr)
        return -1;
    // Only the first three characters count, so "March" gives 3 as well.
    for (int i = 0; i < 12; i++)
        if (strncmp(strings, months[i], 3) == 0)
            return i + 1;
    return -1;
}

extern "C" int convert_str2int(const char *src, int len)
{
    if (src == nullptr || len <= 0)
        return 0;
    // With at most four characters copied, the fifth byte of digits stays zero and ends the text
    // for atoi; src itself needs no terminator after the field.
    if (len > 4)
        len = 4;
    char digits[5] = {};
    for (int i = 0; i < len && src[i] != '\0'; i++)
        digits[i] = src[i];
    // atoi reads decimal, so "08" is 8; it stops at the first character that is no digit and gives
    // 0 when there is none.
    return atoi(digits);
}

extern "C" int ConvertDateTimeStringToStructTm(const char *src, struct tm *tm, int type)
{
    // At most 19 bytes are looked at, so a longer text is accepted and its rest ignored. The test
    // comes before any write to tm.
    if (src == nullptr || tm == nullptr || strnlen(src, kDateTimeLen) < kDateTimeLen)
        return -1;
    // For an unknown type the date part is skipped: tm keeps the caller's date, only the clock
    // fields are set, and the result is still 0.
    if (known_type(type)) {
        memset(tm, 0, sizeof *tm);
        // The year comes first only in type 1, which moves the fields from offsets 0, 3, 6 to 0,
        // 5, 8. Separators are stepped over, not checked.
        if (type == 1)
            fill_date(tm, type, convert_str2int(src, 4), convert_str2int(src + 5, 2),
                      convert_str2int(src + 8, 2));
        else
            fill_date(tm, type, convert_str2int(src, 2), convert_str2int(src + 3, 2),
                      convert_str2int(src + 6, 4));
    }
    // The clock starts at 11 in each form, because a date always takes ten characters and one
    // separator follows.
    set_time_fields(tm, convert_str2int(src + 11, 2), convert_str2int(src + 14, 2),
                    convert_str2int(src + 17, 2));
    return 0;
}

extern "C" int ConvertDateTimeStringToTime_t(const char *src, time_t *out_when, int type)
{
    struct tm tm;
    // mktime also reads fields the text does not give, such as tm_isdst, so they must be zero and
    // not stack contents.
    memset(&tm, 0, sizeof tm);
    if (out_when == nullptr || ConvertDateTimeStringToStructTm(src, &tm, type) != 0)
        return -1;
    *out_when = mktime(&tm);
    return 0;
}

extern "C" int ConvertStructTmToDateTimeString(const struct tm *tm, char *buf, int type)
{
    if (tm == nullptr || buf == nullptr)
        return 0;
    const int year = tm->tm_year + 1900, month = tm->tm_mon + 1, day = tm->tm_mday;
    // snprintf returns the length the whole text would need: 19 for ordinary values, more when a
    // number is too wide, in which case the text in buf is cut.
    switch (type) {
    case 0:
        return snprintf(buf, QVA_DATETIME_TEXT_SIZE, "%02d/%02d/%04d %02d:%02d:%02d", month, day, year,
                        tm->tm_hour, tm->tm_min, tm->tm_sec);
    case 1:
        return snprintf(buf, QVA_DATETIME_TEXT_SIZE, "%04d/%02d/%02d %02d:%02d:%02d", year, month, day,
                        tm->tm_hour, tm->tm_min, tm->tm_sec);
    case 2:
        return snprintf(buf, QVA_DATETIME_TEXT_SIZE, "%02d/%02d/%04d %02d:%02d:%02d", day, month, year,
                        tm->tm_hour, tm->tm_min, tm->tm_sec);
    // buf is not touched here, so a caller must check for 0 before using it.
    default:
        return 0;
    }
}

extern "C" int ConvertTime_tToDateTimeString(time_t when, char *buf, int type)
{
    struct tm tm;
    // gmtime_r fills the local struct, so threads share no static result; it returns null when the
    // year does not fit.
    if (gmtime_r(&when, &tm) == nullptr)
        return 0;
    return ConvertStructTmToDateTimeString(&tm, buf, type);
}

extern "C" int ConvertStructTmToDateString(const struct tm *tm, char *buf, int type)
{
    if (tm == nullptr || buf == nullptr)
        return 0;
    const int year = tm->tm_year + 1900, month = tm->tm_mon + 1, day = tm->tm_mday;
    switch (type) {
    case 0: return snprintf(buf, QVA_DATE_TEXT_SIZE, "%02d/%02d/%04d", month, day, year);
    case 1: return snprintf(buf, QVA_DATE_TEXT_SIZE, "%04d/%02d/%02d", year, month, day);
    case 2: return snprintf(buf, QVA_DATE_TEXT_SIZE, "%02d/%02d/%04d", day, month, year);
    default: return 0;
    }
}

extern "C" int ConvertTime_tToDateString(time_t when, char *buf, int type)
{
    struct tm tm;
    if (gmtime_r(&when, &tm) == nullptr)
        return 0;
    return ConvertStructTmToDateString(&tm, buf, type);
}

extern "C" int ConvertPartStringToStructTm(const char *str, struct tm *tm, int type)
{
    // Only null is refused. Zero bytes between the slots make the length untestable, so str must
    // be readable through its last slot.
    if (str == nullptr || tm == nullptr)
        return -1;
    if (known_type(type)) {
        memset(tm, 0, sizeof *tm);
        fill_date(tm, type, slot_value(str, 0), slot_value(str, 1), slot_value(str, 2));
    }
    set_time_fields(tm, slot_value(str, 3), slot_value(str, 4), slot_value(str, 5));
    return 0;
}

extern "C" int ConvertPartStringToTime_t(const char *str, time_t *out_when, int type)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (out_when == nullptr || ConvertPartStringToStructTm(str, &tm, type) != 0)
        return -1;
    *out_when = mktime(&tm);
    return 0;
}

extern "C" int ConvertStructTmToPartString(const struct tm *tm, char *buf, int type)
{
    // An unknown type is refused before buf is touched.
    if (tm == nullptr || buf == nullptr || !known_type(type))
        return 0;
    const int year = tm->tm_year + 1900, month = tm->tm_mon + 1, day = tm->tm_mday;
    // The three date numbers in the type's order; the year has four digits.
    int date[3];
    int year_slot;
    switch (type) {
    case 0: date[0] = month; date[1] = day; date[2] = year; year_slot = 2; break;
    case 1: date[0] = year; date[1] = month; date[2] = day; year_slot = 0; break;
    default: date[0] = day; date[1] = month; date[2] = year; year_slot = 2; break;
    }
    // Clearing all 30 bytes leaves no old content behind the shorter texts. For 2024/03/05 in type
    // 1 the slots begin with "2024", "03" and "05".
    memset(buf, 0, QVA_PART_TEXT_SIZE);
    // The limit is one slot, so a number that is too wide is cut instead of spilling into its
    // neighbour.
    for (int i = 0; i < 3; i++)
        snprintf(buf + i * kSlot, kSlot, i == year_slot ? "%04d" : "%02d", date[i]);
    const int clock[3] = {tm->tm_hour, tm->tm_min, tm->tm_sec};
    for (int i = 0; i < 3; i++)
        snprintf(buf + (i + 3) * kSlot, kSlot, "%02d", clock[i]);
    // This is the size of the whole buffer, not a text length; 0 is the failure value.
    return QVA_PART_TEXT_SIZE;
}

extern "C" int ConvertTime_tToPartString(time_t when, char *buf, int type)
{
    struct tm tm;
    if (gmtime_r(&when, &tm) == nullptr)
        return 0;
    return ConvertStructTmToPartString(&tm, buf, type);
}

extern "C" int ConvertDateTimeStrToPartInteger(const char *src, int out[6], int flag)
{
    if (src == nullptr || out == nullptr || strnlen(src, kDateTimeLen) < kDateTimeLen)
        return -1;
    // The flag only tells where the year stands; the numbers stay in text order, so month and day
    // are not told apart.
    if (flag == 1) {
        out[0] = convert_str2int(src, 4);
        out[1] = convert_str2int(src + 5, 2);
        out[2] = convert_str2int(src + 8, 2);
    } else {
        out[0] = convert_str2int(src, 2);
        out[1] = convert_str2int(src + 3, 2);
        out[2] = convert_str2int(src + 6, 4);
    }
    out[3] = convert_str2int(src + 11, 2);
    out[4] = convert_str2int(src + 14, 2);
    out[5] = convert_str2int(src + 17, 2);
    return 0;
}

extern "C" int ConvertPartIntegerToDateTimeStr(const int in[6], char *buf, int flag)
{
    if (in == nullptr || buf == nullptr)
        return 0;
    // The numbers must already be in the order the flag names, as ConvertDateTimeStrToPartInteger
    // leaves them.
    return snprintf(buf, QVA_DATETIME_TEXT_SIZE,
                    flag == 1 ? "%04d/%02d/%02d %02d:%02d:%02d" : "%02d/%02d/%04d %02d:%02d:%02d", in[0],
                    in[1], in[2], in[3], in[4], in[5]);
}

extern "C" int UseMakeFileNameTimeString(const struct tm *tm, char *buf)
{
    if (tm == nullptr || buf == nullptr)
        return 0;
    // Zero-padded fields from year down to second make names sort by time: 2024/03/05 07:08:09
    // becomes 20240305070809.
    return snprintf(buf, QVA_FILENAME_TIME_SIZE, "%04d%02d%02d%02d%02d%02d", tm->tm_year + 1900,
                    tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
}

extern "C" void qva_debug_print_time(time_t when, const char *label)
{
    struct tm tm;
    if (gmtime_r(&when, &tm) == nullptr)
        return;
    printf("[%s] %04d/%02d/%02d %02d/%02d/%02d", label ? label : " ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    printf("\n");
}

extern "C" void DebugGMTimeStructure(const struct tm *tm, const char *label)
{
    if (tm == nullptr)
        return;
    // Without a label the brackets are dropped too, which is the form PrintTimes uses.
    if (label != nullptr)
        printf("[%s] %04d/%02d/%02d %02d/%02d/%02d\n", label, tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
               tm->tm_hour, tm->tm_min, tm->tm_sec);
    else
        printf("%04d/%02d/%02d %02d/%02d/%02d\n", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour,
               tm->tm_min, tm->tm_sec);
}

extern "C" void PrintTime(time_t when, const char *label)
{
    struct tm tm;
    if (gmtime_r(&when, &tm) != nullptr)
        DebugGMTimeStructure(&tm, label);
}

extern "C" void PrintTimes(const time_t *list, int count)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < count; i++)
        PrintTime(list[i], nullptr);
}
