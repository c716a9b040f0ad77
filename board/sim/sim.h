// sim.h - the simulated board's core, as the device models see it.
//
// A device model registers its nodes when its driver is loaded (insmod) and
// answers the seam's calls on them.  Everything here is in-process: each
// program that loads a driver has its own instance of the device; state two
// programs share lives in files under the board root.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace board::sim {

// ---------------------------------------------------------------- the root
// The board root ($BOARD_ROOT); "/" maps to it.  Without BOARD_ROOT the
// simulated board refuses every absolute path (nothing may reach the host).
const std::string &root();
// Host path of an absolute board path; relative paths are returned unchanged.
std::string host_path(const std::string &board_path);
// Seconds of the board's monotonic clock since the board was started
// ($BOARD_T0): at rate R, R seconds pass for each second of the host.
double now_s();
// Reads BOARD_ROOT, BOARD_T0, BOARD_RATE, BOARD_TRACE and BOARD_SCENARIO
// again (tests that lay a new root in the same process).  Read once,
// lazily, otherwise.
void reload_environment();
// How many times the environment was read (the clock maps its file again).
unsigned environment_generation();

// ---------------------------------------------------------------- the board clock
// One clock per run (board/sim/clock.cpp).  Its monotonic clock starts at
// the host's CLOCK_MONOTONIC at $BOARD_T0 and runs $BOARD_RATE times as
// fast as the host's (rate 1 by default):
//     board = T0 + (host - T0) * rate
// The wall clock is the monotonic clock plus an offset that every program
// of the run shares through "/board/clock" under the root; board_settime,
// "hwclock -s" and scenario "clock" lines move it.  The host's clock is
// never set.  Device models pace themselves on this clock: they convert
// board spans and deadlines to host ones with host_span and host_time.
long long t0_ns();                 // $BOARD_T0 (host CLOCK_MONOTONIC ns)
double rate();                     // $BOARD_RATE
long long host_mono_ns();          // the host's CLOCK_MONOTONIC
long long mono_ns();               // the board's CLOCK_MONOTONIC
long long wall_ns();               // the board's CLOCK_REALTIME
// Sets the wall clock for every program of the run (not traced: callers
// trace).  Counts as a set for cancel-on-set timers.
void set_wall_ns(long long wall);
// How often the wall clock was set in this run.
unsigned clock_sets();
// The battery-backed clock ("hwclock"): read, and written from the wall clock.
long long rtc_ns();
void set_rtc_ns(long long rtc);
// Lays the run's clock file anew under host_root for a run that starts at
// t0 with this rate and scenario ($BOARD_SCENARIO's file, or ""): the board
// CLI and the fixtures call it before they start programs.
void lay_clock(const std::string &host_root, long long t0, double rate, const std::string &scenario_file);

// The host span of a board span, and the host time (steady_clock) at which
// the board's monotonic clock reads board_mono.
std::chrono::steady_clock::duration host_span_ns(long long board_ns);
template <class Rep, class Period>
std::chrono::steady_clock::duration host_span(std::chrono::duration<Rep, Period> d)
{
    return host_span_ns((long long)std::chrono::duration_cast<std::chrono::duration<double, std::nano>>(d).count());
}
std::chrono::steady_clock::time_point host_time(long long board_mono);
// Sleeps for a board span.
void sleep_ns(long long board_ns);
template <class Rep, class Period>
void sleep_for(std::chrono::duration<Rep, Period> d)
{
    sleep_ns((long long)std::chrono::duration_cast<std::chrono::duration<double, std::nano>>(d).count());
}

// Board timers (board_timerfd_*): read and close of their descriptors.
// timer_read returns false when fd is not a board timer.
bool timer_read(int fd, void *buf, size_t n, ssize_t *result);
void timer_forget(int fd);

