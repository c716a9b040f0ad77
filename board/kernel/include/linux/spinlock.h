/*
 * Declares the busy-wait lock and the variants that also hold off interrupts or softirqs. Data
 * shared with an interrupt handler needs an irq form, or the handler could spin on a lock its own
 * processor holds.
 */
#ifndef _KSTANDIN_LINUX_SPINLOCK_H
#define _KSTANDIN_LINUX_SPINLOCK_H

#include "../linux/types.h"
#include "../linux/irqflags.h"

/* A spinlock; holding one is atomic context (no sleeping).  The name is the
 * one lock debugging shows ("&(&lock)->rlock"). */
typedef struct spinlock {
    volatile int locked;
    int depth_mark;
    void *owner;
    const char *name;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(lockname) { 0, 0, NULL, #lockname }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

#ifdef __cplusplus
extern "C" {
#endif
void kstandin_spin_lock_init(spinlock_t *lock, const char *name);
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
int spin_trylock(spinlock_t *lock);
void spin_lock_irq(spinlock_t *lock);
/* Turns interrupts on whatever they were before; use the irqsave pair where they may already be
   off. */
void spin_unlock_irq(spinlock_t *lock);
void spin_lock_bh(spinlock_t *lock);
void spin_unlock_bh(spinlock_t *lock);
unsigned long kstandin_spin_lock_irqsave(spinlock_t *lock);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
int spin_is_locked(spinlock_t *lock);
#ifdef __cplusplus
}
#endif

#define spin_lock_init(_lock) kstandin_spin_lock_init(_lock, "&(" #_lock ")->rlock")
/* Assigns to flags directly, so pass the variable and not its address. */
#define spin_lock_irqsave(lock, flags) ((flags) = kstandin_spin_lock_irqsave(lock))

#endif
