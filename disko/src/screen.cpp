// screen.cpp - drawing the windows into the framebuffer.
//
// The GUI is composed in its own coordinates (the configuration's screen,
// 800 x 480) into an ARGB picture, one changed rectangle at a time: black,
// then every seen root window from the bottom of the stack up (windows with
// "always_on_top" above the others, later shown above earlier), each with
// its colour, background picture, widgets in file order and its seen
// children, everything clipped to the window and blended by its alpha.  The
// changed rectangles are then written into the framebuffer's visible page
// (at the pan offset the device reports), turned onto the panel by the
// configuration's rotation, as RGB565 (or 32-bit BGRA on a 32-bit panel).
// When the pan offset moves, the whole screen is written again.
#include <fcntl.h>
#include <linux/fb.h>
#include <png.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "board.h"
#include "core.h"
#include "disko/mmsfb.h"
#include "screen.h"

namespace disko {

// ---------------------------------------------------------------- MMSFBDev

MMSFBDev::~MMSFBDev() { closeDevice(); }

bool MMSFBDev::openDevice(const std::string &device, std::string *why)
{
    closeDevice();
    int fd = board_open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *why = device + ": " + strerror(errno);
        return false;
    }
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    memset(&var, 0, sizeof var);
    memset(&fix, 0, sizeof fix);
    if (board_ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0 || board_ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        *why = device + ": no screen information: " + strerror(errno);
        board_close(fd);
        return false;
    }
    unsigned bpp = var.bits_per_pixel;
    if ((bpp != 16 && bpp != 32) || var.xres == 0 || var.yres == 0 || fix.line_length < var.xres * bpp / 8 ||
        var.yres_virtual < var.yres || fix.smem_len < (size_t)fix.line_length * var.yres_virtual) {
        *why = device + ": a screen the layer cannot draw on";
        board_close(fd);
        return false;
    }
    size_t size = (size_t)fix.line_length * var.yres_virtual;
    void *m = board_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED || !m) {
        *why = device + ": cannot map: " + strerror(errno);
        board_close(fd);
        return false;
    }
    fd_ = fd;
    width_ = var.xres;
    height_ = var.yres;
    bpp_ = bpp;
    line_ = fix.line_length;
    pages_ = var.yres_virtual / var.yres;
    mem_ = static_cast<uint8_t *>(m);
    size_ = size;
    return true;
}

void MMSFBDev::closeDevice()
{
    if (mem_)
        board_munmap(mem_, size_);
    if (fd_ >= 0)
        board_close(fd_);
    mem_ = nullptr;
    size_ = 0;
    fd_ = -1;
}

int MMSFBDev::getPanOffset()
{
    if (fd_ < 0)
        return -1;
    fb_var_screeninfo var;
    memset(&var, 0, sizeof var);
    if (board_ioctl(fd_, FBIOGET_VSCREENINFO, &var) != 0)
        return -1;
    if ((size_t)(var.yoffset + height_) * line_ > size_)
        return -1;
    return (int)var.yoffset;
}

bool MMSFBDev::panDisplay(unsigned yoffset)
{
    if (fd_ < 0)
        return false;
    fb_var_screeninfo var;
    memset(&var, 0, sizeof var);
    if (board_ioctl(fd_, FBIOGET_VSCREENINFO, &var) != 0)
        return false;
    var.xoffset = 0;
    var.yoffset = yoffset;
    return board_ioctl(fd_, FBIOPAN_DISPLAY, &var) == 0;
}

struct ScreenOps {
    static void set(MMSFB &fb, MMSFBDev *dev, unsigned w, unsigned h, int rot)
    {
        fb.fbdev_ = dev;
        fb.width_ = w;
        fb.height_ = h;
        fb.rotation_ = rot;
    }
};

