#ifndef _KSTANDIN_LINUX_MODULE_H
#define _KSTANDIN_LINUX_MODULE_H

#include "../linux/init.h"
#include "../linux/kernel.h"
#include "../linux/moduleparam.h"
#include "../kstandin/kstandin.h"

/* One loadable module.  The build generates its __this_module (the board's
 * build does it with modpost); loading it is "insmod NAME.ko". */
struct module {
    const char *name;
    int (*init)(void);
    void (*exit)(void);
    int refcnt;
};

extern struct module __this_module;
#define THIS_MODULE (&__this_module)

/* The generated function has a fixed name, so a second module_init in one source file does not
   compile. */
#define module_init(initfn)                                                              \
    static void __attribute__((constructor)) __kstandin_reg_init(void)                \
    {                                                                                   \
        kstandin_module_init_fn(THIS_MODULE, initfn);                                  \
    }
#define module_exit(exitfn)                                                              \
    static void __attribute__((constructor)) __kstandin_reg_exit(void)                \
    {                                                                                   \
        kstandin_module_exit_fn(THIS_MODULE, exitfn);                                  \
    }

/* The line number makes the function name unique, so two of these cannot share a source line. */
#define MODULE_INFO(tag, info)                                                           \
    static void __attribute__((constructor)) __PASTE(__kstandin_info_, __LINE__)(void) \
    {                                                                                   \
        kstandin_module_info(THIS_MODULE, #tag, info);                                  \
    }
#define MODULE_LICENSE(l) MODULE_INFO(license, l)
#define MODULE_DESCRIPTION(d) MODULE_INFO(description, d)
#define MODULE_AUTHOR(a) MODULE_INFO(author, a)
#define MODULE_VERSION(v) MODULE_INFO(version, v)
#define MODULE_ALIAS(a) MODULE_INFO(alias, a)

/* Expands to a redeclaration, which uses up the semicolon after the macro; the symbol must be
   declared earlier. */
#define EXPORT_SYMBOL(sym) extern __typeof__(sym) sym
#define EXPORT_SYMBOL_GPL(sym) extern __typeof__(sym) sym

#ifdef __cplusplus
extern "C" {
#endif
/* Returns 0 when the module cannot be held; a successful call needs one matching module_put. */
int try_module_get(struct module *mod);
void module_put(struct module *mod);
#ifdef __cplusplus
}
#endif

#endif
