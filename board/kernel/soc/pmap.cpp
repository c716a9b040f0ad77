// pmap.cpp - the reserved regions, looked up by name (the board's table).
#include "soc_internal.h"

#include <time.h>

#undef min
#undef max

namespace kstandin::socimpl {

// Ties physical addresses to the board's table of reserved regions, and holds the open, release
// and stall helpers that the engines share. plane_ok must accept a range before plane turns it
// into a pointer; the range has to fit in a single region, and its end is summed in 64 bits so
// that it can't wrap. Stalls pass from a test to an engine through a locked map keyed by engine
// name.
bool plane_ok(uint32_t addr, uint64_t len, std::string *why, const char *what)
{
    if (addr == 0) {
        *why = std::string(what) + " address is 0";
        return false;
    }
    for (size_t i = 0; i < soc_region_count(); i++) {
        const soc_region_t *r = soc_region_at(i);
        if (addr >= r->base && (uint64_t)addr + len <= (uint64_t)r->base + r->size)
            return true;
    }
    char buf[160];
    snprintf(buf, sizeof buf, "%s 0x%08x+%llu is outside every reserved region", what, addr,
             (unsigned long long)len);
    *why = buf;
    return false;
}

uint8_t *plane(uint32_t addr, uint64_t len) { return static_cast<uint8_t *>(soc_phys_to_virt(addr, len)); }

std::string hex32(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

namespace {
std::mutex g_stall_mu;
std::map<std::string, int> g_stall;
}  // namespace

void engine_stall(const char *engine)
{
    int ms = 0;
    {
        std::lock_guard<std::mutex> g(g_stall_mu);
        auto it = g_stall.find(engine);
        if (it != g_stall.end()) {
            ms = it->second;
            g_stall.erase(it);
        }
    }
    if (ms > 0) {
        board::sim::sleep_ns((long long)ms * 1000000LL);
    }
}

int engine_open(std::atomic<int> &opens, const char *fail_point, struct file *filp)
{
    if (kstandin_should_fail(fail_point, nullptr))
        return -EBUSY;
    opens++;
    if (filp)
        filp->private_data = &opens;
    return 0;
}

int engine_release(std::atomic<int> &opens, struct file *filp)
{
    opens--;
    if (filp)
        filp->private_data = nullptr;
    return 0;
}

}  // namespace kstandin::socimpl

#include "../soc_display.h"
void kstandin::soc::stall_engine(const std::string &engine, int ms)
{
    std::lock_guard<std::mutex> g(kstandin::socimpl::g_stall_mu);
    // A second request before the engine runs replaces the first.
    kstandin::socimpl::g_stall[engine] = ms;
}

bool kstandin::soc::engine_stall_pending(const std::string &engine)
{
    std::lock_guard<std::mutex> g(kstandin::socimpl::g_stall_mu);
    return kstandin::socimpl::g_stall.count(engine) != 0;
}

extern "C" int pmap_get_info(const char *name, pmap_t *mem)
{
    if (!name || !mem || kstandin_should_fail("pmap_get_info", name))
        return 0;
    const soc_region_t *r = soc_region(name);
    if (!r)
        return 0;
    // Names longer than 15 characters are cut to fit the field.
    snprintf(mem->name, sizeof mem->name, "%s", r->name);
    mem->base = r->base;
    mem->size = r->size;
    return 1;
}
