/*
 * Declares the kernel log call and wrappers for the common levels, which join the level's prefix
 * to the format, so that format must be a string literal.
 */
#ifndef _KSTANDIN_LINUX_PRINTK_H
#define _KSTANDIN_LINUX_PRINTK_H

/* Log levels as this kernel writes them: a "<N>" prefix. */
#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"
#define KERN_CONT "<c>"

#ifdef __cplusplus
extern "C" {
#endif
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#ifdef __cplusplus
}
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warning(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_warn pr_warning
#define pr_notice(fmt, ...) printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
/* The arguments are never evaluated, so nothing may depend on their side effects. */
#define pr_debug(fmt, ...) ((void)0)

#endif
