// hal_jpeg - the software JPEG encoder, reader and snapshot file (hal_jpeg.h).
#include "hal_jpeg.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include <algorithm>

#include "board.h"
#include "jdatadst.h"

namespace {

const char *const kSrc = "orvil/jpeg_sw/hal_jpeg";
// What the decoder may take besides the planes: a progressive file of the
// largest size read, all three components at full resolution.
const long kReadMemory = 512L << 20;

unsigned char s_out[HAL_JPEG_OUT_SIZE];
size_t s_size = 0;

// libjpeg's errors end the call, not the process.
struct JpegError {
    struct jpeg_error_mgr pub;
    jmp_buf back;
};

void error_exit(j_common_ptr cinfo)
{
    JpegError *e = reinterpret_cast<JpegError *>(cinfo->err);
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    fprintf(stderr, "[%s] libjpeg: %s\n", kSrc, text);
    longjmp(e->back, 1);
}

// The frame header's height (SOF0 or any other start-of-frame) set to the
// picture's own, so decoders show the rows of the picture and not the
// padding rows encoded to fill the last block row.
void patch_frame_height(unsigned char *jpg, size_t n, int height)
{
    size_t at = 2;   // behind SOI
    while (at + 4 <= n && jpg[at] == 0xFF) {
        const unsigned char m = jpg[at + 1];
        const size_t len = ((size_t)jpg[at + 2] << 8) | jpg[at + 3];
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            if (at + 9 <= n) {
                jpg[at + 5] = (unsigned char)(height >> 8);
                jpg[at + 6] = (unsigned char)height;
            }
            return;
        }
        if (m == 0xDA || len < 2)
            return;
        at += 2 + len;
    }
}

// Common set-up: the compression object on the memory destination.
void start(struct jpeg_compress_struct *cinfo, int width, int height, int quality)
{
    qv_jpeg_mem_dest(cinfo);
    jpeg_mem_dest_set_buffer(s_out, sizeof s_out);
    cinfo->image_width = (JDIMENSION)width;
    cinfo->image_height = (JDIMENSION)height;
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_YCbCr;
    jpeg_set_defaults(cinfo);
#if JPEG_LIB_VERSION >= 70
    cinfo->do_fancy_downsampling = FALSE;
#endif
    cinfo->smoothing_factor = 0;
    cinfo->dct_method = JDCT_IFAST;
    jpeg_set_quality(cinfo, quality, TRUE);
    cinfo->dct_method = JDCT_FLOAT;
    cinfo->raw_data_in = TRUE;
}

bool finished_whole()
{
    s_size = jpeg_mem_dest_get_size();
    if (jpeg_mem_dest_overflowed()) {
        printf("[%s:%d] FALSE. the picture needs more than %d bytes\n", kSrc, __LINE__, HAL_JPEG_OUT_SIZE);
        s_size = 0;
        return false;
    }
    return true;
}

}  // namespace

const unsigned char *hal_jpeg_buffer(void) { return s_out; }
size_t hal_jpeg_size(void) { return s_size; }

