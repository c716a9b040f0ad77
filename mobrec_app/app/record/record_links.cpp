// record_links - the record module's table of the event side, and weak
// defaults of the entry points that no module of the build defines yet (see
// record_links.h).  A module that defines one of them replaces the default
// at link time.
#include "record_links.h"

#include <atomic>

#define RECORD_WEAK __attribute__((weak))

RECORD_WEAK int get_event_status(void) { return 0; }

RECORD_WEAK time_t get_event_endtime(void) { return 0; }

RECORD_WEAK int gsensor_event_restart(time_t) { return 0; }

RECORD_WEAK int EncoderVideoSetInformation(int) { return 0; }

namespace {

const QV_RECORD_EVENT_OPS kEventOps = {get_event_status, get_event_endtime, gsensor_event_restart,
                                       motion_event_restart};
std::atomic<const QV_RECORD_EVENT_OPS *> s_event_ops{&kEventOps};

}  // namespace

const QV_RECORD_EVENT_OPS &record_event_ops(void) { return *s_event_ops.load(); }

void record_set_event_ops(const QV_RECORD_EVENT_OPS *ops) { s_event_ops.store(ops ? ops : &kEventOps); }
