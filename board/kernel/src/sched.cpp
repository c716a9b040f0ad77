// sched.cpp - tasks and kernel threads, sleeping, jiffies and timers,
// spinlocks and mutexes.
#include "internal.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "sim.h"

#undef min
#undef max

using namespace kstandin;
using namespace kstandin::impl;

namespace {

// ------------------------------------------------------------------ tasks

struct KThread {
    std::string name;
    int (*fn)(void *) = nullptr;
    void *data = nullptr;
    // Handed to callers as the task pointer, so that pointer is valid only until kthread_stop
    // deletes the KThread around it.
    struct task_struct task {};
    pthread_t thread{};
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu; set once and never cleared, so it is a start gate and not a general sleep and
    // wake flag.
    bool woken = false;
    std::atomic<bool> should_stop{false};
    std::atomic<bool> exited{false};
    bool ran = false;
    // Written by the thread before it ends and read after pthread_join, so it needs no lock.
    int result = 0;
};

struct Threads {
    std::mutex mu;
    // A thread stays here from kthread_create until kthread_stop, even when its function has
    // already returned.
    std::set<KThread *> live;
};

Threads &threads()
{
    // Never deleted, so threads still running while static objects are destroyed at exit find it
    // intact.
    static Threads *t = new Threads;
    return *t;
}

thread_local struct task_struct *t_current = nullptr;
thread_local KThread *t_kthread = nullptr;

void *kthread_main(void *p)
{
    KThread *k = static_cast<KThread *>(p);
    // Linux allows thread names of 15 characters plus the terminator and rejects longer ones,
    // hence the cut.
    pthread_setname_np(pthread_self(), k->name.substr(0, 15).c_str());
    t_current = &k->task;
    t_kthread = k;
    k->task.pid = (int)syscall(SYS_gettid);
    {
        std::unique_lock<std::mutex> g(k->mu);
        // A new thread parks here until wake_up_process or kthread_stop sets woken; the predicate
        // covers a wake that came before the wait.
        k->cv.wait(g, [k] { return k->woken; });
    }
    // A thread stopped before its first wake-up never enters its function and reports -EINTR.
    if (!k->should_stop.load()) {
        k->ran = true;
        k->result = k->fn(k->data);
    } else {
        k->result = -EINTR;
    }
    k->exited.store(true);
    return nullptr;
}

}  // namespace

extern "C" struct task_struct *kstandin_current(void)
{
    // Kernel threads set t_current in kthread_main; other threads get a task of their own on the
    // first call, whose pid and comm are then kept.
    if (!t_current) {
        static thread_local struct task_struct user_task;
        user_task.pid = (int)syscall(SYS_gettid);
        snprintf(user_task.comm, sizeof user_task.comm, "%s", thread_name().c_str());
        t_current = &user_task;
    }
    return t_current;
}

extern "C" struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
{
    char name[64];
    va_list ap;
    va_start(ap, namefmt);
    vsnprintf(name, sizeof name, namefmt, ap);
    va_end(ap);
    kstandin_might_sleep("kthread_create", 0);
    if (kstandin_should_fail("kthread_create", name))
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    // The KThread belongs to the thread list until kthread_stop frees it, so each successful
    // create needs one stop, or sched_leftovers reports it.
    auto *k = new KThread;
    k->name = name;
    k->fn = threadfn;
    k->data = data;
    snprintf(k->task.comm, sizeof k->task.comm, "%s", name);
    k->task.kstandin = k;
    if (pthread_create(&k->thread, nullptr, kthread_main, k) != 0) {
        delete k;
        return (struct task_struct *)ERR_PTR(-EAGAIN);
    }
    std::lock_guard<std::mutex> g(threads().mu);
    threads().live.insert(k);
    return &k->task;
}

// Returns 1 only for the call that starts the thread; later calls find woken set and return 0.
extern "C" int wake_up_process(struct task_struct *p)
{
    if (!p || !p->kstandin)
        return 0;
    KThread *k = static_cast<KThread *>(p->kstandin);
    std::lock_guard<std::mutex> g(k->mu);
    if (k->woken)
        return 0;
    k->woken = true;
    k->cv.notify_all();
    return 1;
}

extern "C" int kthread_should_stop(void) { return t_kthread && t_kthread->should_stop.load(); }

