/*
 * Registers load-time parameters: a module_param use becomes a constructor that hands over the
 * variable's name, type word, address and size, so the setting can be stored straight into the
 * variable.
 */
#ifndef _KSTANDIN_LINUX_MODULEPARAM_H
#define _KSTANDIN_LINUX_MODULEPARAM_H

#include "../linux/compiler.h"
#include "../kstandin/kstandin.h"

/* module_param(name, type, perm): type int, uint, long, ulong, short,
 * ushort, byte, bool, invbool or charp.  perm 0: no /sys node. */
#define module_param_named(name, value, type, perm)                                     \
    static void __attribute__((constructor)) __kstandin_param_##name(void)           \
    {                                                                                  \
        kstandin_module_param(THIS_MODULE, #name, #type, &(value), sizeof(value), perm); \
    }
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
/* The description must be a string literal, since it is joined to the name: debug with "Log more"
   gives "debug:Log more". */
#define MODULE_PARM_DESC(name, desc)                                                    \
    static void __attribute__((constructor)) __kstandin_parmdesc_##name(void)        \
    {                                                                                  \
        kstandin_module_info(THIS_MODULE, "parm", #name ":" desc);                    \
    }

#endif
