// board_testing.h - test helpers for the simulated board.
//
//   ScratchRoot      a fresh, empty board root for a unit test
//   enter_private_ipc_namespace()
//                    for unit tests that use System V queues or shared memory
//   BoardSystem      a freshly laid board root, a private IPC namespace, and
//                    whole programs started on it (output captured, bounded
//                    waits, everything stopped at the end)
//
// board_system_test.h has the GoogleTest fixture over BoardSystem.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

namespace board::testing {

// A fresh, empty board root for one test: a new folder under $TMPDIR,
// BOARD_ROOT and BOARD_TRACE pointed at it and the board's environment
// read again.  The folder is removed at destruction unless KEEP_BOARD_ROOT
// is set.
class ScratchRoot {
public:
    ScratchRoot();
    ~ScratchRoot();
    ScratchRoot(const ScratchRoot &) = delete;
    ScratchRoot &operator=(const ScratchRoot &) = delete;

    const std::string &dir() const { return dir_; }
    // Host path of a board path under this root.
    std::string host(const std::string &board_path) const;
    // Writes a file (parents created) at a board path.
    void write_file(const std::string &board_path, const std::string &text) const;
    std::string read_file(const std::string &board_path) const;
    bool exists(const std::string &board_path) const;
    std::vector<board::sim::TraceLine> trace() const;
    std::string trace_file() const { return dir_ + "/trace.log"; }

private:
    std::string dir_;
    pid_t owner_ = 0;   // the process that made it (and removes it)
};

// Puts the calling thread, and every process it starts afterwards, into a
// private System V IPC namespace, so that the fixed queue and segment keys
// (4753, 1577, ...) of one test never meet another test's.  Call it first
// in the test, before threads are started.  Returns false (reason in *why)
// when this machine does not permit it: skip the test then, e.g.
//     BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
bool enter_private_ipc_namespace(std::string *why = nullptr);

#define BOARD_TESTING_PRIVATE_IPC_OR_SKIP()                                      \
    do {                                                                         \
        std::string board_testing_why_;                                          \
        if (!::board::testing::enter_private_ipc_namespace(&board_testing_why_)) \
            GTEST_SKIP() << board_testing_why_;                                  \
    } while (0)

// The path of the built "board" CLI.
std::string board_cli();

// A host tool (ffprobe, ffmpeg, djpeg, sox, ...) run without a shell, its
// standard input /dev/null: its exit status (-1 when it could not run or a
// signal ended it) and what it wrote.  Standard error goes with standard
// output when merge_stderr is set.
struct HostRun {
    int status = -1;
    std::string out;
    std::string err;
};
HostRun run_host(const std::vector<std::string> &argv, bool merge_stderr = false);

// The seed of a test's random choices: MOBREC_TEST_SEED from the
// environment when set (to repeat a run), else a fresh one.  Tests show it
// with SCOPED_TRACE, so a failure names the seed that repeats it.
unsigned test_seed();

// Polls pred every poll_ms until it holds (true) or timeout_s passes (false).
bool wait_until(const std::function<bool()> &pred, double timeout_s, int poll_ms = 20);

// The exit status in a wait status (wait_exit, stop); -1 when there is none
// (the program did not end, or a signal ended it).
inline int exit_code(std::optional<int> wait_status)
{
    return wait_status && WIFEXITED(*wait_status) ? WEXITSTATUS(*wait_status) : -1;
}

// Where a line of a program's output went.
enum class Stream { out, err, any };

// A whole program started by BoardSystem.
class Program {
public:
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    pid_t pid() const { return pid_; }
    const std::string &name() const { return name_; }
    // Everything the program wrote so far.
    std::string out() const;
    std::string err() const;
    // Waits until a line containing `text` has been written (the line need
    // not be finished: waiting stops at the text); false after timeout_s.
    bool wait_for_line(const std::string &text, double timeout_s, Stream s = Stream::out);
    // Waits until pred(all output so far) holds; false after timeout_s.
    bool wait_for_output(const std::function<bool(const std::string &)> &pred, double timeout_s,
                         Stream s = Stream::out);
    // Waits for the program to end: its wait status, or nothing after timeout_s.
    std::optional<int> wait_exit(double timeout_s);
    bool running();
    void signal(int sig);
    // SIGTERM to the program's process group, up to grace_s for it to end,
    // then SIGKILL.  Returns the wait status.
    int stop(double grace_s = 10);
    // Its standard input (when started with stdin_pipe).
    bool write_stdin(const std::string &text);
    void close_stdin();

private:
    friend class BoardSystem;
    Program() = default;
    void reader();
    bool reap(int options);

