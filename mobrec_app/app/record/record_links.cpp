// record_links - the record module's table of the event side (see
// record_links.h).
#include "record_links.h"

#include <atomic>

namespace {

const QV_RECORD_EVENT_OPS kEventOps = {get_event_status, get_event_endtime, gsensor_event_restart,
                                       motion_event_restart};
std::atomic<const QV_RECORD_EVENT_OPS *> s_event_ops{&kEventOps};

}  // namespace

const QV_RECORD_EVENT_OPS &record_event_ops(void) { return *s_event_ops.load(); }

void record_set_event_ops(const QV_RECORD_EVENT_OPS *ops) { s_event_ops.store(ops ? ops : &kEventOps); }
