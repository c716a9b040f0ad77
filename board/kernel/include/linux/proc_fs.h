/*
 * Describes entries under /proc and the calls that create and remove them. An entry is served
 * either by the text handlers, set on the record that create_proc_entry returns, or by a file
 * operations table given to proc_create or proc_create_data.
 */
#ifndef _KSTANDIN_LINUX_PROC_FS_H
#define _KSTANDIN_LINUX_PROC_FS_H

#include "../linux/types.h"
#include "../linux/fs.h"

/* The entry's text handlers (this kernel's interface): read_proc fills the
 * page and sets *eof; write_proc takes the user's bytes. */
typedef int(read_proc_t)(char *page, char **start, off_t off, int count, int *eof, void *data);
/* Returns the number of bytes taken or a negative errno; buffer is a user address and has to be
   read with copy_from_user. */
typedef int(write_proc_t)(struct file *file, const char __user *buffer, unsigned long count, void *data);

struct proc_dir_entry {
    const char *name;
    umode_t mode;
    read_proc_t *read_proc;
    write_proc_t *write_proc;
    /* Handed to the text handlers as their last argument. */
    void *data;
    const struct file_operations *proc_fops;
    struct proc_dir_entry *parent;
};

#ifdef __cplusplus
extern "C" {
#endif
struct proc_dir_entry *create_proc_entry(const char *name, umode_t mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct file_operations *proc_fops, void *data);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
#ifdef __cplusplus
}
#endif

static inline struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                                 const struct file_operations *proc_fops)
{
    return proc_create_data(name, mode, parent, proc_fops, NULL);
}

#endif
