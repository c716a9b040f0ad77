/*
 * sig - turns a crash or a termination request into a backtrace (on the
 * console and in a crash log on the card) and an orderly close through the
 * clean-up function given to OpenSignalHandler.
 *
 * SIGINT, SIGTERM and SIGQUIT are blocked in the thread that calls
 * sig_setup (and so in every thread it starts afterwards: call it before
 * any other thread exists) and taken by a signal thread, which runs the
 * handler and the clean-up as ordinary code.  SIGSEGV, SIGBUS, SIGFPE and
 * SIGABRT run the handler on the thread that took them, with every other
 * signal blocked and an alarm() guard armed, so that a clean-up that hangs
 * (a lock held by the crashed thread) still ends the process.
 */
#ifndef SYSTEM_SIG_H
#define SYSTEM_SIG_H

#include <stdio.h>

/* The clean-up function; it ends the process. */
typedef void (*SignalHandlerCallBack)(void);

/* Seconds a clean-up after SIGSEGV, SIGBUS, SIGFPE or SIGABRT may take
 * before the alarm ends the process. */
#define SIG_CLEANUP_GUARD_SECONDS 30
/* Sets that guard (tests); 0 keeps the default. */
void sig_set_cleanup_guard(unsigned int seconds);

/* The crash log: its name and the open file (stderr when it cannot be
 * created; NULL before the first backtrace). */
extern char logfile[64];
extern FILE *bt_log_fp;

/* Stores the clean-up function and installs the handler (sig_setup); 1. */
int OpenSignalHandler(SignalHandlerCallBack sigHandlerCallBack);
/* Takes SIGBUS, SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM and SIGFPE. */
void sig_setup(void);
/* Gives the seven signals their default action again (and unblocks them in
 * the calling thread): a signal arriving afterwards takes it. */
void sig_restore(void);
/* The START line, the signal's line, the backtrace, the END line, then the
 * clean-up function. */
void sig_handler(int signum);
/* Writes the stack of the calling thread to standard output and the crash
 * log, then sig_restore(). */
void do_backtrace(void);
/* Names the crash log "/mnt/SD0/log/rec_YYYYMMDD_HHMMSS.log" after the local
 * time, creates it (falling back to stderr) and prints its name; 1. */
int getNextBackTraceFile(void);
/* Formats into the crash log and flushes it. */
void backtrace_log(const char *msg, ...) __attribute__((format(printf, 1, 2)));

#endif /* SYSTEM_SIG_H */
