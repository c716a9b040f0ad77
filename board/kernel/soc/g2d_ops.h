// g2d_ops.h - the 2D engine's work on one plane, apart from its request
// handling (so that tests can hold it against the rule).
#pragma once

#include <cstdint>

namespace kstandin::socimpl {

// The window (cx, cy, cw, ch) of a sw-wide picture into a dw-wide picture
// at (ox, oy), flipped or turned by the operation op (G2D_* of soc/g2d.h);
// bpp 1 or 2 bytes a pixel.  Source and target may be the same memory.
void g2d_turn_plane(const uint8_t *src, unsigned sw, unsigned cx, unsigned cy, unsigned cw, unsigned ch,
                    uint8_t *dst, unsigned dw, unsigned ox, unsigned oy, unsigned op, unsigned bpp);

}  // namespace kstandin::socimpl
