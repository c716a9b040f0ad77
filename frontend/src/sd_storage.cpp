// sd_storage.cpp - mount checks and the settings record (sd_storage.h).
#include "sd_storage.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "board.h"

TinyStorage tinyStorage = {{'K', 'E', 'V', 'O'}, 0, 81, 0, 0, {}};

namespace {

bool mounted(const char *dir, const char *what)
{
    int fd = board_open("/proc/mounts", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = board_read(fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    board_close(fd);
    bool found = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // device, mount directory, type, options ...
        char dev[256], mnt[256];
        if (sscanf(line.c_str(), "%255s %255s", dev, mnt) == 2 && strcmp(mnt, dir) == 0) {
            printf("%s\n", what);
            found = true;
        }
    }
    return found;
}

}  // namespace

bool isSdMounted() { return mounted("/mnt/SD0", "sdcard exist"); }
bool isNandMounted() { return mounted("/nand1", "nand1 exist"); }

namespace {

uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

}  // namespace

bool probeBootSector(const uint8_t *b, size_t size, bool *fat32, uint16_t *sectorSize,
                     uint16_t *capacityMb)
{
    if (b == nullptr || size < 256)
        return false;
    if (memcmp(b + 3, "NTFS", 4) == 0)
        return false;
    bool known = memcmp(b + 54, "FAT16   ", 8) == 0 || memcmp(b + 54, "MSDOS", 5) == 0 ||
                 memcmp(b + 54, "FAT12   ", 8) == 0 || memcmp(b + 82, "MSWIN", 5) == 0 ||
                 memcmp(b + 82, "FAT32   ", 8) == 0;
    if (!known) {
        printf("Invalid Filesystem Type\n");
        return false;
    }
    uint64_t bytesPerSector = le16(b + 11);
    if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 && bytesPerSector != 4096) {
        printf("Invalid Sector Size\n");
        return false;
    }
    uint64_t sectorsPerCluster = b[13];
    if (sectorsPerCluster == 0) {
        printf("Invalid Cluster Size\n");
        return false;
    }
    printf("cluster size =  %d KByte\n", (int)(bytesPerSector * sectorsPerCluster / 1024));
    uint64_t reserved = le16(b + 14);
    uint64_t fats = b[16];
    uint64_t rootEntries = le16(b + 17);
    uint64_t total = le16(b + 19);
    if (total == 0)
        total = le32(b + 32);
    uint64_t perFat = le16(b + 22);
    if (perFat == 0)
        perFat = le32(b + 36);
    uint64_t rootSectors = (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
    uint64_t meta = reserved + rootSectors + fats * perFat;
    if (meta >= total) {
        printf("Disk Capacity Error\n");
        return false;
    }
    uint64_t clusters = (total - meta) / sectorsPerCluster;
    bool is32 = clusters >= 65525;
    printf("%s\n", clusters < 4085 ? "FAT12" : clusters < 65525 ? "FAT16" : "FAT32");
    uint64_t capacity = clusters * sectorsPerCluster * bytesPerSector;
    if (capacity == 0) {
        printf("Disk Capacity Error\n");
        return false;
    }
    uint64_t mb = capacity / 1048576;
    if (fat32)
        *fat32 = is32;
    if (sectorSize)
        *sectorSize = (uint16_t)bytesPerSector;
    if (capacityMb)
        *capacityMb = (uint16_t)(mb > 0xFFFF ? 0xFFFF : mb);
    return true;
}

bool probeSdCard(bool *fat32, uint16_t *sectorSize, uint16_t *capacityMb)
{
    printf("probing at offset 0x%llx\n", 0ULL);
    int fd = board_open("/dev/mmcblk0p1", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fd = board_open("/dev/mmcblk0", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    uint8_t sector[256];
    size_t got = 0;
    while (got < sizeof sector) {
        ssize_t n = board_read(fd, sector + got, sizeof sector - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    board_close(fd);
    return probeBootSector(sector, got, fat32, sectorSize, capacityMb);
}
