// Signals, backtrace and crash log.
#include "sig.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "board.h"

// Turns a fatal or termination signal into a logged backtrace, a clean-up call and process exit.
// sig_setup blocks the three termination signals for its caller and starts one thread that waits
// for them, while the fault signals enter through handler_entry on the thread that took them. Both
// ways meet in sig_handler, where the atomic s_handling lets one signal through. That one writes
// the log with do_backtrace, which also restores the default actions, then runs the stored
// callback and leaves by _exit.
char logfile[64];
FILE *bt_log_fp = nullptr;

namespace {

// Plain words only: exit() runs while other threads still use them.
std::atomic<SignalHandlerCallBack> s_callback{nullptr};
std::atomic<bool> s_thread_started{false};
std::atomic<bool> s_restored{false};
std::atomic<bool> s_handling{false};
std::atomic<unsigned int> s_guard_seconds{SIG_CLEANUP_GUARD_SECONDS};

constexpr int kSignals[] = {SIGBUS, SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM, SIGFPE};
constexpr int kMaxFrames = 256;

bool taken_by_thread(int sig)
{
    return sig == SIGINT || sig == SIGTERM || sig == SIGQUIT;
}

sigset_t thread_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGQUIT);
    return set;
}

// Another signal arriving while a clean-up runs, or after sig_restore:
// the default action, at once.
void default_action(int sig)
{
    // The caller may run with this signal blocked, as the signal thread and the handler both do.
    // Without the unblocking, raise would leave it pending and the process would go on.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
}

// Handler of the signals that run on the thread that took them.
void handler_entry(int signum)
{
    if (s_restored.load() || s_handling.load()) {
        default_action(signum);
        return;
    }
    // A clean-up that hangs ends the process on the alarm.
    signal(SIGALRM, SIG_DFL);
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr);
    board_alarm(s_guard_seconds.load());
    sig_handler(signum);
}

void *signal_thread(void *)
{
    sigset_t set = thread_signals();
    for (;;) {
        struct timespec period = {1, 0};
        int sig = board_sigtimedwait(&set, nullptr, &period);
        if (sig < 0)
            continue;
        if (s_restored.load()) {
            default_action(sig);
            continue;
        }
        if (s_handling.load())
            continue;   // a clean-up already runs; it ends the process
        sig_handler(sig);
    }
    return nullptr;
}

void emit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void emit(const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fputs(line, stdout);
    fflush(stdout);
    // The finished line goes through "%s", so a percent sign in a symbol name is not read as a
    // format.
    backtrace_log("%s", line);
}

}  // namespace

// The value is read when a fault arms the alarm, so a change does not move an alarm already
// running. Clean-ups run by the signal thread arm no such guard.
void sig_set_cleanup_guard(unsigned int seconds)
{
    s_guard_seconds.store(seconds ? seconds : SIG_CLEANUP_GUARD_SECONDS);
}

int OpenSignalHandler(SignalHandlerCallBack sigHandlerCallBack)
{
    s_callback.store(sigHandlerCallBack);
    sig_setup();
    return 1;
}

