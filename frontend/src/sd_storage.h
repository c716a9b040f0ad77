// sd_storage.h - the card's mount check and the small settings record
// `tinyStorage` (1024 bytes, kept in a raw area of the NAND).
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) TinyStorage {
    char name[4];              // "KEVO"
    int32_t language;          // 1 English, 2 Japanese, other Korean
    int32_t utcOffset;
    int32_t ispMajorVersion;
    int32_t ispMinorVersion;
    uint8_t reserved[1004];
};
static_assert(sizeof(TinyStorage) == 1024, "settings record");
static_assert(offsetof(TinyStorage, language) == 4 && offsetof(TinyStorage, utcOffset) == 8 &&
                  offsetof(TinyStorage, ispMajorVersion) == 12 && offsetof(TinyStorage, ispMinorVersion) == 16 &&
                  offsetof(TinyStorage, reserved) == 20,
              "settings record layout");

// The in-memory record, with its start values ("KEVO", language 0, UTC offset 81).
extern TinyStorage tinyStorage;

// Whether "/mnt/SD0" ("/nand1") is a mount point in "/proc/mounts".
bool isSdMounted();
bool isNandMounted();

// Mounts the card ("/dev/mmcblk0p1", else "/dev/mmcblk0") on "/mnt/SD0"
// until "/proc/mounts" shows it, one try a second, at most
// kMountAttempts tries; false without a card device or when it never shows.
constexpr int kMountAttempts = 10;
bool mountSdCard();

// Formats the card as FAT32 ("QLT-5000", 64 sectors a cluster), keeping its
// "Configs" folder: copied into a private folder under "/tmp" before, back
// onto the new file system after (the copy stays there when it cannot go
// back).  The card is left unmounted.  False when the formatter cannot be
// started, stays busy or fails, or the card or its Configs do not come back.
bool mmc_format();
// The formatter's command lines.
constexpr const char *kCardPartition = "/dev/mmcblk0p1";
constexpr const char *kFormatter = "/nand1/mkdosfs";

// The card's FAT boot sector (its first 256 bytes, `bytes`/`size`): whether
// it is a FAT volume this panel can use. On success hands out whether it is
// FAT32, the sector size and the capacity in MiB (clamped to 65535).
// A sector shorter than 256 bytes, an NTFS volume, an unknown type text, an
// unusual sector size, 0 sectors per cluster, areas larger than the volume
// or no data clusters answer false.
bool probeBootSector(const uint8_t *bytes, size_t size, bool *fat32, uint16_t *sectorSize,
                     uint16_t *capacityMb);

// Reads the boot sector of "/dev/mmcblk0p1" (or "/dev/mmcblk0") and probes it.
bool probeSdCard(bool *fat32, uint16_t *sectorSize, uint16_t *capacityMb);

// Where the record lives: byte 93323264 of the NAND's raw area, staged in a
// file for the copy.
constexpr const char *kTinyStorageDevice = "/dev/ndda1";
constexpr long kTinyStorageOffset = 93323264;   // 0x5900000
constexpr const char *kTinyStorageStage = "/tmp/tinyStorage.cfg";

// Copy the record from the NAND into a freshly made staging file (mode
// 0600, never through a link), and from the staging file to the NAND.
void readTinyStorage();
void writeTinyStorage();

// The marker "/mnt/SD0/no_erase_firmware.txt": a number as upper-case
// hexadecimal text of at most 3 digits. Reading answers -1 on failure.
constexpr const char *kNoEraseFirmwareFile = "/mnt/SD0/no_erase_firmware.txt";
void writeNoEraseFirmware(int value);
int readNoEraseFirmware();
