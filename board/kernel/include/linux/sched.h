/*
 * Declares the task record and the calls by which a thread sleeps, is woken or gives up the
 * processor.
 */
#ifndef _KSTANDIN_LINUX_SCHED_H
#define _KSTANDIN_LINUX_SCHED_H

#include "../linux/types.h"
#include "../linux/jiffies.h"

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_COMM_LEN 16
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))

struct task_struct {
    int pid;
    long state;
    char comm[TASK_COMM_LEN];
    void *kstandin;             /* the stand-in's thread record */
};

#ifdef __cplusplus
extern "C" {
#endif
struct task_struct *kstandin_current(void);
int wake_up_process(struct task_struct *p);
void schedule(void);
/* The timeout is in jiffies, so 50 is half a second; the result is the time left, 0 if it ran out. */
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void yield(void);
int kstandin_cond_resched(void);
#ifdef __cplusplus
}
#endif

#ifndef __cplusplus
#define current (kstandin_current())
#define set_current_state(s) (current->state = (s))
#define __set_current_state(s) (current->state = (s))
#endif
#define cond_resched() kstandin_cond_resched()
/* No signal ever shows as pending, so a loop testing this needs another way out. */
#define signal_pending(p) 0

#endif
