// raw_ether - the video stream over raw Ethernet (see raw_ether.h).
//
// One thread (the video thread) sends; the frame buffer and the counters
// are its own and take no lock.
#include "raw_ether.h"

#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board.h"

const uint8_t RAW_ETHER_DEST_ADDR[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};

namespace {

constexpr uint8_t kSource[6] = {0x00, 0x0A, 0x35, 0x10, 0x20, 0x31};
constexpr uint8_t kStreamId[8] = {0x00, 0x0A, 0x35, 0x10, 0x20, 0x31, 0x33, 0x52};
constexpr uint8_t kMarker[4] = {0x10, 0x20, 0x30, 0x40};
constexpr int kProtocol = 255;          // the packet socket's protocol value
constexpr uint32_t kFirstRepeat = 1000;
constexpr uint32_t kRepeatEvery = 998;

char g_ifname[IFNAMSIZ];
int g_sock = -1;
sockaddr_ll g_dest;
uint8_t g_frame[RAW_ETHER_FRAME_LEN];
uint8_t g_seq[RAW_ETHER_CHANNELS];
uint32_t g_failures;
raw_ether_send_fn g_send_fn;

void put16(uint8_t *p, unsigned v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

void set_sequence(uint8_t seq)
{
    g_frame[RAW_ETHER_OFF_SEQ] = seq;
    g_frame[RAW_ETHER_OFF_CIP_DBC] = seq;
}

void prepare_frame()
{
    memset(g_frame, 0, sizeof g_frame);
    memcpy(g_frame + RAW_ETHER_OFF_DEST, RAW_ETHER_DEST_ADDR, 6);
    memcpy(g_frame + RAW_ETHER_OFF_SRC, kSource, 6);
    put16(g_frame + RAW_ETHER_OFF_TYPE, RAW_ETHER_TYPE);
    g_frame[RAW_ETHER_OFF_SUBTYPE] = 0x00;
    g_frame[RAW_ETHER_OFF_FLAGS] = 0x80;
    set_sequence(g_seq[0]);
    memcpy(g_frame + RAW_ETHER_OFF_STREAM_ID, kStreamId, 8);
    put16(g_frame + RAW_ETHER_OFF_LENGTH, RAW_ETHER_PAYLOAD_LEN);
    g_frame[RAW_ETHER_OFF_TAG] = 0x5F;
    g_frame[RAW_ETHER_OFF_TCODE] = 0xA0;
    g_frame[RAW_ETHER_OFF_CIP_SID] = 0x3F;
    g_frame[RAW_ETHER_OFF_CIP_DBS] = 0x06;
    g_frame[RAW_ETHER_OFF_CIP_FN] = 0x00;
    g_frame[RAW_ETHER_OFF_CIP_FMT] = 0xBE;
    memcpy(g_frame + RAW_ETHER_OFF_MARKER, kMarker, 4);
}

long send_frame()
{
    if (g_send_fn)
        return g_send_fn(g_frame, sizeof g_frame);
    return board_sendto(g_sock, g_frame, sizeof g_frame, 0, reinterpret_cast<const sockaddr *>(&g_dest),
                        sizeof g_dest);
}

}  // namespace

int raw_ether_init(const char *ifname)
{
    snprintf(g_ifname, sizeof g_ifname, "%s", ifname ? ifname : "");
    g_sock = board_socket(AF_PACKET, SOCK_RAW, kProtocol);
    if (g_sock < 0)
        perror("socket");
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, g_ifname, strnlen(g_ifname, IFNAMSIZ - 1));   // the name cut to 15 characters
    int index = 0;
    if (board_if_index(g_sock, &ifr) < 0)
        perror("SIOCGIFINDEX");
    else
        index = ifr.ifr_ifindex;
    prepare_frame();
    printf("%d.", (int)sizeof g_frame);
    fflush(stdout);
    memset(&g_dest, 0, sizeof g_dest);
    g_dest.sll_family = AF_PACKET;
    g_dest.sll_ifindex = index;
    g_dest.sll_halen = 6;
    memcpy(g_dest.sll_addr, RAW_ETHER_DEST_ADDR, 6);
    return 0;
}

void raw_ether_send(int channel, const void *data, size_t length)
{
    if (channel < 0 || channel >= RAW_ETHER_CHANNELS) {
        printf("[%s:%d] channel %d is not streamed (0 to %d)\n", "raw_ether", __LINE__, channel,
               RAW_ETHER_CHANNELS - 1);
        return;
    }
    if (!data && length)
        return;
    g_frame[RAW_ETHER_OFF_SRC + 5] = (uint8_t)(0x30 + channel);
    const uint8_t *src = static_cast<const uint8_t *>(data);
    size_t remaining = length, offset = 0;
    while (remaining > 0) {
        set_sequence(g_seq[channel]++);
        uint8_t *payload = g_frame + RAW_ETHER_OFF_PAYLOAD;
        if (remaining <= RAW_ETHER_PAYLOAD_LEN) {
            memcpy(payload, src + offset, remaining);
            // The rest of a last fragment's payload area carries no old data.
            memset(payload + remaining, 0, RAW_ETHER_PAYLOAD_LEN - remaining);
            put16(g_frame + RAW_ETHER_OFF_LENGTH, (unsigned)remaining);
            g_frame[RAW_ETHER_OFF_FRAG] = RAW_ETHER_FRAG_LAST;
            remaining = 0;
        } else {
            g_frame[RAW_ETHER_OFF_FRAG] = remaining == length ? RAW_ETHER_FRAG_FIRST : RAW_ETHER_FRAG_MIDDLE;
            memcpy(payload, src + offset, RAW_ETHER_PAYLOAD_LEN);
            put16(g_frame + RAW_ETHER_OFF_LENGTH, RAW_ETHER_PAYLOAD_LEN);
            remaining -= RAW_ETHER_PAYLOAD_LEN;
            offset += RAW_ETHER_PAYLOAD_LEN;
        }
        if (send_frame() < 0) {
            // Failures are reported at the 1st, the 1000th and then every
            // 998th (1998th, 2996th ...), so that a station that is gone does
            // not flood the console.
            g_failures++;
            if (g_failures == 1 || (g_failures >= kFirstRepeat && (g_failures - kFirstRepeat) % kRepeatEvery == 0))
                printf("Send failed : sequence[ch:%d]->%d\n", channel, g_seq[channel]);
        }
    }
}

void raw_ether_set_send_fn(raw_ether_send_fn fn) { g_send_fn = fn; }
uint8_t raw_ether_sequence(int channel) { return channel >= 0 && channel < RAW_ETHER_CHANNELS ? g_seq[channel] : 0; }
uint32_t raw_ether_failures(void) { return g_failures; }

void raw_ether_reset_for_test(void)
{
    memset(g_seq, 0, sizeof g_seq);
    g_failures = 0;
    prepare_frame();
}
