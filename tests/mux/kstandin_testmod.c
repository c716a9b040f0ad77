/*
 * kstandin_testmod.c - a small kernel module for the stand-in's own tests:
 * code that sleeps where it must not, user copies, a timer and a thread.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/delay.h>
#include <linux/uaccess.h>
#include <linux/timer.h>
#include <linux/kthread.h>
#include <linux/jiffies.h>
#include <linux/hardirq.h>
#include <linux/atomic.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("stand-in test module");

/* Mode 0644 publishes param_n in sysfs, readable by all and writable by root, so testmod_param can
   return a value changed after load; mode 0 on hidden creates no sysfs entry. */
static int param_n = 7;
module_param(param_n, int, 0644);
static int hidden = 1;
module_param(hidden, int, 0);

static DEFINE_SPINLOCK(tm_lock);
static DEFINE_MUTEX(tm_mutex);
static struct timer_list tm_timer;
static atomic_t tm_fired = ATOMIC_INIT(0);
static int tm_sleep, tm_ctx;

int testmod_param(void) { return param_n; }

void testmod_sleep_under_spinlock(void)
{
    /* Holding the spinlock makes the context atomic, so msleep is reached where scheduling is not
       allowed. */
    spin_lock(&tm_lock);
    msleep(1);
    spin_unlock(&tm_lock);
}

void testmod_mutex_under_irqsave(void)
{
    unsigned long flags;

    /* Interrupts are off as well here; mutex_lock counts as a sleeping call even when the mutex is
       free. */
    spin_lock_irqsave(&tm_lock, flags);
    mutex_lock(&tm_mutex);
    mutex_unlock(&tm_mutex);
    spin_unlock_irqrestore(&tm_lock, flags);
}

void testmod_clean(void)
{
    /* The spinlock is released before the mutex is taken, so both sleeping calls run in a context
       that may schedule. */
    spin_lock(&tm_lock);
    spin_unlock(&tm_lock);
    mutex_lock(&tm_mutex);
    msleep(1);
    mutex_unlock(&tm_mutex);
}

void testmod_hook(const void *unit)
{
    msleep(1);
}

unsigned long testmod_copy_to(void __user *to, unsigned long n)
{
    static const char text[16] = "kernel text";

    /* Returns the number of bytes not copied, so 0 means success; the array is zero-filled after
       its 11 letters. */
    return copy_to_user(to, text, n);
}

unsigned long testmod_copy_from(char *out, const void __user *from, unsigned long n)
{
    return copy_from_user(out, from, n);
}

int testmod_get_user(const int __user *p, int *out)
{
    return get_user(*out, p);
}

static void tm_fn(unsigned long data)
{
    /* Timer callbacks run in softirq context, so this stores a non-zero value. */
    tm_ctx = in_interrupt();
    atomic_inc(&tm_fired);
    if (tm_sleep)
        msleep(1);
}

void testmod_arm_timer(unsigned long delay, int sleep)
{
    /* Set before the timer is armed, because tm_fn may read it as soon as the delay, counted in
       jiffies, runs out. */
    tm_sleep = sleep;
    setup_timer(&tm_timer, tm_fn, 0);
    mod_timer(&tm_timer, jiffies + delay);
}

int testmod_timer_fired(void) { return atomic_read(&tm_fired); }
int testmod_timer_context(void) { return tm_ctx; }
void testmod_del_timer(void) { del_timer_sync(&tm_timer); }

static int tm_thread(void *data)
{
    while (!kthread_should_stop())
        msleep(2);
    /* This value becomes the result of kthread_stop in testmod_stop_thread. */
    return 42;
}

struct task_struct *testmod_start_thread(void)
{
    return kthread_run(tm_thread, NULL, "tm_worker%d", 3);
}

int testmod_stop_thread(struct task_struct *t) { return kthread_stop(t); }
unsigned long testmod_jiffies(void) { return jiffies; }

static int __init tm_init(void)
{
    atomic_set(&tm_fired, 0);
    return 0;
}

static void __exit tm_exit(void)
{
}

module_init(tm_init);
module_exit(tm_exit);
