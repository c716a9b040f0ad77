/*
 * Defines the error numbers, which kernel code returns negated; 512 and 515 are kernel-internal
 * codes that user space is not meant to see.
 */
#ifndef _KSTANDIN_LINUX_ERRNO_H
#define _KSTANDIN_LINUX_ERRNO_H

#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define EBADF 9
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define ENFILE 23
#define EMFILE 24
#define ENOTTY 25
#define ENOSPC 28
#define ERANGE 34
#define ENOSYS 38
#define ETIMEDOUT 110
#define ERESTARTSYS 512
#define ENOIOCTLCMD 515

#endif
