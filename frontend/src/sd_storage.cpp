// sd_storage.cpp - mount checks and the settings record (sd_storage.h).
#include "sd_storage.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "base_ctrl.h"
#include "board.h"
#include "fe_log.h"
#include "popup_ctrl.h"
#include "serial_ctrl.h"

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

void readTinyStorage()
{
    // A fresh file of our own: whatever stood at the fixed name (a link
    // included) is removed first, and the create refuses to follow one.
    runShell("/bin/rm -f %s", kTinyStorageStage);
    int fd = board_open(kTinyStorageStage, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        board_close(fd);
    char cmd[128];
    snprintf(cmd, sizeof cmd, "/bin/dd if=%s bs=1 skip=%ld of=%s count=1024", kTinyStorageDevice,
             kTinyStorageOffset, kTinyStorageStage);
    FE_LOG("TinyStorage", "%s", cmd);
    board_system(cmd);
    board_system("/bin/sync");
}

void writeTinyStorage()
{
    char cmd[128];
    snprintf(cmd, sizeof cmd, "/bin/dd if=%s of=%s bs=1 seek=%ld count=1024", kTinyStorageStage,
             kTinyStorageDevice, kTinyStorageOffset);
    FE_LOG("TinyStorage", "%s", cmd);
    board_system(cmd);
    board_system("/bin/sync");
}

namespace {

void log_record(const char *who, const char *heading, const TinyStorage &r)
{
    const unsigned char *n = (const unsigned char *)r.name;
    FE_LOG(who, "%s =================================================", heading);
    FE_LOG(who, "%02X %02X %02X %02X", n[0], n[1], n[2], n[3]);
    FE_LOG(who, "name[] = %c %c %c %c", n[0], n[1], n[2], n[3]);
    FE_LOG(who, "language = %d", (int)r.language);
    FE_LOG(who, "utcOffset = %d", (int)r.utcOffset);
    FE_LOG(who, "ispMajorVersion = %d", (int)r.ispMajorVersion);
    FE_LOG(who, "ispMinorVersion = %d", (int)r.ispMinorVersion);
    FE_LOG(who, "=================================================");
}

// Writes the in-memory record over the start of the staging file and, when
// all of it went, onto the NAND.
void store_record(int fd)
{
    if (lseek(fd, 0, SEEK_SET) == 0 && board_write(fd, &tinyStorage, sizeof tinyStorage) == (ssize_t)sizeof tinyStorage)
        writeTinyStorage();
}

}  // namespace

bool BaseCtrl::loadTinyStorage()
{
    readTinyStorage();
    int fd = board_open(kTinyStorageStage, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        FE_LOG(name_.c_str(), "Open Error");
        return false;
    }
    TinyStorage buf;
    memset(&buf, 0, sizeof buf);
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = board_read(fd, (char *)&buf + got, sizeof buf - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    bool ok = true;
    if (got == sizeof buf) {
        log_record(name_.c_str(), "LOADING BEFORE", buf);
        if (memcmp(buf.name, "KEVO", 4) == 0) {
            tinyStorage = buf;
            FE_LOG(name_.c_str(), "Tiny Storage Load OK");
        } else {
            store_record(fd);
        }
    } else {
        // The copy from the NAND came short: what the NAND holds is not
        // known, so it is left as it is (not overwritten with the defaults).
        FE_LOG(name_.c_str(), "Tiny Storage Empty");
        ok = false;
    }
    log_record(name_.c_str(), "LOADING AFTER", tinyStorage);
    board_close(fd);
    FE_LOG(name_.c_str(), "END");
    return ok;
}

bool BaseCtrl::saveTinyStorage()
{
    int fd = board_open(kTinyStorageStage, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        FE_LOG(name_.c_str(), "Open Error");
        return false;
    }
    log_record(name_.c_str(), "SAVING BEFORE", tinyStorage);
    if (board_write(fd, &tinyStorage, sizeof tinyStorage) == (ssize_t)sizeof tinyStorage) {
        board_close(fd);
        writeTinyStorage();
        return true;
    }
    FE_LOG(name_.c_str(), "Save Error");
    board_close(fd);
    return false;
}

bool BaseCtrl::tinyStorageToSysConfig()
{
    loadTinyStorage();
    FE_LOG(name_.c_str(), "language = %d", (int)tinyStorage.language);
    return true;
}

void writeNoEraseFirmware(int value)
{
    char text[8];
    snprintf(text, sizeof text, "%X", (unsigned)value);
    text[3] = '\0';
    size_t len = strlen(text);
    int fd = board_open(kNoEraseFirmwareFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || board_write(fd, text, len) != (ssize_t)len)
        printf("Error writing to %s: %s\n", kNoEraseFirmwareFile, strerror(errno));
    if (fd >= 0)
        board_close(fd);
}

int readNoEraseFirmware()
{
    int fd = board_open(kNoEraseFirmwareFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        printf("Error opening %s: %s\n", kNoEraseFirmwareFile, strerror(errno));
        return -1;
    }
    char text[4] = {};
    ssize_t n = board_read(fd, text, 3);
    int err = errno;
    board_close(fd);
    if (n < 0) {
        printf("Error Read to %s: %s\n", kNoEraseFirmwareFile, strerror(err));
        return -1;
    }
    // The text was written in hexadecimal: read it back the same way.
    return (int)strtol(text, nullptr, 16);
}

namespace {

bool exists(const char *path)
{
    char host[PATH_MAX];
    return board_path_r(path, host, sizeof host) && access(host, F_OK) == 0;
}

// Runs the formatter on a read pipe and logs or prints its lines: *busy
// when a line said the device is busy; the formatter's wait status, or -1
// when it could not be started.
int run_formatter(const char *who, const char *cmd, bool print, bool *busy)
{
    *busy = false;
    FILE *f = board_popen(cmd);
    if (!f)
        return -1;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (print)
            printf("%s", line);
        else
            FE_LOG(who, "%s\n", line);
        if (strstr(line, "busy"))
            *busy = true;
    }
    return board_pclose(f);
}

}  // namespace

bool mountSdCard()
{
    for (int attempt = 0; !isSdMounted(); attempt++) {
        if (attempt == kMountAttempts) {
            FE_LOG("SdCard", "the card did not mount after %d tries", kMountAttempts);
            return false;
        }
        if (exists("/dev/mmcblk0p1"))
            board_system("/bin/mount -t vfat /dev/mmcblk0p1 /mnt/SD0\n");
        else if (exists("/dev/mmcblk0"))
            board_system("/bin/mount -t vfat /dev/mmcblk0 /mnt/SD0\n");
        else
            return false;
        board_sleep(1);
    }
    return true;
}

bool mmc_format()
{
    const char *who = "SdCard";
    // The card's settings go to a folder of our own (never a fixed name
    // someone else could have laid), and come back after the format.
    char host[PATH_MAX];
    if (!board_path_r("/tmp/sdconfigs.XXXXXX", host, sizeof host) || !mkdtemp(host)) {
        FE_LOG(who, "no folder to keep the card's Configs in: %s", strerror(errno));
        return false;
    }
    std::string saved = std::string("/tmp/") + (strrchr(host, '/') + 1);
    runShell("/bin/cp -a /mnt/SD0/Configs %s\n", saved.c_str());
    board_system("/bin/sync\n");
    bool keep = exists((saved + "/Configs").c_str());

    for (int i = 0; i < 4; i++) {
        FE_LOG(who, "Rcorder DIED =========");
        board_sleep(1);
    }
    for (int i = 0; i < 6 && isSdMounted(); i++) {
        board_system("/bin/sync\n");
        board_system("/bin/umount -l /mnt/SD0\n");
        board_sleep(1);
    }

    char cmd[128];
    snprintf(cmd, sizeof cmd, "%s -n QLT-5000 -F 32 -s 64 %s", kFormatter, kCardPartition);
    FE_LOG(who, "%s", cmd);
    bool formatted = false;
    for (int attempt = 0; attempt < 10; attempt++) {
        bool busy;
        int status = run_formatter(who, cmd, false, &busy);
        if (status == -1) {
            FE_LOG(who, "Failed to run command\n");
            return false;
        }
        if (!busy) {
            FE_LOG(who, "Format Ending...");
            formatted = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (!formatted)
                FE_LOG(who, "the formatter failed (status %d)", status);
            break;
        }
        board_sleep(1);
    }

    bool back = !keep;
    bool mounted = mountSdCard();
    if (mounted) {
        if (keep)
            back = runShell("/bin/cp -a %s/Configs /mnt/SD0/\n", saved.c_str()) == 0;
        board_system("/bin/sync\n");
        board_system("/bin/umount /mnt/SD0\n");
        board_sleep(1);
    }
    if (back)
        runShell("/bin/rm -rf %s\n", saved.c_str());
    else
        FE_LOG(who, "the card's Configs stay in %s", saved.c_str());
    return formatted && mounted && back;
}

bool BaseCtrl::runDiskFormat()
{
    PopupCtrl *popup = g_popupCtrl;
    if (!popup)
        return false;
    popup->show_M2_Window(60, "SET_FORMAT_START_STR1", "SET_FORMAT_START_STR2");
    // The popup's own 60 s time-out ends the wait; the polls (100 ms each)
    // are bounded a little beyond it all the same.
    for (int polls = 0; popup->isWaiting() && polls < 700; polls++) {
    }
    popup->showWindow(false);
    if (!popup->isYes())
        return false;

    popup->showloadingWindow(120);
    board_system("/bin/umount /mnt/SD0");
    board_sleep(3);
    char cmd[128];
    snprintf(cmd, sizeof cmd, "%s -v -I -n QUORVANE -s%d %s", kFormatter, 128, kCardPartition);
    bool busy;
    int status = run_formatter(name_.c_str(), cmd, true, &busy);
    if (status == -1) {
        printf("Failed to run command");
        popup->showWindow(false);
        return false;
    }
    if (!busy)
        FE_LOG(name_.c_str(), "Format Ending...");
    board_sleep(5);
    popup->showWindow(false);
    if (g_serialCtrl)
        g_serialCtrl->serial_tx(2, 0);
    return !busy && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
