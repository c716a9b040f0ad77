/*
 * Moves pictures between files and tightly packed RGB rows, three bytes a pixel from the top down.
 * The PPM reader and the YUV converter both produce that layout, and the PNG writer takes it, so
 * either result can be passed straight on. File functions return false with a message in *err,
 * which must not be null.
 */
#include "png_writer.h"

#include <png.h>

#include <cstdio>
#include <cstring>

namespace kstandin::png {

bool write_png(const std::string &path, const uint8_t *rgb, unsigned w, unsigned h, std::string *err)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        *err = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        if (png)
            png_destroy_write_struct(&png, nullptr);
        fclose(f);
        *err = "libpng: out of memory";
        return false;
    }
    // libpng reports errors by jumping back here, so this must precede the write calls; it is the
    // one cleanup path for them.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        *err = "libpng: write of " + path + " failed";
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned y = 0; y < h; y++)
        png_write_row(png, const_cast<png_bytep>(rgb + (size_t)y * w * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only now, so a full disk can show up first here.
    if (fclose(f) != 0) {
        *err = "cannot write " + path;
        return false;
    }
    return true;
}

bool read_ppm(const std::string &path, std::vector<uint8_t> *rgb, unsigned *w, unsigned *h, std::string *err)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        *err = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    unsigned maxval = 0;
    char magic[3] = {};
    // The fgetc consumes the single whitespace byte after maxval, leaving the file at the first
    // pixel. The 8192 limits cap the buffer at 201326592 bytes.
    bool ok = fscanf(f, "%2s %u %u %u", magic, w, h, &maxval) == 4 && strcmp(magic, "P6") == 0 && maxval == 255 &&
              *w > 0 && *h > 0 && *w <= 8192 && *h <= 8192 && fgetc(f) != EOF;
    if (ok) {
        rgb->resize((size_t)*w * *h * 3);
        ok = fread(rgb->data(), 1, rgb->size(), f) == rgb->size();
    }
    fclose(f);
    if (!ok)
        *err = path + " is not a binary PPM picture";
    return ok;
}

std::vector<uint8_t> yuv420_to_rgb(const uint8_t *yuv, unsigned w, unsigned h)
{
    std::vector<uint8_t> out((size_t)w * h * 3);
    const uint8_t *u = yuv + (size_t)w * h, *v = u + (size_t)w * h / 4;
    auto clamp = [](int x) { return (uint8_t)(x < 0 ? 0 : x > 255 ? 255 : x); };
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            // Each 2x2 block shares one chroma sample: with w = 4, pixel (3, 2) uses index 1 * 2 +
            // 1 = 3.
            size_t c = (size_t)(y / 2) * (w / 2) + x / 2;
            int C = yuv[(size_t)y * w + x] - 16, D = u[c] - 128, E = v[c] - 128;
            uint8_t *o = &out[((size_t)y * w + x) * 3];
            // Factors are scaled by 256, and 128 rounds. White, Y = 235 with neutral chroma, gives
            // (298 * 219 + 128) >> 8 = 255.
            o[0] = clamp((298 * C + 409 * E + 128) >> 8);
            o[1] = clamp((298 * C - 100 * D - 208 * E + 128) >> 8);
            o[2] = clamp((298 * C + 516 * D + 128) >> 8);
        }
    return out;
}

}  // namespace kstandin::png
