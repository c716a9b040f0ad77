// standin.h - what tests and the board's glue see of the kernel stand-in.
//
// The kernel stand-in runs a kernel module's C code unchanged in the
// program: kernel threads are named threads, timers run on a timer thread
// in softirq context, the printk log is a ring, device numbers, classes,
// misc devices and proc entries become nodes of the simulated board when
// the module registers them.  Sleeping in atomic context (under a spinlock,
// in a frame hook, in a timer) is reported as a violation that tests check.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kstandin {

// ---- the printk log
struct LogLine {
    int level = 4;             // 0..7; 4 (warning) when the text gave none
    std::string text;          // without the level prefix and the newline
};
std::string log_text();                      // everything since the last clear
std::vector<LogLine> log_lines();
void log_clear();
bool log_contains(const std::string &text);
// Waits (bounded) until the log holds text; returns whether it does.
bool wait_for_log(const std::string &text, double timeout_s);
// Number of times text occurs in the log.
int log_count(const std::string &text);

// ---- context checks
// One entry per "sleeping in atomic context", lock misuse or left-over
// registration found; tests expect none.
std::vector<std::string> violations();
void clear_violations();

// ---- fault injection: the next `times` calls of a point fail.
// Points: "register_chrdev", "class_create", "device_create",
// "create_proc_entry", "misc_register", "kthread_create" (or
// "kthread_create:NAME"), "kmalloc", "ioremap", "remap_pfn_range",
// "pmap_get_info" (or "pmap_get_info:NAME"), "scaler_open", "grp_open".
void fail_next(const std::string &point, int times = 1);
void clear_failures();

// ---- time: jiffies at HZ 100.  advance_jiffies moves the timer clock on
// (pending timers whose time has come run at once).
unsigned long jiffies();
void advance_jiffies(unsigned long n);

// ---- what is registered
int proc_mode(const std::string &name);                 // "/proc/NAME"; -1 if none
bool chrdev_registered(unsigned major, const std::string &name);
// "M:m" of a /dev node made by device_create or misc_register, or "".
std::string node_devt(const std::string &dev_path);
std::string modinfo(const std::string &module, const std::string &tag);
std::vector<std::string> running_kthreads();            // their names

// ---- trace decoding for a character major (board trace lines).
struct RequestDecoder {
    std::function<std::string(unsigned long request)> name;
    // arg is a user pointer: read it only with read_user().
    std::function<std::string(unsigned long request, const void *arg)> describe;
};
void set_request_decoder(unsigned major, RequestDecoder d);
// Copies n bytes from a user address; false when it cannot be read.
bool read_user(const void *addr, void *out, size_t n);

}  // namespace kstandin
