// Time helpers: sleep, differences, and the text conversions checked
// against GNU date (UTC).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qva_time.h"

namespace {

// The conversions read seconds as local time: the tests run in UTC.
const bool utc = [] {
    // This runs during static initialisation, before gtest starts any test; tzset() makes the C
    // library take up the new zone.
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

// Runs GNU date (no shell) and returns its output without the line end.
std::string gnu_date(const std::vector<std::string> &args)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        // The write end becomes the child's standard output. Both original descriptors are then
        // closed, so the copy at 1 is the only one the child holds.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // The pointers refer to the strings in args, which stay in place until exec replaces the
        // process. The list must end with a null pointer.
        std::vector<char *> argv;
        static char name[] = "date";
        argv.push_back(name);
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        setenv("TZ", "UTC", 1);
        execvp("date", argv.data());
        // Reached only if execvp fails. The parent then reads no output, and the callers see an
        // empty string.
        _exit(127);
    }
    // The parent must give up its own write end, or read() would never report the end of the data
    // and the loop below would hang.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe could not
    // exit. The call also reaps the child.
    waitpid(pid, &status, 0);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// GNU date takes "@" plus a number as seconds since the epoch: when = 0 with "%Y" runs date -u -d
// @0 +%Y and gives 1970.
std::string date_of(time_t when, const char *format)
{
    return gnu_date({"-u", "-d", "@" + std::to_string(static_cast<long long>(when)), std::string("+") + format});
}

// Moments across the range: the epoch, a leap day, the round-trip day of
// the date-time readers, the 32-bit limit and beyond, before 1970.
const time_t kMoments[] = {0, 951782400 /* 2000-02-29 */, 1471946707 /* 2016-08-23 10:05:07 */,
                           1483228799 /* 2016-12-31 23:59:59 */, 2147483647, 4102444799LL, -86400 * 365LL};

TEST(QvaTime, DateTimeTextsMatchGnuDate)
{
    ASSERT_FALSE(date_of(0, "%Y").empty()) << "GNU date is needed";
    // The index is the type number: 0 puts the month first, 1 the year and 2 the day. The time
    // part is the same for all three.
    const char *formats[3] = {"%m/%d/%Y %H:%M:%S", "%Y/%m/%d %H:%M:%S", "%d/%m/%Y %H:%M:%S"};
    const char *date_formats[3] = {"%m/%d/%Y", "%Y/%m/%d", "%d/%m/%Y"};
    for (time_t when : kMoments) {
        for (int type = 0; type < 3; type++) {
            char buf[QVA_DATETIME_TEXT_SIZE];
            // The count leaves out the terminator: 10 characters of date, a space and 8 of time
            // make 19.
            EXPECT_EQ(ConvertTime_tToDateTimeString(when, buf, type), 19);
            EXPECT_EQ(std::string(buf), date_of(when, formats[type])) << when << " type " << type;
            char date[QVA_DATE_TEXT_SIZE];
            EXPECT_EQ(ConvertTime_tToDateString(when, date, type), 10);
            EXPECT_EQ(std::string(date), date_of(when, date_formats[type])) << when << " type " << type;
        }
        struct tm tm;
        // UTC fields suit this comparison because the process runs with TZ set to UTC, where local
        // and UTC time agree.
        gmtime_r(&when, &tm);
        char name[QVA_FILENAME_TIME_SIZE];
        UseMakeFileNameTimeString(&tm, name);
        // Fourteen digits without separators: 2016-08-23 10:05:07 becomes 20160823100507.
        EXPECT_EQ(std::string(name), date_of(when, "%Y%m%d%H%M%S")) << when;
    }
}

TEST(QvaTime, DateTimeTextsReadBackToGnuDateSeconds)
{
    for (time_t when : kMoments) {
        for (int type = 0; type < 3; type++) {
            char buf[QVA_DATETIME_TEXT_SIZE];
            ConvertTime_tToDateTimeString(when, buf, type);
            time_t back = 0;
            // The reader has to be given the type the text was written with, since the text does
            // not carry it.
            ASSERT_EQ(ConvertDateTimeStringToTime_t(buf, &back, type), 0);
            EXPECT_EQ(back, when) << buf << " type " << type;
        }
        // And GNU date's reading of the ISO form gives the same seconds.
        const std::string iso = date_of(when, "%Y-%m-%d %H:%M:%S");
        char buf[QVA_DATETIME_TEXT_SIZE];
        ConvertTime_tToDateTimeString(when, buf, 1);
        time_t ours = 0;
        ConvertDateTimeStringToTime_t(buf, &ours, 1);
        // Both sides are compared as decimal text, which spares parsing date's output and works
        // for the negative moment too.
        EXPECT_EQ(std::to_string(static_cast<long long>(ours)), gnu_date({"-u", "-d", iso, "+%s"}));
    }
}

TEST(QvaTime, TypeOneRoundTripThroughBrokenDownTime)
{
    struct tm tm;
    // Filled with a pattern so that the zeros checked below must have been written by the reader.
    memset(&tm, 0x55, sizeof tm);
    ASSERT_EQ(ConvertDateTimeStringToStructTm("2016/08/23 10:05:07", &tm, 1), 0);
    // struct tm counts years from 1900 and months from 0, so 2016 becomes 116 and August becomes
    // 7.
    EXPECT_EQ(tm.tm_year, 116);
    EXPECT_EQ(tm.tm_mon, 7);
    EXPECT_EQ(tm.tm_mday, 23);
    EXPECT_EQ(tm.tm_hour, 10);
    EXPECT_EQ(tm.tm_min, 5);
    EXPECT_EQ(tm.tm_sec, 7);
    // The reader does not work out the calendar fields: this date was a Tuesday, which would be 2,
    // and day 235 of the year. Code that needs them must normalise the structure itself, for
    // example with mktime.
    EXPECT_EQ(tm.tm_wday, 0);   // the other fields are zero
    EXPECT_EQ(tm.tm_yday, 0);
    EXPECT_EQ(tm.tm_isdst, 0);
    char buf[QVA_DATETIME_TEXT_SIZE];
    ConvertStructTmToDateTimeString(&tm, buf, 1);
    EXPECT_STREQ(buf, "2016/08/23 10:05:07");
}

// The same day is written in three orders. The year stands at offset 6, 0 and 6 for types 0, 1 and
// 2, and the month at 0, 5 and 3.
TEST(QvaTime, ReadersTakeTheirTypesFixedPositions)
{
    struct Case {
        const char *text;
        int type, year, month, day;
    } cases[] = {
        {"08/23/2016 10:05:07", 0, 2016, 8, 23},
        {"2016/08/23 10:05:07", 1, 2016, 8, 23},
        {"23/08/2016 10:05:07", 2, 2016, 8, 23},
    };
    for (const Case &c : cases) {
        struct tm tm;
        ASSERT_EQ(ConvertDateTimeStringToStructTm(c.text, &tm, c.type), 0);
        EXPECT_EQ(tm.tm_year + 1900, c.year) << c.text;
        EXPECT_EQ(tm.tm_mon + 1, c.month) << c.text;
        EXPECT_EQ(tm.tm_mday, c.day) << c.text;
        // Packs the time into one number: 10 * 10000 + 5 * 100 + 7 = 100507.
        EXPECT_EQ(tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec, 100507) << c.text;
    }
}

TEST(QvaTime, ShortTextsAreRefusedBeforeAnyRead)
{
    // Each is one character short of the last fixed position (or empty).
    const char *texts[] = {"", "2016/08/23", "2016/08/23 10:05:0"};
    for (const char *text : texts) {
        // Exactly as long as the text: ASan sees any read past it.
        std::vector<char> exact(text, text + strlen(text) + 1);
        struct tm tm;
        // The fill pattern, the 99 and the sevens are sentinels. A refused text must leave the
        // caller's output as it was, so -1 has to be decided before anything is stored.
        memset(&tm, 0x11, sizeof tm);
        const struct tm before = tm;
        EXPECT_EQ(ConvertDateTimeStringToStructTm(exact.data(), &tm, 1), -1) << text;
        EXPECT_EQ(memcmp(&tm, &before, sizeof tm), 0) << text;
        time_t when = 99;
        EXPECT_EQ(ConvertDateTimeStringToTime_t(exact.data(), &when, 0), -1) << text;
        EXPECT_EQ(when, 99);
        int six[6] = {7, 7, 7, 7, 7, 7};
        EXPECT_EQ(ConvertDateTimeStrToPartInteger(exact.data(), six, 1), -1) << text;
        EXPECT_EQ(six[0], 7);
    }
    struct tm tm;
    EXPECT_EQ(ConvertDateTimeStringToStructTm(nullptr, &tm, 1), -1);
}

TEST(QvaTime, UnknownTypeLeavesTheDateAndWritesNothing)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = 99;
    tm.tm_mon = 3;
    tm.tm_mday = 4;
    // Type 3 has no date layout, so the letters are never parsed and the caller's date fields
    // survive. The time sits at the same offsets for all types and is still read; the result is 0,
    // not an error.
    ASSERT_EQ(ConvertDateTimeStringToStructTm("xx/yy/zzzz 21:22:23", &tm, 3), 0);
    EXPECT_EQ(tm.tm_year, 99);
    EXPECT_EQ(tm.tm_mon, 3);
    EXPECT_EQ(tm.tm_mday, 4);
    EXPECT_EQ(tm.tm_hour, 21);
    EXPECT_EQ(tm.tm_min, 22);
    EXPECT_EQ(tm.tm_sec, 23);

