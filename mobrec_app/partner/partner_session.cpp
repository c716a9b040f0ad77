// The running partner: drains and prints the recorder's notices, answers
// its confirmations and hand-shake, and runs the edition's start sequence.
#include <cstdarg>
#include <cstring>

#include "board_wait.h"
#include "partner.h"

namespace partner {

namespace {

constexpr int kReceiveSliceMs = 100;
constexpr size_t kPendingMax = 4096;   // notices kept for wait_for
constexpr auto kOverlayRefresh = std::chrono::seconds(1);

// Replaces the null of an unlisted identifier by "?", since a std::string must not be built from
// null.
std::string name_of(int id)
{
    const char *n = msg_id_name(id);
    return n ? n : "?";
}

}  // namespace

Session::Session(Bus &bus, Edition edition, FILE *out) : bus_(bus), edition_(edition), out_(out) {}

// Destroying a std::thread that is still joinable ends the program, and run() uses this object's
// members, so the thread is joined first.
Session::~Session()
{
    stop();
}

// The lock keeps lines from the listener thread and from callers whole, and the flush shows each
// line at once even when the output is a pipe. A null stream turns printing off.
void Session::print(const char *fmt, ...)
{
    if (out_ == nullptr)
        return;
    std::lock_guard<std::mutex> lock(out_mu_);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out_, fmt, ap);
    va_end(ap);
    fflush(out_);
}

void Session::listen()
{
    if (thread_.joinable())
        return;
    // Must be cleared before the thread starts: after an earlier stop() it is still true, and
    // run() would return at once.
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void Session::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    cv_.notify_all();
}

void Session::set_start_options(const StartOptions &o)
{
    std::lock_guard<std::mutex> lock(mu_);
    options_ = o;
}

OverlayFields Session::overlay_fields()
{
    std::lock_guard<std::mutex> lock(mu_);
    return options_.fields;
}

void Session::set_overlay_fields(const OverlayFields &f)
{
    std::lock_guard<std::mutex> lock(mu_);
    options_.fields = f;
}

bool Session::send(int type, int id, int value)
{
    const bool ok = bus_.send(type, id, value);
    print("%s %d.%d %s value %d\n", ok ? "sent" : "refused", type, id, name_of(id).c_str(), value);
    return ok;
}

bool Session::send_file(int type, int id, const std::string &file)
{
    const bool ok = bus_.send_file(type, id, file);
    print("%s %d.%d %s file %s\n", ok ? "sent" : "refused", type, id, name_of(id).c_str(), file.c_str());
    return ok;
}

std::optional<QV_MESSAGE> Session::wait_for(int id, int timeout_ms)
{
    const auto deadline = board::mono_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->msg_id == id) {
                QV_MESSAGE m = *it;
                pending_.erase(it);
                return m;
            }
        }
        if (g_interrupted.load() || board::mono_clock::now() >= deadline)
            return std::nullopt;
        board::wait_for(cv_, lock, std::chrono::milliseconds(50));
    }
}

