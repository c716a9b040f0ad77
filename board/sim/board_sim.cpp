// The simulated back end of the seam: paths under the board root, device
// models by path, live nodes, the command interpreter and the trace.
#include "board.h"
#include "sim.h"
#include "scenario.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <thread>

namespace board::sim {

// ------------------------------------------------------------------ root

namespace {

std::string normalize(const std::string &path)
{
    // Lexical normalisation of an absolute path: "." and ".." never leave "/".
    // (Every device call keys its path here: no stream, no copy per part.)
    std::vector<std::string_view> parts;
    const std::string_view all(path);
    for (size_t at = 0; at <= all.size();) {
        size_t end = all.find('/', at);
        if (end == std::string_view::npos)
            end = all.size();
        const std::string_view part = all.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty())
        return "/";
    std::string out;
    out.reserve(all.size() + 1);
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out;
}

// Gives the key under which nodes, live nodes and directory handlers are registered. The add
// functions normalise in the same way, so different spellings of one path meet at the same map
// entry. An empty result means that the path has no place on the board.
std::string board_key(const std::string &path)
{
    if (path.empty() || path[0] != '/') {
        // Relative paths are relative to the working directory, which board
        // run sets to the root: key them as absolute board paths when the
        // working directory lies inside the root.
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) && !root().empty()) {
            std::string c = cwd;
            if (c.rfind(root(), 0) == 0)
                return normalize(c.substr(root().size()) + "/" + path);
        }
        // Callers must cope with an empty key: it matches no "/dev/", "/proc/" or "/sys/" prefix,
        // and board_open() then traces the path as the caller gave it.
        return std::string();
    }
    return normalize(path);
}

// A path of a command line on the board's host: rooted whether absolute or
// relative (against the working directory inside the root, or the root
// itself), lexically normalised, so that ".." never leaves the root.
std::string command_host_path(const std::string &path);

}  // namespace

namespace {
struct Env {
    std::mutex mu;
    std::atomic<bool> loaded{false};   // set once the fields are, under mu
    std::string root;
    long long t0 = 0;
    double rate = 1;
    std::atomic<unsigned> generation{0};   // counts the loads (the clock maps its file again)
    int trace_fd = -1;
    // "ROOT/board/power/reboot", made when the environment is read, so that
    // a reboot can be recorded from a signal handler.
    char reboot_file[4096] = "";
    char power_dir[4096] = "";
    Scenario *scenario = nullptr;
    // Scenarios replaced by reload_environment(): kept, since references
    // handed out earlier stay valid.
    std::vector<std::unique_ptr<Scenario>> retired;
};

Env &env()
{
    static Env *e = new Env;   // never destroyed: threads may outlive exit()
    return *e;
}

long long host_now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void load_env_locked(Env &e)
{
    const char *r = getenv("BOARD_ROOT");
    e.root.clear();
    if (r && *r) {
        char buf[4096];
        e.root = realpath(r, buf) ? std::string(buf) : normalize(r);
    }
    e.reboot_file[0] = e.power_dir[0] = '\0';
    if (!e.root.empty() && e.root.size() + 32 < sizeof e.reboot_file) {
        std::string dir = e.root + "/board/power", file = dir + "/reboot";
        memcpy(e.power_dir, dir.c_str(), dir.size() + 1);
        memcpy(e.reboot_file, file.c_str(), file.size() + 1);
    }
    const char *t = getenv("BOARD_T0");
    e.t0 = (t && *t) ? atoll(t) : host_now_ns();
    const char *rt = getenv("BOARD_RATE");
    e.rate = 1;
    if (rt && *rt) {
        char *end = nullptr;
        double r = strtod(rt, &end);
        if (end && !*end && std::isfinite(r) && r > 0)
            e.rate = r;
        else
            fprintf(stderr, "board: BOARD_RATE=%s is not a positive number; the rate is 1\n", rt);
    }
    if (e.trace_fd >= 0)
        ::close(e.trace_fd);
    e.trace_fd = -1;
    const char *tr = getenv("BOARD_TRACE");
    std::string file;
    if (tr && *tr) {
        if (strcmp(tr, "off") != 0)
            file = tr;
    } else if (!e.root.empty()) {
        file = e.root + "/trace.log";
    }
    if (!file.empty())
        e.trace_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    Scenario *old = e.scenario;
    e.scenario = new Scenario;
    const char *sc = getenv("BOARD_SCENARIO");
    if (sc && *sc) {
        try {
            *e.scenario = Scenario::load_file(sc);
        } catch (const std::exception &ex) {
            fprintf(stderr, "board: %s\n", ex.what());
        }
    }
    if (old)
        e.retired.emplace_back(old);
    e.generation.fetch_add(1);
    e.loaded = true;
}

Env &loaded_env()
{
    Env &e = env();
    if (!e.loaded) {
        std::lock_guard<std::mutex> g(e.mu);
        if (!e.loaded)
            load_env_locked(e);
    }
    return e;
}
}  // namespace

void reload_environment()
{
    Env &e = env();
    std::lock_guard<std::mutex> g(e.mu);
    load_env_locked(e);
}

const std::string &root() { return loaded_env().root; }

// Maps a board path to the place on the host that stands for it. Relative and empty paths come
// back unchanged, so the host resolves them against the working directory.
std::string host_path(const std::string &board_path)
{
    if (board_path.empty() || board_path[0] != '/')
        return board_path;
    // An absolute path without a root would reach the host's own files, for example its real /dev.
    // Stopping the program is preferred to that.
    if (root().empty()) {
        fprintf(stderr, "board: BOARD_ROOT is not set; refusing the path %s\n", board_path.c_str());
        abort();
    }
    std::string n = normalize(board_path);
    // "/" is handled apart so that the result is the root without a trailing slash. With the root
    // at "/tmp/b", "/dev/x" gives "/tmp/b/dev/x".
    return n == "/" ? root() : root() + n;
}

namespace {

std::string command_host_path(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return host_path(path);
    std::string key = board_key(path);
    return host_path(key.empty() ? normalize("/" + path) : key);
}

}  // namespace

long long t0_ns() { return loaded_env().t0; }
double rate() { return loaded_env().rate; }
unsigned environment_generation() { return loaded_env().generation.load(std::memory_order_acquire); }

double now_s() { return (double)(mono_ns() - loaded_env().t0) / 1e9; }

// ------------------------------------------------------------------ reboot

