/*
 * Provides the page arithmetic, flags and region record that a driver's mmap handler uses to place
 * physical pages in a caller's address space. The handler receives a vm_area_struct, may adjust
 * vm_page_prot through the pgprot macros to choose the caching, and then hands the region, a page
 * frame number and a size to remap_pfn_range.
 */
#ifndef _KSTANDIN_LINUX_MM_H
#define _KSTANDIN_LINUX_MM_H

#include "../linux/types.h"

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
/* Rounds up: 4097 becomes 8192, while 4096 stays as it is. */
#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)

#define VM_READ 0x00000001
#define VM_WRITE 0x00000002
#define VM_EXEC 0x00000004
#define VM_SHARED 0x00000008
#define VM_MAYREAD 0x00000010
#define VM_MAYWRITE 0x00000020
#define VM_MAYSHARE 0x00000080
#define VM_IO 0x00004000
#define VM_DONTEXPAND 0x00040000
#define VM_RESERVED 0x00080000

/* Page protections: the caller's access plus the caching attribute. */
#define PAGE_PROT_READ 0x1UL
#define PAGE_PROT_WRITE 0x2UL
#define PAGE_PROT_NONCACHED 0x100UL
#define PAGE_PROT_WRITECOMBINE 0x200UL
#define pgprot_noncached(prot) ((prot) | PAGE_PROT_NONCACHED)
#define pgprot_writecombine(prot) ((prot) | PAGE_PROT_WRITECOMBINE)
#define pgprot_val(prot) (prot)

struct file;
struct vm_area_struct;

struct vm_operations_struct {
    void (*open)(struct vm_area_struct *area);
    void (*close)(struct vm_area_struct *area);
};

struct vm_area_struct {
    unsigned long vm_start;
    /* First address past the region, so the size is vm_end - vm_start. */
    unsigned long vm_end;
    pgprot_t vm_page_prot;
    unsigned long vm_flags;
    /* The mmap offset in pages; shift it left by PAGE_SHIFT for bytes. */
    unsigned long vm_pgoff;
    struct file *vm_file;
    void *vm_private_data;
    const struct vm_operations_struct *vm_ops;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Maps physical pages (page frame pfn on) into [addr, addr + size) of the
 * caller's region. */
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    pgprot_t prot);
#ifdef __cplusplus
}
#endif

#define io_remap_pfn_range remap_pfn_range

#endif
