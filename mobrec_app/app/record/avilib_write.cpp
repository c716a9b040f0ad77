// avilib_write.cpp - the recording file container's writer.
//
// Writers append chunks through a 256 KiB stdio buffer, flush it only while
// the encoder frame queue is below 30 % full and keep the state of the last
// good flush, so that a failed write (a full card) rolls the handle back to
// what really is in the file: the index never lists a chunk that was not
// written.  The header is a fixed 2048 bytes, rewritten in place; the close
// writes idx1 with absolute offsets.
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "avilib.h"
#include "avilib_internal.h"
#include "board.h"
#include "qv_fsh.h"

namespace avi_detail {

// Period used by the late-start rule: only the width-corrected rates count.
uint32_t late_start_period(double fps, int width1)
{
    if (width1 != 1280 && width1 != 1920)
        return 0;
    return KEVO_AVI_frame_period(fps, width1);
}
// ---------------------------------------------------------------- durable / roll back
// What the stdio buffer has handed to the file so far.
void note_durable(avi2_t *AVI)
{
    int64_t d = AVI->pos - (int64_t)__fpending(AVI->fpes);
    if (d > AVI->durable_pos)
        AVI->durable_pos = d;
}

bool is_tag(const char *tag, int strn, const char *type)
{
    char t[8];
    make_tag(t, strn, type);
    return memcmp(tag, t, 4) == 0;
}

// A write or flush failed: what was still in the stdio buffer is lost.  The
// chunks that do not lie whole below the durable position are taken out of
// the index and the counts again, so that they describe the file.
void roll_back(avi2_t *AVI)
{
    __fpurge(AVI->fpes);
    clearerr(AVI->fpes);
    const int64_t D = AVI->durable_pos;
    bool removed = false;
    while (AVI->n_idx > 0) {
        const avi_idx_entry_t &e = AVI->idx[AVI->n_idx - 1];
        if ((int64_t)e.offset + 8 + even(e.len) <= D)
            break;
        removed = true;
        if (memcmp(e.tag, "00db", 4) == 0 || is_tag(e.tag, AVI->video_strn, "dc")) {
            if (--AVI->video_frames <= 0) {
                AVI->video_frames = 0;
                AVI->video_start = 0;
            }
        } else if (AVI->ch2_video_strn && is_tag(e.tag, AVI->ch2_video_strn, "dc")) {
            if (--AVI->ch2_video_frames <= 0) {
                AVI->ch2_video_frames = 0;
                AVI->ch2_video_start = 0;
            }
        } else if (AVI->audio_strn && is_tag(e.tag, AVI->audio_strn, "wb")) {
            AVI->audio_bytes -= (int)e.len;
        } else if (AVI->user_strn && is_tag(e.tag, AVI->user_strn, "tx")) {
            AVI->user_frames--;
        }
        AVI->n_idx--;
    }
    if (removed) {
        // the file now ends behind the last chunk still indexed
        AVI->pos = kHeaderBytes;
        AVI->last_pos = 0;
        AVI->last_len = 0;
        for (int i = AVI->n_idx - 1; i >= 0; i--) {
            const avi_idx_entry_t &e = AVI->idx[i];
            const int64_t end = (int64_t)e.offset + 8 + even(e.len);
            if (end > AVI->pos)
                AVI->pos = end;
            if (AVI->last_pos == 0 && (e.tag[2] == 'd' || e.tag[2] == 't')) {
                AVI->last_pos = e.offset;
                AVI->last_len = (int)e.len;
            }
            if (AVI->pos > kHeaderBytes && AVI->last_pos != 0)
                break;
        }
        if (AVI->pos > D)
            AVI->pos = D;
    }
    // else the file holds all that the handle counts (or the handle was set
    // back to an older state of the file, the writer's cut at an event).
    fseeko(AVI->fpes, (off_t)AVI->pos, SEEK_SET);
    clearerr(AVI->fpes);
}

// Pending chunk data out to the file; a failure rolls back.  true when all
// chunks the handle counts are in the file.
bool flush_pending(avi2_t *AVI)
{
    if (fflush(AVI->fpes) != 0) {
        int e = errno;
        roll_back(AVI);
        errno = e;
        return false;
    }
    if (AVI->pos > AVI->durable_pos)
        AVI->durable_pos = AVI->pos;
    return true;
}
// ---------------------------------------------------------------- header
struct StreamTiming {
    uint32_t scale;
    uint32_t rate;
};

StreamTiming video_timing(const avi2_t *AVI, int stream)
{
    if (stream == 1) {
        if (AVI->keep_timing && AVI->video_scale)
            return {AVI->video_scale, AVI->video_rate};
        return {KEVO_AVI_frame_period(AVI->fps, AVI->width), 1000000};
    }
    if (AVI->keep_timing && AVI->ch2_video_scale)
        return {AVI->ch2_video_scale, AVI->ch2_video_rate};
    return {KEVO_AVI_frame_period(AVI->ch2_fps, AVI->width), 1000000};
}

uint32_t period_of(StreamTiming t)
{
    if (t.rate == 1000000)
        return t.scale;
    if (t.rate == 0)
        return 0;
    double p = 1e6 * (double)t.scale / (double)t.rate + 0.5;
    return p >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)p;
}

