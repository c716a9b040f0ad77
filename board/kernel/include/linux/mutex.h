/*
 * Declares the sleeping lock and its calls; the lock macros pass the caller's file and line along,
 * and the initialisers keep the lock's name as text.
 */
#ifndef _KSTANDIN_LINUX_MUTEX_H
#define _KSTANDIN_LINUX_MUTEX_H

#include "../linux/types.h"

/* A sleeping lock: taking it may sleep, so not in atomic context. */
struct mutex {
    volatile int state;         /* 0 free, 1 taken, 2 taken with waiters */
    int pad;
    void *owner;
    const char *name;
};

/* Positional, so the values must follow the field order of struct mutex. */
#define __MUTEX_INITIALIZER(lockname) { 0, 0, NULL, #lockname }
#define DEFINE_MUTEX(m) struct mutex m = __MUTEX_INITIALIZER(m)

#ifdef __cplusplus
extern "C" {
#endif
void kstandin_mutex_init(struct mutex *lock, const char *name);
void kstandin_mutex_lock(struct mutex *lock, const char *file, int line);
/* Returns 0 once the lock is held; after any other result the caller must not unlock. */
int kstandin_mutex_lock_interruptible(struct mutex *lock, const char *file, int line);
/* Returns 1 on success, the reverse of the interruptible form. */
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
int mutex_is_locked(struct mutex *lock);
void mutex_destroy(struct mutex *lock);
#ifdef __cplusplus
}
#endif

#define mutex_init(m) kstandin_mutex_init(m, #m)
#define mutex_lock(m) kstandin_mutex_lock(m, __FILE__, __LINE__)
#define mutex_lock_interruptible(m) kstandin_mutex_lock_interruptible(m, __FILE__, __LINE__)

#endif
