#ifndef _KSTANDIN_LINUX_DELAY_H
#define _KSTANDIN_LINUX_DELAY_H

#ifdef __cplusplus
extern "C" {
#endif
/* Sleeps (not in atomic context): the asked time at least. */
void kstandin_msleep(unsigned int msecs, const char *file, int line);
unsigned long kstandin_msleep_interruptible(unsigned int msecs, const char *file, int line);
/* Busy waits: allowed anywhere. */
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);
#ifdef __cplusplus
}
#endif

#define msleep(ms) kstandin_msleep(ms, __FILE__, __LINE__)
#define msleep_interruptible(ms) kstandin_msleep_interruptible(ms, __FILE__, __LINE__)
#define ssleep(s) msleep((s) * 1000)

#endif
