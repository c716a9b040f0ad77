// scaler.cpp - the SoC's scaler in software: request 16 scales the source
// window of a planar YUV 4:2:0 picture into the destination window of
// another, on physical addresses.  Every address and window is checked and
// every request traced (node "scaler").
#include "soc_internal.h"

#undef min
#undef max

using namespace kstandin::socimpl;

namespace {

// Copies one picture window onto another of a possibly different size, taking for each target
// pixel the source pixel under its centre. The ioctl makes sure that the descriptor is open and a
// record is given, copies the record, has check test it, and calls scale_plane for Y, U and V in
// turn. engine_open must have run on the descriptor, since the private data it sets is what marks
// it as open.
std::atomic<int> g_open{0};

std::string describe(const SCALER_TYPE &s)
{
    char b[400];
    snprintf(b, sizeof b,
             "src Y=0x%08x U=0x%08x V=0x%08x fmt %u %ux%u win(%u,%u,%u,%u) -> dst Y=0x%08x U=0x%08x V=0x%08x "
             "fmt %u %ux%u win(%u,%u,%u,%u)",
             s.src_y, s.src_u, s.src_v, s.src_fmt, s.src_width, s.src_height, s.src_win_left, s.src_win_top,
             s.src_win_right, s.src_win_bottom, s.dst_y, s.dst_u, s.dst_v, s.dst_fmt, s.dst_width, s.dst_height,
             s.dst_win_left, s.dst_win_top, s.dst_win_right, s.dst_win_bottom);
    return b;
}

// Goes from formats to sizes to windows to addresses, and the first failure fills *why. Passing
// gives the later code its limits: even picture sizes from 2 to 4096, and windows of at least one
// pixel inside their pictures.
bool check(const SCALER_TYPE &s, std::string *why)
{
    if (s.src_fmt != SCALER_FMT_YUV420P || s.dst_fmt != SCALER_FMT_YUV420P) {
        *why = "format other than planar YUV 4:2:0";
        return false;
    }
    auto pic = [&](unsigned w, unsigned h, const char *what) {
        if (w == 0 || h == 0 || w > 4096 || h > 4096 || (w & 1) || (h & 1)) {
            *why = std::string(what) + " picture size " + std::to_string(w) + "x" + std::to_string(h) + " invalid";
            return false;
        }
        return true;
    };
    if (!pic(s.src_width, s.src_height, "source") || !pic(s.dst_width, s.dst_height, "destination"))
        return false;
    // Right and bottom are one past the last pixel, so a full 640x480 picture is the window
    // (0,0,640,480), and l == r is empty and refused.
    auto win = [&](unsigned l, unsigned t, unsigned r, unsigned b, unsigned w, unsigned h, const char *what) {
        if (l >= r || t >= b || r > w || b > h) {
            *why = std::string(what) + " window (" + std::to_string(l) + "," + std::to_string(t) + "," +
                   std::to_string(r) + "," + std::to_string(b) + ") outside its " + std::to_string(w) + "x" +
                   std::to_string(h) + " picture";
            return false;
        }
        return true;
    };
    if (!win(s.src_win_left, s.src_win_top, s.src_win_right, s.src_win_bottom, s.src_width, s.src_height, "source") ||
        !win(s.dst_win_left, s.dst_win_top, s.dst_win_right, s.dst_win_bottom, s.dst_width, s.dst_height,
             "destination"))
        return false;
    uint64_t sy = (uint64_t)s.src_width * s.src_height, dy = (uint64_t)s.dst_width * s.dst_height;
    return plane_ok(s.src_y, sy, why, "source Y") && plane_ok(s.src_u, sy / 4, why, "source U") &&
           plane_ok(s.src_v, sy / 4, why, "source V") && plane_ok(s.dst_y, dy, why, "destination Y") &&
           plane_ok(s.dst_u, dy / 4, why, "destination U") && plane_ok(s.dst_v, dy / 4, why, "destination V");
}

// Nearest-neighbour scaling of one plane's window, sampling pixel centres.
void scale_plane(const uint8_t *src, unsigned sw, unsigned sl, unsigned st, unsigned swin, unsigned shin,
                 uint8_t *dst, unsigned dw, unsigned dl, unsigned dt, unsigned dwin, unsigned dhin)
{
    // The target sizes are divisors below, so an empty window has to leave before them.
    if (!swin || !shin || !dwin || !dhin)
        return;
    // The column map is the same for every row, so it is worked out once. Column x takes source
    // column (2x+1) * swin / (2 * dwin): 4 columns into 2 picks 1 and 3, 2 into 4 picks 0, 0, 1,
    // 1. The result stays below swin, as 2x+1 is less than 2 * dwin.
    std::vector<unsigned> xs(dwin);
    for (unsigned x = 0; x < dwin; x++)
        xs[x] = sl + (unsigned)(((2ull * x + 1) * swin) / (2ull * dwin));
    for (unsigned y = 0; y < dhin; y++) {
        unsigned sy = st + (unsigned)(((2ull * y + 1) * shin) / (2ull * dhin));
        const uint8_t *srow = src + (size_t)sy * sw;
        uint8_t *drow = dst + (size_t)(dt + y) * dw + dl;
        // Pixels go straight from source to target without a buffer, so the two windows must not
        // share memory.
        for (unsigned x = 0; x < dwin; x++)
            drow[x] = srow[xs[x]];
    }
}

}  // namespace

