// Fuzz target of the player's file readers.  The first input byte chooses
// the reader, the rest is the file:
//   even  the format probe and the AVI header reader; an accepted header
//         must describe 1..20 streams and a 'movi' list inside the file
//   odd   the stream-file opener; a descriptor must stand at offset 16
// Every handle must be closed again (the count of open descriptors is the
// same after each input).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "fuzz_root.h"
#include "playback_file.h"
#include "playback_format.h"

namespace {

FuzzRoot s_root("playback-fuzz", {"/mnt/SD0"});
const char *const kFile = "/mnt/SD0/fuzz.bin";

#define CHECK(c)                                                                \
    do {                                                                        \
        if (!(c)) {                                                             \
            fprintf(stderr, "playback_fuzz: %s failed (line %d)\n", #c, __LINE__); \
            abort();                                                            \
        }                                                                       \
    } while (0)

int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

void read_header(int64_t size)
{
    AVFormatContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.fpv = fopen(board_path(kFile), "rb");
    CHECK(ctx.fpv);
    if (av_open_input_file(&ctx) == 0) {
        CHECK(ctx.iformat == &avi_demuxer);
        int r = av_read_header_file(&ctx);
        if (r >= 0) {
            auto *s = static_cast<AVIStream *>(ctx.filecontain);
            CHECK(s);
            CHECK(s->nbStreams >= 1 && s->nbStreams <= AVI_MAX_STREAMS);
            CHECK(s->moviList == 0 || (s->moviList >= 12 && s->moviList + 4 <= size));
            for (int i = 0; i < s->nbStreams; i++)
                CHECK(s->streamHeader[i].dwScale != 0 && s->streamHeader[i].dwRate != 0);
            free(s);
        } else {
            CHECK(ctx.filecontain == nullptr);
        }
    }
    fclose(ctx.fpv);
}

void open_stream_file()
{
    int fd = AVSOpenStreamFile(kFile);
    CHECK(fd >= 0 || fd == -1 || fd == -2);
    if (fd >= 0) {
        CHECK(lseek(fd, 0, SEEK_CUR) == QV_SFH_SIZE);
        board_close(fd);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    s_root.name();
    av_register_all();
    // The readers log a line for each step: not what a fuzzer should spend on.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    s_root.enter();
    FILE *fp = fopen(board_path(kFile), "wb");
    if (!fp)
        abort();
    if (size > 1)
        fwrite(data + 1, 1, size - 1, fp);
    fclose(fp);
    int before = open_fds();
    if (data[0] % 2 == 0)
        read_header((int64_t)size - 1);
    else
        open_stream_file();
    CHECK(open_fds() == before);
    s_root.leave();
    return 0;
}
