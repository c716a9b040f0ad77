// internal.h - shared inside the kernel stand-in's implementation.
// The C library and C++ headers come first; the kernel headers after them
// (their macros must not reach the library's headers).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim.h"
#include "soc.h"
#include "standin.h"

extern "C" {
#include "../include/linux/types.h"
#include "../include/linux/kernel.h"
#include "../include/linux/module.h"
#include "../include/linux/fs.h"
#include "../include/linux/cdev.h"
#include "../include/linux/device.h"
#include "../include/linux/proc_fs.h"
#include "../include/linux/miscdevice.h"
#include "../include/linux/sched.h"
#include "../include/linux/kthread.h"
#include "../include/linux/timer.h"
#include "../include/linux/jiffies.h"
#include "../include/linux/delay.h"
#include "../include/linux/spinlock.h"
#include "../include/linux/mutex.h"
#include "../include/linux/uaccess.h"
#include "../include/linux/mm.h"
#include "../include/linux/io.h"
#include "../include/linux/slab.h"
#include "../include/linux/vmalloc.h"
#include "../include/linux/hardirq.h"
#include "../include/linux/irqflags.h"
#include "../include/soc/pmap.h"
#include "../include/soc/scaler.h"
#include "../include/soc/g2d.h"
#include "../include/soc/vioc.h"
}

#undef might_sleep
#undef msleep
#undef msleep_interruptible
#undef mutex_lock
#undef mutex_lock_interruptible
#undef mutex_init
#undef spin_lock_init
#undef copy_to_user
#undef copy_from_user
#undef cond_resched

namespace kstandin::impl {

// Appends to the printk log (text may hold a "<N>" level prefix).
void log_write(const std::string &text);
// A violation: logged (level 3), printed to standard error, counted.
void violation(const std::string &what);
std::string thread_name();
// Registrations left behind: checked after a failed load and after exit.
std::vector<std::string> fs_leftovers();
std::vector<std::string> sched_leftovers();
// Thread context of the calling thread.
struct Context {
    int preempt = 0;                    // spinlocks held
    int irq_off = 0;                    // interrupts disabled (depth)
    int softirq = 0;                    // running a timer
    std::vector<const char *> held;     // names of the spinlocks held
};
Context &context();

}  // namespace kstandin::impl