void put_video_list(unsigned char *p, const avi2_t *AVI, int stream)
{
    const char *comp = stream == 1 ? AVI->compressor : AVI->ch2_compressor;
    int w = stream == 1 ? AVI->width : AVI->ch2_width;
    int h = stream == 1 ? AVI->height : AVI->ch2_height;
    int start = stream == 1 ? AVI->video_start : AVI->ch2_video_start;
    int frames = stream == 1 ? AVI->video_frames : AVI->ch2_video_frames;
    StreamTiming t = video_timing(AVI, stream);
    unsigned char fourcc[4] = {0, 0, 0, 0};
    memcpy(fourcc, comp, strnlen(comp, 4));

    put4cc(p + 0, "LIST");
    put32(p + 4, 124);
    put4cc(p + 8, "strl");
    put4cc(p + 12, "strh");
    put32(p + 16, 64);
    put4cc(p + 20, "vids");
    memcpy(p + 24, fourcc, 4);
    // 28, 32, 36: flags, priority and language, initial frames
    put32(p + 40, t.scale);
    put32(p + 44, t.rate);
    put32(p + 48, (uint32_t)start);
    put32(p + 52, (uint32_t)frames);
    // 56: buffer size 0
    put32(p + 60, 0xFFFFFFFFu);
    // 64: sample size 0; 68..83 zero
    put4cc(p + 84, "strf");
    put32(p + 88, 40);
    put32(p + 92, 40);
    put32(p + 96, (uint32_t)w);
    put32(p + 100, (uint32_t)h);
    put16(p + 104, 1);
    put16(p + 106, 24);
    memcpy(p + 108, fourcc, 4);
    put32(p + 112, (uint32_t)w * (uint32_t)h);
    // 116..131 zero
}