extern "C" int tccxxx_scaler_open(struct inode *, struct file *filp) { return engine_open(g_open, "scaler_open", filp); }

extern "C" int tccxxx_scaler_release(struct inode *, struct file *filp) { return engine_release(g_open, filp); }

extern "C" long tccxxx_scaler_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    if (cmd != TCC_SCALER_IOCTRL_KERENL) {
        board::sim::trace("scaler", "ioctl " + std::to_string(cmd), "-", "-1 EINVAL unknown request");
        return -EINVAL;
    }
    const SCALER_TYPE *req = reinterpret_cast<const SCALER_TYPE *>(arg);
    std::string why;
    if (!filp || !filp->private_data) {
        why = "scaler not opened";
    } else if (!req) {
        why = "no request record";
    }
    if (why.empty()) {
        engine_stall("scaler");
        // Copied after the stall, and the copy alone is used from here on, so the values checked
        // are the values scaled.
        SCALER_TYPE s = *req;
        std::string what = describe(s);
        if (!check(s, &why)) {
            board::sim::trace("scaler", "ioctl 16 TCC_SCALER_IOCTRL_KERENL", what, "-1 EINVAL " + why);
            printk(KERN_ERR "scaler: %s\n", why.c_str());
            return -EINVAL;
        }
        unsigned sl = s.src_win_left, st = s.src_win_top, sw = s.src_win_right - sl, sh = s.src_win_bottom - st;
        unsigned dl = s.dst_win_left, dt = s.dst_win_top, dw = s.dst_win_right - dl, dh = s.dst_win_bottom - dt;
        uint64_t sn = (uint64_t)s.src_width * s.src_height, dn = (uint64_t)s.dst_width * s.dst_height;
        scale_plane(plane(s.src_y, sn), s.src_width, sl, st, sw, sh, plane(s.dst_y, dn), s.dst_width, dl, dt, dw, dh);
        // Chroma windows round the start down and the end up, to cover luma edges at odd
        // positions: left 3 and right 6 give start 1 and width 2. That leaves at least one chroma
        // pixel, and since picture sizes are even, the end stays inside the plane.
        unsigned csl = sl / 2, cst = st / 2, csw = (s.src_win_right + 1) / 2 - csl, csh = (s.src_win_bottom + 1) / 2 - cst;
        unsigned cdl = dl / 2, cdt = dt / 2, cdw = (s.dst_win_right + 1) / 2 - cdl, cdh = (s.dst_win_bottom + 1) / 2 - cdt;
        scale_plane(plane(s.src_u, sn / 4), s.src_width / 2, csl, cst, csw, csh, plane(s.dst_u, dn / 4),
                    s.dst_width / 2, cdl, cdt, cdw, cdh);
        scale_plane(plane(s.src_v, sn / 4), s.src_width / 2, csl, cst, csw, csh, plane(s.dst_v, dn / 4),
                    s.dst_width / 2, cdl, cdt, cdw, cdh);
        board::sim::trace("scaler", "ioctl 16 TCC_SCALER_IOCTRL_KERENL", what, "0");
        return 0;
    }
    board::sim::trace("scaler", "ioctl 16 TCC_SCALER_IOCTRL_KERENL", "-", "-1 EINVAL " + why);
    return -EINVAL;
}
