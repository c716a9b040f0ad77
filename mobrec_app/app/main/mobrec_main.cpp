// The recorder's entry point: the start-up order.  Each step's result is
// ignored; the program ends in one of the closes (system_manager.h).
#include <glib.h>

#include "app.h"
#include "board.h"
#include "disk_manager.h"
#include "encoder_overlay.h"
#include "encoder_video.h"
#include "event_manager.h"
#include "lanefind.h"
#include "msg_queue.h"
#include "playback_manager.h"
#include "record.h"
#include "sig.h"
#include "system_manager.h"

int main(int argc, char **argv)
{
#if !GLIB_CHECK_VERSION(2, 32, 0)
    if (!g_thread_supported())
        g_thread_init(NULL);
#endif
    board_system("/bin/echo  10000 > /proc/sys/vm/vfs_cache_pressure\n");
    board_system("/bin/echo noop > /sys/block/mmcblk0/queue/scheduler");
    board_system("/bin/echo 1000  > /proc/sys/vm/dirty_expire_centisecs\n");
    board_system("/bin/echo  200  > /proc/sys/vm/dirty_writeback_centisecs\n");

    OpenSignalHandler(SystemSignalHandlerCallBack);
    OpenSystem(argc, argv);
    init_disk_manager();
    send_ui_record_msg(MSG_TYPE_UI, MSG_UI_RECORDER_INITIALIZE);
    OpenEncoder();
    init_recoding();
    init_overlay_manager();
    init_event_manager();
    init_playback_manager();
    board_system("/bin/echo d > /proc/mux_message");
    lanefind_init();
    init_play_audio_manager();
    AppStart();
}
