// The D1 frame budget helpers.
#include "default_fps.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "mobrec_globals.h"

namespace {

std::atomic<uint16_t> s_max_fps_d1{0};

// Per-channel D1 rates, one row per (speed, channel group); only row 0 is
// reachable with one or two cameras and speed 2.  Its first four entries
// are the board's values; the rest of the table is not used and stays 0.
const BYTE kFpsNtsc[6][16] = {
    {15, 15, 15, 15},
};
const BYTE kFpsPal[6][16] = {
    {6, 6, 6, 7},
};
const int kSpeedFactor[4] = {1, 1, 2, 4};

}  // namespace

void SetMaxFPS(int is_pal)
{
    s_max_fps_d1 = (uint16_t)((is_pal ? 50 : 60) * MAX_DVR_SPEED);
}

int GetMaxFPS(int nResol)
{
    return nResol == RES_D1 ? (int)s_max_fps_d1.load() : 0;
}

int GetDefaultFPS(int nResol, int is_pal, BYTE *pFPS)
{
    if (nResol != RES_D1)
        return 0;
    int channels = MAX_CAMERA_CHANNEL;
    int row = MAX_DVR_SPEED - 2 + channels / 4;
    if (pFPS && row >= 0 && row < 6) {
        const BYTE *table = is_pal ? kFpsPal[row] : kFpsNtsc[row];
        memcpy(pFPS, table, channels < 16 ? (size_t)channels : 16);
    }
    return 60 * kSpeedFactor[MAX_DVR_SPEED];
}
