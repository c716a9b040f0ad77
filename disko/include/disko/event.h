// event.h - the layer's events, their sign-up, and input events.
//
// An Event has a heading ("KEVOINPUTEVENT.SHUTDOWN") and data items (text
// keys and values).  raise() hands a copy to the event thread, which
// delivers events one at a time in the order raised, to every executed
// sign-up whose subscription is the heading itself or a dotted prefix of it
// ("KEVOINPUTEVENT" covers "KEVOINPUTEVENT.MICOM"), in the order of signing up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disko/signal.h"

namespace disko {

class Event {
public:
    Event() = default;
    explicit Event(const std::string &heading) : heading_(heading) {}

    const std::string &getHeading() const { return heading_; }
    void setHeading(const std::string &h) { heading_ = h; }
    void setData(const std::string &key, const std::string &value) { data_[key] = value; }
    // The item's value; "" when the event has no such item.
    std::string getData(const std::string &key) const;
    bool hasData(const std::string &key) const { return data_.count(key) != 0; }
    const std::map<std::string, std::string> &data() const { return data_; }

    // Raises a copy of the event; false when the layer's events are not running.
    bool raise() const;

private:
    std::string heading_;
    std::map<std::string, std::string> data_;
};

class MMSEventSignup {
public:
    explicit MMSEventSignup(const std::string &name = "");
    ~MMSEventSignup();
    MMSEventSignup(const MMSEventSignup &) = delete;
    MMSEventSignup &operator=(const MMSEventSignup &) = delete;

    // Adds a subscription (an event heading or a dotted prefix of headings).
    void add(const std::string &subscription);
    // The signal fired on the event thread for every matching event.
    Signal<void(const Event &)> &getSignal() { return signal_; }
    // Puts the sign-up into effect; false when it has no subscription or the
    // layer's events are not running.
    bool executeSignup();

    const std::string &getName() const { return name_; }

private:
    std::string name_;
    std::vector<std::string> subscriptions_;
    Signal<void(const Event &)> signal_;
    bool executed_ = false;
};

// A touch of the screen, as the input thread hands it to windows.
struct InputEvent {
    enum : int32_t { PRESSED = 3, RELEASED = 4 };
    int32_t type = 0;
    int16_t x = 0, y = 0;
};

}  // namespace disko
