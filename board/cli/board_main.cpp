// board - lays a simulated board's root and runs programs on it.
//
//   board init DIR
//   board run DIR [options] -- PROGRAM [ARGS...] [::: PROGRAM [ARGS...]]...
//
// See usage() and docs/ARCHITECTURE.md.
#include <fcntl.h>
#include <sched.h>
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
#include <fstream>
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
            "  --net             the run gets a network of its own: a network namespace for\n"
            "                    the programs with the interface eth0, one end of a veth\n"
            "                    pair whose other end, peer0, lies in a second namespace of\n"
            "                    the run (the receiving station); a program given as\n"
            "                    '@peer PROGRAM [ARGS...]' runs there.  Nothing of it is in\n"
            "                    this machine's own namespace.  BOARD_NETNS and\n"
            "                    BOARD_PEER_NETNS name the two namespaces, BOARD_PEER_IF\n"
            "                    the peer's interface.\n"
            "exit status of run: the first program's exit code (128+N after signal N; with\n"
            "--until any: the program that ended first), 128+N when board got signal N,\n"
            "0 when a program rebooted the board (ROOT/board/power/reboot; every program\n"
            "is then killed at once), "
            "124 after --timeout, 125 when the run could not be set up.\n");
}

// Returns the code instead of exiting, so callers can write return fail(...). The default 125
// marks a run that could not be set up; argument errors pass 2 and init passes 1.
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

// Maps a wait status to a shell-style code: exit(3) gives 3, and death by SIGKILL (9) gives 137.
int status_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

struct Run {
    std::string root;                  // the board root (its process list)
    std::vector<pid_t> pids;           // in the order given
    std::map<pid_t, int> status;       // programs that ended
};

void note_reaped(pid_t pid, int st, void *ctx)
{
    auto *run = static_cast<Run *>(ctx);
    for (pid_t p : run->pids)
        if (p == pid && !run->status.count(pid)) {
            run->status[pid] = st;
            sim::forget_process(run->root, pid);
        }
}

// The device and inode of a namespace file ("/proc/self/ns/net").
std::string ns_id(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::string();
    return std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
}

