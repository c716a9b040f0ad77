/*
 * prelude.h - forced first include of every kernel module built on the
 * kernel stand-in (-include).  The module sees only the stand-in's headers
 * (-nostdinc); names of the kernel API that the C library also defines are
 * implemented by the stand-in with the kernel's meaning.
 */
#ifndef KSTANDIN_PRELUDE_H
#define KSTANDIN_PRELUDE_H

#ifndef __KERNEL__
#define __KERNEL__ 1
#endif

/* The module's own entry points are registered by module_init/module_exit;
 * the C library's init_module/delete_module system-call wrappers must not
 * be taken for them. */
#define init_module kstandin_module_init_unused
#define cleanup_module kstandin_module_exit_unused

#endif
