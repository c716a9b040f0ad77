/*
 * event_motion_kevo - motion detection while parked: the detector thread,
 * its state and its settings.
 *
 * While the recorder is parked and a motion level is set, the thread takes
 * every new 160 x 120 luma image of the front camera (and, with two
 * cameras, of the rear one) from the display multiplexer's mapped area
 * after its ready flag, adapts the camera's reference picture, forms the
 * difference image and labels it (event_motion_algo.h).  A region larger
 * than the level's minimum size raises a motion trigger {300, 302} for the
 * event manager; the thread ends its own event after the motion post-event
 * time ({300, 303} when the event is still a motion event alone), or after
 * 5 s when the event manager did not keep it as a motion event.
 *
 * The image wait is bounded: it sleeps 1 ms between reads of the flag and
 * gives up after about 1 s; a camera that timed out is then read once per
 * cycle until it delivers again, so a silent rear camera does not hold up
 * the front's detection.  Without the multiplexer descriptor or its mapped
 * area nothing is fetched.
 *
 * Shared words (the level, the state's fields) are atomics: the control
 * loop and the event manager write them without a lock.
 */
#ifndef MOBREC_EVENT_MOTION_KEVO_H
#define MOBREC_EVENT_MOTION_KEVO_H

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "event_manager.h"   /* QV_EVENT, get_event_status; the record manager's queries */
#include "qv_message.h"

enum __MOTION_SENSITIVITY_LEVEL__ {
    MOTION_SENSITIVITY_LEVEL_0 = 0,
    MOTION_SENSITIVITY_LEVEL_1,
    MOTION_SENSITIVITY_LEVEL_2,
    MOTION_SENSITIVITY_LEVEL_3,
    MOTION_SENSITIVITY_LEVEL_4,
    MOTION_SENSITIVITY_LEVEL_5,
    MOTION_SENSITIVITY_MAX
};

/* Cycles without evaluation after a reset. */
#define MOTION_SETTLE_CYCLES 255
/* Cycles without evaluation after the detector's own event has ended: the
 * reference is as old as the event and may hold what moved at the trigger;
 * five cycles adopt any lasting change. */
#define MOTION_RESUME_SETTLE_CYCLES 10
/* The thread's rest between cycles. */
#define MOTION_CYCLE_MS 10
/* The image wait: reads of the ready flag 1 ms apart. */
#define MOTION_IMAGE_WAIT_TRIES 1000
/* A running event that the event manager did not keep ends after this. */
#define MOTION_EXPIRE_MS 5000
/* What KEVO_motion_loop gives when no image came (no device, time-out). */
#define MOTION_NO_IMAGE 0

/* The detector's state. */
typedef struct QV_MOTION {
    std::atomic<unsigned int> event;      /* 1 while a motion event of this module runs */
    std::atomic<int> waiting;             /* settle cycles left */
    unsigned int record_time;             /* ms: motion post-recording time x 1000 + 5000 */
    std::atomic<unsigned int> start_ts;   /* ms stamp of the event start */
} QV_MOTION;

/* The state (null until event_init_motion). */
extern std::atomic<QV_MOTION *> event_motion;

/* ------------------------------------------------------------------ life */
/* Starts thread_proc_detect_motion and takes the motion level kept by the
 * start-up hand-shake; 0. */
int init_motion(void);
/* Ends and joins the thread. */
void deinit_motion(void);
void *thread_proc_detect_motion(void *arg);
/* Creates the state; the motion event record, or null when it exists. */
QV_EVENT *event_init_motion(void);
/* Frees the state: 1, or 0 without one. */
int event_deinit_motion(void);

/* ------------------------------------------------------------------ settings */
/* Stores the level (also in KConfig for every camera); returns value. */
int set_motion_sensitivity_value(int value);
int get_motion_sensitivity_value(void);
/* The minimum region of a level: 25, 20, 15, 10, 5 for 1..5; 0 (off) for
 * level 0 and for any level outside the table. */
int motion_minimum_region(int level);
/* 1 when the state exists, else 0 (detection follows the parking mode). */
int EventMotionSetEnable(int enable);

/* ------------------------------------------------------------------ event */
/* Continues the motion event in a new file from curr_time: {300, 302}. */
int motion_event_restart(time_t curr_time);
/* Record start and end 0, start_ts 0, event 0; 1. */
int reset_event_motion_status(void);
/* waiting = 255 when the state exists. */
void reset_event_motion_warning(void);

/* ------------------------------------------------------------------ detection */
/* One camera's cycle (channel 0 front, 1 rear): wait for the image, copy,
 * update the reference, difference, label, clear the flag.  The label
 * count (2: no region), or MOTION_NO_IMAGE. */
int KEVO_motion_loop(int channel, int level);
/* Copies the camera's 19200 luma bytes into the working image; 0, or -1
 * without the mapped area. */
int KEVO_MotionCopyImage(int channel);
/* One pass of the thread's loop (without its sleep). */
void motion_detect_cycle(void);
/* A debugging dump of raw images to the card; never returns. */
[[noreturn]] void verify_motion_capture(void);

/* ------------------------------------------------------------------ software detector (stubs) */
int set_motion_param(void);     /* 0 */
int set_motion_start(void);     /* 1 */
int set_motion_stop(void);      /* 1 */
void sw_motiondetect_init(void);
void sw_motiondetect_start(void);
void sw_motiondetect_stop(void);
int sw_motion_param_update(int mode);   /* 0 */

/* ------------------------------------------------------------------ for tests */
/* What the detector uses of the world; a null field keeps the default.
 * nullptr restores the defaults. */
typedef struct QV_MOTION_PEERS {
    int (*system_mode)(void);       /* get_record_system_mode */
    int (*activity)(void);          /* is_recording */
    int (*event_status)(void);      /* get_event_status */
    int (*send)(const QV_MESSAGE *msg);     /* the bus: 0 or -1 */
    uint32_t (*ms_now)(void);       /* getMTimeStamp */
    time_t (*now)(void);            /* wall clock, seconds */
    int (*sleep_ms)(unsigned int ms);
    /* a multiplexer request on g_mux_fd: the ioctl's result */
    int (*mux_request)(unsigned long request, int *arg);
} QV_MOTION_PEERS;
void motion_set_peers(const QV_MOTION_PEERS *peers);
/* The motion event record, the camera images (0 front, 1 rear) and the
 * front/rear detecting flags. */
QV_EVENT *motion_event_record(void);
const uint8_t *motion_reference_image(int channel);
const uint8_t *motion_result_image(int channel);
int motion_detecting(int channel);
/* Back to the state at program start: no state, level 0, images zero. */
void motion_reset_for_test(void);

#endif /* MOBREC_EVENT_MOTION_KEVO_H */
