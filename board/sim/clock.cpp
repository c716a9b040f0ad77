// The board's clocks on the simulated board.  For now they are the host's
// clocks at rate 1 (the wall clock is not moved by board_settime yet).  The
// terminal calls live with the serial ports (board/sim/serial).
#include "board.h"

#include <cerrno>
#include <sys/timerfd.h>
#include <unistd.h>

extern "C" {

int board_clock_gettime(clockid_t clock, struct timespec *ts) { return clock_gettime(clock, ts); }
int board_gettimeofday(struct timeval *tv) { return gettimeofday(tv, nullptr); }
time_t board_time(time_t *t) { return time(t); }
int board_nanosleep(const struct timespec *req, struct timespec *rem) { return nanosleep(req, rem); }
int board_usleep(unsigned long usec) { return usleep((useconds_t)usec); }
unsigned board_sleep(unsigned sec) { return sleep(sec); }

int board_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline_mono)
{
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, deadline_mono);
}

int board_sem_timedwait(sem_t *sem, const struct timespec *deadline_mono)
{
    return sem_clockwait(sem, CLOCK_MONOTONIC, deadline_mono);
}

int board_timerfd_create(int clock, int flags) { return timerfd_create(clock, flags); }
int board_timerfd_settime(int fd, int flags, const struct itimerspec *value, struct itimerspec *old_value)
{
    return timerfd_settime(fd, flags, value, old_value);
}

}  // extern "C"
