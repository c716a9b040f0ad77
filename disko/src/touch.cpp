// touch.cpp - the touch screen's device node, read into the input queue.
//
// The configuration names the node ("/dev/input/event0"); it carries
// struct input_event records: ABS_X and ABS_Y set the place, BTN_TOUCH 1 or
// 0 presses or releases, SYN_REPORT ends a report.  A missing node is no
// error: touches then come only through the outside-event socket.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board.h"
#include "core.h"
#include "inject.h"

#ifdef DISKO_SIM
#include "panel/touch.h"
#endif

namespace disko::detail {

namespace {

struct Reader {
    Mutex m;
    bool started = false, quit = false;
    pthread_t thread{};
    int fd = -1;
    int wake[2] = {-1, -1};   // a host pipe: board_poll also waits on host descriptors
};

Reader &reader()
{
    static Reader *r = new Reader;
    return *r;
}

void *touch_main(void *)
{
    Reader &r = reader();
    int x = 0, y = 0, touch = 0, reported = 0;
    input_event ev[32];
    for (;;) {
        {
            Lock l(r.m);
            if (r.quit)
                break;
        }
        struct pollfd p[2] = {{r.fd, POLLIN, 0}, {r.wake[0], POLLIN, 0}};
        if (board_poll(p, 2, 5000) <= 0 || !(p[0].revents & POLLIN))
            continue;
        ssize_t n = board_read(r.fd, ev, sizeof ev);
        if (n <= 0)
            continue;
        for (size_t i = 0; i < (size_t)n / sizeof ev[0]; i++) {
            const input_event &e = ev[i];
            if (e.type == EV_ABS && e.code == ABS_X)
                x = e.value;
            else if (e.type == EV_ABS && e.code == ABS_Y)
                y = e.value;
            else if (e.type == EV_KEY && e.code == BTN_TOUCH)
                touch = e.value ? 1 : 0;
            else if (e.type == EV_SYN && e.code == SYN_REPORT && touch != reported) {
                reported = touch;
                InputEvent in;
                in.type = touch ? InputEvent::PRESSED : InputEvent::RELEASED;
                in.x = (int16_t)std::clamp(x, -32768, 32767);
                in.y = (int16_t)std::clamp(y, -32768, 32767);
                input_push(in);
            }
        }
    }
    return nullptr;
}

}  // namespace

bool input_device_start()
{
    Reader &r = reader();
    Lock l(r.m);
    if (r.started)
        return true;
    const std::string &dev = core().cfg.input_device;
    int fd = board_open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log("no touch screen at %s: %s", dev.c_str(), strerror(errno));
        return true;
    }
    if (pipe2(r.wake, O_CLOEXEC) != 0) {
        board_close(fd);
        return false;
    }
    r.fd = fd;
    r.quit = false;
    if (!start_thread(&r.thread, "disko-touch", touch_main, nullptr)) {
        board_close(fd);
        r.fd = -1;
        return false;
    }
    r.started = true;
    return true;
}

void input_device_stop()
{
    Reader &r = reader();
    Lock l(r.m);
    if (!r.started)
        return;
    r.quit = true;
    (void)!write(r.wake[1], "q", 1);
    l.unlock();
    pthread_join(r.thread, nullptr);
    l.lock();
    board_close(r.fd);
    close(r.wake[0]);
    close(r.wake[1]);
    r.fd = r.wake[0] = r.wake[1] = -1;
    r.started = false;
}

void touch_inject(int32_t type, int16_t x, int16_t y)
{
#ifdef DISKO_SIM
    bool reading;
    {
        Lock l(reader().m);
        reading = reader().started;
    }
    if (reading && board::sim::touch::inject(type, x, y))
        return;   // through the touch screen, as a finger would
#endif
    InputEvent ev;
    ev.type = type;
    ev.x = x;
    ev.y = y;
    input_push(ev);
}

}  // namespace disko::detail
