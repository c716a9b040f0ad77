// partner.h - the user-interface partner: the program a person (or a test)
// uses to drive a running recorder over its message bus, and the library of
// the same calls for the whole-program tests.
//
// The partner sends commands and settings on type 200 and card messages on
// type 100, drains and prints the recorder's notices on type 2000, answers
// the recorder's mode confirmations and (QLT580 edition) its start-up
// hand-shake, and owns the shared-memory segments the recorder attaches
// without creating them: the overlay record (1577) and the lane record (1588).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "overlay_msg.h"
#include "qv_message.h"

namespace partner {

// ------------------------------------------------------------ editions

enum class Edition { varlo260, qlt580 };
std::optional<Edition> parse_edition(std::string_view text);
const char *edition_name(Edition e);

// ------------------------------------------------------------ segments

constexpr key_t kOverlayKey = OVERLAY_SHM_KEY;
constexpr key_t kLaneKey = 1588;
constexpr size_t kLaneRecordSize = 372;          // the lane state record
constexpr size_t kLaneRecordWords = kLaneRecordSize / 4;
// The overlay record of each edition (the QLT580 record has a signal-strength
// double after `insert`).
constexpr size_t kOverlayMsgSizeVarlo260 = sizeof(OVERLAY_MSG_VARLO260);
constexpr size_t kOverlayMsgSizeQlt580 = sizeof(OVERLAY_MSG_QLT580);
size_t overlay_msg_size(Edition e);
// The segments are made for the partner's own account and group.
constexpr int kSegmentMode = 0660;

// The overlay fields the user-interface side writes (all but `speed` and
// the recorder's signal strength).
struct OverlayFields {
    int32_t insert = 1;        // GPS receiver present
    int32_t model = 2, country = 3, major = 3, minor = 14;   // version numbers
    double voltage = 12.0;
    int32_t mic_on = 1;
    int32_t channel = 1;       // 0 one camera ("CH1"), otherwise two
};

// Creates the segment when missing; an existing one is kept when large
// enough.  Returns false (reason in *why) when it cannot be had at `size`.
bool ensure_segment(key_t key, size_t size, std::string *why);
// Makes the overlay segment as the front panel does at its start: created
// at the edition's size when missing, and cleared.
bool create_overlay_segment(Edition e, std::string *why);
// Writes the user-interface fields into an existing overlay segment.
bool write_overlay_fields(Edition e, const OverlayFields &f, std::string *why);
// The whole record as it stands (the recorder's fields too).
struct OverlayRecord {
    int32_t speed = 0;
    double signal = 0;   // QLT580 only
    OverlayFields fields;
};
std::optional<OverlayRecord> read_overlay_record(Edition e, std::string *why);
// Sets one field from "name=value" (gps, model, country, major, minor,
// voltage, mic, channel); false (reason in *why) for anything else.
bool set_overlay_field(OverlayFields *f, const std::string &assignment, std::string *why);
// The lane record as published by the recorder (93 little-endian words).
std::optional<std::vector<int32_t>> read_lane_record(std::string *why);

// ------------------------------------------------------------ names

const char *msg_id_name(int id);       // "MSG_UI_REC_STOP", or nullptr
const char *msg_type_name(int type);   // "MSG_TYPE_SYSTEM", or nullptr
struct NamedValue {
    int value;
    const char *name;
};
const std::vector<NamedValue> &msg_ids();
const std::vector<NamedValue> &msg_types();
// A number ("2005") or an identifier name ("MSG_UI_REC_STOP").
std::optional<int> parse_msg_id(std::string_view text);
std::optional<int> parse_int(std::string_view text);

// ------------------------------------------------------------ commands

enum class Arg { none, value, optional_value, file };
struct Command {
    const char *name;   // "record-stop"
    int type;           // 200 or 100
    int id;
    Arg arg;
    const char *help;
};
// Commands and settings of the control loop (type 200), the hand-shake
// settings, and the card messages (type 100) under "card-...".
const std::vector<Command> &commands();
const Command *find_command(std::string_view name);

// ------------------------------------------------------------ the bus

class Bus {
public:
    // Opens the bus (creating it when missing), `tries` times 100 ms apart.
    bool open(int tries = 50);
    // Non-blocking; false when the queue refuses the message.
    bool send(const QV_MESSAGE &m);
    bool send(int type, int id, int value = 0, int size = 0);
    // False (nothing sent) when the name does not fit with its terminator.
    bool send_file(int type, int id, const std::string &file, int value = 0);
    // The oldest message of exactly `type`, polling up to timeout_ms.
    std::optional<QV_MESSAGE> receive(int type, int timeout_ms);

private:
    void reopen();
    std::atomic<int> qid_{-1};
};

// ------------------------------------------------------------ the session

struct StartOptions {
    bool park = false;                  // start in parking mode
    int fps[4] = {30, 30, 30, 30};      // front drive, front park, rear drive, rear park (2017-2020)
    int motion = 3;                     // 2013
    int parking_two_cameras = 1;        // 2016
    std::optional<int> gsensor, park_gsensor, utc_offset;   // 2014, 2015, 2003 when chosen
    std::optional<int> gps_debug;       // 2021 in the QLT580 hand-shake when chosen
    int lane_top = 136, lane_bottom = 206;                  // 7003, 7004 (hand-shake)
    bool overlay = true;                // create the overlay segment (no front panel runs)
    OverlayFields fields;
};

// A running partner: a listener thread drains type 2000, prints every
// notice by name and answers the confirmations (and the hand-shake).
class Session {
public:
    Session(Bus &bus, Edition edition, FILE *out);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void listen();
    void stop();
    void set_answering(bool on) { answering_ = on; }
    void set_start_options(const StartOptions &o);
    // The overlay fields the session keeps writing (once a second, since a
    // front panel starting later clears the record).
    OverlayFields overlay_fields();
    void set_overlay_fields(const OverlayFields &f);

