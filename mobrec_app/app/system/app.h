/*
 * app - the main control loop AppStart and the small shared helpers of the
 * system layer: the notice sender, the rear-camera probe, the millisecond
 * interval clock and the shared-memory attach.
 */
#ifndef SYSTEM_APP_H
#define SYSTEM_APP_H

#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#define REARCAM_CHECK_NODE "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0044/check"

/* The main thread's endless receive loop on type 200; never returns. */
[[noreturn]] void AppStart(void);

/* Sends {msg_type, msg_id} with the other fields zero; a refused send
 * writes "%s:%d::msgsnd error : \n" to standard error.  Returns 1. */
int send_ui_record_msg(int msg_type, int msg_id);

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

#endif /* SYSTEM_APP_H */
