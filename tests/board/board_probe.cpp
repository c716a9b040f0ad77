// A tiny program for the board's own tests: it reports what a program sees
// when it runs on the board and uses the board's message queues.
//   board_probe env               prints its environment and working directory
//   board_probe send KEY TEXT     creates queue KEY (exclusively) and sends TEXT
//   board_probe recv KEY          waits (bounded) for a message on queue KEY
//   board_probe system LINE       runs LINE through the seam, prints the status
//   board_probe popen LINE [S]    (after S seconds) prints LINE's output read
//                                 through a read pipe, then the status
//   board_probe linger            starts a detached grandchild, then waits
//   board_probe exit N [S]        exits with status N (after S seconds)
//   board_probe clock             prints the board's wall and monotonic clocks
//   board_probe settime SEC       sets the board's wall clock
//   board_probe cancel-timer      arms a cancel-on-set timer an hour ahead, waits on it
//   board_probe sleep S           sleeps S seconds of the board, prints the host's and the board's spans
//   board_probe terms S           on SIGTERM cleans up for S seconds, then
//                                 prints how many SIGTERMs came and exits 0
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "board.h"

namespace {

struct Msg {
    long type;
    char text[128];
};

volatile sig_atomic_t g_terms = 0;

void on_term(int) { g_terms = g_terms + 1; }

long long ns_of(const timespec &ts) { return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec; }

long long host_mono()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ns_of(ts);
}

const char *env(const char *k)
{
    const char *v = getenv(k);
    return v ? v : "(unset)";
}

}  // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "env") {
        char cwd[4096];
        printf("BOARD_ROOT=%s\n", env("BOARD_ROOT"));
        printf("BOARD_T0=%s\n", env("BOARD_T0"));
        printf("BOARD_TRACE=%s\n", env("BOARD_TRACE"));
        printf("BOARD_SCENARIO=%s\n", env("BOARD_SCENARIO"));
        printf("BOARD_RATE=%s\n", env("BOARD_RATE"));
        printf("TZ=%s\n", env("TZ"));
        printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
        printf("card=%s\n", board_path("/mnt/SD0"));
        return 0;
    }
    if (mode == "send" && argc == 4) {
        int q = msgget((key_t)atoi(argv[2]), IPC_CREAT | IPC_EXCL | 0666);
        if (q < 0) {
            printf("queue %s: %s\n", argv[2], strerror(errno));
            return 1;
        }
        Msg m{200, {}};
        snprintf(m.text, sizeof m.text, "%s", argv[3]);
        if (msgsnd(q, &m, sizeof m.text, 0) != 0) {
            printf("msgsnd: %s\n", strerror(errno));
            return 1;
        }
        printf("sent %s\n", m.text);
        pause();   // keeps running until the run ends
        return 0;
    }
    if (mode == "recv" && argc == 3) {
        for (int i = 0; i < 2000; i++) {   // at most 20 s
            int q = msgget((key_t)atoi(argv[2]), 0);
            Msg m{};
            if (q >= 0 && msgrcv(q, &m, sizeof m.text, 200, IPC_NOWAIT) > 0) {
                printf("got %s\n", m.text);
                return 0;
            }
            usleep(10000);
        }
        printf("nothing received\n");
        return 1;
    }
    if (mode == "system" && argc == 3) {
        int st = board_system(argv[2]);
        printf("status %d\n", WEXITSTATUS(st));
        return 0;
    }
    if (mode == "popen" && (argc == 3 || argc == 4)) {
        if (argc == 4)
            board_usleep((unsigned long)(atof(argv[3]) * 1e6));
        FILE *f = board_popen(argv[2]);
        if (!f) {
            printf("popen failed\n");
            return 1;
        }
        char line[512];
        while (fgets(line, sizeof line, f))
            fputs(line, stdout);
        int st = board_pclose(f);
        printf("status %d\n", WEXITSTATUS(st));
        return 0;
    }
    if (mode == "linger") {
        pid_t child = fork();
        if (child == 0) {
            setsid();
            for (;;)
                pause();
        }
        printf("grandchild %d\n", (int)child);
        fflush(stdout);
        for (;;)
            pause();
    }
    if (mode == "exit" && (argc == 3 || argc == 4)) {
        if (argc == 4)
            usleep((useconds_t)(atof(argv[3]) * 1e6));
        return atoi(argv[2]);
    }
    if (mode == "clock") {
        timespec wall, mono;
        board_clock_gettime(CLOCK_REALTIME, &wall);
        board_clock_gettime(CLOCK_MONOTONIC, &mono);
        time_t t = board_time(nullptr);
        struct tm tm{};
        localtime_r(&t, &tm);
        char local[64];
        strftime(local, sizeof local, "%Y-%m-%d %H:%M:%S %Z", &tm);
        printf("wall=%lld mono=%lld local=%s\n", ns_of(wall), ns_of(mono), local);
        return 0;
    }
    if (mode == "settime" && argc == 3) {
        timeval tv{(time_t)atoll(argv[2]), 0};
        int r = board_settime(&tv);
        printf("settime %d\n", r);
        return r == 0 ? 0 : 1;
    }
    if (mode == "cancel-timer") {
        int fd = board_timerfd_create(CLOCK_REALTIME, 0);
        timespec now;
        board_clock_gettime(CLOCK_REALTIME, &now);
        itimerspec its{};
        its.it_value.tv_sec = now.tv_sec + 3600;
        if (fd < 0 || board_timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &its, nullptr) != 0) {
            printf("timer: %s\n", strerror(errno));
            return 1;
        }
        printf("armed\n");
        fflush(stdout);
        unsigned long long n = 0;
        ssize_t r = board_read(fd, &n, sizeof n);
        if (r < 0 && errno == ECANCELED)
            printf("canceled\n");
        else
            printf("expired %lld %llu\n", (long long)r, n);
        return 0;
    }
    if (mode == "sleep" && argc == 3) {
        timespec b0, b1;
        board_clock_gettime(CLOCK_MONOTONIC, &b0);
        long long h0 = host_mono();
        long long ns = (long long)(atof(argv[2]) * 1e9);
        timespec req{(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
        board_nanosleep(&req, nullptr);
        board_clock_gettime(CLOCK_MONOTONIC, &b1);
        printf("host_ms=%lld board_ms=%lld\n", (host_mono() - h0) / 1000000, (ns_of(b1) - ns_of(b0)) / 1000000);
        return 0;
    }
    if (mode == "terms" && argc == 3) {
        // the host's own clock: what a supervisor's grace is measured in
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_term;
        sigaction(SIGTERM, &sa, nullptr);
        printf("ready\n");
        fflush(stdout);
        const long long until = host_mono() + 60000000000LL;
        while (g_terms == 0 && host_mono() < until)
            usleep(10000);
        const long long end = host_mono() + (long long)(atof(argv[2]) * 1e9);
        while (host_mono() < end)
            usleep(10000);
        printf("terms %d\n", (int)g_terms);
        fflush(stdout);
        return 0;
    }
    fprintf(stderr, "usage: board_probe env|send KEY TEXT|recv KEY|system LINE|linger|exit N [S]|terms S\n");
    return 2;
}
