/*
 * soc.h - the simulated SoC's shared pieces: physical memory with its
 * reserved regions, and the capture and decoder drivers' frame hooks.
 *
 * Simulated physical memory is one in-process window of 256 MiB starting at
 * physical address 0x80000000 (a sparse memory file: pages are only backed
 * when touched; mappings of the same pages elsewhere alias the window).  The
 * reserved regions are looked up by name; "/proc/pmap" is generated from the
 * same table.  C-callable: the kernel stand-in and the module use it.
 */
#ifndef BOARD_SIM_SOC_H
#define BOARD_SIM_SOC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOC_PHYS_BASE 0x80000000u
#define SOC_PHYS_SIZE 0x10000000u

typedef struct soc_region {
    const char *name;
    uint32_t base;
    uint32_t size;
} soc_region_t;

/* The reserved regions: "fb_video", "fb_scale", "fb_g2d0", "fb_jpeg",
 * "camera0".."camera3" (capture buffers), "vpu_dec", "mux_area". */
const soc_region_t *soc_region(const char *name);
size_t soc_region_count(void);
const soc_region_t *soc_region_at(size_t i);

/* Serves "/proc/pmap" live from the region table, one "0x%08x 0x%08x %s"
 * line (base, size, name) per region.  Done at program start; again after a
 * test removed the node. */
void soc_add_pmap_node(void);

/* A virtual address for [phys, phys+len) inside the window, or NULL. */
void *soc_phys_to_virt(uint32_t phys, size_t len);
/* The physical address of a pointer into the window, or 0. */
uint32_t soc_virt_to_phys(const void *p);

/* The platform drivers' frame hooks.  The display multiplexer module sets
 * them at load and clears them at exit; the simulated capture and decoder
 * drivers call them through soc_push_frame(), in "interrupt" context. */
typedef void (*soc_frame_hook_t)(const void *frame_unit);
extern soc_frame_hook_t fcn_tcc_live_push0, fcn_tcc_live_push1, fcn_tcc_live_push2, fcn_tcc_live_push3;
extern soc_frame_hook_t fcn_tcc_jpeg_push0, fcn_tcc_jpeg_push1, fcn_tcc_jpeg_push2, fcn_tcc_jpeg_push3;
extern soc_frame_hook_t fcn_tcc_dec_push;

/* Calls a hook (if set) with the hook-context flag raised for the call. */
void soc_push_frame(soc_frame_hook_t *hook, const void *frame_unit);
/* Calls a hook from a driver's task context (the decoder's stream push,
 * which may sleep): the hook-context flag stays down. */
void soc_push_frame_from_task(soc_frame_hook_t *hook, const void *frame_unit);
/* Non-zero while the calling thread runs inside a frame hook. */
int soc_in_hook_context(void);

/* The memory file behind the window: offset = physical address -
 * SOC_PHYS_BASE.  The kernel stand-in maps it into callers' regions. */
int soc_phys_fd(void);

/* A simulated memory (the physical memory, a device's register block): a
 * memory file named `name` of `size` bytes (pages backed when touched),
 * mapped shared once at `base`.  The board cannot run without it: a failure
 * says "board: cannot create WHAT" or "board: cannot map WHAT" and aborts. */
typedef struct soc_memory {
    int fd;
    void *base;
} soc_memory_t;
soc_memory_t soc_memory_file(const char *name, size_t size, const char *what);

#ifdef __cplusplus
}
#endif

#endif
