// sync.h - the layer's locks and bounded waits on the board's clock.
//
// Every wait of the layer is a timed wait on CLOCK_MONOTONIC through the
// board seam (board_cond_timedwait), so that it follows the board clock.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "board.h"

namespace disko::detail {

// Milliseconds on the board's monotonic clock.
inline int64_t mono_ms()
{
    timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

inline timespec mono_deadline(int64_t ms_from_now)
{
    timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t ns = ts.tv_nsec + (ms_from_now % 1000) * 1000000;
    ts.tv_sec += (time_t)(ms_from_now / 1000 + ns / 1000000000);
    ts.tv_nsec = (long)(ns % 1000000000);
    return ts;
}

class Mutex {
public:
    Mutex() { pthread_mutex_init(&m_, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&m_); }
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }
    pthread_mutex_t *native() { return &m_; }

private:
    pthread_mutex_t m_;
};

class Lock {
public:
    explicit Lock(Mutex &m) : m_(m) { m_.lock(); }
    ~Lock()
    {
        if (held_)
            m_.unlock();
    }
    void unlock()
    {
        if (held_)
            m_.unlock();
        held_ = false;
    }
    void lock()
    {
        if (!held_)
            m_.lock();
        held_ = true;
    }
    Mutex &mutex() { return m_; }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    Mutex &m_;
    bool held_ = true;
};

class Cond {
public:
    Cond()
    {
        pthread_condattr_t a;
        pthread_condattr_init(&a);
        pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
        pthread_cond_init(&c_, &a);
        pthread_condattr_destroy(&a);
    }
    ~Cond() { pthread_cond_destroy(&c_); }
    Cond(const Cond &) = delete;
    Cond &operator=(const Cond &) = delete;
    // Waits at most ms milliseconds (the lock is held on entry and on return).
    void wait_ms(Lock &l, int64_t ms)
    {
        timespec d = mono_deadline(ms < 0 ? 0 : ms);
        board_cond_timedwait(&c_, l.mutex().native(), &d);
    }
    void wait_until(Lock &l, const timespec &deadline) { board_cond_timedwait(&c_, l.mutex().native(), &deadline); }
    void notify_all() { pthread_cond_broadcast(&c_); }
    void notify_one() { pthread_cond_signal(&c_); }

private:
    pthread_cond_t c_;
};

}  // namespace disko::detail
