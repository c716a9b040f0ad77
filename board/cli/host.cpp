#include "host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

extern char **environ;

namespace board::host {

namespace {

bool write_proc_file(const std::string &path, const std::string &text, std::string *why)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    ssize_t w = ::write(fd, text.data(), text.size());
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (w != (ssize_t)text.size()) {
        *why = path + ": " + strerror(e);
        return false;
    }
    return true;
}

}  // namespace

bool enter_private_ipc_namespace(std::string *why)
{
    std::string dummy;
    if (!why)
        why = &dummy;
    if (unshare(CLONE_NEWIPC) == 0)
        return true;
    int first = errno;
    // Without the privilege: a user namespace of our own, mapping our own
    // ids, owns the new IPC namespace.
    uid_t uid = geteuid();
    // Both ids are read before the new user namespace is entered; until the maps are written, the
    // calls there return the overflow id instead.
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
        *why = std::string("cannot enter a private IPC namespace: unshare(CLONE_NEWIPC): ") +
               strerror(first) + "; through a user namespace: " + strerror(errno) +
               (errno == EINVAL ? " (the process has threads)" : "");
        return false;
    }
    // An unprivileged process must deny setgroups before it may write gid_map. ENOENT is let pass
    // for kernels without this file.
    if (!write_proc_file("/proc/self/setgroups", "deny", why) && errno != ENOENT)
        return false;
    char map[64];
    snprintf(map, sizeof map, "%u %u 1", (unsigned)uid, (unsigned)uid);
    if (!write_proc_file("/proc/self/uid_map", map, why))
        return false;
    snprintf(map, sizeof map, "%u %u 1", (unsigned)gid, (unsigned)gid);
    if (!write_proc_file("/proc/self/gid_map", map, why))
        return false;
    return true;
}

long long monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 0)
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // The command name stands in parentheses and may itself hold spaces or ')', so fields are
        // counted from the last one: '42 (a) b) S 7' yields state S and parent 7. A process that
        // vanished meanwhile gives an empty line and is skipped.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == parent)
            out.push_back((pid_t)pid);
    }
    closedir(d);
    return out;
}

void stop_all(const std::vector<pid_t> &groups, double grace_s,
              void (*reaped)(pid_t pid, int status, void *ctx), void *ctx)
{
    const pid_t self = getpid();
    auto reap = [&]() -> bool {   // true when no child is left
        for (;;) {
            int status = 0;
            pid_t p = waitpid(-1, &status, WNOHANG);
            if (p > 0) {
                if (reaped)
                    reaped(p, status, ctx);
                continue;
            }
            return p < 0 && errno == ECHILD;
        }
    };
    // SIGTERM reaches each group and each process once: a program's own
    // clean-up must not be cut by a second request; SIGKILL ends the grace.
    std::set<pid_t> termed(groups.begin(), groups.end()), termed_groups;   // a leader has its group's
    auto signal_all = [&](int sig) {
        for (pid_t g : groups)
            if (g > 0 && (sig != SIGTERM || termed_groups.insert(g).second))
                kill(-g, sig);
        for (pid_t c : children_of(self)) {
            if (sig == SIGTERM && !termed.insert(c).second)
                continue;
            kill(c, sig);
        }
    };
    signal_all(SIGTERM);
    long long deadline = monotonic_ns() + (long long)(grace_s * 1e9);
    while (!reap()) {
        if (monotonic_ns() >= deadline)
            break;
        signal_all(SIGTERM);   // descendants reparented here since
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    deadline = monotonic_ns() + 5000000000LL;
    while (!reap() && monotonic_ns() < deadline) {
        signal_all(SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> environment_with(const std::vector<std::string> &set,
                                          const std::vector<std::string> &unset)
{
    std::map<std::string, std::string> env;
    std::vector<std::string> order;
    auto put = [&](const std::string &kv) {
        size_t eq = kv.find('=');
        std::string k = kv.substr(0, eq);
        // A key keeps the place of its first appearance while later values replace earlier ones:
        // A=1, B=2 with A=3 set gives A=3, B=2.
        if (!env.count(k))
            order.push_back(k);
        env[k] = kv;
    };
    for (char **e = environ; e && *e; e++)
        put(*e);
    for (auto &kv : set)
        put(kv);
    // Runs last, so unset wins over set; the key stays in order and is filtered out below.
    for (auto &k : unset)
        env.erase(k);
    std::vector<std::string> out;
    for (auto &k : order)
        if (env.count(k))
            out.push_back(env[k]);
    return out;
}

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &cwd, int in_fd, int out_fd, int err_fd)
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char *> av, ev;
    for (auto &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (auto &e : env)
        ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0 && in_fd != 0)
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0 && out_fd != 1)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_fd >= 0 && err_fd != 2)
        posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    // The change of directory happens in the child before the program is executed, so a relative
    // path such as './x' is looked up under cwd.
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // The signal mask survives exec, so without this the programs would inherit the signals the
    // caller has blocked, as cmd_run does.
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    // 0 makes the child's pid its group id, which is what stop_all relies on.
    posix_spawnattr_setpgroup(&at, 0);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int r = argv[0].find('/') == std::string::npos ? posix_spawnp(&pid, av[0], &fa, &at, av.data(), ev.data())
                                                   : posix_spawn(&pid, av[0], &fa, &at, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (r != 0) {
        // posix_spawn returns the error number rather than setting errno.
        errno = r;
        return -1;
    }
    return pid;
}

}  // namespace board::host
