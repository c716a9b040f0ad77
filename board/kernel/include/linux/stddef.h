/*
 * Supplies NULL, true and false for C sources, and offsetof where it is missing.
 */
#ifndef _KSTANDIN_LINUX_STDDEF_H
#define _KSTANDIN_LINUX_STDDEF_H

#include "../linux/compiler.h"

#ifndef __cplusplus
#undef NULL
#define NULL ((void *)0)
enum { false = 0, true = 1 };
#endif

#ifndef offsetof
#define offsetof(type, member) __builtin_offsetof(type, member)
#endif

#endif
