// png_writer.h - 8-bit RGB pictures to PNG files (libpng), and the
// displays' output files (binary PPM) read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kstandin::png {

// Writes w x h RGB rows; false with *err set on failure.
bool write_png(const std::string &path, const uint8_t *rgb, unsigned w, unsigned h, std::string *err);
// Reads a binary PPM ("P6", maxval 255).
bool read_ppm(const std::string &path, std::vector<uint8_t> *rgb, unsigned *w, unsigned *h, std::string *err);
// A planar YUV 4:2:0 picture as RGB rows (BT.601, limited range).
std::vector<uint8_t> yuv420_to_rgb(const uint8_t *yuv, unsigned w, unsigned h);

}  // namespace kstandin::png
