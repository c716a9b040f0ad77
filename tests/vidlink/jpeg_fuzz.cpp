// Fuzz target of the bring-up tool's JPEG reader: any file must decode into
// planes of the size it reports, or be refused, without a crash or a leak
// of its descriptor.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "fuzz_root.h"
#include "hal_jpeg.h"

namespace {

FuzzRoot s_root("jpeg-fuzz", {});
const char *const kFile = "/fuzz.jpg";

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    s_root.name();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    s_root.enter();
    FILE *fp = fopen(board_path(kFile), "wb");
    if (!fp)
        abort();
    if (size)
        fwrite(data, 1, size, fp);
    fclose(fp);
    const int before = open_fds();
    int w = -1, h = -1;
    unsigned char *yuv = hal_jpeg_read_file(kFile, &w, &h);
    if (yuv) {
        if (w <= 0 || h <= 0 || w > HAL_JPEG_READ_MAX || h > HAL_JPEG_READ_MAX)
            abort();
        // Every byte of the planes is there to be read.
        volatile unsigned sum = 0;
        for (size_t i = 0; i < (size_t)w * h * 3 / 2; i++)
            sum = sum + yuv[i];
        free(yuv);
    }
    if (open_fds() != before)
        abort();
    s_root.leave();
    return 0;
}
