// The partner's commands: the table of named commands and settings, the
// words of a command line, and what each command does.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "board_wait.h"
#include "partner.h"

namespace partner {

// Turns the words of a command line into a checked Request and carries it out. split_line() makes
// the words, parse() picks the verb and fills the Request, using the command table for message
// names, and run_command() acts on the result through the Session or on the segments.
// check_command() runs the same parsing without acting, so a caller can reject bad input before
// anything is sent. g_interrupted is the shared stop flag that the waiting loops poll.
std::atomic<bool> g_interrupted{false};

// Built on first use and not changed afterwards, so the pointers from find_command() stay valid
// for the whole run. message_request() enforces the argument kind of a row; the ranges in the help
// texts are for the reader, and a number is passed on as given. MSG_UI_SET_MEMORYRATIO has two
// rows, memory-ratio and card-ratio, which differ in the message type.
const std::vector<Command> &commands()
{
    using A = Arg;
    static const std::vector<Command> table = {
        // Power.
        {"power-on", 200, MSG_POWER_ON, A::none, "logged by the recorder, nothing else"},
        {"power-off", 200, MSG_POWER_OFF, A::none, "orderly shutdown; the recorder replies MSG_UI_CLOSED_MOBREC"},
        {"power-off-quiet", 200, MSG_POWER_NORPT_OFF, A::none, "shutdown without a reply"},
        // Recording and mode.
        {"record-stop", 200, MSG_UI_REC_STOP, A::none, "stop recording and capture; reply MSG_UI_REC_STOP_CFM"},
        {"record-restart", 200, MSG_UI_REC_RESTART, A::optional_value, "restart recording (1 = capture settings changed)"},
        {"park-start", 200, MSG_UI_PARK_START, A::optional_value, "restart in parking mode (1 = settings changed)"},
        {"drive-start", 200, MSG_UI_DRV_START, A::optional_value, "restart in driving mode (1 = settings changed)"},
        {"boot-park-restart", 200, MSG_UI_BOOT_PARK_RESTART, A::none, "stop, then restart capture and recording"},
        {"switch-mode", 200, MSG_UI_SWITCH_RECMODE, A::value, "switch mode: non-zero = now parking, 0 = now driving"},
        {"drive-switch-pre", 200, MSG_UI_SWITCH_RECMODE_RRESTART_PRE, A::none, "first step to driving: stop; reply ..._PRE_CFM"},
        {"drive-switch-post", 200, MSG_UI_SWITCH_RECMODE_RRESTART_POST, A::none, "second step to driving: capture and record"},
        {"park-switch", 200, MSG_UI_SWITCH_RECMODE_PRESTART, A::optional_value, "switch to parking (1 = stop recording first)"},
        {"park-confirm", 200, MSG_UI_SWITCH_PARK_CFM, A::none, "confirm parking mode (lowers the record pause)"},
        {"drive-confirm", 200, MSG_UI_SWITCH_NOR_CFM, A::none, "confirm driving mode (lowers the record pause)"},
        {"manual-record", 200, MSG_UI_SET_SHORTKEY, A::none, "manual (camcorder) recording"},
        // Display.
        {"zoom", 200, MSG_UI_SET_ZOOM, A::value, "1 = zoom in, otherwise out"},
        {"pip", 200, MSG_UI_SET_PIP, A::value, "picture-in-picture layout 0 to 3"},
        {"display-mux", 200, MSG_UI_SET_DISPLAY_MUX, A::value, "live picture multiplexer on (1) or off (0)"},
        {"alpha", 200, MSG_UI_SET_ALPHA, A::value, "alpha blending on (1) or off (0)"},
        {"chromakey", 200, MSG_UI_SET_CHROMAKEY, A::value, "1 = alternative colour key, 0 = normal"},
        {"tvout", 200, MSG_UI_SET_TVOUT, A::value, "TV output (non-zero) or LCD (0); reply MSG_UI_SET_TVOUT_CFM"},
        // Playback and snapshots.
        {"player-ready", 200, MSG_UI_PLAYER_READY, A::none, "logged only"},
        {"play", 200, MSG_UI_PLAYER_START, A::file, "play a recorded file (a board path of at most 63 characters)"},
        {"player-switch", 200, MSG_UI_PLAYER_SWITCH_REQ, A::none, "switch the played camera channel"},
        {"player-quit", 200, MSG_UI_PLAYER_QUIT, A::none, "stop playback; reply MSG_UI_PLAYER_QUIT"},
        {"player-pause", 200, MSG_UI_PLAYER_PAUSE, A::none, "pause or resume playback"},
        {"player-position", 200, MSG_UI_PLAYER_GET_POS, A::none, "ask the position; reply MSG_UI_PLAYER_GET_POS (percent)"},
        {"player-seek", 200, MSG_UI_PLAYER_SET_POS, A::value, "seek to a percentage"},
        {"player-capture", 200, MSG_UI_PLAYER_CAPTURE_REQ, A::optional_value, "snapshot request during playback"},
        {"capture", 200, MSG_UI_CAPTURE, A::none, "snapshot request"},
        // Other commands.
        {"gps-reopen", 200, MSG_UI_SET_UART_OE, A::none, "the GPS thread reopens its serial port"},
        {"ldws-on", 200, MSG_LDWS_SET_LDWS, A::none, "mark the lane settings as given"},
        {"debug-gsensor", 200, MSG_UI_DEBUG_GSENSOR, A::none, "one forced G-sensor trigger"},
        {"debug-motion", 200, MSG_UI_DEBUG_MOTION, A::none, "motion debugging on"},
        // Settings of the control loop.
        {"utc-offset", 200, MSG_UI_SET_UTCOFFSET, A::value, "time-zone index of the GPS time"},
        {"motion", 200, MSG_MOTION_SENSITIVITY, A::value, "motion level 0 (off) to 5"},
        {"gsensor", 200, MSG_UI_GSENSOR_SENSITIVITY, A::value, "driving G-sensor level 0 (off) to 5"},
        {"park-gsensor", 200, MSG_UI_PARK_GSENSOR_SENSITIVITY, A::value, "parking G-sensor level 1 to 3"},
        {"parking-two-cameras", 200, MSG_PARKING_RECODE_SET, A::value, "1 = both cameras while parked, 0 = front only"},
        {"front-drive-fps", 200, MSG_SET_FCAM_DFRAME, A::value, "front camera frame rate while driving"},
        {"front-park-fps", 200, MSG_SET_FCAM_PFRAME, A::value, "front camera frame rate while parked"},
        {"rear-drive-fps", 200, MSG_SET_RCAM_DFRAME, A::value, "rear camera frame rate while driving"},
        {"rear-park-fps", 200, MSG_SET_RCAM_PFRAME, A::value, "rear camera frame rate while parked"},
        {"gps-debug", 200, MSG_SET_GPS_DEBUG, A::value, "GPS ageing setting"},
        {"park-bitrate", 200, MSG_UI_SET_PARK_BITRATE, A::value, "parking quality 0 to 2"},
        {"ldws-enable", 200, MSG_LDWS_SET_ENABLE, A::value, "lane-departure warning on or off"},
        {"ldws-top", 200, MSG_LDWS_SET_TOPHLINE, A::value, "upper row of the lane band (1 to 237)"},
        {"ldws-bottom", 200, MSG_LDWS_SET_BOTTOMHLINE, A::value, "lower row of the lane band (2 to 238)"},
        {"ldws-left-tire", 200, MSG_LDWS_SET_LTIRE, A::value, "left tyre point (the recorder adds its margin)"},
        {"ldws-right-tire", 200, MSG_LDWS_SET_RTIRE, A::value, "right tyre point (the recorder subtracts its margin)"},
        {"ldws-autocal", 200, MSG_LDWS_SET_AUTOCALIBRATION, A::value, "automatic lane calibration on or off"},
        {"ldws-beep", 200, MSG_LDWS_SET_BEEP, A::value, "alert: 0 beep, 1 voice, 2 both"},
        {"ldws-left-offset", 200, MSG_LDWS_SET_LOFFSET, A::value, "left tyre offset"},
        {"ldws-right-offset", 200, MSG_LDWS_SET_ROFFSET, A::value, "right tyre offset"},
        // Settings of the QLT580 start-up hand-shake.
        {"acc", 200, MSG_UI_SET_ACC, A::value, "hand-shake: ignition (1 driving, 0 parking)"},
        {"preview-only", 200, MSG_RECORD_PREVIEWONLY, A::value, "hand-shake: preview without recording"},
        {"debug-gsensor-record", 200, MSG_RECORD_DEBUGGSENSOR, A::none, "hand-shake: G-sensor debugging"},
        {"memory-ratio", 200, MSG_UI_SET_MEMORYRATIO, A::value, "hand-shake: storage split preset"},
        {"max-channel", 200, MSG_UI_SET_MAX_CHANNEL, A::value, "hand-shake: camera count 1 or 2"},
        {"handshake-end", 200, MSG_UI_RUN_MOBREC, A::none, "hand-shake: end of the settings"},
        // The SD-card manager (type 100).
        {"card-insert", 100, MSG_SDCARD_INSERT, A::none, "SD card inserted"},
        {"card-eject", 100, MSG_SDCARD_EJECT, A::none, "SD card removed"},
        {"card-ratio", 100, MSG_UI_SET_MEMORYRATIO, A::value, "storage split preset"},
        {"card-keep", 100, MSG_UI_DISK_KEEP, A::optional_value, "keep request"},
    };
    return table;
}

// The match is exact and case-sensitive. A null result is how named_message() knows to try the
// word as an identifier instead.
const Command *find_command(std::string_view name)
{
    for (const Command &c : commands())
        if (name == c.name)
            return &c;
    return nullptr;
}

// Splits at blanks; quotes keep blanks inside a word and # ends the line. The line play "a b" # x
// gives two words, play and a b. Quoted text joins its neighbours, so a"b c"d is the single word
// ab cd. An unclosed quote runs to the end of the line and its text is kept.
std::vector<std::string> split_line(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: "" adds nothing to word but sets this, so
    // the empty argument is still pushed.
    bool in_word = false;
    char quote = 0;
    for (char ch : line) {
        if (quote) {
            if (ch == quote)
                quote = 0;
            else
                word += ch;
            continue;
        }
        // Reached only outside quotes, so a quoted # is ordinary text. In the middle of a bare
        // word it still cuts the line, and the push after the loop keeps the part before it.
        if (ch == '#')
            break;
        if (ch == '"' || ch == '\'') {
            quote = ch;
            in_word = true;
        } else if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += ch;
            in_word = true;
        }
    }
    // The last word may have no blank after it, so the loop has not pushed it yet.
    if (in_word)
        words.push_back(word);
    return words;
}

