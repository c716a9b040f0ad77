// mmsthread.h - a thread of the layer: derive, override threadMain, start.
#pragma once

#include <memory>
#include <string>

namespace disko {

class MMSThread {
public:
    // identity names the thread (its system name, cut to 15 characters);
    // priority 0 is the scheduler's default (others are kept and reported
    // only); with autoDetach the thread is detached and its end reaped by
    // the system, otherwise the destructor joins it.
    explicit MMSThread(const std::string &identity = "MMSThread", int priority = 0, bool autoDetach = true);
    virtual ~MMSThread();
    MMSThread(const MMSThread &) = delete;
    MMSThread &operator=(const MMSThread &) = delete;

    // The thread's body.
    virtual void threadMain() = 0;

    // Starts threadMain on a new thread; does nothing (false) while one runs.
    bool start();
    // True from the moment start() creates the thread until threadMain returns.
    bool isRunning() const;

    const std::string &getIdentity() const { return identity_; }
    int getPriority() const { return priority_; }
    bool isAutoDetached() const { return autoDetach_; }

    struct State;

private:
    std::string identity_;
    int priority_;
    bool autoDetach_;
    std::shared_ptr<State> state_;
};

}  // namespace disko
