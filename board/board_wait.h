/*
 * board_wait.h - the C++ library's sleeps and timed waits on the board's
 * clock, for C++ programs (the C++ library's own sleep_for, wait_for and
 * wait_until reach the host's clock directly and are not used).
 *
 *   board::sleep_for(std::chrono::milliseconds(20));
 *   board::wait_for(cv, lock, std::chrono::milliseconds(50), [&] { return ready; });
 *   board::wait_until(cv, lock, board::mono_after(std::chrono::seconds(2)));
 *   auto end = board::mono_clock::now() + std::chrono::seconds(2);   (for steady_clock)
 *
 * Deadlines are absolute times of the board's CLOCK_MONOTONIC (timespec).
 * std::condition_variable waits go through board_cond_timedwait on the
 * condition's own pthread objects.
 */
#ifndef BOARD_BOARD_WAIT_H
#define BOARD_BOARD_WAIT_H

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "board.h"

namespace board {

/* The board's monotonic clock now, and a span after it. */
inline timespec mono_now()
{
    timespec ts{};
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

/* The board's monotonic clock as a C++ clock, in place of std::chrono::steady_clock. */
struct mono_clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<mono_clock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept
    {
        timespec ts = mono_now();
        return time_point(duration((long long)ts.tv_sec * 1000000000LL + ts.tv_nsec));
    }
};

inline timespec to_timespec(mono_clock::time_point t)
{
    long long ns = (long long)t.time_since_epoch().count();
    if (ns < 0)
        ns = 0;
    return timespec{(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
}

template <class Rep, class Period>
timespec mono_after(std::chrono::duration<Rep, Period> d)
{
    timespec ts = mono_now();
    long long ns = (long long)std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns < 0)
        ns = 0;
    ts.tv_sec += (time_t)(ns / 1000000000LL);
    ts.tv_nsec += (long)(ns % 1000000000LL);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

/* Monotonic milliseconds of the board (for elapsed-time arithmetic). */
inline long long mono_ms()
{
    timespec ts = mono_now();
    return (long long)ts.tv_sec * 1000LL + ts.tv_nsec / 1000000L;
}

template <class Rep, class Period>
void sleep_for(std::chrono::duration<Rep, Period> d)
{
    long long ns = (long long)std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns <= 0)
        return;
    timespec req{(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)}, rem{};
    while (board_nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

inline std::cv_status wait_until(std::condition_variable &cv, std::unique_lock<std::mutex> &lock,
                                 const timespec &deadline_mono)
{
    int r = board_cond_timedwait(cv.native_handle(), lock.mutex()->native_handle(), &deadline_mono);
    return r == ETIMEDOUT ? std::cv_status::timeout : std::cv_status::no_timeout;
}

template <class Pred>
bool wait_until(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, const timespec &deadline_mono,
                Pred pred)
{
    while (!pred())
        if (wait_until(cv, lock, deadline_mono) == std::cv_status::timeout)
            return pred();
    return true;
}

inline std::cv_status wait_until(std::condition_variable &cv, std::unique_lock<std::mutex> &lock,
                                 mono_clock::time_point deadline)
{
    return wait_until(cv, lock, to_timespec(deadline));
}

template <class Rep, class Period>
std::cv_status wait_for(std::condition_variable &cv, std::unique_lock<std::mutex> &lock,
                        std::chrono::duration<Rep, Period> d)
{
    return wait_until(cv, lock, mono_after(d));
}

template <class Rep, class Period, class Pred>
bool wait_for(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, std::chrono::duration<Rep, Period> d,
              Pred pred)
{
    return wait_until(cv, lock, mono_after(d), pred);
}

}  // namespace board

#endif /* BOARD_BOARD_WAIT_H */
