// jpu_kit.cpp - the simulated JPU kit: TCC_JPU_ENC's initialise, encode one
// frame and close, on planes and a bitstream buffer in simulated physical
// memory, encoding with libjpeg.
//
// What the kit checks, as the hardware would refuse it:
//   - the register base handed in at initialisation is a mapping of the JPU's
//     register block (its product id reads back), and the JPU clock is on at
//     initialisation and at every encoding;
//   - every plane and the bitstream buffer lie inside simulated physical
//     memory; the JPEG fits the bitstream buffer;
//   - rotation 0 only; Cb/Cr interleaving with 4:2:0 only; quality levels
//     1 to 10 (libjpeg quality 50 to 95).
// The kit writes the JPU's status, frame count, last size and picture size
// registers, waits for the "interrupt" through the caller's callback, and
// traces every operation (node "jpu").
#include <setjmp.h>
#include <stdio.h>

#include <jpeglib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "jpu_internal.h"
#include "jpu_sim.h"
#include "sim.h"
#include "soc.h"
#include "tcc_jpu_enc.h"

namespace board::sim::jpu {

namespace {

// Holds the init parameters as a copy taken by JPU_ENC_INIT. Later encodings read the register
// base, the default bitstream buffer and the callbacks from it, so what these refer to must stay
// valid until the handle is closed.
struct Instance {
    jpu_enc_init_t init;
};

// Guards g_handles and g_next_handle. It is held only for table access, never during an encoding.
std::mutex g_mu;
// Allocated once and not deleted, so the table stays usable while static destructors run at
// program exit.
std::map<codec_handle_t, Instance> *g_handles = new std::map<codec_handle_t, Instance>;
// Starts at 1 because do_close writes 0 into the caller's handle. Numbers are not reset by
// drop_handles, so a handle from before a reset does not match a newer instance.
codec_handle_t g_next_handle = 1;

const char *op_name(int op)
{
    switch (op) {
    case JPU_ENC_INIT: return "JPU_ENC_INIT";
    case JPU_ENC_ENCODE: return "JPU_ENC_ENCODE";
    case JPU_ENC_CLOSE: return "JPU_ENC_CLOSE";
    default: return "";
    }
}

void trace_op(int op, const std::string &arg, int ret)
{
    std::string req = "TCC_JPU_ENC " + std::to_string(op);
    const char *n = op_name(op);
    if (*n)
        req += std::string(" ") + n;
    trace("jpu", req, arg, std::to_string(ret));
}

std::string hex(uintptr_t v)
{
    char b[24];
    snprintf(b, sizeof b, "0x%08lx", (unsigned long)v);
    return b;
}

// ---- picture layout by source format

struct Layout {
    int comps = 3;         // 1 for luma only
    int h_samp = 1;        // luma sampling factors (chroma 1 x 1)
    int v_samp = 1;
    int cw = 0, ch = 0;    // chroma plane size
};

// Derives the chroma plane size and luma sampling factors from the source format. A 640x480
// JPU_SRC_YUV420 picture gives 320x240 chroma planes. Odd sizes round down, so width 641 also
// gives 320, and encode_jpeg repeats the last chroma sample for the extra column.
bool layout_of(const jpu_enc_init_t &p, Layout *l)
{
    int w = p.m_iPicWidth, h = p.m_iPicHeight;
    switch (p.m_iSourceFormat) {
    case JPU_SRC_YUV420: l->h_samp = 2, l->v_samp = 2, l->cw = w / 2, l->ch = h / 2; break;
    case JPU_SRC_YUV422: l->h_samp = 2, l->v_samp = 1, l->cw = w / 2, l->ch = h; break;
    case JPU_SRC_YUV422V: l->h_samp = 1, l->v_samp = 2, l->cw = w, l->ch = h / 2; break;
    case JPU_SRC_YUV444: l->cw = w, l->ch = h; break;
    case JPU_SRC_YUV400: l->comps = 1; break;
    default: return false;
    }
    // A width of 1 with halved chroma gives cw = 0, and clamping to cw - 1 in encode_jpeg would
    // then index before the plane.
    if (l->comps == 3 && (l->cw < 1 || l->ch < 1))
        return false;
    return true;
}

// Hardware state is tested before the parameters, so a bad picture size with the clock off reports
// JPU_RET_HW_NOT_READY, not JPU_RET_INVALID_PARAM.
int check_init(const jpu_enc_init_t &p)
{
    if (!p.m_RegBaseVirtualAddr)
        return JPU_RET_HW_NOT_READY;
    // Register offsets are in bytes, hence the division by 4 to index 32-bit words.
    volatile const uint32_t *base = reinterpret_cast<volatile const uint32_t *>(p.m_RegBaseVirtualAddr);
    if (base[JPU_REG_PRODUCT_ID / 4] != JPU_PRODUCT_ID || !clock_on())
        return JPU_RET_HW_NOT_READY;
    Layout l;
    // The 8192 limit also keeps do_init's width * height * 3 within an int: at most 201326592.
    if (p.m_iPicWidth < 1 || p.m_iPicHeight < 1 || p.m_iPicWidth > 8192 || p.m_iPicHeight > 8192 ||
        !layout_of(p, &l) || p.m_iEncQuality < 1 || p.m_iEncQuality > 10 || p.m_iRestartInterval < 0 ||
        p.m_iBitstreamBufSize <= 0)
        return JPU_RET_INVALID_PARAM;
    if (p.m_iRotMode != 0 || (p.m_bCbCrInterleaveMode && p.m_iSourceFormat != JPU_SRC_YUV420))
        return JPU_RET_NOT_SUPPORTED;
    return JPU_RET_OK;
}

// ---- libjpeg with errors returned, not exited

struct ErrorMgr {
    // Must stay the first member: libjpeg knows only this part, and on_error casts its address
    // back to ErrorMgr.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// libjpeg's default error_exit ends the process, and a replacement must not return to the library.
// This one jumps back to the setjmp in encode_jpeg, which turns the error into a false result.
void on_error(j_common_ptr cinfo)
{
    ErrorMgr *e = reinterpret_cast<ErrorMgr *>(cinfo->err);
    longjmp(e->jump, 1);
}

void no_output(j_common_ptr) {}

// When interleaved, cb points at Cb, Cr byte pairs and cr is not read.
struct Planes {
    const uint8_t *y = nullptr, *cb = nullptr, *cr = nullptr;
    bool interleaved = false;
};

// Encodes into a buffer libjpeg allocates (*out, freed by the caller).
// Only plain data lives between setjmp and longjmp.
bool encode_jpeg(const jpu_enc_init_t &p, const Layout &l, const Planes &pl, unsigned char **out,
                 unsigned long *out_size)
{
    jpeg_compress_struct cinfo;
    ErrorMgr err;
    // Assigned after setjmp and read after longjmp. Without volatile its value in the error branch
    // would be indeterminate.
    unsigned char *volatile row = nullptr;
    // Zeroed before setjmp so that the error branch can call jpeg_destroy_compress even if
    // creation itself failed.
    memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.output_message = no_output;
    *out = nullptr;
    *out_size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        free(row);
        free(*out);
        *out = nullptr;
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, out_size);
    int w = p.m_iPicWidth, h = p.m_iPicHeight;
    cinfo.image_width = (JDIMENSION)w;
    cinfo.image_height = (JDIMENSION)h;
    cinfo.input_components = l.comps;
    cinfo.in_color_space = l.comps == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    // Maps level 1 to quality 50, level 5 to 70 and level 10 to 95. TRUE keeps the quantisation
    // tables within baseline JPEG's 8-bit range.
    jpeg_set_quality(&cinfo, 45 + 5 * p.m_iEncQuality, TRUE);
    if (l.comps == 3) {
        jpeg_set_colorspace(&cinfo, JCS_YCbCr);
        // Set after jpeg_set_defaults and jpeg_set_colorspace, since both put their own 2 x 2 luma
        // factors here.
        cinfo.comp_info[0].h_samp_factor = l.h_samp;
        cinfo.comp_info[0].v_samp_factor = l.v_samp;
        for (int c = 1; c < 3; c++)
            cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.restart_interval = (unsigned)p.m_iRestartInterval;
    jpeg_start_compress(&cinfo, TRUE);

    // One row of full-resolution pixels. Chroma is repeated to luma resolution here, and libjpeg
    // samples it down again by the factors set above.
    row = static_cast<unsigned char *>(malloc((size_t)w * (size_t)l.comps));
    if (!row)
        longjmp(err.jump, 1);
    unsigned char *line = row;
    // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        int y = (int)cinfo.next_scanline;
        const uint8_t *ly = pl.y + (size_t)y * (size_t)w;
        if (l.comps == 1) {
            memcpy(line, ly, (size_t)w);
        } else {
            // With 4:2:0 and height 5 there are 2 chroma rows: y = 3 reads row 1, while y = 4
            // would read row 2 and is clamped to row 1.
            int cy = l.v_samp == 2 ? y / 2 : y;
            if (cy >= l.ch)
                cy = l.ch - 1;
            for (int x = 0; x < w; x++) {
                int cx = l.h_samp == 2 ? x / 2 : x;
                if (cx >= l.cw)
                    cx = l.cw - 1;
                line[3 * x] = ly[x];
                if (pl.interleaved) {
                    // An interleaved row takes 2 * cw bytes. For cw = 320, x = 5 and y = 3 in
                    // 4:2:0, cx is 2 and cy is 1, so the pair is at offset 640 + 4 = 644.
                    const uint8_t *uv = pl.cb + (size_t)cy * (size_t)l.cw * 2 + (size_t)cx * 2;
                    line[3 * x + 1] = uv[0];
                    line[3 * x + 2] = uv[1];
                } else {
                    size_t at = (size_t)cy * (size_t)l.cw + (size_t)cx;
                    line[3 * x + 1] = pl.cb[at];
                    line[3 * x + 2] = pl.cr[at];
                }
            }
        }
        JSAMPROW rows[1] = {line};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    // Finishing flushes the last data and stores the final buffer and size through out. Destroying
    // the compressor leaves that buffer to the caller.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    free(row);
    return true;
}

// Bytes before the entropy-coded data: SOI up to the end of the SOS segment.
int header_size(const unsigned char *j, unsigned long n)
{
    // Skips the two-byte SOI marker, which has no length field.
    unsigned long pos = 2;
    while (pos + 4 <= n && j[pos] == 0xFF) {
        unsigned marker = j[pos + 1];
        unsigned long len = ((unsigned long)j[pos + 2] << 8) | j[pos + 3];
        if (marker == 0xDA)
            return (int)(pos + 2 + len);
        // A segment's length counts its own two bytes but not the marker: a segment at 2 with
        // length 16 puts the next one at 20.
        pos += 2 + len;
    }
    return 0;
}

// Registers an instance only after every check has passed, so a refused call leaves the handle,
// the info struct and the table untouched. The info struct is optional.
int do_init(codec_handle_t *handle, jpu_enc_init_t *p, jpu_enc_initial_info_t *info)
{
    if (!handle || !p)
        return JPU_RET_INVALID_PARAM;
    int r = check_init(*p);
    if (r != JPU_RET_OK)
        return r;
    if (!soc_phys_to_virt((uint32_t)p->m_BitstreamBufAddr[0], (size_t)p->m_iBitstreamBufSize))
        return JPU_RET_INVALID_MEMORY;
    reinterpret_cast<volatile uint32_t *>(p->m_RegBaseVirtualAddr)[JPU_REG_STATUS / 4] = 0;
    std::lock_guard<std::mutex> g(g_mu);
    codec_handle_t h = g_next_handle++;
    (*g_handles)[h] = Instance{*p};
    *handle = h;
    if (info) {
        info->m_iMinFrameBufferCount = 1;
        info->m_iMinFrameBufferSize = p->m_iPicWidth * p->m_iPicHeight * 3;
    }
    return JPU_RET_OK;
}

int do_encode(codec_handle_t *handle, jpu_enc_input_t *in, jpu_enc_output_t *out, std::string *arg)
{
    if (!handle)
        return JPU_RET_INVALID_HANDLE;
    jpu_enc_init_t p;
    {
        // The parameters are copied out under the lock and the encoding runs without it, so
        // closing the handle meanwhile does not disturb this frame.
        std::lock_guard<std::mutex> g(g_mu);
        auto it = g_handles->find(*handle);
        if (it == g_handles->end())
            return JPU_RET_INVALID_HANDLE;
        p = it->second.init;
    }
    if (!in || !out)
        return JPU_RET_INVALID_PARAM;
    *arg = std::to_string(p.m_iPicWidth) + "x" + std::to_string(p.m_iPicHeight) + " format=" +
           std::to_string(p.m_iSourceFormat) + " y=" + hex(in->m_PicYAddr) + " cb=" + hex(in->m_PicCbAddr) +
           " cr=" + hex(in->m_PicCrAddr);
    volatile uint32_t *base = reinterpret_cast<volatile uint32_t *>(p.m_RegBaseVirtualAddr);
    // Checked again because the clock may have been switched off since initialisation.
    if (!clock_on())
        return JPU_RET_HW_NOT_READY;

    Layout l;
    // The result can be ignored because do_init accepted these same parameters.
    layout_of(p, &l);
    size_t n = (size_t)p.m_iPicWidth * (size_t)p.m_iPicHeight;
    size_t csize = (size_t)l.cw * (size_t)l.ch;
    Planes pl;
    pl.interleaved = p.m_bCbCrInterleaveMode != 0;
    pl.y = static_cast<const uint8_t *>(soc_phys_to_virt((uint32_t)in->m_PicYAddr, n));
    // The cast above drops the upper address bits, so 0x180000000 would pass as 0x80000000.
    // Comparing the full address rejects it.
    bool planes_ok = pl.y && in->m_PicYAddr <= UINT32_MAX;
    if (l.comps == 3) {
        pl.cb = static_cast<const uint8_t *>(
            soc_phys_to_virt((uint32_t)in->m_PicCbAddr, pl.interleaved ? 2 * csize : csize));
        pl.cr = pl.interleaved ? pl.cb : static_cast<const uint8_t *>(soc_phys_to_virt((uint32_t)in->m_PicCrAddr, csize));
        planes_ok = planes_ok && pl.cb && pl.cr && in->m_PicCbAddr <= UINT32_MAX && in->m_PicCrAddr <= UINT32_MAX;
    }
    // A non-zero per-frame address replaces the initialisation buffer as a whole: physical
    // address, virtual address and size are taken from the same source.
    codec_addr_t buf_phys = in->m_BitstreamBufferAddr[0] ? in->m_BitstreamBufferAddr[0] : p.m_BitstreamBufAddr[0];
    codec_addr_t buf_virt = in->m_BitstreamBufferAddr[0] ? in->m_BitstreamBufferAddr[1] : p.m_BitstreamBufAddr[1];
    int buf_size = in->m_BitstreamBufferAddr[0] ? in->m_iBitstreamBufferSize : p.m_iBitstreamBufSize;
    uint8_t *dst = buf_size > 0 && buf_phys <= UINT32_MAX
                       ? static_cast<uint8_t *>(soc_phys_to_virt((uint32_t)buf_phys, (size_t)buf_size))
                       : nullptr;
    if (!planes_ok || !dst)
        return JPU_RET_INVALID_MEMORY;

    // Status reads 1 while a frame is in progress. No path below returns before it is set back to
    // 0.
    base[JPU_REG_STATUS / 4] = 1;
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    // Encodes into a heap buffer first, so a JPEG that is too large or a failed wait leaves the
    // bitstream buffer unchanged.
    bool ok = encode_jpeg(p, l, pl, &jpeg, &size);
    int ret = JPU_RET_OK;
    if (!ok)
        ret = JPU_RET_FAILURE;
    else if (size > (unsigned long)buf_size)
        ret = JPU_RET_BITSTREAM_FULL;
    else if (p.m_Interrupt && !p.m_Interrupt())
        ret = JPU_RET_FAILURE;
    if (ret == JPU_RET_OK) {
        if (p.m_Memcpy)
            p.m_Memcpy(dst, jpeg, size);
        else
            memcpy(dst, jpeg, size);
        out->m_BitstreamOut[0] = buf_phys;
        out->m_BitstreamOut[1] = buf_virt;
        out->m_iBitstreamOutSize = (int)size;
        out->m_iHeaderOutSize = header_size(jpeg, size);
        base[JPU_REG_FRAME_COUNT / 4] = base[JPU_REG_FRAME_COUNT / 4] + 1;
        base[JPU_REG_BITSTREAM_SIZE / 4] = (uint32_t)size;
        // Width goes in the upper 16 bits and height in the lower: 640x480 gives 0x028001E0.
        base[JPU_REG_PIC_SIZE / 4] = (uint32_t)p.m_iPicWidth << 16 | (uint32_t)p.m_iPicHeight;
        *arg += " -> " + std::to_string(size) + " bytes at " + hex(buf_phys);
    }
    base[JPU_REG_STATUS / 4] = 0;
    free(jpeg);
    return ret;
}

// Removes the instance and zeroes the caller's handle, so closing twice through the same variable
// returns JPU_RET_INVALID_HANDLE.
int do_close(codec_handle_t *handle)
{
    std::lock_guard<std::mutex> g(g_mu);
    if (!handle || g_handles->erase(*handle) == 0)
        return JPU_RET_INVALID_HANDLE;
    *handle = 0;
    return JPU_RET_OK;
}

}  // namespace

void drop_handles()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_handles->clear();
}

int open_handles()
{
    std::lock_guard<std::mutex> g(g_mu);
    return (int)g_handles->size();
}

}  // namespace board::sim::jpu

