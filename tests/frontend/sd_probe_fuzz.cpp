// Fuzzes the card's boot-sector probe with any first sector.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sd_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bool fat32 = false;
    uint16_t sectorSize = 0, capacityMb = 0;
    if (probeBootSector(data, size, &fat32, &sectorSize, &capacityMb) &&
        sectorSize != 512 && sectorSize != 1024 && sectorSize != 2048 && sectorSize != 4096)
        __builtin_trap();
    return 0;
}
