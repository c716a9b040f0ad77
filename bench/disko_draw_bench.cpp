// disko_draw_bench - what drawing costs the GUI layer on the simulated
// framebuffer (480 x 800 RGB565, the GUI's 800 x 480 turned onto it).
//
//   build/bench/disko_draw_bench [DIR]
//
// Lays a board root in DIR (default: a new folder under /tmp, kept), shows
// a main screen with a full-screen background picture and a popup over it
// (pictures, two labels, two buttons, one pressed), and measures, in ms of
// wall time per operation:
//   full redraw    the whole screen composed and written
//   label update   one label's text changed (its rectangle only)
// The screen is left as drawn: "display_png DIR gui OUT.png" shows it.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../disko/src/core.h"
#include "../disko/src/screen.h"
#include "disko/disko.h"
#include "png_writer.h"
#include "sim.h"

namespace {

void write(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::trunc) << text;
}

void picture(const std::string &path, unsigned w, unsigned h, int kind)
{
    std::vector<uint8_t> rgb((size_t)w * h * 3);
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            uint8_t *p = &rgb[((size_t)y * w + x) * 3];
            if (kind == 0) {   // a dark blue gradient
                p[0] = (uint8_t)(10 + 30 * y / h);
                p[1] = (uint8_t)(20 + 40 * y / h);
                p[2] = (uint8_t)(60 + 100 * x / w);
            } else if (kind == 1) {   // a road sign: white ring on red
                int dx = (int)x - (int)w / 2, dy = (int)y - (int)h / 2, r2 = dx * dx + dy * dy, R = (int)h / 2 - 4;
                bool ring = r2 < R * R && r2 > (R - 12) * (R - 12);
                p[0] = ring ? 255 : 200, p[1] = ring ? 255 : 30, p[2] = ring ? 255 : 30;
            } else {
                p[0] = (uint8_t)(kind * 37), p[1] = (uint8_t)(kind * 53), p[2] = (uint8_t)(kind * 71);
            }
        }
    std::string err;
    if (!kstandin::png::write_png(path, rgb.data(), w, h, &err))
        fprintf(stderr, "%s\n", err.c_str());
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : "";
    if (dir.empty()) {
        char tmpl[] = "/tmp/disko-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return 1;
        dir = tmpl;
    }
    board::sim::lay_root(dir);
    setenv("BOARD_ROOT", dir.c_str(), 1);
    setenv("BOARD_TRACE", "off", 1);
    board::sim::reload_environment();
    if (chdir(dir.c_str()) != 0)
        return 1;
    system(("mkdir -p " + dir + "/share/images " + dir + "/share/script").c_str());
    picture(dir + "/share/images/bg.png", 800, 480, 0);
    picture(dir + "/share/images/sign.png", 140, 140, 1);
    picture(dir + "/share/images/yes.png", 220, 90, 2);
    picture(dir + "/share/images/yes_pressed.png", 220, 90, 3);
    picture(dir + "/share/images/no.png", 220, 90, 4);
    write(dir + "/share/script/main.xml",
          R"(<dialog name="main" x="0" y="0" width="800" height="480" background="share/images/bg.png">
  <label name="clock" x="560" y="10" width="230" height="40" text="2013-07-01 00:00" color="#C0C0C0" size="22" align="right"/>
</dialog>)");
    write(dir + "/share/script/popup.xml",
          R"(<dialog name="popup" x="100" y="60" width="600" height="360" color="#E0202830">
  <image name="popup-l-img" x="30" y="40" width="140" height="140" image="share/images/sign.png"/>
  <label name="popup-l-label1" x="190" y="50" width="390" height="50" text="Format the SD card?" color="#FFFFFF" size="30" align="left"/>
  <label name="popup-l-label2" x="190" y="110" width="390" height="40" text="All recordings are deleted." color="#F0C040" size="22" align="left"/>
  <button name="popup_yes" x="60" y="240" width="220" height="90" image="share/images/yes.png" pressed-image="share/images/yes_pressed.png" text="YES" color="#FFFFFF" size="34"/>
  <button name="popup_no" x="320" y="240" width="220" height="90" image="share/images/no.png" text="NO" color="#FFFFFF" size="34"/>
</dialog>)");
    char arg0[] = "disko_draw_bench";
    char *args[] = {arg0, nullptr};
    if (!disko::init(0x33D, 1, args, "./etc/diskorc_arm.xml", "Bench", "Bench")) {
        fprintf(stderr, "initialisation failed\n");
        return 1;
    }
    auto *dm = new disko::MMSDialogManager;   // kept: the screen stays as drawn
    disko::Window *main = dm->loadDialog("share/script/main.xml");
    disko::Window *popup = main ? dm->loadChildDialog("share/script/popup.xml") : nullptr;
    if (!popup)
        return 1;
    main->show();
    popup->show();
    popup->findWidget("popup_yes")->setPressed(true);

    using disko::detail::core;
    const int full_n = 60, label_n = 1000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < full_n; i++) {
        disko::detail::Lock l(core().lock);
        disko::detail::invalidate_all_locked();
        disko::detail::redraw_locked();
    }
    double full = ms_since(t0) / full_n;
    auto *label = popup->find<disko::LabelWidget>("popup-l-label2");
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < label_n; i++)
        label->setText(i % 2 ? "All recordings are deleted!" : "All recordings are deleted.");
    double upd = ms_since(t0) / label_n;
    printf("disko_draw_bench: 800x480 GUI on a 480x800 RGB565 framebuffer\n");
    printf("  full redraw   %8.3f ms  (%d runs)\n", full, full_n);
    printf("  label update  %8.3f ms  (%d runs, 390x40 pixels each)\n", upd, label_n);
    printf("  board root    %s\n", dir.c_str());
    fflush(stdout);
    _exit(0);   // leaves the screen as drawn
}
