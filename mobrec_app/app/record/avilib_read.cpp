// avilib_read.cpp - the recording file container's reader: opening a file
// (through its index when the index can be trusted, else by scanning its
// chunks), the key-frame list, and reading frames and sound.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "avilib.h"
#include "avilib_internal.h"
#include "board.h"

namespace {

using namespace avi_detail;

// An index read from the file: are its offsets absolute, relative to the
// movi list, or not usable (then the chunks are scanned)?  Returns the base
// to add to an offset to get the chunk's header, or -1.
int64_t index_base(avi2_t *AVI)
{
    FILE *fp = AVI->fpes;
    const avi_idx_entry_t *e = nullptr;
    for (int i = 0; i < AVI->n_idx; i++) {
        if (tag_prefix3(AVI->idx[i].tag, AVI->video_tag)) {
            e = &AVI->idx[i];
            break;
        }
    }
    if (!e)
        return -2;
    unsigned char head[8];
    int64_t base = -1;
    const int64_t bases[2] = {0, AVI->movi_start - 4};
    for (int64_t b : bases) {
        int64_t at = b + e->offset;
        if (at >= 0 && at + 8 <= AVI->file_size && read_at(fp, at, head, 8) &&
            memcmp(head, e->tag, 4) == 0 && get32(head + 4) == e->len) {
            base = b;
            break;
        }
    }
    if (base < 0)
        return -1;
    // every entry must name a chunk that lies in the file
    for (int i = 0; i < AVI->n_idx; i++) {
        const avi_idx_entry_t &x = AVI->idx[i];
        if (base + (int64_t)x.offset + 8 + (int64_t)x.len > AVI->file_size)
            return -1;
    }
    return base;
}
}  // namespace

namespace avi_detail {

avi2_t *avi_open_for_reading(const char *filename, int getIndex)
{
    OpenedFile o;
    avi2_t *AVI = avi_open_file(filename, false, &o);
    if (!AVI)
        return nullptr;
    fseeko(AVI->fpes, (off_t)AVI->movi_start, SEEK_SET);
    if (!getIndex)
        return AVI;

    // 6. is the index usable?
    int64_t base = -1;
    if (o.walk.have_idx) {
        if (AVI->n_idx == 0)
            return fail_open(AVI, AVI_ERR_NO_VIDS);
        base = index_base(AVI);
        if (base == -2)
            return fail_open(AVI, AVI_ERR_NO_VIDS);
    }
    if (base >= 0) {
        // 8. counts from the index
        int v1 = 0, v2 = 0, na = 0, nu = 0;
        int64_t abytes = 0;
        for (int i = 0; i < AVI->n_idx; i++) {
            const avi_idx_entry_t &e = AVI->idx[i];
            if (tag_prefix3(e.tag, AVI->video_tag))
                v1++;
            else if (tag_prefix3(e.tag, AVI->ch2_video_tag))
                v2++;
            else if (tag_eq(e.tag, AVI->audio_tag)) {
                na++;
                abytes += e.len;
            } else if (tag_eq(e.tag, AVI->user_tag))
                nu++;
        }
        AVI->video_frames = v1;
        AVI->ch2_video_frames = v2;
        AVI->audio_chunks = na;
        AVI->audio_bytes = abytes > INT32_MAX ? INT32_MAX : (int)abytes;
        AVI->user_frames = nu;
    } else {
        // 7. scan
        int64_t end = 0;
        const int err = avi_scan(AVI, &end);
        if (err)
            return fail_open(AVI, err);
        base = 0;
        AVI->max_idx = AVI->max_idx < AVI->n_idx ? AVI->n_idx : AVI->max_idx;
    }

    // 9. reader arrays
    if (AVI->video_frames == 0)
        return fail_open(AVI, AVI_ERR_NO_VIDS);
    AVI->video_index = (video_index_entry *)calloc((size_t)AVI->video_frames, sizeof(video_index_entry));
    if (AVI->audio_chunks)
        AVI->audio_index = (audio_index_entry *)calloc((size_t)AVI->audio_chunks, sizeof(audio_index_entry));
    if (!AVI->video_index || (AVI->audio_chunks && !AVI->audio_index))
        return fail_open(AVI, AVI_ERR_NO_MEM);
    int nv = 0, na = 0;
    int64_t tot = 0;
    for (int i = 0; i < AVI->n_idx; i++) {
        const avi_idx_entry_t &e = AVI->idx[i];
        const int64_t at = base + (int64_t)e.offset + 8;
        if (tag_prefix3(e.tag, AVI->video_tag) && nv < AVI->video_frames) {
            AVI->video_index[nv].pos = at;
            AVI->video_index[nv].len = e.len;
            nv++;
        } else if (tag_eq(e.tag, AVI->audio_tag) && na < AVI->audio_chunks) {
            AVI->audio_index[na].pos = at;
            AVI->audio_index[na].len = e.len;
            AVI->audio_index[na].tot = tot;
            tot += e.len;
            na++;
        }
    }
    AVI->audio_bytes = tot > INT32_MAX ? INT32_MAX : (int)tot;
    fseeko(AVI->fpes, (off_t)AVI->movi_start, SEEK_SET);
    AVI->video_pos = 0;
    return AVI;
}

}  // namespace avi_detail