extern "C" int kthread_stop(struct task_struct *p)
{
    kstandin_might_sleep("kthread_stop", 0);
    if (!p || !p->kstandin)
        return -EINVAL;
    KThread *k = static_cast<KThread *>(p->kstandin);
    // Joining itself could never finish, so the call is refused before any state changes.
    if (k == t_kthread) {
        violation("kthread_stop of the calling thread " + k->name);
        return -EINVAL;
    }
    // Must be set before woken: otherwise a thread not yet started could pass the gate, read false
    // and run its function.
    k->should_stop.store(true);
    {
        std::lock_guard<std::mutex> g(k->mu);
        k->woken = true;
        k->cv.notify_all();
    }
    pthread_join(k->thread, nullptr);
    int r = k->result;
    {
        // Leaves the list before the delete, because running_kthreads and sched_leftovers follow
        // these pointers under the same lock.
        std::lock_guard<std::mutex> g(threads().mu);
        threads().live.erase(k);
    }
    delete k;
    return r;
}

namespace kstandin {
std::vector<std::string> running_kthreads()
{
    std::lock_guard<std::mutex> g(threads().mu);
    std::vector<std::string> out;
    for (auto *k : threads().live)
        if (!k->exited.load())
            out.push_back(k->name);
    return out;
}
}  // namespace kstandin

// ------------------------------------------------------------------ sleeping

namespace {
// Sleeps run on the board's clock (at the run's rate).
void sleep_ms(unsigned int ms) { board::sim::sleep_ns((long long)ms * 1000000LL); }
}  // namespace

extern "C" void kstandin_msleep(unsigned int msecs, const char *file, int line)
{
    kstandin_might_sleep(file, line);
    sleep_ms(msecs);
}

extern "C" unsigned long kstandin_msleep_interruptible(unsigned int msecs, const char *file, int line)
{
    kstandin_msleep(msecs, file, line);
    // A signal does not cut the sleep short, so no milliseconds are ever left to report.
    return 0;
}

extern "C" void udelay(unsigned long usecs)
{
    const long long end = board::sim::mono_ns() + (long long)usecs * 1000;
    while (board::sim::mono_ns() < end) {
    }
}

// Rounds up so the delay is never shorter than asked: 1500 ns becomes 2 us.
extern "C" void ndelay(unsigned long nsecs) { udelay((nsecs + 999) / 1000); }
extern "C" void mdelay(unsigned long msecs) { udelay(msecs * 1000); }

extern "C" void schedule(void)
{
    kstandin_might_sleep("schedule", 0);
    sched_yield();
}

// At HZ 100 a timeout of 5 sleeps 50 ms. Nothing ends the sleep early, so the jiffies left are 0.
// MAX_SCHEDULE_TIMEOUT returns without sleeping, so callers must test their condition again in a
// loop.
extern "C" long schedule_timeout(long timeout)
{
    kstandin_might_sleep("schedule_timeout", 0);
    if (timeout <= 0)
        return 0;
    if (timeout != MAX_SCHEDULE_TIMEOUT)
        sleep_ms(jiffies_to_msecs((unsigned long)timeout));
    return 0;
}

extern "C" long schedule_timeout_interruptible(long timeout) { return schedule_timeout(timeout); }
extern "C" long schedule_timeout_uninterruptible(long timeout) { return schedule_timeout(timeout); }
extern "C" void yield(void) { sched_yield(); }

extern "C" int kstandin_cond_resched(void)
{
    kstandin_might_sleep("cond_resched", 0);
    sched_yield();
    return 0;
}

// ------------------------------------------------------------------ jiffies

namespace {
// Jiffies start 5 minutes before wrapping, as this kernel starts them.
constexpr unsigned long kInitialJiffies = (unsigned long)(unsigned int)(-300 * HZ);
// Jiffies added by advance_jiffies on top of real elapsed time; it lets tests reach a timer's
// expiry without waiting for it.
std::atomic<unsigned long> g_jiffies_offset{0};

// Jiffies count on the board's monotonic clock.
long long mono_ms()
{
    static const long long t0 = board::sim::mono_ns();
    return (board::sim::mono_ns() - t0) / 1000000;
}
}  // namespace

extern "C" unsigned long kstandin_jiffies(void)
{
    return kInitialJiffies + (unsigned long)(mono_ms() / (1000 / HZ)) + g_jiffies_offset.load();
}

// Rounds up, so a short wait never becomes zero: at HZ 100, 15 ms gives (15 + 9) / 10 = 2 jiffies.
extern "C" unsigned long msecs_to_jiffies(unsigned int m) { return (m + (1000 / HZ) - 1) / (1000 / HZ); }
extern "C" unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }

