#ifndef _KSTANDIN_LINUX_KTHREAD_H
#define _KSTANDIN_LINUX_KTHREAD_H

#include "../linux/err.h"
#include "../linux/sched.h"

#ifdef __cplusplus
extern "C" {
#endif
/* A kernel thread, created stopped; its name is the thread's name. */
struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt, ...)
    __attribute__((format(printf, 3, 4)));
int kthread_stop(struct task_struct *k);
int kthread_should_stop(void);
#ifdef __cplusplus
}
#endif

#define kthread_run(threadfn, data, namefmt, ...)                                   \
    ({                                                                               \
        struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
        if (!IS_ERR(__k))                                                            \
            wake_up_process(__k);                                                    \
        __k;                                                                         \
    })

#endif
