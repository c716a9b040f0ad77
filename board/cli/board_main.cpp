// board - lays a simulated board's root and runs programs on it.
//
//   board init DIR
//   board run DIR [options] -- PROGRAM [ARGS...] [::: PROGRAM [ARGS...]]...
//
// See usage() and docs/ARCHITECTURE.md.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host.h"
#include "scenario.h"
#include "sim.h"

namespace fs = std::filesystem;
using namespace board;

namespace {

void usage(FILE *to)
{
    fprintf(to,
            "usage: board init DIR\n"
            "       board run DIR [options] -- PROGRAM [ARGS...] [::: PROGRAM [ARGS...]]...\n"
            "\n"
            "init   lays a fresh board root in DIR: the card (/mnt/SD0), /nand1 with the\n"
            "       driver files, the proc and sysfs nodes, and what every simulated device adds.\n"
            "run    runs the programs together on the board laid in DIR, in a private IPC\n"
            "       namespace, with BOARD_ROOT, BOARD_T0, BOARD_RATE, BOARD_TRACE, BOARD_SCENARIO\n"
            "       and TZ (UTC, or the scenario's clock tz=ZONE) set and the working directory\n"
            "       at the root; programs are separated by ':::'.  The run has one board clock:\n"
            "       it starts from the host's time or the scenario's clock line.\n"
            "       When the run ends every process it started is stopped.\n"
            "options of run:\n"
            "  --scenario FILE   the scenario of this run (BOARD_SCENARIO)\n"
            "  --trace FILE      the trace file (default: DIR/trace.log; 'off' for none)\n"
            "  --cwd PATH        working directory, a board path (default: /)\n"
            "  --until first|any|all\n"
            "                    the run ends when the first program given ends (default),\n"
            "                    when any program ends, or when all have ended\n"
            "  --rate R          runs the board's clock R times as fast as the host's (default 1):\n"
            "                    every sleep, deadline and device of the board keeps to it\n"
            "  --timeout S       ends the run after S seconds of the board's clock (exit status 124)\n"
            "  --grace S         seconds between SIGTERM and SIGKILL at the end (default 10)\n"
            "exit status of run: the first program's exit code (128+N after signal N; with\n"
            "--until any: the program that ended first), 128+N when board got signal N,\n"
            "124 after --timeout, 125 when the run could not be set up.\n");
}

int fail(const std::string &msg, int code = 125)
{
    fprintf(stderr, "board: %s\n", msg.c_str());
    return code;
}

int cmd_init(int argc, char **argv)
{
    if (argc != 1) {
        usage(stderr);
        return 2;
    }
    std::error_code ec;
    fs::create_directories(argv[0], ec);
    if (ec)
        return fail(std::string("cannot create ") + argv[0] + ": " + ec.message(), 1);
    std::string root = fs::canonical(argv[0]).string();
    try {
        sim::lay_root(root);
    } catch (const std::exception &e) {
        return fail(e.what(), 1);
    }
    printf("board: laid %s\n", root.c_str());
    return 0;
}

int status_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

struct Run {
    std::vector<pid_t> pids;           // in the order given
    std::map<pid_t, int> status;       // programs that ended
};

void note_reaped(pid_t pid, int st, void *ctx)
{
    auto *run = static_cast<Run *>(ctx);
    for (pid_t p : run->pids)
        if (p == pid && !run->status.count(pid))
            run->status[pid] = st;
}

int cmd_run(int argc, char **argv)
{
    if (argc < 1) {
        usage(stderr);
        return 2;
    }
    std::string dir = argv[0];
    std::string scenario, trace, cwd = "/", until = "first";
    double timeout = -1, grace = 10, rate = 1;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](const char *what) -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "board: %s needs a value\n", what);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--") {
            i++;
            break;
        } else if (a == "--scenario") {
            scenario = value("--scenario");
        } else if (a == "--trace") {
            trace = value("--trace");
        } else if (a == "--cwd") {
            cwd = value("--cwd");
        } else if (a == "--until") {
            until = value("--until");
            if (until != "first" && until != "any" && until != "all")
                return fail("--until takes first, any or all", 2);
        } else if (a == "--timeout") {
            timeout = atof(value("--timeout").c_str());
        } else if (a == "--rate") {
            std::string v = value("--rate");
            char *end = nullptr;
            rate = strtod(v.c_str(), &end);
            if (!end || *end || !(rate > 0) || rate > 1000)
                return fail("--rate takes a number above 0 (at most 1000)", 2);
        } else if (a == "--grace") {
            grace = atof(value("--grace").c_str());
        } else {
            usage(stderr);
            return 2;
        }
    }
    std::vector<std::vector<std::string>> progs(1);
    for (; i < argc; i++) {
        if (strcmp(argv[i], ":::") == 0)
            progs.emplace_back();
        else
            progs.back().push_back(argv[i]);
    }
    for (auto &p : progs)
        if (p.empty())
            return fail("an empty program (nothing after '--' or around ':::')", 2);

    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return fail(dir + " is not a board root (lay it with: board init " + dir + ")");
    std::string root = fs::canonical(dir).string();
    if (cwd.empty() || cwd[0] != '/')
        return fail("--cwd takes a board path (starting with '/')", 2);
    std::string host_cwd = root + (cwd == "/" ? "" : cwd);
    if (!fs::is_directory(host_cwd, ec))
        return fail("working directory " + cwd + " does not exist under the root");
    const long long t0 = host::monotonic_ns();
    char rate_text[32];
    snprintf(rate_text, sizeof rate_text, "%.17g", rate);
    std::vector<std::string> set = {"BOARD_ROOT=" + root, "BOARD_T0=" + std::to_string(t0),
                                    std::string("BOARD_RATE=") + rate_text};
    std::string zone = "UTC", sc_file;
    std::vector<std::string> unset;
    if (!trace.empty())
        set.push_back("BOARD_TRACE=" + (trace == "off" ? trace : fs::absolute(trace).string()));
    else
        set.push_back("BOARD_TRACE=" + root + "/trace.log");
    if (!scenario.empty()) {
        if (!fs::is_regular_file(scenario, ec))
            return fail("no scenario file " + scenario);
        std::string sc = fs::canonical(scenario).string();
        try {
            auto parsed = sim::Scenario::load_file(sc);
            for (const auto &e : parsed.named("clock"))
                if (!e.arg("tz").empty()) {
                    zone = e.arg("tz");
                    break;
                }
        } catch (const std::exception &e) {
            return fail(e.what());
        }
        set.push_back("BOARD_SCENARIO=" + sc);
        sc_file = sc;
    } else {
        unset.push_back("BOARD_SCENARIO");
    }

    // The programs' time zone is the run's, never the host's; the scenario's
    // dates are read in it.
    set.push_back("TZ=" + zone);
    setenv("TZ", zone.c_str(), 1);
    tzset();
    try {
        sim::lay_clock(root, t0, rate, sc_file);
    } catch (const std::exception &e) {
        return fail(e.what());
    }

    std::string why;
    if (!host::enter_private_ipc_namespace(&why))
        return fail(why);
    host::become_subreaper();

    // Signals are taken synchronously; the programs start with none blocked.
    sigset_t sigs;
    sigemptyset(&sigs);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&sigs, s);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);

    Run run;
    auto env = host::environment_with(set, unset);
    for (auto &p : progs) {
        pid_t pid = host::spawn(p, env, host_cwd);
        if (pid < 0) {
            int e = errno;
            fprintf(stderr, "board: cannot start %s: %s\n", p[0].c_str(), strerror(e));
            host::stop_all(run.pids, grace, note_reaped, &run);
            return 125;
        }
        run.pids.push_back(pid);
    }

    const long long started = host::monotonic_ns();
    int result = -1;
    bool timed_out = false, signalled = false;
    int got_signal = 0;
    pid_t ending = -1;   // the program that ended first
    for (;;) {
        for (;;) {
            int st = 0;
            pid_t p = waitpid(-1, &st, WNOHANG);
            if (p <= 0)
                break;
            note_reaped(p, st, &run);
        }
        if (ending < 0 && !run.status.empty())
            ending = run.status.begin()->first;   // (one reaped at a time is the usual case)
        bool first_done = run.status.count(run.pids[0]) != 0;
        bool any_done = !run.status.empty();
        bool all_done = run.status.size() == run.pids.size();
        if ((until == "first" && first_done) || (until == "any" && any_done) || all_done)
            break;
        if (timeout >= 0 && (double)(host::monotonic_ns() - started) * rate >= timeout * 1e9) {
            timed_out = true;
            break;
        }
        timespec ts{0, 100 * 1000 * 1000};
        siginfo_t si;
        int s = sigtimedwait(&sigs, &si, &ts);
        if (s > 0 && s != SIGCHLD) {
            signalled = true;
            got_signal = s;
            break;
        }
    }
    host::stop_all(run.pids, grace, note_reaped, &run);

    if (timed_out) {
        fprintf(stderr, "board: run ended after %.1f s (--timeout)\n", timeout);
        return 124;
    }
    if (signalled)
        return 128 + got_signal;
    if (until != "any" || ending < 0)
        ending = run.pids[0];
    result = run.status.count(ending) ? status_code(run.status[ending]) : 1;
    return result;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "init")
        return cmd_init(argc - 2, argv + 2);
    if (cmd == "run")
        return cmd_run(argc - 2, argv + 2);
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        usage(stdout);
        return 0;
    }
    usage(stderr);
    return 2;
}
