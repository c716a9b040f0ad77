// The input-format registry and the format probe of the player.
#include <cstdio>
#include <vector>

#include "playback_format.h"

AVInputFormat *first_iformat = nullptr;

namespace {
const char *const kSrc = "playback/playback.util";
constexpr size_t kProbeSize = 32768;
}  // namespace

void av_register_input_format(AVInputFormat *format)
{
    if (!format)
        return;
    AVInputFormat **p = &first_iformat;
    while (*p) {
        if (*p == format)
            return;   // registered already: one entry
        p = &(*p)->next;
    }
    format->next = nullptr;
    *p = format;
}

void av_register_all(void) { av_register_input_format(&avi_demuxer); }

int av_open_input_file(AVFormatContext *s)
{
    if (!s || !s->fpv) {
        printf("[%s:%d] ERROR\n", kSrc, __LINE__);
        return -1;
    }
    std::vector<unsigned char> buf(kProbeSize);
    size_t n = fread(buf.data(), 1, buf.size(), s->fpv);
    if (n == 0) {
        printf("[%s:%d] ERROR\n", kSrc, __LINE__);
        return -1;
    }
    if (fseeko(s->fpv, 0, SEEK_SET) != 0) {
        printf("[%s:%d] ERROR\n", kSrc, __LINE__);
        return -1;
    }
    clearerr(s->fpv);
    printf("av_probe_input_format \r");
    if (!first_iformat)
        printf("NULL is RRRRRRRRRRRRRR \r");
    AVProbeData pd;
    pd.buf = buf.data();
    pd.buf_size = (int)n;
    for (AVInputFormat *f = first_iformat; f; f = f->next) {
        if (f->read_probe && f->read_probe(&pd) > 0) {
            printf("find \r");
            s->iformat = f;
            printf("[%s:%d]%08X \r\n", kSrc, __LINE__, (unsigned)(uintptr_t)f);
            return 0;
        }
    }
    printf("[%s:%d] ERROR\n", kSrc, __LINE__);
    return -1;
}

int av_read_header_file(AVFormatContext *s)
{
    if (!s || !s->iformat || !s->iformat->read_header)
        return -1;
    return s->iformat->read_header(s);
}