// ------------------------------------------------------------------ timers

namespace {

// mu guards pending, running and started. cv wakes the timer thread when the set or the clock
// changes; done tells del_timer_sync that a handler has returned.
struct Timers {
    std::mutex mu;
    std::condition_variable cv;
    // Holds the callers' own timer_list pointers, ordered by address and not by expiry; a timer
    // must be deleted before its memory is released.
    std::set<struct timer_list *> pending;
    struct timer_list *running = nullptr;
    std::condition_variable done;
    bool started = false;
};

Timers &timers()
{
    static Timers *t = new Timers;
    return *t;
}

// Lets del_timer_sync recognise a call made from inside a handler.
thread_local bool t_timer_thread = false;

void timer_thread()
{
    pthread_setname_np(pthread_self(), "ksoftirqd/0");
    t_timer_thread = true;
    Timers &t = timers();
    std::unique_lock<std::mutex> g(t.mu);
    for (;;) {
        struct timer_list *due = nullptr;
        long wait_j = HZ;
        unsigned long now = kstandin_jiffies();
        for (auto *tl : t.pending) {
            long d = (long)(tl->expires - now);
            if (d <= 0) {
                due = tl;
                break;
            }
            wait_j = std::min(wait_j, d);
        }
        if (!due) {
            t.cv.wait_for(g, board::sim::host_span(std::chrono::milliseconds(std::min<long>(wait_j * (1000 / HZ), 100))));
            continue;
        }
        t.pending.erase(due);
        t.running = due;
        void (*fn)(unsigned long) = due->function;
        unsigned long data = due->data;
        g.unlock();
        context().softirq++;
        if (fn)
            fn(data);
        context().softirq--;
        if (context().preempt)
            violation("timer handler returned holding a spinlock");
        g.lock();
        t.running = nullptr;
        t.done.notify_all();
    }
}

void ensure_timer_thread(Timers &t)
{
    // Call with t.mu held, or two callers could each start a thread.
    if (!t.started) {
        t.started = true;
        std::thread(timer_thread).detach();
    }
}

}  // namespace

extern "C" void init_timer(struct timer_list *timer)
{
    Timers &t = timers();
    std::lock_guard<std::mutex> g(t.mu);
    // Drops any earlier arming at this address, so a reinitialised timer cannot fire from its
    // previous use.
    t.pending.erase(timer);
    timer->kstandin = nullptr;
}

extern "C" void add_timer(struct timer_list *timer)
{
    Timers &t = timers();
    {
        std::lock_guard<std::mutex> g(t.mu);
        // A timer that is already pending keeps its place and expiry; the violation is reported
        // after the lock is released.
        if (!t.pending.count(timer)) {
            ensure_timer_thread(t);
            t.pending.insert(timer);
            t.cv.notify_all();
            return;
        }
    }
    violation("add_timer of a pending timer (BUG_ON(timer_pending(timer)))");
}

extern "C" int mod_timer(struct timer_list *timer, unsigned long expires)
{
    Timers &t = timers();
    std::lock_guard<std::mutex> g(t.mu);
    ensure_timer_thread(t);
    int was = (int)t.pending.count(timer);
    // Changed under the lock because the timer thread reads it there. The set is keyed by address,
    // so a new expiry does not disturb its order.
    timer->expires = expires;
    t.pending.insert(timer);
    t.cv.notify_all();
    return was;
}

// Does not wait for a handler already running; use del_timer_sync before freeing what the handler
// touches.
extern "C" int del_timer(struct timer_list *timer)
{
    Timers &t = timers();
    std::lock_guard<std::mutex> g(t.mu);
    return (int)t.pending.erase(timer);
}

extern "C" int del_timer_sync(struct timer_list *timer)
{
    Timers &t = timers();
    std::unique_lock<std::mutex> g(t.mu);
    int was = (int)t.pending.erase(timer);
    // On the timer thread the wait is skipped, since a handler waiting for its own return would
    // block for good.
    if (!t_timer_thread)
        t.done.wait(g, [&] { return t.running != timer; });
    // A handler that re-armed itself while we waited is taken off too.
    was |= (int)t.pending.erase(timer);
    return was;
}

// A timer whose handler is running counts as not pending unless it has been armed again.
extern "C" int timer_pending(const struct timer_list *timer)
{
    Timers &t = timers();
    std::lock_guard<std::mutex> g(t.mu);
    return (int)t.pending.count(const_cast<struct timer_list *>(timer));
}

