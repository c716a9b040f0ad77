/*
 * kstandin.h - the hooks of the kernel stand-in that its own headers use
 * (C-callable).  Module code does not call these directly.
 */
#ifndef KSTANDIN_KSTANDIN_H
#define KSTANDIN_KSTANDIN_H

#ifdef __cplusplus
extern "C" {
#endif

struct module;

/* Context checks: report (and count) a sleep in atomic context. */
void kstandin_might_sleep(const char *file, int line);
int kstandin_in_interrupt(void);
int kstandin_in_softirq(void);
int kstandin_in_atomic(void);
int kstandin_irqs_disabled(void);

/* Module registration (linux/module.h, linux/moduleparam.h). */
void kstandin_register_module(struct module *mod);
void kstandin_module_init_fn(struct module *mod, int (*fn)(void));
void kstandin_module_exit_fn(struct module *mod, void (*fn)(void));
void kstandin_module_info(struct module *mod, const char *tag, const char *value);
void kstandin_module_param(struct module *mod, const char *name, const char *type, void *value,
                           unsigned long size, unsigned int perm);

/* Fault injection: non-zero when the named point should fail this time. */
int kstandin_should_fail(const char *point, const char *what);

#ifdef __cplusplus
}
#endif

#endif
