// The board's clocks on the simulated board: one clock per run.
//
// Monotonic: board = T0 + (host - T0) * rate, from the host's CLOCK_MONOTONIC,
// so it never jumps and at rate 1 it is the host's.  Wall: the monotonic
// clock plus an offset kept in the run's clock file "/board/clock" under the
// root, mapped shared by every program of the run, so that a set in one
// program is seen by all.  Sleeps and deadlines are converted to host ones
// by the rate.  Timers are eventfds fed by one timer thread per process.
// The host's clock is never set.
#include "board.h"
#include "scenario.h"
#include "sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define MOBREC_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MOBREC_THREAD_SANITIZER 1
#endif
#endif
#ifndef MOBREC_THREAD_SANITIZER
#define MOBREC_THREAD_SANITIZER 0
#endif

namespace board::sim {

namespace {

constexpr long long kNs = 1000000000LL;

// The run's clock file: fixed fields, read and written with atomic
// operations by every program of the run.
struct ClockRecord {
    char magic[8];            // "BRDCLK1"
    int64_t t0;               // the run's BOARD_T0
    double rate;              // the run's rate
    int64_t wall_offset;      // wall = monotonic + wall_offset (ns)
    int64_t rtc_offset;       // battery-backed clock = monotonic + rtc_offset (ns)
    uint32_t sets;            // how often the wall clock was set
    uint32_t scenario_done;   // scenario "clock" lines applied
    uint8_t reserved[16];
};
static_assert(sizeof(ClockRecord) == 64, "clock file record");
static_assert(offsetof(ClockRecord, wall_offset) == 24 && offsetof(ClockRecord, sets) == 40 &&
                  offsetof(ClockRecord, scenario_done) == 44,
              "clock file record layout");
constexpr char kMagic[8] = "BRDCLK1";

// A scenario "clock" line: at `time` (board seconds) the wall clock reads
// `wall` (a date), or moves by `step` seconds.
struct ClockLine {
    double time = 0;
    bool has_date = false;
    long long wall = 0;   // ns
    long long step = 0;   // ns
};

struct State {
    unsigned generation = 0;
    long long t0 = 0;
    double rate = 1;
    ClockRecord *rec = nullptr;
    ClockRecord local{};   // without a root: this process's own
    std::vector<ClockLine> lines;
};

long long host_clock(clockid_t c)
{
    timespec ts;
    clock_gettime(c, &ts);
    return (long long)ts.tv_sec * kNs + ts.tv_nsec;
}

long long board_of_host(long long t0, double rate, long long host)
{
    if (rate == 1)
        return host;
    return t0 + (long long)std::llround((double)(host - t0) * rate);
}

// "YYYY-MM-DD" "HH:MM:SS[.frac]" (or one word joined by 'T'), in the run's
// time zone; false when it is not a date.
bool parse_date(const std::vector<std::string> &words, long long *ns)
{
    std::string text;
    for (auto &w : words)
        text += (text.empty() ? "" : " ") + w;
    for (auto &c : text)
        if (c == 'T')
            c = ' ';
    int y, mo, d, h = 0, mi = 0;
    double sec = 0;
    int n = sscanf(text.c_str(), "%d-%d-%d %d:%d:%lf", &y, &mo, &d, &h, &mi, &sec);
    if (n != 3 && n != 6)
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec >= 61)
        return false;
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = (int)sec;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == (time_t)-1 && !(tm.tm_year == 69 && tm.tm_mday == 31))
        return false;
    *ns = (long long)t * kNs + (long long)std::llround((sec - (int)sec) * 1e9);
    return true;
}

