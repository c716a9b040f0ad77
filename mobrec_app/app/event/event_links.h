/*
 * event_links - the entry points of other modules that the event manager and
 * the G-sensor source call: the record manager's queries and senders, the
 * motion detector and the GPS receiver.
 *
 * The modules that own them define them with exactly these signatures.
 * event_links.cpp holds weak stand-ins for a build in which a module is not
 * there yet (none at present).  NOTE for the owners: a weak definition in this archive is
 * never replaced by a member the link does not otherwise pull in, so the
 * module that lands one of these removes its stand-in here.
 */
#ifndef MOBREC_EVENT_EVENT_LINKS_H
#define MOBREC_EVENT_EVENT_LINKS_H

#include <time.h>

/* record manager (record.h): the mode bits and activity bits of its status word */
#define SYSTEM_MODE_NORMAL 0x10000000
#define SYSTEM_MODE_PARKING 0x20000000
int is_recording(void);                 /* activity bits: 0x1 continuous, 0x2 event, 0x10 event stop pending */
int RecordGetReadyStatus(void);         /* 1 when the record manager is ready */
int get_record_system_mode(void);       /* SYSTEM_MODE_NORMAL, SYSTEM_MODE_PARKING or 0 */
int GET_RECORD_PAUSE(void);             /* the record pause flag */
int send_record_start_msg(void);        /* {600, 601} */
int send_record_stop_msg(int flag);     /* {600, 602}, size = flag (1: at once) */
int send_record_change_mode(int rec_mode);  /* {600, 603}, size = the new mode bit */

/* motion detection while parked (event_motion_kevo.h) */
struct QV_EVENT;
struct QV_EVENT *event_init_motion(void);
int event_deinit_motion(void);
int EventMotionSetEnable(int enable);
int reset_event_motion_status(void);
void reset_event_motion_warning(void);

/* GPS receiver (event_gps.h): starts its thread; 0, or -1 */
int event_init_gps(void);

#endif /* MOBREC_EVENT_EVENT_LINKS_H */
