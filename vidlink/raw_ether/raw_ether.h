// raw_ether.h - the video stream over raw Ethernet.
//
// Each encoded frame goes out in fragments of at most 992 bytes, one
// fragment per 1046-byte Ethernet frame of type 0x22F0 (AVTP): the 14-byte
// Ethernet header, a 40-byte stream header (AVTP common stream header for
// IEC 61883 with a CIP header, then a reserved word and a marker) and a
// 992-byte payload area.  Multi-byte fields are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#define RAW_ETHER_TYPE 0x22F0
#define RAW_ETHER_HEADER_LEN 14
#define RAW_ETHER_STREAM_HEADER_LEN 40
#define RAW_ETHER_PAYLOAD_LEN 992
#define RAW_ETHER_FRAME_LEN (RAW_ETHER_HEADER_LEN + RAW_ETHER_STREAM_HEADER_LEN + RAW_ETHER_PAYLOAD_LEN)
#define RAW_ETHER_CHANNELS 4

// Byte offsets in the frame.
enum {
    RAW_ETHER_OFF_DEST = 0,
    RAW_ETHER_OFF_SRC = 6,
    RAW_ETHER_OFF_TYPE = 12,
    RAW_ETHER_OFF_SUBTYPE = 14,
    RAW_ETHER_OFF_FLAGS = 15,
    RAW_ETHER_OFF_SEQ = 16,
    RAW_ETHER_OFF_FRAG = 17,
    RAW_ETHER_OFF_STREAM_ID = 18,
    RAW_ETHER_OFF_TIMESTAMP = 26,
    RAW_ETHER_OFF_GATEWAY = 30,
    RAW_ETHER_OFF_LENGTH = 34,
    RAW_ETHER_OFF_TAG = 36,
    RAW_ETHER_OFF_TCODE = 37,
    RAW_ETHER_OFF_CIP_SID = 38,
    RAW_ETHER_OFF_CIP_DBS = 39,
    RAW_ETHER_OFF_CIP_FN = 40,
    RAW_ETHER_OFF_CIP_DBC = 41,
    RAW_ETHER_OFF_CIP_FMT = 42,
    RAW_ETHER_OFF_CIP_FDF = 43,
    RAW_ETHER_OFF_RESERVED = 46,
    RAW_ETHER_OFF_MARKER = 50,
    RAW_ETHER_OFF_PAYLOAD = 54,
};
static_assert(RAW_ETHER_OFF_PAYLOAD == RAW_ETHER_HEADER_LEN + RAW_ETHER_STREAM_HEADER_LEN, "payload offset");
static_assert(RAW_ETHER_FRAME_LEN == 1046, "frame length");

// Fragment codes.
#define RAW_ETHER_FRAG_FIRST 1
#define RAW_ETHER_FRAG_MIDDLE 2
#define RAW_ETHER_FRAG_LAST 3

// The receiving station's Ethernet address (a locally administered one).
extern const uint8_t RAW_ETHER_DEST_ADDR[6];

// Opens the packet socket on the interface and prepares the frame; reports
// its own failures (later sends then fail); 0.
int raw_ether_init(const char *ifname);
// Sends one encoded frame of channel 0..3 as consecutive fragments.  A
// channel above 3 is refused with a message; nothing is sent.
void raw_ether_send(int channel, const void *data, size_t length);

// For tests: the send call (default board_sendto) and the counters.
typedef long (*raw_ether_send_fn)(const uint8_t *frame, size_t len);
void raw_ether_set_send_fn(raw_ether_send_fn fn);   // nullptr: the socket
uint8_t raw_ether_sequence(int channel);
uint32_t raw_ether_failures(void);
void raw_ether_reset_for_test(void);
