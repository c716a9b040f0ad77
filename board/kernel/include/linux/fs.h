/*
 * Defines what a character driver works with: the node being opened, the open file, and the table
 * of handlers the driver fills in, along with the calls that claim device numbers. The driver
 * passes its table at registration, and its handlers then receive the struct file, whose
 * private_data can hold state for that open.
 */
#ifndef _KSTANDIN_LINUX_FS_H
#define _KSTANDIN_LINUX_FS_H

#include "../linux/types.h"
#include "../linux/kdev_t.h"

struct module;
struct vm_area_struct;
struct poll_table_struct;

struct inode {
    __kernel_dev_t i_rdev;
    umode_t i_mode;
    void *i_private;
};

struct file {
    const struct file_operations *f_op;
    unsigned int f_flags;
    fmode_t f_mode;
    loff_t f_pos;
    void *private_data;
    struct inode *f_inode;      /* the stand-in's node (3.0 reaches it through f_path) */
};

#define FMODE_READ 0x1
#define FMODE_WRITE 0x2

struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
    unsigned int (*poll)(struct file *, struct poll_table_struct *);
    /* The last argument is a plain integer; when a command passes a user address in it, the
       handler casts it and uses the user copy calls. */
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, struct vm_area_struct *);
    int (*open)(struct inode *, struct file *);
    int (*release)(struct inode *, struct file *);
};

/* Lets one driver tell its devices apart at open time. */
static inline unsigned iminor(const struct inode *inode) { return MINOR(inode->i_rdev); }
static inline unsigned imajor(const struct inode *inode) { return MAJOR(inode->i_rdev); }

#ifdef __cplusplus
extern "C" {
#endif
/* major 0 asks for a free major; the major is returned.  256 minors. */
int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
void unregister_chrdev(unsigned int major, const char *name);
int register_chrdev_region(__kernel_dev_t from, unsigned count, const char *name);
/* The first number comes back through dev, and the return value is 0 or a negative errno. */
int alloc_chrdev_region(__kernel_dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(__kernel_dev_t from, unsigned count);
int nonseekable_open(struct inode *inode, struct file *filp);
loff_t no_llseek(struct file *file, loff_t offset, int origin);
#ifdef __cplusplus
}
#endif

#endif