namespace kstandin {

unsigned long jiffies() { return kstandin_jiffies(); }

void advance_jiffies(unsigned long n)
{
    g_jiffies_offset.fetch_add(n);
    Timers &t = timers();
    {
        std::lock_guard<std::mutex> g(t.mu);
        t.cv.notify_all();
    }
    // Let the timer thread run what is due now.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Polls until nothing is due and no handler runs. The two-second limit ends the wait for a
    // timer that keeps re-arming itself as due, or for a call made from a handler.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(t.mu);
            bool due = t.running != nullptr;
            unsigned long now = kstandin_jiffies();
            for (auto *tl : t.pending)
                if ((long)(tl->expires - now) <= 0)
                    due = true;
            if (!due)
                return;
        }
        if (std::chrono::steady_clock::now() > end)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace kstandin

namespace kstandin::impl {

std::vector<std::string> sched_leftovers()
{
    std::vector<std::string> out;
    {
        std::lock_guard<std::mutex> g(threads().mu);
        for (auto *k : threads().live)
            out.push_back("kernel thread " + k->name + (k->exited.load() ? " (ended, never stopped)" : " running"));
    }
    {
        Timers &t = timers();
        std::lock_guard<std::mutex> g(t.mu);
        if (!t.pending.empty())
            out.push_back(std::to_string(t.pending.size()) + " timer(s) pending");
    }
    return out;
}

}  // namespace kstandin::impl

// ------------------------------------------------------------------ spinlocks

namespace {

void *self_id()
{
    // Its address differs for each live thread, which makes it a cheap owner mark.
    static thread_local char me;
    return &me;
}

void spin_acquire(spinlock_t *lock)
{
    // Only this thread stores its own id, so a relaxed read is enough to detect recursion;
    // spinning on would never end, hence the abort.
    if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == self_id()) {
        violation(std::string("BUG: spinlock recursion on ") + (lock->name ? lock->name : "?") + " by " +
                  thread_name());
        abort();
    }
    int spins = 0;
    while (__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE)) {
        // Waits with plain reads and retries the exchange only once the lock looks free; after 64
        // reads it gives up the processor so the holder can run.
        while (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED)) {
            if (++spins > 64)
                sched_yield();
        }
    }
    __atomic_store_n(&lock->owner, self_id(), __ATOMIC_RELAXED);
    Context &c = context();
    c.preempt++;
    c.held.push_back(lock->name);
}

void spin_release(spinlock_t *lock)
{
    if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != self_id())
        violation(std::string("BUG: spinlock ") + (lock->name ? lock->name : "?") + " released by " +
                  thread_name() + ", which does not hold it");
    Context &c = context();
    // Removes the newest entry with this name, since locks need not be released in reverse order.
    // Names are compared by pointer, and next(it).base() is the forward iterator to the same
    // element.
    for (auto it = c.held.rbegin(); it != c.held.rend(); ++it)
        if (*it == lock->name) {
            c.held.erase(std::next(it).base());
            break;
        }
    if (c.preempt > 0)
        c.preempt--;
    // Cleared before the lock is freed; afterwards it could wipe out the mark of the next owner.
    __atomic_store_n(&lock->owner, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

}  // namespace

extern "C" void kstandin_spin_lock_init(spinlock_t *lock, const char *name)
{
    lock->locked = 0;
    lock->owner = nullptr;
    lock->name = name;
}

extern "C" void spin_lock(spinlock_t *lock) { spin_acquire(lock); }
extern "C" void spin_unlock(spinlock_t *lock) { spin_release(lock); }

// Makes no recursion check: a thread that already holds the lock simply gets 0.
extern "C" int spin_trylock(spinlock_t *lock)
{
    if (__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE))
        return 0;
    __atomic_store_n(&lock->owner, self_id(), __ATOMIC_RELAXED);
    context().preempt++;
    context().held.push_back(lock->name);
    return 1;
}

extern "C" void spin_lock_irq(spinlock_t *lock)
{
    context().irq_off++;
    spin_acquire(lock);
}

extern "C" void spin_unlock_irq(spinlock_t *lock)
{
    spin_release(lock);
    // Enables interrupts whatever the depth was, so nested sections need the irqsave and
    // irqrestore pair instead.
    context().irq_off = 0;
}

