/*
 * event_gsensor - the G-sensor event source.
 *
 * gsensor_thread reads the three-axis accelerometer (the input device's
 * sysfs nodes) every 50 ms, stores the values in KConfig and hands them to
 * the capture driver, filters them and sends {300, 300} when the filtered
 * movement of an axis passes the trigger level of the current sensitivity;
 * {300, 301} follows when its own event time (post-event time + 5 s) has run
 * out.
 *
 * The filter, per axis: driving, the mean of the last three raw samples
 * (parked, the raw sample) enters a ring of 10; the gap is the ring's
 * maximum (from 0) less its minimum (from 2048); a bias follows the gap
 * (min(gap, trunc(sqrt((gap 0.8 + bias 0.2) 19.6)))) and the effective gap is
 * the gap less the previous cycle's bias.  Detection starts with the 22nd
 * good sample after the start or after a failed read.
 */
#ifndef MOBREC_EVENT_EVENT_GSENSOR_H
#define MOBREC_EVENT_EVENT_GSENSOR_H

#include <stdint.h>
#include <time.h>

struct QV_EVENT;

/* Driving sensitivities (default 3); 0 switches G-sensor events off. */
enum __GSENSOR_SENSITIVITY__ {
    GSENSOR_LOWEST = 1,
    GSENSOR_LOW = 2,
    GSENSOR_NORMAL = 3,
    GSENSOR_HIGH = 4,
    GSENSOR_HIGHEST = 5,
    MAX_GSENSOR_SENSITIVITY = 6,
};
/* Parking sensitivities (default 2). */
enum __GSENSOR_PARK_SENSITIVITY__ {
    GSENSOR_PARK_LOW = 1,
    GSENSOR_PARK_NORMAL = 2,
    GSENSOR_PARK_HIGH = 3,
    MAX_GSENSOR_PARK_SENSITIVITY = 4,
};

/* The level of driving sensitivity 0: detection off. */
#define GSENSOR_LEVEL_OFF 4096

/* The sensor's nodes. */
#define GSENSOR_SYSFS_DIR "/sys/devices/virtual/input/input0/"
#define GSENSOR_NODE(n) GSENSOR_SYSFS_DIR n

/* One raw sample of the value node: little-endian counts, zero g at 1024,
 * 512 counts per g. */
typedef struct bma250acc {
    int16_t x;
    int16_t y;
    int16_t z;
    int16_t dummy;
} bma250acc;
static_assert(sizeof(bma250acc) == 8, "bma250acc is the value node's 8 bytes");

/* The trigger level of a sensitivity; a value outside the table gives the
 * mode's default (73 driving, 24 parked). */
int gsensor_trigger_level(int driving, int sensitivity);

/* Starts gsensor_thread; its record, or null when it runs already or
 * cannot be created. */
struct QV_EVENT *event_init_gsensor(void);
int event_deinit_gsensor(void);
void *gsensor_thread(void *arg);

int set_gsensor_sensitivity_value(int value);
int set_park_gsensor_sensitivity_value(int value);
/* SYSTEM_MODE_NORMAL or SYSTEM_MODE_PARKING: the sensor's bandwidth and
 * gather for that mode (shell lines); anything else does nothing. */
void gsensor_set_event_mode(int mode);
/* The event writer's continuation: the event goes on from curr_time;
 * sends {300, 300}.  1 when sent, 0 when the bus refused it. */
int gsensor_event_restart(time_t curr_time);
int reset_event_gsensor_status(void);

/* The three values last handed on (floats). */
void CfgSetSystemGsensorData(float x, float y, float z);
int CfgReadSystemGsensorData(float *x, float *y, float *z);

/* The sensor's set-up: 1 when set up, else 0. */
int init_bma250(void);
/* Reads num_bytes of a node into s: 0, or -1 (also for a short read). */
int sysfs_readv(const char *path, char *s, int num_bytes);

/* ------------------------------------------------------------------ for tests
 * One cycle of the thread (without its sleep), the thread's start state
 * (after its set-up), and the sample source and capture hand-over. */
void gsensor_cycle(void);
struct QV_EVENT *gsensor_event_record(void);            /* the module's record */
void gsensor_reset_for_test(void);
typedef struct QV_GSENSOR_IO {
    int (*read_sample)(bma250acc *out);                 /* 0, or -1 */
    int (*transmit)(float x, float y, float z);         /* to the capture driver */
} QV_GSENSOR_IO;
void gsensor_set_io(const QV_GSENSOR_IO *io);           /* nullptr: the sensor and the capture driver */
/* The effective gaps of the last detecting cycle (the log line's values). */
void gsensor_last_gaps(int gaps[3]);

#endif /* MOBREC_EVENT_EVENT_GSENSOR_H */
