/*
 * The target back end of the seam: plain POSIX calls on the board itself.
 */
#define _GNU_SOURCE
#include "board.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

int board_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & O_CREAT) {
        /* The caller passes a mode only together with O_CREAT. Fetching an argument that was not
           passed is undefined, hence the test before va_arg. */
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    return open(path, flags, mode);
}

int board_close(int fd) { return close(fd); }
ssize_t board_read(int fd, void *buf, size_t count) { return read(fd, buf, count); }
ssize_t board_write(int fd, const void *buf, size_t count) { return write(fd, buf, count); }
int board_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }

void *board_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return mmap(addr, length, prot, flags, fd, offset);
}

int board_munmap(void *addr, size_t length) { return munmap(addr, length); }
int board_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms) { return poll(fds, nfds, timeout_ms); }

const char *board_path(const char *path) { return path; }

/* Returns NULL and leaves buf untouched when the path and its terminator do not fit: "/dev" needs
   a size of at least 5. */
char *board_path_r(const char *path, char *buf, size_t size)
{
    size_t n = strlen(path);
    if (n + 1 > size)
        return NULL;
    memcpy(buf, path, n + 1);
    return buf;
}

/* The recorder blocks signals for its signal thread; children start clean. */
static void child_signals_default(void)
{
    /* A blocked-signal mask survives both fork and exec, so without this reset the child could not
       be ended by a signal blocked in the parent. */
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
}

/* Returns the raw wait status, not the exit code: a child that exits with 3 gives 768 on Linux.
   The result is -1 when fork or waitpid fails. */
static int run_child(const char *file, char *const argv[], int use_path)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        child_signals_default();
        if (use_path)
            execvp(file, argv);
        else
            execv(file, argv);
        /* Reached only when exec failed. _exit skips the parent's atexit handlers and its copied,
           unflushed stdio buffers; 127 is the shell's own code for a command not found. */
        _exit(127);
    }
    int status = 0;
    /* A signal handler may interrupt the wait. Giving up then would leave the child unreaped. */
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int board_system(const char *command_line)
{
    /* Follows system(NULL), where a nonzero result says that a shell is available. */
    if (command_line == NULL)
        return 1;
    char *argv[] = {(char *)"sh", (char *)"-c", (char *)command_line, NULL};
    return run_child("/bin/sh", argv, 0);
}

/* Read pipes: "sh -c" in a child whose standard output is the pipe; the
 * child of each pipe is kept so that it can be waited for and ended. */
struct board_pipe {
    FILE *f;
    pid_t pid;
    struct board_pipe *next;
};
static struct board_pipe *s_pipes;
static pthread_mutex_t s_pipes_mu = PTHREAD_MUTEX_INITIALIZER;

FILE *board_popen(const char *command_line)
{
    if (command_line == NULL) {
        errno = EINVAL;
        return NULL;
    }
    struct board_pipe *p = malloc(sizeof *p);
    if (p == NULL)
        return NULL;
    pthread_mutex_lock(&s_pipes_mu);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        int e = errno;
        pthread_mutex_unlock(&s_pipes_mu);
        free(p);
        errno = e;
        return NULL;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        pthread_mutex_unlock(&s_pipes_mu);
        free(p);
        errno = e;
        return NULL;
    }
    if (pid == 0) {
        child_signals_default();
        dup2(fds[1], 1);   /* dup2 clears close-on-exec on descriptor 1 */
        execl("/bin/sh", "sh", "-c", command_line, (char *)NULL);
        _exit(127);
    }
    close(fds[1]);
    p->f = fdopen(fds[0], "r");
    if (p->f == NULL) {
        int e = errno;
        close(fds[0]);
        kill(pid, SIGKILL);
        while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
        }
        pthread_mutex_unlock(&s_pipes_mu);
        free(p);
        errno = e;
        return NULL;
    }
    p->pid = pid;
    p->next = s_pipes;
    s_pipes = p;
    pthread_mutex_unlock(&s_pipes_mu);
    return p->f;
}

