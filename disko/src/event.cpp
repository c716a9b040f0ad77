// event.cpp - the event thread and the sign-ups.
#include <algorithm>
#include <deque>

#include "core.h"
#include "disko/event.h"

namespace disko {

using namespace detail;

namespace {

struct Registration {
    MMSEventSignup *owner;
    std::vector<std::string> subscriptions;
    Signal<void(const Event &)> signal;
};

struct Events {
    Mutex m;
    Cond cv, idle;
    std::deque<Event> queue;
    std::vector<Registration> regs;
    bool started = false, quit = false, delivering = false;
    pthread_t thread{};
};

Events &events()
{
    static Events *e = new Events;
    return *e;
}

bool matches(const std::string &sub, const std::string &heading)
{
    return heading == sub || (heading.size() > sub.size() && heading.compare(0, sub.size(), sub) == 0 &&
                              heading[sub.size()] == '.');
}

void *event_main(void *)
{
    Events &e = events();
    Lock l(e.m);
    while (!e.quit) {
        if (e.queue.empty()) {
            e.cv.wait_ms(l, 1000);
            continue;
        }
        Event ev = std::move(e.queue.front());
        e.queue.pop_front();
        std::vector<Signal<void(const Event &)>> targets;
        for (auto &r : e.regs)
            for (auto &s : r.subscriptions)
                if (matches(s, ev.getHeading())) {
                    targets.push_back(r.signal);
                    break;
                }
        e.delivering = true;
        l.unlock();
        for (auto &t : targets)
            t.emit(ev);
        l.lock();
        e.delivering = false;
        e.idle.notify_all();
    }
    return nullptr;
}

std::string describe(const Event &ev)
{
    std::string s = ev.getHeading();
    for (auto &[k, v] : ev.data())
        s += " " + k + "=" + v;
    return s;
}

}  // namespace

namespace detail {

bool events_start()
{
    Events &e = events();
    Lock l(e.m);
    if (e.started)
        return true;
    e.quit = false;
    if (!start_thread(&e.thread, "disko-events", event_main, nullptr))
        return false;
    e.started = true;
    return true;
}

void events_stop()
{
    Events &e = events();
    Lock l(e.m);
    if (!e.started)
        return;
    e.quit = true;
    e.cv.notify_all();
    pthread_t t = e.thread;
    e.started = false;
    l.unlock();
    pthread_join(t, nullptr);
    l.lock();
    e.queue.clear();
}

}  // namespace detail

std::string Event::getData(const std::string &key) const
{
    auto it = data_.find(key);
    return it == data_.end() ? std::string() : it->second;
}

bool Event::raise() const
{
    Events &e = events();
    Lock l(e.m);
    if (!e.started || e.quit) {
        l.unlock();
        trace("event", describe(*this), "-1 events not running");
        return false;
    }
    e.queue.push_back(*this);
    e.cv.notify_all();
    trace("event", describe(*this));   // under the lock: the trace keeps the queue's order
    return true;
}

MMSEventSignup::MMSEventSignup(const std::string &name) : name_(name) {}

MMSEventSignup::~MMSEventSignup()
{
    Events &e = events();
    {
        Lock l(e.m);
        e.regs.erase(std::remove_if(e.regs.begin(), e.regs.end(), [this](const Registration &r) { return r.owner == this; }),
                     e.regs.end());
    }
    signal_.disconnect_all();
}

void MMSEventSignup::add(const std::string &subscription)
{
    Events &e = events();
    Lock l(e.m);
    subscriptions_.push_back(subscription);
    for (auto &r : e.regs)
        if (r.owner == this)
            r.subscriptions = subscriptions_;
}

bool MMSEventSignup::executeSignup()
{
    Events &e = events();
    Lock l(e.m);
    if (subscriptions_.empty() || !e.started)
        return false;
    for (auto &r : e.regs)
        if (r.owner == this) {
            r.subscriptions = subscriptions_;
            return true;
        }
    e.regs.push_back(Registration{this, subscriptions_, signal_});
    executed_ = true;
    return true;
}

}  // namespace disko