std::vector<ClockLine> clock_lines(const Scenario &sc)
{
    std::vector<ClockLine> out;
    for (const auto &e : sc.named("clock")) {
        ClockLine l;
        l.time = e.time;
        if (parse_date(e.words, &l.wall)) {
            l.has_date = true;
        } else if (!e.arg("step").empty()) {
            l.step = (long long)std::llround(e.num("step") * 1e9);
        } else {
            if (!e.words.empty() || e.arg("tz").empty())
                fprintf(stderr, "board: scenario line %d: clock wants a date (YYYY-MM-DD HH:MM:SS) or step=SECONDS\n",
                        e.line);
            continue;
        }
        out.push_back(l);
    }
    return out;
}

void init_record(ClockRecord *r, long long t0, double rate, const std::vector<ClockLine> &lines)
{
    ClockRecord n{};
    memcpy(n.magic, kMagic, sizeof n.magic);
    n.t0 = t0;
    n.rate = rate;
    long long off = host_clock(CLOCK_REALTIME) - board_of_host(t0, rate, host_clock(CLOCK_MONOTONIC));
    if (!lines.empty() && lines[0].time <= 0 && lines[0].has_date) {
        off = lines[0].wall - t0;   // the wall clock reads the date at the board's start
        n.scenario_done = 1;
    }
    n.wall_offset = off;
    n.rtc_offset = off;
    memcpy(r, &n, sizeof n);
}

bool record_fits(const ClockRecord &r, long long t0, double rate)
{
    return memcmp(r.magic, kMagic, sizeof r.magic) == 0 && r.t0 == t0 && r.rate == rate;
}

