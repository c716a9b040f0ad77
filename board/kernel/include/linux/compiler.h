/*
 * Maps the kernel's compiler annotations to GCC attributes and builtins, and defines the
 * address-space markers as nothing, so a __user pointer has the same type as an ordinary one.
 */
#ifndef _KSTANDIN_LINUX_COMPILER_H
#define _KSTANDIN_LINUX_COMPILER_H

#define __user
#define __kernel
#define __iomem
#define __force
#define __must_check __attribute__((warn_unused_result))
#define __always_unused __attribute__((unused))
#define __maybe_unused __attribute__((unused))
#define __used __attribute__((used))
#ifndef __packed
#define __packed __attribute__((packed))
#endif
#define __aligned(x) __attribute__((aligned(x)))
#define noinline __attribute__((noinline))
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define barrier() __asm__ __volatile__("" : : : "memory")
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))
#define __stringify_1(x) #x
/* The extra step expands x first: with HZ defined as 100 this gives "100", where __stringify_1
   would give "HZ". */
#define __stringify(x) __stringify_1(x)
#define ___PASTE(a, b) a##b
#define __PASTE(a, b) ___PASTE(a, b)
#define __UNIQUE_ID(prefix) __PASTE(__PASTE(__UNIQUE_ID_, prefix), __COUNTER__)

#endif