int hal_jpeg_encode_yuv420(const unsigned char *frame, int width, int height, int quality)
{
    s_size = 0;
    if (!frame || width < 16 || height <= 0) {
        printf("[%s:%d] FALSE\n", kSrc, __LINE__);
        return 0;
    }
    // Whole blocks: the width down to a multiple of 16, the height up.
    const int ew = width & ~15;
    const int eh = (height + 15) & ~15;
    const bool rounded_up = eh != height;
    const unsigned char *u = frame + (size_t)width * height;
    const unsigned char *v = frame + (size_t)width * height * 5 / 4;
    const int ch = std::max(height / 2, 1);

    // Row tables, two rows at a time; rows past the picture repeat its last.
    JSAMPROW *yrows = static_cast<JSAMPROW *>(malloc(sizeof(JSAMPROW) * eh));
    JSAMPROW *urows = static_cast<JSAMPROW *>(malloc(sizeof(JSAMPROW) * (eh / 2)));
    JSAMPROW *vrows = static_cast<JSAMPROW *>(malloc(sizeof(JSAMPROW) * (eh / 2)));
    if (!yrows || !urows || !vrows) {
        free(yrows);
        free(urows);
        free(vrows);
        printf("[%s:%d] FALSE\n", kSrc, __LINE__);
        return 0;
    }
    for (int r = 0; r < eh; r += 2) {
        for (int k = 0; k < 2; k++)
            yrows[r + k] = const_cast<JSAMPROW>(frame + (size_t)std::min(r + k, height - 1) * width);
        const int cr = std::min(r / 2, ch - 1);
        urows[r / 2] = const_cast<JSAMPROW>(u + (size_t)cr * (width / 2));
        vrows[r / 2] = const_cast<JSAMPROW>(v + (size_t)cr * (width / 2));
        sched_yield();
    }

    struct jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = error_exit;
    int ok = 0;
    if (setjmp(err.back) == 0) {
        jpeg_create_compress(&cinfo);
        start(&cinfo, ew, eh, quality);
        cinfo.comp_info[0].h_samp_factor = 2;
        cinfo.comp_info[0].v_samp_factor = 2;
        cinfo.comp_info[1].h_samp_factor = 1;
        cinfo.comp_info[1].v_samp_factor = 1;
        cinfo.comp_info[2].h_samp_factor = 1;
        cinfo.comp_info[2].v_samp_factor = 1;
        jpeg_start_compress(&cinfo, TRUE);
        while ((int)cinfo.next_scanline < eh) {
            const int r = (int)cinfo.next_scanline;
            JSAMPARRAY planes[3] = {yrows + r, urows + r / 2, vrows + r / 2};
            jpeg_write_raw_data(&cinfo, planes, 16);
            sched_yield();
        }
        jpeg_finish_compress(&cinfo);
        ok = finished_whole() ? 1 : 0;
    }
    jpeg_destroy_compress(&cinfo);
    free(yrows);
    free(urows);
    free(vrows);
    if (ok && rounded_up)
        patch_frame_height(s_out, s_size, height);
    return ok;
}

int hal_jpeg_encode_yuv422(const unsigned char *frame, int width, int height, int quality)
{
    s_size = 0;
    if (!frame || width <= 0 || height <= 0) {
        printf("[%s:%d] FALSE\n", kSrc, __LINE__);
        return 0;
    }
    const unsigned char *u = frame + (size_t)width * height;
    const unsigned char *v = u + (size_t)width * height / 2;
    const int cw = std::max(width / 2, 1);
    struct jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = error_exit;
    int ok = 0;
    if (setjmp(err.back) == 0) {
        jpeg_create_compress(&cinfo);
        start(&cinfo, width, height, quality);
        cinfo.jpeg_color_space = JCS_YCbCr;
        cinfo.comp_info[0].h_samp_factor = 2;
        cinfo.comp_info[0].v_samp_factor = 1;
        cinfo.comp_info[1].h_samp_factor = 1;
        cinfo.comp_info[1].v_samp_factor = 1;
        cinfo.comp_info[2].h_samp_factor = 1;
        cinfo.comp_info[2].v_samp_factor = 1;
        jpeg_start_compress(&cinfo, TRUE);
        // Sample arrays padded to whole blocks; the picture's last column
        // and row fill the padding.
        const int band = DCTSIZE;   // the largest vertical factor (1) x 8
        const JDIMENSION yw = (JDIMENSION)((width + 15) & ~15), uw = yw / 2;
        JSAMPARRAY ya = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, yw, band);
        JSAMPARRAY ua = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, uw, band);
        JSAMPARRAY va = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, uw, band);
        while ((int)cinfo.next_scanline < height) {
            const int r0 = (int)cinfo.next_scanline;
            for (int i = 0; i < band; i++) {
                const int r = std::min(r0 + i, height - 1);
                memcpy(ya[i], frame + (size_t)r * width, (size_t)width);
                memset(ya[i] + width, ya[i][width - 1], yw - (JDIMENSION)width);
                memcpy(ua[i], u + (size_t)r * (width / 2), (size_t)(width / 2));
                memcpy(va[i], v + (size_t)r * (width / 2), (size_t)(width / 2));
                memset(ua[i] + width / 2, ua[i][cw - 1], uw - (JDIMENSION)(width / 2));
                memset(va[i] + width / 2, va[i][cw - 1], uw - (JDIMENSION)(width / 2));
            }
            JSAMPARRAY planes[3] = {ya, ua, va};
            jpeg_write_raw_data(&cinfo, planes, band);
            sched_yield();
        }
        jpeg_finish_compress(&cinfo);
        ok = finished_whole() ? 1 : 0;
    }
    jpeg_destroy_compress(&cinfo);
    return ok;
}

