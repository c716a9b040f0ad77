// event_links - weak stand-ins of the other modules' entry points that the
// event module calls (see event_links.h).  Remove a stand-in when its module
// lands.
#include "event_links.h"

#define EVENT_WEAK __attribute__((weak))

EVENT_WEAK int event_init_gps(void) { return 0; }
