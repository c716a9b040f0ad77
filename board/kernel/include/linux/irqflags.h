/*
 * Switches interrupts off and back; the saved flags carry the earlier state, so sections can nest.
 */
#ifndef _KSTANDIN_LINUX_IRQFLAGS_H
#define _KSTANDIN_LINUX_IRQFLAGS_H

#ifdef __cplusplus
extern "C" {
#endif
unsigned long kstandin_local_irq_save(void);
void kstandin_local_irq_restore(unsigned long flags);
#ifdef __cplusplus
}
#endif

#define local_irq_save(flags) ((flags) = kstandin_local_irq_save())
#define local_irq_restore(flags) kstandin_local_irq_restore(flags)
#define local_irq_disable() ((void)kstandin_local_irq_save())
/* Restores a saved state of 0, which stands for interrupts on. */
#define local_irq_enable() kstandin_local_irq_restore(0)

#endif
