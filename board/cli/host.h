// host.h - what the board CLI and the test fixtures do on this machine to
// run programs on the simulated board: a private System V IPC namespace,
// child processes with the board's environment, and stopping every process
// they started.  Nothing here is reached by the programs themselves.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace board::host {

// Enters a private System V IPC namespace (message queues, shared memory,
// semaphores) for the calling thread and every process it starts later:
// unshare(CLONE_NEWIPC) when permitted (root), otherwise through a new user
// namespace that maps the caller's own ids (needs a single-threaded caller).
// Returns false with the reason in *why when neither works.
bool enter_private_ipc_namespace(std::string *why);

// CLOCK_MONOTONIC in nanoseconds (the board's BOARD_T0 clock).
long long monotonic_ns();

// Makes this process the reaper of its orphaned descendants, so that
// processes that detach from their parent can still be found and stopped.
void become_subreaper();

// Process ids whose parent is `parent` (a scan of the host's process table).
std::vector<pid_t> children_of(pid_t parent);

// Stops every process this process started: SIGTERM to each process group
// in `groups` and to every child, up to grace_s seconds for them to end,
// then SIGKILL to whatever is left (including descendants that were
// reparented here); reaps them all.  Waits are bounded: returns after at
// most grace_s + 5 seconds.  Calls `reaped(pid, status)` for each child reaped.
void stop_all(const std::vector<pid_t> &groups, double grace_s,
              void (*reaped)(pid_t pid, int status, void *ctx) = nullptr, void *ctx = nullptr);

// Environment as "KEY=VALUE" strings: this process's environment with the
// entries of `set` replaced or added and the keys in `unset` removed.
std::vector<std::string> environment_with(const std::vector<std::string> &set,
                                          const std::vector<std::string> &unset = {});

// Starts argv[0] (looked up in PATH when it has no '/') in its own process
// group with an empty signal mask and default signal dispositions, in the
// host directory cwd, with the environment env.  stdin/stdout/stderr are
// the given descriptors (-1: inherited).  Returns the pid, or -1 with errno.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &cwd, int in_fd = -1, int out_fd = -1, int err_fd = -1);

}  // namespace board::host