// Builds the 2048-byte header.  with_index: the file ends with an idx1 of
// n_idx entries (pos counts it).
void avi_create_header(const avi2_t *AVI, unsigned char *hdr, bool with_index)
{
    memset(hdr, 0, kHeaderBytes);
    const bool two_video = AVI->ch2_video_strn != 0;
    const bool audio = AVI->audio_strn != 0;
    const bool user = AVI->user_strn != 0;
    const StreamTiming t1 = video_timing(AVI, 1);
    const uint32_t L = (uint32_t)AVI->pos;

    uint32_t flags = 0x10000;
    if (with_index)
        flags = AVI->must_use_index ? 0x10030 : 0x10010;
    uint32_t nstreams = 1 + (audio ? 1 : 0) + (user ? 1 : 0) + (two_video ? 1 : 0);

    put4cc(hdr + 0, "RIFF");
    put32(hdr + 4, L - 8);
    put4cc(hdr + 8, "AVI ");
    put4cc(hdr + 12, "LIST");
    put4cc(hdr + 20, "hdrl");
    put4cc(hdr + 24, "avih");
    put32(hdr + 28, 56);
    put32(hdr + 32, period_of(t1));
    put32(hdr + 36, 10000000);
    put32(hdr + 40, 0);
    put32(hdr + 44, flags);
    put32(hdr + 48, (uint32_t)AVI->video_frames);
    put32(hdr + 52, 0);
    put32(hdr + 56, nstreams);
    put32(hdr + 60, 0);
    put32(hdr + 64, (uint32_t)AVI->width);
    put32(hdr + 68, (uint32_t)AVI->height);

    int off = 88;
    put_video_list(hdr + off, AVI, 1);
    off += 132;
    if (two_video) {
        put_video_list(hdr + off, AVI, 2);
        off += 132;
    }

    if (audio) {
        // A stream declared without rate or sample size (no sound capture)
        // is declared as 22050 Hz 16-bit mono PCM without samples: players
        // refuse a stream of 0 Hz.
        uint32_t fmt = (uint32_t)AVI->a_fmt, chans = (uint32_t)AVI->a_chans;
        uint32_t rate = (uint32_t)AVI->a_rate, bits = (uint32_t)AVI->a_bits;
        uint32_t s = (uint32_t)avi_sampsize(AVI);
        uint32_t length = (uint32_t)AVI->audio_bytes / s;
        if (AVI->a_rate <= 0 || AVI->a_bits <= 0 || AVI->a_chans <= 0) {
            fmt = 1;
            chans = 1;
            rate = kDefaultAudioRate;
            bits = 16;
            s = 2;
            length = 0;
        }
        unsigned char *p = hdr + off;
        put4cc(p + 0, "LIST");
        put32(p + 4, 100);
        put4cc(p + 8, "strl");
        put4cc(p + 12, "strh");
        put32(p + 16, 64);
        put4cc(p + 20, "auds");
        put4cc(p + 24, "WAV2");
        put32(p + 40, s);
        put32(p + 44, s * rate);
        put32(p + 48, 0);
        put32(p + 52, length);
        put32(p + 56, rate);
        put32(p + 60, 0xFFFFFFFFu);
        put32(p + 64, s);
        put4cc(p + 84, "strf");
        put32(p + 88, 16);
        put16(p + 92, fmt);
        put16(p + 94, chans);
        put32(p + 96, rate);
        put32(p + 100, s * rate);
        put16(p + 104, s);
        put16(p + 106, bits);
        off += 108;
    }

    if (user) {
        StreamTiming tu = {t1.scale, t1.rate};
        if (AVI->keep_timing && AVI->user_scale)
            tu = {AVI->user_scale, AVI->user_rate};
        unsigned char *p = hdr + off;
        put4cc(p + 0, "LIST");
        put32(p + 4, 148);
        put4cc(p + 8, "strl");
        put4cc(p + 12, "strh");
        put32(p + 16, 64);
        put4cc(p + 20, "dats");
        put4cc(p + 24, "USER");
        put32(p + 40, tu.scale);
        put32(p + 44, tu.rate);
        put32(p + 48, 0);
        put32(p + 52, (uint32_t)AVI->user_frames);
        put32(p + 56, 0);
        put32(p + 60, 0xFFFFFFFFu);
        put4cc(p + 84, "strf");
        put32(p + 88, 64);
        put32(p + 92, 100);
        put32(p + 96, (uint32_t)AVI->user_type);
        off += 156;
    }

    const int E = off;
    put32(hdr + 16, (uint32_t)(E - 20));
    put4cc(hdr + E, "JUNK");
    put32(hdr + E + 4, (uint32_t)(2028 - E));
    put4cc(hdr + 2036, "LIST");
    uint32_t movi = with_index ? L - 16u * (uint32_t)AVI->n_idx - 2052u : L - 2044u;
    put32(hdr + 2040, movi);
    put4cc(hdr + 2044, "movi");
}
// ---------------------------------------------------------------- writing
int refuse_reader(const avi2_t *AVI)
{
    if (!AVI) {
        set_error(AVI_ERR_NOT_PERM);
        return -1;
    }
    if (AVI->mode != AVI_MODE_WRITE) {
        set_error(AVI_ERR_NOT_PERM);
        return -1;
    }
    return 0;
}

int queue_fill()
{
    avi_queue_fill_fn fn = s_fill_source.load(std::memory_order_acquire);
    return fn ? fn() : 0;
}

