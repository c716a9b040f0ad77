// screen.cpp - the screen: pictures and redraws.
#include <fcntl.h>

#include <cstring>

#include "board.h"
#include "core.h"
#include "inject.h"

namespace disko::detail {

bool picture_ok(const std::string &file, std::string *why)
{
    int fd = board_open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open: ") + strerror(errno);
        return false;
    }
    unsigned char sig[8];
    ssize_t n = board_read(fd, sig, sizeof sig);
    board_close(fd);
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n != 8 || memcmp(sig, png, 8) != 0) {
        *why = "not a PNG picture";
        return false;
    }
    return true;
}

void invalidate_locked(const Rect &) {}
void redraw_locked() {}
bool screen_open() { return true; }
void screen_close() {}
bool input_device_start() { return true; }
void input_device_stop() {}
void touch_inject(int32_t type, int16_t x, int16_t y)
{
    InputEvent ev;
    ev.type = type;
    ev.x = x;
    ev.y = y;
    input_push(ev);
}

}  // namespace disko::detail