    char buf[QVA_PART_TEXT_SIZE];
    memset(buf, '#', sizeof buf);
    // For an unknown type the writers return 0 and do not even store a terminator, so a caller
    // must check the result before using the buffer as text.
    EXPECT_EQ(ConvertStructTmToDateTimeString(&tm, buf, 3), 0);
    EXPECT_EQ(ConvertStructTmToDateString(&tm, buf, -1), 0);
    EXPECT_EQ(ConvertStructTmToPartString(&tm, buf, 7), 0);
    for (char ch : buf)
        EXPECT_EQ(ch, '#');
}

TEST(QvaTime, PartTextSlots)
{
    const time_t when = 1471946707;   // 2016-08-23 10:05:07
    struct Case {
        int type;
        const char *d0, *d1, *d2;
    } cases[] = {{0, "08", "23", "2016"}, {1, "2016", "08", "23"}, {2, "23", "08", "2016"}};
    for (const Case &c : cases) {
        char buf[QVA_PART_TEXT_SIZE];
        memset(buf, '#', sizeof buf);
        ASSERT_EQ(ConvertTime_tToPartString(when, buf, c.type), QVA_PART_TEXT_SIZE);
        const char *slots[6] = {c.d0, c.d1, c.d2, "10", "05", "07"};
        // The slots start every five bytes, enough for four digits and a terminator. Because
        // expected is zero-filled, the check also covers the unused bytes: "08" must be followed
        // by three zeros, with no '#' left.
        for (int i = 0; i < 6; i++) {
            char expected[5] = {};
            memcpy(expected, slots[i], strlen(slots[i]));
            EXPECT_EQ(memcmp(buf + i * 5, expected, 5), 0) << "type " << c.type << " slot " << i;
        }
        time_t back = 0;
        ASSERT_EQ(ConvertPartStringToTime_t(buf, &back, c.type), 0);
        EXPECT_EQ(back, when) << c.type;
        struct tm tm;
        // The route through struct tm must rebuild the whole buffer byte for byte, padding
        // included.
        ConvertPartStringToStructTm(buf, &tm, c.type);
        char again[QVA_PART_TEXT_SIZE];
        ConvertStructTmToPartString(&tm, again, c.type);
        EXPECT_EQ(memcmp(again, buf, sizeof buf), 0) << c.type;
    }
}

