// record_links - weak defaults of the other modules' entry points that the
// record module calls (see record_links.h).  A module that defines one of
// them replaces the default at link time.
#include "record_links.h"

#define RECORD_WEAK __attribute__((weak))

RECORD_WEAK int get_event_status(void) { return 0; }

RECORD_WEAK time_t get_event_endtime(void) { return 0; }

RECORD_WEAK int gsensor_event_restart(time_t) { return 0; }

RECORD_WEAK int motion_event_restart(time_t) { return 0; }

RECORD_WEAK int EncoderVideoSetInformation(int) { return 0; }

RECORD_WEAK int EncoderAudioGetSpeed(void) { return 0; }

RECORD_WEAK int EncoderAudioGetSampleSize(void) { return 0; }