namespace detail {

namespace {

// ---------------------------------------------------------------- pictures

class Pictures {
public:
    std::shared_ptr<const Picture> get(const std::string &file, std::string *why)
    {
        {
            Lock l(m_);
            auto it = cache_.find(file);
            if (it != cache_.end())
                return it->second;
        }
        std::string data;
        if (!read_file(file, &data, why, 16u << 20))
            return nullptr;
        png_image img;
        memset(&img, 0, sizeof img);
        img.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) {
            *why = std::string("not a PNG picture: ") + img.message;
            return nullptr;
        }
        if (img.width == 0 || img.height == 0 || img.width > 4096 || img.height > 4096) {
            png_image_free(&img);
            *why = "a picture of " + std::to_string(img.width) + "x" + std::to_string(img.height);
            return nullptr;
        }
        img.format = PNG_FORMAT_BGRA;   // one little-endian 0xAARRGGBB word a pixel
        auto p = std::make_shared<Picture>();
        p->w = (int)img.width;
        p->h = (int)img.height;
        p->px.resize((size_t)p->w * p->h);
        if (!png_image_finish_read(&img, nullptr, p->px.data(), 0, nullptr)) {
            *why = std::string("a broken PNG picture: ") + img.message;
            png_image_free(&img);
            return nullptr;
        }
        Lock l(m_);
        if (cache_.size() >= 64)
            cache_.clear();
        cache_[file] = p;
        return p;
    }

private:
    Mutex m_;
    std::map<std::string, std::shared_ptr<const Picture>> cache_;
};

Pictures &pictures()
{
    static Pictures *p = new Pictures;
    return *p;
}

// ---------------------------------------------------------------- text

struct Glyph {
    int left = 0, top = 0, w = 0, h = 0, advance = 0;
    std::vector<uint8_t> coverage;
};

class Font {
public:
    bool open(const std::string &file, std::string *why)
    {
        if (!read_file(file, &data_, why, 32u << 20))
            return false;
        if (FT_Init_FreeType(&lib_) != 0) {
            *why = "FreeType does not start";
            return false;
        }
        if (FT_New_Memory_Face(lib_, (const FT_Byte *)data_.data(), (FT_Long)data_.size(), 0, &face_) != 0) {
            *why = "not a font FreeType reads";
            FT_Done_FreeType(lib_);
            lib_ = nullptr;
            return false;
        }
        return true;
    }
    bool ok() const { return face_ != nullptr; }

