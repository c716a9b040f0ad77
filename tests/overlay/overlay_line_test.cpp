// The overlay line of each edition (every value held to its field's width),
// the time text, the font's glyphs and the drawing into the strip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "encoder_overlay.h"

namespace {

#if MOBREC_EDITION_QLT580
const std::string kProduct = "QUORVANE QLT580";
#else
const std::string kProduct = "Zentro Varlo260";
#endif
const std::string kBlanks(21, ' ');
const char *const kTime = "20270102-07h37m01s";

OVERLAY_FIELDS fields(int model, int country, int major, int minor, double volt, int mic, int channel)
{
    OVERLAY_FIELDS f{};
    f.model = model;
    f.country = country;
    f.major = major;
    f.minor = minor;
    f.voltage = volt;
    f.micOn = mic;
    f.channel = channel;
    return f;
}

struct LineCase {
    const char *what;
    OVERLAY_FIELDS f;
    int fixed, speed;
    const char *tail;   // after the blanks and the product text
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

const LineCase kLines[] = {
    {"no fix", fields(2, 3, 3, 14, 12.0, 1, 1), 0, 88, " v2.33.014  20270102-07h37m01s ---km/h 12.0V MIC ON CH2"},
    {"fix, 7 km/h", fields(2, 3, 3, 14, 12.0, 1, 1), 1, 7, " v2.33.014  20270102-07h37m01s 007km/h 12.0V MIC ON CH2"},
    {"fix, 0 km/h", fields(2, 3, 3, 14, 12.0, 1, 1), 1, 0, " v2.33.014  20270102-07h37m01s 000km/h 12.0V MIC ON CH2"},
    {"speed over three digits", fields(2, 3, 3, 14, 12.0, 1, 1), 1, 1234,
     " v2.33.014  20270102-07h37m01s 999km/h 12.0V MIC ON CH2"},
    {"negative speed", fields(2, 3, 3, 14, 12.0, 1, 1), 1, -5,
     " v2.33.014  20270102-07h37m01s 000km/h 12.0V MIC ON CH2"},
    {"mic off, one camera", fields(1, 0, 0, 7, 13.8, 0, 0), 0, 0,
     " v1.00.007  20270102-07h37m01s ---km/h 13.8V MIC OFF CH1"},
    {"any channel but 0 is two", fields(1, 0, 0, 7, 13.8, 5, -1), 0, 0,
     " v1.00.007  20270102-07h37m01s ---km/h 13.8V MIC ON CH2"},
    {"version digits held to one digit", fields(12, -3, 10, 999, 12.0, 1, 1), 0, 0,
     " v9.09.999  20270102-07h37m01s ---km/h 12.0V MIC ON CH2"},
    {"minor held to three digits", fields(2, 3, 3, 123456, 12.0, 1, 1), 0, 0,
     " v2.33.999  20270102-07h37m01s ---km/h 12.0V MIC ON CH2"},
    {"negative minor", fields(2, 3, 3, -1, 12.0, 1, 1), 0, 0,
     " v2.33.000  20270102-07h37m01s ---km/h 12.0V MIC ON CH2"},
    {"low voltage keeps its digit", fields(2, 3, 3, 14, 5.0, 1, 1), 0, 0,
     " v2.33.014  20270102-07h37m01s ---km/h 5.0V MIC ON CH2"},
    {"voltage that would round to 100", fields(2, 3, 3, 14, 99.96, 1, 1), 0, 0,
     " v2.33.014  20270102-07h37m01s ---km/h 99.9V MIC ON CH2"},
    {"huge voltage", fields(2, 3, 3, 14, 1e300, 1, 1), 0, 0,
     " v2.33.014  20270102-07h37m01s ---km/h 99.9V MIC ON CH2"},
    {"negative voltage", fields(2, 3, 3, 14, -12.0, 1, 1), 0, 0,
     " v2.33.014  20270102-07h37m01s ---km/h 0.0V MIC ON CH2"},
    {"voltage not a number", fields(2, 3, 3, 14, kNaN, 1, 1), 0, 0,
     " v2.33.014  20270102-07h37m01s ---km/h 0.0V MIC ON CH2"},
    {"missing record: zeros", fields(0, 0, 0, 0, 0.0, 0, 0), 0, 0,
     " v0.00.000  20270102-07h37m01s ---km/h 0.0V MIC OFF CH1"},
};

class OverlayLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(OverlayLine, FormatsTheEditionsLine)
{
    const LineCase &c = GetParam();
    char buf[OVERLAY_TEXT_SIZE];
    const int n = overlay_format_line(buf, sizeof buf, &c.f, kTime, c.fixed, c.speed);
    const std::string want = kBlanks + kProduct + c.tail;
    EXPECT_EQ(std::string(buf), want);
    EXPECT_EQ(n, (int)want.size());
    // Every line fits the strip, 16 pixels a character.
    EXPECT_LE(want.size(), (size_t)(OVERLAY_STRIP_WIDTH / OVERLAY_GLYPH_SIZE));
}

INSTANTIATE_TEST_SUITE_P(Fields, OverlayLine, ::testing::ValuesIn(kLines), [](const auto &i) {
    std::string n = i.param.what;
    for (char &ch : n)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return n;
});

TEST(OverlayLineBounds, ASmallBufferGetsACutLine)
{
    OVERLAY_FIELDS f = fields(2, 3, 3, 14, 12.0, 1, 1);
    char buf[12];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(overlay_format_line(buf, sizeof buf, &f, kTime, 0, 0), 11);
    EXPECT_EQ(std::string(buf), std::string(11, ' '));
    // A missing time text leaves its place empty.
    char line[OVERLAY_TEXT_SIZE];
    overlay_format_line(line, sizeof line, &f, nullptr, 0, 0);
    EXPECT_NE(std::string(line).find("v2.33.014   ---km/h"), std::string::npos) << line;
}

// ------------------------------------------------------------ the time text

struct FixedClock {
    static inline timespec now{};
    static int gettime(clockid_t, timespec *ts)
    {
        *ts = now;
        return 0;
    }
};

TEST(OverlayTime, LocalTimeOfTheClockAndTheBufferRule)
{
    OVERLAY_TIMER_OPS o{};
    o.clock_gettime = FixedClock::gettime;
    overlay_set_timer_ops(&o);
    FixedClock::now = {1798875421, 999999999};   // 2027-01-02 07:37:01.999 UTC (TZ=UTC)
    char buf[32];
    ASSERT_NE(get_time_string(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "20270102-07h37m01s");
    // 18 bytes give a text, cut to the buffer (its terminator in the last byte).
    char exact[18];
    ASSERT_NE(get_time_string(exact, sizeof exact), nullptr);
    EXPECT_STREQ(exact, "20270102-07h37m01");
    char small[17];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(get_time_string(small, sizeof small), nullptr);
    EXPECT_EQ(small[0], '\0') << "cleared first";
    overlay_set_timer_ops(nullptr);
}

// ------------------------------------------------------------ the font

const uint8_t *glyph(int code)
{
    return overlayfont.data() + (size_t)(code - OVERLAY_FONT_FIRST) * OVERLAY_GLYPH_BYTES;
}

bool blank(const uint8_t *g)
{
    for (int i = 0; i < OVERLAY_GLYPH_BYTES; i++)
        if (g[i])
            return false;
    return true;
}

TEST(OverlayFont, EveryCharacterOfTheLinesHasItsOwnGlyph)
{
    // Both editions' product words, the version, time and unit texts.
    const std::string used = "Zentro Varlo260 QUORVANE QLT580 v0123456789.-hms ---km/h V MIC ON OFF CH1 CH2";
    std::set<char> chars(used.begin(), used.end());
    std::set<std::vector<uint8_t>> shapes;
    for (char c : chars) {
        const int code = overlay_glyph_code((unsigned char)c);
        ASSERT_GE(code, OVERLAY_FONT_FIRST) << "'" << c << "'";
        ASSERT_LE(code, OVERLAY_FONT_LAST) << "'" << c << "'";
        const uint8_t *g = glyph(code);
        if (c == ' ') {
            EXPECT_TRUE(blank(g));
            continue;
        }
        EXPECT_FALSE(blank(g)) << "'" << c << "' has no shape";
        EXPECT_TRUE(shapes.insert(std::vector<uint8_t>(g, g + OVERLAY_GLYPH_BYTES)).second)
            << "'" << c << "' looks like another character";
    }
}

TEST(OverlayFont, LowerCaseLettersLiveInTheSymbolSlots)
{
    const struct {
        char letter, slot;
    } kMapped[] = {{'d', '$'}, {'h', '@'}, {'i', '#'}, {'k', '>'}, {'l', '('},
                   {'m', '?'}, {'o', '!'}, {'s', ')'}, {'u', '_'}, {'v', '&'}};
    for (const auto &m : kMapped)
        EXPECT_EQ(overlay_glyph_code((unsigned char)m.letter), m.slot) << m.letter;
    // Upper case, digits and the range's symbols are their own codes.
    EXPECT_EQ(overlay_glyph_code('A'), 'A');
    EXPECT_EQ(overlay_glyph_code('9'), '9');
    EXPECT_EQ(overlay_glyph_code('_'), '_');
    // No glyph: control codes, letters of no slot, codes above 95.
    for (int c : std::initializer_list<int>{0, 1, 31, 'b', 'q', 'z', '`', '{', 127, 200, 255})
        EXPECT_EQ(overlay_glyph_code((unsigned char)c), -1) << c;
}

// ------------------------------------------------------------ drawing

// A strip with guard bytes behind it.
struct Strip {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(OVERLAY_STRIP_YUV + 64, 0xA5);
    uint8_t *data() { return bytes.data(); }
    uint8_t luma(int x, int y) const { return bytes[(size_t)y * OVERLAY_STRIP_WIDTH + x]; }
    int lit_in_cell(int k) const
    {
        int n = 0;
        for (int y = 0; y < OVERLAY_STRIP_HEIGHT; y++)
            for (int x = 16 * k; x < 16 * k + 16 && x < OVERLAY_STRIP_WIDTH; x++)
                n += luma(x, y) == 255;
        return n;
    }
};

TEST(OverlayDraw, GlyphPixelsLightTheLumaOfTheirCell)
{
    Strip s;
    overlay_clear_strip(s.data());
    EXPECT_EQ(overlay_draw_text(s.data(), "A1"), 2);
    for (int k = 0; k < 2; k++) {
        const uint8_t *g = glyph(k == 0 ? 'A' : '1');
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                const bool lit = g[y * 2 + x / 8] & (0x80 >> (x % 8));
                ASSERT_EQ(s.luma(16 * k + x, y), lit ? 255 : 0) << k << " " << x << "," << y;
            }
    }
    // Rows 16 to 29 stay dark, the chroma neutral, the guard untouched.
    for (int y = 16; y < OVERLAY_STRIP_HEIGHT; y++)
        for (int x = 0; x < OVERLAY_STRIP_WIDTH; x++)
            ASSERT_EQ(s.luma(x, y), 0);
    for (size_t i = OVERLAY_STRIP_LUMA; i < OVERLAY_STRIP_YUV; i++)
        ASSERT_EQ(s.bytes[i], 128) << i;
    for (size_t i = OVERLAY_STRIP_YUV; i < s.bytes.size(); i++)
        ASSERT_EQ(s.bytes[i], 0xA5) << i;
}

TEST(OverlayDraw, StopsAtTheStripsWidthAndSkipsCodesWithoutGlyph)
{
    Strip s;
    overlay_clear_strip(s.data());
    const std::string many(200, 'W');
    EXPECT_EQ(overlay_draw_text(s.data(), many.c_str()), OVERLAY_STRIP_WIDTH / 16);   // 112 characters
    EXPECT_GT(s.lit_in_cell(111), 0);
    for (size_t i = OVERLAY_STRIP_YUV; i < s.bytes.size(); i++)
        ASSERT_EQ(s.bytes[i], 0xA5) << "written past the strip";

    Strip t;
    overlay_clear_strip(t.data());
    EXPECT_EQ(overlay_draw_text(t.data(), "A\x01" "B{C\x7f" "D"), 7);
    for (int k : {0, 2, 4, 6})
        EXPECT_GT(t.lit_in_cell(k), 0) << k;
    for (int k : {1, 3, 5})
        EXPECT_EQ(t.lit_in_cell(k), 0) << "cell " << k << " has no glyph";
}

TEST(OverlayDraw, CopyBetweenPlanarImages)
{
    // A 4 x 4 rectangle of an 8 x 6 image into a 6 x 4 image at (2, 0).
    std::vector<uint8_t> src(8 * 6 * 3 / 2), dst(6 * 4 * 3 / 2, 0);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (uint8_t)i;
    yuv420_overlay_image(dst.data(), 6, 4, src.data(), 8, 6, 2, 2, 4, 4, 2, 0);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 6; x++)
            EXPECT_EQ(dst[y * 6 + x], x < 2 ? 0 : src[(y + 2) * 8 + (x - 2 + 2)]) << x << "," << y;
    // Chroma: 2 rows of 2 bytes per plane at (1, 0) from (1, 1).
    const uint8_t *su = src.data() + 48, *sv = su + 12;
    const uint8_t *du = dst.data() + 24, *dv = du + 6;
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++) {
            EXPECT_EQ(du[y * 3 + 1 + x], su[(y + 1) * 4 + 1 + x]);
            EXPECT_EQ(dv[y * 3 + 1 + x], sv[(y + 1) * 4 + 1 + x]);
        }
    EXPECT_EQ(du[0], 0);
}

TEST(OverlayGsensor, RawReadingInG)
{
    EXPECT_FLOAT_EQ(get_gsensor_float(1024), 0.0f);
    EXPECT_FLOAT_EQ(get_gsensor_float(1536), 1.0f);
    EXPECT_FLOAT_EQ(get_gsensor_float(512), -1.0f);
}

}  // namespace