void sig_setup(void)
{
    s_restored.store(false);
    sigset_t set = thread_signals();
    // Blocking comes before pthread_create so that the new thread inherits the mask, which
    // sigtimedwait relies on.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The exchange lets one caller start the thread; a failed start clears the flag, so a later
    // call tries again.
    if (!s_thread_started.exchange(true)) {
        pthread_t t;
        if (pthread_create(&t, nullptr, signal_thread, nullptr) == 0)
            pthread_detach(t);
        else
            s_thread_started.store(false);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler_entry;
    sigfillset(&sa.sa_mask);
    sigdelset(&sa.sa_mask, SIGALRM);
    sa.sa_flags = 0;
    for (int sig : kSignals)
        sigaction(sig, &sa, nullptr);
}

void sig_restore(void)
{
    s_restored.store(true);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) {
        signal(sig, SIG_DFL);
        // The exit that ends a signal's clean-up is its last step: the
        // termination requests that came meanwhile stay held and end with
        // the process (its status stays the clean-up's).
        if (!(s_handling.load() && taken_by_thread(sig)))
            sigaddset(&set, sig);
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void sig_handler(int signum)
{
    // Two faulting threads can both pass the plain load in handler_entry; this exchange picks the
    // one that goes on.
    if (s_handling.exchange(true)) {
        // A clean-up already runs (a second signal on another thread).
        if (!taken_by_thread(signum))
            default_action(signum);
        return;
    }
    const char *me = "sig_handler";
    printf("\033[1;31m");
    printf("\n\n START : %s =============================================\n", me);
    switch (signum) {
    case SIGINT: printf("%s : SIGINT \n", me); break;
    case SIGQUIT: printf("%s : SIGQUIT\n", me); break;
    case SIGABRT: printf("%s : SIGABRT\n", me); break;
    case SIGBUS: printf("%s : SIGBUS \n", me); break;
    case SIGFPE: printf("%s : SIGFPE\n", me); break;
    case SIGSEGV: printf("%s : SIGSEGV\n", me); break;
    case SIGTERM: printf("%s : SIGTERM\n", me); break;
    default: break;
    }
    fflush(stdout);
    do_backtrace();
    printf(" END : %s =============================================\n\n", me);
    printf("\33[0m");
    fflush(stdout);
    fflush(stderr);
    SignalHandlerCallBack cb = s_callback.load();
    if (cb)
        cb();
    // The clean-up ends the process; without one, the signal's own end.
    fflush(nullptr);
    // _exit skips atexit handlers and static destructors and flushes nothing, hence the flush
    // before it. SIGSEGV, 11 on Linux, gives status 139.
    _exit(128 + signum);
}

int getNextBackTraceFile(void)
{
    time_t now = board_time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    snprintf(logfile, sizeof logfile, "/mnt/SD0/log/rec_%04d%02d%02d_%02d%02d%02d.log", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (bt_log_fp && bt_log_fp != stderr)
        fclose(bt_log_fp);
    bt_log_fp = fopen(board_path(logfile), "w");
    if (!bt_log_fp) {
        printf("Can't open logfile [%s]", strerror(errno));
        bt_log_fp = stderr;
    }
    printf("%s\n", logfile);
    fflush(stdout);
    return 1;
}

void backtrace_log(const char *msg, ...)
{
    FILE *f = bt_log_fp ? bt_log_fp : stderr;
    va_list ap;
    va_start(ap, msg);
    vfprintf(f, msg, ap);
    va_end(ap);
    fflush(f);
}

void do_backtrace(void)
{
    getNextBackTraceFile();
    emit("\texplicit backtrace:\n");

    unw_context_t uc;
    unw_cursor_t cursor;
    unw_getcontext(&uc);
    if (unw_init_local(&cursor, &uc) < 0) {
        // Logged; the clean-up still runs.
        fprintf(stderr, "unw_init_local failed!\n");
    } else {
        for (int n = 0; n < kMaxFrames; n++) {
            unw_word_t ip = 0, sp = 0, off = 0;
            unw_get_reg(&cursor, UNW_REG_IP, &ip);
            unw_get_reg(&cursor, UNW_REG_SP, &sp);
            char name[256];
            char text[300] = "";
            if (unw_get_proc_name(&cursor, name, sizeof name, &off) == 0) {
                if (off)
                    snprintf(text, sizeof text, "<%s+0x%lx>", name, (unsigned long)off);
                else
                    snprintf(text, sizeof text, "<%s>", name);
            }
            emit("%08lx %-32s (sp=%08lx)\n", (unsigned long)ip, text, (unsigned long)sp);
            int r = unw_step(&cursor);
            if (r < 0)
                emit("FAILURE: unw_step() returned %d for ip=%lx\n", r, (unsigned long)ip);
            if (r <= 0)
                break;
        }
    }
    if (bt_log_fp && bt_log_fp != stderr) {
        fclose(bt_log_fp);
        bt_log_fp = nullptr;
    }
    // Inside the handler the clean-up still has to close the files: the
    // signals that follow stay blocked (queued) or are ignored until the
    // clean-up itself restores the defaults just before the exit.
    if (!s_handling.load())
        sig_restore();
}