void late_start(avi2_t *AVI, ChunkKind kind, int key)
{
    if (!key)
        return;
    int64_t n_other;
    uint32_t p_other, p_own;
    if (kind == CHUNK_VIDEO1) {
        if (AVI->video_frames != 0 || AVI->ch2_video_frames < 1)
            return;
        n_other = AVI->ch2_video_frames;
        p_other = late_start_period(AVI->ch2_fps, AVI->width);
        p_own = late_start_period(AVI->fps, AVI->width);
    } else {
        if (AVI->ch2_video_frames != 0 || AVI->video_frames < 1)
            return;
        n_other = AVI->video_frames;
        p_other = late_start_period(AVI->fps, AVI->width);
        p_own = late_start_period(AVI->ch2_fps, AVI->width);
    }
    if (p_own == 0)
        return;
    int64_t start = (n_other - 1) * (int64_t)p_other / (int64_t)p_own;
    if (start > INT32_MAX)
        start = INT32_MAX;
    if (kind == CHUNK_VIDEO1)
        AVI->video_start = (int)start;
    else
        AVI->ch2_video_start = (int)start;
}

int avi_write_data(avi2_t *AVI, const char *data, long bytes, ChunkKind kind, int key)
{
    if (refuse_reader(AVI) != 0)
        return -1;
    if (bytes < 0 || (bytes > 0 && !data)) {
        errno = EINVAL;
        set_error(AVI_ERR_WRITE);
        return -1;
    }
    const int64_t len = bytes;
    // 1. the size limit, counting the index and a margin
    if (AVI->pos + 16 * (int64_t)AVI->n_idx + len + 32 > AVI_MAX_LEN) {
        set_error(AVI_ERR_SIZELIM);
        return -1;
    }
    // 2. tag and flags
    char tag[8];
    uint32_t flags = 0;
    switch (kind) {
    case CHUNK_VIDEO1:
        make_tag(tag, AVI->video_strn, "dc");
        flags = key ? AVI_KEY_FRAME : 0;
        break;
    case CHUNK_VIDEO2:
        make_tag(tag, AVI->ch2_video_strn, "dc");
        flags = key ? AVI_KEY_FRAME : 0;
        break;
    case CHUNK_AUDIO:
        make_tag(tag, AVI->audio_strn, "wb");
        flags = AVI_KEY_FRAME;
        break;
    case CHUNK_DATA1:
        make_tag(tag, AVI->user_strn, "tx");
        break;
    case CHUNK_DATA2:
        make_tag(tag, AVI->user_strn + 1, "tx");
        break;
    }
    // room for the entry first: a chunk is never written without one
    if (grow_index(AVI) != 0)
        return -1;

    // 3. the chunk: header, payload, pad byte
    unsigned char head[8];
    put4cc(head, tag);
    put32(head + 4, (uint32_t)len);
    static const char pad = 0;
    bool ok = fwrite(head, 1, 8, AVI->fpes) == 8;
    if (ok && len > 0)
        ok = fwrite(data, 1, (size_t)len, AVI->fpes) == (size_t)len;
    if (ok && (len & 1))
        ok = fwrite(&pad, 1, 1, AVI->fpes) == 1;
    if (!ok) {
        int e = errno;
        roll_back(AVI);
        errno = e;
        set_error(AVI_ERR_WRITE);
        return -1;
    }
    const int64_t start = AVI->pos;
    AVI->pos += 8 + len + (len & 1);
    note_durable(AVI);

    // 4. index entry and counts, now that the chunk is written
    if (kind == CHUNK_VIDEO1 || kind == CHUNK_VIDEO2)
        late_start(AVI, kind, key);
    avi_add_index_entry(AVI, tag, flags, start, (uint32_t)len);  // room made above
    switch (kind) {
    case CHUNK_VIDEO1:
        AVI->video_frames++;
        AVI->last_pos = start;
        AVI->last_len = (int)len;
        break;
    case CHUNK_VIDEO2:
        AVI->ch2_video_frames++;
        AVI->last_pos = start;
        AVI->last_len = (int)len;
        break;
    case CHUNK_AUDIO:
        AVI->audio_bytes += (int)len;
        break;
    case CHUNK_DATA1:
        AVI->user_frames++;
        AVI->last_pos = start;
        AVI->last_len = (int)len;
        break;
    case CHUNK_DATA2:
        AVI->last_pos = start;
        AVI->last_len = (int)len;
        break;
    }

    // 5. flush only while the frame queue is not filling up
    if (queue_fill() < AVI_FLUSH_FILL_LIMIT && !flush_pending(AVI)) {
        set_error(AVI_ERR_WRITE);
        return -1;
    }
    return 0;
}

