#ifndef _KSTANDIN_LINUX_TYPES_H
#define _KSTANDIN_LINUX_TYPES_H

#include "../linux/stddef.h"

typedef signed char __s8;
typedef unsigned char __u8;
typedef signed short __s16;
typedef unsigned short __u16;
typedef signed int __s32;
typedef unsigned int __u32;
typedef signed long long __s64;
typedef unsigned long long __u64;

typedef __s8 s8;
typedef __u8 u8;
typedef __s16 s16;
typedef __u16 u16;
typedef __s32 s32;
typedef __u32 u32;
typedef __s64 s64;
typedef __u64 u64;

typedef __u32 __kernel_dev_t;
typedef unsigned short umode_t;
typedef unsigned int fmode_t;
typedef unsigned int gfp_t;
typedef __u32 phys_addr_t;
typedef __u32 dma_addr_t;
typedef unsigned long pgprot_t;

/* Names the C library declares as well: the stand-in's C++ side takes
 * them from there (the same types on this machine). */
#ifndef __cplusplus
typedef _Bool bool;
typedef __kernel_dev_t dev_t;
typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ssize_t;
typedef __PTRDIFF_TYPE__ ptrdiff_t;
typedef long off_t;
typedef __INT64_TYPE__ loff_t;
typedef int pid_t;
typedef unsigned long uintptr_t;
#endif

#endif
