// qva_misc - miscellaneous helpers (qva_misc.h).
#include "qva_misc.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board.h"

namespace {

const char *const kNames[4] = {"BOOTLOADER", "KERNEL", "RAMDISK", "CRAMFS"};

// The versions of the file by id (unset: left as given).
void read_versions(long v[4])
{
    int fd = board_open(QVA_FW_VERSION_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char rec[10];
    while (board_read(fd, rec, sizeof rec) == (ssize_t)sizeof rec) {
        const int id = rec[0] - '0';
        if (id < 0 || id > 3 || rec[1] != ',')
            continue;
        char digits[8];
        memcpy(digits, rec + 2, 7);
        digits[7] = '\0';
        v[id] = strtol(digits, nullptr, 10);
        printf("Image id(%d) : %s, Version no : %ld\n", id, kNames[id], v[id]);
    }
    board_close(fd);
}

int number(const char *v, size_t from, size_t len)
{
    if (!v || strnlen(v, from + len) < from + len)
        return -1;
    int n = 0;
    for (size_t i = from; i < from + len; i++) {
        if (v[i] < '0' || v[i] > '9')
            return -1;
        n = n * 10 + (v[i] - '0');
    }
    return n;
}

}  // namespace

extern "C" {

void qva_get_fw_versions(long *bootloader, long *kernel, long *ramdisk, long *cramfs)
{
    long v[4] = {bootloader ? *bootloader : 0, kernel ? *kernel : 0, ramdisk ? *ramdisk : 0, cramfs ? *cramfs : 0};
    read_versions(v);
    if (bootloader)
        *bootloader = v[0];
    if (kernel)
        *kernel = v[1];
    if (ramdisk)
        *ramdisk = v[2];
    if (cramfs)
        *cramfs = v[3];
}

int qva_get_fw_version(int id, long *version)
{
    long v[4] = {0, 0, 0, 0};
    read_versions(v);
    if (id < 0 || id > 3)
        return 0;
    printf("IMG(%d) %s, Version = %ld\n", id, kNames[id], v[id]);
    if (version)
        *version = v[id];
    return 1;
}

int qva_write_fw_versions(long bootloader, long kernel, long ramdisk, long cramfs)
{
    char text[64];
    // Each version in its 7 digits, so that every record is 10 bytes.
    auto seven = [](long x) { return x < 0 ? 0 : x % 10000000; };
    const int n = snprintf(text, sizeof text, "0,%07ld\n1,%07ld\n2,%07ld\n3,%07ld\n", seven(bootloader), seven(kernel),
                           seven(ramdisk), seven(cramfs));
    int fd = board_open(QVA_FW_VERSION_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    const bool whole = board_write(fd, text, (size_t)n) == n;
    board_close(fd);
    return whole ? 1 : 0;
}

int qva_set_fw_version(int id, long version)
{
    long v[4] = {0, 0, 0, 0};
    read_versions(v);
    if (id >= 0 && id <= 3) {
        v[id] = version;
        printf("Image id(%d) : %s, Version no : %ld\n", id, kNames[id], version);
    }
    return qva_write_fw_versions(v[0], v[1], v[2], v[3]);
}

int qva_get_ramdisk_version(char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    FILE *f = fopen(board_path("/etc/init.d/rc.sysinit"), "r");
    if (!f)
        return -1;
    char line[512];
    int r = -1;
    while (fgets(line, sizeof line, f)) {
        if (!strstr(line, "Ramdisk"))
            continue;
        const size_t len = strlen(line);
        size_t count = len >= 48 && len <= 79 ? len - 47 : (len == 47 ? 7 : 32);
        // From the 28th character, never past the line's end.
        const size_t from = 27;
        if (from >= len)
            count = 0;
        else if (count > len - from)
            count = len - from;
        if (count >= size)
            count = size - 1;
        memcpy(out, line + (from < len ? from : len), count);
        out[count] = '\0';
        r = 0;
        break;
    }
    fclose(f);
    return r;
}

void qva_get_lib_version(char *name, char *version, char *date, char *banner)
{
    if (name)
        snprintf(name, 32, "%s", "libQvApi");
    if (version)
        snprintf(version, 32, "%s", "1.0.5");
    if (date)
        snprintf(date, 32, "%s", "20091224");
    if (banner)
        snprintf(banner, 32, "%s", "Tarmixon_Common_API_library");
}

int qva_float_exponent(uint32_t bits) { return (int)((bits >> 23) & 0xFF) - 127; }

int qva_version_match(const char *a, const char *b) { return a && b && strncmp(a, b, 5) == 0 ? 1 : 0; }

// "TRS77_0102_3_0456": the numbers at characters 6-7, 8-9, 11 and 13-16
// (counted from 0, behind the five-character prefix and its separator).
int qva_version_major(const char *v) { return number(v, 6, 2); }
int qva_version_minor(const char *v) { return number(v, 8, 2); }
int qva_version_revision(const char *v) { return number(v, 11, 1); }
int qva_version_build(const char *v) { return number(v, 13, 4); }

int qva_version_fields(const char *expected, const char *v, int *major, int *minor, int *revision, int *build)
{
    if (!qva_version_match(expected, v))
        return 0;
    if (major)
        *major = qva_version_major(v);
    if (minor)
        *minor = qva_version_minor(v);
    if (revision)
        *revision = qva_version_revision(v);
    if (build)
        *build = qva_version_build(v);
    return 1;
}

}  // extern "C"
