/*
 * event_gps - the GPS receiver on its serial port.
 *
 * gps_thread opens "/dev/ttyTCC1" (9600 baud, 8N1, canonical lines), reads
 * the receiver's NMEA sentences line by line into the one fix record
 * (`sentence`), hands position, speed and time to the capture driver for
 * every parsed sentence, and decides when the fix counts as established
 * (more than 5 s of sentences with a valid status; 2 s in the QLT580
 * edition) or lost (as long without one).  The state goes to the report
 * node ("0" fixed, "1" lost) and to KConfig (gps_fixed, gps_speed).  After
 * the first fix the system clock is set once from the fix's time shifted by
 * the configured time zone (utcOffset), and written to the hardware clock.
 *
 * The fix timers run on the monotonic clock, so that the clock setting
 * (which moves the wall clock by hours) or any other clock change cannot
 * establish or lose a fix.  No fix is established while the overlay record
 * reports no receiver (gps_insert 0).
 */
#ifndef MOBREC_EVENT_EVENT_GPS_H
#define MOBREC_EVENT_EVENT_GPS_H

#include <stdint.h>
#include <sys/time.h>

#include "hal_capture.h"
#include "nmea_parse.h"

#define GPS_DEVICE "/dev/ttyTCC1"
#define GPS_REPORT_NODE "/sys/devices/platform/report/gps"

#if MOBREC_EDITION_QLT580
#define GPS_FIX_TIME_MS 2000u
#else
#define GPS_FIX_TIME_MS 5000u
#endif

/* Entries of the time-zone table (utcOffset indexes it). */
#define GPS_UTC_OFFSETS 26

/* Starts gps_thread; 0, or -1 when it cannot be created. */
int event_init_gps(void);
/* Stops the thread and waits for it; 0. */
int DeinitGPS(void);
/* The thread closes and opens its port again at its next pass. */
void set_gps_reopen(void);
/* The fix record.  Its writer is the GPS thread; a reader on another thread
 * holds gps_data_lock while it reads. */
gps_data_t *get_gps_data(void);
void gps_data_lock(void);
void gps_data_unlock(void);

/* Opens and sets up the port; the descriptor (kept in gps_fd even when a
 * later step fails), or -1.  stopbits is not used. */
int gps_open(const char *device_name, int stopbits);
/* Hangs the port up, restores the settings gps_open saved, closes it. */
void gps_close(void);
/* Reads what is there of the current line; 1 when a sentence was parsed
 * and handed on (its mask in *pMask), else 0. */
int gps_poll(gps_mask_t *pMask);
/* Sets the clock from the fix once; 1 when it was set. */
int gps_timeto_system(void);
/* One step of the simulation mode (gps_aging_set). */
void gps_simulation(void);
/* Milliseconds of the wall clock (wraps). */
uint32_t get_clock(void);
void *gps_thread(void *arg);

/* Seconds east of UTC of a utcOffset index; an index outside the table is UTC. */
int gps_utc_offset_seconds(int index);

/* ------------------------------------------------------------------ for tests */
typedef struct QV_GPS_PEERS {
    uint32_t (*ms_now)(void);                          /* the fix timers' clock (monotonic ms) */
    int (*sleep_ms)(unsigned int ms);
    int (*wait_input)(int fd, int timeout_ms);         /* > 0 input, 0 timed out, < 0 failed */
    int (*transmit)(const QV_HAL_GPS_GPRMC *info);     /* to the capture driver */
    int (*settime)(const struct timeval *tv);
    int (*run)(const char *command_line);
    int (*report)(const char *value);                  /* the fix report node */
    int (*pause)(void);                                /* the record pause flag */
} QV_GPS_PEERS;
/* A null field keeps the default; nullptr restores every default. */
void gps_set_peers(const QV_GPS_PEERS *peers);
/* The thread's start state (records cleared, not fixed, clock not set, no
 * port); the descriptor to read from (-1: none). */
void gps_reset_for_test(int fd);
/* One pass of the thread's loop. */
void gps_thread_pass(void);
/* The record handed to the capture driver. */
QV_HAL_GPS_GPRMC gps_info_for_test(void);
int gps_fd_for_test(void);
int gps_clock_was_set(void);

#endif /* MOBREC_EVENT_EVENT_GPS_H */