extern "C" void spin_lock_bh(spinlock_t *lock) { spin_acquire(lock); }
extern "C" void spin_unlock_bh(spinlock_t *lock) { spin_release(lock); }

extern "C" unsigned long kstandin_spin_lock_irqsave(spinlock_t *lock)
{
    unsigned long flags = kstandin_local_irq_save();
    spin_acquire(lock);
    return flags;
}

extern "C" void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
    // Interrupts come back only after the lock is free, the reverse of the order in irqsave.
    spin_release(lock);
    kstandin_local_irq_restore(flags);
}

extern "C" int spin_is_locked(spinlock_t *lock) { return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED) != 0; }

// ------------------------------------------------------------------ mutexes

namespace {

// FUTEX_WAIT sleeps only while *addr still equals val, which closes the gap between the caller's
// test and the sleep.
long futex(volatile int *addr, int op, int val)
{
    return syscall(SYS_futex, (int *)addr, op, val, nullptr, nullptr, 0);
}

// State is 0 free, 1 held, 2 held with possible waiters. If A holds it at 1, B exchanges in 2,
// gets 1 back and sleeps; A's unlock stores 0 and wakes B, whose next exchange returns 0 and takes
// the lock.
void mutex_acquire(struct mutex *lock)
{
    int c = 0;
    if (__atomic_compare_exchange_n(&lock->state, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    if (c != 2)
        c = __atomic_exchange_n(&lock->state, 2, __ATOMIC_ACQUIRE);
    while (c != 0) {
        futex(&lock->state, FUTEX_WAIT_PRIVATE, 2);
        // Takes the lock as 2, not 1, because other sleepers may remain; the cost is at most one
        // needless wake at unlock.
        c = __atomic_exchange_n(&lock->state, 2, __ATOMIC_ACQUIRE);
    }
}

}  // namespace

extern "C" void kstandin_mutex_init(struct mutex *lock, const char *name)
{
    lock->state = 0;
    lock->owner = nullptr;
    lock->name = name;
}

extern "C" void kstandin_mutex_lock(struct mutex *lock, const char *file, int line)
{
    // Checked before the attempt, so a lock call in atomic context is examined even when the mutex
    // is free.
    kstandin_might_sleep(file, line);
    if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == self_id()) {
        violation(std::string("BUG: recursive mutex_lock of ") + (lock->name ? lock->name : "?") + " at " + file +
                  ":" + std::to_string(line) + " (deadlock)");
        abort();
    }
    mutex_acquire(lock);
    __atomic_store_n(&lock->owner, self_id(), __ATOMIC_RELAXED);
}

extern "C" int kstandin_mutex_lock_interruptible(struct mutex *lock, const char *file, int line)
{
    // Waits like the plain lock and is never interrupted, so the result is always 0.
    kstandin_mutex_lock(lock, file, line);
    return 0;
}

extern "C" int mutex_trylock(struct mutex *lock)
{
    if (kstandin_in_interrupt())
        violation("mutex_trylock in interrupt context (" + std::string(lock->name ? lock->name : "?") + ")");
    int c = 0;
    if (!__atomic_compare_exchange_n(&lock->state, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return 0;
    __atomic_store_n(&lock->owner, self_id(), __ATOMIC_RELAXED);
    return 1;
}

extern "C" void mutex_unlock(struct mutex *lock)
{
    if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != self_id())
        violation(std::string("BUG: mutex ") + (lock->name ? lock->name : "?") + " unlocked by " + thread_name() +
                  ", which does not hold it");
    // The owner goes first, while the mutex is still held, so it cannot erase the next holder's
    // mark.
    __atomic_store_n(&lock->owner, nullptr, __ATOMIC_RELAXED);
    // An old value of 1 means nobody waits and the state is now 0. From 2 it drops to 1, so it is
    // set to 0 and one sleeper is woken.
    if (__atomic_fetch_sub(&lock->state, 1, __ATOMIC_RELEASE) != 1) {
        __atomic_store_n(&lock->state, 0, __ATOMIC_RELEASE);
        futex(&lock->state, FUTEX_WAKE_PRIVATE, 1);
    }
}

extern "C" int mutex_is_locked(struct mutex *lock) { return __atomic_load_n(&lock->state, __ATOMIC_RELAXED) != 0; }

extern "C" void mutex_destroy(struct mutex *lock)
{
    if (mutex_is_locked(lock))
        violation(std::string("mutex_destroy of a held mutex ") + (lock->name ? lock->name : "?"));
}
