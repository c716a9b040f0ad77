/*
 * Maps physical memory into the kernel and reads or writes it at 8, 16 or 32 bits. A driver maps
 * first, passes the returned address to the accessors, and calls iounmap when done.
 */
#ifndef _KSTANDIN_LINUX_IO_H
#define _KSTANDIN_LINUX_IO_H

#include "../linux/types.h"

#ifdef __cplusplus
extern "C" {
#endif
/* Kernel mappings of physical memory (the SoC's RAM). */
void __iomem *ioremap(phys_addr_t phys, unsigned long size);
void __iomem *ioremap_nocache(phys_addr_t phys, unsigned long size);
void __iomem *ioremap_wc(phys_addr_t phys, unsigned long size);
void iounmap(volatile void __iomem *addr);
#ifdef __cplusplus
}
#endif

/* Volatile keeps the compiler from dropping or merging the access, but no memory barrier is
   issued. */
static inline u32 readl(const volatile void __iomem *addr) { return *(const volatile u32 *)addr; }
static inline void writel(u32 v, volatile void __iomem *addr) { *(volatile u32 *)addr = v; }
static inline u16 readw(const volatile void __iomem *addr) { return *(const volatile u16 *)addr; }
static inline void writew(u16 v, volatile void __iomem *addr) { *(volatile u16 *)addr = v; }
static inline u8 readb(const volatile void __iomem *addr) { return *(const volatile u8 *)addr; }
static inline void writeb(u8 v, volatile void __iomem *addr) { *(volatile u8 *)addr = v; }

#endif