// Opens (and, when it is another run's, lays anew) the clock file; the
// shared mapping, or nullptr.
ClockRecord *map_file(const std::string &host_root, long long t0, double rate, const std::vector<ClockLine> &lines,
                      bool fresh)
{
    std::string dir = host_root + "/board";
    mkdir(dir.c_str(), 0755);
    std::string file = dir + "/clock";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    flock(fd, LOCK_EX);
    ClockRecord r{};
    bool ok = !fresh && pread(fd, &r, sizeof r, 0) == (ssize_t)sizeof r && record_fits(r, t0, rate);
    if (!ok) {
        init_record(&r, t0, rate, lines);
        if (pwrite(fd, &r, sizeof r, 0) != (ssize_t)sizeof r || ftruncate(fd, sizeof r) != 0) {
            flock(fd, LOCK_UN);
            ::close(fd);
            return nullptr;
        }
    }
    void *m = ::mmap(nullptr, sizeof(ClockRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    flock(fd, LOCK_UN);
    ::close(fd);
    return m == MAP_FAILED ? nullptr : static_cast<ClockRecord *>(m);
}

std::atomic<State *> g_state{nullptr};
std::mutex g_state_mu;

State *state()
{
    unsigned gen = environment_generation();
    State *s = g_state.load(std::memory_order_acquire);
    if (s && s->generation == gen)
        return s;
    std::lock_guard<std::mutex> g(g_state_mu);
    s = g_state.load(std::memory_order_acquire);
    if (s && s->generation == gen)
        return s;
    // Never freed: other threads may still hold the old one, which stays
    // listed (reachable) for the life of the program.
    static std::vector<State *> *retired = new std::vector<State *>;
    if (s)
        retired->push_back(s);
    auto *n = new State;
    n->generation = gen;
    n->t0 = t0_ns();
    n->rate = rate();
    n->lines = clock_lines(scenario());
    if (!root().empty())
        n->rec = map_file(root(), n->t0, n->rate, n->lines, false);
    if (!n->rec) {
        init_record(&n->local, n->t0, n->rate, n->lines);
        n->rec = &n->local;
    }
    g_state.store(n, std::memory_order_release);
    return n;
}

template <class T>
T load(const T &v)
{
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}

long long mono_of(State *s) { return board_of_host(s->t0, s->rate, host_clock(CLOCK_MONOTONIC)); }

// Applies the scenario's clock lines whose time has come (each once per run,
// whichever program sees it first).
void apply_scenario(State *s)
{
    uint32_t done = load(s->rec->scenario_done);
    if (done >= s->lines.size())
        return;
    long long mono = mono_of(s);
    double now = (double)(mono - s->t0) / 1e9;
    while (done < s->lines.size() && s->lines[done].time <= now) {
        uint32_t expect = done;
        if (__atomic_compare_exchange_n(&s->rec->scenario_done, &expect, done + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            const ClockLine &l = s->lines[done];
            long long at = s->t0 + (long long)std::llround(l.time * 1e9);
            long long off = l.has_date ? l.wall - at : load(s->rec->wall_offset) + l.step;
            __atomic_store_n(&s->rec->wall_offset, off, __ATOMIC_RELEASE);
            __atomic_add_fetch(&s->rec->sets, 1u, __ATOMIC_ACQ_REL);
            char what[96];
            snprintf(what, sizeof what, "scenario line: %lld.%09lld", (long long)((mono + off) / kNs),
                     (long long)((mono + off) % kNs));
            trace("-", "settime", what, "0");
            done++;
        } else {
            done = expect;
        }
    }
}

void notify_timers();

}  // namespace

long long host_mono_ns() { return host_clock(CLOCK_MONOTONIC); }

long long mono_ns() { return mono_of(state()); }

long long wall_ns()
{
    State *s = state();
    apply_scenario(s);
    return mono_of(s) + load(s->rec->wall_offset);
}

void set_wall_ns(long long wall)
{
    State *s = state();
    apply_scenario(s);
    __atomic_store_n(&s->rec->wall_offset, wall - mono_of(s), __ATOMIC_RELEASE);
    __atomic_add_fetch(&s->rec->sets, 1u, __ATOMIC_ACQ_REL);
    notify_timers();
}

unsigned clock_sets()
{
    State *s = state();
    apply_scenario(s);
    return load(s->rec->sets);
}

long long rtc_ns()
{
    State *s = state();
    return mono_of(s) + load(s->rec->rtc_offset);
}

void set_rtc_ns(long long rtc)
{
    State *s = state();
    __atomic_store_n(&s->rec->rtc_offset, rtc - mono_of(s), __ATOMIC_RELEASE);
}

void lay_clock(const std::string &host_root, long long t0, double rate, const std::string &scenario_file)
{
    std::vector<ClockLine> lines;
    if (!scenario_file.empty())
        lines = clock_lines(Scenario::load_file(scenario_file));
    ClockRecord *r = map_file(host_root, t0, rate, lines, true);
    if (r)
        ::munmap(r, sizeof *r);
}

std::chrono::steady_clock::duration host_span_ns(long long board_ns)
{
    double r = rate();
    long long h = r == 1 ? board_ns : (long long)std::llround((double)board_ns / r);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(h));
}

std::chrono::steady_clock::time_point host_time(long long board_mono)
{
    State *s = state();
    long long h = s->rate == 1 ? board_mono : s->t0 + (long long)std::llround((double)(board_mono - s->t0) / s->rate);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(h)));
}

void sleep_ns(long long board_ns)
{
    if (board_ns <= 0)
        return;
    std::this_thread::sleep_for(host_span_ns(board_ns));
}

// ------------------------------------------------------------------ timers

