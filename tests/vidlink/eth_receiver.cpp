// eth_receiver - the receiving station of the raw Ethernet stream in tests:
// started by "board run --net" as "@peer eth_receiver FILE", it reads every
// frame of type 0x22F0 on the peer's interface and appends it to the pcap
// file FILE (flushed per frame) until it is stopped.  It runs only inside
// the peer's namespace of the run (BOARD_PEER_NETNS).
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static std::string ns_id(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return std::string();
    return std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: eth_receiver FILE.pcap\n");
        return 2;
    }
    const char *want = getenv("BOARD_PEER_NETNS");
    const char *ifname = getenv("BOARD_PEER_IF");
    if (!want || !ifname || ns_id("/proc/self/ns/net") != want || ns_id("/proc/1/ns/net") == want) {
        fprintf(stderr, "eth_receiver: not in the run's peer namespace\n");
        return 3;
    }
    int s = socket(AF_PACKET, SOCK_RAW, htons(0x22F0));
    if (s < 0) {
        perror("eth_receiver: socket");
        return 1;
    }
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(0x22F0);
    at.sll_ifindex = (int)if_nametoindex(ifname);
    if (at.sll_ifindex == 0 || bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        perror("eth_receiver: bind");
        return 1;
    }
    FILE *out = fopen(argv[1], "wb");
    if (!out) {
        perror("eth_receiver: open");
        return 1;
    }
    // pcap: magic, version 2.4, zone 0, accuracy 0, snap length, Ethernet.
    uint32_t gh[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 65535, 1};
    fwrite(gh, 1, sizeof gh, out);
    fflush(out);
    printf("eth_receiver: listening on %s\n", ifname);
    fflush(stdout);
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            continue;
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        uint32_t rh[4] = {(uint32_t)(us / 1000000), (uint32_t)(us % 1000000), (uint32_t)n, (uint32_t)n};
        fwrite(rh, 1, sizeof rh, out);
        fwrite(buf, 1, (size_t)n, out);
        fflush(out);
    }
}