namespace {

// Appends a decimal number to a buffer (async-signal-safe).
size_t put_uint(char *out, size_t at, size_t cap, unsigned long long v, int min_digits = 1)
{
    char d[24];
    int n = 0;
    do {
        d[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v && n < 24);
    while (n < min_digits && n < 24)
        d[n++] = '0';
    while (n > 0 && at + 1 < cap)
        out[at++] = d[--n];
    return at;
}

size_t put_text(char *out, size_t at, size_t cap, const char *t)
{
    while (t && *t && at + 1 < cap)
        out[at++] = *t++;
    return at;
}

}  // namespace

// Records a reboot of the board: one line "TIME\tPROGRAM\tHOW\n" appended to
// ROOT/board/power/reboot, which the board's runners watch (they end every
// program of the run when it grows), and a trace line.  Only
// async-signal-safe calls: it also serves signal handlers.
int record_reboot(const char *how)
{
    Env &e = env();
    if (!e.loaded || !e.reboot_file[0]) {
        errno = ENOENT;
        return -1;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long ns = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec - e.t0;
    if (ns < 0)
        ns = 0;
    char t[48];
    size_t n = put_uint(t, 0, sizeof t, (unsigned long long)(ns / 1000000000LL));
    n = put_text(t, n, sizeof t, ".");
    n = put_uint(t, n, sizeof t, (unsigned long long)(ns % 1000000000LL / 1000), 6);
    t[n] = '\0';

    char line[512];
    size_t l = put_text(line, 0, sizeof line, t);
    l = put_text(line, l, sizeof line, "\t");
    l = put_text(line, l, sizeof line, program_invocation_short_name);
    l = put_text(line, l, sizeof line, "\t");
    l = put_text(line, l, sizeof line, how);
    l = put_text(line, l, sizeof line, "\n");
    {
        // ROOT/board, then ROOT/board/power (a copy cut at its last '/').
        char parent[sizeof e.power_dir];
        memcpy(parent, e.power_dir, sizeof parent);
        char *cut = strrchr(parent, '/');
        if (cut)
            *cut = '\0';
        mkdir(parent, 0755);
        mkdir(e.power_dir, 0755);
    }
    int fd = ::open(e.reboot_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int r = 0;
    if (fd < 0) {
        r = -1;
    } else {
        if (::write(fd, line, l) != (ssize_t)l)
            r = -1;
        ::close(fd);
    }
    if (e.trace_fd >= 0) {
        char tl[640];
        size_t k = put_text(tl, 0, sizeof tl, t);
        k = put_text(tl, k, sizeof tl, "\t");
        k = put_text(tl, k, sizeof tl, program_invocation_short_name);
        k = put_text(tl, k, sizeof tl, "\t/sbin/reboot\treboot\t");
        k = put_text(tl, k, sizeof tl, how);
        k = put_text(tl, k, sizeof tl, r == 0 ? "\t0\n" : "\t-1\n");
        ssize_t w = ::write(e.trace_fd, tl, k);
        (void)w;
    }
    return r;
}

// ------------------------------------------------------------------ Device defaults

ssize_t Device::read(void *, size_t) { return -EINVAL; }
ssize_t Device::write(const void *, size_t) { return -EINVAL; }
int Device::ioctl(unsigned long, void *) { return -ENOTTY; }
void *Device::mmap(size_t, int, int, off_t, int *err)
{
    *err = ENODEV;
    return nullptr;
}
int Device::munmap(void *, size_t) { return 0; }
short Device::poll(short events) { return events & (POLLIN | POLLOUT); }

namespace {
// board_poll's wait on devices that announce their changes (poll_wakes()).
std::mutex s_poll_mu;
std::condition_variable s_poll_cv;
std::atomic<uint64_t> s_poll_gen{0};
constexpr long long kPollSliceNs = 100000000LL;   // 100 ms of the host
}  // namespace

void poll_changed()
{
    {
        std::lock_guard<std::mutex> g(s_poll_mu);
        s_poll_gen.fetch_add(1, std::memory_order_acq_rel);
    }
    s_poll_cv.notify_all();
}
std::string Device::request_name(unsigned long) { return std::string(); }
std::string Device::describe_arg(unsigned long, const void *) { return std::string(); }

// ------------------------------------------------------------------ registries

namespace {

// What the device models and drivers have registered, under one lock. The lock is not recursive,
// so the code copies a callback out while holding it and calls the copy after letting go. A
// callback may therefore add or remove nodes itself without a deadlock.
struct Registry {
    std::mutex mu;
    std::map<std::string, OpenFn> nodes;
    std::map<std::string, LiveNode> live;
    struct DirHandler {
        DirIoctlFn fn;
        DirRequestNameFn name;
    };
    // One directory can have several handlers; board_ioctl() asks them in the order they were
    // added.
    std::map<std::string, std::vector<DirHandler>> dirs;
    // Keyed by the module's file name including ".ko", since builtin_insmod() looks up the last
    // part of the path and builtin_rmmod() adds the suffix when it is missing.
    std::map<std::string, Driver> drivers;
    // Also holds modules that have no simulated driver, so that they appear in the module lists
    // and can be removed again.
    std::vector<std::string> loaded;   // in load order
    std::map<std::string, CommandFn> commands;
};

Registry &reg()
{
    static Registry *r = new Registry;   // never destroyed: threads may outlive exit()
    return *r;
}

// An open descriptor of the simulated board.
struct OpenFile {
    std::string path;                    // board path
    // Exactly one of dev, live and dir is set in a tracked file. The read, write, ioctl, mmap and
    // poll functions choose their route by these three.
    std::unique_ptr<Device> dev;         // device node
    bool live = false;                   // live node
    // A snapshot: later reads work through this text, so a value that changes meanwhile is seen
    // only after the node is opened again.
    std::string live_text;               // what the live node read gave at open
    std::function<int(bool)> live_fault; // the live node's fault hook, if any
    size_t live_pos = 0;
    bool dir = false;                    // directory with a request handler
    std::mutex mu;                       // live node position
};

// Maps descriptor numbers to simulated files. A descriptor that is absent here belongs to the
// host, and the board_ functions pass it straight to the kernel.
struct FdTable {
    std::mutex mu;
    std::map<int, std::shared_ptr<OpenFile>> fds;
    // Keyed by the start address of the mapping. The shared pointer keeps the device alive after
    // its descriptor is closed, since a mapping outlasts the descriptor it was made from.
    std::map<void *, std::pair<std::shared_ptr<OpenFile>, size_t>> maps;
};

FdTable &fdt()
{
    static FdTable *t = new FdTable;
    return *t;
}

// Returns a shared pointer, so the file stays valid for the caller even if another thread closes
// the descriptor in the middle of a read. Null means that the descriptor is not simulated.
std::shared_ptr<OpenFile> lookup(int fd)
{
    std::lock_guard<std::mutex> g(fdt().mu);
    auto it = fdt().fds.find(fd);
    return it == fdt().fds.end() ? nullptr : it->second;
}

// Failures are traced by symbolic name, for example "-1 ENOENT", which does not depend on the
// language settings as the message text does.
std::string errtext(int e) { return std::string("-1 ") + strerrorname_np(e); }

// The error code is looked at only for a negative result, so callers may pass a stale errno after
// a success.
std::string result_of(long r, int e)
{
    return r < 0 ? errtext(e) : std::to_string(r);
}

}  // namespace

// A second registration for the same path replaces the first. Files that are already open keep the
// device they were given.
void add_node(const std::string &path, OpenFn open)
{
    std::lock_guard<std::mutex> g(reg().mu);
    reg().nodes[normalize(path)] = std::move(open);
}

void remove_node(const std::string &path)
{
    std::lock_guard<std::mutex> g(reg().mu);
    reg().nodes.erase(normalize(path));
}

std::shared_ptr<Device> device_of(int fd)
{
    auto of = lookup(fd);
    if (!of || !of->dev)
        return nullptr;
    return std::shared_ptr<Device>(of, of->dev.get());
}

bool has_node(const std::string &path)
{
    std::lock_guard<std::mutex> g(reg().mu);
    return reg().nodes.count(normalize(path)) != 0;
}

void add_dir_ioctl(const std::string &dir, DirIoctlFn fn, DirRequestNameFn name)
{
    std::lock_guard<std::mutex> g(reg().mu);
    // Handlers are added to the list, unlike nodes, which replace one another. remove_dir_ioctl()
    // drops the whole list of the directory.
    reg().dirs[normalize(dir)].push_back({std::move(fn), std::move(name)});
}

void remove_dir_ioctl(const std::string &dir)
{
    std::lock_guard<std::mutex> g(reg().mu);
    reg().dirs.erase(normalize(dir));
}

void add_live_node(const std::string &path, LiveNode node)
{
    std::lock_guard<std::mutex> g(reg().mu);
    reg().live[normalize(path)] = std::move(node);
}

void remove_live_node(const std::string &path)
{
    std::lock_guard<std::mutex> g(reg().mu);
    reg().live.erase(normalize(path));
}

void register_driver(Driver driver)
{
    std::lock_guard<std::mutex> g(reg().mu);
    // The name is copied out first because the driver is moved from in the next statement, and the
    // key must not depend on a moved-from string.
    std::string name = driver.name;
    reg().drivers[name] = std::move(driver);
}

bool driver_loaded(const std::string &name)
{
    std::lock_guard<std::mutex> g(reg().mu);
    return std::find(reg().loaded.begin(), reg().loaded.end(), name) != reg().loaded.end();
}

std::vector<std::string> loaded_drivers()
{
    std::lock_guard<std::mutex> g(reg().mu);
    return reg().loaded;
}

// Unloads in reverse load order, so a driver that builds on an earlier one goes first. The list is
// read afresh on each pass, so a change made by an unload callback is taken into account.
void unload_all_drivers()
{
    for (;;) {
        std::function<void()> unload;
        {
            std::lock_guard<std::mutex> g(reg().mu);
            if (reg().loaded.empty())
                return;
            std::string name = reg().loaded.back();
            // The name leaves the list before the callback runs, so driver_loaded() already says
            // no while the driver is cleaning up. A module without a driver entry is simply
            // dropped.
            reg().loaded.pop_back();
            auto it = reg().drivers.find(name);
            if (it != reg().drivers.end())
                unload = it->second.unload;
        }
        if (unload)
            unload();
    }
}

std::map<std::string, std::string> &module_names()
{
    static auto *m = new std::map<std::string, std::string>;   // file -> listed name
    return *m;
}

void register_module_name(const std::string &file, const std::string &module)
{
    std::lock_guard<std::mutex> g(reg().mu);
    module_names()[file] = module;
}

void register_command(const std::string &name, CommandFn fn)
{
    std::lock_guard<std::mutex> g(reg().mu);
    reg().commands[name] = std::move(fn);
}

// ------------------------------------------------------------------ processes

void record_process(const std::string &host_root, pid_t pid, const std::vector<std::string> &argv)
{
    std::error_code ec;
    std::string dir = host_root + "/proc/" + std::to_string(pid);
    std::filesystem::create_directories(dir, ec);
    std::string text;
    for (auto &w : argv)
        text += w + '\0';
    std::ofstream(dir + "/cmdline", std::ios::binary | std::ios::trunc) << text;
}

void forget_process(const std::string &host_root, pid_t pid)
{
    std::error_code ec;
    std::filesystem::remove_all(host_root + "/proc/" + std::to_string(pid), ec);
}

// ------------------------------------------------------------------ board init

namespace {
// Has no lock of its own: callers hold the registry's mutex. Being created on first use, it is
// ready for registrations made during static initialisation, whichever source file comes first.
std::map<std::string, LayoutFn> &layout_steps()
{
    static auto *m = new std::map<std::string, LayoutFn>;
    return *m;
}
}  // namespace

void register_layout_step(const std::string &name, LayoutFn fn)
{
    std::lock_guard<std::mutex> g(reg().mu);
    layout_steps()[name] = std::move(fn);
}

// The core layout (card, /nand1, kernel nodes) is laid by lay_core_root(),
// defined with the board CLI's layout; the device models add theirs.
void lay_core_root(const std::string &host_root) __attribute__((weak));

void lay_root(const std::string &host_root)
{
    // The function is declared weak, so its address is null in a program that is linked without
    // the board's own layout. The test skips the call there. The core layout comes first so that
    // the steps can build on it.
    if (lay_core_root)
        lay_core_root(host_root);
    std::map<std::string, LayoutFn> steps;
    {
        std::lock_guard<std::mutex> g(reg().mu);
        steps = layout_steps();
    }
    // The map is sorted by name, so the steps run in name order and not in the order of
    // registration. A step that depends on another needs a name that sorts after it.
    for (auto &s : steps)
        s.second(host_root);
}

// ------------------------------------------------------------------ trace

std::string escape(const std::string &bytes)
{
    std::string out;
    char buf[8];
    // The loop variable is unsigned so that bytes from 0x80 up are not sign-extended when printed.
    // Byte 0xc3 gives "\xc3" and not "\xffffffc3", which would not fit the buffer either.
    for (unsigned char c : bytes) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        // The backslash is escaped too. Otherwise a real newline and the two characters "\n" would
        // look the same in the trace.
        case '\\': out += "\\\\"; break;
        default:
            // Whatever is not printable ASCII is written in hex, including UTF-8 text: each of its
            // bytes gets its own escape.
            if (c < 0x20 || c >= 0x7f) {
                snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += (char)c;
            }
        }
    }
    return out;
}

std::string hex_bytes(const void *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < n; i++) {
        // High half first: the byte 0xa5 gives "a5", and n bytes give 2n characters without
        // separators.
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

namespace {

int trace_fd() { return loaded_env().trace_fd; }

}  // namespace

// Appends one line of six tab-separated fields: time, program, node, request, argument and result.
// read_trace() depends on this order. The call may change errno, so callers that report errors
// save it before and set it again afterwards.
void trace(const std::string &node, const std::string &request, const std::string &argument,
           const std::string &result)
{
    int fd = trace_fd();
    if (fd < 0)
        return;
    char t[32];
    snprintf(t, sizeof t, "%.6f", now_s());
    // A tab or newline inside a field would shift the columns or break the line, so both become
    // spaces.
    auto clean = [](const std::string &s) {
        std::string o = s;
        for (auto &c : o)
            if (c == '\t' || c == '\n')
                c = ' ';
        return o;
    };
    // The whole line is built first and goes out in a single write. As the file is opened with
    // O_APPEND, lines from several threads or programs go to the end one after the other instead
    // of being mixed piece by piece.
    std::string line = std::string(t) + "\t" + program_invocation_short_name + "\t" +
                       clean(node.empty() ? "-" : node) + "\t" + clean(request) + "\t" +
                       clean(argument.empty() ? "-" : argument) + "\t" + clean(result) + "\n";
    // The result is ignored on purpose: a full disk must not make the traced call fail.
    ssize_t w = ::write(fd, line.data(), line.size());
    (void)w;
}

// ------------------------------------------------------------ device CPU
// With BOARD_SEAM_CPU set, the CPU time each thread of a program spends
// inside the seam's device calls (the simulated devices' models and the
// trace) is kept in a file of the board root, "board/seam_cpu.PID", that a
// reader (the benchmark) maps or reads while the program runs: records of
// {tid, calls, cpu_ns}, a thread's record claimed at its first call.
struct SeamCpuSlot {
    int32_t tid;
    uint32_t reserved;
    uint64_t calls;
    uint64_t cpu_ns;
};
static_assert(sizeof(SeamCpuSlot) == 24, "seam CPU record");
static_assert(offsetof(SeamCpuSlot, tid) == 0 && offsetof(SeamCpuSlot, calls) == 8 &&
                  offsetof(SeamCpuSlot, cpu_ns) == 16,
              "seam CPU record fields");
constexpr size_t kSeamCpuSlots = 1024;

namespace {

std::atomic<bool> s_seam_cpu_child{false};   // a forked child does not write its parent's file
std::atomic<size_t> s_seam_cpu_next{0};
thread_local SeamCpuSlot *t_seam_slot = nullptr;
thread_local bool t_seam_tried = false;
thread_local int t_seam_depth = 0;

SeamCpuSlot *seam_cpu_table()
{
    static SeamCpuSlot *table = []() -> SeamCpuSlot * {
        const char *on = getenv("BOARD_SEAM_CPU");
        if (!on || !*on || strcmp(on, "0") == 0 || root().empty())
            return nullptr;
        std::string dir = root() + "/board";
        ::mkdir(dir.c_str(), 0755);
        std::string path = dir + "/seam_cpu." + std::to_string(getpid());
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return nullptr;
        const size_t len = sizeof(SeamCpuSlot) * kSeamCpuSlots;
        void *m = MAP_FAILED;
        if (::ftruncate(fd, (off_t)len) == 0)
            m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (m == MAP_FAILED)
            return nullptr;
        pthread_atfork(nullptr, nullptr, [] { s_seam_cpu_child.store(true); });
        return static_cast<SeamCpuSlot *>(m);
    }();
    return table;
}

SeamCpuSlot *seam_cpu_slot()
{
    if (!t_seam_tried) {
        t_seam_tried = true;
        if (SeamCpuSlot *table = seam_cpu_table()) {
            size_t i = s_seam_cpu_next.fetch_add(1);
            if (i < kSeamCpuSlots) {
                t_seam_slot = &table[i];
                __atomic_store_n(&t_seam_slot->tid, (int32_t)gettid(), __ATOMIC_RELEASE);
            }
        }
    }
    return s_seam_cpu_child.load(std::memory_order_relaxed) ? nullptr : t_seam_slot;
}

}  // namespace

SeamCpu::SeamCpu()
{
    if (t_seam_depth++ == 0 && (slot_ = seam_cpu_slot()) != nullptr)
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0_);
}

SeamCpu::~SeamCpu()
{
    --t_seam_depth;
    if (!slot_)
        return;
    timespec t1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    long long ns = (long long)(t1.tv_sec - t0_.tv_sec) * 1000000000LL + (t1.tv_nsec - t0_.tv_nsec);
    __atomic_fetch_add(&slot_->calls, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&slot_->cpu_ns, (uint64_t)(ns > 0 ? ns : 0), __ATOMIC_RELAXED);
}

// The reverse of trace(). A file that cannot be opened gives an empty list, and escapes and "-"
// placeholders are returned as they stand in the file.
std::vector<TraceLine> read_trace(const std::string &file)
{
    std::vector<TraceLine> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        // Skips lines with too few fields, such as one cut short by a program that was killed.
        // Fields beyond the sixth are ignored.
        if (f.size() < 6)
            continue;
        TraceLine l;
        l.time = atof(f[0].c_str());
        l.program = f[1];
        l.node = f[2];
        l.request = f[3];
        l.argument = f[4];
        l.result = f[5];
        out.push_back(std::move(l));
    }
    return out;
}