/* The pipe's record, taken out of the list when take is non-zero. */
static struct board_pipe *find_pipe(FILE *f, int take)
{
    pthread_mutex_lock(&s_pipes_mu);
    struct board_pipe **at = &s_pipes;
    while (*at != NULL && (*at)->f != f)
        at = &(*at)->next;
    struct board_pipe *p = *at;
    if (p != NULL && take)
        *at = p->next;
    pthread_mutex_unlock(&s_pipes_mu);
    return p;
}

int board_pkill(FILE *f, int sig)
{
    pthread_mutex_lock(&s_pipes_mu);
    struct board_pipe *p = s_pipes;
    while (p != NULL && p->f != f)
        p = p->next;
    pid_t pid = p != NULL ? p->pid : -1;
    pthread_mutex_unlock(&s_pipes_mu);
    if (pid < 0) {
        errno = EINVAL;
        return -1;
    }
    return kill(pid, sig);
}

int board_pclose(FILE *f)
{
    struct board_pipe *p = f != NULL ? find_pipe(f, 1) : NULL;
    if (p == NULL) {
        errno = ECHILD;
        return -1;
    }
    pid_t pid = p->pid;
    free(p);
    fclose(f);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int board_reboot_signal_safe(void)
{
    /* fork, execve and waitpid only: callable from a signal handler. */
    static char *const argv[] = {(char *)"/sbin/reboot", NULL};
    static char *const envp[] = {(char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin", NULL};
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execve(argv[0], argv, envp);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int board_exec(const char *const argv[])
{
    if (argv == NULL || argv[0] == NULL) {
        errno = EINVAL;
        return -1;
    }
    /* No shell is involved, so arguments reach the program unsplit. A name without a slash is
       looked up in PATH. */
    return run_child(argv[0], (char *const *)argv, 1);
}

int board_settime(const struct timeval *tv) { return settimeofday(tv, NULL); }

int board_clock_gettime(clockid_t clock, struct timespec *ts) { return clock_gettime(clock, ts); }
int board_gettimeofday(struct timeval *tv) { return gettimeofday(tv, NULL); }
time_t board_time(time_t *t) { return time(t); }
int board_nanosleep(const struct timespec *req, struct timespec *rem) { return nanosleep(req, rem); }
int board_usleep(unsigned long usec) { return usleep((useconds_t)usec); }
unsigned board_sleep(unsigned sec) { return sleep(sec); }

int board_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                         const struct timespec *deadline_mono)
{
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, deadline_mono);
}

int board_sem_timedwait(sem_t *sem, const struct timespec *deadline_mono)
{
    return sem_clockwait(sem, CLOCK_MONOTONIC, deadline_mono);
}

int board_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *deadline_mono)
{
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, deadline_mono);
}

int board_sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *timeout)
{
    return sigtimedwait(set, info, timeout);
}

unsigned board_alarm(unsigned sec) { return alarm(sec); }

int board_thread_timedjoin(pthread_t thread, void **result, const struct timespec *deadline_mono)
{
    return pthread_clockjoin_np(thread, result, CLOCK_MONOTONIC, deadline_mono);
}

int board_timerfd_create(int clock, int flags) { return timerfd_create(clock, flags); }
int board_timerfd_settime(int fd, int flags, const struct itimerspec *value,
                          struct itimerspec *old_value)
{
    return timerfd_settime(fd, flags, value, old_value);
}

int board_socket(int domain, int type, int protocol) { return socket(domain, type, protocol); }
int board_if_index(int fd, struct ifreq *ifr) { return ioctl(fd, SIOCGIFINDEX, ifr); }
ssize_t board_sendto(int fd, const void *buf, size_t len, int flags,
                     const struct sockaddr *to, unsigned int tolen)
{
    return sendto(fd, buf, len, flags, to, (socklen_t)tolen);
}

int board_isatty(int fd) { return isatty(fd); }
int board_tcgetattr(int fd, struct termios *t) { return tcgetattr(fd, t); }
int board_tcsetattr(int fd, int actions, const struct termios *t) { return tcsetattr(fd, actions, t); }
int board_tcflush(int fd, int queue) { return tcflush(fd, queue); }
int board_tcdrain(int fd) { return tcdrain(fd); }
