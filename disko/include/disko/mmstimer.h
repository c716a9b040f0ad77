// mmstimer.h - a periodic timer on the board clock.
//
// Created stopped.  start(ms) fires timeOut every ms milliseconds on the
// timer's own thread until stop(); start while running restarts it with the
// new period.  stop() and the destructor return only when no callback is
// running (a callback that stops or destroys its own timer does not wait
// for itself).
#pragma once

#include <memory>

#include "disko/signal.h"

namespace disko {

class MMSTimer {
public:
    MMSTimer();
    ~MMSTimer();
    MMSTimer(const MMSTimer &) = delete;
    MMSTimer &operator=(const MMSTimer &) = delete;

    bool start(unsigned milliseconds);
    bool stop();
    bool isRunning() const;

    // Fired on the timer's thread at every period.
    Signal<void()> timeOut;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace disko