namespace {

struct Timer {
    int clock = CLOCK_MONOTONIC;   // CLOCK_MONOTONIC or CLOCK_REALTIME
    bool nonblock = false;
    bool armed = false;
    bool abstime = false;
    bool cancel_on_set = false;
    long long next = 0;        // expiry on the timer's clock (ns)
    long long interval = 0;    // ns; 0 = one shot
    unsigned sets_seen = 0;
    bool canceled = false;
};

struct Timers {
    std::mutex mu;
    std::condition_variable cv;
    std::map<int, Timer> timers;
    bool thread_started = false;
    unsigned changes = 0;
};

Timers &timers()
{
    static Timers *t = new Timers;   // never destroyed: the thread outlives exit()
    return *t;
}

long long clock_now(int clock) { return clock == CLOCK_REALTIME ? wall_ns() : mono_ns(); }

void add_expirations(int fd, uint64_t n)
{
    ssize_t w = ::write(fd, &n, sizeof n);
    (void)w;
}

// One pass over the timers (the lock held); the host time to wait before the
// next pass.
std::chrono::steady_clock::duration pass_locked(Timers &t)
{
    auto wait = std::chrono::steady_clock::duration(std::chrono::milliseconds(10));
    unsigned sets = clock_sets();
    for (auto &[fd, tmr] : t.timers) {
        if (!tmr.armed)
            continue;
        if (tmr.cancel_on_set && sets != tmr.sets_seen) {
            tmr.sets_seen = sets;
            tmr.canceled = true;
            add_expirations(fd, 1);   // wakes readers and pollers; the read reports ECANCELED
        }
        long long now = clock_now(tmr.clock);
        if (now >= tmr.next) {
            uint64_t n = 1;
            if (tmr.interval > 0) {
                n += (uint64_t)((now - tmr.next) / tmr.interval);
                tmr.next += (long long)n * tmr.interval;
            } else {
                tmr.armed = false;
            }
            add_expirations(fd, n);
        }
        if (tmr.armed)
            wait = std::min(wait, host_span_ns(tmr.next - now));
    }
    return wait;
}

void timer_thread()
{
    pthread_setname_np(pthread_self(), "sim-timers");
    Timers &t = timers();
    std::unique_lock<std::mutex> g(t.mu);
    for (;;) {
        auto wait = pass_locked(t);
        unsigned c = t.changes;
        t.cv.wait_for(g, std::max(wait, std::chrono::steady_clock::duration(std::chrono::microseconds(100))),
                      [&] { return t.changes != c; });
    }
}

void notify_timers()
{
    Timers &t = timers();
    {
        std::lock_guard<std::mutex> g(t.mu);
        if (!t.thread_started)
            return;
        t.changes++;
    }
    t.cv.notify_all();
}

long long ts_ns(const timespec &ts) { return (long long)ts.tv_sec * kNs + ts.tv_nsec; }
timespec ns_ts(long long ns)
{
    if (ns < 0)
        ns = 0;
    return timespec{(time_t)(ns / kNs), (long)(ns % kNs)};
}
bool valid(const timespec &ts) { return ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < kNs; }

void drain(int fd)
{
    uint64_t n;
    while (::read(fd, &n, sizeof n) > 0) {
    }
}

#if MOBREC_THREAD_SANITIZER
// ThreadSanitizer sees the wait calls with a CLOCK_REALTIME deadline but not
// their CLOCK_MONOTONIC forms (sem_clockwait, pthread_mutex_clocklock,
// pthread_clockjoin_np): without it seeing them, it misses the hand-over a
// lock or a join makes and reports false races and thread leaks.  In such a
// build the wait runs in short slices with a wall-clock deadline each, so a
// step of the host's wall clock moves the end of the wait by one slice at
// most; the monotonic deadline decides when it times out.  `wait` returns 0,
// ETIMEDOUT or another error number.
template <typename Wait>
int sliced_realtime_wait(const timespec &host_deadline_mono, Wait wait)
{
    constexpr long long kSliceNs = 20 * 1000000LL;
    const long long end = ts_ns(host_deadline_mono);
    for (;;) {
        timespec mono{}, real{};
        clock_gettime(CLOCK_MONOTONIC, &mono);
        long long left = end - ts_ns(mono);
        if (left < 0)
            left = 0;
        clock_gettime(CLOCK_REALTIME, &real);
        timespec abs = ns_ts(ts_ns(real) + std::min(left, kSliceNs));
        int rc = wait(abs);
        if (rc != ETIMEDOUT || left <= kSliceNs)
            return rc;
    }
}
#endif

}  // namespace

