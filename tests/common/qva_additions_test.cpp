// The common library's string, allocation, date and miscellaneous helpers
// (the bring-up tool's additions).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board_testing.h"
#include "qva_datetime.h"
#include "qva_misc.h"
#include "qva_string.h"

using ::testing::HasSubstr;

namespace {

TEST(QvaString, FieldsBetweenSeparators)
{
    struct Case {
        int n;
        int result;
        const char *field;
    };
    const Case cases[] = {{1, 1, "a"}, {2, 1, "b"}, {3, 0, ""}, {4, 1, "c"}, {5, -3, nullptr}};
    const char *text = "a,b,,c\r\n";
    for (const Case &c : cases) {
        char out[16];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(qva_get_field(text, (int)strlen(text), c.n, out, sizeof out, ","), c.result) << c.n;
        if (c.field) {
            EXPECT_STREQ(out, c.field) << c.n;
        }
    }
    char small[3];
    EXPECT_EQ(qva_get_field("alpha,b", 7, 1, small, sizeof small, ","), -2);
    EXPECT_EQ(qva_get_field("ab", 2, 1, small, sizeof small, ","), -1) << "a length under 3";
    EXPECT_EQ(qva_get_field(nullptr, 5, 1, small, sizeof small, ","), -1);
    EXPECT_EQ(qva_get_field("a,b,c", 5, 0, small, sizeof small, ","), -1);
}

TEST(QvaString, CopiesTrimsStripsAndFormats)
{
    char dst[6];
    qva_strlcpy(dst, "abcdefgh", sizeof dst);
    EXPECT_STREQ(dst, "abcde");
    qva_strlcpy(dst, nullptr, sizeof dst);
    EXPECT_STREQ(dst, "abcde");
    EXPECT_STREQ(qva_trim_line("line one\r\nnext"), "line one");
    EXPECT_STREQ(qva_trim_line(nullptr), "");
    char s[] = " a b\nc ";
    EXPECT_EQ(qva_strip_spaces(s), 0);
    EXPECT_STREQ(s, "abc");
    char empty[] = "";
    EXPECT_EQ(qva_strip_spaces(empty), -1);
    EXPECT_STREQ(qva_null_str(nullptr), "(NULL)");
    char up[] = "MiXeD";
    qva_strlower(up);
    EXPECT_STREQ(up, "mixed");
    qva_strupper(up);
    EXPECT_STREQ(up, "MIXED");
    EXPECT_STREQ(qva_strcasestr("Find The NEEDLE here", "needle"), "NEEDLE here");
    EXPECT_EQ(qva_strcasestr("abc", "x"), nullptr);
    setlocale(LC_NUMERIC, "C");   // no thousands separator
    EXPECT_STREQ(qva_format_number(1234567), "1,234,567");
    EXPECT_STREQ(qva_format_number(0), "0");
    EXPECT_STREQ(qva_format_number(999), "999");
    errno = ENOENT;
    EXPECT_THAT(qva_strerror(), HasSubstr("(2) "));
}

TEST(QvaString, HexdumpBreaksAfterSixteenAndPausesAfterEight)
{
    unsigned char data[20];
    for (int i = 0; i < 20; i++)
        data[i] = (unsigned char)i;
    testing::internal::CaptureStdout();
    qva_hexdump("buf", data, sizeof data);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "buf: [00 01 02 03 04 05 06 07 , 08 09 0a 0b 0c 0d 0e 0f \n"
              "      10 11 12 13 ]\n");
}

std::string g_reported;
void catch_report(const char *m) { g_reported = m; }

TEST(QvaString, AllocationsReportTheirFailureAndANullDupEnds)
{
    void *p = xmalloc(0);
    ASSERT_NE(p, nullptr);
    p = xrealloc(p, 0);
    ASSERT_NE(p, nullptr);
    xfree(p);
    xfree(nullptr);
    unsigned char *z = static_cast<unsigned char *>(xcalloc(0, 0));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z[0], 0);
    xfree(z);
    qva_set_error_callback(catch_report);
    EXPECT_EQ(xmalloc((size_t)-1 / 2), nullptr);
    EXPECT_THAT(g_reported, HasSubstr("xmalloc: Unable to allocate"));
    qva_set_error_callback(nullptr);
    char *d = xstrdup("copy");
    EXPECT_STREQ(d, "copy");
    xfree(d);
    EXPECT_EXIT(xstrdup(nullptr), ::testing::ExitedWithCode(1), "");
}

