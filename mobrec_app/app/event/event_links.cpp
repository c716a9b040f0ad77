// event_links - weak stand-ins of the other modules' entry points that the
// event module calls (see event_links.h).  Remove a stand-in when its module
// lands.
#include "event_links.h"

#define EVENT_WEAK __attribute__((weak))

EVENT_WEAK int is_recording(void) { return 0; }
EVENT_WEAK int RecordGetReadyStatus(void) { return 0; }
EVENT_WEAK int get_record_system_mode(void) { return 0; }
EVENT_WEAK int GET_RECORD_PAUSE(void) { return 0; }
EVENT_WEAK int send_record_start_msg(void) { return 1; }
EVENT_WEAK int send_record_stop_msg(int) { return 1; }
EVENT_WEAK int send_record_change_mode(int) { return 1; }

EVENT_WEAK int event_init_gps(void) { return 0; }