bool timer_read(int fd, void *buf, size_t n, ssize_t *result)
{
    Timers &t = timers();
    bool nonblock;
    {
        std::lock_guard<std::mutex> g(t.mu);
        auto it = t.timers.find(fd);
        if (it == t.timers.end())
            return false;
        nonblock = it->second.nonblock;
    }
    if (n < sizeof(uint64_t)) {
        *result = -EINVAL;
        return true;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> g(t.mu);
            auto it = t.timers.find(fd);
            if (it == t.timers.end()) {
                *result = -EBADF;
                return true;
            }
            if (it->second.canceled) {
                it->second.canceled = false;
                drain(fd);
                *result = -ECANCELED;
                return true;
            }
            uint64_t v;
            ssize_t r = ::read(fd, &v, sizeof v);
            if (r == (ssize_t)sizeof v) {
                memcpy(buf, &v, sizeof v);
                *result = (ssize_t)sizeof v;
                return true;
            }
            if (r < 0 && errno != EAGAIN) {
                *result = -errno;
                return true;
            }
        }
        if (nonblock) {
            *result = -EAGAIN;
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            *result = -EINTR;
            return true;
        }
    }
}

void timer_forget(int fd)
{
    Timers &t = timers();
    std::lock_guard<std::mutex> g(t.mu);
    t.timers.erase(fd);
}

}  // namespace board::sim

using namespace board::sim;

extern "C" {

int board_clock_gettime(clockid_t clock, struct timespec *ts)
{
    if (!ts) {
        errno = EFAULT;
        return -1;
    }
    switch (clock) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
        *ts = ns_ts(wall_ns());
        return 0;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
        *ts = ns_ts(mono_ns());
        return 0;
    case CLOCK_PROCESS_CPUTIME_ID:
    case CLOCK_THREAD_CPUTIME_ID:
        return clock_gettime(clock, ts);   // processor time is the host's own
    default:
        errno = EINVAL;
        return -1;
    }
}

int board_gettimeofday(struct timeval *tv)
{
    if (!tv) {
        errno = EFAULT;
        return -1;
    }
    long long w = wall_ns();
    tv->tv_sec = (time_t)(w / kNs);
    tv->tv_usec = (suseconds_t)(w % kNs / 1000);
    return 0;
}

time_t board_time(time_t *t)
{
    time_t now = (time_t)(wall_ns() / kNs);
    if (t)
        *t = now;
    return now;
}

int board_nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (!req || !valid(*req)) {
        errno = req ? EINVAL : EFAULT;
        return -1;
    }
    double r = board::sim::rate();
    timespec host = r == 1 ? *req : ns_ts((long long)std::llround((double)ts_ns(*req) / r));
    timespec host_rem{};
    int res = nanosleep(&host, &host_rem);
    if (res != 0 && rem)
        *rem = r == 1 ? host_rem : ns_ts((long long)std::llround((double)ts_ns(host_rem) * r));
    return res;
}

int board_usleep(unsigned long usec)
{
    timespec ts{(time_t)(usec / 1000000), (long)(usec % 1000000) * 1000};
    return board_nanosleep(&ts, nullptr);
}

unsigned board_sleep(unsigned sec)
{
    timespec ts{(time_t)sec, 0}, rem{};
    if (board_nanosleep(&ts, &rem) == 0)
        return 0;
    return (unsigned)rem.tv_sec + (rem.tv_nsec > 0 ? 1 : 0);
}

int board_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline_mono)
{
    if (!deadline_mono || !valid(*deadline_mono))
        return EINVAL;
    timespec host = ns_ts(host_time(ts_ns(*deadline_mono)).time_since_epoch().count());
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &host);
}

int board_sem_timedwait(sem_t *sem, const struct timespec *deadline_mono)
{
    if (!deadline_mono || !valid(*deadline_mono)) {
        errno = EINVAL;
        return -1;
    }
    timespec host = ns_ts(host_time(ts_ns(*deadline_mono)).time_since_epoch().count());
#if MOBREC_THREAD_SANITIZER
    int rc = sliced_realtime_wait(host, [&](const timespec &abs) { return sem_timedwait(sem, &abs) == 0 ? 0 : errno; });
    if (rc == 0)
        return 0;
    errno = rc;
    return -1;
#else
    return sem_clockwait(sem, CLOCK_MONOTONIC, &host);
#endif
}

