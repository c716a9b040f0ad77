#ifndef _KSTANDIN_LINUX_HARDIRQ_H
#define _KSTANDIN_LINUX_HARDIRQ_H

#include "../kstandin/kstandin.h"

/* Interrupt context: a frame hook called from a capture driver's interrupt
 * or a timer handler. */
#define in_interrupt() kstandin_in_interrupt()
#define in_irq() (kstandin_in_interrupt() && !kstandin_in_softirq())
#define in_softirq() kstandin_in_softirq()
#define in_atomic() kstandin_in_atomic()
#define irqs_disabled() kstandin_irqs_disabled()

#endif
