/*
 * app - the main control loop AppStart and the small shared helpers of the
 * system layer: the rear-camera probe, the millisecond interval clock, the
 * shared-memory attach, and the stores of the settings that the control
 * loop and the QLT580 start-up hand-shake share.  The notice sender
 * send_ui_record_msg is the bus's (msg_queue.h).
 */
#ifndef SYSTEM_APP_H
#define SYSTEM_APP_H

#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#define REARCAM_CHECK_NODE "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0044/check"

/* The main thread's endless receive loop on type 200; never returns. */
[[noreturn]] void AppStart(void);

/* The number in the rear camera's presence node (non-zero: present);
 * 0 when it cannot be read. */
int check_rearcam(void);

/* The interval clock: milliseconds in a window of 1000 seconds,
 * (seconds mod 1000) x 1000 + microseconds / 1000. */
uint32_t getMTimeStamp(void);
uint32_t mtimestamp_of(const struct timeval *tv);
/* end_ts - start_ts, plus 1000000 when start_ts is greater (one wrap). */
uint32_t getMDiff(uint32_t start_ts, uint32_t end_ts);

/* Attaches an existing System V segment (never creates one); NULL after
 * "%s:%d: shmget Error\n" or "%s:%d: shmat Error\n". */
void *get_shm(key_t key, size_t size);
/* Detaches; 0, or the count of the line "Could not close memory segment.\n"
 * written to standard error. */
int release_shm(void *shm);

/* Settings stored as the control loop stores them (KConfig, locked):
 * {200, 2023}: parking quality 2, 1, 0 for iValue 0, 1, 2 and the parking
 * resolutions from the device configuration; an iValue above 2 (taken as
 * unsigned) changes nothing and gives -1, otherwise the quality. */
int AppStoreParkBitrate(int iValue);
/* {200, 2025}: pip 0, 2, 1, 3 for iValue 0, 1, 2, 3; other values keep it.
 * Returns the pip in force. */
int AppStorePip(int iValue);
/* The lane settings 7002 to 7011 (7005 and 7006 move the tyre points by 30,
 * by 15 in the QLT580 edition).  Returns 1 when msg_id is one of them. */
int AppStoreLaneSetting(int msg_id, int iValue);

#endif /* SYSTEM_APP_H */
