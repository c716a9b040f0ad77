// vidlink_writers.cpp - the tool's stream-file writers and header print.
#include "vidlink_writers.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board.h"
#include "vidlink.h"

namespace {

constexpr int kNoChannel = 255;
constexpr int kGop = 30;

struct VideoFile {
    int fd = -1;
    int fps = 0;
    int count = 0;
    char name[128] = "";
};

std::mutex g_mu;   // the writers' files
int g_audio_fd = -1;
bool g_audio_first = true;
VideoFile g_video, g_video2;

const unsigned char *payload(const QV_FSH *h) { return reinterpret_cast<const unsigned char *>(h) + QV_FSH_SIZE; }

int open_file(const char *name)
{
    int fd = name[0] ? board_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    if (fd < 0)
        printf("fopen failed = %s\n", name);
    else
        printf(">>>>> OPEN FILE : %s\n", name);
    return fd;
}

bool write_all(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = board_write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

int write_video(VideoFile &f, const QV_FSH *h, void (*name)(char *, size_t, int, int, int, int))
{
    int saved = vidlink_saved_channel();
    if (!h || saved == kNoChannel || (int)h->v_ch_id_l() != saved || h->v_length() == 0)
        return 0;
    int fps = (int)h->fps();
    if (fps != f.fps) {
        if (h->vop_type() != H264_FRAME_I)
            return 0;   // a new rate starts at its I-frame
        if (f.fd >= 0) {
            board_close(f.fd);
            printf(">>>>> CLOSE FILE : %s\n", f.name);
            f.fd = -1;
        }
        f.fps = fps;
        f.count++;
        name(f.name, sizeof f.name, saved, fps, f.count, (int)h->v_res());
        f.fd = open_file(f.name);
    }
    if (f.fd < 0)
        return 0;
    return write_all(f.fd, payload(h), h->v_length()) ? 1 : 0;
}

}  // namespace

void vidlink_video_file_name(char *buf, size_t size, int channel, int fps, int count, int v_res)
{
    snprintf(buf, size, "./ch%02d_%02dfps_%02dgop_%02d_%s.h264", channel, fps, kGop, count, v_res == 0 ? "FHD" : "HD");
}

void vidlink_video_file_name2(char *buf, size_t size, int channel, int fps, int count, int v_res)
{
    static const char *kRes[3] = {"FHD", "HD", "D1"};
    if (v_res < 0 || v_res > 2) {
        if (size)
            buf[0] = '\0';
        return;
    }
    snprintf(buf, size, "./ch%02d_%02dfps_%02d_%s.h264", channel, fps, count, kRes[v_res]);
}

int vidlink_print_header(const QV_FSH *h, const char *tag)
{
    if (!h)
        return 0;
    printf("[%s]%#lx:ch=%2d:res=%d:len=%6d:vl=%5d:al=%4d:fps=%2d:vop=%d:fc=%3d:sec=%ld:msec=%3d:codectype=%d:seqnum=%d\n",
           tag ? tag : "FSH", (unsigned long)h->startcode(), (int)h->v_ch_id_l(), (int)h->v_res(), (int)h->fshlength(),
           (int)h->v_length(), (int)h->a_length(), (int)h->fps(), (int)h->vop_type(), (int)h->fld_cnt(),
           (long)h->time(), (int)h->msec(), (int)h->codec_type(), (int)h->ch_seq());
    return 1;
}

int vidlink_write_audio(const QV_FSH *h)
{
    std::lock_guard<std::mutex> g(g_mu);
    if (!h || vidlink_saved_channel() == kNoChannel)
        return 0;
    if (g_audio_first) {
        g_audio_first = false;
        g_audio_fd = open_file("./ch_audio.raw");
    }
    if (g_audio_fd < 0 || h->a_length() == 0)
        return 0;
    return write_all(g_audio_fd, payload(h), h->a_length()) ? 1 : 0;
}

int vidlink_write_video(const QV_FSH *h)
{
    std::lock_guard<std::mutex> g(g_mu);
    return write_video(g_video, h, vidlink_video_file_name);
}

int vidlink_write_video2(const QV_FSH *h)
{
    std::lock_guard<std::mutex> g(g_mu);
    return write_video(g_video2, h, vidlink_video_file_name2);
}

void vidlink_writers_reset(void)
{
    std::lock_guard<std::mutex> g(g_mu);
    for (VideoFile *f : {&g_video, &g_video2}) {
        if (f->fd >= 0)
            board_close(f->fd);
        *f = VideoFile();
    }
    if (g_audio_fd >= 0)
        board_close(g_audio_fd);
    g_audio_fd = -1;
    g_audio_first = true;
}
