/*
 * Ties a run of count device numbers, starting at dev, to a file operations table through init,
 * add and delete calls.
 */
#ifndef _KSTANDIN_LINUX_CDEV_H
#define _KSTANDIN_LINUX_CDEV_H

#include "../linux/fs.h"

struct cdev {
    struct module *owner;
    const struct file_operations *ops;
    __kernel_dev_t dev;
    unsigned int count;
};

#ifdef __cplusplus
extern "C" {
#endif
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
int cdev_add(struct cdev *cdev, __kernel_dev_t dev, unsigned count);
void cdev_del(struct cdev *cdev);
#ifdef __cplusplus
}
#endif

#endif
