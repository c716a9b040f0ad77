// display_png - what a display of the simulated board shows, as a PNG.
//
//   display_png ROOT [lcd|tv] OUT.png   the LCD (default) or TV picture of
//                                       the board at ROOT
//   display_png IN.ppm OUT.png          any binary PPM picture
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "png_writer.h"

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: display_png ROOT [lcd|tv] OUT.png\n       display_png IN.ppm OUT.png\n");
        return 2;
    }
    std::string in = argv[1], out = argv[argc - 1];
    struct stat st;
    if (stat(in.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string which = argc == 4 ? argv[2] : "lcd";
        if (which != "lcd" && which != "tv") {
            fprintf(stderr, "display_png: the display is lcd or tv, not %s\n", which.c_str());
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
