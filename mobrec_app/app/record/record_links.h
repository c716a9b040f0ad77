/*
 * record_links - the entry points of other modules that the record manager
 * and the writers call: the event manager and its sources, the video encoder
 * control and the audio capture.
 *
 * The event side is reached through QV_RECORD_EVENT_OPS: the event modules'
 * own functions unless a test installs others.
 */
#ifndef MOBREC_RECORD_RECORD_LINKS_H
#define MOBREC_RECORD_RECORD_LINKS_H

#include <time.h>

#include "encoder_audio.h"
#include "encoder_video.h"
#include "event_gsensor.h"
#include "event_manager.h"
#include "event_motion_kevo.h"

/* The event side as the record module calls it. */
typedef struct QV_RECORD_EVENT_OPS {
    int (*get_event_status)(void);
    time_t (*get_event_endtime)(void);
    int (*gsensor_event_restart)(time_t curr_time);
    int (*motion_event_restart)(time_t curr_time);
} QV_RECORD_EVENT_OPS;
const QV_RECORD_EVENT_OPS &record_event_ops(void);
/* Installs a table (tests); nullptr restores the event modules' own. */
void record_set_event_ops(const QV_RECORD_EVENT_OPS *ops);

#endif /* MOBREC_RECORD_RECORD_LINKS_H */
