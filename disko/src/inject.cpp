// inject.cpp - outside events and touches through a Unix socket.
//
// The socket is "/board/disko/panel.sock" under the board root, mode 0600
// in a folder of mode 0700.  One line per request, at most 255 bytes, each
// answered with "ok\n" or "error TEXT\n":
//     event RECORDER [status=S] [value=V]   raises "KEVOINPUTEVENT.RECORDER"
//     event SHUTDOWN                        raises "KEVOINPUTEVENT.SHUTDOWN"
//     touch press|release|tap X Y           a touch of the screen
// Only these two events can be raised from outside; keys and values of
// data items are short words.  The socket exists on the simulated board only.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "board.h"
#include "core.h"
#include "disko/event.h"
#include "inject.h"

namespace disko {

using namespace detail;

namespace {

struct Inject {
    Mutex m;
    bool started = false;
    int quit_pipe[2] = {-1, -1};
    int listen_fd = -1;
    std::string path;
    pthread_t thread{};
};

Inject &inj()
{
    static Inject *i = new Inject;
    return *i;
}

bool word_ok(const std::string &s, size_t max)
{
    if (s.empty() || s.size() > max)
        return false;
    for (char ch : s)
        if (!isalnum((unsigned char)ch) && ch != '_' && ch != '-' && ch != '.')
            return false;
    return true;
}

bool coord(const std::string &s, int16_t *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (s.empty() || errno || *end || v < -32768 || v > 32767)
        return false;
    *out = (int16_t)v;
    return true;
}

}  // namespace

namespace detail {

std::string handle_inject_line(const std::string &line)
{
    std::stringstream ss(line);
    std::vector<std::string> w;
    std::string x;
    while (ss >> x)
        w.push_back(x);
    if (w.empty())
        return "error empty request";
    if (w[0] == "event") {
        if (w.size() < 2 || (w[1] != "RECORDER" && w[1] != "SHUTDOWN"))
            return "error only the events RECORDER and SHUTDOWN are taken";
        Event ev("KEVOINPUTEVENT." + w[1]);
        for (size_t i = 2; i < w.size(); i++) {
            size_t eq = w[i].find('=');
            if (eq == std::string::npos || !word_ok(w[i].substr(0, eq), 32) || !word_ok(w[i].substr(eq + 1), 64))
                return "error a data item is KEY=VALUE of short words: " + w[i];
            ev.setData(w[i].substr(0, eq), w[i].substr(eq + 1));
        }
        return ev.raise() ? "ok" : "error events are not running";
    }
    if (w[0] == "touch") {
        InputEvent ev;
        if (w.size() != 4 || !coord(w[2], &ev.x) || !coord(w[3], &ev.y))
            return "error touch press|release|tap X Y";
        if (w[1] != "press" && w[1] != "release" && w[1] != "tap")
            return "error touch press|release|tap X Y";
        if (w[1] != "release")
            touch_inject(InputEvent::PRESSED, ev.x, ev.y);
        if (w[1] != "press")
            touch_inject(InputEvent::RELEASED, ev.x, ev.y);
        return "ok";
    }
    return "error unknown request " + w[0].substr(0, 32);
}

}  // namespace detail

namespace {

void serve(int fd)
{
    std::string buf;
    char chunk[256];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (board_poll(&p, 1, 2000) <= 0)
            return;   // a silent peer is dropped
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return;
        buf.append(chunk, (size_t)n);
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string reply = handle_inject_line(buf.substr(0, nl)) + "\n";
            buf.erase(0, nl + 1);
            if (::write(fd, reply.data(), reply.size()) < 0)
                return;
        }
        if (buf.size() > 255) {
            const char e[] = "error line too long\n";
            (void)!::write(fd, e, sizeof e - 1);
            return;
        }
    }
}

void *inject_main(void *)
{
    Inject &i = inj();
    for (;;) {
        struct pollfd p[2] = {{i.listen_fd, POLLIN, 0}, {i.quit_pipe[0], POLLIN, 0}};
        if (board_poll(p, 2, 1000) < 0 && errno != EINTR)
            break;
        if (p[1].revents)
            break;
        if (!(p[0].revents & POLLIN))
            continue;
        int fd = accept4(i.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        struct ucred cr;
        socklen_t len = sizeof cr;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0 && cr.uid == geteuid())
            serve(fd);
        ::close(fd);
    }
    return nullptr;
}

}  // namespace

namespace detail {

std::string inject_socket_path() { return board_path(kInjectSocket); }

bool inject_start()
{
#ifndef DISKO_SIM
    return true;   // a facility of the simulated board only
#endif
    Inject &i = inj();
    Lock l(i.m);
    if (i.started)
        return true;
    std::string dir = board_path(kInjectDir);
    std::string path = board_path(kInjectSocket);
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
        log("the injection socket's path is too long: %s", path.c_str());
        return false;
    }
    ::mkdir(dir.c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, (sockaddr *)&a, sizeof a) != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0 ||
        ::pipe2(i.quit_pipe, O_CLOEXEC) != 0) {
        log("cannot serve %s: %s", path.c_str(), strerror(errno));
        ::close(fd);
        return false;
    }
    i.listen_fd = fd;
    i.path = path;
    if (!start_thread(&i.thread, "disko-inject", inject_main, nullptr)) {
        ::close(fd);
        return false;
    }
    i.started = true;
    return true;
}

void inject_stop()
{
    Inject &i = inj();
    Lock l(i.m);
    if (!i.started)
        return;
    (void)!::write(i.quit_pipe[1], "q", 1);
    pthread_join(i.thread, nullptr);
    ::close(i.listen_fd);
    ::close(i.quit_pipe[0]);
    ::close(i.quit_pipe[1]);
    ::unlink(i.path.c_str());
    i.listen_fd = i.quit_pipe[0] = i.quit_pipe[1] = -1;
    i.started = false;
}

}  // namespace detail

}  // namespace disko
