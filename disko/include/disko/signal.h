// signal.h - the layer's signals: libsigc++ 2 slots, safe across threads.
//
// A signal keeps its slots in connection order.  emit() takes a snapshot of
// the connected slots and calls them with no lock of the layer held, so a
// slot may connect, disconnect, show, hide or destroy whatever it likes.
// Connection::disconnect() returns only when no other thread is still inside
// that slot (a slot that disconnects itself does not wait for itself), so an
// object whose connections are disconnected may be destroyed afterwards.
// A Signal is a handle: copies share the same slots.
#pragma once

#include <sigc++/sigc++.h>

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "disko/sync.h"

namespace disko {

namespace detail {

// One connected slot's state, shared by the signal, its connection and the
// threads calling it.
class SlotState {
public:
    virtual ~SlotState() = default;
    // Enters the slot for a call: false when it is disconnected.
    bool enter();
    void leave();
    // Disconnects; waits until every other thread has left the slot.
    void disconnect();
    bool connected();

private:
    Mutex m_;
    Cond c_;
    bool connected_ = true;
    std::vector<pthread_t> inside_;
};

}  // namespace detail

class Connection {
public:
    Connection() = default;
    explicit Connection(std::shared_ptr<detail::SlotState> s) : state_(std::move(s)) {}
    // Disconnects the slot (see above).  Safe to call more than once.
    void disconnect()
    {
        if (state_)
            state_->disconnect();
    }
    bool connected() const { return state_ && state_->connected(); }

private:
    std::shared_ptr<detail::SlotState> state_;
};

template <class Sig>
class Signal;

template <class R, class... A>
class Signal<R(A...)> {
public:
    using slot_type = sigc::slot<R(A...)>;

    Connection connect(const slot_type &slot)
    {
        auto e = std::make_shared<Entry>();
        e->slot = slot;
        detail::Lock l(core_->m);
        prune_locked();
        core_->entries.push_back(e);
        return Connection(e);
    }

    // Calls every connected slot in connection order.  A bool signal answers
    // whether any slot answered true (every slot is called).
    R emit(A... args) const
    {
        std::vector<std::shared_ptr<Entry>> snap;
        {
            detail::Lock l(core_->m);
            snap = core_->entries;
        }
        bool any = false;
        for (auto &e : snap) {
            if (!e->enter())
                continue;
            if constexpr (std::is_same_v<R, bool>) {
                if (e->slot(args...))
                    any = true;
            } else {
                e->slot(args...);
            }
            e->leave();
        }
        (void)any;
        if constexpr (std::is_same_v<R, bool>)
            return any;
        else if constexpr (!std::is_void_v<R>)
            return R();
    }

    // Disconnects every slot (each as Connection::disconnect does).
    void disconnect_all()
    {
        std::vector<std::shared_ptr<Entry>> snap;
        {
            detail::Lock l(core_->m);
            snap.swap(core_->entries);
        }
        for (auto &e : snap)
            e->disconnect();
    }

    size_t connected_count() const
    {
        detail::Lock l(core_->m);
        size_t n = 0;
        for (auto &e : core_->entries)
            n += e->connected() ? 1 : 0;
        return n;
    }

private:
    struct Entry : detail::SlotState {
        slot_type slot;
    };
    struct Core {
        mutable detail::Mutex m;
        std::vector<std::shared_ptr<Entry>> entries;
    };

    void prune_locked()
    {
        auto &v = core_->entries;
        for (size_t i = 0; i < v.size();)
            if (!v[i]->connected())
                v.erase(v.begin() + (long)i);
            else
                i++;
    }

    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace disko