    std::string name_;
    std::string board_root_;   // where the board lists the program
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1, wake_fd_[2] = {-1, -1};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
    bool eof_ = false;
    bool echo_ = false;
    std::optional<int> status_;
    std::thread thread_;
};

struct ProgramOptions {
    std::vector<std::string> env;   // extra "KEY=VALUE" entries
    std::string cwd = "/";          // working directory, a board path
    bool stdin_pipe = false;        // standard input from write_stdin(); else /dev/null
    bool echo = false;              // also copy its output to the test's stderr
};

// A freshly laid board root (lay_root: the core layout and every device
// model's step) with the test process in a private IPC namespace, and the
// board's environment (BOARD_ROOT, BOARD_T0, BOARD_TRACE, BOARD_SCENARIO)
// set in the test process too, so that the test can use the seam, the
// queues and the trace alongside the programs it starts; they share one
// board clock (the run's).  Programs start with TZ=UTC (or the scenario's
// clock tz=ZONE), the working directory at the root and their output captured.
// At destruction every program (and what it started) is stopped.
// Output is also echoed to stderr when BOARD_TESTING_ECHO is set.
class BoardSystem {
public:
    BoardSystem();
    ~BoardSystem();
    BoardSystem(const BoardSystem &) = delete;
    BoardSystem &operator=(const BoardSystem &) = delete;

    // False when the private IPC namespace is not permitted here (why()).
    bool ready() const { return ready_; }
    const std::string &why() const { return why_; }

    ScratchRoot &root() { return root_; }
    const std::string &dir() const { return root_.dir(); }
    // Writes the scenario (scenario.h format) for programs started from now on,
    // and lays the run's clock anew from it (a start date of its "clock" line).
    void set_scenario(const std::string &text);
    // Runs the board's clock (and so every program and device of the board)
    // rate times as fast as the host's; call before starting programs.
    void set_rate(double rate);
    double rate() const { return rate_; }

    Program &start(const std::vector<std::string> &argv, const ProgramOptions &opt = {});
    std::vector<board::sim::TraceLine> trace() const { return root_.trace(); }
    // Waits until some trace line satisfies pred; false after timeout_s.
    bool wait_for_trace(const std::function<bool(const board::sim::TraceLine &)> &pred, double timeout_s);
    // Stops every program and reaps whatever they left behind.
    void stop_all(double grace_s = 10);
    // The programs' output tails and the trace's last lines (for a failure).
    std::string report() const;

    // Reboots: "/sbin/reboot" (or the seam's signal-safe form) records one
    // line "TIME\tPROGRAM\tHOW" (HOW: "command" or "signal"); the board
    // then ends every program of the run at once (SIGKILL, as the power
    // going down), so a rebooted program's status is SIGKILL with a record
    // here, a crashed one's is its own signal without one.
    std::vector<std::string> reboots() const;
    bool wait_for_reboot(double timeout_s);

private:
    void watch_reboots();
    std::mutex groups_mu_;
    std::vector<pid_t> groups_;
    std::atomic<bool> quit_watch_{false};
    std::atomic<int> reboots_seen_{0};
    std::thread watcher_;
    ScratchRoot root_;
    bool ready_ = false;
    std::string why_;
    long long t0_ = 0;
    double rate_ = 1;
    std::string zone_ = "UTC";
    std::vector<std::unique_ptr<Program>> programs_;
    void lay_clock();
};

}  // namespace board::testing
