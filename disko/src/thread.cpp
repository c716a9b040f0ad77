// thread.cpp - MMSThread.
#include <atomic>

#include "core.h"
#include "disko/mmsthread.h"

namespace disko {

struct MMSThread::State {
    std::atomic<bool> running{false};
    pthread_t thread{};
    bool joinable = false;
};

namespace {

struct Start {
    std::shared_ptr<MMSThread::State> state;
    MMSThread *self;
};

void *trampoline(void *arg)
{
    Start *s = static_cast<Start *>(arg);
    std::shared_ptr<MMSThread::State> state = s->state;
    MMSThread *self = s->self;
    delete s;
    self->threadMain();
    // The object may be gone by now: only the shared state is touched.
    state->running = false;
    return nullptr;
}

}  // namespace

MMSThread::MMSThread(const std::string &identity, int priority, bool autoDetach)
    : identity_(identity), priority_(priority), autoDetach_(autoDetach), state_(std::make_shared<State>())
{
}

MMSThread::~MMSThread()
{
    if (state_->joinable && !pthread_equal(state_->thread, pthread_self())) {
        pthread_join(state_->thread, nullptr);
        state_->joinable = false;
    }
}

bool MMSThread::start()
{
    bool expected = false;
    if (!state_->running.compare_exchange_strong(expected, true))
        return false;
    if (state_->joinable) {   // an earlier run that ended
        pthread_join(state_->thread, nullptr);
        state_->joinable = false;
    }
    auto *s = new Start{state_, this};
    pthread_t t;
    if (!detail::start_thread(&t, identity_.c_str(), trampoline, s)) {
        delete s;
        state_->running = false;
        return false;
    }
    state_->thread = t;
    if (autoDetach_)
        pthread_detach(t);
    else
        state_->joinable = true;
    return true;
}

bool MMSThread::isRunning() const { return state_->running; }

}  // namespace disko
