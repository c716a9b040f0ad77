// jpeg_check.h - JPEG files checked with djpeg (libjpeg-turbo's tool).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "board_testing.h"

namespace display_test {

// Runs a host tool (no shell): its exit status and standard output.
inline int run(const std::vector<std::string> &argv, std::string *out)
{
    board::testing::HostRun r = board::testing::run_host(argv);
    *out = std::move(r.out);
    return r.status;
}

// A decoded PPM/PGM picture from djpeg.
struct Picture {
    bool ok = false;
    int width = 0, height = 0, channels = 0;
    std::string pixels;
    unsigned at(int x, int y, int c) const
    {
        return (unsigned char)pixels[((size_t)y * (size_t)width + (size_t)x) * (size_t)channels + (size_t)c];
    }
};

// Decodes a JPEG file with djpeg (libjpeg-turbo's tool) into PNM.
inline Picture djpeg(const std::string &host_file)
{
    Picture pic;
    std::string out;
    if (run({"djpeg", "-pnm", host_file}, &out) != 0)
        return pic;
    char magic[3] = {0, 0, 0};
    int maxval = 0, used = 0;
    if (sscanf(out.c_str(), "%2s %d %d %d%n", magic, &pic.width, &pic.height, &maxval, &used) != 4)
        return pic;
    pic.channels = std::string(magic) == "P6" ? 3 : std::string(magic) == "P5" ? 1 : 0;
    pic.pixels = out.substr((size_t)used + 1);
    pic.ok = pic.channels && maxval == 255 &&
             pic.pixels.size() == (size_t)pic.width * (size_t)pic.height * (size_t)pic.channels;
    return pic;
}

}  // namespace display_test
