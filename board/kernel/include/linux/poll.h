/*
 * Defines the event bits a driver's poll handler returns.
 */
#ifndef _KSTANDIN_LINUX_POLL_H
#define _KSTANDIN_LINUX_POLL_H
#include "../linux/fs.h"
#define POLLIN 0x0001
#define POLLOUT 0x0004
#define POLLRDNORM 0x0040
#define POLLWRNORM 0x0100
#endif
