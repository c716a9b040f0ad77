// The simulated touch screen (touch.h).
#include "touch.h"

#include <linux/input.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "scenario.h"
#include "sim.h"

namespace board::sim::touch {

namespace {

class Handle;

struct Hub {
    std::mutex m;
    std::vector<Handle *> open;
    bool feeder = false;
};

Hub &hub()
{
    static Hub *h = new Hub;
    return *h;
}

class Handle : public Device {
public:
    Handle()
    {
        std::lock_guard<std::mutex> g(hub().m);
        hub().open.push_back(this);
    }
    ~Handle() override
    {
        std::lock_guard<std::mutex> g(hub().m);
        auto &v = hub().open;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    // hub().m is held.
    void push(int32_t type, int x, int y)
    {
        auto rec = [&](uint16_t t, uint16_t c, int32_t v) {
            input_event e;
            memset(&e, 0, sizeof e);
            double now = now_s();
            e.input_event_sec = (decltype(e.input_event_sec))now;
            e.input_event_usec = (decltype(e.input_event_usec))((now - (double)(long)now) * 1e6);
            e.type = t;
            e.code = c;
            e.value = v;
            q_.push_back(e);
        };
        rec(EV_ABS, ABS_X, x);
        rec(EV_ABS, ABS_Y, y);
        rec(EV_KEY, BTN_TOUCH, type == 3 ? 1 : 0);
        rec(EV_SYN, SYN_REPORT, 0);
        while (q_.size() > 4096)
            q_.pop_front();
    }
    ssize_t read(void *buf, size_t n) override
    {
        std::lock_guard<std::mutex> g(hub().m);
        if (n < sizeof(input_event))
            return -EINVAL;
        if (q_.empty())
            return -EAGAIN;
        size_t k = 0;
        auto *out = static_cast<input_event *>(buf);
        while (!q_.empty() && (k + 1) * sizeof(input_event) <= n) {
            out[k++] = q_.front();
            q_.pop_front();
        }
        return (ssize_t)(k * sizeof(input_event));
    }
    short poll(short events) override
    {
        std::lock_guard<std::mutex> g(hub().m);
        return (short)(q_.empty() ? 0 : events & POLLIN);
    }

private:
    std::deque<input_event> q_;
};

bool parse_touch(const ScenarioEvent &e, int32_t *type, bool *tap, int *x, int *y)
{
    if (e.words.size() != 3)
        return false;
    const std::string &k = e.words[0];
    if (k != "press" && k != "release" && k != "tap")
        return false;
    char *end = nullptr;
    long xv = strtol(e.words[1].c_str(), &end, 10);
    if (*end)
        return false;
    long yv = strtol(e.words[2].c_str(), &end, 10);
    if (*end || xv < -32768 || xv > 32767 || yv < -32768 || yv > 32767)
        return false;
    *type = k == "release" ? 4 : 3;
    *tap = k == "tap";
    *x = (int)xv;
    *y = (int)yv;
    return true;
}

// Plays the scenario's touch lines at their times (one thread per program).
void feed()
{
    auto lines = scenario().named("touch");
    for (auto &e : lines) {
        while (now_s() < e.time)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int32_t type;
        bool tap;
        int x, y;
        if (!parse_touch(e, &type, &tap, &x, &y)) {
            trace(kNode, "scenario", "line " + std::to_string(e.line), "-1 touch press|release|tap X Y");
            continue;
        }
        inject(type, x, y);
        if (tap)
            inject(4, x, y);
    }
}

}  // namespace

bool inject(int32_t type, int x, int y)
{
    std::lock_guard<std::mutex> g(hub().m);
    for (Handle *h : hub().open)
        h->push(type, x, y);
    return !hub().open.empty();
}

BOARD_SIM_REGISTER(add_node(kNode, [](int, int *err) -> std::unique_ptr<Device> {
    if (root().empty()) {
        *err = ENODEV;
        return nullptr;
    }
    auto h = std::make_unique<Handle>();
    std::lock_guard<std::mutex> g(hub().m);
    if (!hub().feeder && !scenario().named("touch").empty()) {
        hub().feeder = true;
        std::thread(feed).detach();
    }
    return h;
}));

}  // namespace board::sim::touch
