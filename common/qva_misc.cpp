// qva_misc - miscellaneous helpers (qva_misc.h).
#include "qva_misc.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "board.h"
#include "qva_string.h"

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

long long mono_ms()
{
    struct timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Reads a command's output from its read pipe until its end or the
// deadline (board monotonic milliseconds), handing every line (at most 255
// characters; a longer one comes in pieces) to `line`.  A command still
// running at the deadline is killed and the rest of its output drained
// unread.  Returns the command's wait status, or -1 after the deadline.
template <typename LineFn>
int read_pipe(FILE *pipe, long long deadline_ms, LineFn line)
{
    const int fd = fileno(pipe);
    char buf[256];   // the line being gathered
    size_t have = 0;
    bool late = false;
    for (;;) {
        const long long left = deadline_ms - mono_ms();
        if (left <= 0) {
            late = true;
            break;
        }
        struct pollfd p = {fd, POLLIN, 0};
        const int r = board_poll(&p, 1, left > 1000 ? 1000 : (int)left);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = board_read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            buf[have++] = chunk[i];
            if (chunk[i] == '\n' || have == sizeof buf - 1) {
                buf[have] = '\0';
                line(buf, have);
                have = 0;
            }
        }
    }
    if (have > 0 && !late) {
        buf[have] = '\0';
        line(buf, have);
    }
    if (late) {
        board_pkill(pipe, SIGKILL);
        // Drain what the command left in the pipe (bounded: it is dead).
        char sink[4096];
        for (;;) {
            const ssize_t n = board_read(fd, sink, sizeof sink);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
        }
    }
    const int status = board_pclose(pipe);
    return late ? -1 : status;
}

// A folder name that can stand in a command line as one word: a board path
// of plain characters, without "..", and not the root itself.
bool plain_folder(const char *folder)
{
    if (!folder || !*folder || strlen(folder) > 255)
        return false;
    for (const char *c = folder; *c; c++) {
        const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                        strchr("/._-+,=@%", *c) != nullptr;
        if (!ok)
            return false;
    }
    bool any = false;
    for (const char *c = folder; *c;) {
        while (*c == '/')
            c++;
        const char *end = c;
        while (*end && *end != '/')
            end++;
        const size_t len = (size_t)(end - c);
        if (len == 2 && c[0] == '.' && c[1] == '.')
            return false;
        if (len > 0 && !(len == 1 && c[0] == '.'))
            any = true;
        c = end;
    }
    return any;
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

int qva_run_command(const char *command, int keep_output)
{
    printf("%s\n", "qva_misc");
    if (!command)
        return -1;
    // The program: the first word, looked up in the board's program folders.
    char word[256];
    size_t n = 0;
    const char *c = command;
    while (*c == ' ')
        c++;
    while (*c && *c != ' ' && *c != '\n' && n + 1 < sizeof word)
        word[n++] = *c++;
    word[n] = '\0';
    static const char *const kDirs[] = {"/bin/%s", "/sbin/%s", "/usr/bin/%s", "/usr/sbin/%s"};
    char path[300] = "";
    struct stat st;
    int found = -1;
    for (const char *d : kDirs) {
        snprintf(path, sizeof path, d, word);
        if (n > 0 && (found = stat(board_path(path), &st)) == 0 && S_ISREG(st.st_mode))
            break;
        found = -1;
    }
    if (found != 0) {
        printf("%s : not found!\n", word);
        return -1;
    }
    printf("%s: ret_code=%d\n", path, found);
    const unsigned mode = (unsigned)st.st_mode & 07777;
    if ((st.st_mode & S_IRUSR) == 0 || (st.st_mode & S_IXUSR) == 0) {
        printf("%s : permition denied!(%o)\n", path, mode);
        return -1;
    }
    printf("check mode : %o\n", mode);

    int out = -1;
    if (keep_output) {
        out = board_open(QVA_COMMAND_OUTPUT_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            printf("%s : %s\n", QVA_COMMAND_OUTPUT_FILE, qva_strerror());
            return -1;
        }
    }
    FILE *pipe = board_popen(command);
    if (!pipe) {
        printf("%s : not found!\n", word);
        if (out >= 0)
            board_close(out);
        return -1;
    }
    bool written = true;
    const int status = read_pipe(pipe, mono_ms() + QVA_COMMAND_DEADLINE_S * 1000LL, [&](const char *line, size_t len) {
        if (out >= 0 && board_write(out, line, len) != (ssize_t)len)
            written = false;
    });
    if (out >= 0)
        board_close(out);
    return status == -1 || !written ? -1 : 0;
}

int qva_find_process(const char *name)
{
    if (!name || !*name)
        return 0;
    // The list is read straight from "ps": the name never becomes part of
    // a command line.
    FILE *pipe = board_popen("ps");
    if (!pipe)
        return 0;
    long pid = 0;
    read_pipe(pipe, mono_ms() + QVA_COMMAND_DEADLINE_S * 1000LL, [&](const char *line, size_t) {
        if (!strstr(line, name) || strstr(line, "grep"))
            return;
        const char *d = line;
        while (*d && (*d < '0' || *d > '9'))
            d++;
        pid = strtol(d, nullptr, 10);
    });
    return pid > 0 && pid <= 0x7fffffff ? (int)pid : 0;
}

int qva_cdrom_tray(const char *device, int eject)
{
    const int fd = device ? board_open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) {
        printf("error: can not open cdrom ! (device=\"%s\")\n", qva_null_str(device));
        return -1;
    }
    const int r = board_ioctl(fd, eject ? CDROMEJECT : CDROMCLOSETRAY, nullptr);
    board_close(fd);
    if (r < 0) {
        printf("error: can not control cdrom ! (device=\"%s\")\n", device);
        return 0;
    }
    return 1;
}

int qva_reset_folder(const char *folder, int with_media)
{
    // The folder stands in the command line: only a plain path may.
    if (!plain_folder(folder)) {
        printf("[%s:%d] refused folder \"%s\"\n", "qva_misc", __LINE__, qva_null_str(folder));
        return 0;
    }
    char line[600];
    if (with_media == 1)
        snprintf(line, sizeof line, "rm -rf %s %s/*.qvf", folder, "/mnt/sd");
    else
        snprintf(line, sizeof line, "rm -rf %s", folder);
    qva_run_command(line, 0);
    return mkdir(board_path(folder), 0755) == 0 ? 1 : 0;
}

int qva_reboot(void)
{
    const int st = board_system("reboot");
    return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : -1;
}

}  // extern "C"
