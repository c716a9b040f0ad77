// qv_mux_trace.cpp - names and decoded arguments of the display
// multiplexer's requests in the board's trace.  Not part of the module.
#include <cstdio>
#include <cstring>
#include <string>

#include "qv_mux.h"
#include "sim.h"
#include "standin.h"

namespace {

// Makes the multiplexer's requests readable in the board's trace: a request number becomes the
// name of its constant, and its argument becomes a short text. The registration at the end hands
// both functions over under the multiplexer's major number. To describe an argument, the code
// derives its size from the request, copies that many bytes from the caller's memory, and lets
// first the request and then the size pick the layout to print.
std::string name(unsigned long r)
{
    switch (r) {
// The # operator takes its operand unexpanded, so the text is the constant's own name and not its
// number. Two names with one value would not compile, being duplicate cases.
#define N(x) \
    case x: return #x;
        N(IOCTL_SET_MUX_LIVE) N(IOCTL_SET_MUX_DEC) N(IOCTL_SET_MUX_JPEG) N(IOCTL_GET_MUX_JPEG_READY)
        N(IOCTL_SET_MUX_FPS) N(IOCTL_SET_MUX_JPEG_COPY) N(IOCTL_GET_MUX_JPEG_COPY) N(IOCTL_SET_MUX_JPEG_SNAP_RECT)
        N(IOCTL_SET_MUX_JPEG_ZOOM) N(IOCTL_SET_MUX_DISP) N(IOCTL_SET_MUX_DISP_FULL) N(IOCTL_SET_MUX_DISP_PIP)
        N(IOCTL_SET_MUX_RESERVED) N(IOCTL_SET_MUX_ZOOM) N(IOCTL_SET_MUX_OUTPUT_PAUSE) N(IOCTL_SET_MUX_ZOOMOUT)
        N(IOCTL_SET_MUX_LCD_ONOFF) N(IOCTL_SET_MUX_CVBS_ONOFF) N(IOCTL_SET_MUX_OUT2_ONOFF)
        N(IOCTL_SET_MUX_DISP_ONOFF) N(IOCTL_SET_MUX_ROTATE) N(IOCTL_SET_MUX_CVBS_RES) N(IOCTL_SET_MUX_LCD_RES)
        N(IOCTL_SET_MUX_GUI_ROTATE) N(IOCTL_SET_MUX_DEBUG_MSG) N(IOCTL_SET_MUX_MOTION_PARAM)
        N(IOCTL_SET_MUX_MOTION_CTRL) N(IOCTL_GET_MUX_MOTION_MD) N(IOCTL_CLR_MUX_ALGO_IMAGE)
        N(IOCTL_GET_MUX_ALGO_IMAGE) N(IOCTL_CLR_MUX_MOTION_FRONT) N(IOCTL_GET_MUX_MOTION_FRONT)
        N(IOCTL_CLR_MUX_MOTION_REAR) N(IOCTL_GET_MUX_MOTION_REAR)
#undef N
    default: return "";
    }
}

// The argument's size, for requests that read or write one.
size_t arg_size(unsigned long r)
{
    switch (r) {
    case IOCTL_SET_MUX_JPEG: return 4 * sizeof(mux_frame_unit_t);
    case IOCTL_SET_MUX_JPEG_SNAP_RECT:
    case IOCTL_SET_MUX_JPEG_ZOOM:
    case IOCTL_SET_MUX_ZOOM: return 2 * sizeof(HAL_RECT);
    case IOCTL_SET_MUX_DISP: return sizeof(mux_disp_t);
    case IOCTL_SET_MUX_DISP_FULL:
    case IOCTL_SET_MUX_DISP_PIP:
    case IOCTL_SET_MUX_CVBS_RES:
    case IOCTL_SET_MUX_LCD_RES:
    case IOCTL_SET_MUX_GUI_ROTATE: return sizeof(display_size_t);
    case IOCTL_SET_MUX_LIVE:
    case IOCTL_SET_MUX_DEC:
    case IOCTL_SET_MUX_RESERVED:
    case IOCTL_SET_MUX_ZOOMOUT:
    case IOCTL_CLR_MUX_ALGO_IMAGE:
    case IOCTL_CLR_MUX_MOTION_FRONT:
    case IOCTL_CLR_MUX_MOTION_REAR: return 0;
    // A request not listed above, even one without a name, counts as carrying one int.
    default: return sizeof(int);
    }
}

std::string describe(unsigned long r, const void *arg)
{
    size_t n = arg_size(r);
    if (n == 0)
        return arg ? "arg=" + std::to_string((unsigned long)arg) : "";
    if (!arg)
        return "NULL";
    // Sized for the four JPEG units; whatever arg_size() returns must fit, since n bytes are
    // copied into it.
    unsigned char buf[4 * sizeof(mux_frame_unit_t)];
    if (!kstandin::read_user(arg, buf, n))
        return "unreadable";
    char t[200];
    if (r == IOCTL_SET_MUX_DISP) {
        mux_disp_t d;
        memcpy(&d, buf, sizeof d);
        snprintf(t, sizeof t, "mode=%u full=%u pip=%u win=%u,%u %ux%u bytes=", d.mode, d.full_ch, d.pip_ch, d.pip_x,
                 d.pip_y, d.pip_width, d.pip_height);
        return t + board::sim::hex_bytes(buf, n);
    }
    // From here the size picks the layout, not the request, so a new request whose argument has
    // one of these sizes is printed in that form.
    if (n == sizeof(display_size_t)) {
        display_size_t s;
        memcpy(&s, buf, sizeof s);
        snprintf(t, sizeof t, "%u,%u %ux%u", s.x, s.y, s.width, s.height);
        return t;
    }
    if (n == 2 * sizeof(HAL_RECT)) {
        HAL_RECT h[2];
        memcpy(h, buf, sizeof h);
        snprintf(t, sizeof t, "%u,%u %ux%u -> %u,%u %ux%u", h[0].x, h[0].y, h[0].w, h[0].h, h[1].x, h[1].y, h[1].w,
                 h[1].h);
        return t;
    }
    if (n == sizeof(int)) {
        int v;
        memcpy(&v, buf, sizeof v);
        return std::to_string(v);
    }
    // Four units were copied, but only the first is printed.
    const mux_frame_unit_t *u = reinterpret_cast<const mux_frame_unit_t *>(buf);
    snprintf(t, sizeof t, "unit0 ch=%d %ux%u", u->ch, u->width, u->height);
    return t;
}

}  // namespace

BOARD_SIM_REGISTER(kstandin::set_request_decoder(QV_MUX_MAJOR, {name, describe}));
