// The SoC's display devices, built into the simulated kernel:
//   "/dev/fb0"        the LCD framebuffer: screen information, output mode,
//                     LCD and vertical-sync switches, colour key, alpha
//                     blending on/off and level, panning, the front panel's
//                     board request, and its picture (mmap)
//   "/dev/overlay"    the video overlay window: configuration, off
//   "/dev/composite"  the TV encoder: start (NTSC/PAL), image update, end
//
// Their state lives in files under the board root, shared by every program
// of the board and readable by a person:
//   /board/display/panel.cfg       the panel ("width 480", "height 800",
//                                  "bpp 16"); laid by board init, the default
//                                  is a 480x800 panel scanned in portrait
//   /board/display/fb0.state       and overlay.state, composite.state:
//                                  "key value" lines, rewritten on each change
//   /board/display/fb0.raw         the framebuffer picture, three pages
// Every request is traced by the seam with its name and argument; failures
// are injected with the scenario's "fail" lines (faults.h).
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "faults.h"
#include "qv_display_ioctl.h"
#include "sim.h"
#include "user_copy.h"

namespace board::sim::display {

namespace {

// Answers display requests by checking them and recording the outcome as text. A registered opener
// builds a new device object for each open; its ioctl first asks for an injected fault, then
// copies and checks the argument if the request has one, and works on the device's state through
// StateFile::update. The objects hold only a state name, so separate opens and programs meet in
// the files under kDir. Pixels bypass this path: mmap hands out a shared mapping of fb0.raw.
// Requests fail with a negative errno; open and mmap return null and set a positive one.
constexpr const char *kDir = "/board/display";

// Creates each missing level of an absolute path, parents first, since mkdir makes one level at a
// time. For "/a/b" the prefixes are "/a" and then "/a/b"; starting at 1 skips the leading slash.
// Results are ignored because existing levels fail with EEXIST.
void make_dirs(const std::string &dir)
{
    for (size_t i = 1; i <= dir.size(); i++)
        if (i == dir.size() || dir[i] == '/')
            mkdir(dir.substr(0, i).c_str(), 0755);
}

using KeyValues = std::map<std::string, std::string>;

// Parses "key value" lines: the first word is the key, the remainder its value with inner spaces
// kept, so "window 0 0 480 800" gives window the value "0 0 480 800". A missing file yields an
// empty map, and a repeated key keeps its last value.
KeyValues read_kv(const std::string &host)
{
    KeyValues kv;
    std::ifstream in(host);
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        // Cutting at the hash also drops comments that follow a value, so a stored value must not
        // contain one.
        if (hash != std::string::npos)
            line.resize(hash);
        std::stringstream ls(line);
        std::string key, rest;
        if (!(ls >> key))
            continue;
        std::getline(ls, rest);
        size_t b = rest.find_first_not_of(' ');
        kv[key] = b == std::string::npos ? "" : rest.substr(b);
    }
    return kv;
}

// Gives the fallback for a missing key, an empty value or one that does not start with a number.
// Base 0 accepts prefixes, so "0x10" is 16 and "010" is 8; text after the digits is ignored.
long num(const KeyValues &kv, const std::string &key, long fallback)
{
    auto it = kv.find(key);
    if (it == kv.end() || it->second.empty())
        return fallback;
    char *end = nullptr;
    long v = strtol(it->second.c_str(), &end, 0);
    return end == it->second.c_str() ? fallback : v;
}

// These defaults stand whenever panel.cfg is absent or its values are refused by read_panel.
struct Panel {
    uint32_t width = 480, height = 800, bpp = 16;
};

Panel read_panel()
{
    Panel p;
    KeyValues kv = read_kv(host_path(std::string(kDir) + "/panel.cfg"));
    long w = num(kv, "width", 480), h = num(kv, "height", 800), b = num(kv, "bpp", 16);
    // Width and height are taken as a pair: with width 600 and height 5000 both are dropped and
    // the panel stays 480x800. Depth is judged separately below. The 4096 limit also keeps the
    // 32-bit size products in this file from overflowing.
    if (w >= 16 && w <= 4096 && h >= 16 && h <= 4096)
        p.width = (uint32_t)w, p.height = (uint32_t)h;
    if (b == 16 || b == 32)
        p.bpp = (uint32_t)b;
    return p;
}

// A device's state file: read, changed and written back under a lock, so
// that the programs of one board see one state.
class StateFile {
public:
    explicit StateFile(const std::string &name) : name_(name) {}

