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
