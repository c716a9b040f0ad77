// The mutexes of the capture path.
#include "capture_mutex.h"

pthread_mutex_t g_mutex_capture_ready = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_mutex_capture = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_mutex_snapshot = PTHREAD_MUTEX_INITIALIZER;
