// JPEG still pictures into planar YUV 4:2:0 (libjpeg).
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "board.h"
#include "playback_playutil.h"

namespace {

struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void error_exit(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->jump, 1);
}

// The largest picture decoded (the buffer is 3 bytes a pixel).
constexpr unsigned long kMaxPixels = 8192ul * 8192ul;

}  // namespace

unsigned char *read_JPEG_file(const char *filename, int *width, int *height)
{
    if (!filename)
        return nullptr;
    FILE *infile = fopen(board_path(filename), "rb");
    if (!infile) {
        fprintf(stderr, "can't open %s\n", filename);
        return nullptr;
    }
    jpeg_decompress_struct cinfo;
    ErrorManager jerr;
    // Set before the jump point: what the error path frees.
    unsigned char *volatile out = nullptr;
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = error_exit;
    if (setjmp(jerr.jump)) {
        jpeg_destroy_decompress(&cinfo);
        fclose(infile);
        free(out);
        return nullptr;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, infile);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&cinfo);
    const unsigned w = cinfo.output_width, h = cinfo.output_height, comps = (unsigned)cinfo.output_components;
    if (w == 0 || h == 0 || comps != 3 || (unsigned long)w * h > kMaxPixels) {
        fprintf(stderr, "%s: %ux%u picture with %u components not decoded\n", filename, w, h, comps);
        jpeg_destroy_decompress(&cinfo);
        fclose(infile);
        return nullptr;
    }
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, w * comps, 1);
    out = static_cast<unsigned char *>(malloc((size_t)3 * w * h));
    if (!out) {
        jpeg_destroy_decompress(&cinfo);
        fclose(infile);
        return nullptr;
    }
    unsigned char *yplane = out;
    unsigned char *cb = out + (size_t)w * h;
    unsigned char *cr = cb + (size_t)(w / 2) * (h / 2);
    while (cinfo.output_scanline < h) {
        unsigned y = cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, row, 1);
        const unsigned char *s = row[0];
        for (unsigned x = 0; x < w; x++)
            yplane[(size_t)y * w + x] = s[3 * x];
        // The odd row of each pair gives the chroma of the pair, from its
        // odd pixels.
        if ((y & 1) && y / 2 < h / 2) {
            size_t base = (size_t)(y / 2) * (w / 2);
            for (unsigned x = 1; x < w; x += 2) {
                if (x / 2 >= w / 2)
                    break;
                cb[base + x / 2] = s[3 * x + 1];
                cr[base + x / 2] = s[3 * x + 2];
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    fclose(infile);
    *width = (int)w;
    *height = (int)h;
    return out;
}