    // Runs fn on the current state with the lock held and returns its result. The file is
    // rewritten only if fn returns 0 and changed the map, so a callback that merely looks up a
    // value serves as a read. Keys that fn leaves alone survive, because the whole map is written
    // back.
    template <typename Fn>
    int update(Fn fn)
    {
        std::string dir = host_path(kDir);
        make_dirs(dir);
        std::string path = dir + "/" + name_ + ".state";
        // The lock has a file of its own because rename puts a new inode in place of the state
        // file; a lock on the state file would stay with the old inode and no longer exclude
        // programs opening the new one.
        int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock >= 0)
            flock(lock, LOCK_EX);
        KeyValues kv = read_kv(path);
        KeyValues before = kv;
        int r = fn(kv);
        if (r == 0 && kv != before) {
            std::string tmp = path + ".tmp";
            {
                // The inner block ends the stream's life, which flushes and closes the temporary
                // file before it is renamed.
                std::ofstream out(tmp, std::ios::trunc);
                for (auto &e : kv)
                    out << e.first << " " << e.second << "\n";
            }
            // Renaming within one directory replaces the file in a single step, so a reader
            // without the lock finds either the old or the new state, not half of one.
            rename(tmp.c_str(), path.c_str());
        }
        // Closing the descriptor also releases the flock.
        if (lock >= 0)
            ::close(lock);
        return r;
    }

private:
    std::string name_;
};

// Joins numbers with single spaces, the form read_kv keeps whole as one value: {0, 0, 480, 800}
// becomes "0 0 480 800".
std::string ints(std::initializer_list<long> v)
{
    std::string s;
    for (long x : v)
        s += (s.empty() ? "" : " ") + std::to_string(x);
    return s;
}

// ---------------------------------------------------------------- fb0

std::string fb_request_name(unsigned long r)
{
    // ioctl passes the same names to injected_fault, so the trace and the fault lookup share one
    // spelling. An unknown request gives an empty string.
    switch (r) {
    case QV_FBIOGET_VSCREENINFO: return "FBIOGET_VSCREENINFO";
    case QV_FBIOPUT_VSCREENINFO: return "FBIOPUT_VSCREENINFO";
    case QV_FBIOGET_FSCREENINFO: return "FBIOGET_FSCREENINFO";
    case QV_FBIOPAN_DISPLAY: return "FBIOPAN_DISPLAY";
    case TCC_LCDC_SET_OUTPUT: return "TCC_LCDC_SET_OUTPUT";
    case TCC_LCD_ON: return "TCC_LCD_ON";
    case TCC_LCD_OFF: return "TCC_LCD_OFF";
    case TCC_LCDC_VSYNC_ON: return "TCC_LCDC_VSYNC_ON";
    case TCC_LCDC_VSYNC_OFF: return "TCC_LCDC_VSYNC_OFF";
    case TCC_FB_BOARD_REFRESH: return "TCC_FB_BOARD_REFRESH";
    case QV_FB_SET_COLORKEY: return "FB_SET_COLORKEY";
    case QV_FB_ALPHA_ONOFF: return "FB_ALPHA_ONOFF";
    case QV_FB_ALPHA_LEVEL: return "FB_ALPHA_LEVEL";
    default: return "";
    }
}

class Framebuffer : public Device {
public:
    std::string request_name(unsigned long r) override { return fb_request_name(r); }

    // Copies the argument independently of ioctl and changes no state. A pointer that cannot be
    // read becomes the text "bad pointer"; requests without a described argument give an empty
    // string.
    std::string describe_arg(unsigned long r, const void *arg) override
    {
        int32_t v[3];
        switch (r) {
        case TCC_LCDC_SET_OUTPUT:
        case TCC_LCDC_VSYNC_ON:
        case TCC_LCDC_VSYNC_OFF:
        case QV_FB_ALPHA_ONOFF:
        case QV_FB_ALPHA_LEVEL:
            return copy_from_caller(v, arg, 4) ? std::to_string(v[0]) : "bad pointer";
        case QV_FB_SET_COLORKEY:
            return copy_from_caller(v, arg, 12) ? "r=" + std::to_string(v[0]) + " g=" + std::to_string(v[1]) +
                                             " b=" + std::to_string(v[2])
                                       : "bad pointer";
        case QV_FBIOPUT_VSCREENINFO:
        case QV_FBIOPAN_DISPLAY: {
            fb_var_screeninfo var;
            if (!copy_from_caller(&var, arg, sizeof var))
                return "bad pointer";
            return std::to_string(var.xres) + "x" + std::to_string(var.yres) + " bpp=" +
                   std::to_string(var.bits_per_pixel) + " yoffset=" + std::to_string(var.yoffset);
        }
        default:
            return "";
        }
    }

