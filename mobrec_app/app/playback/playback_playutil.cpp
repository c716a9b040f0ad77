// The player's helpers: key frames, the decoder clear, directories.
#include "playback_playutil.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "hal_decoder.h"

int get_vop_type_from_sps_pps(const void *p)
{
    if (!p)
        return -1;
    const unsigned char *b = static_cast<const unsigned char *>(p);
    return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1 && b[4] == 0x67 ? 1 : 0;
}

void __dump_sps_pps(const void *p, const char *label)
{
    if (!p)
        return;
    SPS_PPS v;
    memcpy(&v, p, sizeof v);
    printf("[%s]:0x%08X, 0x%08X, 0x%08X, 0x%08X, 0x%08X\n", label ? label : "SPS_PPS", v.data1, v.data2, v.data3,
           v.data4, v.data5);
}

int pb_decoder_clear_buffer(int wait_ms)
{
    if (wait_ms > 0)
        board_usleep((unsigned long)wait_ms * 1000ul);
    return hal_decoder_clear_buffer();
}

int PlayUtilCheckDir(const char *path)
{
    if (!path)
        return 0;
    const char *host = board_path(path);
    struct stat st;
    if (stat(host, &st) == 0 && S_ISDIR(st.st_mode))
        return 1;
    if (mkdir(host, 0755) == 0)
        return 1;
    perror("mkdir error");
    return 0;
}

DIR *PlayUtilOpenDir(const char *path)
{
    if (!PlayUtilCheckDir(path))
        return nullptr;
    return opendir(board_path(path));
}