TEST(QvaTime, SixIntegersInTextOrder)
{
    // The six numbers keep the order of the text and their everyday values: August is 8 and the
    // year is 2016, unlike in struct tm.
    struct Case {
        const char *text;
        int flag;
        int six[6];
    } cases[] = {
        {"2016/08/23 10:05:07", 1, {2016, 8, 23, 10, 5, 7}},
        {"08/23/2016 10:05:07", 0, {8, 23, 2016, 10, 5, 7}},
        {"23/08/2016 23:59:58", 2, {23, 8, 2016, 23, 59, 58}},
    };
    for (const Case &c : cases) {
        int six[6] = {};
        ASSERT_EQ(ConvertDateTimeStrToPartInteger(c.text, six, c.flag), 0);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(six[i], c.six[i]) << c.text << " " << i;
        char back[QVA_DATETIME_TEXT_SIZE];
        // The way back must restore the leading zeros, so 5 and 7 become "05" and "07" again.
        ConvertPartIntegerToDateTimeStr(six, back, c.flag);
        EXPECT_STREQ(back, c.text);
    }
}

TEST(QvaTime, WritersStayInTheirBuffers)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = 123456;   // a year of six digits
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    char buf[QVA_DATETIME_TEXT_SIZE + 4];
    memset(buf, '#', sizeof buf);
    ConvertStructTmToDateTimeString(&tm, buf, 1);
    // 123456 + 1900 = 125356, so the full text would have 21 characters. It is cut to 19, and the
    // '#' bytes behind the buffer show that nothing ran over.
    EXPECT_EQ(strlen(buf), 19u);
    EXPECT_EQ(memcmp(buf + QVA_DATETIME_TEXT_SIZE, "####", 4), 0);
    char part[QVA_PART_TEXT_SIZE + 4];
    memset(part, '#', sizeof part);
    ConvertStructTmToPartString(&tm, part, 1);
    // The slot keeps the first four digits of 125356, not the last four.
    EXPECT_EQ(memcmp(part, "1253", 4), 0);   // cut to its slot
    EXPECT_EQ(part[4], '\0');
    EXPECT_EQ(memcmp(part + QVA_PART_TEXT_SIZE, "####", 4), 0);
}

