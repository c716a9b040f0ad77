// main.cpp - the front panel's start: the card, the signal handler, the
// speaker, the GUI layer, then the system controller (which does not return).
#include <unistd.h>

#include "board.h"
#include "fe_log.h"
#include "sys_ctrl.h"

int main(int argc, char *argv[])
{
    prepareSdCard();
    installSignalHandlers();
    const char *config = "./etc/diskorc_arm.xml";
    board_system("/usr/bin/amixer cset numid=17 26");
    if (disko::init(0x33D, argc, argv, config, "Quorvane", "Kevo")) {
        SysCtrl *sys = new SysCtrl;
        sys->start();
    }
    pause();
    FE_LOG("main", "Exit Quorvane");
    return 0;
}
