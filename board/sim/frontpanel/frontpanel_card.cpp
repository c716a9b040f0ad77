// The card's block device, its mounting and its formatter on the board:
//
//   mount -t TYPE [-o OPTIONS] DEVICE DIR     (also "/bin/mount")
//       DEVICE must be a file under the root's /dev and DIR a folder; a
//       vfat DEVICE must hold a FAT boot sector.  Adds "DEVICE DIR TYPE
//       rw,relatime 0 0" to the root's /proc/mounts.  The device's files
//       (kept aside while it was not mounted, media_store()) come back into
//       DIR; what DIR held is covered until the umount.  A DIR already
//       mounted fails with "Device or resource busy" (status 255).
//       "mount" alone prints the root's /proc/mounts.
//   umount [-l] DIR|DEVICE                    (also "/bin/umount")
//       Takes the last entry of DIR (or DEVICE) out of the root's
//       /proc/mounts; DIR's files go aside as the device's, what the mount
//       covered comes back.  Not mounted: "Invalid argument", status 1.
//   /nand1/mkdosfs [-v] [-I] [-n LABEL] [-s N] [-F 32] DEVICE
//       Lays a new, empty FAT32 file system on DEVICE (make_fat32): the
//       device's files are gone.  A mounted DEVICE is refused: "unable to
//       open DEVICE: Device or resource busy", status 1.  -v prints the
//       geometry.  Scenario lines:
//           TIME  mkdosfs  busy=N
//       from TIME on, the next N runs (of every program of the run) answer
//       busy as if the device were still in use.
//
// Only files under the board root are ever touched: the host's own mounts,
// devices and formatters are never used.
#include "frontpanel_card.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "scenario.h"
#include "sim.h"

namespace fs = std::filesystem;

namespace board::sim::frontpanel {

namespace {

void put16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Zeroes [off, off + len) of the file: a hole punched where the file system
// allows it, written zeros otherwise.
bool zero_range(int fd, off_t off, off_t len)
{
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len) == 0)
        return true;
    static const std::vector<char> zeros(1 << 20);
    while (len > 0) {
        size_t n = (size_t)std::min<off_t>(len, (off_t)zeros.size());
        if (pwrite(fd, zeros.data(), n, off) != (ssize_t)n)
            return false;
        off += (off_t)n;
        len -= (off_t)n;
    }
    return true;
}

}  // namespace

bool make_fat32(const std::string &host_file, unsigned spc, const std::string &label_in, uint32_t volume_id,
                std::string *why, uint32_t *clusters_out, uint32_t *fat_sectors_out)
{
    if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) {
        *why = "bad cluster size " + std::to_string(spc);
        return false;
    }
    int fd = ::open(host_file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = "not an image";
        return false;
    }
    const uint32_t kSector = 512, kReserved = 32, kFats = 2;
    uint64_t total64 = (uint64_t)st.st_size / kSector;
    if (total64 > 0xFFFFFFFFULL)
        total64 = 0xFFFFFFFFULL;
    uint32_t total = (uint32_t)total64;
    // The FAT's size as the FAT standard computes it for FAT32.
    uint64_t t1 = total > kReserved ? total - kReserved : 0;
    uint64_t t2 = (256ULL * spc + kFats) / 2;
    uint32_t fat = (uint32_t)((t1 + t2 - 1) / t2);
    uint64_t meta = (uint64_t)kReserved + (uint64_t)kFats * fat;
    uint32_t clusters = total > meta ? (uint32_t)((total - meta) / spc) : 0;
    if (clusters < 65525) {
        ::close(fd);
        *why = "too few clusters for FAT32 (" + std::to_string(clusters) + ")";
        return false;
    }
    std::string label = label_in.empty() ? "NO NAME" : label_in;
    for (auto &c : label)
        c = (char)toupper((unsigned char)c);
    label.resize(11, ' ');

    uint8_t boot[512] = {};
    boot[0] = 0xEB, boot[1] = 0x58, boot[2] = 0x90;
    memcpy(boot + 3, "QVDOSFS ", 8);
    put16(boot + 11, kSector);
    boot[13] = (uint8_t)spc;
    put16(boot + 14, kReserved);
    boot[16] = (uint8_t)kFats;
    put16(boot + 17, 0);        // no fixed root folder
    put16(boot + 19, 0);        // the 32-bit total
    boot[21] = 0xF8;
    put16(boot + 22, 0);        // the 32-bit FAT size
    put16(boot + 24, 32);       // sectors per track
    put16(boot + 26, 64);       // heads
    put32(boot + 28, 0);
    put32(boot + 32, total);
    put32(boot + 36, fat);
    put32(boot + 44, 2);        // root folder's cluster
    put16(boot + 48, 1);        // FSInfo sector
    put16(boot + 50, 6);        // backup boot sector
    boot[64] = 0x80;
    boot[66] = 0x29;
    put32(boot + 67, volume_id);
    memcpy(boot + 71, label.data(), 11);
    memcpy(boot + 82, "FAT32   ", 8);
    boot[510] = 0x55, boot[511] = 0xAA;

    uint8_t info[512] = {};
    put32(info + 0, 0x41615252);
    put32(info + 484, 0x61417272);
    put32(info + 488, clusters - 1);   // the root folder takes one
    put32(info + 492, 3);
    put32(info + 508, 0xAA550000);

    uint8_t fat0[12];
    put32(fat0, 0x0FFFFF00 | 0xF8);
    put32(fat0 + 4, 0x0FFFFFFF);
    put32(fat0 + 8, 0x0FFFFFFF);       // the root folder: one cluster

    uint8_t entry[32] = {};
    memcpy(entry, label.data(), 11);
    entry[11] = 0x08;                  // volume label

    const off_t data = (off_t)meta * kSector;
    bool ok = zero_range(fd, 0, data + (off_t)spc * kSector);
    auto at = [&](const void *p, size_t n, off_t off) { ok = ok && pwrite(fd, p, n, off) == (ssize_t)n; };
    at(boot, sizeof boot, 0);
    at(info, sizeof info, kSector);
    at(boot, sizeof boot, 6 * kSector);
    at(info, sizeof info, 7 * kSector);
    for (uint32_t k = 0; k < kFats; k++)
        at(fat0, sizeof fat0, (off_t)(kReserved + k * fat) * kSector);
    if (label_in.size())
        at(entry, sizeof entry, data);
    ok = ok && fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        *why = strerror(errno);
        return false;
    }
    if (clusters_out)
        *clusters_out = clusters;
    if (fat_sectors_out)
        *fat_sectors_out = fat;
    return true;
}

