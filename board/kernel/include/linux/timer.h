#ifndef _KSTANDIN_LINUX_TIMER_H
#define _KSTANDIN_LINUX_TIMER_H

#include "../linux/types.h"
#include "../linux/jiffies.h"

/* A timer of this kernel: function(data) runs in softirq context at
 * expires (jiffies) on the timer thread. */
struct timer_list {
    unsigned long expires;
    void (*function)(unsigned long);
    unsigned long data;
    void *kstandin;
};

#ifdef __cplusplus
extern "C" {
#endif
void init_timer(struct timer_list *timer);
void add_timer(struct timer_list *timer);
int mod_timer(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);
int timer_pending(const struct timer_list *timer);
#ifdef __cplusplus
}
#endif

static inline void setup_timer(struct timer_list *timer, void (*function)(unsigned long), unsigned long data)
{
    init_timer(timer);
    timer->function = function;
    timer->data = data;
}

#endif