// ------------------------------------------------------------------ scenario

std::string ScenarioEvent::arg(const std::string &key, const std::string &fallback) const
{
    auto it = args.find(key);
    return it == args.end() ? fallback : it->second;
}

// Reads as much of the value as forms a number: "12ms" gives 12, while "fast" has no number at its
// start and gives the fallback.
double ScenarioEvent::num(const std::string &key, double fallback) const
{
    auto it = args.find(key);
    if (it == args.end())
        return fallback;
    char *end = nullptr;
    double v = strtod(it->second.c_str(), &end);
    return end == it->second.c_str() ? fallback : v;
}

// Each line reads "time name [key=value or word]...". Blank lines and anything after '#' are
// skipped but still counted, so the number in an error message matches the editor's.
Scenario Scenario::parse(const std::string &text)
{
    Scenario s;
    std::stringstream in(text);
    std::string line;
    int n = 0;
    double last = 0;
    while (std::getline(in, line)) {
        n++;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::stringstream ls(line);
        std::string tok;
        if (!(ls >> tok))
            continue;
        char *end = nullptr;
        double t = strtod(tok.c_str(), &end);
        // The whole token has to be a number. strtod() also accepts "inf" and "nan", which would
        // break the ordering test below, so these are refused together with negative times.
        if (end == tok.c_str() || *end != '\0' || !std::isfinite(t) || t < 0)
            throw std::runtime_error("scenario line " + std::to_string(n) + ": bad time '" + tok + "'");
        // Equal times are allowed. The order kept here is what lets Scenario::last() stop at the
        // first event that is too late.
        if (t < last)
            throw std::runtime_error("scenario line " + std::to_string(n) + ": time goes backwards");
        last = t;
        ScenarioEvent ev;
        ev.time = t;
        ev.line = n;
        if (!(ls >> ev.name))
            throw std::runtime_error("scenario line " + std::to_string(n) + ": no event name");
        while (ls >> tok) {
            // The split is at the first '=', so "a=b=c" sets a to "b=c". A token that starts with
            // '=' has no key and counts as a word. If a key is repeated, the later value wins.
            size_t eq = tok.find('=');
            if (eq != std::string::npos && eq > 0)
                ev.args[tok.substr(0, eq)] = tok.substr(eq + 1);
            else
                ev.words.push_back(tok);
        }
        s.events_.push_back(std::move(ev));
    }
    return s;
}

Scenario Scenario::load_file(const std::string &host)
{
    std::ifstream in(host);
    if (!in)
        throw std::runtime_error("cannot read scenario " + host);
    std::stringstream ss;
    ss << in.rdbuf();
    return parse(ss.str());
}

std::vector<ScenarioEvent> Scenario::named(const std::string &name) const
{
    std::vector<ScenarioEvent> out;
    for (auto &e : events_)
        if (e.name == name)
            out.push_back(e);
    return out;
}

// The latest event of that name at or before t. With events at 1, 3 and 5, t = 3 finds the one at
// 3. If two share a time, the one further down in the file wins.
std::optional<ScenarioEvent> Scenario::last(const std::string &name, double t) const
{
    std::optional<ScenarioEvent> found;
    for (auto &e : events_) {
        if (e.time > t)
            break;
        if (e.name == name)
            found = e;
    }
    return found;
}

const Scenario &scenario() { return *loaded_env().scenario; }

// ------------------------------------------------------------------ command interpreter