// Writes the header in place at offset 0, past the stdio buffer: chunks
// waiting there stay there (the flush rule decides when they go).
bool write_header(avi2_t *AVI, bool with_index)
{
    unsigned char hdr[AVI_HEADER_BYTES];
    avi_create_header(AVI, hdr, with_index);
    const int fd = fileno(AVI->fpes);
    size_t done = 0;
    while (done < sizeof hdr) {
        ssize_t n = pwrite(fd, hdr + done, sizeof hdr - done, (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

int avi_close_output_file(avi2_t *AVI)
{
    int ret = 0;
    // chunks still in the buffer first: what cannot be written is not indexed
    const bool lost = !flush_pending(AVI);
    const int lost_errno = errno;

    // 1. the index behind the last chunk
    const int64_t data_end = AVI->pos;
    bool idx_ok = false;
    if (fseeko(AVI->fpes, (off_t)AVI->pos, SEEK_SET) == 0) {
        unsigned char head[8];
        put4cc(head, "idx1");
        put32(head + 4, 16u * (uint32_t)AVI->n_idx);
        size_t n = (size_t)AVI->n_idx;
        idx_ok = fwrite(head, 1, 8, AVI->fpes) == 8 &&
                 (n == 0 || fwrite(AVI->idx, sizeof(avi_idx_entry_t), n, AVI->fpes) == n) &&
                 fflush(AVI->fpes) == 0;
    }
    if (idx_ok) {
        AVI->pos = data_end + 8 + 16 * (int64_t)AVI->n_idx;
    } else {
        int e = errno;
        __fpurge(AVI->fpes);
        clearerr(AVI->fpes);
        AVI->pos = data_end;
        errno = e;
        set_error(AVI_ERR_WRITE_INDEX);
        ret = -1;
    }
    // 2. the header, 3. the cut
    if (!write_header(AVI, idx_ok)) {
        set_error(AVI_ERR_CLOSE);
        ret = -1;
    }
    if (ftruncate(fileno(AVI->fpes), (off_t)AVI->pos) != 0) {
        set_error(AVI_ERR_CLOSE);
        ret = -1;
    }
    if (ret == 0 && lost) {
        // a whole file, but the last chunks did not reach it
        errno = lost_errno;
        set_error(AVI_ERR_WRITE);
        ret = -1;
    }
    return ret;
}
}  // namespace avi_detail

using namespace avi_detail;

// ==================================================================== public

uint32_t KEVO_AVI_frame_period(double fps, int width1)
{
    if (!(fps >= 0.001))
        return 0;
    double bias = width1 == 1280 ? 0.05 : width1 == 1920 ? 0.1 : 0.0;
    double p;
    if (bias > 0.0 && fps - bias >= 0.001)
        p = std::trunc(1000000.0 / (fps - bias));
    else
        p = std::trunc(1000000.0 / fps + 0.5);
    return p >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)p;
}

void KEVO_AVI_set_queue_fill_source(avi_queue_fill_fn fn)
{
    s_fill_source.store(fn, std::memory_order_release);
}

avi2_t *KEVO_AVI_open_output_file(const char *filename)
{
    avi2_t *AVI = (avi2_t *)calloc(1, sizeof(avi2_t));
    if (!AVI) {
        set_error(AVI_ERR_NO_MEM);
        return nullptr;
    }
    if (!filename) {
        errno = EINVAL;
        return fail_open(AVI, AVI_ERR_OPEN);
    }
    // created, never emptied: an existing file is left alone
    AVI->fpes = fopen(board_path(filename), "w+x");
    if (!AVI->fpes)
        return fail_open(AVI, AVI_ERR_OPEN);
    AVI->stdio_buf = (char *)malloc(AVI_STDIO_BUFFER);
    if (!AVI->stdio_buf)
        return fail_open(AVI, AVI_ERR_NO_MEM);
    setvbuf(AVI->fpes, AVI->stdio_buf, _IOFBF, AVI_STDIO_BUFFER);

    static const unsigned char zero[AVI_HEADER_BYTES] = {0};
    if (fwrite(zero, 1, sizeof zero, AVI->fpes) != sizeof zero || fflush(AVI->fpes) != 0)
        return fail_open(AVI, AVI_ERR_WRITE);
    AVI->pos = kHeaderBytes;
    AVI->durable_pos = kHeaderBytes;
    AVI->mode = AVI_MODE_WRITE;
    return AVI;
}

void KEVO_AVI_set_video(avi2_t *AVI, int width, int height, double fps, const char *compressor)
{
    if (!AVI || AVI->mode == AVI_MODE_READ)
        return;
    AVI->width = width;
    AVI->height = height;
    AVI->fps = fps;
    memset(AVI->compressor, 0, sizeof AVI->compressor);
    if (compressor)
        memcpy(AVI->compressor, compressor, strnlen(compressor, 4));
    AVI->video_strn = AVI->strnum++;
}

void KEVO_AVI_set_video_ch2(avi2_t *AVI, int width, int height, double fps, const char *compressor)
{
    if (!AVI || AVI->mode == AVI_MODE_READ)
        return;
    AVI->ch2_width = width;
    AVI->ch2_height = height;
    AVI->ch2_fps = fps;
    memset(AVI->ch2_compressor, 0, sizeof AVI->ch2_compressor);
    if (compressor)
        memcpy(AVI->ch2_compressor, compressor, strnlen(compressor, 4));
    AVI->ch2_video_strn = AVI->strnum++;
}

void KEVO_AVI_set_audio(avi2_t *AVI, int channels, long rate, int bits, int format)
{
    if (!AVI || AVI->mode == AVI_MODE_READ)
        return;
    AVI->a_chans = channels;
    AVI->a_rate = (int)rate;
    AVI->a_bits = bits;
    AVI->a_fmt = format;
    AVI->audio_strn = AVI->strnum++;
}

void KEVO_AVI_set_user(avi2_t *AVI, int user_type)
{
    if (!AVI || AVI->mode == AVI_MODE_READ)
        return;
    AVI->user_type = user_type;
    AVI->user_strn = AVI->strnum++;
}

int KEVO_AVI_write_frame(avi2_t *AVI, const char *data, long bytes, int key)
{
    return avi_write_data(AVI, data, bytes, CHUNK_VIDEO1, key);
}

int KEVO_AVI_write_frame_ch2(avi2_t *AVI, const char *data, long bytes, int key)
{
    return avi_write_data(AVI, data, bytes, CHUNK_VIDEO2, key);
}

int KEVO_AVI_write_audio(avi2_t *AVI, const char *data, long bytes)
{
    return avi_write_data(AVI, data, bytes, CHUNK_AUDIO, 0);
}

int KEVO_AVI_write_data(avi2_t *AVI, const char *data, long bytes)
{
    return avi_write_data(AVI, data, bytes, CHUNK_DATA1, 0);
}

int KEVO_AVI_write_data_ch2(avi2_t *AVI, const char *data, long bytes)
{
    return avi_write_data(AVI, data, bytes, CHUNK_DATA2, 0);
}

int KEVO_AVI_update_header(avi2_t *AVI)
{
    if (refuse_reader(AVI) != 0)
        return -1;
    if (!write_header(AVI, false)) {
        int e = errno;
        fclose(AVI->fpes);
        free_handle(AVI);
        errno = e;
        set_error(AVI_ERR_WRITE);
        return -1;
    }
    return 0;
}

int KEVO_AVI_dup_frame(avi2_t *AVI)
{
    if (refuse_reader(AVI) != 0)
        return -1;
    if (AVI->last_pos == 0)
        return 0;
    if (AVI->pos + 16 * ((int64_t)AVI->n_idx + 1) + 32 > AVI_MAX_LEN) {
        set_error(AVI_ERR_SIZELIM);
        return -1;
    }
    if (avi_add_index_entry(AVI, "00db", AVI_KEY_FRAME, AVI->last_pos, (uint32_t)AVI->last_len) != 0)
        return -1;
    AVI->video_frames++;
    AVI->must_use_index = 1;
    return 0;
}

long KEVO_AVI_bytes_remain(avi2_t *AVI)
{
    if (!AVI || AVI->mode == AVI_MODE_READ)
        return 0;
    return (long)(1999999992LL - 16 * (int64_t)AVI->n_idx - AVI->pos);
}
