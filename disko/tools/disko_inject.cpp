// disko_inject - sends an outside event or a touch to the front panel
// running on the board ($BOARD_ROOT), through the GUI layer's socket.
//
//   disko_inject event RECORDER [status=S] [value=V]
//   disko_inject event SHUTDOWN
//   disko_inject touch press|release|tap X Y
//
// Prints the front panel's answer; exit status 0 for "ok", 1 for an error
// answer, 2 when the request could not be sent.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "../src/inject.h"
#include "board.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr,
                "usage: disko_inject event RECORDER [status=S] [value=V]\n"
                "       disko_inject event SHUTDOWN\n"
                "       disko_inject touch press|release|tap X Y\n");
        return 2;
    }
    std::string line;
    for (int i = 1; i < argc; i++)
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    if (line.find('\n') != std::string::npos || line.size() > 255) {
        fprintf(stderr, "disko_inject: one request of at most 255 characters\n");
        return 2;
    }
    line += "\n";
    std::string path = disko::detail::inject_socket_path();
    sockaddr_un a{};
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        fprintf(stderr, "disko_inject: no socket path (is BOARD_ROOT set?)\n");
        return 2;
    }
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        fprintf(stderr, "disko_inject: cannot reach the front panel at %s: %s\n", path.c_str(), strerror(errno));
        return 2;
    }
    if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
        fprintf(stderr, "disko_inject: cannot send: %s\n", strerror(errno));
        return 2;
    }
    std::string reply;
    char buf[256];
    while (reply.find('\n') == std::string::npos) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        reply.append(buf, (size_t)n);
    }
    close(fd);
    if (reply.empty()) {
        fprintf(stderr, "disko_inject: no answer\n");
        return 2;
    }
    printf("%s", reply.c_str());
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}
