// The shell-command runner.
#include "command.h"

#include "board.h"

// Hands a command line to the board's shell, skips a null one, returns 0.
int send_system_command(const char *p_command, int timeout)
{
    (void)timeout;
    if (p_command)
        board_system(p_command);
    return 0;
}

int SYSTEM_RUN(const char *p_command)
{
    return send_system_command(p_command, 1000);
}
