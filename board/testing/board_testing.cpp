#include "board_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host.h"
#include "scenario.h"

namespace fs = std::filesystem;

namespace board::testing {

// ------------------------------------------------------------------ ScratchRoot

namespace {

// The roots this process made and has not removed yet: a process that ends
// through exit() while a root lives (a death test's child runs the fixture's
// set-up and then the code that exits) removes them on its way out.  A
// forked child shares the list but owns none of them.
struct LiveRoots {
    std::mutex mu;
    std::vector<std::pair<pid_t, std::string>> dirs;
};
LiveRoots &live_roots()
{
    static LiveRoots *r = new LiveRoots;   // never destroyed: used at exit
    return *r;
}

// Removes a root.  A simulated device's thread that is still stopping may
// write into it meanwhile (a display's picture at its vsync), so that one
// pass leaves a folder behind: it is tried again, for at most a second.
void remove_root_dir(const std::string &dir)
{
    for (int i = 0; i < 50; i++) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (!fs::exists(dir, ec))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void remove_live_roots_at_exit()
{
    if (getenv("KEEP_BOARD_ROOT"))
        return;
    LiveRoots &r = live_roots();
    std::lock_guard<std::mutex> g(r.mu);
    for (auto &[pid, dir] : r.dirs) {
        if (pid != getpid())
            continue;
        remove_root_dir(dir);
    }
    r.dirs.clear();
}

void register_root(const std::string &dir)
{
    static std::once_flag once;
    std::call_once(once, [] { atexit(remove_live_roots_at_exit); });
    LiveRoots &r = live_roots();
    std::lock_guard<std::mutex> g(r.mu);
    r.dirs.emplace_back(getpid(), dir);
}

void unregister_root(const std::string &dir)
{
    LiveRoots &r = live_roots();
    std::lock_guard<std::mutex> g(r.mu);
    for (size_t i = 0; i < r.dirs.size(); i++)
        if (r.dirs[i].second == dir) {
            r.dirs.erase(r.dirs.begin() + (long)i);
            break;
        }
}

}  // namespace

ScratchRoot::ScratchRoot()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/board-root-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    owner_ = getpid();
    register_root(dir_);
    setenv("BOARD_ROOT", dir_.c_str(), 1);
    setenv("BOARD_TRACE", (dir_ + "/trace.log").c_str(), 1);
    board::sim::reload_environment();
}

ScratchRoot::~ScratchRoot()
{
    unregister_root(dir_);
    if (owner_ != getpid())
        return;   // a forked child's copy: the parent removes it
    if (!getenv("KEEP_BOARD_ROOT")) {
        remove_root_dir(dir_);
    } else {
        fprintf(stderr, "board root kept: %s\n", dir_.c_str());
    }
}

std::string ScratchRoot::host(const std::string &board_path) const
{
    // "etc/a" and "/etc/a" give the same host path, and an empty path gives the root with a
    // trailing slash.
    return board_path.empty() || board_path[0] != '/' ? dir_ + "/" + board_path : dir_ + board_path;
}

void ScratchRoot::write_file(const std::string &board_path, const std::string &text) const
{
    fs::path p = host(board_path);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ScratchRoot::read_file(const std::string &board_path) const
{
    // A file that cannot be opened reads as an empty string. Use exists() to tell it from an empty
    // file.
    std::ifstream in(host(board_path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool ScratchRoot::exists(const std::string &board_path) const
{
    return fs::exists(host(board_path));
}

std::vector<board::sim::TraceLine> ScratchRoot::trace() const
{
    return board::sim::read_trace(trace_file());
}

// ------------------------------------------------------------------ namespaces

bool enter_private_ipc_namespace(std::string *why)
{
    return board::host::enter_private_ipc_namespace(why);
}

std::string board_cli()
{
#ifdef BOARD_CLI_PATH
    return BOARD_CLI_PATH;
#else
    return "board";
#endif
}

unsigned test_seed()
{
    const char *env = getenv("MOBREC_TEST_SEED");
    if (env && *env) {
        char *end = nullptr;
        const unsigned long v = strtoul(env, &end, 0);
        if (end && *end == '\0')
            return (unsigned)v;
        fprintf(stderr, "MOBREC_TEST_SEED=%s is not a number: a fresh seed is used\n", env);
    }
    std::random_device rd;
    return rd();
}

bool wait_until(const std::function<bool()> &pred, double timeout_s, int poll_ms)
{
    long long until = board::host::monotonic_ns() + (long long)(timeout_s * 1e9);
    for (;;) {
        // The condition is tested before the clock, so it is tried at least once even with a
        // timeout of 0, and once more after the last sleep.
        if (pred())
            return true;
        if (board::host::monotonic_ns() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
}

// ------------------------------------------------------------------ Program

namespace {

// Turns seconds into an absolute monotonic time in nanoseconds: 0.5 becomes now + 500,000,000.
long long deadline_after(double s) { return board::host::monotonic_ns() + (long long)(s * 1e9); }

}  // namespace

// The order matters: the program is stopped while the reader still drains its pipes, then the
// reader is woken and joined, and only then are the descriptors closed. Closing them earlier would
// let the reader poll numbers that may have been reused.
Program::~Program()
{
    if (pid_ > 0 && !status_)
        stop(5);
    // End of file may not come while a descendant of the program holds the pipes open, so this
    // byte ends the reader instead.
    if (wake_fd_[1] >= 0) {
        char c = 1;
        ssize_t w = ::write(wake_fd_[1], &c, 1);
        (void)w;
    }
    if (thread_.joinable())
        thread_.join();
    for (int fd : {out_fd_, err_fd_, in_fd_, wake_fd_[0], wake_fd_[1]})
        if (fd >= 0)
            ::close(fd);
}

// Runs on thread_ until both streams have ended, the wake pipe fires or poll fails.
void Program::reader()
{
    bool echo = getenv("BOARD_TESTING_ECHO") != nullptr;
    pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
        int r = ::poll(fds, 3, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents)
            break;
        for (int i = 0; i < 2; i++) {
            // A hang-up without data also sets revents. The read below then returns 0, which is
            // how the end of a stream is noticed.
            if (!fds[i].revents)
                continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                // poll skips negative descriptors, so a finished stream no longer wakes the loop.
                // The descriptor itself stays open until the destructor closes it.
                fds[i].fd = -1;
                open--;
                continue;
            }
            if (echo || echo_)
                fprintf(stderr, "[%s%s] %.*s", name_.c_str(), i ? " err" : "", (int)n, buf);
            // Taken only after the read and the echo, so the accessors wait for no more than the
            // append.
            std::lock_guard<std::mutex> g(mu_);
            (i ? err_ : out_).append(buf, (size_t)n);
            cv_.notify_all();
        }
    }
    // Every way out of the loop gets here, so a waiter does not sleep on for output that can no
    // longer come.
    std::lock_guard<std::mutex> g(mu_);
    eof_ = true;
    cv_.notify_all();
}

std::string Program::out() const
{
    std::lock_guard<std::mutex> g(mu_);
    return out_;
}

std::string Program::err() const
{
    std::lock_guard<std::mutex> g(mu_);
    return err_;
}

// pred runs with mu_ held, so it must not call out() or err() on the same Program: the mutex is
// not recursive and the call would deadlock.
bool Program::wait_for_output(const std::function<bool(const std::string &)> &pred, double timeout_s,
                              Stream s)
{
    std::unique_lock<std::mutex> g(mu_);
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        bool ok = s == Stream::out ? pred(out_) : s == Stream::err ? pred(err_) : (pred(out_) || pred(err_));
        if (ok)
            return true;
        // Tested after pred, so output that came just before the end still counts.
        if (eof_)
            return false;
        // Output may have arrived as the time ran out, so the result is a last look at the strings
        // rather than a plain false.
        if (cv_.wait_until(g, until) == std::cv_status::timeout)
            return s == Stream::out ? pred(out_) : s == Stream::err ? pred(err_) : (pred(out_) || pred(err_));
    }
}

bool Program::wait_for_line(const std::string &text, double timeout_s, Stream s)
{
    // The search covers all output so far, so a text split over two reads, such as "rea" and "dy",
    // is still found.
    return wait_for_output([&](const std::string &o) { return o.find(text) != std::string::npos; },
                           timeout_s, s);
}

bool Program::reap(int options)
{
    if (status_)
        return true;
    int st = 0;
    pid_t r = waitpid(pid_, &st, options);
    if (r == pid_) {
        status_ = st;
        board::sim::forget_process(board_root_, pid_);
        return true;
    }
    return false;
}

std::optional<int> Program::wait_exit(double timeout_s)
{
    long long until = deadline_after(timeout_s);
    while (!reap(WNOHANG)) {
        if (board::host::monotonic_ns() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Its last output may still be in the pipes: let the reader drain them
    // (bounded: what it started may hold them open).
    std::unique_lock<std::mutex> g(mu_);
    // Because of this wait the call can take up to 2 seconds longer than timeout_s.
    cv_.wait_for(g, std::chrono::seconds(2), [&] { return eof_; });
    return status_;
}

bool Program::running() { return !reap(WNOHANG); }

void Program::signal(int sig)
{
    // Once the program is reaped its pid may belong to another process, so nothing is sent then.
    if (!status_)
        kill(pid_, sig);
}

int Program::stop(double grace_s)
{
    if (!status_) {
        // one request (its group, else the program alone): a second one
        // would land in the program's clean-up
        if (kill(-pid_, SIGTERM) != 0)
            kill(pid_, SIGTERM);
        if (!wait_exit(grace_s)) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            wait_exit(5);
        }
    }
    // What else is left in its group goes too.
    kill(-pid_, SIGKILL);
    return status_.value_or(-1);
}

bool Program::write_stdin(const std::string &text)
{
    if (in_fd_ < 0)
        return false;
    size_t done = 0;
    // A pipe may take only part of the text: if 60 of 100 bytes go through, the next round starts
    // at offset 60. BoardSystem ignores SIGPIPE, so a closed reading end shows up as a failed
    // write and returns false.
    while (done < text.size()) {
        ssize_t w = ::write(in_fd_, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += (size_t)w;
    }
    return true;
}

void Program::close_stdin()
{
    if (in_fd_ >= 0)
        ::close(in_fd_);
    // Marks the descriptor as gone, so that neither a second call nor the destructor closes a
    // number that has been reused.
    in_fd_ = -1;
}

// ------------------------------------------------------------------ BoardSystem

BoardSystem::BoardSystem()
{
    // The programs write to pipes that may close under them.
    ::signal(SIGPIPE, SIG_IGN);
    ready_ = board::host::enter_private_ipc_namespace(&why_);
    board::host::become_subreaper();
    t0_ = board::host::monotonic_ns();
    setenv("BOARD_T0", std::to_string(t0_).c_str(), 1);
    unsetenv("BOARD_SCENARIO");
    setenv("TZ", "UTC", 1);
    setenv("BOARD_RATE", "1", 1);
    tzset();
    board::sim::reload_environment();
    board::sim::lay_root(root_.dir());
    lay_clock();
    watcher_ = std::thread([this] { watch_reboots(); });
}

void BoardSystem::lay_clock()
{
    const char *sc = getenv("BOARD_SCENARIO");
    try {
        board::sim::lay_clock(root_.dir(), t0_, rate_, sc && *sc ? sc : "");
    } catch (const std::exception &) {
        board::sim::lay_clock(root_.dir(), t0_, rate_, "");   // a faulty scenario: the programs report it
    }
    board::sim::reload_environment();
}

void BoardSystem::set_rate(double rate)
{
    if (!(rate > 0))
        throw std::invalid_argument("BoardSystem::set_rate: the rate must be above 0");
    rate_ = rate;
    char text[32];
    snprintf(text, sizeof text, "%.17g", rate);
    setenv("BOARD_RATE", text, 1);
    lay_clock();
}

BoardSystem::~BoardSystem()
{
    quit_watch_ = true;
    if (watcher_.joinable())
        watcher_.join();
    stop_all(10);
    unsetenv("BOARD_SCENARIO");
    unsetenv("BOARD_RATE");
    setenv("TZ", "UTC", 1);
    tzset();
    board::sim::unload_all_drivers();
}

void BoardSystem::set_scenario(const std::string &text)
{
    std::string file = root_.dir() + "/scenario.txt";
    {
        std::ofstream out(file, std::ios::trunc);
        out << text;
    }
    setenv("BOARD_SCENARIO", file.c_str(), 1);
    zone_ = "UTC";
    try {
        for (const auto &e : board::sim::Scenario::parse(text).named("clock"))
            if (!e.arg("tz").empty()) {
                zone_ = e.arg("tz");
                break;
            }
    } catch (const std::exception &) {
        // A faulty scenario: the programs report it.
    }
    setenv("TZ", zone_.c_str(), 1);
    tzset();
    board::sim::reload_environment();
    lay_clock();
}

Program &BoardSystem::start(const std::vector<std::string> &argv, const ProgramOptions &opt)
{
    if (argv.empty())
        throw std::invalid_argument("BoardSystem::start: no program");
    auto p = std::unique_ptr<Program>(new Program);
    p->name_ = fs::path(argv[0]).filename().string();
    p->echo_ = opt.echo;
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(p->wake_fd_, O_CLOEXEC))
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    int in_child;
    if (opt.stdin_pipe) {
        if (pipe2(in, O_CLOEXEC))
            throw std::runtime_error(std::string("pipe: ") + strerror(errno));
        in_child = in[0];
    } else {
        in_child = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    std::vector<std::string> set = {"BOARD_ROOT=" + root_.dir(), "BOARD_T0=" + std::to_string(t0_),
                                    "BOARD_TRACE=" + root_.trace_file(), "TZ=" + zone_};
    {
        char text[32];
        snprintf(text, sizeof text, "%.17g", rate_);
        set.push_back(std::string("BOARD_RATE=") + text);
    }
    const char *sc = getenv("BOARD_SCENARIO");
    if (sc && *sc)
        set.push_back(std::string("BOARD_SCENARIO=") + sc);
    for (auto &e : opt.env)
        set.push_back(e);
    std::string cwd = root_.dir() + (opt.cwd == "/" ? "" : opt.cwd);
    pid_t pid = board::host::spawn(argv, board::host::environment_with(set), cwd, in_child, out[1], err[1]);
    int e = errno;
    ::close(out[1]);
    ::close(err[1]);
    ::close(in_child);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        if (in[1] >= 0)
            ::close(in[1]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(e));
    }
    p->pid_ = pid;
    p->board_root_ = root_.dir();
    board::sim::record_process(root_.dir(), pid, argv);
    p->out_fd_ = out[0];
    p->err_fd_ = err[0];
    p->in_fd_ = in[1];
    Program *raw = p.get();
    p->thread_ = std::thread([raw] { raw->reader(); });
    {
        std::lock_guard<std::mutex> g(groups_mu_);
        groups_.push_back(pid);
    }
    programs_.push_back(std::move(p));
    return *raw;
}

bool BoardSystem::wait_for_trace(const std::function<bool(const board::sim::TraceLine &)> &pred,
                                 double timeout_s)
{
    // Reads the whole trace again every 50 ms, so lines written before the call count as well.
    return wait_until(
        [&] {
            for (auto &l : trace())
                if (pred(l))
                    return true;
            return false;
        },
        timeout_s, 50);
}

void BoardSystem::stop_all(double grace_s)
{
    std::vector<pid_t> groups;
    for (auto &p : programs_)
        if (p->pid_ > 0)
            groups.push_back(p->pid_);
    // Programs first, each by its own group, then whatever was left behind.
    struct Ctx {
        // The callback captures nothing, so that it can be passed as a plain function pointer. The
        // program list reaches it through this context.
        std::vector<std::unique_ptr<Program>> *programs;
    } ctx{&programs_};
    board::host::stop_all(
        groups, grace_s,
        [](pid_t pid, int status, void *c) {
            // Stores the status collected on the Program's behalf, so that reap() does not wait
            // for a pid that is already gone. A status recorded earlier is kept.
            for (auto &p : *static_cast<Ctx *>(c)->programs)
                if (p->pid_ == pid && !p->status_)
                    p->status_ = status;
        },
        &ctx);
}

std::vector<std::string> BoardSystem::reboots() const
{
    std::vector<std::string> out;
    std::ifstream in(root_.host(board::sim::reboot_record_path()));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(line);
    return out;
}

bool BoardSystem::wait_for_reboot(double timeout_s)
{
    return wait_until([&] { return reboots_seen_ > 0; }, timeout_s, 20);
}

// The board's power: when a reboot is recorded, every program of the run
// ends at once.
void BoardSystem::watch_reboots()
{
    const std::string file = root_.host(board::sim::reboot_record_path());
    off_t seen = 0;
    while (!quit_watch_) {
        struct stat st;
        if (::stat(file.c_str(), &st) == 0 && st.st_size > seen) {
            seen = st.st_size;
            std::lock_guard<std::mutex> g(groups_mu_);
            for (pid_t pid : groups_) {
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
            }
            reboots_seen_++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string BoardSystem::report() const
{
    std::string r = "---- board root " + root_.dir() + "\n";
    // Long output is cut to its last 4000 bytes, marked with "...".
    auto tail = [](const std::string &s) { return s.size() > 4000 ? "..." + s.substr(s.size() - 4000) : s; };
    for (auto &p : programs_) {
        r += "---- " + p->name() + " stdout:\n" + tail(p->out()) + "\n";
        r += "---- " + p->name() + " stderr:\n" + tail(p->err()) + "\n";
    }
    auto t = trace();
    r += "---- trace (last lines of " + std::to_string(t.size()) + "):\n";
    // Starts 40 lines before the end: at index 60 for 100 lines, at 0 for 40 or fewer.
    for (size_t i = t.size() > 40 ? t.size() - 40 : 0; i < t.size(); i++)
        r += std::to_string(t[i].time) + " " + t[i].program + " " + t[i].node + " " + t[i].request + " " +
             t[i].argument + " -> " + t[i].result + "\n";
    return r;
}

HostRun run_host(const std::vector<std::string> &argv, bool merge_stderr)
{
    HostRun r;
    int po[2], pe[2];
    if (pipe(po) != 0 || pipe(pe) != 0)
        return r;
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        dup2(po[1], 1);
        dup2(merge_stderr ? po[1] : pe[1], 2);
        close(po[0]);
        close(pe[0]);
        close(po[1]);
        close(pe[1]);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(po[1]);
    close(pe[1]);
    struct pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        if (poll(fds, 2, 60000) <= 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, (size_t)n);
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace board::testing
