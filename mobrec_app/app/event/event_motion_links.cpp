// event_motion_links - weak stand-ins of the record manager's and the event
// manager's queries that the motion detector calls, for a build in which
// those modules are not there: nothing records, no mode, no event.  Their
// modules' definitions replace them at link time.
#include "event_motion_kevo.h"

#define MOTION_WEAK __attribute__((weak))

MOTION_WEAK int is_recording(void) { return 0; }
MOTION_WEAK int get_record_system_mode(void) { return 0; }
MOTION_WEAK int get_event_status(void) { return 0; }
