/*
 * command - the shell-command runner every module of the recorder uses.
 *
 * Command lines go to the board's shell (board_system); their exit status
 * is not reported: callers that need a result read it themselves (the sysfs
 * helpers of system_device.h).  Lines that carry outside data are not built
 * here: run those with board_exec.
 */
#ifndef SYSTEM_COMMAND_H
#define SYSTEM_COMMAND_H

/* Runs the command line and waits for it to finish; timeout (ms) is not
 * used.  Returns 0. */
int send_system_command(const char *p_command, int timeout);
/* send_system_command(p_command, 1000). */
int SYSTEM_RUN(const char *p_command);

#endif /* SYSTEM_COMMAND_H */
