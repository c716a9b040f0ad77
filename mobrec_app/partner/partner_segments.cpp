// The shared-memory segments the partner owns: the overlay record (1577),
// which a front panel makes when it runs, and the lane record (1588).
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdlib>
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

// The overlay segment of the edition attached, or null (reason in *why).
void *attach_overlay(Edition e, std::string *why)
{
    const int id = shmget(kOverlayKey, overlay_msg_size(e), 0);
    if (id < 0) {
        *why = std::string("overlay segment: ") + strerror(errno);
        return nullptr;
    }
    void *at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void *>(-1)) {
        *why = std::string("overlay segment: ") + strerror(errno);
        return nullptr;
    }
    return at;
}

template <typename Rec>
void put_fields(Rec *rec, const OverlayFields &f)
{
    // `speed` (and the QLT580 signal strength) are the recorder's.
    rec->insert = f.insert;
    rec->model = f.model;
    rec->country = f.country;
    rec->major = f.major;
    rec->minor = f.minor;
    rec->voltage = f.voltage;
    rec->micOn = f.mic_on;
    rec->channel = f.channel;
}

template <typename Rec>
void get_fields(const Rec *rec, OverlayRecord *r)
{
    r->speed = rec->speed;
    r->fields.insert = rec->insert;
    r->fields.model = rec->model;
    r->fields.country = rec->country;
    r->fields.major = rec->major;
    r->fields.minor = rec->minor;
    r->fields.voltage = rec->voltage;
    r->fields.mic_on = rec->micOn;
    r->fields.channel = rec->channel;
}

}  // namespace

bool create_overlay_segment(Edition e, std::string *why)
{
    std::string ignored;
    if (why == nullptr)
        why = &ignored;
    if (!ensure_segment(kOverlayKey, overlay_msg_size(e), why))
        return false;
    void *at = attach_overlay(e, why);
    if (at == nullptr)
        return false;
    memset(at, 0, overlay_msg_size(e));
    shmdt(at);
    return true;
}

bool write_overlay_fields(Edition e, const OverlayFields &f, std::string *why)
{
    std::string ignored;
    if (why == nullptr)
        why = &ignored;
    void *at = attach_overlay(e, why);
    if (at == nullptr)
        return false;
    // Field by field, as the recorder reads them (no lock between the two).
    if (e == Edition::qlt580)
        put_fields(static_cast<volatile OVERLAY_MSG_QLT580 *>(at), f);
    else
        put_fields(static_cast<volatile OVERLAY_MSG_VARLO260 *>(at), f);
    shmdt(at);
    return true;
}

std::optional<OverlayRecord> read_overlay_record(Edition e, std::string *why)
{
    std::string ignored;
    if (why == nullptr)
        why = &ignored;
    void *at = attach_overlay(e, why);
    if (at == nullptr)
        return std::nullopt;
    OverlayRecord r;
    if (e == Edition::qlt580) {
        auto *rec = static_cast<const volatile OVERLAY_MSG_QLT580 *>(at);
        get_fields(rec, &r);
        r.signal = rec->signal;
    } else {
        get_fields(static_cast<const volatile OVERLAY_MSG_VARLO260 *>(at), &r);
    }
    shmdt(at);
    return r;
}

bool set_overlay_field(OverlayFields *f, const std::string &assignment, std::string *why)
{
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) {
        *why = "overlay field NAME=VALUE expected: " + assignment;
        return false;
    }
    const std::string name = assignment.substr(0, eq), text = assignment.substr(eq + 1);
    if (name == "voltage") {
        char *end = nullptr;
        const double v = strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0') {
            *why = "not a number: " + text;
            return false;
        }
        f->voltage = v;
        return true;
    }
    int32_t *field = name == "gps"       ? &f->insert
                     : name == "model"   ? &f->model
                     : name == "country" ? &f->country
                     : name == "major"   ? &f->major
                     : name == "minor"   ? &f->minor
                     : name == "mic"     ? &f->mic_on
                     : name == "channel" ? &f->channel
                                         : nullptr;
    if (field == nullptr) {
        *why = "unknown overlay field: " + name + " (gps, model, country, major, minor, voltage, mic, channel)";
        return false;
    }
    auto v = parse_int(text);
    if (!v) {
        *why = "not a number: " + text;
        return false;
    }
    *field = *v;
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