namespace {

// One command after parse_line(). words[0] is the command name; the other fields count only if
// error is empty.
struct Parsed {
    std::vector<std::string> words;
    std::string redirect;     // target path of > or >>
    bool append = false;
    bool background = false;
    std::string error;        // why the line is refused
};

// A small part of shell syntax: words, quotes, one output redirection and a trailing '&'. Other
// operators are refused instead of being taken as text, so a line that needs a real shell fails
// visibly. Variables are not expanded.
Parsed parse_line(const std::string &line)
{
    Parsed p;
    std::string cur;
    // Kept apart from cur because a word may be empty: echo "" has two words, the second with no
    // characters.
    bool in_word = false;
    size_t i = 0, n = line.size();
    bool expect_redirect = false;
    // Ends the current word, if there is one. After '>' the word becomes the target, otherwise it
    // joins the words, so a redirection may also stand in the middle: "echo > f hi" has the words
    // echo and hi.
    auto flush = [&] {
        if (!in_word)
            return;
        if (expect_redirect) {
            p.redirect = cur;
            expect_redirect = false;
        } else {
            p.words.push_back(cur);
        }
        cur.clear();
        in_word = false;
    };
    while (i < n) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            flush();
            i++;
            continue;
        }
        if (c == '\'' || c == '"') {
            size_t close = line.find(c, i + 1);
            if (close == std::string::npos) {
                p.error = "unterminated quote";
                return p;
            }
            // Quoted text is added to the word in progress, so a'b c'd becomes the one word "ab
            // cd". Both kinds of quote take their content literally, including '$' and '>'.
            cur += line.substr(i + 1, close - i - 1);
            in_word = true;
            i = close + 1;
            continue;
        }
        if (c == '>') {
            flush();
            // The second test catches "> > f", where the first '>' is still waiting for its
            // target.
            if (!p.redirect.empty() || expect_redirect) {
                p.error = "more than one redirection";
                return p;
            }
            if (i + 1 < n && line[i + 1] == '>') {
                p.append = true;
                i++;
            }
            expect_redirect = true;
            i++;
            continue;
        }
        if (c == '&') {
            flush();
            // Only a trailing '&' is a background start.
            std::string rest = line.substr(i + 1);
            // This also refuses "&&", because the second '&' is then the rest of the line.
            if (rest.find_first_not_of(" \t\r\n") != std::string::npos) {
                p.error = "'&' inside the line";
                return p;
            }
            p.background = true;
            i = n;
            continue;
        }
        if (c == '|' || c == '<' || c == '`' || c == '$' || c == '(' || c == ')') {
            p.error = std::string("shell syntax '") + c + "'";
            return p;
        }
        cur += c;
        in_word = true;
        i++;
    }
    flush();
    // Also reached for "echo x > &", since '&' ends the loop while the target is still awaited.
    if (expect_redirect)
        p.error = "redirection without a target";
    return p;
}

std::string base_name(const std::string &s)
{
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Writes text to a board path as a redirection would: the live node's
// handler, an existing node file, or (outside /proc and /sys) a new file.
int write_board_file(const std::string &path, const std::string &text, bool append)
{
    std::string key = board_key(path);
    LiveNode live;
    bool is_live = false;
    {
        std::lock_guard<std::mutex> g(reg().mu);
        auto it = reg().live.find(key);
        if (it != reg().live.end()) {
            live = it->second;
            is_live = true;
        }
    }
    if (is_live) {
        if (!live.write) {
            fprintf(stderr, "sh: write error: Permission denied\n");
            return 1;
        }
        int r = live.write(text);
        if (r < 0) {
            fprintf(stderr, "sh: write error: %s\n", strerror(-r));
            return 1;
        }
        return 0;
    }
    std::string host = command_host_path(path);
    bool kernel_fs = key.rfind("/proc/", 0) == 0 || key.rfind("/sys/", 0) == 0;
    struct stat st;
    if (kernel_fs && stat(host.c_str(), &st) != 0) {
        fprintf(stderr, "sh: can't create %s: No such file or directory\n", path.c_str());
        return 1;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(host.c_str(), flags, 0644);
    if (fd < 0) {
        fprintf(stderr, "sh: can't create %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    ssize_t w = ::write(fd, text.data(), text.size());
    ::close(fd);
    return w == (ssize_t)text.size() ? 0 : 1;
}

int read_board_file(const std::string &path, std::string *out)
{
    std::string key = board_key(path);
    {
        std::unique_lock<std::mutex> g(reg().mu);
        auto it = reg().live.find(key);
        if (it != reg().live.end()) {
            auto rd = it->second.read;
            g.unlock();
            if (!rd)
                return -EACCES;
            *out = rd();
            return 0;
        }
    }
    std::string host = command_host_path(path);
    std::ifstream in(host, std::ios::binary);
    if (!in)
        return -ENOENT;
    std::stringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return 0;
}

// Common output of the builtins: to the redirection target if there is one, else to stdout. The
// flush keeps the order right against output that bypasses stdio.
int emit(const Parsed &p, const std::string &text)
{
    if (!p.redirect.empty())
        return write_board_file(p.redirect, text, p.append);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    return 0;
}

int builtin_echo(const Parsed &p)
{
    size_t i = 1;
    bool newline = true;
    if (p.words.size() > 1 && p.words[1] == "-n") {
        newline = false;
        i = 2;
    }
    std::string text;
    for (; i < p.words.size(); i++) {
        // Decides by position as well as by content, because the first word may be empty: echo ""
        // a prints " a". The first position is 1, or 2 after "-n".
        if (!text.empty() || i > (newline ? 1u : 2u))
            text += " ";
        text += p.words[i];
    }
    if (newline)
        text += "\n";
    return emit(p, text);
}

int builtin_cat(const Parsed &p)
{
    // Everything is gathered before anything is written. One missing file therefore gives no
    // output at all, and "cat f > f" reads f before the redirection empties it.
    std::string all;
    for (size_t i = 1; i < p.words.size(); i++) {
        std::string t;
        int r = read_board_file(p.words[i], &t);
        if (r < 0) {
            fprintf(stderr, "cat: can't open '%s': %s\n", p.words[i].c_str(), strerror(-r));
            return 1;
        }
        all += t;
    }
    return emit(p, all);
}

int builtin_insmod(const Parsed &p, const std::string &line)
{
    if (p.words.size() < 2) {
        fprintf(stderr, "insmod: usage: insmod FILE [PARAMS]\n");
        return 1;
    }
    const std::string &file = p.words[1];
    std::string host = command_host_path(file);
    struct stat st;
    if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "insmod: can't read '%s': No such file or directory\n", file.c_str());
        trace(file, "insmod", "module file missing", "1");
        return 1;
    }
    // Parameters as written after the file name (e.g. " cvbs_gui=1").
    std::string params;
    size_t at = line.find(file);
    if (at != std::string::npos) {
        params = line.substr(at + file.size());
        while (!params.empty() && (params.back() == '\n' || params.back() == '\r'))
            params.pop_back();
    }
    std::string name = base_name(file);
    std::function<int(const std::string &)> load;
    {
        std::lock_guard<std::mutex> g(reg().mu);
        if (std::find(reg().loaded.begin(), reg().loaded.end(), name) != reg().loaded.end()) {
            fprintf(stderr, "insmod: can't insert '%s': File exists\n", file.c_str());
            trace(file, "insmod", escape(params), "1 File exists");
            return 1;
        }
        auto it = reg().drivers.find(name);
        if (it != reg().drivers.end())
            load = it->second.load;
    }
    if (!load) {
        trace(file, "insmod", escape(params), "0 no simulated driver");
    } else {
        int r = load(params);
        if (r < 0) {
            fprintf(stderr, "insmod: can't insert '%s': %s\n", file.c_str(), strerror(-r));
            trace(file, "insmod", escape(params), "1 " + std::string(strerrorname_np(-r)));
            return 1;
        }
        trace(file, "insmod", escape(params), "0");
    }
    std::lock_guard<std::mutex> g(reg().mu);
    reg().loaded.push_back(name);
    return 0;
}

std::string module_file(const std::string &listed);

int builtin_rmmod(const Parsed &p)
{
    if (p.words.size() < 2)
        return 1;
    std::string name = module_file(base_name(p.words[1]));
    if (name.empty())
        name = base_name(p.words[1]);
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".ko") != 0)
        name += ".ko";
    std::function<void()> unload;
    {
        std::lock_guard<std::mutex> g(reg().mu);
        auto it = std::find(reg().loaded.begin(), reg().loaded.end(), name);
        if (it == reg().loaded.end()) {
            fprintf(stderr, "rmmod: can't unload '%s': No such file or directory\n", p.words[1].c_str());
            return 1;
        }
        reg().loaded.erase(it);
        auto d = reg().drivers.find(name);
        if (d != reg().drivers.end())
            unload = d->second.unload;
    }
    if (unload)
        unload();
    return 0;
}

std::string module_name(const std::string &file)
{
    {
        std::lock_guard<std::mutex> g(reg().mu);
        auto it = module_names().find(file);
        if (it != module_names().end())
            return it->second;
    }
    return file.size() > 3 && file.compare(file.size() - 3, 3, ".ko") == 0 ? file.substr(0, file.size() - 3)
                                                                            : file;
}

// The module file of a listed name ("tcc_ndd" -> "TCC8920_ndd.ko").
std::string module_file(const std::string &listed)
{
    std::lock_guard<std::mutex> g(reg().mu);
    for (auto &[file, name] : module_names())
        if (name == listed || name + ".ko" == listed)
            return file;
    return "";
}

// A module's size as the kernel lists it: any stable, plausible number.
unsigned module_size(const std::string &name)
{
    unsigned h = 5381;
    for (unsigned char c : name)
        h = h * 33 + c;
    return 8192 + h % 57344;
}

