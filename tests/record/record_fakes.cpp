// record_fakes.cpp - see record_fakes.h.
#include "record_fakes.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "record_links.h"

namespace recfake {

namespace {
int fake_status() { return events().kind.load(); }
time_t fake_end() { return (time_t)events().end.load(); }
int fake_gsensor_restart(time_t)
{
    events().gsensor_restarts++;
    return 1;
}
int fake_motion_restart(time_t)
{
    events().motion_restarts++;
    return 1;
}
// The initializers are positional, so their order must match the member order of
// QV_RECORD_EVENT_OPS.
const QV_RECORD_EVENT_OPS kFakeEventOps = {fake_status, fake_end, fake_gsensor_restart, fake_motion_restart};
}  // namespace

// Clears the status and both restart counts, then installs the fake table, so the record code
// reads its event state from here once this has run.
void EventSide::reset()
{
    kind = 0;
    end = 0;
    gsensor_restarts = 0;
    motion_restarts = 0;
    record_set_event_ops(&kFakeEventOps);
}

EventSide &events()
{
    static EventSide e;
    return e;
}

// Builds one queue entry as header followed by payload. The counters are fresh on each call, so no
// numbering carries over from one entry to the next.
Entry video_entry(int channel, uint32_t time, int msec, bool key, int fps, int gop_pos,
                  const std::vector<uint8_t> &payload)
{
    Entry e(QV_FSH_SIZE + payload.size());
    QV_FSH h;
    struct timeval tv = {(time_t)time, (suseconds_t)msec * 1000};
    QV_FSH_COUNTERS counters;
    fsh_reset_counters(&counters);
    make_fsh_header_video_counted(&counters, &h, channel, (int)payload.size(), RES_HD, fps, 1,
                                  key ? H264_FRAME_I : H264_FRAME_P, tv);
    // Must follow the header builder, since it replaces the value derived from the fresh counters
    // with the caller's GOP position.
    h.set_fld_cnt((uint32_t)gop_pos);
    memcpy(e.data(), h.raw, QV_FSH_SIZE);
    if (!payload.empty())
        memcpy(e.data() + QV_FSH_SIZE, payload.data(), payload.size());
    return e;
}

Entry audio_entry(uint32_t time, int msec, int bytes)
{
    Entry e(QV_FSH_SIZE + (size_t)bytes, 0x11);
    QV_FSH h;
    struct timeval tv = {(time_t)time, (suseconds_t)msec * 1000};
    make_fsh_header_audio_at(&h, bytes, tv);
    memcpy(e.data(), h.raw, QV_FSH_SIZE);
    return e;
}

// ------------------------------------------------------------ the fake queue
namespace {
// The table holds plain function pointers with no object argument, so the f_ functions find the
// queue here. Only one FakeQueue can be live at a time.
FakeQueue *g_queue = nullptr;
int f_create(uint32_t m) { return g_queue->create(m); }
int f_close(int id) { return g_queue->close(id); }
int f_pop(int id, uint8_t **raw) { return g_queue->pop(id, raw); }
int f_reset(int id) { return g_queue->reset(id); }
int f_rtsp(const uint8_t *payload, int size, int ch, int codec, int key, int, int, struct timeval)
{
    // Pushes with another codec value return 0 and leave no trace in pushes().
    return codec == 1 ? g_queue->push(payload, size, ch, key) : 0;
}
}  // namespace

FakeQueue::FakeQueue()
{
    for (int &m : mask_)
        m = -1;
    g_queue = this;
    ops_ = {f_create, f_close, f_pop, f_reset, f_rtsp, nullptr, nullptr};
    record_set_queue_ops(&ops_);
}

FakeQueue::~FakeQueue()
{
    // The table is withdrawn before the pointer is cleared, because the f_ functions dereference
    // g_queue unchecked.
    record_set_queue_ops(nullptr);
    g_queue = nullptr;
}

void FakeQueue::feed(int id, Entry e)
{
    std::lock_guard<std::mutex> l(mu_);
    entries_[id].push_back(std::move(e));
}

int FakeQueue::created(int id)
{
    std::lock_guard<std::mutex> l(mu_);
    // The mask outlives close(), so this tells what a slot was last created with; -1 means never
    // created or out of range.
    return id >= 0 && id < 10 ? mask_[id] : -1;
}

std::vector<std::string> FakeQueue::calls()
{
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
}

int FakeQueue::open_sessions()
{
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (bool u : used_)
        n += u;
    return n;
}

size_t FakeQueue::pending(int id)
{
    std::lock_guard<std::mutex> l(mu_);
    return entries_[id].size();
}

int FakeQueue::create(uint32_t mask)
{
    std::lock_guard<std::mutex> l(mu_);
    // The lowest free slot wins: with 0 and 2 in use, the next session gets 1. A failed create is
    // not logged.
    for (int i = 0; i < 10; i++) {
        if (!used_[i]) {
            used_[i] = true;
            mask_[i] = (int)mask;
            calls_.push_back("create " + std::to_string(mask) + " -> " + std::to_string(i));
            return i;
        }
    }
    return -1;
}

int FakeQueue::close(int id)
{
    std::lock_guard<std::mutex> l(mu_);
    // Logged before the range check, so calls with a bad id show up in calls() too.
    calls_.push_back("close " + std::to_string(id));
    if (id < 0 || id >= 10)
        return 0;
    used_[id] = false;
    entries_.erase(id);
    return 1;
}

int FakeQueue::pop(int id, uint8_t **raw)
{
    {
        std::lock_guard<std::mutex> l(mu_);
        auto it = entries_.find(id);
        if (id >= 0 && id < 10 && used_[id] && it != entries_.end() && !it->second.empty()) {
            // The entry moves into last_, which keeps the returned pointer valid until the next
            // successful pop of the same id.
            last_[id] = std::move(it->second.front());
            it->second.pop_front();
            *raw = last_[id].data();
            return (int)last_[id].size();
        }
    }
    // Sleeps after the lock is released, so feed() can get in while an idle reader polls every 5
    // ms.
    usleep(5000);
    *raw = nullptr;
    return 0;
}

std::vector<std::string> FakeQueue::pushes()
{
    std::lock_guard<std::mutex> l(mu_);
    return pushes_;
}

int FakeQueue::push(const uint8_t *payload, int size, int ch, int key)
{
    std::lock_guard<std::mutex> l(mu_);
    // A key frame of 1200 bytes on channel 0 reads "0 1 1200"; a null, empty or wrongly starting
    // payload adds " bad payload".
    pushes_.push_back(std::to_string(ch) + " " + std::to_string(key) + " " + std::to_string(size) +
                      (payload && size > 0 && payload[0] == 0x42 ? "" : " bad payload"));
    return 1;
}

int FakeQueue::reset(int id)
{
    std::lock_guard<std::mutex> l(mu_);
    // A reset is only logged; entries already fed stay queued.
    calls_.push_back("reset " + std::to_string(id));
    return id >= 0 ? 1 : 0;
}

}  // namespace recfake