int board_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *deadline_mono)
{
    if (!deadline_mono || !valid(*deadline_mono))
        return EINVAL;
    timespec host = ns_ts(host_time(ts_ns(*deadline_mono)).time_since_epoch().count());
#if MOBREC_THREAD_SANITIZER
    return sliced_realtime_wait(host, [&](const timespec &abs) { return pthread_mutex_timedlock(mutex, &abs); });
#else
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &host);
#endif
}

int board_thread_timedjoin(pthread_t thread, void **result, const struct timespec *deadline_mono)
{
    if (!deadline_mono || !valid(*deadline_mono))
        return EINVAL;
    timespec host = ns_ts(host_time(ts_ns(*deadline_mono)).time_since_epoch().count());
#if MOBREC_THREAD_SANITIZER
    return sliced_realtime_wait(host, [&](const timespec &abs) { return pthread_timedjoin_np(thread, result, &abs); });
#else
    return pthread_clockjoin_np(thread, result, CLOCK_MONOTONIC, &host);
#endif
}

int board_sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *timeout)
{
    if (!timeout)
        return sigwaitinfo(set, info);
    if (!valid(*timeout)) {
        errno = EINVAL;
        return -1;
    }
    timespec host = ns_ts(host_span_ns(ts_ns(*timeout)).count());
    return sigtimedwait(set, info, &host);
}

unsigned board_alarm(unsigned sec)
{
    // SIGALRM after sec seconds of the board's clock.
    itimerval v{}, old{};
    v.it_value = [&] {
        long long h = std::chrono::duration_cast<std::chrono::microseconds>(host_span_ns((long long)sec * kNs)).count();
        if (sec && h <= 0)
            h = 1;
        return timeval{(time_t)(h / 1000000), (suseconds_t)(h % 1000000)};
    }();
    setitimer(ITIMER_REAL, &v, &old);
    long long left = (long long)old.it_value.tv_sec * 1000000LL + old.it_value.tv_usec;
    if (left <= 0)
        return 0;
    double board_left = (double)left * board::sim::rate() / 1e6;
    return (unsigned)std::max(1.0, std::round(board_left));
}

int board_timerfd_create(int clock, int flags)
{
    if ((clock != CLOCK_MONOTONIC && clock != CLOCK_REALTIME && clock != CLOCK_BOOTTIME) ||
        (flags & ~(TFD_NONBLOCK | TFD_CLOEXEC))) {
        errno = EINVAL;
        return -1;
    }
    int fd = eventfd(0, EFD_NONBLOCK | ((flags & TFD_CLOEXEC) ? EFD_CLOEXEC : 0));
    if (fd < 0)
        return -1;
    Timers &t = timers();
    {
        std::lock_guard<std::mutex> g(t.mu);
        Timer tmr;
        tmr.clock = clock == CLOCK_REALTIME ? CLOCK_REALTIME : CLOCK_MONOTONIC;
        tmr.nonblock = (flags & TFD_NONBLOCK) != 0;
        t.timers[fd] = tmr;
        if (!t.thread_started) {
            t.thread_started = true;
            std::thread(timer_thread).detach();
        }
    }
    trace("fd " + std::to_string(fd), "timerfd_create",
          std::string(clock == CLOCK_REALTIME ? "CLOCK_REALTIME" : "CLOCK_MONOTONIC"), std::to_string(fd));
    return fd;
}

