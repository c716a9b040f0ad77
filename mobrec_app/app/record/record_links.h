/*
 * record_links - the entry points of other modules that the record manager
 * and the writers call: the event manager and its sources, the video encoder
 * control and the audio capture.
 *
 * The modules that own them define them (with exactly these signatures).
 * record_links.cpp holds weak defaults for a build in which a module is not
 * there (a unit test, or a module not built yet): no event (kind 0, end 0,
 * no continuation), unchanged encoder settings, no sound capture (rate and sample size 0).
 */
#ifndef MOBREC_RECORD_RECORD_LINKS_H
#define MOBREC_RECORD_RECORD_LINKS_H

#include <time.h>

#include "enc_temp_param.h"

/* event manager: the combined event's kind bits and end time */
#define QV_EVENT_TYPE_GSENSOR 1
#define QV_EVENT_TYPE_MOTION 2
#define QV_EVENT_TYPE_MANUAL 4
int get_event_status(void);
time_t get_event_endtime(void);
/* event sources: continue the current event in a new file from curr_time */
int gsensor_event_restart(time_t curr_time);
int motion_event_restart(time_t curr_time);

/* video encoder control (the rest is in encoder_video.h) */
int EncoderVideoSetInformation(int mode);      /* 1 driving rates, 0 parking rates */

/* audio capture */
int EncoderAudioGetSpeed(void);                /* sample rate, 0 without capture */
int EncoderAudioGetSampleSize(void);           /* bits per sample, 0 without capture */

#endif /* MOBREC_RECORD_RECORD_LINKS_H */