// ---------------------------------------------------------------- devices
// One open file description on a simulated node.  Return -errno on failure.
class Device {
public:
    virtual ~Device() = default;
    virtual ssize_t read(void *buf, size_t n);
    virtual ssize_t write(const void *buf, size_t n);
    virtual int ioctl(unsigned long request, void *arg);
    // Return nullptr (and set *err) on failure.
    virtual void *mmap(size_t length, int prot, int flags, off_t offset, int *err);
    virtual int munmap(void *addr, size_t length);
    // Ready events now (POLLIN, POLLOUT ...); board_poll waits by polling again.
    virtual short poll(short events);
    // True when the device calls poll_changed() whenever its readiness may
    // change: board_poll then sleeps until such a call (or a bounded slice)
    // instead of polling again every 2 ms.
    virtual bool poll_wakes() const { return false; }
    // For the trace: a request's name and its argument decoded, if known.
    virtual std::string request_name(unsigned long request);
    virtual std::string describe_arg(unsigned long request, const void *arg);
};

// A device's readiness may have changed: wakes every board_poll waiting on
// devices whose poll_wakes() is true.  Cheap; callable under a device's lock.
void poll_changed();

// Opens a new Device for a node; flags are the open flags.  Return nullptr
// and set *err (an errno value) to refuse.
using OpenFn = std::function<std::unique_ptr<Device>(int flags, int *err)>;
void add_node(const std::string &path, OpenFn open);
void remove_node(const std::string &path);
bool has_node(const std::string &path);
// The device behind a descriptor of this process (kept alive while the
// result is held), or nullptr for a descriptor that is not a device node's.
std::shared_ptr<Device> device_of(int fd);

// A request on a descriptor of a directory (the card's FAT-driver requests
// on "/mnt/SD0").  Return >= 0 or -errno.  Several handlers may serve one
// directory (each its own requests): they are asked in the order they were
// added, and a handler answers -ENOTTY for a request that is not its own.
// name, when given, names a request for the trace ("" when not its own).
using DirIoctlFn = std::function<int(unsigned long request, void *arg)>;
using DirRequestNameFn = std::function<std::string(unsigned long request)>;
void add_dir_ioctl(const std::string &dir, DirIoctlFn fn, DirRequestNameFn name = {});
// Removes every handler of the directory.
void remove_dir_ioctl(const std::string &dir);

// A live node in /sys or /proc: its text is made by code when it is opened
// or read (board_open/board_read, "cat"), and writes ("echo V > PATH",
// board_write) reach the handler.  A write handler returns 0 or -errno.
// A live node exists only in the process that registered it (like devices
// and loaded drivers); other programs see the plain node file under the
// root, if one was laid.
struct LiveNode {
    std::function<std::string()> read;
    std::function<int(const std::string &text)> write;
    // Optional: asked before every open (at_open true) and every read of the
    // node; an errno value refuses that call (ENOENT at open: the node is not
    // there), 0 lets it pass.  Device models inject failures with it.
    std::function<int(bool at_open)> fault = nullptr;
};
void add_live_node(const std::string &path, LiveNode node);
void remove_live_node(const std::string &path);

// ---------------------------------------------------------------- drivers
// A kernel module: loaded by "insmod /PATH/NAME.ko params" when the module
// file exists under the root.  load returns 0 or -errno.
struct Driver {
    std::string name;                                   // "vpu_encoder.ko"
    std::function<int(const std::string &params)> load; // params as written, e.g. " cvbs_gui=1"
    std::function<void()> unload;
};
void register_driver(Driver driver);
// The name the kernel lists a module under when it is not the file's name
// without ".ko" ("TCC8920_ndd.ko" is listed as "tcc_ndd"): lsmod,
// "/proc/modules" and rmmod use it.
void register_module_name(const std::string &file, const std::string &module);
bool driver_loaded(const std::string &name);
std::vector<std::string> loaded_drivers();
// Unload every loaded driver (program end, test tear-down).
void unload_all_drivers();

