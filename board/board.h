/*
 * board.h - the seam between the programs and the platform.
 *
 * Every program of the system reaches the board's devices, nodes, paths,
 * shell commands and clock only through these calls.  Two back ends exist:
 *
 *   target  plain POSIX calls; board_path() returns the path unchanged.
 *   sim     the simulated board: paths resolve under $BOARD_ROOT, devices are
 *           in-process models registered when their driver is loaded with
 *           "insmod", command lines are interpreted (never handed to a shell)
 *           and every call is traced.
 *
 * The calls keep the POSIX contracts: -1 with errno set on failure.
 */
#ifndef BOARD_BOARD_H
#define BOARD_BOARD_H

#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/time.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

struct itimerspec;
struct sockaddr;
struct ifreq;

#ifdef __cplusplus
extern "C" {
#endif

/* Devices and nodes ("/dev/...", "/sys/...", "/proc/...") and plain files. */
int board_open(const char *path, int flags, ...);
int board_close(int fd);
ssize_t board_read(int fd, void *buf, size_t count);
ssize_t board_write(int fd, const void *buf, size_t count);
/* Requests go as the platform defines them: a plain number and a pointer. */
int board_ioctl(int fd, unsigned long request, void *arg);
void *board_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int board_munmap(void *addr, size_t length);
int board_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms);

/*
 * The host path of an absolute board path ("/mnt/SD0/Normal", "/nand1/...").
 * Relative paths resolve against the working directory as they are.
 * The result lives in a per-thread ring of 16 buffers: copy it (or use
 * board_path_r) when it must outlive the next 16 calls on the same thread.
 */
const char *board_path(const char *path);
/* The same into a caller's buffer; returns buf, or NULL when it does not fit. */
char *board_path_r(const char *path, char *buf, size_t size);

/*
 * A shell command line ("echo 0 > /proc/sys/kernel/hung_task_timeout_secs\n",
 * "insmod /nand1/driver_files/vpu_encoder.ko", "/bin/sync", "CMD &").
 * Returns a wait status as system() does (exit code in bits 8..15), or -1.
 */
int board_system(const char *command_line);
/* A command without a shell, for command lines that carry outside data. */
int board_exec(const char *const argv[]);

/*
 * A command line's standard output on a read pipe, as popen(command_line, "r")
 * (the line as board_system takes it).  board_pclose closes the pipe, waits
 * for the command and returns its wait status as pclose does (-1 for a
 * stream that is not such a pipe); board_pkill sends a signal to the
 * command, e.g. SIGKILL to one that has overrun its time, before the close.
 * On the simulated board the line runs through the board's command
 * interpreter in a child of the program, never through a host shell.
 */
FILE *board_popen(const char *command_line);
int board_pkill(FILE *f, int sig);
int board_pclose(FILE *f);

/*
 * Reboots the board ("/sbin/reboot") from a signal handler: only
 * async-signal-safe calls.  On the simulated board the reboot is a record
 * the board's runners watch (they end every program of the run).
 * Returns 0 when the reboot was started, -1 otherwise.
 */
int board_reboot_signal_safe(void);

/* A request to set the system clock.  The simulated board never sets it. */
int board_settime(const struct timeval *tv);

/*
 * The clock.  CLOCK_REALTIME is the board's wall clock (what board_settime
 * moves), CLOCK_MONOTONIC its monotonic clock, which never jumps.  Sleeps
 * and deadlines are on the board's clocks; the timed waits take absolute
 * deadlines on CLOCK_MONOTONIC, whatever clock the condition was made with.
 */
int board_clock_gettime(clockid_t clock, struct timespec *ts);
int board_gettimeofday(struct timeval *tv);
time_t board_time(time_t *t);
int board_nanosleep(const struct timespec *req, struct timespec *rem);
int board_usleep(unsigned long usec);
unsigned board_sleep(unsigned sec);
int board_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                         const struct timespec *deadline_mono);
int board_sem_timedwait(sem_t *sem, const struct timespec *deadline_mono);
/* More timed waits (the mutex's deadline on CLOCK_MONOTONIC, the signal
 * wait's time-out a span) and the process alarm, on the board's clock. */
int board_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *deadline_mono);
int board_sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *timeout);
unsigned board_alarm(unsigned sec);
int board_thread_timedjoin(pthread_t thread, void **result, const struct timespec *deadline_mono);
/* timerfd-style timers on the board's clocks (TFD_TIMER_CANCEL_ON_SET works). */
int board_timerfd_create(int clock, int flags);
int board_timerfd_settime(int fd, int flags, const struct itimerspec *value,
                          struct itimerspec *old_value);

/*
 * Network sockets.  board_socket opens a socket as socket() does;
 * board_if_index fills ifr->ifr_ifindex for the interface ifr->ifr_name
 * (SIOCGIFINDEX on the socket); board_sendto sends as sendto() does.
 * The simulated board opens a socket other than a local (AF_UNIX) one only
 * inside the network namespace that "board run --net" made for the run;
 * anywhere else the call fails with EPERM and says why on standard error.
 */
int board_socket(int domain, int type, int protocol);
int board_if_index(int fd, struct ifreq *ifr);
ssize_t board_sendto(int fd, const void *buf, size_t len, int flags,
                     const struct sockaddr *to, unsigned int tolen);

/* Terminals (serial ports opened with board_open). */
int board_isatty(int fd);
int board_tcgetattr(int fd, struct termios *t);
int board_tcsetattr(int fd, int actions, const struct termios *t);
int board_tcflush(int fd, int queue);
int board_tcdrain(int fd);

#ifdef __cplusplus
}
#endif

#endif /* BOARD_BOARD_H */