// The kit's single entry point: Op selects the operation and with it the types behind pParam1 and
// pParam2. Every call is traced with its result, including refused and unknown operations.
extern "C" int TCC_JPU_ENC(int Op, codec_handle_t *pHandle, void *pParam1, void *pParam2)
{
    using namespace board::sim::jpu;
    int ret;
    std::string arg;
    switch (Op) {
    case JPU_ENC_INIT: {
        auto *p = static_cast<jpu_enc_init_t *>(pParam1);
        if (p)
            arg = std::to_string(p->m_iPicWidth) + "x" + std::to_string(p->m_iPicHeight) +
                  " format=" + std::to_string(p->m_iSourceFormat) + " quality=" + std::to_string(p->m_iEncQuality) +
                  " buffer=" + hex(p->m_BitstreamBufAddr[0]) + "+" + std::to_string(p->m_iBitstreamBufSize);
        ret = do_init(pHandle, p, static_cast<jpu_enc_initial_info_t *>(pParam2));
        if (ret == JPU_RET_OK)
            arg += " handle=" + std::to_string(*pHandle);
        break;
    }
    case JPU_ENC_ENCODE:
        ret = do_encode(pHandle, static_cast<jpu_enc_input_t *>(pParam1), static_cast<jpu_enc_output_t *>(pParam2),
                        &arg);
        break;
    case JPU_ENC_CLOSE:
        // Formatted before do_close, which sets the handle to 0.
        if (pHandle)
            arg = "handle=" + std::to_string(*pHandle);
        ret = do_close(pHandle);
        break;
    default:
        ret = JPU_RET_INVALID_COMMAND;
        break;
    }
    trace_op(Op, arg, ret);
    return ret;
}
