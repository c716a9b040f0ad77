// What "board init" lays for the front panel (it runs in the root, so its
// relative paths "share/..." are under the root):
//   share/script/*.xml   the dialog files: the main screen, the popups' root
//                        window, every popup and the upgrade progress bar,
//                        with the window and widget names the panel looks up
//   share/images/...     the pictures: backgrounds in Korean, English and
//                        Japanese, the upgrade and system-off popups per
//                        language, the loading animation, buttons
//   share/themes/...     the theme and sound folders of the regions
//   /lib/modules         the NAND driver files
// The pictures are made here (flat colours and simple shapes, one colour
// family per language).
#include <png.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim.h"

namespace board::sim::frontpanel {

namespace {

namespace fs = std::filesystem;

struct Rgb {
    uint8_t r, g, b;
};

struct Picture {
    unsigned w, h;
    std::vector<uint8_t> px;   // RGB rows
    Picture(unsigned w_, unsigned h_, Rgb c) : w(w_), h(h_), px((size_t)w_ * h_ * 3)
    {
        fill(0, 0, w, h, c);
    }
    void fill(int x, int y, int fw, int fh, Rgb c)
    {
        for (int j = y < 0 ? 0 : y; j < y + fh && j < (int)h; j++)
            for (int i = x < 0 ? 0 : x; i < x + fw && i < (int)w; i++) {
                uint8_t *p = &px[((size_t)j * w + (size_t)i) * 3];
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
            }
    }
    void frame(int x, int y, int fw, int fh, int t, Rgb c)
    {
        fill(x, y, fw, t, c);
        fill(x, y + fh - t, fw, t, c);
        fill(x, y, t, fh, c);
        fill(x + fw - t, y, t, fh, c);
    }
    // A vertical gradient from a to b.
    void gradient(Rgb a, Rgb b)
    {
        for (unsigned j = 0; j < h; j++) {
            double f = h > 1 ? (double)j / (h - 1) : 0;
            Rgb c{(uint8_t)(a.r + (b.r - a.r) * f), (uint8_t)(a.g + (b.g - a.g) * f),
                  (uint8_t)(a.b + (b.b - a.b) * f)};
            fill(0, (int)j, (int)w, 1, c);
        }
    }
};

void write_png(const std::string &path, const Picture &p)
{
    fs::create_directories(fs::path(path).parent_path());
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        throw std::runtime_error("cannot encode " + path);
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, p.w, p.h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned y = 0; y < p.h; y++)
        png_write_row(png, const_cast<png_bytep>(&p.px[(size_t)y * p.w * 3]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

void write_text(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// One colour family per language: Korean blue, English green, Japanese red.
struct Lang {
    const char *folder;   // the upgrade pictures' folder
    const char *back;     // the main screen's background
    Rgb dark, light, accent;
};
const Lang kLangs[] = {
    {"Korea", "kor", {10, 24, 70}, {40, 90, 170}, {120, 190, 255}},
    {"English", "eng", {8, 50, 20}, {40, 140, 70}, {140, 240, 150}},
    {"Japan", "jpn", {70, 10, 16}, {170, 40, 50}, {255, 150, 150}},
};

// The main screen: a gradient, a status strip at the top, three tiles.
Picture main_background(const Lang &l)
{
    Picture p(800, 480, l.dark);
    p.gradient(l.dark, l.light);
    p.fill(0, 0, 800, 56, l.dark);
    p.fill(0, 54, 800, 2, l.accent);
    for (int i = 0; i < 3; i++) {
        p.fill(80 + i * 230, 170, 180, 180, l.dark);
        p.frame(80 + i * 230, 170, 180, 180, 4, l.accent);
        p.fill(80 + i * 230 + 60, 230, 60, 60, l.accent);
    }
    return p;
}

// An upgrade popup: a framed panel, a symbol by kind, the bar's groove.
Picture upgrade_picture(const Lang &l, int kind)   // 0 ISP, 1 firmware, 2 system off
{
    Picture p(800, 480, {0, 0, 0});
    p.gradient({12, 12, 16}, l.dark);
    p.fill(60, 60, 680, 360, l.dark);
    p.frame(60, 60, 680, 360, 6, l.accent);
    if (kind == 2) {   // power symbol: a ring and a bar
        for (int y = 0; y < 120; y++)
            for (int x = 0; x < 120; x++) {
                int dx = x - 60, dy = y - 60, r2 = dx * dx + dy * dy;
                if (r2 <= 60 * 60 && r2 >= 46 * 46 && !(dy < -20 && dx > -22 && dx < 22))
                    p.fill(340 + x, 150 + y, 1, 1, l.accent);
            }
        p.fill(393, 130, 14, 80, l.accent);
    } else {           // an arrow into a chip (firmware) or a lens (ISP)
        p.fill(370, 110, 60, 90, l.accent);
        for (int i = 0; i < 50; i++)
            p.fill(350 + i, 200 + i, 100 - 2 * i, 1, l.accent);
        if (kind == 1)
            p.frame(320, 260, 160, 60, 6, l.light);
        else
            p.frame(350, 260, 100, 60, 12, l.light);
    }
    p.fill(106, 378, 588, 28, {20, 20, 24});   // the progress bar's groove
    p.frame(104, 376, 592, 32, 2, l.light);
    return p;
}

Picture flat(unsigned w, unsigned h, Rgb c, Rgb edge)
{
    Picture p(w, h, c);
    p.frame(0, 0, (int)w, (int)h, 2, edge);
    return p;
}

// The loading animation: six pictures, a dot going round.
Picture loading(int step)
{
    Picture p(96, 96, {0, 0, 0});
    for (int i = 0; i < 6; i++) {
        static const int pos[6][2] = {{40, 8}, {68, 24}, {68, 56}, {40, 72}, {12, 56}, {12, 24}};
        Rgb c = i == step ? Rgb{255, 255, 255} : Rgb{70, 70, 70};
        p.fill(pos[i][0], pos[i][1], 16, 16, c);
    }
    return p;
}

const char *const kButtons = R"(  <button name="popup_yes" x="170" y="300" width="200" height="70" image="share/images/popup/btn_yes.png" text="YES" size="24"/>
  <button name="popup_no" x="430" y="300" width="200" height="70" image="share/images/popup/btn_no.png" text="NO" size="24"/>
  <button name="popup-l-x" x="606" y="10" width="64" height="64" image="share/images/popup/btn_close.png"/>
)";

std::string popup(const std::string &name, const std::string &widgets, bool buttons = true)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dialog name=\"" + name +
           "\" x=\"60\" y=\"40\" width=\"680\" height=\"400\" color=\"#F0202830\">\n" + widgets +
           (buttons ? kButtons : "") + "</dialog>\n";
}

std::string label(const std::string &name, int x, int y, int w = 600, int h = 50)
{
    return "  <label name=\"" + name + "\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
           "\" width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) +
           "\" color=\"#FFFFFFFF\" size=\"26\"/>\n";
}

std::string image(const std::string &name, int x, int y, int w, int h)
{
    return "  <image name=\"" + name + "\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
           "\" width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) + "\"/>\n";
}

void lay_scripts(const std::string &share)
{
    const std::string s = share + "/script/";
    write_text(s + "main.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- The main screen: its background picture follows the language. -->
<dialog name="main" x="0" y="0" width="800" height="480" background="share/images/kor.png">
  <label name="main-title" x="20" y="8" width="400" height="40" text="QUORVANE" color="#FFFFFFFF" size="26" align="left"/>
</dialog>
)");
    write_text(s + "popup_main.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- The popups' root window: each popup is a child dialog of it. -->
<dialog name="popup" x="0" y="0" width="800" height="480" color="#80000000">
</dialog>
)");
    write_text(s + "popup_upgrade.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<dialog name="popup_upgrade" x="0" y="0" width="800" height="480" background="share/images/popup/upgrade/start.png">
</dialog>
)");
    write_text(s + "upgrade_progressbar.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- The upgrade's progress bar: its width grows from 2 to 583 pixels. -->
<dialog name="upgrade_progressbar" x="108" y="380" width="2" height="24" color="#FF38C8FF">
</dialog>
)");
    write_text(s + "popup_sysoff.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<dialog name="popup_sysoff" x="0" y="0" width="800" height="480" background="share/images/popup/upgrade/Korea/sysdown.png">
</dialog>
)");
    write_text(s + "popup_l3.xml", popup("popup_l3", label("popup-l-label1", 40, 40) + label("popup-l-label2", 40, 100) +
                                                          label("popup-l-label3", 40, 160) +
                                                          image("popup-l-img", 20, 220, 64, 64)));
    write_text(s + "popup_l.xml", popup("popup_l", label("popup-l-label1", 40, 60) + label("popup-l-label2", 40, 130) +
                                                        image("popup-l-img", 20, 220, 64, 64)));
    write_text(s + "popup_m2.xml", popup("popup_m2", label("popup-m-1", 40, 80) + label("popup-m-2", 40, 150)));
    write_text(s + "popup_m.xml", popup("popup_m", label("popup-l-x-1", 40, 120)));
    write_text(s + "popup_save_set.xml",
               popup("popup_save_set",
                     label("popup-l-x-1", 40, 120) +
                         "  <button name=\"popup-l-x\" x=\"606\" y=\"10\" width=\"64\" height=\"64\" "
                         "image=\"share/images/popup/btn_close.png\"/>\n",
                     false));
    write_text(s + "popup_full_l2.xml",
               popup("popup_full_l2", label("popup-full-l2-label1", 40, 80) + label("popup-full-l2-label2", 40, 150) +
                                          image("popup-full-l2-img", 300, 230, 96, 96),
                     false));
    write_text(s + "popup_full_l.xml",
               popup("popup_full_l", label("popup-full-l1-label", 40, 100) + image("popup-full-l1-img", 300, 220, 96, 96),
                     false));
    write_text(s + "popup_rcam.xml",
               popup("popup_rcam", label("popup-rcam-label", 40, 100) + image("popup-rcam-img", 300, 220, 96, 96), false));
    write_text(s + "popup_new_loading.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<dialog name="popup_new_loading" x="352" y="192" width="96" height="96">
  <image name="loading" x="0" y="0" width="96" height="96" image="share/images/loading/loading-black-1.png"/>
</dialog>
)");
}

void lay_images(const std::string &share)
{
    const std::string i = share + "/images/";
    for (const Lang &l : kLangs) {
        write_png(i + l.back + ".png", main_background(l));
        const std::string u = i + "popup/upgrade/" + l.folder + "/";
        write_png(u + "ispup.png", upgrade_picture(l, 0));
        write_png(u + "sysup.png", upgrade_picture(l, 1));
        write_png(u + "sysdown.png", upgrade_picture(l, 2));
    }
    // The background while the firmware is written: dark grey, no tiles.
    Picture bg(800, 480, {16, 16, 20});
    bg.gradient({16, 16, 20}, {48, 48, 56});
    write_png(i + "bg.png", bg);
    write_png(i + "popup/upgrade/start.png", upgrade_picture(kLangs[0], 1));
    write_png(i + "popup/btn_yes.png", flat(200, 70, {40, 120, 60}, {200, 255, 200}));
    write_png(i + "popup/btn_no.png", flat(200, 70, {120, 40, 40}, {255, 200, 200}));
    write_png(i + "popup/btn_close.png", flat(64, 64, {60, 60, 60}, {220, 220, 220}));
    for (int k = 0; k < 6; k++)
        write_png(i + "loading/loading-black-" + std::to_string(k + 1) + ".png", loading(k));
}

void lay(const std::string &host_root)
{
    const std::string share = host_root + "/share";
    lay_scripts(share);
    lay_images(share);
    // Theme and sound folders of the regions (the sounds are the screen
    // controllers' business; the folders exist).
    for (const char *t : {"default", "Korea", "Japan", "China", "Russia"})
        fs::create_directories(share + "/themes/" + t);
    // The NAND driver files the panel's NAND helpers load.
    for (const char *m : {"TCC8920_nand.ko", "TCC8920_ndd.ko"})
        write_text(host_root + "/lib/modules/" + m, std::string("simulated module ") + m + "\n");
}

}  // namespace

BOARD_SIM_REGISTER(register_layout_step("frontpanel", lay));

}  // namespace board::sim::frontpanel