// ---------------------------------------------------------------- commands
// A command of the interpreter, by its program name ("amixer", "/bin/sync").
// argv[0] is the name as written.  Returns an exit code (0..255).
// background is true for "CMD &": the handler starts its effect and returns.
struct CommandCall {
    std::vector<std::string> argv;
    std::string line;        // the whole command line as given
    bool background = false;
};
using CommandFn = std::function<int(const CommandCall &call)>;
void register_command(const std::string &name, CommandFn fn);
// Runs one command line as board_system() does (without its trace line);
// *how tells why a line was refused.  Returns the exit code.
int interpret(const std::string &line, std::string *how);

// ---------------------------------------------------------------- processes
// The board's process list, its kernel's /proc in small: ROOT/proc/PID/cmdline
// (each word ended by a NUL byte) for every program a runner (`board run`,
// the test fixture) started on the root, removed when it is reaped.  "ps"
// lists these, never the host's processes.  host_root is a host path.
void record_process(const std::string &host_root, pid_t pid, const std::vector<std::string> &argv);
void forget_process(const std::string &host_root, pid_t pid);

// ---------------------------------------------------------------- reboot
// Records a reboot ("/sbin/reboot", the seam's signal-safe form): a line
// "TIME\tPROGRAM\tHOW" appended to ROOT/board/power/reboot, which the
// board's runners (`board run`, the test fixtures) watch: they end every
// program of the run when it appears.  Async-signal-safe.  0 or -1.
int record_reboot(const char *how);
// The board path of that record.
inline const char *reboot_record_path() { return "/board/power/reboot"; }

// ---------------------------------------------------------------- board init
// A step of "board init": lays what a device model needs under a fresh root
// (its configuration, its nodes).  lay_root() lays the core layout first,
// then runs every registered step in name order.  host_root is a host path.
using LayoutFn = std::function<void(const std::string &host_root)>;
void register_layout_step(const std::string &name, LayoutFn fn);
void lay_root(const std::string &host_root);
// The kernel module files laid in /nand1/driver_files, in load order.
const std::vector<std::string> &core_module_files();

// ---------------------------------------------------------------- trace
// One line per board call:
//   TIME \t PROGRAM \t NODE \t REQUEST \t ARGUMENT \t RESULT
// TIME is now_s() with microseconds; REQUEST is e.g. "open", "ioctl 31 VPU_ENC_START",
// "system", "insmod"; ARGUMENT is a decoded text with C escapes.
// Each line is one O_APPEND write to $BOARD_TRACE (default ROOT/trace.log),
// so that several programs share the file.  BOARD_TRACE=off disables it.
void trace(const std::string &node, const std::string &request, const std::string &argument,
           const std::string &result);
// C-style escape of bytes for the trace ("\n", "\t", "\\", "\x01").
std::string escape(const std::string &bytes);
std::string hex_bytes(const void *data, size_t n);

struct TraceLine {
    double time = 0;
    std::string program, node, request, argument, result;
};
std::vector<TraceLine> read_trace(const std::string &file);

// ---------------------------------------------------------------- device CPU
// With BOARD_SEAM_CPU set, counts the calling thread's CPU time from its
// construction to its end as time spent inside the simulated devices (the
// seam's device calls, and board code the programs reach otherwise, such as
// the card's room check on their writes); a scope inside another one is
// counted by the outer.
struct SeamCpuSlot;
class SeamCpu {
public:
    SeamCpu();
    ~SeamCpu();
    SeamCpu(const SeamCpu &) = delete;
    SeamCpu &operator=(const SeamCpu &) = delete;

private:
    SeamCpuSlot *slot_ = nullptr;
    timespec t0_{};
};

// ---------------------------------------------------------------- static registration
struct Registrar {
    explicit Registrar(const std::function<void()> &fn) { fn(); }
};

}  // namespace board::sim

#define BOARD_SIM_CAT2(a, b) a##b
#define BOARD_SIM_CAT(a, b) BOARD_SIM_CAT2(a, b)
// Runs code at program start (driver and command registration).
#define BOARD_SIM_REGISTER(...) \
    static ::board::sim::Registrar BOARD_SIM_CAT(board_sim_registrar_, __LINE__)([] { __VA_ARGS__; })
