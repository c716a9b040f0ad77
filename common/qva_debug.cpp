// qva_debug - debug channels 0..9 of the common library.
//
// Channels 1 to 9 gate the output of qva_debug and qva_printf; channel 0
// only addresses every channel at once in qva_set_debug_mode.  All channels
// are off at load.
#include "qva_debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kChannels = 10;
// Read by every thread, written by whoever switches a channel.
std::atomic<int32_t> s_debug_mode[kChannels];

bool channel_on(int index)
{
    return index >= 1 && index <= 9 && s_debug_mode[index].load(std::memory_order_relaxed) != 0;
}

void set_all(int32_t on)
{
    for (auto &flag : s_debug_mode)
        flag.store(on, std::memory_order_relaxed);
}

}  // namespace

extern "C" int qva_debug(const char *path, int line, int index, const char *fmt, ...)
{
    if (!channel_on(index) || fmt == nullptr)
        return 0;
    // Prefix and message stay together when several threads log at once.
    flockfile(stdout);
    printf("[%s:%d] ", path ? path : "", line);
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    funlockfile(stdout);
    return n < 0 ? 0 : n;
}

extern "C" int qva_printf(int index, const char *fmt, ...)
{
    if (!channel_on(index) || fmt == nullptr)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n < 0 ? 0 : n;
}

extern "C" void qva_debug_mesg_on(void)
{
    set_all(1);
}

extern "C" void qva_debug_mesg_off(void)
{
    set_all(0);
}

extern "C" int qva_set_debug_mode(const char *value, const char *channel)
{
    if (value == nullptr || channel == nullptr)
        return 1;
    const int32_t on = atoi(value) != 0 ? 1 : 0;
    const int ch = atoi(channel);
    if (ch == 0)
        set_all(on);
    else if (ch >= 1 && ch <= 9)
        s_debug_mode[ch].store(on, std::memory_order_relaxed);
    return 1;
}

extern "C" unsigned int qva_get_debug_mode(void)
{
    unsigned int mask = 0;
    for (int i = 0; i < kChannels; i++)
        if (s_debug_mode[i].load(std::memory_order_relaxed) != 0)
            mask |= 1u << i;
    return mask;
}
