// overlay_strip.h - the overlay line read back from a recording: the strip
// rows of every front video frame as ffmpeg decodes them, and the text read
// off them with the recorder's own font.  Shared by the whole-recorder tests
// that check what the line shows.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avi_test_util.h"
#include "encoder_overlay.h"

namespace overlaystrip {

// Reads the text of a strip's rows 0-15 (16 x 16 cells) back with the font:
// each cell is the glyph nearest to it, a dark cell a blank.
constexpr int kRows = OVERLAY_GLYPH_SIZE;
constexpr int kCells = OVERLAY_STRIP_WIDTH / OVERLAY_GLYPH_SIZE;

struct Reader {
    std::vector<char> chars;
    std::vector<std::vector<bool>> shapes;

    Reader()
    {
        const std::string alphabet = "ZentroVarlo260QUORVANELT580v0123456789.-hms/kmVMICONFH";
        std::set<char> seen;
        for (char c : alphabet) {
            if (!seen.insert(c).second)
                continue;
            const int code = overlay_glyph_code((unsigned char)c);
            const uint8_t *g = overlayfont.data() + (size_t)(code - OVERLAY_FONT_FIRST) * OVERLAY_GLYPH_BYTES;
            std::vector<bool> bits(256);
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++)
                    bits[y * 16 + x] = g[y * 2 + x / 8] & (0x80 >> (x % 8));
            chars.push_back(c);
            shapes.push_back(bits);
        }
    }

    // luma: kRows rows of OVERLAY_STRIP_WIDTH bytes.
    std::string read(const uint8_t *luma) const
    {
        std::string text;
        for (int k = 0; k < kCells; k++) {
            std::vector<bool> cell(256);
            int lit = 0;
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++)
                    lit += cell[y * 16 + x] = luma[y * OVERLAY_STRIP_WIDTH + 16 * k + x] > 128;
            if (lit == 0) {
                text += ' ';
                continue;
            }
            size_t best = 0;
            int best_d = 1 << 30;
            for (size_t i = 0; i < shapes.size(); i++) {
                int d = 0;
                for (int p = 0; p < 256; p++)
                    d += cell[p] != shapes[i][p];
                if (d < best_d) {
                    best_d = d;
                    best = i;
                }
            }
            text += best_d <= 16 ? chars[best] : '?';
        }
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return text;
    }
};

// The strip rows of every video frame of a recording, as ffmpeg decodes them.
inline std::vector<std::vector<uint8_t>> strip_rows(const std::string &file, int picture_height)
{
    const int y = picture_height - OVERLAY_STRIP_Y_FROM_BOTTOM;
    const std::string crop = "crop=" + std::to_string(OVERLAY_STRIP_WIDTH) + ":" + std::to_string(kRows) + ":" +
                             std::to_string(OVERLAY_STRIP_X) + ":" + std::to_string(y) + ",format=gray";
    // Every decoded frame once: raw output would otherwise be made constant
    // in rate, a frame repeated or dropped where the stamps leave a gap.
    avitest::RunResult r = avitest::run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:v:0", "-vf", crop,
                                         "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t frame = (size_t)OVERLAY_STRIP_WIDTH * kRows;
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + frame <= r.out.size(); at += frame)
        frames.emplace_back(r.out.begin() + (long)at, r.out.begin() + (long)(at + frame));
    return frames;
}

}  // namespace overlaystrip
