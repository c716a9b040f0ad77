// screen.h - the screen's pictures and counters (private to the layer).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disko/window.h"

namespace disko::detail {

struct Picture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;   // 0xAARRGGBB, rows top down
};

// A decoded picture (cached by file name), or null with *why.
std::shared_ptr<const Picture> load_picture(const std::string &file, std::string *why);

struct ScreenStats {
    uint64_t redraws = 0, rects = 0, pixels = 0;   // redraws that wrote something; rectangles; pixels written
};
ScreenStats screen_stats_locked();
// The whole screen changed (lock held).
void invalidate_all_locked();

}  // namespace disko::detail
