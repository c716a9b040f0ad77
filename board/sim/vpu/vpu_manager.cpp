// The simulated VPU manager ("vpu_manager.ko", "/dev/vpu_mgr"): keeps the
// clock record of request 10.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "sim.h"
#include "vpu_sim.h"

namespace board::sim::vpu {

namespace {

// Guards g_clock, since ioctl calls, a driver load and vpu_clock() may come from different
// threads.
std::mutex g_mu;
CONTENTS_INFO g_clock = {0xFFFFFFFFu, 0, 0, 0, 0, 0};

class MgrFile : public Device {
public:
    int ioctl(unsigned long request, void *arg) override
    {
        if (request != VPU_SET_CLK)
            return -ENOTTY;
        if (!arg)
            return -EFAULT;
        const auto *c = static_cast<const CONTENTS_INFO *>(arg);
        // Only the upper bound of type is checked. The other five fields are stored as they come.
        if (c->type > VPU_ENC4)
            return -EINVAL;
        std::lock_guard<std::mutex> g(g_mu);
        g_clock = *c;
        return 0;
    }
    std::string request_name(unsigned long request) override
    {
        return request == VPU_SET_CLK ? "VPU_SET_CLK" : "";
    }
    std::string describe_arg(unsigned long request, const void *arg) override
    {
        if (request != VPU_SET_CLK)
            return "";
        if (!arg)
            return "NULL";
        const auto *c = static_cast<const CONTENTS_INFO *>(arg);
        char buf[128];
        // Six 32-bit numbers of at most 10 digits, 10 characters of separators and two braces make
        // 72 characters, so 128 bytes hold the longest text.
        snprintf(buf, sizeof buf, "{%u, %u, %u, %u, %u, %u}", c->type, c->width, c->height, c->bitrate, c->framerate,
                 c->isSWCodec);
        return buf;
    }
};

int load_manager(const std::string &)
{
    {
        // Each load starts from the unset record, so a clock set before an unload does not show
        // after the next load. The inner block releases the lock before the node is added.
        std::lock_guard<std::mutex> g(g_mu);
        g_clock = {0xFFFFFFFFu, 0, 0, 0, 0, 0};
    }
    add_node("/dev/vpu_mgr", [](int, int *) { return std::make_unique<MgrFile>(); });
    return 0;
}

void unload_manager() { remove_node("/dev/vpu_mgr"); }

}  // namespace

// Returns a copy taken under the lock, so a caller cannot see a record that is half replaced.
CONTENTS_INFO vpu_clock()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_clock;
}

}  // namespace board::sim::vpu

BOARD_SIM_REGISTER(board::sim::register_driver(
    {"vpu_manager.ko", board::sim::vpu::load_manager, board::sim::vpu::unload_manager}));
