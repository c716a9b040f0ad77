/*
 * Moves data between kernel and user memory, passing the caller's file and line along. The block
 * copies return what was left over, so 0 is success and a driver must turn any other count into an
 * error itself. get_user and put_user are built on them for single values and do that step, giving
 * 0 or -EFAULT.
 */
#ifndef _KSTANDIN_LINUX_UACCESS_H
#define _KSTANDIN_LINUX_UACCESS_H

#include "../linux/types.h"
#include "../linux/errno.h"

#define VERIFY_READ 0
#define VERIFY_WRITE 1

#ifdef __cplusplus
extern "C" {
#endif
/* Both return the count of bytes NOT copied; a user address that cannot be
 * read or written is found as the kernel finds it (a fault), not trusted.
 * copy_from_user zero-fills what it could not copy.  They may sleep. */
unsigned long kstandin_copy_to_user(void __user *to, const void *from, unsigned long n, const char *file, int line);
unsigned long kstandin_copy_from_user(void *to, const void __user *from, unsigned long n, const char *file,
                                      int line);
int kstandin_access_ok(const void __user *addr, unsigned long size);
#ifdef __cplusplus
}
#endif

#define copy_to_user(to, from, n) kstandin_copy_to_user(to, from, n, __FILE__, __LINE__)
#define copy_from_user(to, from, n) kstandin_copy_from_user(to, from, n, __FILE__, __LINE__)
#define __copy_to_user(to, from, n) copy_to_user(to, from, n)
#define __copy_from_user(to, from, n) copy_from_user(to, from, n)
/* The type is dropped, so VERIFY_READ and VERIFY_WRITE ask for the same check. */
#define access_ok(type, addr, size) kstandin_access_ok(addr, size)

/* Copying into the union's bytes works even when ptr points at a const type, whose copy could not
   be written directly. On a fault x is set to 0, so it never holds a partly copied value. */
#define get_user(x, ptr)                                                                     \
    ({                                                                                       \
        union {                                                                              \
            __typeof__(*(ptr)) v;                                                            \
            unsigned char b[sizeof(*(ptr))];                                                 \
        } __gu_u;                                                                            \
        int __gu_err = copy_from_user(__gu_u.b, (ptr), sizeof(__gu_u.b)) ? -EFAULT : 0;      \
        (x) = __gu_err ? (__typeof__(*(ptr)))0 : __gu_u.v;                                   \
        __gu_err;                                                                            \
    })
/* The value is first converted to the type ptr points at, which also sets the size written: 300
   stored through a u8 pointer arrives as 44. */
#define put_user(x, ptr)                                                                     \
    ({                                                                                       \
        __typeof__(*(ptr)) __pu_val = (x);                                                   \
        copy_to_user((ptr), &__pu_val, sizeof(__pu_val)) ? -EFAULT : 0;                      \
    })

#endif