    int ioctl(unsigned long r, void *arg) override
    {
        // Comes before argument checks and state changes, so an injected failure leaves the state
        // file untouched.
        if (int e = injected_fault("/dev/fb0", r, fb_request_name(r)))
            return -e;
        // Read anew for each request, so an edited panel.cfg counts from the next request on, even
        // for a device already open.
        Panel p = read_panel();
        int32_t v[3] = {0, 0, 0};
        switch (r) {
        case QV_FBIOGET_VSCREENINFO: {
            fb_var_screeninfo var;
            memset(&var, 0, sizeof var);
            long yoffset = 0;
            // Used as a read: the callback leaves the map alone, so nothing is written. An offset
            // not yet stored counts as 0.
            state_.update([&](KeyValues &kv) {
                yoffset = num(kv, "yoffset", 0);
                return 0;
            });
            fill_var(p, &var, (uint32_t)yoffset);
            return copy_to_caller(arg, &var, sizeof var) ? 0 : -EFAULT;
        }
        case QV_FBIOPUT_VSCREENINFO:
        case QV_FBIOPAN_DISPLAY: {
            fb_var_screeninfo var;
            if (!copy_from_caller(&var, arg, sizeof var))
                return -EFAULT;
            // Setting the mode must repeat the panel's own size and depth, while panning checks
            // only the offsets. The last allowed yoffset is two pages down: at height 800, 1600
            // shows rows 1600 to 2399 of 2400.
            if ((r == QV_FBIOPUT_VSCREENINFO &&
                 (var.xres != p.width || var.yres != p.height || var.bits_per_pixel != p.bpp)) ||
                var.yoffset > 2 * p.height || var.xoffset != 0)
                return -EINVAL;
            int rr = state_.update([&](KeyValues &kv) {
                kv["yoffset"] = std::to_string(var.yoffset);
                return 0;
            });
            // The structure returned to the caller is rebuilt from the panel, so other fields the
            // caller filled in are replaced by the real ones.
            fill_var(p, &var, var.yoffset);
            return rr ? rr : (copy_to_caller(arg, &var, sizeof var) ? 0 : -EFAULT);
        }
        case QV_FBIOGET_FSCREENINFO: {
            fb_fix_screeninfo fix;
            memset(&fix, 0, sizeof fix);
            snprintf(fix.id, sizeof fix.id, "%s", "tccfb");
            fix.smem_start = 0x80000000ul;   // the "fb_video" region
            // Three pages, the same size that mmap allows: 480 * 800 * 16 / 8 * 3 = 2304000 bytes.
            // The line length below is 960 bytes for that panel.
            fix.smem_len = p.width * p.height * p.bpp / 8 * 3;
            fix.type = FB_TYPE_PACKED_PIXELS;
            fix.visual = FB_VISUAL_TRUECOLOR;
            fix.ypanstep = 1;
            fix.line_length = p.width * p.bpp / 8;
            return copy_to_caller(arg, &fix, sizeof fix) ? 0 : -EFAULT;
        }
        case TCC_LCDC_SET_OUTPUT:
            if (!copy_from_caller(v, arg, 4))
                return -EFAULT;
            if (v[0] < 0 || v[0] > 3)
                return -EINVAL;
            return set("output_mode", std::to_string(v[0]));
        case TCC_LCD_ON:
        case TCC_LCD_OFF:
            return set("lcd", r == TCC_LCD_ON ? "1" : "0");
        case TCC_LCDC_VSYNC_ON:
        case TCC_LCDC_VSYNC_OFF:
            if (!copy_from_caller(v, arg, 4))
                return -EFAULT;
            // Both keys change in one update, so no other program can see the new switch with the
            // old argument.
            return state_.update([&](KeyValues &kv) {
                kv["vsync"] = r == TCC_LCDC_VSYNC_ON ? "1" : "0";
                kv["vsync_arg"] = std::to_string(v[0]);
                return 0;
            });
        case TCC_FB_BOARD_REFRESH:
            return state_.update([&](KeyValues &kv) {
                // Counts requests. Reading and adding under the same lock keeps two programs from
                // storing the same count, and the growing number makes each request change the
                // file.
                kv["board_refresh"] = std::to_string(num(kv, "board_refresh", 0) + 1);
                return 0;
            });
        case QV_FB_SET_COLORKEY:
            if (!copy_from_caller(v, arg, 12))
                return -EFAULT;
            // Covers all three components before anything is stored, so one bad component refuses
            // the whole colour.
            for (int c : v)
                if (c < 0 || c > 255)
                    return -EINVAL;
            return set("colorkey", ints({v[0], v[1], v[2]}));
        case QV_FB_ALPHA_ONOFF:
            if (!copy_from_caller(v, arg, 4))
                return -EFAULT;
            // Unlike the level below, the switch has no range check: a nonzero value is stored as
            // 1.
            return set("alpha", v[0] ? "1" : "0");
        case QV_FB_ALPHA_LEVEL:
            if (!copy_from_caller(v, arg, 4))
                return -EFAULT;
            if (v[0] < 0 || v[0] > 255)
                return -EINVAL;
            return set("alpha_level", std::to_string(v[0]));
        default:
            return -EINVAL;
        }
    }

