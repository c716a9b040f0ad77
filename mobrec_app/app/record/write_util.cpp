// write_util - the small helpers of the record module (time differences,
// file ids, free space, looped writes, path parsing).
#include <dirent.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "qv_types.h"
#include "write_avi1.h"

// Serves the recorder with file numbering, free-space tests, looped stream writes and the cutting
// of ids and mount points out of paths. The functions share no state and can be called in any
// order. Failure is told through the return value, usually 0 or null, and the functions that reach
// the file system by path pass it through board_path first.
long write_util_difftimeval(struct timeval old_tv, struct timeval new_tv)
{
    if (new_tv.tv_sec < old_tv.tv_sec || (new_tv.tv_sec == old_tv.tv_sec && new_tv.tv_usec <= old_tv.tv_usec))
        return 0;
    long d = (long)(new_tv.tv_sec - old_tv.tv_sec);
    // Only whole elapsed seconds count: from 10.9 s to 12.1 s the seconds differ by 2, but 100000
    // is below 900000, so the result is 1.
    if (new_tv.tv_usec < old_tv.tv_usec)
        d--;
    return d;
}

int write_util_check_dir(const char *) { return 1; }

int write_util_get_prev_file_id(int id) { return id <= 0 ? 9999 : id - 1; }

// The ids form a ring of 0 to 9999, which fits the four digits that write_util_parse_file_id
// reads.
int write_util_get_next_file_id(int id) { return id >= 9999 ? 0 : id + 1; }

long write_util_adjust_duration_time(long value) { return value; }

int write_util_get_filename_fd(char *buffer, int fd)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/fd/%d", (int)getpid(), fd);
    // readlink writes no terminator and may fill 255 bytes, so the caller's buffer must hold 256.
    ssize_t n = buffer ? readlink(board_path(link), buffer, 255) : -1;
    if (n < 0) {
        printf("%s::%d : ERROR write_util_get_filename_fd()!\n", QV_SRC_FILE, __LINE__);
        return 0;
    }
    buffer[n] = '\0';
    return 1;
}

int write_util_is_space_enough(uint64_t space, uint64_t used, uint64_t need)
{
    // Testing used first keeps the unsigned subtraction from wrapping. Free space exactly equal to
    // need is not enough.
    if (used >= space || space - used <= need)
        return 0;
    printf("     Dir size: %lu KByte, Data size:%lu KByte, Free size: %lu KByte, need: %lu KByte\n",
           (unsigned long)(space / 1024), (unsigned long)(used / 1024), (unsigned long)((space - used) / 1024),
           (unsigned long)(need / 1024));
    return 1;
}

int write_util_get_free_space(const char *mount, long *block_size, long *free_blocks)
{
    struct statfs st;
    if (!mount || statfs(board_path(mount), &st) != 0) {
        perror("ERROR write_util_get_free_space()::statfs() ");
        return 0;
    }
    if (st.f_blocks == 0)
        return 0;
    if (block_size)
        *block_size = (long)st.f_bsize;
    if (free_blocks)
        *free_blocks = (long)st.f_bavail;
    return 1;
}

int write_util_is_enough_space(const char *mount, long need)
{
    long bsize = 0, free_blocks = 0;
    // The result can be ignored: on failure free_blocks stays 0, so the comparison below fails for
    // a need of 0 or more.
    write_util_get_free_space(mount, &bsize, &free_blocks);
    if (bsize <= 0)
        bsize = 32768;
    printf(" Free space size: %ld KByte, need: %ld KByte\n", (long)((long long)free_blocks * bsize / 1024),
           need / 1024);
    // With 32768-byte blocks a need of 100000 gives 3, so at least 4 free blocks are required.
    return need / bsize < free_blocks ? 1 : 0;
}

long write_util_write_data(FILE *stream, const void *data, long size)
{
    if (!stream) {
        printf("%s::%d : ERROR fp is null\n", QV_SRC_FILE, __LINE__);
        return 0;
    }
    const char *p = static_cast<const char *>(data);
    long done = 0;
    while (done < size) {
        size_t n = fwrite(p + done, 1, (size_t)(size - done), stream);
        if ((long)n < size - done)
            printf("%s::%d : ERROR write_avx :%d, size:%d\n", QV_SRC_FILE, __LINE__, (int)n, (int)(size - done));
        // No progress ends the loop, which would otherwise spin on a full or failed stream; the
        // caller sees a count below size.
        if (n == 0)
            break;
        done += (long)n;
    }
    return done;
}

int write_util_flush_file_pointer(FILE *stream)
{
    if (!stream || fflush(stream) != 0) {
        printf("%s::%d >> fflush error!\n", QV_SRC_FILE, __LINE__);
        return 0;
    }
    return 1;
}

int write_util_parse_mount_point(const char *path, char *out, size_t out_size)
{
    if (!path || !out || out_size == 0)
        return 0;
    const char *m = strstr(path, "/mnt/");
    if (!m)
        return 0;
    const char *comp = m + 5;
    size_t n = 5 + strcspn(comp, "/");
    // A longer mount point is cut to fit; "/mnt/sd/a.avi" gives n = 7 and "/mnt/sd".
    if (n >= out_size)
        n = out_size - 1;
    memcpy(out, m, n);
    out[n] = '\0';
    return 1;
}

int write_util_parse_file_id(const char *name, const char *prefix)
{
    if (!name || !prefix)
        return 0;
    const char *p = strstr(name, prefix);
    if (!p)
        return 0;
    p += strlen(prefix);
    int v = 0;
    // A result of 0 can mean id 0, no digits or no prefix.
    for (int i = 0; i < 4 && p[i] >= '0' && p[i] <= '9'; i++)
        v = v * 10 + (p[i] - '0');
    return v;
}

char *write_util_upper_case(char *text)
{
    if (!text)
        return text;
    for (char *p = text; *p; p++)
        *p = (char)(*p - 32);
    return text;
}

DIR *write_util_open_dir(const char *path) { return path ? opendir(board_path(path)) : nullptr; }
