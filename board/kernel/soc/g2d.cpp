// g2d.cpp - the SoC's 2D engine in software: flips and rotations of a
// window of a planar YUV 4:2:0 or 16-bit GUI picture into a target picture,
// on physical addresses.  Every address and window is checked and every
// request traced (node "g2d").
#include "soc_internal.h"

#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>

#undef min
#undef max

using namespace kstandin::socimpl;

namespace {

// Carries out one request record per ioctl, refusing it or finishing it before the call returns,
// and logs the outcome. The ioctl hands the record to run, which has check test operation,
// formats, windows and addresses and then lets turn_plane move the pixels one plane at a time. A
// descriptor must go through tccxxx_grp_open first, because engine_open sets the private data that
// the ioctl looks for. The open count below is the one thing kept here between calls.
std::atomic<int> g_open{0};

const char *op_name(unsigned op)
{
    switch (op) {
    case G2D_NOOP: return "copy";
    case G2D_FLIP_HOR: return "flip-hor";
    case G2D_FLIP_VER: return "flip-ver";
    case G2D_FLIP_BOTH: return "flip-both";
    case G2D_ROTATE_90: return "rotate-90";
    case G2D_ROTATE_180: return "rotate-180";
    case G2D_ROTATE_270: return "rotate-270";
    default: return "?";
    }
}

std::string describe(const G2D_COMMON_TYPE &g)
{
    // snprintf cuts longer text at 399 characters plus the terminator, whatever numbers an
    // unchecked record holds.
    char b[400];
    snprintf(b, sizeof b,
             "%s src 0x%08x,0x%08x,0x%08x fmt %u %ux%u crop(%u,%u %ux%u) -> tgt 0x%08x,0x%08x,0x%08x fmt %u %ux%u "
             "at(%u,%u) alpha %u",
             op_name(g.ch_mode), g.src0, g.src1, g.src2, g.srcfm, g.src_imgx, g.src_imgy, g.crop_offx, g.crop_offy,
             g.crop_imgx, g.crop_imgy, g.tgt0, g.tgt1, g.tgt2, g.tgtfm, g.dst_imgx, g.dst_imgy, g.dst_off_x,
             g.dst_off_y, g.alpha_value);
    return b;
}

bool turns(unsigned op) { return op == G2D_ROTATE_90 || op == G2D_ROTATE_270; }

// The order matters: the window sums and plane lengths further down rely on picture sizes of 1 to
// 4096. The first failure fills *why and ends the check; on success *why stays as it was.
bool check(const G2D_COMMON_TYPE &g, std::string *why)
{
    if (g.ch_mode > G2D_ROTATE_270 || g.ch_mode == 1) {
        *why = "unknown operation " + std::to_string(g.ch_mode);
        return false;
    }
    if (g.srcfm != g.tgtfm || (g.srcfm != G2D_FMT_YUV420P && g.srcfm != G2D_FMT_RGB565)) {
        *why = "formats " + std::to_string(g.srcfm) + " -> " + std::to_string(g.tgtfm) + " not supported";
        return false;
    }
    bool yuv = g.srcfm == G2D_FMT_YUV420P;
    // Chroma planes have half the luma width and height, so a YUV picture needs even sizes; an
    // RGB565 one may be odd.
    auto pic = [&](unsigned w, unsigned h, const char *what) {
        if (w == 0 || h == 0 || w > 4096 || h > 4096 || (yuv && ((w & 1) || (h & 1)))) {
            *why = std::string(what) + " picture size " + std::to_string(w) + "x" + std::to_string(h) + " invalid";
            return false;
        }
        return true;
    };
    if (!pic(g.src_imgx, g.src_imgy, "source") || !pic(g.dst_imgx, g.dst_imgy, "target"))
        return false;
    // The 64-bit sums keep a huge offset from wrapping: offset 0xFFFFFFFF plus width 2 gives
    // 0x100000001, not 1, and is refused.
    if (g.crop_imgx == 0 || g.crop_imgy == 0 || (uint64_t)g.crop_offx + g.crop_imgx > g.src_imgx ||
        (uint64_t)g.crop_offy + g.crop_imgy > g.src_imgy) {
        *why = "source window outside the source picture";
        return false;
    }
    // Size of the window after the turn: a 320x240 window rotated by 90 takes 240x320 in the
    // target, and that is what must fit.
    unsigned ow = turns(g.ch_mode) ? g.crop_imgy : g.crop_imgx, oh = turns(g.ch_mode) ? g.crop_imgx : g.crop_imgy;
    if ((uint64_t)g.dst_off_x + ow > g.dst_imgx || (uint64_t)g.dst_off_y + oh > g.dst_imgy) {
        *why = "turned window (" + std::to_string(ow) + "x" + std::to_string(oh) + " at " +
               std::to_string(g.dst_off_x) + "," + std::to_string(g.dst_off_y) + ") outside the " +
               std::to_string(g.dst_imgx) + "x" + std::to_string(g.dst_imgy) + " target";
        return false;
    }
    // Lengths cover the whole picture, not just the window: 640x480 in YUV needs 307200 bytes of Y
    // and 76800 each of U and V.
    uint64_t sn = (uint64_t)g.src_imgx * g.src_imgy, dn = (uint64_t)g.dst_imgx * g.dst_imgy;
    if (!yuv)
        return plane_ok(g.src0, sn * 2, why, "source") && plane_ok(g.tgt0, dn * 2, why, "target");
    return plane_ok(g.src0, sn, why, "source Y") && plane_ok(g.src1, sn / 4, why, "source U") &&
           plane_ok(g.src2, sn / 4, why, "source V") && plane_ok(g.tgt0, dn, why, "target Y") &&
           plane_ok(g.tgt1, dn / 4, why, "target U") && plane_ok(g.tgt2, dn / 4, why, "target V");
}

long run(unsigned cmd, const G2D_COMMON_TYPE &g)
{
    std::string req = "ioctl " + std::to_string(cmd) +
                      (cmd == TCC_GRP_COMMON_IOCTRL_KERNEL ? " TCC_GRP_COMMON_IOCTRL_KERNEL" : " TCC_GRP_ROTATE_IOCTRL_KERNEL");
    std::string what = describe(g), why;
    if (!check(g, &why)) {
        board::sim::trace("g2d", req, what, "-1 EINVAL " + why);
        printk(KERN_ERR "g2d: %s\n", why.c_str());
        return -EINVAL;
    }
    engine_stall("g2d");
    uint64_t sn = (uint64_t)g.src_imgx * g.src_imgy, dn = (uint64_t)g.dst_imgx * g.dst_imgy;
    if (g.srcfm == G2D_FMT_RGB565) {
        g2d_turn_plane(plane(g.src0, sn * 2), g.src_imgx, g.crop_offx, g.crop_offy, g.crop_imgx, g.crop_imgy,
                   plane(g.tgt0, dn * 2), g.dst_imgx, g.dst_off_x, g.dst_off_y, g.ch_mode, 2);
    } else {
        g2d_turn_plane(plane(g.src0, sn), g.src_imgx, g.crop_offx, g.crop_offy, g.crop_imgx, g.crop_imgy,
                   plane(g.tgt0, dn), g.dst_imgx, g.dst_off_x, g.dst_off_y, g.ch_mode, 1);
        const uint32_t sp[2] = {g.src1, g.src2}, tp[2] = {g.tgt1, g.tgt2};
        for (int i = 0; i < 2; i++)
            g2d_turn_plane(plane(sp[i], sn / 4), g.src_imgx / 2, g.crop_offx / 2, g.crop_offy / 2, g.crop_imgx / 2,
                       g.crop_imgy / 2, plane(tp[i], dn / 4), g.dst_imgx / 2, g.dst_off_x / 2, g.dst_off_y / 2,
                       g.ch_mode, 1);
    }
    board::sim::trace("g2d", req, what, "0");
    return 0;
}

}  // namespace

