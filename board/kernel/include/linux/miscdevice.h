/*
 * Registers a character device with one minor under the shared major 10; a minor of
 * MISC_DYNAMIC_MINOR asks misc_register to choose a free one.
 */
#ifndef _KSTANDIN_LINUX_MISCDEVICE_H
#define _KSTANDIN_LINUX_MISCDEVICE_H

#include "../linux/fs.h"
#include "../linux/device.h"

#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255

struct miscdevice {
    int minor;
    const char *name;
    const struct file_operations *fops;
    struct device *parent;
    struct device *this_device;
    umode_t mode;
};

#ifdef __cplusplus
extern "C" {
#endif
int misc_register(struct miscdevice *misc);
int misc_deregister(struct miscdevice *misc);
#ifdef __cplusplus
}
#endif

#endif
