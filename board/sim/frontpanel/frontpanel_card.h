// frontpanel_card.h - the card's block device and its mounting on the
// simulated board (frontpanel_card.cpp describes the commands).
#pragma once

#include <cstdint>
#include <string>

namespace board::sim::frontpanel {

// The card's partition as "board init" lays it: a sparse image of the
// partition's size in /proc/partitions (7757824 KiB), holding a FAT32 file
// system (its boot sector, FSInfo, backup, FATs and root folder).
constexpr const char *kCardDevice = "/dev/mmcblk0p1";
constexpr uint64_t kCardBytes = 7757824ULL * 1024;

// Lays a FAT32 file system on the image at host_file (its size stays):
// 512-byte sectors, sectors_per_cluster (1..128, a power of two), 32
// reserved sectors, two FATs, the root folder in cluster 2 holding the
// volume label (up to 11 characters, upper-cased, blank-padded; "" for
// none).  The areas the file system uses are zeroed first.  Answers false
// with *why when the image is too small for FAT32 at that cluster size or
// cannot be written.  *clusters and *fat_sectors tell what was made.
bool make_fat32(const std::string &host_file, unsigned sectors_per_cluster, const std::string &label,
                uint32_t volume_id, std::string *why, uint32_t *clusters = nullptr,
                uint32_t *fat_sectors = nullptr);

// Where a device's files lie while it is not mounted (host path): its
// mount point's content moves there at "umount" and back at "mount".
std::string media_store(const std::string &device);

}  // namespace board::sim::frontpanel
