/*
 * Backs the simulated physical memory with one memory file, mapped on first use, and converts
 * between physical addresses and pointers by their offset in that mapping. A fixed table of named
 * regions serves both the lookup functions and the text of /proc/pmap, whose node is registered at
 * program start. Frame hooks are global variables called through two push functions, and only one
 * of them marks the calling thread as being in hook context.
 */
#include "soc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "sim.h"

namespace {

// Regions are in ascending order, do not overlap and end below the window's end at 0x90000000. For
// example, camera2 ends at 0x88800000, where camera3 begins.
const soc_region_t kRegions[] = {
    {"fb_video", 0x80000000u, 0x02000000u},
    {"fb_scale", 0x82000000u, 0x01000000u},
    {"fb_g2d0", 0x83000000u, 0x01000000u},
    {"camera0", 0x84000000u, 0x03000000u},
    {"camera1", 0x87000000u, 0x00800000u},
    {"camera2", 0x87800000u, 0x01000000u},
    {"camera3", 0x88800000u, 0x00800000u},
    {"vpu_dec", 0x89000000u, 0x02000000u},
    {"fb_jpeg", 0x8C600000u, 0x00800000u},
    {"mux_area", 0x8D000000u, 0x00800000u},
};

// The memory is a sparse memory file: the window maps it once, and a
// driver's remap_pfn_range maps the same pages again into a caller's region.
const soc_memory_t &phys()
{
    // A function-local static, so the memory exists as soon as another file's start-up code asks
    // for it, and concurrent first calls create it once.
    static const soc_memory_t m = soc_memory_file("soc_phys", SOC_PHYS_SIZE, "simulated physical memory");
    return m;
}

unsigned char *window() { return static_cast<unsigned char *>(phys().base); }

// A depth rather than a flag: when a nested hook returns, the outer one still counts as hook
// context. Each thread has its own.
thread_local int hook_depth = 0;

}  // namespace

extern "C" {

soc_frame_hook_t fcn_tcc_live_push0, fcn_tcc_live_push1, fcn_tcc_live_push2, fcn_tcc_live_push3;
soc_frame_hook_t fcn_tcc_jpeg_push0, fcn_tcc_jpeg_push1, fcn_tcc_jpeg_push2, fcn_tcc_jpeg_push3;
soc_frame_hook_t fcn_tcc_dec_push;

const soc_region_t *soc_region(const char *name)
{
    for (auto &r : kRegions)
        if (name && strcmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

size_t soc_region_count(void) { return sizeof kRegions / sizeof kRegions[0]; }

const soc_region_t *soc_region_at(size_t i) { return i < soc_region_count() ? &kRegions[i] : nullptr; }

void *soc_phys_to_virt(uint32_t phys, size_t len)
{
    if (phys < SOC_PHYS_BASE)
        return nullptr;
    uint64_t off = (uint64_t)phys - SOC_PHYS_BASE;
    // Comparing len with the remaining space avoids the overflow that off + len could have. At
    // 0x8FFFF000 a length of 0x1000 fits and 0x1001 is refused.
    if (off > SOC_PHYS_SIZE || len > SOC_PHYS_SIZE - off)
        return nullptr;
    return window() + off;
}

uint32_t soc_virt_to_phys(const void *p)
{
    const unsigned char *c = static_cast<const unsigned char *>(p);
    // Returning 0 is unambiguous, since addresses in the window start at 0x80000000.
    if (c < window() || c >= window() + SOC_PHYS_SIZE)
        return 0;
    return SOC_PHYS_BASE + (uint32_t)(c - window());
}

void soc_push_frame(soc_frame_hook_t *hook, const void *frame_unit)
{
    // The hook variable is read once: the module may clear it concurrently.
    soc_frame_hook_t fn = __atomic_load_n(hook, __ATOMIC_ACQUIRE);
    if (!fn)
        return;
    hook_depth++;
    fn(frame_unit);
    hook_depth--;
}

void soc_push_frame_from_task(soc_frame_hook_t *hook, const void *frame_unit)
{
    soc_frame_hook_t fn = __atomic_load_n(hook, __ATOMIC_ACQUIRE);
    if (fn)
        fn(frame_unit);
}

int soc_in_hook_context(void) { return hook_depth > 0; }

int soc_phys_fd(void) { return phys().fd; }

soc_memory_t soc_memory_file(const char *name, size_t size, const char *what)
{
    soc_memory_t m;
    m.fd = memfd_create(name, MFD_CLOEXEC);
    if (m.fd < 0 || ftruncate(m.fd, (off_t)size) != 0) {
        fprintf(stderr, "board: cannot create %s\n", what);
        abort();
    }
    // MAP_SHARED makes other shared mappings of the descriptor see the same bytes.
    m.base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, m.fd, 0);
    if (m.base == MAP_FAILED) {
        fprintf(stderr, "board: cannot map %s\n", what);
        abort();
    }
    return m;
}

}  // extern "C"

namespace {

// "/proc/pmap": one line per reserved region, "0x%08x 0x%08x %s" (base,
// size, name), from the table above.
std::string pmap_text()
{
    std::string text;
    char line[96];
    for (auto &r : kRegions) {
        snprintf(line, sizeof line, "0x%08x 0x%08x %s\n", r.base, r.size, r.name);
        text += line;
    }
    return text;
}

}  // namespace

extern "C" void soc_add_pmap_node(void)
{
    board::sim::add_live_node("/proc/pmap", board::sim::LiveNode{pmap_text, nullptr});
}

BOARD_SIM_REGISTER(soc_add_pmap_node());