int board_timerfd_settime(int fd, int flags, const struct itimerspec *value, struct itimerspec *old_value)
{
    if (!value) {
        errno = EFAULT;
        return -1;
    }
    if (!valid(value->it_value) || !valid(value->it_interval) ||
        (flags & ~(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET))) {
        errno = EINVAL;
        return -1;
    }
    Timers &t = timers();
    {
        std::lock_guard<std::mutex> g(t.mu);
        auto it = t.timers.find(fd);
        if (it == t.timers.end()) {
            errno = EINVAL;
            return -1;
        }
        Timer &tmr = it->second;
        long long now = clock_now(tmr.clock);
        if (old_value) {
            old_value->it_interval = ns_ts(tmr.interval);
            old_value->it_value = tmr.armed ? ns_ts(std::max(1LL, tmr.next - now)) : timespec{0, 0};
        }
        drain(fd);
        tmr.canceled = false;
        long long v = ts_ns(value->it_value);
        tmr.armed = v != 0;
        tmr.abstime = (flags & TFD_TIMER_ABSTIME) != 0;
        tmr.cancel_on_set = tmr.abstime && tmr.clock == CLOCK_REALTIME && (flags & TFD_TIMER_CANCEL_ON_SET);
        tmr.interval = ts_ns(value->it_interval);
        tmr.next = tmr.abstime ? v : now + v;
        tmr.sets_seen = clock_sets();
        t.changes++;
    }
    t.cv.notify_all();
    return 0;
}

}  // extern "C"

// ------------------------------------------------------------------ date and hwclock

namespace {

std::string format_time(long long ns, bool utc, const std::string &fmt)
{
    time_t t = (time_t)(ns / kNs);
    struct tm tm{};
    if (utc)
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    char buf[256];
    size_t n = strftime(buf, sizeof buf, fmt.c_str(), &tm);
    return std::string(buf, n);
}

// date [-u] [+FORMAT]: the board's wall clock.
int cmd_date(const CommandCall &c)
{
    bool utc = false;
    std::string fmt = "%a %b %e %H:%M:%S %Z %Y";
    for (size_t i = 1; i < c.argv.size(); i++) {
        const std::string &a = c.argv[i];
        if (a == "-u" || a == "--utc" || a == "--universal")
            utc = true;
        else if (!a.empty() && a[0] == '+')
            fmt = a.substr(1);
        else {
            fprintf(stderr, "date: %s: not supported on this board (the clock is set by hwclock -s or the programs)\n",
                    a.c_str());
            return 1;
        }
    }
    printf("%s\n", format_time(wall_ns(), utc, fmt).c_str());
    fflush(stdout);
    return 0;
}

// hwclock [-r|--show] [-w|--systohc] [-s|--hctosys] [-u|--utc] [-l|--localtime]:
// the battery-backed clock (it keeps the same seconds as the wall clock; -u
// and -l are accepted and change nothing).
int cmd_hwclock(const CommandCall &c)
{
    char action = 'r';
    for (size_t i = 1; i < c.argv.size(); i++) {
        const std::string &a = c.argv[i];
        if (a == "--show")
            action = 'r';
        else if (a == "--systohc")
            action = 'w';
        else if (a == "--hctosys")
            action = 's';
        else if (a == "--utc" || a == "--localtime")
            continue;
        else if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
            for (size_t k = 1; k < a.size(); k++) {
                char f = a[k];
                if (f == 'r' || f == 'w' || f == 's')
                    action = f;
                else if (f != 'u' && f != 'l') {
                    fprintf(stderr, "hwclock: unknown option -%c\n", f);
                    return 1;
                }
            }
        } else {
            fprintf(stderr, "hwclock: unknown option %s\n", a.c_str());
            return 1;
        }
    }
    if (action == 'w') {
        set_rtc_ns(wall_ns());
    } else if (action == 's') {
        long long rtc = rtc_ns();
        set_wall_ns(rtc);
        trace("-", "settime", "hwclock -s: " + std::to_string(rtc / kNs), "0");
    } else {
        printf("%s  0.000000 seconds\n", format_time(rtc_ns(), false, "%a %b %e %H:%M:%S %Y").c_str());
        fflush(stdout);
    }
    return 0;
}

}  // namespace

BOARD_SIM_REGISTER(register_command("date", cmd_date); register_command("hwclock", cmd_hwclock));