int builtin_lsmod(const Parsed &p)
{
    std::string text = "Module                  Size  Used by\n";
    char line[160];
    for (auto &m : loaded_drivers()) {
        std::string n = module_name(m);
        snprintf(line, sizeof line, "%-19s %8u  0\n", n.c_str(), module_size(n));
        text += line;
    }
    return emit(p, text);
}

// "/proc/modules": the modules this program loaded, newest first.
std::string proc_modules()
{
    std::string text;
    char line[192];
    auto mods = loaded_drivers();
    unsigned addr = 0xbf000000;
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) {
        std::string n = module_name(*it);
        unsigned size = module_size(n);
        snprintf(line, sizeof line, "%s %u 0 - Live 0x%08x\n", n.c_str(), size, addr);
        // The size is rounded up to whole 4096-byte pages so that the made-up address ranges do
        // not overlap. A size of 13830 takes 16384 bytes, and the next module is listed at
        // 0xbf004000.
        addr += (size + 4095) & ~4095u;
        text += line;
    }
    return text;
}

// The programs' console: line-buffered, as on the board's serial console,
// also when standard output is a pipe (the test fixtures read it by line).
BOARD_SIM_REGISTER(setvbuf(stdout, nullptr, _IOLBF, 0);
                   add_live_node("/proc/modules", LiveNode{proc_modules, nullptr}));

// "reboot": the board goes down (recorded for the runners, which end every
// program of the run); the command itself returns, as the real one does
// before the kernel stops the programs.
int builtin_reboot(const Parsed &p)
{
    (void)p;
    return record_reboot("command") == 0 ? 0 : 1;
}

// A path a file command may act on: an absolute board path, or a relative
// one without "..", both kept under the root as every command path is.
// Empty when it is neither.
std::string file_command_path(const std::string &path)
{
    if (path.empty())
        return "";
    if (path[0] != '/') {
        std::stringstream ss(path);
        std::string part;
        while (std::getline(ss, part, '/'))
            if (part == "..")
                return "";
    }
    return command_host_path(path);
}

// "touch FILE...": creates empty files (or leaves existing ones).
int builtin_touch(const Parsed &p)
{
    int code = 0;
    for (size_t i = 1; i < p.words.size(); i++) {
        if (p.words[i].rfind("-", 0) == 0)
            continue;
        std::string host = file_command_path(p.words[i]);
        if (host.empty()) {
            fprintf(stderr, "touch: %s: refused (outside the board)\n", p.words[i].c_str());
            code = 1;
            continue;
        }
        int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            fprintf(stderr, "touch: %s: %s\n", p.words[i].c_str(), strerror(errno));
            code = 1;
            continue;
        }
        ::close(fd);
    }
    return code;
}

// Expands a word with '*' and '?' in its last component against the folder
// under the root, as the shell does (no match: the word as it stands).
std::vector<std::string> expand_glob(const std::string &word)
{
    size_t slash = word.rfind('/');
    std::string dir = slash == std::string::npos ? "." : word.substr(0, slash == 0 ? 1 : slash);
    std::string pat = slash == std::string::npos ? word : word.substr(slash + 1);
    if (pat.find_first_of("*?") == std::string::npos || dir.find_first_of("*?") != std::string::npos)
        return {word};
    std::string host = file_command_path(dir);
    std::vector<std::string> out;
    DIR *d = host.empty() ? nullptr : opendir(host.c_str());
    if (d) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == ".." || (n[0] == '.' && pat[0] != '.'))
                continue;
            if (fnmatch(pat.c_str(), n.c_str(), FNM_PATHNAME) == 0)
                out.push_back((slash == std::string::npos ? "" : (dir == "/" ? "" : dir) + "/") + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    if (out.empty())
        out.push_back(word);
    return out;
}

// "rm [-r] [-f] PATH...": removes files (folders with -r) under the root;
// the root itself and paths outside it are never removed.
int builtin_rm(const Parsed &p)
{
    bool recursive = false, force = false;
    std::vector<std::string> targets;
    for (size_t i = 1; i < p.words.size(); i++) {
        const std::string &w = p.words[i];
        if (w.size() > 1 && w[0] == '-' && targets.empty()) {
            recursive |= w.find_first_of("rR") != std::string::npos;
            force |= w.find('f') != std::string::npos;
            continue;
        }
        for (auto &x : expand_glob(w))
            targets.push_back(x);
    }
    int code = 0;
    for (auto &t : targets) {
        if (t.empty() || normalize(t[0] == '/' ? t : "/" + t) == "/") {
            fprintf(stderr, "rm: refusing to remove '%s'\n", t.c_str());
            code = 1;
            continue;
        }
        std::string host = file_command_path(t);
        if (host.empty() || host == "." || host == root()) {
            fprintf(stderr, "rm: refusing to remove '%s'\n", t.c_str());
            code = 1;
            continue;
        }
        std::error_code ec;
        struct stat st;
        if (lstat(host.c_str(), &st) != 0) {
            if (!force) {
                fprintf(stderr, "rm: can't remove '%s': No such file or directory\n", t.c_str());
                code = 1;
            }
            continue;
        }
        if (S_ISDIR(st.st_mode) && !recursive) {
            fprintf(stderr, "rm: '%s' is a directory\n", t.c_str());
            code = 1;
            continue;
        }
        std::filesystem::remove_all(host, ec);
        if (ec) {
            fprintf(stderr, "rm: can't remove '%s': %s\n", t.c_str(), ec.message().c_str());
            code = 1;
        }
    }
    return code;
}

// Whether a host path, its links followed as far as they exist, stays
// under the root (a link laid under the root that points out of it is not
// followed out).
bool stays_in_root(const std::string &host)
{
    std::error_code ec;
    std::filesystem::path top = std::filesystem::weakly_canonical(root(), ec);
    if (ec)
        return false;
    std::filesystem::path at = std::filesystem::weakly_canonical(host, ec);
    if (ec)
        return false;
    auto t = top.begin(), a = at.begin();
    for (; t != top.end(); ++t, ++a)
        if (a == at.end() || *a != *t)
            return false;
    return true;
}

// Copies one entry (a folder whole with `whole`): links are copied as
// links, and whatever stands at a target name (a link included) is
// replaced, never written through.
bool copy_entry(const std::filesystem::path &from, const std::filesystem::path &to, bool whole)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::file_status st = fs::symlink_status(from, ec);
    fs::file_status at = fs::symlink_status(to, ec);
    bool ok = true;
    auto fail = [&](const std::error_code &e) {
        fprintf(stderr, "cp: %s: %s\n", to.c_str(), e.message().c_str());
        ok = false;
    };
    if (fs::is_directory(st) && whole) {
        if (fs::exists(at) && !fs::is_directory(at))
            fs::remove(to, ec);
        if (!fs::is_directory(at)) {
            fs::create_directory(to, ec);
            if (ec) {
                fail(ec);
                return false;
            }
        }
        for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            ok = copy_entry(it->path(), to / it->path().filename(), true) && ok;
        if (ec)
            fail(ec);
        return ok;
    }
    if (fs::exists(at) || fs::is_symlink(at)) {
        if (fs::is_directory(at)) {
            fprintf(stderr, "cp: %s: is a directory\n", to.c_str());
            return false;
        }
        fs::remove(to, ec);
    }
    if (fs::is_symlink(st) && whole)
        fs::copy_symlink(from, to, ec);
    else
        fs::copy_file(from, to, ec);
    if (ec)
        fail(ec);
    return ok;
}