using namespace avi_detail;

avi_idx_entry_t *KEVO_AVI_get_keyframe_index(const char *filename, int *count)
{
    if (count)
        *count = 0;
    if (!filename) {
        errno = EINVAL;
        set_error(AVI_ERR_OPEN);
        return nullptr;
    }
    FILE *fp = fopen(board_path(filename), "rb");
    if (!fp) {
        set_error(AVI_ERR_OPEN);
        return nullptr;
    }
    avi_idx_entry_t *out = nullptr;
    int code = 0;
    unsigned char riff[12];
    const int64_t size = file_length(fp);
    Walk w;
    if (size < 12 || fread(riff, 1, 12, fp) != 12) {
        code = AVI_ERR_READ;
    } else if (!is4cc_nocase(riff, "RIFF") || !is4cc_nocase(riff + 8, "AVI ")) {
        code = AVI_ERR_NO_AVI;
    } else if ((code = avi_walk(fp, size, true, &w)) != 0) {
        if (code == AVI_ERR_NO_MEM)
            printf("[%s:%d] AVI ERROOOOOOOOOOOOOR\n", __FILE__, __LINE__);
    } else if (!w.hdrl) {
        code = AVI_ERR_NO_HDRL;
    } else if (!w.movi_start) {
        code = AVI_ERR_NO_MOVI;
    } else if (!w.have_idx) {
        code = AVI_ERR_NO_IDX;
    } else {
        // key frames of both video streams, in file order
        int k = 0;
        for (int i = 0; i < w.n_idx; i++)
            if (w.idx[i].tag[2] == 'd' && w.idx[i].tag[3] == 'c' && w.idx[i].flags != 0)
                k++;
        if (k > 0) {
            out = (avi_idx_entry_t *)malloc((size_t)k * sizeof(avi_idx_entry_t));
            if (!out) {
                printf("[%s:%d] AVI ERROOOOOOOOOOOOOR\n", __FILE__, __LINE__);
                code = AVI_ERR_NO_MEM;
                k = 0;
            } else {
                int j = 0;
                for (int i = 0; i < w.n_idx; i++)
                    if (w.idx[i].tag[2] == 'd' && w.idx[i].tag[3] == 'c' && w.idx[i].flags != 0)
                        out[j++] = w.idx[i];
            }
        }
        if (count)
            *count = k;
    }
    fclose(fp);
    if (code)
        set_error(code);
    return out;
}
// ---------------------------------------------------------------- accessors
long KEVO_AVI_video_frames(avi2_t *AVI) { return AVI ? AVI->video_frames : 0; }
int KEVO_AVI_video_width(avi2_t *AVI) { return AVI ? AVI->width : 0; }
int KEVO_AVI_video_height(avi2_t *AVI) { return AVI ? AVI->height : 0; }
double KEVO_AVI_video_frame_rate(avi2_t *AVI) { return AVI ? AVI->fps : 0.0; }
char *KEVO_AVI_video_compressor(avi2_t *AVI) { return AVI ? AVI->compressor : nullptr; }
int KEVO_AVI_audio_channels(avi2_t *AVI) { return AVI ? AVI->a_chans : 0; }
int KEVO_AVI_audio_bits(avi2_t *AVI) { return AVI ? AVI->a_bits : 0; }
int KEVO_AVI_audio_format(avi2_t *AVI) { return AVI ? AVI->a_fmt : 0; }
long KEVO_AVI_audio_rate(avi2_t *AVI) { return AVI ? AVI->a_rate : 0; }
long KEVO_AVI_audio_bytes(avi2_t *AVI) { return AVI ? AVI->audio_bytes : 0; }

// ---------------------------------------------------------------- index-based reading
namespace {
int need_index(avi2_t *AVI, bool audio)
{
    if (!AVI || AVI->mode == AVI_MODE_WRITE) {
        set_error(AVI_ERR_NOT_PERM);
        return -1;
    }
    if (audio ? !AVI->audio_index : !AVI->video_index) {
        set_error(AVI_ERR_NO_IDX);
        return -1;
    }
    return 0;
}
}  // namespace

long KEVO_AVI_frame_size(avi2_t *AVI, long frame)
{
    if (need_index(AVI, false) != 0)
        return -1;
    if (frame < 0 || frame >= AVI->video_frames)
        return 0;
    return (long)AVI->video_index[frame].len;
}

int KEVO_AVI_set_video_position(avi2_t *AVI, long frame, long *frame_len)
{
    if (need_index(AVI, false) != 0)
        return -1;
    if (frame < 0)
        frame = 0;
    AVI->video_pos = frame > INT32_MAX ? INT32_MAX : (int)frame;
    if (frame_len)
        *frame_len = frame < AVI->video_frames ? (long)AVI->video_index[frame].len : 0;
    return 0;
}