    // Maps part of the three-page picture file and returns null with a positive errno in *err on
    // failure. The file is created on first use.
    void *mmap(size_t length, int prot, int flags, off_t offset, int *err) override
    {
        Panel p = read_panel();
        size_t size = (size_t)p.width * p.height * p.bpp / 8 * 3;
        // The offset is compared with size first, so the subtraction cannot wrap. With size
        // 2304000 and offset 768000, up to 1536000 bytes may be mapped.
        if (offset < 0 || (size_t)offset > size || length > size - (size_t)offset || length == 0) {
            *err = EINVAL;
            return nullptr;
        }
        std::string dir = host_path(kDir);
        make_dirs(dir);
        int fd = ::open((dir + "/fb0.raw").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            *err = errno;
            return nullptr;
        }
        struct stat st;
        // The file only grows: a new one reads as zeros, and an existing picture is kept. Touching
        // mapped pages beyond the end of a file would raise SIGBUS, hence the resize before
        // mapping.
        if (fstat(fd, &st) == 0 && (size_t)st.st_size < size && ftruncate(fd, (off_t)size) != 0) {
            *err = errno;
            ::close(fd);
            return nullptr;
        }
        // A private mapping is turned into a shared one, since drawing into private pages would
        // not reach fb0.raw or the other programs mapping it.
        void *m = ::mmap(nullptr, length, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED, fd, offset);
        // Saved before close, which may overwrite errno. The mapping stays valid once the
        // descriptor is closed.
        int e = errno;
        ::close(fd);
        if (m == MAP_FAILED) {
            *err = e;
            return nullptr;
        }
        return m;
    }

    int munmap(void *addr, size_t length) override { return ::munmap(addr, length) == 0 ? 0 : -errno; }

private:
    // Describes the panel as a screen one page high within a virtual picture of three pages, which
    // leaves room for panning by yoffset.
    static void fill_var(const Panel &p, fb_var_screeninfo *var, uint32_t yoffset)
    {
        memset(var, 0, sizeof *var);
        var->xres = p.width;
        var->yres = p.height;
        var->xres_virtual = p.width;
        var->yres_virtual = p.height * 3;
        var->yoffset = yoffset;
        var->bits_per_pixel = p.bpp;
        if (p.bpp == 16) {
            // Each triple is bit offset, length and msb_right. This is RGB565, where full red is
            // 0xF800; transp stays zero from the memset.
            var->red = {11, 5, 0};
            var->green = {5, 6, 0};
            var->blue = {0, 5, 0};
        } else {
            // Alpha takes the top byte here, so opaque red is 0xFFFF0000.
            var->red = {16, 8, 0};
            var->green = {8, 8, 0};
            var->blue = {0, 8, 0};
            var->transp = {24, 8, 0};
        }
        var->activate = FB_ACTIVATE_NOW;
        var->height = 91;   // mm
        var->width = 55;
        // Picoseconds per pixel in fbdev terms, so 40000 stands for 25 MHz.
        var->pixclock = 40000;
        var->vmode = FB_VMODE_NONINTERLACED;
    }