int hal_jpeg_create_file(const unsigned char *frame, int width, int height, const char *path, int kind)
{
    printf("[%s:%d] Start JPEG encoding\n", kSrc, __LINE__);
    int r;
    if (kind == 0)
        r = hal_jpeg_encode_yuv420(frame, width, height, 50);
    else if (kind == 1)
        r = hal_jpeg_encode_yuv422(frame, width, height, 50);
    else
        return -1;
    if (r != 1)
        return r == 0 ? -1 : r;
    int fd = board_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        printf("[%s:%d] FALSE. file open : %s \n", kSrc, __LINE__, path);
        return -1;
    }
    printf("CREATE JPEG FILE : %s\n", path);
    size_t done = 0;
    while (done < s_size) {
        ssize_t w = board_write(fd, s_out + done, s_size - done);
        if (w <= 0) {
            if (w < 0 && errno == EINTR)
                continue;
            printf("[%s:%d] FALSE. file write : %s \n", kSrc, __LINE__, path);
            board_close(fd);
            return -1;
        }
        done += (size_t)w;
    }
    board_close(fd);
    printf("%s.create JPEG. %s\n", "OK", path);
    return 0;
}

unsigned char *hal_jpeg_read_file(const char *path, int *width, int *height)
{
    FILE *f = path ? fopen(board_path(path), "rb") : nullptr;
    if (!f) {
        fprintf(stderr, "can't open %s\n", path ? path : "(null)");
        return nullptr;
    }
    struct jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = error_exit;
    unsigned char *volatile out = nullptr;
    if (setjmp(err.back) != 0) {
        jpeg_destroy_decompress(&cinfo);
        fclose(f);
        free(out);
        return nullptr;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    // The size is checked before the decoder starts: a progressive file
    // makes it allocate its whole coefficient buffer there.
    if (cinfo.image_width == 0 || cinfo.image_height == 0 || cinfo.image_width > HAL_JPEG_READ_MAX ||
        cinfo.image_height > HAL_JPEG_READ_MAX) {
        fprintf(stderr, "%s: %ux%u is not read\n", path, (unsigned)cinfo.image_width, (unsigned)cinfo.image_height);
        jpeg_destroy_decompress(&cinfo);
        fclose(f);
        return nullptr;
    }
    cinfo.mem->max_memory_to_use = kReadMemory;
    cinfo.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&cinfo);
    const int w = (int)cinfo.output_width, h = (int)cinfo.output_height;
    if (w <= 0 || h <= 0 || w > HAL_JPEG_READ_MAX || h > HAL_JPEG_READ_MAX || cinfo.output_components != 3) {
        fprintf(stderr, "%s: %dx%d with %d components is not read\n", path, w, h, cinfo.output_components);
        jpeg_destroy_decompress(&cinfo);
        fclose(f);
        return nullptr;
    }
    JSAMPARRAY line = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                 (JDIMENSION)w * 3, 1);
    out = static_cast<unsigned char *>(calloc((size_t)w * h * 3, 1));
    if (!out) {
        jpeg_destroy_decompress(&cinfo);
        fclose(f);
        return nullptr;
    }
    unsigned char *y = out, *u = out + (size_t)w * h, *v = u + (size_t)w * h / 4;
    int row = 0;
    while ((int)cinfo.output_scanline < h) {
        if (jpeg_read_scanlines(&cinfo, line, 1) != 1)
            break;
        const unsigned char *p = line[0];
        for (int x = 0; x < w; x++) {
            y[x] = p[3 * x];
            if (x & 1) {
                u[x / 2] = p[3 * x + 1];
                v[x / 2] = p[3 * x + 2];
            }
        }
        y += w;
        if (++row % 2 == 0) {
            u += w / 2;
            v += w / 2;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    fclose(f);
    if (width)
        *width = w;
    if (height)
        *height = h;
    return out;
}

int hal_jpeg_snapshot_name(char *buf, size_t size, int channel, time_t when)
{
    struct tm tm;
    if (!gmtime_r(&when, &tm))
        return -1;
    int n = snprintf(buf, size, "ch%d_0000_%04d%02d%02d_%02d%02d%02d_000_0_S.jpg", channel + 1, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

void hal_jpeg_snapshot_file(const unsigned char *frame, int channel, int width, int height, time_t when)
{
    if (!frame)
        return;
    char folder[64];
    snprintf(folder, sizeof folder, "%s/%s", "/mnt/SD0", "snapshot");
    struct stat st;
    const char *host = board_path(folder);
    if (stat(host, &st) != 0)
        mkdir(host, 0755);
    char name[96], path[192];
    if (hal_jpeg_snapshot_name(name, sizeof name, channel, when) != 0)
        return;
    snprintf(path, sizeof path, "%s/%s", folder, name);
    hal_jpeg_create_file(frame, width, height, path, 0);
}
