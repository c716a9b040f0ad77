/*
 * event_manager - decides which detected events become event recordings.
 *
 * The event sources (the G-sensor thread, the parking motion detector, the
 * manual-record request, the event writer's continuations) each keep one
 * QV_EVENT record and announce a trigger on type 300.  t_event_manager takes
 * them every 25 ms, applies the acceptance rules, keeps one combined current
 * event, tells the record manager to start or stop the event recording
 * (type 600), and ends events whose end times have passed.
 *
 * Rules (in order): while the record manager is not ready, triggers (300,
 * 302, 310) are dropped; while recording is paused, 300 and 302 are dropped;
 * a trigger while an event file is open or still flushing (is_recording() &
 * 0x12) is dropped; a trigger into an empty combined event starts one (601);
 * one into a registered event is merged (kinds combined, the later end wins),
 * except during a manual event, when others are dropped; a manual request
 * replaces any other event (602 at once, 500 ms, 601); a second manual
 * request is ignored; parked, a G-sensor trigger takes over a motion event.
 *
 * Shared words (the records' fields, the combined status) are atomics: the
 * sources, the control loop and the writers touch them without a lock.
 */
#ifndef MOBREC_EVENT_EVENT_MANAGER_H
#define MOBREC_EVENT_EVENT_MANAGER_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "event_links.h"
#include "qv_message.h"

struct tagFSH;

/* Event kinds: bits of QV_EVENT.type, of the combined status and of
 * get_event_status(). */
#define QV_EVENT_TYPE_GSENSOR 1
#define QV_EVENT_TYPE_MOTION 2
#define QV_EVENT_TYPE_MANUAL 4

/* The channel word of the source records and of a manual event. */
#define QV_EVENT_CHANNEL_ANY 0xFFFF

/* is_recording() bits meaning that an event file is open or still flushing. */
#define QV_EVENT_FILE_BUSY 0x12

/* One event: kind bits, start and end in seconds of the wall clock.
 * start_t 0: no event (1: a refused motion trigger).  end_t 0: cleared (a
 * dropped trigger); 1: the manager has ended this source's event. */
typedef struct QV_EVENT {
    std::atomic<int> channel;
    std::atomic<int> type;
    std::atomic<time_t> start_t;
    std::atomic<time_t> end_t;
} QV_EVENT;

typedef struct QV_EVENT_MANAGER {
    pthread_t p_thread;
    int thr_id;                     /* the thread-creation result */
    QV_EVENT status;                /* the combined current event (type 0: none) */
    QV_EVENT manual;                /* the manual event */
    std::atomic<QV_EVENT *> gsensor;    /* the G-sensor source's record */
    std::atomic<QV_EVENT *> gps;        /* not used; stays null */
    std::atomic<QV_EVENT *> motion;     /* the motion source's record (null without motion detection) */
} QV_EVENT_MANAGER;

/* The one manager (null before init_event_manager, or after a failed one). */
extern std::atomic<QV_EVENT_MANAGER *> event_manager;

/* ------------------------------------------------------------------ life */
/* Allocates the manager, starts the G-sensor source, the motion detector,
 * the GPS receiver and t_event_manager.  1, or 0 when the manager cannot be
 * allocated or its thread cannot be created. */
int init_event_manager(void);
/* Ends the thread's loop and frees the motion state (nothing calls it). */
void deinit_event_manager(void);
void *t_event_manager(void *arg);

/* ------------------------------------------------------------------ queries */
int get_event_status(void);             /* combined kind bits; 0 without a manager */
time_t get_event_endtime(void);         /* combined end; 0 without a manager */
int set_event_endtime(time_t t);        /* end = t + post-event time; 1 */

/* ------------------------------------------------------------------ commands */
/* The control loop's short key: sends {300, 310} unless an event file that
 * is not a motion event's is open or stopping.  Always -1. */
int manual_record(void);
/* Leaves the mode given (the mode being left): 603 with the other mode,
 * motion detection and the G-sensor mode switched, 602 with size = flag
 * when anything records, every event record cleared.  1. */
int checkSystemMode(int system_mode, int flag);
/* Clears the combined status, the manual event and both sources.  1. */
int __reset_all_event_status(void);
/* Fills the G-sensor words of a frame header; 0 for null, else 1. */
int update_event_status(struct tagFSH *p_fsh);
/* The exit-time event check (nothing calls it). */
void apo_record_set_eventdata_when_system_exit(const struct tagFSH *p);
int apo_record_get_eventdata_when_system_exit(void);

/* ------------------------------------------------------------------ senders
 * One message each; 1 when sent, 0 (after "%s:%d::msgsnd error : \n" on
 * standard error) when the bus refused it. */
int send_power_off_msg(int flag);       /* {200, 203} for flag 1, else {200, 201} */
int send_soc_power_off_msg(int flag);   /* {200, 205} */
int send_power_off_ALL_msg(void);       /* {200, 204} */
int send_power_off_ALL_instantly_msg(void);     /* {200, 206} */
int send_power_reset_Factory_init_msg(void);    /* {200, 207} */
int send_event_start_msg(void);         /* {7000, 7000} */
int send_event_end_msg(void);           /* {7000, 7001} */

/* ------------------------------------------------------------------ the rules
 * The parts of t_event_manager, for tests. */
/* Merges a trigger into the combined status: 1 when a recording must start. */
int __check_event_start(QV_EVENT *event);
/* Removes a source from the combined status: 1 when the recording must stop. */
int __check_event_stop(QV_EVENT *event);
/* Applies one message of type 300 (gates and table). */
void event_manager_handle(const QV_MESSAGE *msg);
/* The end checks of the idle poll (manual, G-sensor, motion). */
void event_manager_end_checks(void);
/* Keeps the stored event times on the wall clock: called with the wall and
 * monotonic seconds at every poll; when their difference moved by 2 s or
 * more since the last call, every stored event time moves by as much.
 * Returns the shift applied (0 for none). */
time_t event_manager_follow_clock(time_t wall_s, time_t mono_s);

/* What the manager and the G-sensor source use of the world; a null field
 * keeps the default.  Tests install fakes; nullptr restores the defaults. */
typedef struct QV_EVENT_PEERS {
    int (*is_recording)(void);
    int (*ready)(void);
    int (*system_mode)(void);
    int (*pause)(void);
    int (*send_record_start)(void);
    int (*send_record_stop)(int flag);
    int (*send_record_change_mode)(int mode);
    int (*send)(const QV_MESSAGE *msg);         /* the bus: 0 or -1 */
    int (*receive)(QV_MESSAGE *msg);            /* non-waiting receive of type 300: > 0 when one came */
    time_t (*now)(void);                        /* wall clock, seconds */
    time_t (*mono_now)(void);                   /* monotonic clock, seconds */
    uint32_t (*ms_now)(void);                   /* the millisecond interval stamp */
    int (*sleep_ms)(unsigned int ms);
} QV_EVENT_PEERS;
void event_set_peers(const QV_EVENT_PEERS *peers);
const QV_EVENT_PEERS *event_peers(void);

/* Tests only: a manager record without threads (sources as given), and its
 * release.  The record is published in event_manager. */
QV_EVENT_MANAGER *event_manager_create_for_test(QV_EVENT *gsensor, QV_EVENT *motion);
void event_manager_destroy_for_test(void);

#endif /* MOBREC_EVENT_EVENT_MANAGER_H */