// Runs iproute2's "ip ARGS" in the network namespace ns_fd (-1: this
// process's) and waits for it.  The child checks that it is not in the
// host's namespace before it runs anything.
bool run_ip(const std::vector<std::string> &args, int ns_fd, const std::string &host_ns)
{
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) != 0)
            _exit(126);
        std::string self = ns_id("/proc/self/ns/net");
        if (self.empty() || self == host_ns)
            _exit(126);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("ip"));
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp("ip", argv.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The run's network: this process moves into a new namespace (the board's,
// inherited by the programs) and a holder child keeps a second one (the
// peer's); a veth pair joins eth0 in the first to peer0 in the second.
// peer_fd gets a descriptor of the peer's namespace, board_fd one of the
// board's.  Returns false with the reason; nothing is made in the host's
// namespace (each step checks that it is no longer there).
bool make_network(std::string *why, pid_t *holder, int *board_fd, int *peer_fd, std::vector<std::string> *env)
{
    std::string host_ns = ns_id("/proc/self/ns/net");
    if (host_ns.empty()) {
        *why = "cannot read this process's network namespace";
        return false;
    }
    int ready[2];
    if (pipe(ready) != 0) {
        *why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        close(ready[0]);
        char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        close(ready[1]);
        for (;;)
            pause();   // keeps the peer's namespace until the run stops it
    }
    close(ready[1]);
    char ok = 'n';
    if (read(ready[0], &ok, 1) != 1)
        ok = 'n';
    close(ready[0]);
    *holder = pid;
    std::string peer_path = "/proc/" + std::to_string(pid) + "/ns/net";
    std::string peer_ns = ns_id(peer_path);
    if (ok != 'y' || peer_ns.empty() || peer_ns == host_ns) {
        *why = "cannot make the peer's network namespace (needs root)";
        return false;
    }
    *peer_fd = open(peer_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (*peer_fd < 0 || unshare(CLONE_NEWNET) != 0) {
        *why = std::string("cannot make the board's network namespace: ") + strerror(errno);
        return false;
    }
    std::string board_ns = ns_id("/proc/self/ns/net");
    if (board_ns.empty() || board_ns == host_ns || board_ns == peer_ns) {
        *why = "the board's network namespace is not a new one";
        return false;
    }
    *board_fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (*board_fd < 0) {
        *why = "cannot hold the board's network namespace";
        return false;
    }
    // The board's end gets a random, locally administered address: the
    // programs' check that they are on the run's interface.
    unsigned char a[6];
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char *>(a), sizeof a);
    a[0] = (unsigned char)((a[0] & 0xfc) | 0x02);
    char mac[18];
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    if (!run_ip({"link", "add", "eth0", "address", mac, "type", "veth", "peer", "name", "peer0", "netns",
                 std::to_string(pid)},
                -1, host_ns) ||
        !run_ip({"link", "set", "lo", "up"}, -1, host_ns) || !run_ip({"link", "set", "eth0", "up"}, -1, host_ns) ||
        !run_ip({"link", "set", "lo", "up"}, *peer_fd, host_ns) ||
        !run_ip({"link", "set", "peer0", "up"}, *peer_fd, host_ns)) {
        *why = "cannot lay the veth pair eth0/peer0 (ip link)";
        return false;
    }
    env->push_back("BOARD_NETNS=" + board_ns);
    env->push_back("BOARD_HOST_NETNS=" + host_ns);
    env->push_back(std::string("BOARD_NET_MAC=") + mac);
    env->push_back("BOARD_PEER_NETNS=" + peer_ns);
    env->push_back("BOARD_PEER_IF=peer0");
    return true;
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
    bool net = false;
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
        } else if (a == "--net") {
            net = true;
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
    std::vector<bool> in_peer;
    for (auto &p : progs) {
        bool peer = !p.empty() && p[0] == "@peer";
        if (peer)
            p.erase(p.begin());
        if (p.empty())
            return fail("an empty program (nothing after '--' or around ':::')", 2);
        if (peer && !net)
            return fail("'@peer' needs --net", 2);
        in_peer.push_back(peer);
    }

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
    if (!net)
        for (const char *k : {"BOARD_NETNS", "BOARD_HOST_NETNS", "BOARD_NET_MAC", "BOARD_PEER_NETNS", "BOARD_PEER_IF"})
            unset.push_back(k);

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
    pid_t net_holder = -1;
    int board_ns_fd = -1, peer_ns_fd = -1;
    if (net && !make_network(&why, &net_holder, &board_ns_fd, &peer_ns_fd, &set)) {
        if (net_holder > 0) {
            kill(net_holder, SIGKILL);
            waitpid(net_holder, nullptr, 0);
        }
        return fail(why);
    }

    // Signals are taken synchronously; the programs start with none blocked.
    sigset_t sigs;
    sigemptyset(&sigs);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&sigs, s);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);

    // A new boot: the record of the last run's reboot goes.
    ::unlink((root + sim::reboot_record_path()).c_str());
    Run run;
    run.root = root;
    auto env = host::environment_with(set, unset);
    for (size_t k = 0; k < progs.size(); k++) {
        auto &p = progs[k];
        // A peer program starts in the peer's namespace (this process goes
        // there for the spawn and comes back).
        if (in_peer[k] && setns(peer_ns_fd, CLONE_NEWNET) != 0) {
            fprintf(stderr, "board: cannot enter the peer's network namespace: %s\n", strerror(errno));
            host::stop_all(run.pids, grace, note_reaped, &run);
            return 125;
        }
        pid_t pid = host::spawn(p, env, host_cwd);
        if (in_peer[k] && setns(board_ns_fd, CLONE_NEWNET) != 0) {
            fprintf(stderr, "board: cannot return to the board's network namespace: %s\n", strerror(errno));
            _exit(125);
        }
        if (pid < 0) {
            int e = errno;
            fprintf(stderr, "board: cannot start %s: %s\n", p[0].c_str(), strerror(e));
            host::stop_all(run.pids, grace, note_reaped, &run);
            return 125;
        }
        run.pids.push_back(pid);
        sim::record_process(root, pid, p);
    }

    const long long started = host::monotonic_ns();
    const std::string reboot_file = root + sim::reboot_record_path();
    bool rebooted = false;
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
        struct stat rst;
        if (::stat(reboot_file.c_str(), &rst) == 0 && rst.st_size > 0) {
            // The board reboots: the power goes down under every program.
            rebooted = true;
            for (pid_t p : run.pids) {
                kill(-p, SIGKILL);
                kill(p, SIGKILL);
            }
            break;
        }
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

    if (rebooted) {
        fprintf(stderr, "board: the board rebooted (%s): the run ends\n", reboot_file.c_str());
        return 0;
    }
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
