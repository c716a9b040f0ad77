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
#include "hal_jpeg.h"

namespace {

std::string s_root;
const char *const kFile = "/fuzz.jpg";

void remove_root()
{
    if (!s_root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(s_root, ec);
    }
}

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
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/jpeg-fuzz-XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (!mkdtemp(b.data()))
        abort();
    s_root = b.data();
    setenv("BOARD_ROOT", s_root.c_str(), 1);
    unsetenv("BOARD_TRACE");
    atexit(remove_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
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
            sum += yuv[i];
        free(yuv);
    }
    if (open_fds() != before)
        abort();
    return 0;
}