    const Glyph &glyph(int size, uint32_t cp)
    {
        auto key = std::make_pair(size, cp);
        auto it = glyphs_.find(key);
        if (it != glyphs_.end())
            return it->second;
        Glyph g;
        if (FT_Set_Pixel_Sizes(face_, 0, (FT_UInt)size) == 0 && FT_Load_Char(face_, cp, FT_LOAD_RENDER) == 0) {
            FT_GlyphSlot s = face_->glyph;
            g.left = s->bitmap_left;
            g.top = s->bitmap_top;
            g.w = (int)s->bitmap.width;
            g.h = (int)s->bitmap.rows;
            g.advance = (int)(s->advance.x >> 6);
            g.coverage.resize((size_t)g.w * g.h);
            for (int y = 0; y < g.h; y++)
                memcpy(&g.coverage[(size_t)y * g.w], s->bitmap.buffer + (ptrdiff_t)y * s->bitmap.pitch, (size_t)g.w);
        }
        if (glyphs_.size() > 4096)
            glyphs_.clear();
        return glyphs_[key] = std::move(g);
    }
    void metrics(int size, int *ascender, int *descender)
    {
        FT_Set_Pixel_Sizes(face_, 0, (FT_UInt)size);
        *ascender = (int)(face_->size->metrics.ascender >> 6);
        *descender = (int)(face_->size->metrics.descender >> 6);
    }

private:
    std::string data_;
    FT_Library lib_ = nullptr;
    FT_Face face_ = nullptr;
    std::map<std::pair<int, uint32_t>, Glyph> glyphs_;
};

std::vector<uint32_t> utf8(const std::string &s)
{
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            out.push_back(0xfffd);
            i++;
            continue;
        }
        uint32_t cp = n == 1 ? c : c & (0x7f >> n);
        for (int k = 1; k < n; k++)
            cp = cp << 6 | ((unsigned char)s[i + k] & 0x3f);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// ---------------------------------------------------------------- the screen

Rect intersect(const Rect &a, const Rect &b)
{
    int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
    return x1 > x0 && y1 > y0 ? Rect{x0, y0, x1 - x0, y1 - y0} : Rect{};
}

bool empty(const Rect &r) { return r.w <= 0 || r.h <= 0; }

Rect unite(const Rect &a, const Rect &b)
{
    int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

inline uint32_t blend(uint32_t dst, uint32_t src, unsigned alpha)
{
    // alpha: 0..255 extra alpha on top of the source's own
    unsigned a = ((src >> 24) * alpha + 127) / 255;
    if (a == 0)
        return dst;
    if (a == 255)
        return src | 0xff000000u;
    unsigned ia = 255 - a;
    unsigned r = (((src >> 16) & 255) * a + ((dst >> 16) & 255) * ia + 127) / 255;
    unsigned g = (((src >> 8) & 255) * a + ((dst >> 8) & 255) * ia + 127) / 255;
    unsigned b = ((src & 255) * a + (dst & 255) * ia + 127) / 255;
    return 0xff000000u | r << 16 | g << 8 | b;
}

class Screen {
public:
    bool open_ = false;
    MMSFBDev dev;
    MMSFB fb;
    int W = 0, H = 0, rot = 0;
    std::vector<uint32_t> canvas;
    std::vector<Rect> dirty;
    int last_pan = -1;
    Font font;
    int font_size = 24;
    ScreenStats stats;

    void invalidate(const Rect &r)
    {
        Rect c = intersect(r, Rect{0, 0, W, H});
        if (empty(c))
            return;
        for (auto &d : dirty)
            if (overlaps_or_touches(d, c)) {
                d = unite(d, c);
                return;
            }
        dirty.push_back(c);
        if (dirty.size() > 16) {
            Rect all = dirty[0];
            for (auto &d : dirty)
                all = unite(all, d);
            dirty.assign(1, all);
        }
    }

    void redraw()
    {
        if (!open_) {
            dirty.clear();
            return;
        }
        int pan = dev.getPanOffset();
        if (pan < 0) {
            dirty.clear();
            return;
        }
        if (pan != last_pan) {
            dirty.assign(1, Rect{0, 0, W, H});
            last_pan = pan;
        }
        std::vector<Rect> todo;
        todo.swap(dirty);
        for (auto &r : todo) {
            compose(r);
            write(r, pan);
            stats.rects++;
            stats.pixels += (uint64_t)r.w * r.h;
        }
        if (!todo.empty())
            stats.redraws++;
    }

private:
    static bool overlaps_or_touches(const Rect &a, const Rect &b)
    {
        return a.x <= b.x + b.w && b.x <= a.x + a.w && a.y <= b.y + b.h && b.y <= a.y + a.h;
    }

    void fill(const Rect &r, uint32_t color, unsigned alpha = 255)
    {
        for (int y = r.y; y < r.y + r.h; y++) {
            uint32_t *row = &canvas[(size_t)y * W];
            for (int x = r.x; x < r.x + r.w; x++)
                row[x] = blend(row[x], color, alpha);
        }
    }

    void picture(const std::string &file, int ox, int oy, const Rect &clip)
    {
        std::string why;
        auto p = pictures().get(file, &why);
        if (!p)
            return;
        Rect r = intersect(Rect{ox, oy, p->w, p->h}, clip);
        for (int y = r.y; y < r.y + r.h; y++) {
            uint32_t *row = &canvas[(size_t)y * W];
            const uint32_t *src = &p->px[(size_t)(y - oy) * p->w];
            for (int x = r.x; x < r.x + r.w; x++)
                row[x] = blend(row[x], src[x - ox], 255);
        }
    }

    void text(const std::string &s, const Rect &box, const Rect &clip, uint32_t color, int size, int align)
    {
        if (s.empty() || !font.ok())
            return;
        if (size <= 0)
            size = font_size;
        std::vector<uint32_t> cps = utf8(s);
        int width = 0;
        for (uint32_t cp : cps)
            width += font.glyph(size, cp).advance;
        int asc = 0, desc = 0;
        font.metrics(size, &asc, &desc);
        int x = align == 0 ? box.x : align == 2 ? box.x + box.w - width : box.x + (box.w - width) / 2;
        int base = box.y + (box.h - (asc - desc)) / 2 + asc;
        Rect c = intersect(box, clip);
        for (uint32_t cp : cps) {
            const Glyph &g = font.glyph(size, cp);
            int gx = x + g.left, gy = base - g.top;
            Rect gr = intersect(Rect{gx, gy, g.w, g.h}, c);
            for (int y = gr.y; y < gr.y + gr.h; y++) {
                uint32_t *row = &canvas[(size_t)y * W];
                const uint8_t *cov = &g.coverage[(size_t)(y - gy) * g.w];
                for (int xx = gr.x; xx < gr.x + gr.w; xx++)
                    if (unsigned a = cov[xx - gx])
                        row[xx] = blend(row[xx], color, a);
            }
            x += g.advance;
        }
    }

    void widget(const Widget *w, const Rect &origin, const Rect &clip)
    {
        const WidgetData &d = WindowOps::d(w);
        Rect r{origin.x + d.geom.x, origin.y + d.geom.y, d.geom.w, d.geom.h};
        Rect c = intersect(r, clip);
        if (empty(c))
            return;
        if (d.fill >> 24)
            fill(c, d.fill);
        std::string pic = d.image;
        bool button = w->getKind() == Widget::Kind::button;
        if (button && d.pressed && !d.pressed_image.empty())
            pic = d.pressed_image;
        else if (button && d.selected && !d.selected_image.empty())
            pic = d.selected_image;
        if (!pic.empty())
            picture(pic, r.x, r.y, c);
        if (w->getKind() != Widget::Kind::image)
            text(d.text, r, c, d.color, d.font_size, d.align);
        if (button && d.pressed && d.pressed_image.empty())
            fill(c, 0xff000000u, 96);   // a pressed button without its own picture darkens
        if (button && d.selected && d.selected_image.empty()) {
            const int b = 3;   // a selected button without its own picture is framed
            for (Rect e : {Rect{r.x, r.y, r.w, b}, Rect{r.x, r.y + r.h - b, r.w, b}, Rect{r.x, r.y, b, r.h},
                           Rect{r.x + r.w - b, r.y, b, r.h}})
                fill(intersect(e, c), 0xffffffffu);
        }
    }

    void window(const Window *w, const Rect &clip)
    {
        const WindowData &d = WindowOps::d(w);
        Rect r = screen_rect_locked(w);
        Rect c = intersect(r, clip);
        if (empty(c))
            return;
        if (d.color >> 24)
            fill(c, d.color);
        if (!d.background.empty())
            picture(d.background, r.x, r.y, c);
        for (const Widget *wd : d.widgets)
            widget(wd, r, c);
        std::vector<Window *> kids;
        for (Window *k : d.children)
            if (WindowOps::d(k).shown)
                kids.push_back(k);
        std::sort(kids.begin(), kids.end(), below);
        for (Window *k : kids)
            window(k, c);
    }

    static bool below(const Window *a, const Window *b)
    {
        const WindowData &da = WindowOps::d(a), &db = WindowOps::d(b);
        if (da.always_on_top != db.always_on_top)
            return db.always_on_top;
        return da.shown_seq < db.shown_seq;
    }

    void compose(const Rect &r)
    {
        fill(r, 0xff000000u);
        std::vector<Window *> roots;
        for (Window *w : core().windows)
            if (!w->getParent() && WindowOps::d(w).shown)
                roots.push_back(w);
        std::sort(roots.begin(), roots.end(), below);
        for (Window *w : roots)
            window(w, r);
    }

    void write(const Rect &r, int pan)
    {
        uint8_t *page = dev.getMemory() + (size_t)pan * dev.getLineLength();
        unsigned line = dev.getLineLength();
        bool wide = dev.getBitsPerPixel() == 32;
        for (int y = r.y; y < r.y + r.h; y++) {
            const uint32_t *row = &canvas[(size_t)y * W];
            for (int x = r.x; x < r.x + r.w; x++) {
                uint32_t p = row[x];
                // Turned 90 degrees clockwise: GUI (x, y) lies at panel (H - 1 - y, x).
                unsigned px = rot == 90 ? (unsigned)(H - 1 - y) : (unsigned)x;
                unsigned py = rot == 90 ? (unsigned)x : (unsigned)y;
                uint8_t *q = page + (size_t)py * line + (size_t)px * (wide ? 4 : 2);
                if (wide) {
                    q[0] = (uint8_t)p;
                    q[1] = (uint8_t)(p >> 8);
                    q[2] = (uint8_t)(p >> 16);
                    q[3] = 0xff;
                } else {
                    uint16_t v = (uint16_t)(((p >> 8) & 0xf800) | ((p >> 5) & 0x07e0) | ((p >> 3) & 0x001f));
                    q[0] = (uint8_t)v;
                    q[1] = (uint8_t)(v >> 8);
                }
            }
        }
    }
};

Screen &screen()
{
    static Screen *s = new Screen;
    return *s;
}

}  // namespace

bool picture_ok(const std::string &file, std::string *why) { return pictures().get(file, why) != nullptr; }

std::shared_ptr<const Picture> load_picture(const std::string &file, std::string *why)
{
    return pictures().get(file, why);
}

void invalidate_locked(const Rect &r) { screen().invalidate(r); }

void redraw_locked() { screen().redraw(); }

void invalidate_all_locked() { screen().invalidate(Rect{0, 0, screen().W, screen().H}); }

ScreenStats screen_stats_locked() { return screen().stats; }

bool screen_open(std::string *why)
{
    Screen &s = screen();
    const Config &cfg = core().cfg;
    if (!s.dev.openDevice(cfg.framebuffer, why))
        return false;
    bool fits = cfg.rotation == 90 ? (s.dev.getWidth() == (unsigned)cfg.height && s.dev.getHeight() == (unsigned)cfg.width)
                                   : (s.dev.getWidth() == (unsigned)cfg.width && s.dev.getHeight() == (unsigned)cfg.height);
    if (!fits) {
        *why = "the screen " + std::to_string(cfg.width) + "x" + std::to_string(cfg.height) + " turned by " +
               std::to_string(cfg.rotation) + " does not fit the panel " + std::to_string(s.dev.getWidth()) + "x" +
               std::to_string(s.dev.getHeight());
        s.dev.closeDevice();
        return false;
    }
    s.W = cfg.width;
    s.H = cfg.height;
    s.rot = cfg.rotation;
    s.canvas.assign((size_t)s.W * s.H, 0xff000000u);
    s.dirty.clear();
    s.last_pan = -1;
    s.font_size = cfg.font_size;
    s.stats = ScreenStats{};
    if (!s.font.ok()) {
        std::string fwhy, file = cfg.font_folder + "/" + cfg.font_file;
        if (!s.font.open(file, &fwhy))
            log("font %s: %s (no text is drawn)", file.c_str(), fwhy.c_str());
    }
    ScreenOps::set(s.fb, &s.dev, (unsigned)s.W, (unsigned)s.H, s.rot);
    s.open_ = true;
    Lock l(core().lock);
    s.redraw();   // the empty screen, black
    return true;
}

void screen_close()
{
    Lock l(core().lock);
    Screen &s = screen();
    s.open_ = false;
    s.dev.closeDevice();
    ScreenOps::set(s.fb, nullptr, 0, 0, 0);
}

MMSFB *framebuffer_locked() { return screen().open_ ? &screen().fb : nullptr; }

}  // namespace detail

MMSFB *getFramebuffer()
{
    detail::Lock l(detail::core().lock);
    return detail::framebuffer_locked();
}

}  // namespace disko
