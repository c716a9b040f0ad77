/*
 * capture_mutex.h - the mutexes of the capture path: the snapshot front end,
 * the sub-stream capture loop and the hardware layer take them.
 */
#ifndef CAPTURE_MUTEX_H
#define CAPTURE_MUTEX_H

#include <pthread.h>

extern pthread_mutex_t g_mutex_capture_ready;
extern pthread_mutex_t g_mutex_capture;
extern pthread_mutex_t g_mutex_snapshot;

#endif /* CAPTURE_MUTEX_H */