// The window is copied out first (source and target may share memory),
// then flipped or turned by libyuv's plane functions.
void kstandin::socimpl::g2d_turn_plane(const uint8_t *src, unsigned sw, unsigned cx, unsigned cy, unsigned cw,
                                       unsigned ch, uint8_t *dst, unsigned dw, unsigned ox, unsigned oy, unsigned op,
                                       unsigned bpp)
{
    std::vector<uint8_t> tmp((size_t)cw * ch * bpp);
    for (unsigned y = 0; y < ch; y++)
        memcpy(&tmp[(size_t)y * cw * bpp], src + ((size_t)(cy + y) * sw + cx) * bpp, (size_t)cw * bpp);
    const int w = (int)cw, h = (int)ch;
    if (bpp == 1) {
        const uint8_t *t = tmp.data();
        uint8_t *d = dst + (size_t)oy * dw + ox;
        const int ds = (int)dw;
        switch (op) {
        case G2D_FLIP_HOR: libyuv::MirrorPlane(t, w, d, ds, w, h); break;
        case G2D_FLIP_VER: libyuv::CopyPlane(t, w, d, ds, w, -h); break;
        case G2D_FLIP_BOTH:
        case G2D_ROTATE_180: libyuv::RotatePlane(t, w, d, ds, w, h, libyuv::kRotate180); break;
        case G2D_ROTATE_90: libyuv::RotatePlane(t, w, d, ds, w, h, libyuv::kRotate90); break;
        case G2D_ROTATE_270: libyuv::RotatePlane(t, w, d, ds, w, h, libyuv::kRotate270); break;
        default: libyuv::CopyPlane(t, w, d, ds, w, h); break;
        }
        return;
    }
    // 16-bit pixels (the GUI's RGB565 pages).
    const uint16_t *t = reinterpret_cast<const uint16_t *>(tmp.data());
    uint16_t *d = reinterpret_cast<uint16_t *>(dst) + (size_t)oy * dw + ox;
    const int ds = (int)dw;
    switch (op) {
    case G2D_FLIP_HOR:
        for (unsigned y = 0; y < ch; y++) {
            const uint16_t *srow = t + (size_t)y * cw;
            uint16_t *drow = d + (size_t)y * dw;
            for (unsigned x = 0; x < cw; x++)
                drow[x] = srow[cw - 1 - x];
        }
        break;
    case G2D_FLIP_VER: libyuv::CopyPlane_16(t, w, d, ds, w, -h); break;
    case G2D_FLIP_BOTH:
    case G2D_ROTATE_180: libyuv::RotatePlane_16(t, w, d, ds, w, h, libyuv::kRotate180); break;
    case G2D_ROTATE_90: libyuv::RotatePlane_16(t, w, d, ds, w, h, libyuv::kRotate90); break;
    case G2D_ROTATE_270: libyuv::RotatePlane_16(t, w, d, ds, w, h, libyuv::kRotate270); break;
    default: libyuv::CopyPlane_16(t, w, d, ds, w, h); break;
    }
}

extern "C" int tccxxx_grp_open(struct inode *, struct file *filp) { return engine_open(g_open, "grp_open", filp); }

extern "C" int tccxxx_grp_release(struct inode *, struct file *filp) { return engine_release(g_open, filp); }

extern "C" long tccxxx_grp_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    // Null private data means that the descriptor isn't open: engine_open sets it and
    // engine_release clears it.
    if ((cmd != TCC_GRP_COMMON_IOCTRL_KERNEL && cmd != TCC_GRP_ROTATE_IOCTRL_KERNEL) || !arg || !filp ||
        !filp->private_data) {
        board::sim::trace("g2d", "ioctl " + std::to_string(cmd), "-", "-1 EINVAL");
        return -EINVAL;
    }
    return run(cmd, *reinterpret_cast<const G2D_COMMON_TYPE *>(arg));
}