// "cp [-a|-r|-R|-p] SOURCE... DEST": copies files under the root; with -a
// (or -r/-R) folders too, whole, links copied as links and never followed,
// modes and times kept with -a and -p.  DEST an existing folder: each
// source goes into it under its own name; otherwise one source is copied
// to DEST.  Paths outside the root, or reaching out of it through a link,
// are refused.
int builtin_cp(const Parsed &p)
{
    bool recursive = false, keep = false;
    std::vector<std::string> words;
    for (size_t i = 1; i < p.words.size(); i++) {
        const std::string &w = p.words[i];
        if (w.size() > 1 && w[0] == '-' && words.empty()) {
            if (w.find_first_not_of("-arRpdf") != std::string::npos) {
                fprintf(stderr, "cp: invalid option '%s'\n", w.c_str());
                return 1;
            }
            recursive |= w.find_first_of("arR") != std::string::npos;
            keep |= w.find_first_of("ap") != std::string::npos;
            continue;
        }
        for (auto &x : expand_glob(w))
            words.push_back(x);
    }
    if (words.size() < 2) {
        fprintf(stderr, "cp: missing file operand\n");
        return 1;
    }
    namespace fs = std::filesystem;
    std::string dest = file_command_path(words.back());
    if (dest.empty() || !stays_in_root(dest)) {
        fprintf(stderr, "cp: %s: refused (outside the board)\n", words.back().c_str());
        return 1;
    }
    std::error_code ec;
    bool into = fs::is_directory(dest, ec);
    if (!into && words.size() > 2) {
        fprintf(stderr, "cp: target '%s' is not a directory\n", words.back().c_str());
        return 1;
    }
    int code = 0;
    for (size_t i = 0; i + 1 < words.size(); i++) {
        std::string src = file_command_path(words[i]);
        if (src.empty() || !stays_in_root(fs::path(src).parent_path().string())) {
            fprintf(stderr, "cp: %s: refused (outside the board)\n", words[i].c_str());
            code = 1;
            continue;
        }
        struct stat st;
        if (lstat(src.c_str(), &st) != 0) {
            fprintf(stderr, "cp: can't stat '%s': No such file or directory\n", words[i].c_str());
            code = 1;
            continue;
        }
        if (S_ISDIR(st.st_mode) && !recursive) {
            fprintf(stderr, "cp: omitting directory '%s'\n", words[i].c_str());
            code = 1;
            continue;
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            fprintf(stderr, "cp: '%s': not a file or folder\n", words[i].c_str());
            code = 1;
            continue;
        }
        if (S_ISLNK(st.st_mode) && !recursive && !stays_in_root(src)) {
            fprintf(stderr, "cp: %s: refused (links out of the board)\n", words[i].c_str());
            code = 1;
            continue;
        }
        fs::path to = into ? fs::path(dest) / fs::path(src).filename() : fs::path(dest);
        if (!copy_entry(src, to, recursive)) {
            code = 1;
            continue;
        }
        if (keep) {
            // Modes and times, as -a and -p keep them (links keep their own).
            std::vector<fs::path> all = {to};
            if (S_ISDIR(st.st_mode))
                for (auto it = fs::recursive_directory_iterator(to, ec); !ec && it != fs::recursive_directory_iterator();
                     it.increment(ec))
                    all.push_back(it->path());
            for (auto &t : all) {
                fs::path rel = fs::relative(t, to, ec);
                fs::path from = rel == "." ? fs::path(src) : fs::path(src) / rel;
                struct stat fst;
                if (lstat(from.c_str(), &fst) != 0 || S_ISLNK(fst.st_mode))
                    continue;
                struct timespec times[2] = {fst.st_atim, fst.st_mtim};
                chmod(t.c_str(), fst.st_mode & 07777);
                utimensat(AT_FDCWD, t.c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
        }
    }
    return code;
}

// "ps [OPTIONS]": the board's process list (ROOT/proc/PID/cmdline), as the
// board's busybox prints it; options are taken and ignored, as there.
int builtin_ps(const Parsed &p)
{
    std::vector<std::pair<long, std::string>> procs;
    std::string dir = command_host_path("/proc");
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 9)
                continue;
            std::ifstream in(dir + "/" + n + "/cmdline", std::ios::binary);
            if (!in)
                continue;
            std::stringstream ss;
            ss << in.rdbuf();
            std::string cmd = ss.str();
            while (!cmd.empty() && cmd.back() == '\0')
                cmd.pop_back();
            std::replace(cmd.begin(), cmd.end(), '\0', ' ');
            for (auto &c : cmd)
                if (c == '\n' || c == '\r')
                    c = ' ';
            procs.emplace_back(std::stol(n), cmd);
        }
        closedir(d);
    }
    std::sort(procs.begin(), procs.end());
    std::string text = "  PID USER       VSZ STAT COMMAND\n";
    char row[64];
    for (auto &[pid, cmd] : procs) {
        snprintf(row, sizeof row, "%5ld %-8s %6d %-4s ", pid, "root", 0, "S");
        text += row + cmd + "\n";
    }
    return emit(p, text);
}

int run_parsed(const Parsed &p, const std::string &line, bool *refused)
{
    *refused = false;
    const std::string &cmd = p.words[0];
    std::string base = base_name(cmd);
    CommandFn fn;
    {
        std::lock_guard<std::mutex> g(reg().mu);
        auto it = reg().commands.find(cmd);
        if (it == reg().commands.end())
            it = reg().commands.find(base);
        if (it != reg().commands.end())
            fn = it->second;
    }
    if (fn) {
        CommandCall call;
        call.argv = p.words;
        call.line = line;
        call.background = p.background;
        if (!p.redirect.empty()) {
            // Registered commands print through the interpreter: their output
            // to a redirection is not supported; keep it on standard output.
        }
        return fn(call) & 0xff;
    }
    if (base == "echo")
        return builtin_echo(p);
    if (base == "cat")
        return builtin_cat(p);
    if (base == "insmod")
        return builtin_insmod(p, line);
    if (base == "rmmod")
        return builtin_rmmod(p);
    if (base == "lsmod")
        return builtin_lsmod(p);
    if (base == "sync")
        return 0;
    if (base == "reboot")
        return builtin_reboot(p);
    if (base == "touch")
        return builtin_touch(p);
    if (base == "rm")
        return builtin_rm(p);
    if (base == "cp")
        return builtin_cp(p);
    if (base == "ps")
        return builtin_ps(p);
    if (base == "true")
        return 0;
    if (base == "false")
        return 1;
    *refused = true;
    return 127;
}

}  // namespace

namespace {

bool known_command(const std::string &cmd)
{
    static const char *const builtins[] = {"echo", "cat", "insmod", "rmmod", "lsmod", "sync",
                                          "reboot", "touch", "rm", "cp", "ps", "true", "false"};
    std::string base = base_name(cmd);
    {
        std::lock_guard<std::mutex> g(reg().mu);
        if (reg().commands.count(cmd) || reg().commands.count(base))
            return true;
    }
    for (const char *b : builtins)
        if (base == b)
            return true;
    return false;
}

// The program files of the board's commands, as its busybox lays them out:
// "/bin/NAME", "/sbin/NAME" or "/usr/bin/NAME" (mode 0755) for every builtin
// and every registered command with a bare name or one in those folders,
// so that a program that looks a command up before it runs it finds it.
// Their content only names them; the interpreter runs the command.
void lay_command_files(const std::string &host_root)
{
    static const char *const builtins[] = {"echo", "cat", "insmod", "rmmod", "lsmod", "sync",
                                          "reboot", "touch", "rm", "ps", "true", "false"};
    static const char *const sbin[] = {"insmod", "rmmod", "lsmod", "reboot", "hwclock", "ifconfig", "route"};
    static const char *const usr_bin[] = {"amixer", "aplay"};
    std::vector<std::string> names(std::begin(builtins), std::end(builtins));
    {
        std::lock_guard<std::mutex> g(reg().mu);
        for (auto &[name, fn] : reg().commands)
            names.push_back(name);
    }
    for (const std::string &name : names) {
        std::string path;
        if (name.find('/') == std::string::npos) {
            const char *dir = "/bin/";
            for (const char *x : sbin)
                if (name == x)
                    dir = "/sbin/";
            for (const char *x : usr_bin)
                if (name == x)
                    dir = "/usr/bin/";
            path = dir + name;
        } else {
            std::string dir = name.substr(0, name.rfind('/'));
            if (dir != "/bin" && dir != "/sbin" && dir != "/usr/bin" && dir != "/usr/sbin")
                continue;
            path = name;
        }
        std::error_code ec;
        std::filesystem::create_directories(host_root + path.substr(0, path.rfind('/')), ec);
        std::string file = host_root + path;
        if (access(file.c_str(), F_OK) == 0)
            continue;
        std::ofstream(file) << "board command " << base_name(path) << "\n";
        chmod(file.c_str(), 0755);
    }
}

BOARD_SIM_REGISTER(register_layout_step("commands", lay_command_files));

// Splits a command line into its commands: ';' and a line end outside
// quotes end a command (a line end at the very end ends the only one).
std::vector<std::string> split_commands(const std::string &line, std::string *error)
{
    std::vector<std::string> parts;
    std::string cur;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote)
                quote = 0;
            cur += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            cur += c;
            continue;
        }
        if (c == ';' || c == '\n') {
            // "a;;b" and ";a" are refused as in a shell, while "a;" is fine because nothing but an
            // empty rest follows. Blank lines are dropped without an error.
            bool blank = cur.find_first_not_of(" \t\r") == std::string::npos;
            if (c == ';' && blank) {
                *error = "shell syntax ';' without a command before it";
                return {};
            }
            if (c == '\n')
                cur += c;   // kept: it belongs to the command as written
            if (!blank)
                parts.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (cur.find_first_not_of(" \t\r\n") != std::string::npos)
        parts.push_back(cur);
    return parts;
}

}  // namespace

// Runs a command line and returns the exit code of its last command. how is set if the line is
// refused or empty, and otherwise left alone, so the caller should pass it in empty.
int interpret(const std::string &line, std::string *how)
{
    auto refuse = [&](const std::string &why) {
        *how = "refused: " + why;
        fprintf(stderr, "board: refused command line (%s)\n", why.c_str());
        return 127;
    };
    std::string error;
    std::vector<std::string> parts = split_commands(line, &error);
    if (!error.empty())
        return refuse(error);
    // Every command of the line is checked before any of them runs.
    std::vector<std::pair<Parsed, std::string>> cmds;
    for (auto &part : parts) {
        Parsed p = parse_line(part);
        if (!p.error.empty())
            return refuse(p.error);
        if (p.words.empty())
            continue;
        // Refusing here means that "insmod a.ko; foo" does not load the module when foo is
        // unknown.
        if (!known_command(p.words[0])) {
            *how = "refused: unknown command " + p.words[0];
            fprintf(stderr, "board: refused command '%s'\n", p.words[0].c_str());
            return 127;
        }
        cmds.emplace_back(std::move(p), part);
    }
    if (cmds.empty()) {
        *how = "empty";
        return 0;
    }
    int code = 0;
    for (auto &[p, part] : cmds) {
        bool refused = false;
        code = run_parsed(p, part, &refused);
    }
    // Commands run one after the other whatever the earlier ones returned: "false; true" gives 0.
    return code;
}

}  // namespace board::sim

// ====================================================================== C seam

using namespace board::sim;

namespace board::sim {
void forget_socket(int fd);   // net.cpp
}

