// card_writes.cpp - the simulated card's room for the programs that write
// recordings: linked with --wrap=fwrite and --wrap=pwrite (board/CMakeLists.txt,
// board_card_writes), so that a write that would grow a file beyond its
// folder's run fails with ENOSPC, as the card's FAT driver refuses it.
// Writes within a file's size, and files elsewhere, pass as they are.  The
// check is the card driver's work: its CPU counts as the board's.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "fat_sim.h"
#include "sim.h"

namespace {

bool stream_write_fits(FILE *stream, size_t bytes)
{
    board::sim::SeamCpu seam_cpu;
    const int fd = fileno(stream);
    const off_t pos = fd >= 0 ? ftello(stream) : -1;
    return pos < 0 || board::sim::fat::card_write_fits(fd, (int64_t)pos + (int64_t)bytes);
}

bool write_fits(int fd, size_t count, off_t offset)
{
    board::sim::SeamCpu seam_cpu;
    return board::sim::fat::card_write_fits(fd, (int64_t)offset + (int64_t)count);
}

}  // namespace

extern "C" {
size_t __real_fwrite(const void *ptr, size_t size, size_t n, FILE *stream);
ssize_t __real_pwrite(int fd, const void *buf, size_t count, off_t offset);

size_t __wrap_fwrite(const void *ptr, size_t size, size_t n, FILE *stream)
{
    if (stream && size > 0 && n > 0 && !stream_write_fits(stream, size * n)) {
        errno = ENOSPC;
        return 0;
    }
    return __real_fwrite(ptr, size, n, stream);
}

ssize_t __wrap_pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    if (count > 0 && !write_fits(fd, count, offset)) {
        errno = ENOSPC;
        return -1;
    }
    return __real_pwrite(fd, buf, count, offset);
}
}
