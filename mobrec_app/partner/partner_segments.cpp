// The shared-memory segments the partner owns: the overlay record (1577),
// which a front panel makes when it runs, and the lane record (1588).
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "partner.h"

namespace partner {

// The match is exact and in lower case: "QLT580" gives nullopt, and the caller has to deal with
// it.
std::optional<Edition> parse_edition(std::string_view text)
{
    if (text == "varlo260")
        return Edition::varlo260;
    if (text == "qlt580")
        return Edition::qlt580;
    return std::nullopt;
}

const char *edition_name(Edition e)
{
    return e == Edition::qlt580 ? "qlt580" : "varlo260";
}

size_t overlay_msg_size(Edition e)
{
    return e == Edition::qlt580 ? kOverlayMsgSizeQlt580 : kOverlayMsgSizeVarlo260;
}

// Succeeds when a segment of at least this size exists afterwards, made here or found. One that is
// found is neither resized nor cleared, and nothing stays attached.
bool ensure_segment(key_t key, size_t size, std::string *why)
{
    std::string ignored;
    if (why == nullptr)
        why = &ignored;
    // IPC_EXCL makes an existing segment fail with EEXIST, which separates "already there" from
    // real errors. A new segment starts filled with zeros.
    const int made = shmget(key, size, IPC_CREAT | IPC_EXCL | kSegmentMode);
    if (made >= 0)
        return true;
    if (errno != EEXIST) {
        *why = "segment " + std::to_string(key) + ": " + strerror(errno);
        return false;
    }
    // Size 0 finds the segment whatever its size, so that the real size can be compared below.
    const int id = shmget(key, 0, 0);
    struct shmid_ds ds;
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) {
        *why = "segment " + std::to_string(key) + ": " + strerror(errno);
        return false;
    }
    // Larger is accepted: a 48-byte overlay serves the 40-byte edition, but a 40-byte one is
    // refused when 48 are needed.
    if (ds.shm_segsz < size) {
        *why = "segment " + std::to_string(key) + " exists with " + std::to_string(ds.shm_segsz) +
               " bytes, fewer than the " + std::to_string(size) + " the recorder attaches";
        return false;
    }
    return true;
}

namespace {

void put32(unsigned char *at, int32_t v)
{
    memcpy(at, &v, sizeof v);
}

}  // namespace

// Writes into an existing segment and never creates one, so ensure_segment() or a front panel must
// have made it first.
bool write_overlay_fields(Edition e, const OverlayFields &f, std::string *why)
{
    std::string ignored;
    if (why == nullptr)
        why = &ignored;
    const size_t size = overlay_msg_size(e);
    // Asking for the full size makes shmget fail on a smaller segment, before anything could be
    // written past its end.
    const int id = shmget(kOverlayKey, size, 0);
    if (id < 0) {
        *why = std::string("overlay segment: ") + strerror(errno);
        return false;
    }
    void *at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void *>(-1)) {
        *why = std::string("overlay segment: ") + strerror(errno);
        return false;
    }
    auto *rec = static_cast<unsigned char *>(at);
    // `speed` at 0 (and the QLT580 signal strength at 8) are the recorder's.
    const size_t base = e == Edition::qlt580 ? 16 : 8;
    // This field sits at 4 in both editions; the others move with base. The last one, channel,
    // starts at 36 of 40 bytes or at 44 of 48.
    put32(rec + 4, f.insert);
    put32(rec + base + 0, f.model);
    put32(rec + base + 4, f.country);
    put32(rec + base + 8, f.major);
    put32(rec + base + 12, f.minor);
    memcpy(rec + base + 16, &f.voltage, sizeof f.voltage);
    put32(rec + base + 24, f.mic_on);
    put32(rec + base + 28, f.channel);
    static_assert(8 + 32 == kOverlayMsgSizeVarlo260 && 16 + 32 == kOverlayMsgSizeQlt580, "overlay layouts");
    shmdt(at);
    return true;
}

std::optional<std::vector<int32_t>> read_lane_record(std::string *why)
{
    std::string ignored;
    if (why == nullptr)
        why = &ignored;
    const int id = shmget(kLaneKey, kLaneRecordSize, 0);
    if (id < 0) {
        *why = std::string("lane segment: ") + strerror(errno);
        return std::nullopt;
    }
    void *at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void *>(-1)) {
        *why = std::string("lane segment: ") + strerror(errno);
        return std::nullopt;
    }
    // kLaneRecordWords times four must cover kLaneRecordSize, or the copy below would overrun the
    // vector; 372 bytes need 93 words.
    std::vector<int32_t> words(kLaneRecordWords);
    memcpy(words.data(), at, kLaneRecordSize);
    shmdt(at);
    return words;
}

}  // namespace partner
