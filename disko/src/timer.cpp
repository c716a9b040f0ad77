// timer.cpp - MMSTimer: one thread per timer, on the board clock.
#include "core.h"
#include "disko/mmstimer.h"

namespace disko {

using namespace detail;

struct MMSTimer::State {
    Mutex m;
    Cond cv;          // the timer thread waits on it
    Cond done;        // a callback has ended
    bool running = false, quit = false, started = false, in_callback = false;
    unsigned period = 0;
    int64_t next = 0;
    pthread_t thread{};
    Signal<void()> signal;
};

namespace {

void *timer_main(void *arg)
{
    auto *holder = static_cast<std::shared_ptr<MMSTimer::State> *>(arg);
    std::shared_ptr<MMSTimer::State> s = *holder;
    delete holder;
    Lock l(s->m);
    while (!s->quit) {
        if (!s->running) {
            s->cv.wait_ms(l, 1000);
            continue;
        }
        int64_t now = mono_ms();
        if (now < s->next) {
            s->cv.wait_ms(l, s->next - now);
            continue;
        }
        s->next += s->period;
        if (s->next <= now)
            s->next = now + s->period;   // late: no burst of catch-up calls
        s->in_callback = true;
        Signal<void()> sig = s->signal;
        l.unlock();
        sig.emit();
        l.lock();
        s->in_callback = false;
        s->done.notify_all();
    }
    return nullptr;
}

// Waits until no callback runs on the timer's thread (unless that is us).
void wait_callback(MMSTimer::State &s, Lock &l)
{
    if (!s.started || pthread_equal(s.thread, pthread_self()))
        return;
    int64_t start = mono_ms(), said = start;
    while (s.in_callback) {
        s.done.wait_ms(l, 200);
        int64_t now = mono_ms();
        if (s.in_callback && now - said >= 5000) {
            said = now;
            log("a timer's stop waits %lld ms for its callback", (long long)(now - start));
        }
    }
}

}  // namespace

MMSTimer::MMSTimer() : state_(std::make_shared<State>()) { state_->signal = timeOut; }

MMSTimer::~MMSTimer()
{
    Lock l(state_->m);
    bool was = state_->running;
    state_->running = false;
    state_->quit = true;
    state_->cv.notify_all();
    bool own = state_->started && pthread_equal(state_->thread, pthread_self());
    wait_callback(*state_, l);
    bool started = state_->started;
    pthread_t t = state_->thread;
    l.unlock();
    if (was)
        trace("timer stop", "destroyed");
    if (started) {
        if (own)
            pthread_detach(t);   // destroyed from its own callback: the thread ends after it
        else
            pthread_join(t, nullptr);
    }
    timeOut.disconnect_all();
}

bool MMSTimer::start(unsigned milliseconds)
{
    if (milliseconds == 0)
        return false;
    Lock l(state_->m);
    if (state_->quit)
        return false;
    if (!state_->started) {
        auto *holder = new std::shared_ptr<State>(state_);
        if (!start_thread(&state_->thread, "disko-timer", timer_main, holder)) {
            delete holder;
            log("cannot start a timer's thread");
            return false;
        }
        state_->started = true;
    }
    state_->running = true;
    state_->period = milliseconds;
    state_->next = mono_ms() + milliseconds;
    state_->cv.notify_all();
    l.unlock();
    trace("timer start", "period=" + std::to_string(milliseconds) + "ms");
    return true;
}

bool MMSTimer::stop()
{
    Lock l(state_->m);
    bool was = state_->running;
    state_->running = false;
    state_->cv.notify_all();
    wait_callback(*state_, l);
    l.unlock();
    if (was)
        trace("timer stop", "-");
    return was;
}

bool MMSTimer::isRunning() const
{
    Lock l(state_->m);
    return state_->running;
}

}  // namespace disko