extern "C" {

int board_open(const char *path, int flags, ...)
{
    SeamCpu seam_cpu;
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    std::string key = board_key(path);
    char fl[32];
    snprintf(fl, sizeof fl, "flags=%#o", flags);

    OpenFn opener;
    LiveNode live;
    bool is_live = false;
    bool dirfn = false;
    {
        std::lock_guard<std::mutex> g(reg().mu);
        auto it = reg().nodes.find(key);
        if (it != reg().nodes.end())
            opener = it->second;
        auto lt = reg().live.find(key);
        if (lt != reg().live.end()) {
            live = lt->second;
            is_live = true;
        }
        auto dt = reg().dirs.find(key);
        dirfn = dt != reg().dirs.end() && !dt->second.empty();
    }

    if (opener || is_live) {
        auto of = std::make_shared<OpenFile>();
        of->path = key;
        if (opener) {
            int err = 0;
            of->dev = opener(flags, &err);
            if (!of->dev) {
                if (err == 0)
                    err = ENODEV;
                trace(key, "open", fl, errtext(err));
                errno = err;
                return -1;
            }
        } else {
            if (live.fault) {
                if (int err = live.fault(true)) {
                    trace(key, "open", fl, errtext(err));
                    errno = err;
                    return -1;
                }
            }
            of->live = true;
            of->live_fault = live.fault;
            if (live.read && (flags & O_ACCMODE) != O_WRONLY)
                of->live_text = live.read();
        }
        int fd = eventfd(0, EFD_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            trace(key, "open", fl, errtext(e));
            errno = e;
            return -1;
        }
        {
            std::lock_guard<std::mutex> g(fdt().mu);
            fdt().fds[fd] = of;
        }
        trace(key, "open", fl, std::to_string(fd));
        return fd;
    }

    // /dev nodes exist only while their driver is loaded; /proc and /sys
    // nodes are never created by opening them.
    std::string host = path[0] == '/' ? host_path(path) : std::string(path);
    bool kernel_fs = key.rfind("/proc/", 0) == 0 || key.rfind("/sys/", 0) == 0;
    if (key.rfind("/dev/", 0) == 0 || (kernel_fs && (flags & O_CREAT))) {
        struct stat st;
        if (lstat(host.c_str(), &st) != 0) {
            trace(key, "open", fl, errtext(ENOENT));
            errno = ENOENT;
            return -1;
        }
    }
    int fd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
    int e = errno;
    if (fd >= 0 && dirfn) {
        auto of = std::make_shared<OpenFile>();
        of->path = key;
        of->dir = true;
        std::lock_guard<std::mutex> g(fdt().mu);
        fdt().fds[fd] = of;
    }
    trace(key.empty() ? std::string(path) : key, "open", fl, result_of(fd, e));
    errno = e;
    return fd;
}

int board_close(int fd)
{
    SeamCpu seam_cpu;
    std::shared_ptr<OpenFile> of;
    {
        std::lock_guard<std::mutex> g(fdt().mu);
        auto it = fdt().fds.find(fd);
        if (it != fdt().fds.end()) {
            of = it->second;
            fdt().fds.erase(it);
        }
    }
    forget_socket(fd);
    if (!of)
        timer_forget(fd);
    int r = ::close(fd);
    int e = errno;
    trace(of ? of->path : std::to_string(fd), "close", "fd=" + std::to_string(fd), result_of(r, e));
    errno = e;
    return r;
}

// Shows at most the first 96 bytes, with "..." if there are more. The limit counts bytes before
// escaping, so the text in the trace can be longer. A failed or empty transfer gives an empty
// string.
static std::string preview(const void *buf, ssize_t n)
{
    if (n <= 0)
        return "";
    size_t k = std::min<size_t>((size_t)n, 96);
    std::string s = escape(std::string(static_cast<const char *>(buf), k));
    if ((size_t)n > k)
        s += "...";
    return s;
}

ssize_t board_read(int fd, void *buf, size_t count)
{
    SeamCpu seam_cpu;
    auto of = lookup(fd);
    ssize_t timer_result;
    if (!of && timer_read(fd, buf, count, &timer_result)) {
        if (timer_result < 0) {
            errno = (int)-timer_result;
            return -1;
        }
        return timer_result;
    }
    if (!of) {
        ssize_t r = ::read(fd, buf, count);
        int e = errno;
        trace("fd " + std::to_string(fd), "read", "count=" + std::to_string(count),
              r < 0 ? errtext(e) : std::to_string(r) + " \"" + preview(buf, r) + "\"");
        errno = e;
        return r;
    }
    ssize_t r;
    if (of->dev) {
        r = of->dev->read(buf, count);
    } else if (int fault = of->live && of->live_fault ? of->live_fault(false) : 0) {
        r = -fault;
    } else if (of->live) {
        std::lock_guard<std::mutex> g(of->mu);
        size_t left = of->live_text.size() - std::min(of->live_pos, of->live_text.size());
        size_t k = std::min(left, count);
        memcpy(buf, of->live_text.data() + of->live_pos, k);
        of->live_pos += k;
        r = (ssize_t)k;
    } else {
        r = ::read(fd, buf, count);
        if (r < 0)
            r = -errno;
    }
    trace(of->path, "read", "count=" + std::to_string(count),
          r < 0 ? errtext((int)-r) : std::to_string(r) + " \"" + preview(buf, r) + "\"");
    if (r < 0) {
        errno = (int)-r;
        return -1;
    }
    return r;
}

ssize_t board_write(int fd, const void *buf, size_t count)
{
    SeamCpu seam_cpu;
    auto of = lookup(fd);
    if (!of) {
        ssize_t r = ::write(fd, buf, count);
        int e = errno;
        // Only what was written is shown: a refused buffer may not be readable.
        trace("fd " + std::to_string(fd), "write", "\"" + preview(buf, r) + "\"", result_of(r, e));
        errno = e;
        return r;
    }
    ssize_t r;
    if (of->dev) {
        r = of->dev->write(buf, count);
    } else if (of->live) {
        LiveNode live;
        {
            std::lock_guard<std::mutex> g(reg().mu);
            auto it = reg().live.find(of->path);
            if (it != reg().live.end())
                live = it->second;
        }
        if (!live.write) {
            r = -EACCES;
        } else {
            int w = live.write(std::string(static_cast<const char *>(buf), count));
            r = w < 0 ? w : (ssize_t)count;
        }
    } else {
        r = ::write(fd, buf, count);
        if (r < 0)
            r = -errno;
    }
    trace(of->path, "write", "\"" + preview(buf, r) + "\"", r < 0 ? errtext((int)-r) : std::to_string(r));
    if (r < 0) {
        errno = (int)-r;
        return -1;
    }
    return r;
}

int board_ioctl(int fd, unsigned long request, void *arg)
{
    SeamCpu seam_cpu;
    auto of = lookup(fd);
    char num[32];
    snprintf(num, sizeof num, request > 0xffff ? "ioctl %#lx" : "ioctl %lu", request);
    if (!of) {
        int r = ::ioctl(fd, request, arg);
        int e = errno;
        trace("fd " + std::to_string(fd), num, "", result_of(r, e));
        errno = e;
        return r;
    }
    std::string name, what;
    int r;
    if (of->dev) {
        name = of->dev->request_name(request);
        what = of->dev->describe_arg(request, arg);
        r = of->dev->ioctl(request, arg);
    } else if (of->dir) {
        std::vector<Registry::DirHandler> handlers;
        {
            std::lock_guard<std::mutex> g(reg().mu);
            auto it = reg().dirs.find(of->path);
            if (it != reg().dirs.end())
                handlers = it->second;
        }
        r = -ENOTTY;
        for (auto &h : handlers) {
            if (h.name && name.empty())
                name = h.name(request);
            r = h.fn(request, arg);
            if (r != -ENOTTY)
                break;
        }
    } else {
        r = -ENOTTY;
    }
    std::string req = std::string(num) + (name.empty() ? "" : " " + name);
    trace(of->path, req, what, r < 0 ? errtext(-r) : std::to_string(r));
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return r;
}

void *board_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    SeamCpu seam_cpu;
    auto of = lookup(fd);
    char what[96];
    snprintf(what, sizeof what, "length=%zu offset=%lld", length, (long long)offset);
    if (!of || (!of->dev)) {
        void *p = ::mmap(addr, length, prot, flags, fd, offset);
        int e = errno;
        trace(of ? of->path : "fd " + std::to_string(fd), "mmap", what,
              p == MAP_FAILED ? errtext(e) : "ok");
        errno = e;
        return p;
    }
    int err = 0;
    void *p = of->dev->mmap(length, prot, flags, offset, &err);
    trace(of->path, "mmap", what, p ? "ok" : errtext(err ? err : ENODEV));
    if (!p) {
        errno = err ? err : ENODEV;
        return MAP_FAILED;
    }
    std::lock_guard<std::mutex> g(fdt().mu);
    fdt().maps[p] = {of, length};
    return p;
}

int board_munmap(void *addr, size_t length)
{
    SeamCpu seam_cpu;
    std::shared_ptr<OpenFile> of;
    {
        std::lock_guard<std::mutex> g(fdt().mu);
        auto it = fdt().maps.find(addr);
        if (it != fdt().maps.end()) {
            of = it->second.first;
            fdt().maps.erase(it);
        }
    }
    char what[64];
    snprintf(what, sizeof what, "length=%zu", length);
    if (!of) {
        int r = ::munmap(addr, length);
        int e = errno;
        trace("-", "munmap", what, result_of(r, e));
        errno = e;
        return r;
    }
    int r = of->dev->munmap(addr, length);
    trace(of->path, "munmap", what, r < 0 ? errtext(-r) : "0");
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return 0;
}

