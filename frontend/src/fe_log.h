// fe_log.h - the front panel's log lines on standard error:
//     "[<<%8d>> NAME:FUNCTION:LINE] text" in colour (the time in ms).
#pragma once

#include <cstdio>
#include <ctime>

#include "board.h"

namespace fe {

inline int log_ms()
{
    timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int)((long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

}  // namespace fe

#define FE_LOG(name, fmt, ...)                                                                         \
    fprintf(stderr, "\033[1;36m[<<%8d>> %s:%s:%d] " fmt "\033[0m\n", ::fe::log_ms(), (name), __func__, \
            __LINE__, ##__VA_ARGS__)
