// disk_kevo_recovery - the boot-time repair of unclosed recordings (see
// disk_kevo_recovery.h).
#include "disk_kevo_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "avilib.h"
#include "board.h"
#include "disk_kevo.h"

// Repairs, one folder at a time, recordings that still carry their open name. qn_check_recovery
// lists the folder, filters by name, file type and first bytes, and hands what is left to
// DiskRecoveryAVI2RebuildIndex, which deletes, or cuts, rebuilds and renames. The order matters,
// because each step works on what the one before it left on the card. No state is kept between
// calls: the name on the card is the only mark of whether a file is finished.
#define GREEN "\033[1;32m"
#define COLOR_END "\33[0m"

namespace {

const char kRule[] = "=======================================================\n";   // 55 '='

// The open-name pattern of a group (any recording letter in "Myfolder").
bool open_name(int group, const char *name)
{
    static const char letters[] = "NEPMC";
    char pattern[96];
    // Group 1 picks letters[0], 'N', and group 3 letters[2], 'P'; a number outside the range
    // accepts the whole set in brackets. Both patterns demand the 'T' separator, so a repaired
    // file, which has '-' in that place, no longer matches.
    if (group >= QN_GROUP_NORMAL && group <= QN_GROUP_MANUAL)
        snprintf(pattern, sizeof pattern, "^[0-9]{8}+T[0-9]{2}+h[0-9]{2}+m[0-9]{2}+s_%c.avi$", letters[group - 1]);
    else
        snprintf(pattern, sizeof pattern, "^[0-9]{8}+T[0-9]{2}+h[0-9]{2}+m[0-9]{2}+s_[%s].avi$", letters);
    return qn_file_name_check(pattern, name) == 1;
}

// The file begins as a recording does: "RIFF" <size> "AVI ", or as much of
// it as was written before the writer stopped (an empty file included: the
// writer creates the file before its first header reaches the card).
bool recording_start(const char *path)
{
    int fd = board_open(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return false;
    unsigned char b[12];
    ssize_t n = board_read(fd, b, sizeof b);
    board_close(fd);
    if (n < 0)
        return false;
    const size_t have = (size_t)n;
    return memcmp(b, "RIFF", have < 4 ? have : 4) == 0 && (have <= 8 || memcmp(b + 8, "AVI ", have - 8) == 0);
}

void flush_card() { board_system("sync"); }

}  // namespace

void qn_util_truncate_errno(int code)
{
    switch (code) {
    case ENOENT: printf("truncate error ENOENT\n"); break;
    case EIO: printf("truncate error EIO\n"); break;
    case EACCES: printf("truncate error EACCES\n"); break;
    case EFAULT: printf("truncate error EFAULT\n"); break;
    case ENOTDIR: printf("truncate error ENOTDIR\n"); break;
    case EISDIR: printf("truncate error EISDIR\n"); break;
    case ETXTBSY: printf("truncate error ETXTBSY\n"); break;
    case EROFS: printf("truncate error EROFS\n"); break;
    case ENAMETOOLONG: printf("truncate error ENAMETOOLONG\n"); break;
    case ELOOP: printf("truncate error ELOOP\n"); break;
    default: printf("truncate error UNKNOWN(%d)\n", code); break;
    }
}

int DiskRecoveryAVI2RebuildIndex(const char *folder, const char *name)
{
    char path[QN_PATH_SIZE];
    int n = snprintf(path, sizeof path, "%s/%s", folder, name);
    if (n < 0 || (size_t)n >= sizeof path)
        return 0;
    // Only a regular file of the card itself: a link is never followed.
    struct stat st;
    if (lstat(board_path(path), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    printf("=======================================================STAT.SIZE= %ld B\n", (long)st.st_size);

    if (qn_util_is_small_file((uint64_t)st.st_size)) {
        unlink(board_path(path));
        flush_card();
        printf(GREEN "LINE:%4d [FILE  Removed] %s(%ld) KByte\n" COLOR_END, __LINE__, path, (long)(st.st_size / 1024));
        return 0;
    }

    const long found_kib = (long)(st.st_size / 1024);
    const off_t cut = st.st_size / QN_RECOVERY_BLOCK * QN_RECOVERY_BLOCK;
    int fd = board_open(path, O_RDWR | O_NOFOLLOW);
    if (fd < 0 || ftruncate(fd, cut) != 0)
        qn_util_truncate_errno(errno);
    if (fd >= 0)
        board_close(fd);
    flush_card();
    if (lstat(board_path(path), &st) == 0)
        printf("=======================================================STAT.SIZE= %ld K\n", (long)(st.st_size / 1024));

    printf(" AVI RECOVERY INFO : %s \n", path);
    avi2_t *AVI = KEVO_AVI_open_input_file(path, 1, 1);
    if (!AVI) {
        printf(" AVI RECIVERY FAIL!!\n");
        printf("%s", kRule);
        return 0;
    }
    // Nothing of the front camera is left within the whole blocks (its
    // first frame reached past them): such a file is removed as a small one
    // is, never named as a finished recording.
    if (KEVO_AVI_video_frames(AVI) <= 0) {
        KEVO_AVI_close(AVI);
        printf("%s", kRule);
        unlink(board_path(path));
        flush_card();
        printf(GREEN "LINE:%4d [FILE  Removed] %s(%ld) KByte\n" COLOR_END, __LINE__, path, found_kib);
        return 0;
    }
    // Only a file whose index and header were written gets its finished name.
    int closed = KEVO_AVI_close(AVI);
    printf("%s", kRule);
    if (closed != 0) {
        printf(" AVI RECIVERY FAIL!!\n");
        return 0;
    }

    char done[QN_PATH_SIZE];
    memcpy(done, path, (size_t)n + 1);
    char *base = strrchr(done, '/');
    char *t = strchr(base ? base + 1 : done, 'T');
    if (!t)
        return 0;
    *t = '-';
    if (qn_rename_noreplace(path, done) == 0)
        printf("Recovery OK : %s\n", done);
    else
        printf("%s file rename faileure\n", __func__);
    return 0;
}

int qn_check_recovery(const char *topdir, int group)
{
    int ro = qn_check_readonly();
    const char *folder = qn_group_folder(group);
    char dir[QN_PATH_SIZE];
    int k = folder ? snprintf(dir, sizeof dir, "%s/%s", topdir, folder) : -1;
    if (k < 0 || (size_t)k >= sizeof dir)
        return ro;
    struct stat dst;
    if (lstat(board_path(dir), &dst) != 0 || !S_ISDIR(dst.st_mode))
        return ro;   // a link in place of the folder is not followed
    struct dirent **entries = nullptr;
    int count = scandir(board_path(dir), &entries, nullptr, alphasort);
    if (count < 0)
        return ro;
    for (int i = 0; i < count; ++i) {
        const char *name = entries[i]->d_name;
        if (!ro && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strchr(name, 'T') &&
            open_name(group, name)) {
            char path[QN_PATH_SIZE];
            int m = snprintf(path, sizeof path, "%s/%s", dir, name);
            struct stat st;
            // A foreign file under a recording's name is left alone.
            if (m > 0 && (size_t)m < sizeof path && lstat(board_path(path), &st) == 0 && S_ISREG(st.st_mode) &&
                recording_start(path)) {
                DiskRecoveryAVI2RebuildIndex(dir, name);
                ro = qn_check_readonly();
            }
        }
        free(entries[i]);
    }
    free(entries);
    return ro;
}
