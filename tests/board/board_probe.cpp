// A tiny program for the board's own tests: it reports what a program sees
// when it runs on the board and uses the board's message queues.
//   board_probe env               prints its environment and working directory
//   board_probe send KEY TEXT     creates queue KEY (exclusively) and sends TEXT
//   board_probe recv KEY          waits (bounded) for a message on queue KEY
//   board_probe system LINE       runs LINE through the seam, prints the status
//   board_probe linger            starts a detached grandchild, then waits
//   board_probe exit N [S]        exits with status N (after S seconds)
//   board_probe terms S           on SIGTERM cleans up for S seconds, then
//                                 prints how many SIGTERMs came and exits 0
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board.h"

namespace {

struct Msg {
    long type;
    char text[128];
};

volatile sig_atomic_t g_terms = 0;

void on_term(int) { g_terms = g_terms + 1; }

double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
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
    if (mode == "terms" && argc == 3) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_term;
        sigaction(SIGTERM, &sa, nullptr);
        printf("ready\n");
        fflush(stdout);
        const double until = now_s() + 60;
        while (g_terms == 0 && now_s() < until)
            usleep(10000);
        const double end = now_s() + atof(argv[2]);
        while (now_s() < end)
            usleep(10000);
        printf("terms %d\n", (int)g_terms);
        fflush(stdout);
        return 0;
    }
    fprintf(stderr, "usage: board_probe env|send KEY TEXT|recv KEY|system LINE|linger|exit N [S]|terms S\n");
    return 2;
}
