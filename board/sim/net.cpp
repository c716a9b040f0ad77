// The simulated board's network: sockets, the interface index and sends.
//
// This machine's own network must never see a frame of a board program.  A
// socket other than a local (AF_UNIX) one is therefore opened only inside
// the network namespace that "board run --net" made for the run: the run
// names it in BOARD_NETNS (the namespace's device and inode) and the host's
// in BOARD_HOST_NETNS, and the call checks that this process is in that
// very namespace, which is neither the host's nor that of process 1, and
// that it holds only lo and eth0, eth0 being a veth end with the hardware
// address the run gave it (BOARD_NET_MAC, random per run).  Anywhere else board_socket
// fails with EPERM and prints why.  Interface-index requests and sends are
// answered only on sockets that board_socket opened.
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "board.h"
#include "sim.h"

namespace board::sim {

namespace {

std::mutex g_mu;
std::set<int> g_sockets;   // descriptors board_socket opened

std::string ns_id(const char *proc_path)
{
    struct stat st;
    if (stat(proc_path, &st) != 0)
        return std::string();
    return std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
}

bool is_board_socket(int fd)
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_sockets.count(fd) != 0;
}

std::string family_name(int domain)
{
    switch (domain) {
    case AF_UNIX: return "AF_UNIX";
    case AF_INET: return "AF_INET";
    case AF_INET6: return "AF_INET6";
    case AF_PACKET: return "AF_PACKET";
    default: return std::to_string(domain);
    }
}

// The interfaces of this process's network namespace (/proc/self/net/dev).
std::set<std::string> interfaces()
{
    std::set<std::string> names;
    std::ifstream in("/proc/self/net/dev");
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t b = line.find_first_not_of(' ');
        names.insert(line.substr(b, colon - b));
    }
    return names;
}

// eth0's hardware address and driver in this process's namespace.
bool eth0_identity(std::string *mac, std::string *driver)
{
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, "eth0", 5);
    bool ok = ::ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
    if (ok) {
        char text[18];
        const unsigned char *a = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
        *mac = text;
        ethtool_drvinfo info;
        memset(&info, 0, sizeof info);
        info.cmd = ETHTOOL_GDRVINFO;
        ifr.ifr_data = reinterpret_cast<char *>(&info);
        ok = ::ioctl(fd, SIOCETHTOOL, &ifr) == 0;
        if (ok)
            *driver = std::string(info.driver, strnlen(info.driver, sizeof info.driver));
    }
    ::close(fd);
    return ok;
}

}  // namespace

// Empty when the calling process may open network sockets, else the reason.
std::string network_refusal()
{
    const char *want = getenv("BOARD_NETNS");
    if (!want || !*want)
        return "no network on this board (the run has no namespace of its own: board run --net)";
    std::string self = ns_id("/proc/self/ns/net");
    if (self.empty())
        return "the network namespace of this process cannot be told";
    if (self != want)
        return "this process is not in the network namespace the run made";
    // Process 1's namespace can be read only from the host's own (in any
    // other the file is out of reach): readable and equal is the host's.
    std::string init = ns_id("/proc/1/ns/net");
    const char *host = getenv("BOARD_HOST_NETNS");
    if ((!init.empty() && init == self) || !host || !*host || self == host)
        return "the run's namespace is the host's";
    // What the run laid, and nothing else: lo and eth0, eth0 one end of a
    // veth pair with the hardware address the run chose for it.
    const std::set<std::string> laid = {"lo", "eth0"};
    if (interfaces() != laid)
        return "the namespace holds other interfaces than lo and eth0";
    std::string mac, driver;
    const char *token = getenv("BOARD_NET_MAC");
    if (!eth0_identity(&mac, &driver) || driver != "veth" || !token || mac != token)
        return "eth0 is not the run's veth end";
    return std::string();
}

// Forgets a socket descriptor (board_close).
void forget_socket(int fd)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_sockets.erase(fd);
}

}  // namespace board::sim

using namespace board::sim;

extern "C" {

int board_socket(int domain, int type, int protocol)
{
    std::string arg = family_name(domain) + " type=" + std::to_string(type & 0xff) + " protocol=" +
                      std::to_string(protocol);
    if (domain != AF_UNIX) {
        std::string why = network_refusal();
        if (!why.empty()) {
            fprintf(stderr, "board: socket refused: %s\n", why.c_str());
            trace("net", "socket", arg, "-1 EPERM (" + why + ")");
            errno = EPERM;
            return -1;
        }
    }
    int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    int e = errno;
    if (fd >= 0) {
        std::lock_guard<std::mutex> g(g_mu);
        g_sockets.insert(fd);
    }
    trace("net", "socket", arg, fd >= 0 ? std::to_string(fd) : std::string("-1 ") + strerrorname_np(e));
    errno = e;
    return fd;
}

int board_if_index(int fd, struct ifreq *ifr)
{
    if (!ifr) {
        errno = EFAULT;
        return -1;
    }
    std::string name(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ));
    if (!is_board_socket(fd)) {
        trace("net", "SIOCGIFINDEX", name, "-1 EBADF");
        errno = EBADF;
        return -1;
    }
    int r = ::ioctl(fd, SIOCGIFINDEX, ifr);
    int e = errno;
    trace("net", "SIOCGIFINDEX", name, r == 0 ? std::to_string(ifr->ifr_ifindex) : std::string("-1 ") + strerrorname_np(e));
    errno = e;
    return r;
}

ssize_t board_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to, unsigned int tolen)
{
    if (!is_board_socket(fd)) {
        errno = EBADF;
        return -1;
    }
    // Sends are not traced one by one: a stream sends thousands a second.
    return ::sendto(fd, buf, len, flags | MSG_NOSIGNAL, to, (socklen_t)tolen);
}

}  // extern "C"