TEST(QvaDatetime, CtimeTextsBcdRecordsAndMidnight)
{
    struct tm tm;
    ASSERT_EQ(qva_parse_ctime("Wed Jun  3 21:49:08 1993", &tm), 0);
    EXPECT_EQ(tm.tm_mday, 3);
    EXPECT_EQ(tm.tm_mon, 5);
    EXPECT_EQ(tm.tm_year, 93);
    EXPECT_EQ(tm.tm_hour, 21);
    EXPECT_EQ(tm.tm_min, 49);
    EXPECT_EQ(tm.tm_sec, 8);
    EXPECT_EQ(qva_parse_ctime("Wed Xyz 3 21:49:08 1993", &tm), -1);
    EXPECT_EQ(qva_parse_ctime("Wed Jun", &tm), -1);

    const unsigned char bcd[8] = {0x08, 0x49, 0x21, 0x30, 0, 0x06, 0x93, 0};
    char buf[20];
    EXPECT_EQ(ConvertBcdToDateTimeStr(bcd, buf, 1), 19);
    EXPECT_STREQ(buf, "2093/06/30 21:49:08");
    ConvertBcdToDateTimeStr(bcd, buf, 0);
    EXPECT_STREQ(buf, "06/30/2093 21:49:08");
    ConvertBcdToDateTimeStr(bcd, buf, 2);
    EXPECT_STREQ(buf, "30/06/2093 21:49:08");
    EXPECT_EQ(ConvertBcdToDateTimeStr(bcd, buf, 3), 0);
    const unsigned char junk[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ConvertBcdToDateTimeStr(junk, buf, 1), 19) << "never more than the buffer";

    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(qva_get_midnight(1700000000), 1699920000);   // 2023-11-14 22:13:20 -> 00:00:00
    EXPECT_EQ(strlen(qva_get_time_text()), 17u);
}

TEST(QvaMisc, FirmwareVersionsAreKeptInTenByteRecords)
{
    board::testing::ScratchRoot root;
    root.write_file("/etc/.keep", "");
    ASSERT_EQ(qva_write_fw_versions(1, 2030405, 7, 9999999), 1);
    const std::string file = root.read_file("/etc/firmware.ver");
    EXPECT_EQ(file, "0,0000001\n1,2030405\n2,0000007\n3,9999999\n");
    EXPECT_EQ(file.size(), 40u) << "all four records written";
    long v = 0;
    EXPECT_EQ(qva_get_fw_version(QVA_FW_KERNEL, &v), 1);
    EXPECT_EQ(v, 2030405);
    EXPECT_EQ(qva_get_fw_version(4, &v), 0);
    ASSERT_EQ(qva_set_fw_version(QVA_FW_RAMDISK, 123), 1);
    long b = -1, k = -1, r = -1, c = -1;
    qva_get_fw_versions(&b, &k, &r, &c);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(k, 2030405);
    EXPECT_EQ(r, 123);
    EXPECT_EQ(c, 9999999);

    root.write_file("/etc/init.d/rc.sysinit", "#!/bin/sh\necho \"=====================Ramdisk V1.2.3.4 \"\n");
    char ver[64];
    ASSERT_EQ(qva_get_ramdisk_version(ver, sizeof ver), 0);
    EXPECT_STREQ(ver, "Ramdisk V1.2.3.4 \"\n") << "from the 28th character, never past the line";
    char tiny[4];
    ASSERT_EQ(qva_get_ramdisk_version(tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "Ram");
}

TEST(QvaMisc, VersionTextsAndSmallNumbers)
{
    char name[32], version[32], date[32], banner[32];
    qva_get_lib_version(name, version, date, banner);
    EXPECT_STREQ(name, "libQvApi");
    EXPECT_STREQ(version, "1.0.5");
    EXPECT_STREQ(date, "20091224");
    EXPECT_STREQ(banner, "Tarmixon_Common_API_library");
    EXPECT_EQ(qva_float_exponent(0x3F800000u), 0);    // 1.0
    EXPECT_EQ(qva_float_exponent(0x41200000u), 3);    // 10.0
    EXPECT_EQ(qva_float_exponent(0xBF800000u), 0) << "-1.0: the sign is no part of the exponent";
    int ma, mi, re, bu;
    ASSERT_EQ(qva_version_fields("TRS77", "TRS77_0102_3_0456", &ma, &mi, &re, &bu), 1);
    EXPECT_EQ(ma, 1);
    EXPECT_EQ(mi, 2);
    EXPECT_EQ(re, 3);
    EXPECT_EQ(bu, 456);
    EXPECT_EQ(qva_version_fields("TRS78", "TRS77_0102_3_0456", &ma, &mi, &re, &bu), 0);
    EXPECT_EQ(qva_version_build("TRS77_01"), -1) << "too short";
}

}  // namespace