long KEVO_AVI_read_frame(avi2_t *AVI, char *vidbuf)
{
    if (need_index(AVI, false) != 0)
        return -1;
    if (AVI->video_pos < 0 || AVI->video_pos >= AVI->video_frames)
        return 0;
    const video_index_entry &e = AVI->video_index[AVI->video_pos];
    if (e.len > 0 && (!vidbuf || !read_at(AVI->fpes, e.pos, vidbuf, (size_t)e.len))) {
        set_error(AVI_ERR_READ);
        return -1;
    }
    AVI->video_pos++;
    return (long)e.len;
}

int KEVO_AVI_set_audio_position(avi2_t *AVI, long byte)
{
    if (need_index(AVI, true) != 0)
        return -1;
    if (byte < 0)
        byte = 0;
    int n0 = 0, n1 = AVI->audio_chunks;
    while (n0 < n1 - 1) {
        int n = (n0 + n1) / 2;
        if (AVI->audio_index[n].tot > byte)
            n1 = n;
        else
            n0 = n;
    }
    AVI->audio_posc = n0;
    int64_t b = byte - AVI->audio_index[n0].tot;
    AVI->audio_posb = b > INT32_MAX ? INT32_MAX : (int)b;
    return 0;
}

int KEVO_AVI_set_audio_frame(avi2_t *AVI, long frame, long *frame_len)
{
    if (need_index(AVI, true) != 0)
        return -1;
    if (frame < 0)
        frame = 0;
    if (frame >= AVI->audio_chunks) {
        AVI->audio_posc = AVI->audio_chunks;
        AVI->audio_posb = 0;
        if (frame_len)
            *frame_len = 0;
        return 0;
    }
    AVI->audio_posc = (int)frame;
    AVI->audio_posb = 0;
    if (frame_len)
        *frame_len = (long)AVI->audio_index[frame].len;
    return 0;
}

long KEVO_AVI_read_audio(avi2_t *AVI, char *audbuf, long bytes)
{
    if (need_index(AVI, true) != 0)
        return -1;
    long nr = 0;
    while (bytes > 0 && AVI->audio_posc < AVI->audio_chunks) {
        const audio_index_entry &e = AVI->audio_index[AVI->audio_posc];
        int64_t left = e.len - AVI->audio_posb;
        if (left <= 0) {
            AVI->audio_posc++;
            AVI->audio_posb = 0;
            continue;
        }
        int64_t todo = bytes < left ? bytes : left;
        if (!audbuf || !read_at(AVI->fpes, e.pos + AVI->audio_posb, audbuf + nr, (size_t)todo)) {
            set_error(AVI_ERR_READ);
            return -1;
        }
        bytes -= (long)todo;
        nr += (long)todo;
        AVI->audio_posb += (int)todo;
    }
    return nr;
}

int KEVO_AVI_seek_start(avi2_t *AVI)
{
    if (!AVI || AVI->mode == AVI_MODE_WRITE) {
        set_error(AVI_ERR_NOT_PERM);
        return -1;
    }
    fseeko(AVI->fpes, (off_t)AVI->movi_start, SEEK_SET);
    AVI->video_pos = 0;
    AVI->ch2_video_pos = 0;
    AVI->audio_posc = 0;
    AVI->audio_posb = 0;
    AVI->user_pos = 0;
    return 0;
}

int KEVO_AVI_read_data(avi2_t *AVI, char *vidbuf, long max_vidbuf, char *audbuf, long max_audbuf,
                       long *len)
{
    if (!AVI || AVI->mode == AVI_MODE_WRITE) {
        set_error(AVI_ERR_NOT_PERM);
        return -1;
    }
    FILE *fp = AVI->fpes;
    unsigned char head[8];
    for (;;) {
        if (fread(head, 1, 8, fp) != 8)
            return 0;
        const uint32_t n = get32(head + 4);
        if (is4cc(head, "LIST")) {
            if (fseeko(fp, 4, SEEK_CUR) != 0)
                return 0;
            continue;
        }
        const int64_t padded = even(n);
        const bool video = tag_prefix3((const char *)head, AVI->video_tag);
        const bool audio = !video && tag_eq((const char *)head, AVI->audio_tag);
        if (!video && !audio) {
            if (fseeko(fp, (off_t)padded, SEEK_CUR) != 0)
                return 0;
            continue;
        }
        if (len)
            *len = (long)n;
        char *buf = video ? vidbuf : audbuf;
        const long max = video ? max_vidbuf : max_audbuf;
        if ((int64_t)n > max || (n && !buf)) {
            fseeko(fp, (off_t)padded, SEEK_CUR);
            return video ? -1 : -2;
        }
        if (n && fread(buf, 1, n, fp) != n)
            return 0;
        if (n & 1)
            fseeko(fp, 1, SEEK_CUR);
        if (video)
            AVI->video_pos++;
        return video ? 1 : 2;
    }
}
