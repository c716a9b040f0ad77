/*
 * disk_manager - the disk manager thread: it starts the SD-card file
 * manager (disk_kevo.h) and then owns message type 100 of the bus.  Each
 * pass takes at most one message without blocking, runs one quota pass of
 * the file manager and rests (1 s; 250 ms in the QLT580 edition):
 *
 *   100  MSG_SDCARD_INSERT        log only
 *   101  MSG_SDCARD_EJECT         log, stop the encoders
 *   104  MSG_DISK_MAN_CLOSE       log, close the FAT driver's descriptor
 *                                 (Varlo260 only) and end the thread
 *   2022 MSG_UI_SET_MEMORYRATIO   setDiskRatio(iValue)
 *   2056 MSG_UI_DISK_KEEP         log only
 *   any other (103 too)           ignored
 */
#ifndef DISK_MANAGER_H
#define DISK_MANAGER_H

#include <pthread.h>
#include <stddef.h>

#include "qv_message.h"

#ifndef MOBREC_EDITION_QLT580
#error "MOBREC_EDITION_QLT580 must be 0 or 1"
#endif

#if MOBREC_EDITION_QLT580
#define DISK_MANAGER_PAUSE_MS 250
#else
#define DISK_MANAGER_PAUSE_MS 1000
#endif

/* The thread's record (from the tracked allocator). */
typedef struct QV_DISKMANAGER {
    pthread_t p_thread;
    int thr_id;          /* the creation result */
} QV_DISKMANAGER;

extern QV_DISKMANAGER *disk_manager;

/* Starts the file manager on "/mnt/SD0" (two channels when the device
 * configuration enables the rear camera) and the thread.  In the QLT580
 * edition the storage ratio of the start-up hand-shake is applied first.
 * 1, 0 (no record), or the thread-creation error. */
int init_disk_manager(void);
void *t_disk_manager(void *argument);
/* Acts on one message of type 100; 0 when it ends the thread, else 1. */
int disk_manager_handle(const QV_MESSAGE *msg);
/* 1 while the thread runs (from its creation until it ends). */
int disk_manager_running(void);
/* Quota passes the thread has run so far. */
unsigned disk_manager_passes(void);

/* {100, 104}; a refused send logs "%s:%d::msgsnd error : \n".  1. */
int send_disk_man_close_msg(void);
/* {100, 103}, which the thread ignores.  1. */
int send_disk_format_msg(void);
/* Releases the record (the thread must have ended).  1. */
int deinit_disk_manager(void);

/* Applies a storage-ratio preset (0 to 3; any other value changes nothing)
 * to the run-time configuration and writes the whole record into
 * "/mnt/SD0/Configs/config.dat"; the result of that write. */
int setDiskRatio(int value);

#endif /* DISK_MANAGER_H */