int board_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
    SeamCpu seam_cpu;
    // The time-out runs on the board's clock (at the run's rate).
    const long long start = mono_ns();
    bool host_only = true;
    for (nfds_t i = 0; i < nfds && host_only; i++)
        host_only = fds[i].fd < 0 || !lookup(fds[i].fd);
    if (host_only && nfds > 0) {
        // Only the host's descriptors (sockets, pipes, the board's timers):
        // the host's poll, its time-out scaled to the board's rate.
        int host_ms = timeout_ms;
        if (timeout_ms > 0) {
            long long h = std::chrono::duration_cast<std::chrono::milliseconds>(
                              host_span_ns((long long)timeout_ms * 1000000LL) + std::chrono::microseconds(999))
                              .count();
            host_ms = (int)std::max(1LL, std::min<long long>(h, INT32_MAX));
        }
        int r = ::poll(fds, nfds, host_ms);
        int e = errno;
        trace("fd " + std::to_string(fds[0].fd), "poll",
              "nfds=" + std::to_string(nfds) + " timeout=" + std::to_string(timeout_ms), result_of(r, e));
        errno = e;
        return r;
    }
    for (;;) {
        // Read before the devices are asked: a change after their answer
        // moves the generation, so the wait below does not miss it.
        const uint64_t gen = s_poll_gen.load(std::memory_order_acquire);
        bool all_wake = nfds > 0;
        int ready = 0;
        for (nfds_t i = 0; i < nfds; i++) {
            fds[i].revents = 0;
            auto of = lookup(fds[i].fd);
            if (fds[i].fd >= 0 && !(of && of->dev && of->dev->poll_wakes()))
                all_wake = false;
            if (of && of->dev) {
                fds[i].revents = of->dev->poll(fds[i].events);
            } else if (of && of->live) {
                fds[i].revents = fds[i].events & (POLLIN | POLLOUT);
            } else if (fds[i].fd >= 0) {
                struct pollfd one = fds[i];
                if (::poll(&one, 1, 0) > 0)
                    fds[i].revents = one.revents;
            }
            if (fds[i].revents)
                ready++;
        }
        long long elapsed = (mono_ns() - start) / 1000000;
        if (ready || (timeout_ms >= 0 && elapsed >= timeout_ms)) {
            std::string what = "nfds=" + std::to_string(nfds) + " timeout=" + std::to_string(timeout_ms);
            trace(nfds ? (lookup(fds[0].fd) ? lookup(fds[0].fd)->path : "fd " + std::to_string(fds[0].fd)) : "-",
                  "poll", what, std::to_string(ready));
            return ready;
        }
        if (!all_wake) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // Every descriptor is a device that says when its readiness may
        // change: sleep until it does, the time-out, or a slice (a change
        // no device announces, such as a scheduled fault, is seen then).
        auto slice = std::chrono::nanoseconds(kPollSliceNs);
        if (timeout_ms >= 0) {
            long long left = (long long)timeout_ms * 1000000LL - (mono_ns() - start);
            slice = std::min(slice, std::chrono::nanoseconds(host_span_ns(std::max(left, 0LL))));
        }
        std::unique_lock<std::mutex> g(s_poll_mu);
        s_poll_cv.wait_for(g, std::max(slice, std::chrono::nanoseconds(100000)),
                           [gen] { return s_poll_gen.load(std::memory_order_acquire) != gen; });
    }
}

const char *board_path(const char *path)
{
    // Sixteen buffers per thread, used in turn. A result stays valid until the same thread has
    // made 16 more calls, so several paths can be used in one expression. A null or overlong path
    // gives an empty string.
    static thread_local char ring[16][4096];
    static thread_local unsigned next = 0;
    char *buf = ring[next++ % 16];
    if (!board_path_r(path, buf, sizeof ring[0])) {
        buf[0] = '\0';
    }
    return buf;
}

char *board_path_r(const char *path, char *buf, size_t size)
{
    if (!path)
        return nullptr;
    std::string h = host_path(path);
    // The extra byte is for the terminating zero. A path that does not fit is refused, not cut,
    // since a shortened path could name another file.
    if (h.size() + 1 > size)
        return nullptr;
    memcpy(buf, h.c_str(), h.size() + 1);
    return buf;
}

// Stands in for system(): the exit code is returned in the upper byte, as a wait status. A refused
// line has code 127 and returns 32512, from which WEXITSTATUS gets 127 again.
int board_system(const char *command_line)
{
    if (!command_line)
        return 1 << 8;   // a shell is "available"
    std::string how;
    int code = interpret(command_line, &how);
    trace("-", "system", "\"" + escape(command_line) + "\"",
          std::to_string(code) + (how.empty() ? "" : " " + how));
    return code << 8;
}

// Runs a command from ready-made words, so there is no quoting, redirection or splitting. It looks
// only among the registered commands; the interpreter's builtins such as echo are refused here.
int board_exec(const char *const argv[])
{
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    std::string line;
    std::vector<std::string> words;
    for (int i = 0; argv[i]; i++) {
        words.push_back(argv[i]);
        // The joined line is for the trace and the handler's information. Spaces inside a word are
        // not marked, so argv is the exact form.
        line += (i ? " " : "") + escape(argv[i]);
    }
    CommandFn fn;
    {
        std::lock_guard<std::mutex> g(reg().mu);
        auto it = reg().commands.find(words[0]);
        if (it == reg().commands.end()) {
            size_t slash = words[0].rfind('/');
            it = reg().commands.find(slash == std::string::npos ? words[0] : words[0].substr(slash + 1));
        }
        if (it != reg().commands.end())
            fn = it->second;
    }
    int code;
    std::string how;
    if (fn) {
        CommandCall call;
        call.argv = words;
        call.line = line;
        code = fn(call) & 0xff;
    } else {
        code = 127;
        how = " refused: unknown command " + words[0];
        fprintf(stderr, "board: refused command '%s'\n", words[0].c_str());
    }
    trace("-", "exec", line, std::to_string(code) + how);
    return code << 8;
}

// A read pipe on a command's standard output.  The command line runs
// through the board's interpreter (as board_system's), in a child of the
// calling program whose standard output is the pipe: the child is what the
// board's shell would be, so it can be waited for and ended.  Never a host
// shell.
namespace {

std::mutex g_pipes_mu;                       // also held across pipe + fork
std::map<FILE *, pid_t> *g_pipes = new std::map<FILE *, pid_t>;

}  // namespace

FILE *board_popen(const char *command_line)
{
    if (!command_line) {
        errno = EINVAL;
        return nullptr;
    }
    std::string line = command_line;
    std::lock_guard<std::mutex> pipes(g_pipes_mu);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        int e = errno;
        trace("-", "popen", "\"" + escape(line) + "\"", errtext(e));
        errno = e;
        return nullptr;
    }
    pid_t pid;
    {
        // The interpreter's registry is not left locked in the child by
        // another thread of the program.
        std::lock_guard<std::mutex> g(reg().mu);
        pid = fork();
    }
    if (pid < 0) {
        int e = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        trace("-", "popen", "\"" + escape(line) + "\"", errtext(e));
        errno = e;
        return nullptr;
    }
    if (pid == 0) {
        // The child: one thread.  Its standard streams are new ones on
        // descriptors 1 (the pipe) and 2, so no lock or buffered text of
        // the program's own streams comes along.
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        for (auto &[f, child] : *g_pipes)   // the other pipes' read ends
            ::close(fileno(f));
        FILE *out = fdopen(1, "w");
        FILE *err = fdopen(2, "w");
        if (out)
            stdout = out;
        if (err) {
            setvbuf(err, nullptr, _IONBF, 0);
            stderr = err;
        }
        // Signals as a new program has them: default actions, none blocked
        // (the program's handlers, e.g. a reboot on SIGTERM, are not the
        // command's).
        for (int sig = 1; sig < NSIG; sig++)
            if (sig != SIGKILL && sig != SIGSTOP)
                signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::string how;
        int code = interpret(line, &how);
        fflush(stdout);
        trace("-", "popen", "\"" + escape(line) + "\"",
              std::to_string(code) + (how.empty() ? "" : " " + how));
        _exit(code & 0xff);
    }
    ::close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    if (!f) {
        int e = errno;
        ::close(fds[0]);
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = e;
        return nullptr;
    }
    (*g_pipes)[f] = pid;
    return f;
}

int board_pkill(FILE *f, int sig)
{
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> g(g_pipes_mu);
        auto it = f ? g_pipes->find(f) : g_pipes->end();
        if (it != g_pipes->end())
            pid = it->second;
    }
    if (pid < 0) {
        errno = EINVAL;
        return -1;
    }
    int r = kill(pid, sig);
    trace("-", "pkill", std::to_string(sig) + (sig > 0 && sig < NSIG ? std::string(" ") + sigabbrev_np(sig) : ""),
          r == 0 ? "0" : errtext(errno));
    return r;
}

int board_pclose(FILE *f)
{
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> g(g_pipes_mu);
        auto it = f ? g_pipes->find(f) : g_pipes->end();
        if (it != g_pipes->end()) {
            pid = it->second;
            g_pipes->erase(it);
        }
    }
    if (pid < 0) {
        errno = ECHILD;
        return -1;
    }
    fclose(f);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int board_reboot_signal_safe(void) { return record_reboot("signal"); }

int board_settime(const struct timeval *tv)
{
    if (!tv) {
        errno = EFAULT;
        return -1;
    }
    char what[96];
    time_t sec = tv->tv_sec;
    struct tm tm{};
    gmtime_r(&sec, &tm);
    char date[48];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &tm);
    snprintf(what, sizeof what, "%lld.%06ld (%s)", (long long)tv->tv_sec, (long)tv->tv_usec, date);
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000 || tv->tv_sec < 0) {
        trace("-", "settime", what, errtext(EINVAL));
        errno = EINVAL;
        return -1;
    }
    // The board's own wall clock, for every program of the run; never the host's.
    set_wall_ns((long long)tv->tv_sec * 1000000000LL + (long long)tv->tv_usec * 1000);
    trace("-", "settime", what, "0");
    return 0;
}

}  // extern "C"