namespace {

// Seconds to wait for a notice when the command line gives no time.
constexpr double kDefaultNoticeWait = 60.0;

// Accepts 0 to 86400 seconds (one day) with nothing after the number. The upper limit also keeps
// the conversion to milliseconds in run_command() inside an int: at most 86,400,000.
std::optional<double> parse_seconds(const std::string &text)
{
    char *end = nullptr;
    const double s = strtod(text.c_str(), &end);
    // Empty text needs its own test, because strtod then stops at the closing zero and looks
    // successful. isfinite drops inf and nan, which strtod accepts as numbers.
    if (text.empty() || *end != '\0' || !std::isfinite(s) || s < 0 || s > 86400)
        return std::nullopt;
    return s;
}

// What a command line asks for, checked.
struct Request {
    enum Kind { message, start, segments, lane, overlay_fields, sleep, wait_notice, answer } kind = message;
    QV_MESSAGE msg{};
    bool has_file = false;
    std::string file;
    StartOptions start_options;
    bool overlay = true;
    bool create = false;                      // overlay --create
    std::vector<std::string> assignments;     // overlay NAME=VALUE...
    double seconds = 0;
    int notice = 0;
    bool on = true;
};

// Stores the reason and gives false, so a failed check is a single return statement. err must not
// be null.
bool fail(std::string *err, const std::string &why)
{
    *err = why;
    return false;
}

// Checks the words after the name against the argument kind and fills the message. at is the index
// of the first argument word and must not exceed args.size(), since extra is an unsigned
// difference: send zoom 1 arrives with at = 2 and gives extra = 1. A null c means the identifier
// has no row to follow, so one optional value is allowed.
bool message_request(const Command *c, int type, int id, const std::vector<std::string> &args, size_t at,
                     Request *r, std::string *err)
{
    r->kind = Request::message;
    r->msg.msg_type = type;
    r->msg.msg_id = id;
    const size_t extra = args.size() - at;
    const Arg arg = c ? c->arg : Arg::optional_value;
    const std::string what = c ? c->name : std::to_string(id);
    if (arg == Arg::file) {
        if (extra != 1)
            return fail(err, what + " takes one file name");
        // The name needs room for its closing zero in the message. Found here, the error carries
        // its reason, and in a script it comes up before any line has run.
        if (args[at].size() >= QV_MSG_FILENAME_SIZE)
            return fail(err, "file name longer than " + std::to_string(QV_MSG_FILENAME_SIZE - 1) + " characters");
        r->has_file = true;
        r->file = args[at];
        return true;
    }
    if (arg == Arg::none && extra != 0)
        return fail(err, what + " takes no value");
    if (arg == Arg::value && extra != 1)
        return fail(err, what + " takes one value");
    // Bounds the optional kind; none and value have already been settled by the two checks above.
    if (extra > 1)
        return fail(err, what + " takes at most one value");
    if (extra == 1) {
        auto v = parse_int(args[at]);
        if (!v)
            return fail(err, "not a number: " + args[at]);
        r->msg.iValue = *v;
    }
    return true;
}

// Tries the word as a table name first, then as an identifier. Only a table name brings its own
// message type; an identifier goes out as type 200. A card message therefore needs its table name,
// the card verb, or post with type 100.
bool named_message(const std::string &name, const std::vector<std::string> &args, size_t at, Request *r,
                   std::string *err)
{
    if (const Command *c = find_command(name))
        return message_request(c, c->type, c->id, args, at, r, err);
    if (auto id = parse_msg_id(name)) {
        // The play message carries a file name, so its identifier must follow the play row however
        // it was written; otherwise the argument would be parsed as an integer. The pointer is
        // used without a test and relies on the play row staying in the table.
        if (const Command *c = find_command("play"); *id == c->id)
            return message_request(c, 200, *id, args, at, r, err);
        return message_request(nullptr, 200, *id, args, at, r, err);
    }
    return fail(err, "unknown command or setting: " + name);
}

bool parse(const std::vector<std::string> &args, Request *r, std::string *err)
{
    if (args.empty())
        return fail(err, "no command");
    const std::string &verb = args[0];
    if (verb == "send") {
        if (args.size() < 2)
            return fail(err, "send NAME|NUMBER [VALUE]");
        return named_message(args[1], args, 2, r, err);
    }
    if (verb == "set") {
        if (args.size() != 3)
            return fail(err, "set NAME|NUMBER VALUE");
        return named_message(args[1], args, 2, r, err);
    }
    if (verb == "play")
        return message_request(find_command("play"), 200, MSG_UI_PLAYER_START, args, 1, r, err);
    if (verb == "card") {
        if (args.size() < 2)
            return fail(err, "card insert|eject|ratio N|keep [N]");
        const Command *c = find_command("card-" + args[1]);
        if (c == nullptr)
            return fail(err, "unknown card message: " + args[1]);
        return message_request(c, c->type, c->id, args, 2, r, err);
    }
    if (verb == "post") {
        if (args.size() < 3 || args.size() > 5)
            return fail(err, "post TYPE ID [VALUE [SIZE]]");
        auto type = parse_int(args[1]);
        auto id = parse_msg_id(args[2]);
        if (!type || *type <= 0 || !id)
            return fail(err, "post TYPE ID: a type above 0 and an identifier");
        r->kind = Request::message;
        r->msg.msg_type = *type;
        r->msg.msg_id = *id;
        for (size_t i = 3; i < args.size(); i++) {
            auto v = parse_int(args[i]);
            if (!v)
                return fail(err, "not a number: " + args[i]);
            (i == 3 ? r->msg.iValue : r->msg.size) = *v;
        }
        return true;
    }
    if (verb == "start") {
        r->kind = Request::start;
        return parse_start_options(args, 1, &r->start_options, err);
    }
    if (verb == "segments") {
        r->kind = Request::segments;
        if (args.size() == 2 && args[1] == "--no-overlay")
            r->overlay = false;
        else if (args.size() != 1)
            return fail(err, "segments [--no-overlay]");
        return true;
    }
    if (verb == "overlay") {
        r->kind = Request::overlay_fields;
        OverlayFields check;
        for (size_t i = 1; i < args.size(); i++) {
            if (args[i] == "--create") {
                r->create = true;
                continue;
            }
            if (!set_overlay_field(&check, args[i], err))
                return false;
            r->assignments.push_back(args[i]);
        }
        return true;
    }
    if (verb == "lane") {
        r->kind = Request::lane;
        return args.size() == 1 || fail(err, "lane takes nothing");
    }
    if (verb == "answer") {
        r->kind = Request::answer;
        if (args.size() != 2 || (args[1] != "on" && args[1] != "off"))
            return fail(err, "answer on|off");
        r->on = args[1] == "on";
        return true;
    }
    // "wait for notice N [S]", "wait-for N [S]", "wait S", "sleep S".
    std::vector<std::string> rest;
    if (verb == "wait-for") {
        rest.assign(args.begin() + 1, args.end());
    } else if (verb == "wait" && args.size() >= 3 && args[1] == "for") {
        size_t at = 2;
        if (args[at] == "notice")
            at++;
        rest.assign(args.begin() + static_cast<long>(at), args.end());
    } else if (verb == "wait" || verb == "sleep") {
        r->kind = Request::sleep;
        auto s = args.size() == 2 ? parse_seconds(args[1]) : std::nullopt;
        if (!s)
            return fail(err, verb + " SECONDS");
        r->seconds = *s;
        return true;
    } else {
        return fail(err, "unknown command: " + verb);
    }
    r->kind = Request::wait_notice;
    if (rest.empty() || rest.size() > 2)
        return fail(err, "wait for notice N [SECONDS]");
    auto id = parse_msg_id(rest[0]);
    if (!id)
        return fail(err, "unknown notice: " + rest[0]);
    r->notice = *id;
    r->seconds = kDefaultNoticeWait;
    if (rest.size() == 2) {
        auto s = parse_seconds(rest[1]);
        if (!s)
            return fail(err, "not a number of seconds: " + rest[1]);
        r->seconds = *s;
    }
    return true;
}

bool sleep_interruptibly(double seconds)
{
    const auto end = board::mono_clock::now() + std::chrono::duration<double>(seconds);
    while (board::mono_clock::now() < end) {
        if (g_interrupted.load())
            return false;
        board::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

bool parse_start_options(const std::vector<std::string> &args, size_t from, StartOptions *o, std::string *err)
{
    for (size_t i = from; i < args.size(); i++) {
        const std::string &a = args[i];
        auto value = [&](int *out) {
            if (i + 1 >= args.size())
                return fail(err, a + " needs a value");
            auto v = parse_int(args[++i]);
            if (!v)
                return fail(err, "not a number: " + args[i]);
            *out = *v;
            return true;
        };
        int v = 0;
        if (a == "--park") {
            o->park = true;
        } else if (a == "--drive") {
            o->park = false;
        } else if (a == "--no-overlay") {
            o->overlay = false;
        } else if (a == "--fps") {
            if (i + 1 >= args.size())
                return fail(err, "--fps FD,FP,RD,RP");
            const std::string list = args[++i];
            int got[4];
            size_t pos = 0;
            for (int k = 0; k < 4; k++) {
                const size_t comma = list.find(',', pos);
                const std::string part = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                auto n = parse_int(part);
                if (!n || (k < 3 && comma == std::string::npos) || (k == 3 && comma != std::string::npos))
                    return fail(err, "--fps FD,FP,RD,RP (four numbers)");
                got[k] = *n;
                pos = comma + 1;
            }
            for (int k = 0; k < 4; k++)
                o->fps[k] = got[k];
        } else if (a == "--motion") {
            if (!value(&o->motion))
                return false;
        } else if (a == "--parking-cameras") {
            if (!value(&v))
                return false;
            if (v != 1 && v != 2)
                return fail(err, "--parking-cameras 1|2");
            o->parking_two_cameras = v == 2 ? 1 : 0;
        } else if (a == "--gsensor") {
            if (!value(&v))
                return false;
            o->gsensor = v;
        } else if (a == "--park-gsensor") {
            if (!value(&v))
                return false;
            o->park_gsensor = v;
        } else if (a == "--utc-offset") {
            if (!value(&v))
                return false;
            o->utc_offset = v;
        } else if (a == "--gps-debug") {
            if (!value(&v))
                return false;
            o->gps_debug = v;
        } else if (a == "--lane-band") {
            if (i + 2 >= args.size())
                return fail(err, "--lane-band TOP BOTTOM");
            auto t = parse_int(args[i + 1]), b = parse_int(args[i + 2]);
            i += 2;
            if (!t || !b || !(1 <= *t && *t < *b && *b <= 238))
                return fail(err, "--lane-band TOP BOTTOM with 1 <= TOP < BOTTOM <= 238");
            o->lane_top = *t;
            o->lane_bottom = *b;
        } else if (a == "--gps") {
            if (!value(&o->fields.insert))
                return false;
        } else if (a == "--channels") {
            if (!value(&v))
                return false;
            o->fields.channel = v == 1 ? 0 : 1;
        } else if (a == "--mic") {
            if (!value(&o->fields.mic_on))
                return false;
        } else {
            return fail(err, "unknown start option: " + a);
        }
    }
    return true;
}

// The parsed request is thrown away; only the verdict and the reason remain. Sharing parse() keeps
// this check in step with what run_command() accepts.
bool check_command(const std::vector<std::string> &args, std::string *err)
{
    Request r;
    return parse(args, &r, err);
}

int run_command(Session &s, const std::vector<std::string> &args, std::string *err)
{
    Request r;
    if (!parse(args, &r, err))
        return 2;
    switch (r.kind) {
    case Request::message:
        if (r.has_file ? s.send_file(r.msg.msg_type, r.msg.msg_id, r.file)
                       : s.send(r.msg.msg_type, r.msg.msg_id, r.msg.iValue))
            return 0;
        *err = "the bus refused the message (full or gone)";
        return 1;
    case Request::start:
        return s.start(r.start_options) ? 0 : 1;
    case Request::segments: {
        std::string why;
        bool ok = ensure_segment(kLaneKey, kLaneRecordSize, &why);
        if (ok && r.overlay)
            ok = ensure_segment(kOverlayKey, overlay_msg_size(s.edition()), &why);
        if (!ok)
            *err = why;
        return ok ? 0 : 1;
    }
    case Request::lane: {
        std::string why;
        auto words = read_lane_record(&why);
        if (!words) {
            *err = why;
            return 1;
        }
        const auto &w = *words;
        // lines, find, mode; the band (84, 88); the tyre points (108, 112).
        printf("lane lines %d find %d mode %d band %d-%d tyres %d,%d\n", w[0], w[1], w[2], w[21], w[22], w[27],
               w[28]);
        fflush(stdout);
        return 0;
    }
    case Request::overlay_fields: {
        std::string why;
        if (r.create && !create_overlay_segment(s.edition(), &why)) {
            *err = why;
            return 1;
        }
        if (!r.assignments.empty()) {
            OverlayFields f = s.overlay_fields();
            for (const std::string &a : r.assignments)
                set_overlay_field(&f, a, &why);
            s.set_overlay_fields(f);
            if (!write_overlay_fields(s.edition(), f, &why)) {
                *err = why;
                return 1;
            }
        }
        auto rec = read_overlay_record(s.edition(), &why);
        if (!rec) {
            *err = why;
            return 1;
        }
        const OverlayFields &f = rec->fields;
        printf("overlay speed %d", rec->speed);
        if (s.edition() == Edition::qlt580)
            printf(" signal %g", rec->signal);
        printf(" gps %d model %d country %d major %d minor %d voltage %g mic %d channel %d\n", f.insert, f.model,
               f.country, f.major, f.minor, f.voltage, f.mic_on, f.channel);
        fflush(stdout);
        return 0;
    }
    case Request::sleep:
        return sleep_interruptibly(r.seconds) ? 0 : 1;
    case Request::wait_notice:
        if (s.wait_for(r.notice, static_cast<int>(std::lround(r.seconds * 1000))))
            return 0;
        *err = std::string("no notice ") + (msg_id_name(r.notice) ? msg_id_name(r.notice) : std::to_string(r.notice)) +
               " within " + std::to_string(static_cast<int>(r.seconds)) + " s";
        return 1;
    case Request::answer:
        s.set_answering(r.on);
        return 0;
    }
    return 2;
}

}  // namespace partner