TEST(QvaTime, MonthNamesAreExact)
{
    // Results run from 1 to 12, so they need one subtracted before going into tm_mon. The match is
    // case-sensitive, and -1 stands for anything else, null included.
    const char *names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(qva_get_month_str(names[i]), i + 1) << names[i];
    for (const char *bad : {"jan", "JAN", "dec", "Ja", "", "Foo"})
        EXPECT_EQ(qva_get_month_str(bad), -1) << bad;
    EXPECT_EQ(qva_get_month_str(nullptr), -1);
}

TEST(QvaTime, StrToIntTakesAtMostFourCharacters)
{
    // Reading stops at the first of four limits: len ("12" with 1 gives 1), four characters
    // ("20169" gives 2016), the end of the text, or a non-digit ("1x3" gives 1). Having no digits
    // gives 0, which cannot be told apart from a real zero.
    struct Case {
        const char *src;
        int len, value;
    } cases[] = {{"2016", 4, 2016}, {"20169", 5, 2016}, {"08", 2, 8}, {"12", 1, 1},
                 {"7", 4, 7}, {"", 2, 0}, {"99", 0, 0}, {"1x3", 3, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(convert_str2int(c.src, c.len), c.value) << c.src << " " << c.len;
}

TEST(QvaTime, Differences)
{
    // The result is the second time minus the first: 2 s - 800000 us = 1200000 us, or 1200 ms. The
    // microsecond part alone is negative and must borrow from the seconds; swapping the arguments
    // flips the sign.
    struct timeval a = {100, 900000}, b = {102, 100000};
    EXPECT_EQ(qva_tv_sub_msec(a, b), 1200);
    EXPECT_EQ(qva_tv_sub_usec(a, b), 1200000);
    EXPECT_EQ(qva_tv_sub_msec(b, a), -1200);
    // The same borrow in nanoseconds: 2000000000 - 999998000 = 1000002000. A 32-bit result can
    // hold differences up to about 4.29 seconds.
    struct timespec pair[2] = {{5, 999999000}, {7, 1000}};
    uint32_t ns = 0;
    qva_get_myclock(pair, &ns);
    EXPECT_EQ(ns, 1000002000u);
    struct timeval now;
    ASSERT_EQ(qva_get_current_time(&now), 0);
    // The two readings are taken one after the other, so the second may change between them.
    EXPECT_LE(std::llabs(qva_get_current_time_sec() - now.tv_sec), 1);
}

TEST(QvaTime, MsleepSleepsItsMilliseconds)
{
    using clock = std::chrono::steady_clock;
    // 1500 ms goes past one second, where a sleep call taking seconds and a fraction needs the two
    // split. The lower bound is strict, while the upper one allows 500 ms for a busy machine.
    for (unsigned ms : {0u, 20u, 1500u}) {
        const auto t0 = clock::now();
        EXPECT_EQ(msleep(ms), 0);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
        EXPECT_GE(took, static_cast<long>(ms)) << ms;
        EXPECT_LT(took, static_cast<long>(ms) + 500) << ms;
    }
}

TEST(QvaTime, PrintedTimes)
{
    struct tm tm;
    const time_t when = 1471946707;
    gmtime_r(&when, &tm);
    // These printers separate the time with slashes as well: 2016/08/23 10/05/07.
    const std::string stamp = date_of(when, "%Y/%m/%d %H/%M/%S");
    ::testing::internal::CaptureStdout();
    qva_debug_print_time(when, "boot");
    // A null label still prints brackets around a space here, while DebugGMTimeStructure leaves
    // them out altogether.
    qva_debug_print_time(when, nullptr);
    DebugGMTimeStructure(&tm, "gps");
    DebugGMTimeStructure(&tm, nullptr);
    const time_t list[2] = {0, when};
    PrintTimes(list, 2);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[boot] " + stamp + "\n[ ] " + stamp + "\n[gps] " + stamp + "\n" + stamp + "\n" +
                  date_of(0, "%Y/%m/%d %H/%M/%S") + "\n" + stamp + "\n");
}

}  // namespace
