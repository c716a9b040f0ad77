// display_png - what a display of the simulated board shows, as a PNG.
//
//   display_png ROOT [lcd|tv] OUT.png   the LCD (default) or TV picture of
//                                       the board at ROOT
//   display_png ROOT fb OUT.png         the framebuffer's visible page (at its
//                                       pan offset) as the panel scans it
//   display_png ROOT gui OUT.png        the same page turned back by 90 degrees
//                                       (the GUI's 800 x 480 upright), for a
//                                       front panel that runs without the recorder
//   display_png IN.ppm OUT.png          any binary PPM picture
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "png_writer.h"

namespace {

std::map<std::string, long> key_numbers(const std::string &file)
{
    std::map<std::string, long> kv;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::stringstream ls(line);
        std::string k, v;
        if (ls >> k >> v)
            kv[k] = strtol(v.c_str(), nullptr, 0);
    }
    return kv;
}

// The framebuffer's visible page as RGB rows; turn: as the GUI stands.
bool framebuffer_page(const std::string &root, bool turn, std::vector<uint8_t> *rgb, unsigned *w, unsigned *h,
                      std::string *err)
{
    std::string dir = root + "/board/display";
    auto panel = key_numbers(dir + "/panel.cfg");
    auto state = key_numbers(dir + "/fb0.state");
    long pw = panel.count("width") ? panel["width"] : 480, ph = panel.count("height") ? panel["height"] : 800;
    long bpp = panel.count("bpp") ? panel["bpp"] : 16, yoff = state.count("yoffset") ? state["yoffset"] : 0;
    if (pw < 16 || ph < 16 || pw > 4096 || ph > 4096 || (bpp != 16 && bpp != 32) || yoff < 0) {
        *err = "an unusable panel.cfg or fb0.state in " + dir;
        return false;
    }
    std::ifstream in(dir + "/fb0.raw", std::ios::binary);
    size_t bytes = (size_t)bpp / 8, line = (size_t)pw * bytes;
    std::vector<uint8_t> page(line * (size_t)ph);
    in.seekg((std::streamoff)(line * (size_t)yoff));
    if (!in || !in.read((char *)page.data(), (std::streamsize)page.size())) {
        *err = "no visible page in " + dir + "/fb0.raw (nothing drawn yet?)";
        return false;
    }
    *w = turn ? (unsigned)ph : (unsigned)pw;
    *h = turn ? (unsigned)pw : (unsigned)ph;
    rgb->assign((size_t)*w * *h * 3, 0);
    for (long y = 0; y < ph; y++)
        for (long x = 0; x < pw; x++) {
            const uint8_t *q = &page[(size_t)y * line + (size_t)x * bytes];
            uint8_t c[3];
            if (bytes == 2) {
                unsigned v = q[0] | q[1] << 8, r = v >> 11 & 31, g = v >> 5 & 63, b = v & 31;
                c[0] = (uint8_t)(r << 3 | r >> 2), c[1] = (uint8_t)(g << 2 | g >> 4), c[2] = (uint8_t)(b << 3 | b >> 2);
            } else {
                c[0] = q[2], c[1] = q[1], c[2] = q[0];
            }
            // Panel (x, y) shows GUI (y, pw - 1 - x): the GUI is turned clockwise onto it.
            long ox = turn ? y : x, oy = turn ? pw - 1 - x : y;
            uint8_t *o = &(*rgb)[((size_t)oy * *w + (size_t)ox) * 3];
            o[0] = c[0], o[1] = c[1], o[2] = c[2];
        }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: display_png ROOT [lcd|tv|fb|gui] OUT.png\n       display_png IN.ppm OUT.png\n");
        return 2;
    }
    std::string in = argv[1], out = argv[argc - 1];
    struct stat st;
    if (stat(in.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string which = argc == 4 ? argv[2] : "lcd";
        if (which == "fb" || which == "gui") {
            std::vector<uint8_t> rgb;
            unsigned w = 0, h = 0;
            std::string err;
            if (!framebuffer_page(in, which == "gui", &rgb, &w, &h, &err) ||
                !kstandin::png::write_png(out, rgb.data(), w, h, &err)) {
                fprintf(stderr, "display_png: %s\n", err.c_str());
                return 1;
            }
            printf("%s: %ux%u\n", out.c_str(), w, h);
            return 0;
        }
        if (which != "lcd" && which != "tv") {
            fprintf(stderr, "display_png: the display is lcd, tv, fb or gui, not %s\n", which.c_str());
            return 2;
        }
        in += "/board/display/" + which + ".ppm";
    } else if (argc == 4) {
        fprintf(stderr, "display_png: %s is not a board root\n", in.c_str());
        return 2;
    }
    std::vector<uint8_t> rgb;
    unsigned w = 0, h = 0;
    std::string err;
    if (!kstandin::png::read_ppm(in, &rgb, &w, &h, &err) || !kstandin::png::write_png(out, rgb.data(), w, h, &err)) {
        fprintf(stderr, "display_png: %s\n", err.c_str());
        return 1;
    }
    printf("%s: %ux%u\n", out.c_str(), w, h);
    return 0;
}
