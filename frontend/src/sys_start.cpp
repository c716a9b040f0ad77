// sys_start.cpp - what the start needs before the GUI layer: the card's
// request, the signal handler (async-signal-safe) and the overlay segment.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board.h"
#include "fe_log.h"
#include "overlay_msg.h"
#include "sys_ctrl.h"

namespace {

const int kSignals[] = {SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM};

// Output from the signal handler: write(2) only.
void put(int fd, const char *text) { ssize_t w = write(fd, text, strlen(text)); (void)w; }

void put_number(int fd, long long v, int width)
{
    char d[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long long u = neg ? (unsigned long long)(-v) : (unsigned long long)v;
    do {
        d[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u && n < 22);
    if (neg)
        d[n++] = '-';
    char out[32];
    int k = 0;
    for (int pad = width - n; pad > 0 && k < 30; pad--)
        out[k++] = ' ';
    while (n > 0 && k < 31)
        out[k++] = d[--n];
    out[k] = '\0';
    put(fd, out);
}

}  // namespace

void printBacktrace(const char *title)
{
    void *frames[50];
    int n = backtrace(frames, 50);
    put(STDOUT_FILENO, "\n\n=============================================");
    put(STDOUT_FILENO, " ");
    put(STDOUT_FILENO, title);
    put(STDOUT_FILENO, " Obtained ");
    put_number(STDOUT_FILENO, n, 0);
    put(STDOUT_FILENO, " stack frames.\n");
    backtrace_symbols_fd(frames, n, STDOUT_FILENO);
    put(STDOUT_FILENO, "=============================================\n");
}

void sig_handler(int sig)
{
    printBacktrace("Quorvane BackTrace");
    const char *text = sig == SIGINT    ? "SIGINT \n"
                       : sig == SIGQUIT ? "SIGQUIT\n"
                       : sig == SIGABRT ? "SIGABRT\n"
                       : sig == SIGSEGV ? "SIGSEGV\n"
                       : sig == SIGTERM ? "SIGTERM\n"
                                        : nullptr;
    if (text) {
        put(STDERR_FILENO, "\33[22;32m");
        put(STDERR_FILENO, text);
        put(STDERR_FILENO, "\33[0m");
    }
    // The log line, as FE_LOG writes it.
    struct timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);   // arithmetic on the board's clock: no lock, no allocation
    put(STDERR_FILENO, "\033[1;36m[<<");
    put_number(STDERR_FILENO, (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000, 8);
    put(STDERR_FILENO, ">> SysCtrl:sig_handler:");
    put_number(STDERR_FILENO, __LINE__, 0);
    put(STDERR_FILENO, "] Reboot\033[0m\n");
    board_reboot_signal_safe();
    restoreSignalHandlers();
}

void installSignalHandlers()
{
    // The first backtrace loads what it needs; the handler's must not.
    void *warm[2];
    backtrace(warm, 2);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int s : kSignals)
        sigaction(s, &sa, nullptr);
}

void restoreSignalHandlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals)
        sigaction(s, &sa, nullptr);
}

void *get_shm(int key)
{
    // Mode 0660: the recorder and the partner run as the same user.
    int id = shmget(key, sizeof(OVERLAY_MSG), IPC_CREAT | 0660);
    if (id < 0) {
        FE_LOG("SysCtrl", "shmget Error");
        return nullptr;
    }
    void *p = shmat(id, nullptr, 0);
    if (p == (void *)-1) {
        FE_LOG("SysCtrl", "shmat Error");
        return nullptr;
    }
    memset(p, 0, sizeof(OVERLAY_MSG));
    return p;
}

void prepareSdCard()
{
    int fd = board_open("/mnt/SD0", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    board_ioctl(fd, 0x80017214, nullptr);
    board_close(fd);
}

