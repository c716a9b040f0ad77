/*
 * Collects the general helpers driver code expects: array length, rounding, container lookup,
 * assertions, minimum and maximum, and the formatting and number-parsing functions. C++ sources do
 * not get the last two groups, whose names the standard library also uses.
 */
#ifndef _KSTANDIN_LINUX_KERNEL_H
#define _KSTANDIN_LINUX_KERNEL_H

#include <stdarg.h>
#include "../linux/compiler.h"
#include "../linux/stddef.h"
#include "../linux/types.h"
#include "../linux/printk.h"
#include "../linux/err.h"

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
/* The alignment must be a power of two: ALIGN(13, 8) is 20 & ~7, which is 16. */
#define ALIGN(x, a) (((x) + (a) - 1) & ~((__typeof__(x))(a) - 1))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
/* Steps back from a member to the struct around it, so ptr must really point at that member. */
#define container_of(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))

#define BUG() __builtin_trap()
#define BUG_ON(c) do { if (unlikely(c)) BUG(); } while (0)
/* A statement expression, so it yields the condition and can itself be tested in an if. */
#define WARN_ON(c) ({ int __w = !!(c); if (unlikely(__w)) printk(KERN_WARNING "WARNING: at %s:%d\n", __FILE__, __LINE__); __w; })

#define might_sleep() kstandin_might_sleep(__FILE__, __LINE__)
#include "../kstandin/kstandin.h"

#ifndef __cplusplus
/* Copying the arguments evaluates each once, and comparing the copies' addresses makes the
   compiler warn when the two types differ. */
#define min(x, y) ({ __typeof__(x) _min1 = (x); __typeof__(y) _min2 = (y); (void)(&_min1 == &_min2); _min1 < _min2 ? _min1 : _min2; })
#define max(x, y) ({ __typeof__(x) _max1 = (x); __typeof__(y) _max2 = (y); (void)(&_max1 == &_max2); _max1 > _max2 ? _max1 : _max2; })
#define min_t(type, x, y) ({ type __x = (x); type __y = (y); __x < __y ? __x : __y; })
#define max_t(type, x, y) ({ type __x = (x); type __y = (y); __x > __y ? __x : __y; })
#define clamp(v, lo, hi) min(max(v, lo), hi)
#define abs(x) ({ long __x = (x); __x < 0 ? -__x : __x; })

/* Formatting: the stand-in takes the C library's (the formats kernel code
 * uses here mean the same). */
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
long simple_strtol(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
int kstrtol(const char *s, unsigned int base, long *res);
#endif

#endif
