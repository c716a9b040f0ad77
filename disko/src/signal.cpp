// signal.cpp - a slot's state across the threads that call it.
#include <algorithm>

#include "core.h"
#include "disko/signal.h"

namespace disko::detail {

bool SlotState::enter()
{
    Lock l(m_);
    if (!connected_)
        return false;
    inside_.push_back(pthread_self());
    return true;
}

void SlotState::leave()
{
    Lock l(m_);
    auto it = std::find_if(inside_.begin(), inside_.end(), [](pthread_t t) { return pthread_equal(t, pthread_self()); });
    if (it != inside_.end())
        inside_.erase(it);
    c_.notify_all();
}

void SlotState::disconnect()
{
    Lock l(m_);
    connected_ = false;
    pthread_t self = pthread_self();
    int64_t start = mono_ms(), said = start;
    for (;;) {
        bool other = false;
        for (pthread_t t : inside_)
            other = other || !pthread_equal(t, self);
        if (!other)
            return;
        c_.wait_ms(l, 200);
        int64_t now = mono_ms();
        if (now - said >= 5000) {
            said = now;
            log("a disconnect waits %lld ms for a slot running on another thread", (long long)(now - start));
        }
    }
}

bool SlotState::connected()
{
    Lock l(m_);
    return connected_;
}

}  // namespace disko::detail
