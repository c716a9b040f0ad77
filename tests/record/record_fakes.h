// record_fakes.h - stand-ins for the modules around the record manager in
// the record tests: the event side (installed as the record module's event
// table by EventSide::reset), a frame queue of hand-made entries, and frame
// headers.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qv_fsh.h"
#include "record.h"

namespace recfake {

// ------------------------------------------------------------ event side
// The event manager and its sources: reset() installs them.
struct EventSide {
    std::atomic<int> kind{0};          // get_event_status()
    std::atomic<long> end{0};          // get_event_endtime()
    std::atomic<int> gsensor_restarts{0};
    std::atomic<int> motion_restarts{0};
    void reset();
};
EventSide &events();

// ------------------------------------------------------------ entries
// One queue entry: the header's 72 bytes, then the payload.
using Entry = std::vector<uint8_t>;
Entry video_entry(int channel, uint32_t time, int msec, bool key, int fps, int gop_pos,
                  const std::vector<uint8_t> &payload);
Entry audio_entry(uint32_t time, int msec, int bytes);
inline const QV_FSH *header_of(const Entry &e) { return qv_fsh_at(e.data()); }

// ------------------------------------------------------------ frame queue
// Sessions in slots 0..9 (lowest free first), each with its own entries;
// a pop of an empty session waits a little and delivers nothing.
class FakeQueue {
public:
    FakeQueue();
    ~FakeQueue();
    void feed(int session_id, Entry e);
    int created(int session_id);                 // masks of creations of this slot, -1 none
    std::vector<std::string> calls();            // "create 3 -> 0", "reset 1", "close 0"
    int open_sessions();
    size_t pending(int session_id);

    // the streaming pushes: "ch key len"
    std::vector<std::string> pushes();

    int create(uint32_t mask);
    int close(int id);
    int pop(int id, uint8_t **raw);
    int reset(int id);
    int push(const uint8_t *payload, int size, int ch, int key);

private:
    std::vector<std::string> pushes_;
    std::mutex mu_;
    bool used_[10] = {};
    int mask_[10];
    std::map<int, std::deque<Entry>> entries_;
    std::map<int, Entry> last_;      // the entry a pop handed out stays valid
    std::vector<std::string> calls_;
    QV_RECORD_QUEUE_OPS ops_;
};

}  // namespace recfake
