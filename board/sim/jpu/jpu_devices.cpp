// The simulated JPU's devices: "/dev/mem" over the simulated physical memory
// and the JPU's register block, and the clock controller "/dev/clockctrl".
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "faults.h"
#include "jpu_internal.h"
#include "jpu_sim.h"
#include "sim.h"
#include "soc.h"
#include "tcc_jpu_enc.h"

namespace board::sim::jpu {

namespace {

const soc_memory_t &registers()
{
    // Created on first use and then shared by the whole program. Register offsets are in bytes and
    // the block is indexed in 32-bit words, hence the division by 4.
    static const soc_memory_t r = [] {
        soc_memory_t m = soc_memory_file("jpu_regs", JPU_REG_SIZE, "the JPU registers");
        static_cast<volatile uint32_t *>(m.base)[JPU_REG_PRODUCT_ID / 4] = JPU_PRODUCT_ID;
        return m;
    }();
    return r;
}

// One clock state for the program, whichever open handle switches it; atomic because several
// threads may use it.
std::atomic<bool> g_clock{false};

constexpr long kPage = 4096;

// ---------------------------------------------------------------- /dev/mem

class PhysMem : public Device {
public:
    void *mmap(size_t length, int prot, int flags, off_t offset, int *err) override
    {
        // Mappings have no request number, so a scenario names them "mmap" in its fail line.
        if (int e = injected_fault("/dev/mem", 0, "mmap")) {
            *err = e;
            return nullptr;
        }
        if (length == 0 || offset < 0 || offset % kPage != 0) {
            *err = EINVAL;
            return nullptr;
        }
        uint64_t start = (uint64_t)offset, end = start + length;
        int fd = -1;
        off_t at = 0;
        // The range must lie wholly inside one of the two regions. One that starts in the last
        // register page and runs a page further is refused with EINVAL. The offset is then made
        // relative to the start of that region's backing file.
        if (start >= JPU_REG_PHYS_BASE && end <= (uint64_t)JPU_REG_PHYS_BASE + JPU_REG_SIZE) {
            fd = registers().fd;
            at = (off_t)(start - JPU_REG_PHYS_BASE);
        } else if (start >= SOC_PHYS_BASE && end <= (uint64_t)SOC_PHYS_BASE + SOC_PHYS_SIZE) {
            fd = soc_phys_fd();
            at = (off_t)(start - SOC_PHYS_BASE);
        } else {
            *err = EINVAL;   // not memory of this board
            return nullptr;
        }
        // Anything not asked for as private is mapped shared, so writes reach the backing file and
        // are seen by other mappings of it.
        int share = (flags & MAP_PRIVATE) ? MAP_PRIVATE : MAP_SHARED;
        void *p = ::mmap(nullptr, length, prot, share, fd, at);
        if (p == MAP_FAILED) {
            *err = errno;
            return nullptr;
        }
        return p;
    }
    // Failure is returned as a negative errno here, while mmap() reports a positive one through
    // err.
    int munmap(void *addr, size_t length) override { return ::munmap(addr, length) == 0 ? 0 : -errno; }
};

// ---------------------------------------------------------------- /dev/clockctrl

std::string clock_request_name(unsigned long r)
{
    switch (r) {
    case CLKCTRL_JPU_DISABLE: return "CLKCTRL_JPU_DISABLE";
    case CLKCTRL_JPU_ENABLE: return "CLKCTRL_JPU_ENABLE";
    default: return "";
    }
}

class ClockCtrl : public Device {
public:
    std::string request_name(unsigned long r) override { return clock_request_name(r); }
    int ioctl(unsigned long r, void *) override
    {
        // Checked before the switch, so a failed request leaves the clock as it was.
        if (int e = injected_fault("/dev/clockctrl", r, clock_request_name(r)))
            return -e;
        switch (r) {
        case CLKCTRL_JPU_ENABLE: set_clock(true); return 0;
        case CLKCTRL_JPU_DISABLE: set_clock(false); return 0;
        default: return -EINVAL;
        }
    }
};

template <typename T>
OpenFn opener(const std::string &node)
{
    // Each open makes a new device object. The objects hold no state of their own, so handles
    // share the registers and the clock. The node name is captured by value because the function
    // outlives this call.
    return [node](int, int *err) -> std::unique_ptr<Device> {
        if (int e = injected_open_fault(node)) {
            *err = e;
            return nullptr;
        }
        return std::make_unique<T>();
    };
}

}  // namespace

int reg_fd() { return registers().fd; }

volatile uint32_t *regs() { return static_cast<volatile uint32_t *>(registers().base); }

// Clears every word and then puts the product ID back, which would otherwise read as 0 after a
// reset.
void reset_registers()
{
    volatile uint32_t *w = regs();
    for (uint32_t i = 0; i < JPU_REG_SIZE / 4; i++)
        w[i] = 0;
    w[JPU_REG_PRODUCT_ID / 4] = JPU_PRODUCT_ID;
}

void set_clock(bool on) { g_clock = on; }

// Takes a byte offset; one just past the block reads as 0.
uint32_t reg(uint32_t offset) { return offset + 4 <= JPU_REG_SIZE ? regs()[offset / 4] : 0; }

bool clock_on() { return g_clock; }

void add_nodes()
{
    add_node("/dev/mem", opener<PhysMem>("/dev/mem"));
    add_node("/dev/clockctrl", opener<ClockCtrl>("/dev/clockctrl"));
}

// Drops the handles before the clock and registers are set back, then adds the nodes with the same
// call that runs at program start.
void reset()
{
    drop_handles();
    set_clock(false);
    reset_registers();
    add_nodes();
}

BOARD_SIM_REGISTER(add_nodes());

}  // namespace board::sim::jpu
