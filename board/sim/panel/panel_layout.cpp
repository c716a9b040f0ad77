// What "board init" lays for the front panel's GUI layer: its configuration
// file "/etc/diskorc_arm.xml" (the front panel runs in the root, so it reads
// "./etc/diskorc_arm.xml") and its font.
//
// The GUI is laid out in 800 x 480 (landscape) coordinates; the LCD panel
// is 480 x 800 scanned in portrait, so the layer turns its picture by 90
// degrees clockwise into the framebuffer (as the multiplexer turns video).
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "sim.h"

namespace board::sim::panel {

namespace {

const char *const kDiskoConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- The front panel's GUI layer: screen, themes, languages, font, touch input. -->
<diskorc>
  <screen width="800" height="480" rotation="90" framebuffer="/dev/fb0"/>
  <themes folder="share/themes" names="default Korea Japan China" default="default"/>
  <languages known="1 2 3 12" default="2"/>
  <font folder="/usr/share/fonts/truetype/dejavu" file="DejaVuSans.ttf" size="24"/>
  <input device="/dev/input/event0"/>
</diskorc>
)";

// The packaged font (fonts-dejavu-core) the layer draws text with, copied
// under the root: a board path never leaves it.
const char *const kFontDir = "/usr/share/fonts/truetype/dejavu";
const char *const kFonts[] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"};

void lay_fonts(const std::string &host_root)
{
    std::error_code ec;
    std::filesystem::create_directories(host_root + kFontDir, ec);
    for (const char *f : kFonts) {
        std::string from = std::string(kFontDir) + "/" + f, to = host_root + kFontDir + "/" + f;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec)
            fprintf(stderr, "board: no font %s (fonts-dejavu-core): the GUI draws no text\n", from.c_str());
    }
}

void lay(const std::string &host_root)
{
    lay_fonts(host_root);
    std::string dir = host_root + "/etc";
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/diskorc_arm.xml";
    std::ofstream out(path, std::ios::trunc);
    out << kDiskoConfig;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

}  // namespace

BOARD_SIM_REGISTER(register_layout_step("panel", lay));

}  // namespace board::sim::panel