    int set(const std::string &key, const std::string &value)
    {
        return state_.update([&](KeyValues &kv) {
            kv[key] = value;
            return 0;
        });
    }

    // Holds only the file's name, not its contents; each update reads the file again.
    StateFile state_{"fb0"};
};

// ---------------------------------------------------------------- overlay

class Overlay : public Device {
public:
    std::string request_name(unsigned long r) override
    {
        return r == OVERLAY_SET_CONFIGURE ? "OVERLAY_SET_CONFIGURE" : r == OVERLAY_SET_DISABLE ? "OVERLAY_SET_DISABLE" : "";
    }
    std::string describe_arg(unsigned long r, const void *arg) override
    {
        overlay_config_t c;
        if (r != OVERLAY_SET_CONFIGURE)
            return "";
        if (!copy_from_caller(&c, arg, sizeof c))
            return "bad pointer";
        return "sx=" + std::to_string(c.sx) + " sy=" + std::to_string(c.sy) + " " + std::to_string(c.width) + "x" +
               std::to_string(c.height) + " format=" + std::to_string(c.format) +
               " transform=" + std::to_string(c.transform);
    }
    int ioctl(unsigned long r, void *arg) override
    {
        if (int e = injected_fault("/dev/overlay", r, request_name(r)))
            return -e;
        if (r == OVERLAY_SET_CONFIGURE) {
            overlay_config_t c;
            if (!copy_from_caller(&c, arg, sizeof c))
                return -EFAULT;
            Panel p = read_panel();
            // The sums are widened to 64 bits so that a huge position cannot wrap round and pass.
            // On a 480 wide panel, sx 80 with width 400 just fits, and sx 81 gives -EINVAL.
            if (c.width == 0 || c.height == 0 || (uint64_t)c.sx + c.width > p.width ||
                (uint64_t)c.sy + c.height > p.height)
                return -EINVAL;
            return state_.update([&](KeyValues &kv) {
                kv["enabled"] = "1";
                kv["window"] = ints({c.sx, c.sy, c.width, c.height});
                // Format and transform are recorded as given; only the window is checked.
                kv["format"] = std::to_string(c.format);
                kv["transform"] = std::to_string(c.transform);
                return 0;
            });
        }
        if (r == OVERLAY_SET_DISABLE)
            return state_.update([&](KeyValues &kv) {
                // The last window, format and transform stay in the file; only the switch changes.
                kv["enabled"] = "0";
                return 0;
            });
        return -EINVAL;
    }

private:
    StateFile state_{"overlay"};
};

// ---------------------------------------------------------------- composite

