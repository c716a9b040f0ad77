/*
 * Declares the kernel heap calls and builds the zeroed forms on kmalloc by adding __GFP_ZERO.
 */
#ifndef _KSTANDIN_LINUX_SLAB_H
#define _KSTANDIN_LINUX_SLAB_H

#include "../linux/types.h"

#define GFP_ATOMIC 0x20u
#define GFP_KERNEL 0xd0u
#define __GFP_ZERO 0x8000u

#ifdef __cplusplus
extern "C" {
#endif
/* GFP_KERNEL may sleep; GFP_ATOMIC does not. */
void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *p);
#ifdef __cplusplus
}
#endif

static inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    /* Refuses a product that would overflow; testing size first avoids dividing by zero. */
    return (size && n > (size_t)-1 / size) ? NULL : kzalloc(n * size, flags);
}

#endif
