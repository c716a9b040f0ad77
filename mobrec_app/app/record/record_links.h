/*
 * record_links - the entry points of other modules that the record manager
 * and the writers call: the event manager and its sources, the video encoder
 * control and the audio capture.
 *
 * The event side is reached through QV_RECORD_EVENT_OPS: the event modules'
 * own functions unless a test installs others.  Those that no module of
 * the build defines yet (declared below, with exactly these signatures)
 * have weak defaults in record_links.cpp: no event (kind 0, end 0), no
 * G-sensor continuation, unchanged encoder settings.  The owning module's
 * definition replaces a default at link time.
 */
#ifndef MOBREC_RECORD_RECORD_LINKS_H
#define MOBREC_RECORD_RECORD_LINKS_H

#include <time.h>

#include "encoder_audio.h"
#include "encoder_video.h"
#include "event_motion_kevo.h"

/* event manager: the combined event's kind bits and end time */
#ifndef QV_EVENT_TYPE_GSENSOR
#define QV_EVENT_TYPE_GSENSOR 1
#define QV_EVENT_TYPE_MOTION 2
#define QV_EVENT_TYPE_MANUAL 4
#endif
int get_event_status(void);
time_t get_event_endtime(void);
/* G-sensor source: continue the current event in a new file from curr_time
 * (the motion source's motion_event_restart is in event_motion_kevo.h) */
int gsensor_event_restart(time_t curr_time);

/* video encoder control: the rate change, 1 driving rates, 0 parking rates */
int EncoderVideoSetInformation(int mode);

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
