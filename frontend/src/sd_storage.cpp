// sd_storage.cpp - mount checks and the settings record (sd_storage.h).
#include "sd_storage.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "board.h"

TinyStorage tinyStorage = {{'K', 'E', 'V', 'O'}, 0, 81, 0, 0, {}};

namespace {

bool mounted(const char *dir, const char *what)
{
    int fd = board_open("/proc/mounts", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = board_read(fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    board_close(fd);
    bool found = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // device, mount directory, type, options ...
        char dev[256], mnt[256];
        if (sscanf(line.c_str(), "%255s %255s", dev, mnt) == 2 && strcmp(mnt, dir) == 0) {
            printf("%s\n", what);
            found = true;
        }
    }
    return found;
}

}  // namespace

bool isSdMounted() { return mounted("/mnt/SD0", "sdcard exist"); }
bool isNandMounted() { return mounted("/nand1", "nand1 exist"); }
