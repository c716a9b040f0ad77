// Opening the older stream files.
#include "playback_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "board.h"
#include "qv_fsh.h"

namespace {

// Reads n bytes unless the file ends first: the count read, or -1.
ssize_t read_full(int fd, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = board_read(fd, static_cast<char *>(buf) + got, n - got);
        if (r < 0)
            return got ? (ssize_t)got : -1;
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

}  // namespace

int AVSOpenStreamFile(const char *path)
{
    if (!path)
        return -1;
    printf(" try. open streamfile : %s\n", path);
    int fd = board_open(path, O_RDONLY | O_LARGEFILE | O_NONBLOCK);   // a FIFO must not block
    if (fd < 0) {
        printf(" ERROR. open streamfile!!!\n");
        perror("open streamfile : ");
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        printf(" ERROR. open streamfile!!!\n");
        perror("open streamfile : ");
        board_close(fd);
        return -1;
    }
    int size = (int)st.st_size;
    printf(" file size is %d byte : %s\n", size, path);
    if (st.st_size == 0) {
        board_close(fd);
        return -2;
    }
    long long offset = (long long)lseek(fd, 0, SEEK_CUR);
    printf(" ok. open streamfile : %s, fd=%d, offset=%lld. file size=%d\n", path, fd, offset, size);

    unsigned char sfh[QV_SFH_SIZE];
    ssize_t n = read_full(fd, sfh, sizeof sfh);
    if (n != (ssize_t)sizeof sfh) {
        printf(" ERROR. read sfh. read_size=%d. offset=%lld. file size=%d\n", (int)n,
               (long long)lseek(fd, 0, SEEK_CUR), size);
        perror("open streamfile : ");
        board_close(fd);
        return -1;
    }
    QV_FSH fsh;
    n = read_full(fd, fsh.raw, QV_FSH_SIZE);
    if (n != QV_FSH_SIZE) {
        // A header without a frame is accepted: the reader finds the end.
        printf(" ERROR. Read FSH\n");
        lseek(fd, QV_SFH_SIZE, SEEK_SET);
        return fd;
    }
    printf(" fd=%d, offset=%lld\n", fd, (long long)lseek(fd, 0, SEEK_CUR));
    if (fsh.startcode() != QV_FSH_STARTCODE) {
        printf(" ERROR. Invalid PREAMBLE\n");
        board_close(fd);
        return -1;
    }
    lseek(fd, -(off_t)QV_FSH_SIZE, SEEK_CUR);
    printf(" ok. open streamfile : %s, offset=%lld\n", path, (long long)lseek(fd, 0, SEEK_CUR));
    return fd;
}