class Composite : public Device {
public:
    std::string request_name(unsigned long r) override
    {
        switch (r) {
        case TCC_COMPOSITE_IOCTL_START: return "TCC_COMPOSITE_IOCTL_START";
        case TCC_COMPOSITE_IOCTL_UPDATE: return "TCC_COMPOSITE_IOCTL_UPDATE";
        case TCC_COMPOSITE_IOCTL_END: return "TCC_COMPOSITE_IOCTL_END";
        default: return "";
        }
    }
    std::string describe_arg(unsigned long r, const void *arg) override
    {
        if (r == TCC_COMPOSITE_IOCTL_START || r == TCC_COMPOSITE_IOCTL_END) {
            TCC_COMPOSITE_START_TYPE s;
            if (!copy_from_caller(&s, arg, sizeof s))
                return "bad pointer";
            // A mode that is neither PAL nor NTSC is traced by number alone, because tracing does
            // not depend on the checks in ioctl.
            return "lcdc=" + std::to_string(s.lcdc) + " mode=" + std::to_string(s.mode) +
                   (s.mode == COMPOSITE_PAL_M ? " PAL" : s.mode == COMPOSITE_NTST_M ? " NTSC" : "");
        }
        if (r == TCC_COMPOSITE_IOCTL_UPDATE) {
            tcc_lcdc_image_update_extend u;
            if (!copy_from_caller(&u, arg, sizeof u))
                return "bad pointer";
            char buf[200];
            snprintf(buf, sizeof buf, "layer=%u enable=%u frame=%ux%u image=%ux%u offset=%u,%u crop=%d,%d,%d,%d fmt=%u",
                     u.Lcdc_layer, u.enable, u.Frame_width, u.Frame_height, u.Image_width, u.Image_height, u.offset_x,
                     u.offset_y, u.crop_top, u.crop_bottom, u.crop_left, u.crop_right, u.fmt);
            return buf;
        }
        return "";
    }
    int ioctl(unsigned long r, void *arg) override
    {
        if (int e = injected_fault("/dev/composite", r, request_name(r)))
            return -e;
        switch (r) {
        // End takes the same structure as start and passes the same checks, so it also needs a
        // readable argument and rewrites lcdc and standard.
        case TCC_COMPOSITE_IOCTL_START:
        case TCC_COMPOSITE_IOCTL_END: {
            TCC_COMPOSITE_START_TYPE s;
            if (!copy_from_caller(&s, arg, sizeof s))
                return -EFAULT;
            if (s.lcdc > COMPOSITE_LCDC_1 || s.mode > COMPOSITE_PAL_M)
                return -EINVAL;
            return state_.update([&](KeyValues &kv) {
                kv["running"] = r == TCC_COMPOSITE_IOCTL_START ? "1" : "0";
                kv["lcdc"] = std::to_string(s.lcdc);
                kv["standard"] = s.mode == COMPOSITE_PAL_M ? "PAL" : "NTSC";
                return 0;
            });
        }
        case TCC_COMPOSITE_IOCTL_UPDATE: {
            tcc_lcdc_image_update_extend u;
            if (!copy_from_caller(&u, arg, sizeof u))
                return -EFAULT;
            // The frame may be at most 720x576, and the image no larger than the frame: a 720x480
            // image in a 720x480 frame passes, one of 720x481 does not.
            if (u.Frame_width > 720 || u.Frame_height > 576 || u.Image_width > u.Frame_width ||
                u.Image_height > u.Frame_height)
                return -EINVAL;
            // Records the image keys beside those of start and end; running, lcdc and standard
            // keep their values.
            return state_.update([&](KeyValues &kv) {
                kv["layer"] = std::to_string(u.Lcdc_layer);
                kv["image_enable"] = std::to_string(u.enable);
                kv["frame"] = std::to_string(u.Frame_width) + "x" + std::to_string(u.Frame_height);
                kv["image"] = std::to_string(u.Image_width) + "x" + std::to_string(u.Image_height);
                kv["offset"] = ints({u.offset_x, u.offset_y});
                kv["crop"] = ints({u.crop_top, u.crop_bottom, u.crop_left, u.crop_right});
                kv["format"] = std::to_string(u.fmt);
                return 0;
            });
        }
        default:
            return -EINVAL;
        }
    }

private:
    StateFile state_{"composite"};
};

// Makes the open function for one node. The lambda owns a copy of the node name, since it is
// called after opener has returned. The open flags are not looked at.
template <typename T>
OpenFn opener(const std::string &node)
{
    return [node](int, int *err) -> std::unique_ptr<Device> {
        // Without a board root there is no place for the state files, so the open ends with ENODEV
        // before faults are considered.
        if (root().empty()) {
            *err = ENODEV;
            return nullptr;
        }
        if (int e = injected_open_fault(node)) {
            *err = e;
            return nullptr;
        }
        return std::make_unique<T>();
    };
}

// Runs as a layout step on the root it is given, so it builds its path from host_root instead of
// calling host_path.
void lay_panel(const std::string &host_root)
{
    std::string dir = host_root + kDir;
    make_dirs(dir);
    std::string path = dir + "/panel.cfg";
    // An existing panel file is left as it is, so a person's edits survive a repeated layout.
    if (access(path.c_str(), F_OK) == 0)
        return;
    std::ofstream out(path);
    // The values equal the defaults in Panel, so deleting the file later gives the same panel.
    out << "# The LCD panel of the simulated board (read by /dev/fb0).\n"
           "# 480 x 800, scanned in portrait: the multiplexer turns the picture.\n"
           "width 480\nheight 800\nbpp 16\n";
}

}  // namespace

// The node names must match the strings the ioctl methods pass to injected_fault, so that open and
// request faults refer to the same device.
BOARD_SIM_REGISTER({
    add_node("/dev/fb0", opener<Framebuffer>("/dev/fb0"));
    add_node("/dev/overlay", opener<Overlay>("/dev/overlay"));
    add_node("/dev/composite", opener<Composite>("/dev/composite"));
    register_layout_step("display", lay_panel);
});

}  // namespace board::sim::display