    // Sends and prints the message; false when refused.
    bool send(int type, int id, int value = 0);
    bool send_file(int type, int id, const std::string &file);
    // Takes the oldest notice `id` not yet taken, waiting up to timeout_ms.
    std::optional<QV_MESSAGE> wait_for(int id, int timeout_ms);
    // The segments and the edition's start sequence (QLT580: the hand-shake
    // is answered when the recorder asks for it).
    bool start(const StartOptions &o);
    // QLT580: waits until a hand-shake has been answered.
    bool wait_handshake(int timeout_ms);
    int notices() const { return notices_.load(); }

    Edition edition() const { return edition_; }

private:
    void run();
    void answer(const QV_MESSAGE &m);
    void handshake();
    void refresh_overlay();
    void print(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    Bus &bus_;
    Edition edition_;
    FILE *out_;
    std::mutex out_mu_;
    std::atomic<bool> answering_{true};
    std::atomic<bool> stopping_{false};
    std::atomic<int> notices_{0};
    std::atomic<int> handshakes_{0};
    std::thread thread_;

    std::mutex mu_;   // guards what follows
    std::condition_variable cv_;
    std::deque<QV_MESSAGE> pending_;   // notices not yet taken by wait_for
    StartOptions options_;
    bool overlay_owned_ = false;
};

// ------------------------------------------------------------ commands of a line

// Set from a signal handler: every wait of the partner ends.
extern std::atomic<bool> g_interrupted;

// Runs one command of the partner ("send record-stop", "set gsensor 3",
// "play F", "wait 1.5", "wait for notice 2006 10", "start --park", ...).
// Returns 0, 1 (failed) or 2 (not understood; reason in *err).
int run_command(Session &s, const std::vector<std::string> &args, std::string *err);
// Splits a script line into words ('#' starts a comment; quotes group).
std::vector<std::string> split_line(const std::string &line);
// Checks a command without running it (for scripts: every line first).
bool check_command(const std::vector<std::string> &args, std::string *err);
// Parses start options from args[from...].
bool parse_start_options(const std::vector<std::string> &args, size_t from, StartOptions *o, std::string *err);

// The usage text: every command.
std::string usage();

}  // namespace partner
