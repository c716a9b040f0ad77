/*
 * Counts time at 100 ticks a second, so one jiffy is 10 ms.
 */
#ifndef _KSTANDIN_LINUX_JIFFIES_H
#define _KSTANDIN_LINUX_JIFFIES_H

#include "../linux/types.h"

#define HZ 100

#ifdef __cplusplus
extern "C" {
#endif
unsigned long kstandin_jiffies(void);
unsigned long msecs_to_jiffies(unsigned int m);
unsigned int jiffies_to_msecs(unsigned long j);
#ifdef __cplusplus
}
#endif

#ifndef __cplusplus
#define jiffies (kstandin_jiffies())
#endif

/* The signed difference survives a wrap: for a = 5 and b = ULONG_MAX - 4 it is -10, so a is later. */
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

#endif