std::string media_store(const std::string &device)
{
    std::string name = device;
    for (auto &c : name)
        if (c == '/')
            c = '_';
    return host_path("/board/media/" + name);
}

namespace {

// Serialises the commands that change the mount table (every program of
// the run): a lock file under the root.
class MountLock {
public:
    MountLock()
    {
        std::error_code ec;
        fs::create_directories(host_path("/board/media"), ec);
        fd_ = ::open(host_path("/board/media/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0)
            flock(fd_, LOCK_EX);
    }
    ~MountLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    MountLock(const MountLock &) = delete;
    MountLock &operator=(const MountLock &) = delete;

private:
    int fd_ = -1;
};

struct MountEntry {
    std::string device, dir, type, line;
};

std::vector<MountEntry> read_mounts()
{
    std::vector<MountEntry> out;
    std::ifstream in(host_path("/proc/mounts"));
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        MountEntry e;
        ss >> e.device >> e.dir >> e.type;
        e.line = line;
        if (!e.dir.empty())
            out.push_back(e);
    }
    return out;
}

bool write_mounts(const std::vector<MountEntry> &entries)
{
    std::string path = host_path("/proc/mounts"), tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (auto &e : entries)
            out << e.line << "\n";
        if (!out)
            return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

// A board path a command names: absolute, without "..", under the root.
bool board_name(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return false;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/'))
        if (part == "..")
            return false;
    return true;
}

std::string covered_store(const std::string &dir)
{
    std::string name = dir;
    for (auto &c : name)
        if (c == '/')
            c = '_';
    return host_path("/board/media/covered" + name);
}

// Moves the folder from to the folder to (which must not exist), keeping
// an empty folder at from when keep_from.
bool move_dir(const std::string &from, const std::string &to, bool keep_from)
{
    std::error_code ec;
    fs::create_directories(fs::path(to).parent_path(), ec);
    fs::remove_all(to, ec);
    fs::rename(from, to, ec);
    if (ec)
        return false;
    if (keep_from)
        fs::create_directories(from, ec);
    return true;
}

bool fat_boot_sector(const std::string &host)
{
    uint8_t b[512];
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = pread(fd, b, sizeof b, 0);
    ::close(fd);
    return n == (ssize_t)sizeof b && b[510] == 0x55 && b[511] == 0xAA &&
           (memcmp(b + 54, "FAT", 3) == 0 || memcmp(b + 82, "FAT32", 5) == 0);
}

int cmd_mount(const CommandCall &call)
{
    std::string type, device, dir;
    std::vector<std::string> rest;
    for (size_t i = 1; i < call.argv.size(); i++) {
        const std::string &w = call.argv[i];
        if (w == "-t" && i + 1 < call.argv.size())
            type = call.argv[++i];
        else if (w == "-o" && i + 1 < call.argv.size())
            ++i;   // options: the board's mounts take none of them
        else if (!w.empty() && w[0] == '-')
            continue;
        else
            rest.push_back(w);
    }
    if (rest.empty()) {
        MountLock lock;
        for (auto &e : read_mounts())
            printf("%s\n", e.line.c_str());
        return 0;
    }
    if (rest.size() != 2 || type.empty()) {
        fprintf(stderr, "mount: usage: mount -t TYPE DEVICE DIR\n");
        return 1;
    }
    device = rest[0];
    dir = rest[1];
    auto fail = [&](const char *why) {
        fprintf(stderr, "mount: mounting %s on %s failed: %s\n", device.c_str(), dir.c_str(), why);
        trace("mount", "mount", device + " " + dir, std::string("255 ") + why);
        return 255;
    };
    if (!board_name(device) || device.rfind("/dev/", 0) != 0 || !board_name(dir))
        return fail("Invalid argument");
    std::string hdev = host_path(device), hdir = host_path(dir);
    struct stat st;
    if (lstat(hdev.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("No such device or address");
    if (lstat(hdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("No such file or directory");
    if (type == "vfat" && !fat_boot_sector(hdev))
        return fail("Invalid argument");
    MountLock lock;
    auto entries = read_mounts();
    for (auto &e : entries)
        if (e.dir == dir)
            return fail("Device or resource busy");
    std::error_code ec;
    // What the folder held is covered by the mount; the device's own
    // files come into it.
    if (!fs::is_empty(hdir, ec) && !move_dir(hdir, covered_store(dir), true))
        return fail("Input/output error");
    std::string store = media_store(device);
    if (fs::is_directory(store, ec)) {
        fs::remove_all(hdir, ec);
        fs::rename(store, hdir, ec);
        if (ec)
            return fail("Input/output error");
    }
    entries.push_back({device, dir, type, device + " " + dir + " " + type + " rw,relatime 0 0"});
    if (!write_mounts(entries))
        return fail("Input/output error");
    trace("mount", "mount", device + " " + dir + " " + type, "0");
    return 0;
}

int cmd_umount(const CommandCall &call)
{
    std::string what;
    for (size_t i = 1; i < call.argv.size(); i++)
        if (!call.argv[i].empty() && call.argv[i][0] != '-')
            what = call.argv[i];
    if (what.empty() || !board_name(what)) {
        fprintf(stderr, "umount: usage: umount [-l] DIR\n");
        return 1;
    }
    MountLock lock;
    auto entries = read_mounts();
    int found = -1;
    for (int i = (int)entries.size() - 1; i >= 0 && found < 0; i--)
        if (entries[i].dir == what || entries[i].device == what)
            found = i;
    if (found < 0) {
        fprintf(stderr, "umount: can't unmount %s: Invalid argument\n", what.c_str());
        trace("umount", "umount", what, "1 not mounted");
        return 1;
    }
    MountEntry e = entries[found];
    entries.erase(entries.begin() + found);
    std::string hdir = host_path(e.dir);
    std::error_code ec;
    bool ok = true;
    if (e.device.rfind("/dev/", 0) == 0 && fs::is_directory(hdir, ec)) {
        ok = move_dir(hdir, media_store(e.device), true);
        std::string covered = covered_store(e.dir);
        if (ok && fs::is_directory(covered, ec)) {
            fs::remove_all(hdir, ec);
            fs::rename(covered, hdir, ec);
        }
    }
    if (!ok || !write_mounts(entries)) {
        fprintf(stderr, "umount: can't unmount %s: Input/output error\n", what.c_str());
        return 1;
    }
    trace("umount", "umount", e.device + " " + e.dir, "0");
    return 0;
}

// The scenario's busy runs of mkdosfs still to come: counted in a file of
// the root so that every program (and every pipe's child) shares them.
bool take_busy_run()
{
    long wanted = 0;
    double since = -1;
    for (const ScenarioEvent &e : scenario().named("mkdosfs")) {
        if (e.time > now_s())
            break;
        wanted = (long)e.num("busy", 0);
        since = e.time;
    }
    if (since < 0 || wanted <= 0)
        return false;
    MountLock lock;
    std::string path = host_path("/board/media/mkdosfs_busy");
    double at = -1;
    long used = 0;
    {
        std::ifstream in(path);
        in >> at >> used;
    }
    if (at != since)
        used = 0;
    if (used >= wanted)
        return false;
    std::ofstream(path, std::ios::trunc) << since << " " << used + 1 << "\n";
    return true;
}

int cmd_mkdosfs(const CommandCall &call)
{
    bool verbose = false;
    std::string label, device;
    unsigned spc = 0;
    int fat_bits = 32;
    const char *me = "mkdosfs";
    for (size_t i = 1; i < call.argv.size(); i++) {
        const std::string &w = call.argv[i];
        auto value = [&]() -> std::string { return i + 1 < call.argv.size() ? call.argv[++i] : std::string(); };
        if (w == "-v")
            verbose = true;
        else if (w == "-I")
            continue;
        else if (w == "-n")
            label = value();
        else if (w.rfind("-s", 0) == 0)
            spc = (unsigned)atoi((w.size() > 2 ? w.substr(2) : value()).c_str());
        else if (w.rfind("-F", 0) == 0)
            fat_bits = atoi((w.size() > 2 ? w.substr(2) : value()).c_str());
        else if (!w.empty() && w[0] == '-') {
            fprintf(stderr, "%s: unknown option %s\n", me, w.c_str());
            return 1;
        } else
            device = w;
    }
    if (device.empty() || !board_name(device) || device.rfind("/dev/", 0) != 0) {
        fprintf(stderr, "Usage: mkdosfs [-v] [-I] [-n LABEL] [-s SECTORS] [-F 32] DEVICE\n");
        return 1;
    }
    printf("mkdosfs (board) 1.0\n");
    fflush(stdout);
    if (fat_bits != 32) {
        printf("%s: only FAT32 is made on this board\n", me);
        return 1;
    }
    if (label.size() > 11) {
        printf("%s: volume label %s is longer than 11 characters\n", me, label.c_str());
        return 1;
    }
    bool busy = take_busy_run();
    {
        MountLock lock;
        for (auto &e : read_mounts())
            busy = busy || e.device == device;
    }
    if (busy) {
        printf("%s: unable to open %s: Device or resource busy\n", me, device.c_str());
        trace(device, "mkdosfs", call.line, "1 busy");
        return 1;
    }
    std::string host = host_path(device);
    struct stat st;
    if (lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        printf("%s: unable to open %s: No such file or directory\n", me, device.c_str());
        return 1;
    }
    if (spc == 0)
        spc = st.st_size >= (off_t)16 * 1024 * 1024 * 1024 ? 64 : 8;
    uint32_t volume_id = (uint32_t)board_time(nullptr) * 2654435761u;
    std::string why;
    uint32_t clusters = 0, fat = 0;
    if (!make_fat32(host, spc, label, volume_id, &why, &clusters, &fat)) {
        printf("%s: %s\n", me, why.c_str());
        trace(device, "mkdosfs", call.line, "1 " + why);
        return 1;
    }
    // The file system is new: none of the device's files are left.
    std::error_code ec;
    std::string store = media_store(device);
    fs::remove_all(store, ec);
    fs::create_directories(store, ec);
    if (verbose) {
        printf("%s has 64 heads and 32 sectors per track,\n", device.c_str());
        printf("logical sector size is 512,\n");
        printf("using 0xf8 media descriptor, with %llu sectors;\n", (unsigned long long)st.st_size / 512);
        printf("drive number 0x80;\n");
        printf("filesystem has 2 32-bit FATs and %u sectors per cluster.\n", spc);
        printf("FAT size is %u sectors, and provides %u clusters.\n", fat, clusters);
        printf("There are 32 reserved sectors.\n");
        printf("Volume ID is %08x, volume label %-11s.\n", volume_id, label.empty() ? "NO NAME" : label.c_str());
    }
    trace(device, "mkdosfs", call.line, "0 " + std::to_string(clusters) + " clusters");
    return 0;
}

void lay(const std::string &host_root)
{
    std::string dev = host_root + kCardDevice;
    std::error_code ec;
    fs::create_directories(fs::path(dev).parent_path(), ec);
    int fd = ::open(dev.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    struct stat st;
    bool fresh = fstat(fd, &st) == 0 && st.st_size == 0;
    if (fresh && ftruncate(fd, (off_t)kCardBytes) != 0)
        fprintf(stderr, "board: cannot size %s\n", dev.c_str());
    ::close(fd);
    std::string why;
    if (fresh && !make_fat32(dev, 64, "", 0x51564331, &why))
        fprintf(stderr, "board: cannot lay the card's file system: %s\n", why.c_str());
}

}  // namespace

BOARD_SIM_REGISTER(register_command("mount", cmd_mount); register_command("umount", cmd_umount);
                   register_command("/nand1/mkdosfs", cmd_mkdosfs);
                   register_layout_step("frontpanel_card", lay));

}  // namespace board::sim::frontpanel