bool Session::wait_handshake(int timeout_ms)
{
    const auto deadline = board::mono_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (handshakes_.load() == 0) {
        if (g_interrupted.load() || board::mono_clock::now() >= deadline)
            return false;
        board::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void Session::run()
{
    auto next_refresh = board::mono_clock::now();
    while (!stopping_.load() && !g_interrupted.load()) {
        if (auto m = bus_.receive(MSG_TYPE_UI, kReceiveSliceMs)) {
            notices_++;
            if (m->size != 0)
                print("notice %d %s value %d size %d\n", m->msg_id, name_of(m->msg_id).c_str(), m->iValue, m->size);
            else
                print("notice %d %s value %d\n", m->msg_id, name_of(m->msg_id).c_str(), m->iValue);
            {
                std::lock_guard<std::mutex> lock(mu_);
                pending_.push_back(*m);
                if (pending_.size() > kPendingMax)
                    pending_.pop_front();
            }
            cv_.notify_all();
            answer(*m);
        }
        if (board::mono_clock::now() >= next_refresh) {
            refresh_overlay();
            next_refresh = board::mono_clock::now() + kOverlayRefresh;
        }
    }
}

// Runs on the listener thread. With answering off, notices are still printed and kept for
// wait_for().
void Session::answer(const QV_MESSAGE &m)
{
    if (!answering_.load())
        return;
    switch (m.msg_id) {
    case MSG_UI_SWITCH_PARK_CFM:
    case MSG_UI_SWITCH_NOR_CFM:
        // The recorder is ready in that mode: confirming lowers its record pause.
        send(MSG_TYPE_SYSTEM, m.msg_id);
        break;
    case MSG_UI_RUN_MOBREC:
        if (edition_ == Edition::qlt580)
            handshake();
        break;
    default:
        break;
    }
}

void Session::handshake()
{
    StartOptions o;
    {
        std::lock_guard<std::mutex> lock(mu_);
        o = options_;
    }
    send(MSG_TYPE_SYSTEM, MSG_UI_SET_ACC, o.park ? 0 : 1);
    if (o.utc_offset)
        send(MSG_TYPE_SYSTEM, MSG_UI_SET_UTCOFFSET, *o.utc_offset);
    send(MSG_TYPE_SYSTEM, MSG_MOTION_SENSITIVITY, o.motion);
    if (o.gps_debug)
        send(MSG_TYPE_SYSTEM, MSG_SET_GPS_DEBUG, *o.gps_debug);
    send(MSG_TYPE_SYSTEM, MSG_UI_GSENSOR_SENSITIVITY, o.gsensor.value_or(3));
    send(MSG_TYPE_SYSTEM, MSG_UI_PARK_GSENSOR_SENSITIVITY, o.park_gsensor.value_or(2));
    send(MSG_TYPE_SYSTEM, MSG_PARKING_RECODE_SET, o.parking_two_cameras);
    send(MSG_TYPE_SYSTEM, MSG_SET_FCAM_DFRAME, o.fps[0]);
    send(MSG_TYPE_SYSTEM, MSG_SET_FCAM_PFRAME, o.fps[1]);
    send(MSG_TYPE_SYSTEM, MSG_SET_RCAM_DFRAME, o.fps[2]);
    send(MSG_TYPE_SYSTEM, MSG_SET_RCAM_PFRAME, o.fps[3]);
    send(MSG_TYPE_SYSTEM, MSG_LDWS_SET_TOPHLINE, o.lane_top);
    send(MSG_TYPE_SYSTEM, MSG_LDWS_SET_BOTTOMHLINE, o.lane_bottom);
    send(MSG_TYPE_SYSTEM, MSG_UI_RUN_MOBREC);
    handshakes_++;
    print("handshake answered\n");
}

void Session::refresh_overlay()
{
    StartOptions o;
    bool active;
    {
        std::lock_guard<std::mutex> lock(mu_);
        o = options_;
        active = overlay_owned_;
    }
    if (!active)
        return;
    // A front panel starting later clears the record: write it again.
    std::string why;
    // A failure is not reported, because the listener calls this again about a second later.
    write_overlay_fields(edition_, o.fields, &why);
}

// A segment failure makes the result false but does not stop the sequence. For QLT580 the result
// covers the segments only; wait_handshake() tells whether the recorder has asked.
bool Session::start(const StartOptions &o)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Stored before listen(), because the listener may answer a hand-shake at once and reads
        // its settings from here.
        options_ = o;
    }
    std::string why;
    bool ok = ensure_segment(kLaneKey, kLaneRecordSize, &why);
    if (!ok)
        print("start: %s\n", why.c_str());
    if (o.overlay && !ensure_segment(kOverlayKey, overlay_msg_size(edition_), &why)) {
        print("start: %s\n", why.c_str());
        ok = false;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        overlay_owned_ = true;
    }
    refresh_overlay();
    listen();
    if (edition_ == Edition::qlt580) {
        // The recorder asks with {2000, 2000}; the listener answers it.
        print("start: the hand-shake is answered when the recorder asks\n");
        return ok;
    }
    // The chain stops at the first refused message, and the tests on sent below then skip the
    // rest, so the mode is not started with only part of the settings.
    bool sent = send(MSG_TYPE_SYSTEM, MSG_SET_FCAM_DFRAME, o.fps[0]) &&
                send(MSG_TYPE_SYSTEM, MSG_SET_FCAM_PFRAME, o.fps[1]) &&
                send(MSG_TYPE_SYSTEM, MSG_SET_RCAM_DFRAME, o.fps[2]) &&
                send(MSG_TYPE_SYSTEM, MSG_SET_RCAM_PFRAME, o.fps[3]) &&
                send(MSG_TYPE_SYSTEM, MSG_MOTION_SENSITIVITY, o.motion) &&
                send(MSG_TYPE_SYSTEM, MSG_PARKING_RECODE_SET, o.parking_two_cameras);
    if (sent && o.gsensor)
        sent = send(MSG_TYPE_SYSTEM, MSG_UI_GSENSOR_SENSITIVITY, *o.gsensor);
    if (sent && o.park_gsensor)
        sent = send(MSG_TYPE_SYSTEM, MSG_UI_PARK_GSENSOR_SENSITIVITY, *o.park_gsensor);
    if (sent && o.utc_offset)
        sent = send(MSG_TYPE_SYSTEM, MSG_UI_SET_UTCOFFSET, *o.utc_offset);
    // The mode last, with 1: the capture is set up again with the new rates.
    if (sent)
        sent = send(MSG_TYPE_SYSTEM, o.park ? MSG_UI_PARK_START : MSG_UI_DRV_START, 1);
    return ok && sent;
}

}  // namespace partner
