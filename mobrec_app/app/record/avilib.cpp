// avilib.cpp - the recording file container: what writing, reading and
// repair share (errors, the index, handles, the top-level walk, the header
// list's parser, the chunk scan and the opening of an existing file), and
// the close of every handle.
//
// See avilib.h for the layout.  The writer is avilib_write.cpp, the reader
// avilib_read.cpp, the repair of an unclosed file avilib_repair.cpp.
// Readers and the repair bound everything they take from a file by the
// bytes that are really there.
#include "avilib.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "avilib_internal.h"
#include "qv_fsh.h"

// The index array goes to and comes from the file as raw memory (fwrite in avi_close_output_file,
// fread in avi_walk), so the struct has to match the 16-byte file entry field by field. A
// reordered or padded struct would corrupt the index without a compile error elsewhere.
static_assert(sizeof(avi_idx_entry_t) == 16, "idx1 entry is 16 bytes");
static_assert(offsetof(avi_idx_entry_t, flags) == 4 && offsetof(avi_idx_entry_t, offset) == 8 &&
                  offsetof(avi_idx_entry_t, len) == 12,
              "idx1 entry layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "index entries are kept in file (little-endian) order");

// Code of the latest failure. Success does not set it back to 0, so look at a function's return
// value first and read this only after a failure.
int AVI_errno = 0;

namespace {

// The position in this table is the error code. The last text also serves for codes outside the
// table, so a new text has to go before it, and the count asserted below has to follow.
const char *const avi_errors[] = {
    /*  0 */ "avilib - No Error",
    /*  1 */ "avilib - AVI file size limit reached",
    /*  2 */ "avilib - Error opening AVI file",
    /*  3 */ "avilib - Error reading from AVI file",
    /*  4 */ "avilib - Error writing to AVI file",
    /*  5 */ "avilib - Error writing index (file may still be useable)",
    /*  6 */ "avilib - Error closing AVI file",
    /*  7 */ "avilib - Operation (read/write) not permitted",
    /*  8 */ "avilib - Out of memory (malloc failed)",
    /*  9 */ "avilib - Not an AVI file",
    /* 10 */ "avilib - AVI file has no header list (corrupted?)",
    /* 11 */ "avilib - AVI file has no MOVI list (corrupted?)",
    /* 12 */ "avilib - AVI file has no video data",
    /* 13 */ "avilib - operation needs an index",
    /* 14 */ "avilib - Unkown Error",
};
constexpr int num_avi_errors = sizeof(avi_errors) / sizeof(avi_errors[0]);
static_assert(num_avi_errors == 15, "15 error texts");

std::atomic<int> s_sys_errno{0};              // system error behind codes 2..6
// One buffer for the whole process: a text returned from it holds until the next call that formats
// a system error.
char s_errmsg[64];                             // KEVO_AVI_strerror's buffer

}  // namespace

namespace avi_detail {

std::atomic<avi_queue_fill_fn> s_fill_source{nullptr};


// For codes 2 to 6 this captures errno at the moment of the call. Callers that clean up first
// (roll_back, fclose, free) therefore save errno before and restore it afterwards, or the stored
// reason would be that of the cleanup.
void set_error(int code)
{
    if (code >= AVI_ERR_OPEN && code <= AVI_ERR_CLOSE)
        s_sys_errno.store(errno, std::memory_order_relaxed);
    __atomic_store_n(&AVI_errno, code, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------- index
int grow_index(avi2_t *AVI)
{
    // avi_write_data calls this before it writes a chunk, so that adding the entry afterwards
    // cannot fail. Growing may move the array: a reference to an entry taken earlier is no longer
    // valid.
    if (AVI->n_idx < AVI->max_idx)
        return 0;
    if (AVI->max_idx > INT32_MAX - AVI_INDEX_STEP) {
        set_error(AVI_ERR_NO_MEM);
        return -1;
    }
    int n = AVI->max_idx + AVI_INDEX_STEP;
    // The result goes to a separate pointer first. If realloc fails the old array is still valid,
    // and the handle keeps it with its entries.
    void *p = realloc(AVI->idx, (size_t)n * sizeof(avi_idx_entry_t));
    if (!p) {
        set_error(AVI_ERR_NO_MEM);
        return -1;
    }
    AVI->idx = (avi_idx_entry_t *)p;
    AVI->max_idx = n;
    return 0;
}

// pos is the absolute file offset of the chunk's 8-byte header, not of its payload and not
// relative to the movi list. index_base tries this form first when the file is read again.
int avi_add_index_entry(avi2_t *AVI, const char *tag, uint32_t flags, int64_t pos, uint32_t len)
{
    if (grow_index(AVI) != 0)
        return -1;
    avi_idx_entry_t &e = AVI->idx[AVI->n_idx++];
    memcpy(e.tag, tag, 4);
    e.flags = flags;
    e.offset = (uint32_t)pos;
    e.len = len;
    return 0;
}

// ---------------------------------------------------------------- handles
void free_handle(avi2_t *AVI)
{
    // Does not close the file. The stream uses stdio_buf until fclose, so a caller must close it
    // before coming here.
    free(AVI->idx);
    free(AVI->video_index);
    free(AVI->audio_index);
    free(AVI->stdio_buf);
    free(AVI);
}

avi2_t *fail_open(avi2_t *AVI, int code)
{
    // fclose and free may change errno, so the reason of the first failure is kept. The file is
    // closed before the handle is freed because the stream may still be using the handle's buffer.
    // Returning null lets callers leave in one statement.
    int e = errno;
    if (AVI->fpes)
        fclose(AVI->fpes);
    free_handle(AVI);
    errno = e;
    set_error(code);
    return nullptr;
}

// ---------------------------------------------------------------- reading
// 0, or an error code (3 read, 8 memory).
int avi_walk(FILE *fp, int64_t size, bool want_idx, Walk *w)
{
    // The walk starts behind the 12 bytes "RIFF", size and "AVI ". It goes by the real file size
    // and does not look at the RIFF size field.
    int64_t p = 12;
    unsigned char head[12];
    while (p + 8 <= size) {
        if (!read_at(fp, p, head, 8))
            return ferror(fp) ? AVI_ERR_READ : 0;
        const uint32_t sz = get32(head + 4);
        const int64_t body = p + 8;
        const int64_t next = body + even(sz);
        if (is4cc(head, "LIST") && sz >= 4) {
            if (!read_at(fp, body, head + 8, 4))
                return ferror(fp) ? AVI_ERR_READ : 0;
            if (is4cc(head + 8, "hdrl") && !w->hdrl) {
                const uint32_t n = sz - 4;
                // A list that is too large or reaches behind the end of the file is passed over,
                // which the callers then report as a missing header list.
                if (n <= kMaxHdrl && body + sz <= size) {
                    w->hdrl = (unsigned char *)malloc(n ? n : 1);
                    if (!w->hdrl)
                        return AVI_ERR_NO_MEM;
                    // The stream stands right behind the word "hdrl" after the read above, so no
                    // seek is needed.
                    if (n && fread(w->hdrl, 1, n, fp) != n)
                        return AVI_ERR_READ;
                    w->hdrl_len = n;
                }
            } else if (is4cc(head + 8, "movi") && !w->movi_start) {
                // The list's size is not held against the file here, so a recording that broke
                // off, whose header no longer fits its length, still gets this far.
                w->movi_start = body + 4;
            }
        } else if (is4cc(head, "idx1") && want_idx && !w->have_idx) {
            // An index that is cut short is treated as absent, and the caller can fall back to a
            // scan of the chunks. A rest of less than 16 bytes at the end of a whole one is
            // dropped.
            if (body + sz <= size) {
                const uint32_t n = sz / 16;
                w->have_idx = true;
                if (n) {
                    w->idx = (avi_idx_entry_t *)malloc((size_t)n * sizeof(avi_idx_entry_t));
                    if (!w->idx)
                        return AVI_ERR_NO_MEM;
                    if (fread(w->idx, sizeof(avi_idx_entry_t), n, fp) != n)
                        return AVI_ERR_READ;
                }
                w->n_idx = (int)n;
            }
        }
        p = next;
    }
    return 0;
}

// Step through the header list's chunks; lists are passed over, each stream
// header counts a stream and the format that follows belongs to it.
void avi_parse_header(avi2_t *AVI, const unsigned char *b, uint32_t n, HeaderParse *hp)
{
    enum { NONE, V1, V2, AUD, USR } cur = NONE;
    int num = 0;
    uint32_t i = 0;
    while ((uint64_t)i + 8 <= n) {
        const unsigned char *c = b + i;
        const uint32_t sz = get32(c + 4);
        if (is4cc(c, "LIST")) {
            i += 12;
            continue;
        }
        const uint32_t body = i + 8;
        if (sz > n - body)
            break;  // cut short
        const unsigned char *d = b + body;
        if (is4cc(c, "strh")) {
            num++;
            cur = NONE;
            if (sz >= 36) {
                const uint32_t scale = get32(d + 20), rate = get32(d + 24);
                const uint32_t start = get32(d + 28), length = get32(d + 32);
                if (is4cc(d, "vids") && !hp->v1) {
                    hp->v1 = true;
                    cur = V1;
                    AVI->video_strn = num - 1;
                    memcpy(AVI->compressor, d + 4, 4);
                    AVI->compressor[4] = '\0';
                    AVI->video_scale = scale;
                    AVI->video_rate = rate;
                    if (scale)
                        AVI->fps = (double)rate / (double)scale;
                    AVI->video_start = (int)start;
                    AVI->video_frames = (int)length;
                } else if (is4cc(d, "vids") && !hp->v2) {
                    hp->v2 = true;
                    cur = V2;
                    AVI->ch2_video_strn = num - 1;
                    memcpy(AVI->ch2_compressor, d + 4, 4);
                    AVI->ch2_compressor[4] = '\0';
                    AVI->ch2_video_scale = scale;
                    AVI->ch2_video_rate = rate;
                    if (scale)
                        AVI->ch2_fps = (double)rate / (double)scale;
                    AVI->ch2_video_start = (int)start;
                    AVI->ch2_video_frames = (int)length;
                } else if (is4cc(d, "auds") && !hp->audio) {
                    hp->audio = true;
                    cur = AUD;
                    AVI->audio_strn = num - 1;
                    hp->audio_length = length;
                } else if (is4cc(d, "dats") && !hp->user) {
                    hp->user = true;
                    cur = USR;
                    AVI->user_strn = num - 1;
                    AVI->user_frames = (int)length;
                    AVI->user_scale = scale;
                    AVI->user_rate = rate;
                    if (scale)
                        AVI->fps = (double)rate / (double)scale;
                }
            }
        } else if (is4cc(c, "strf")) {
            if ((cur == V1 || cur == V2) && sz >= 12) {
                if (cur == V1) {
                    AVI->width = (int)get32(d + 4);
                    AVI->height = (int)get32(d + 8);
                    hp->v1_fmt = true;
                } else {
                    AVI->ch2_width = (int)get32(d + 4);
                    AVI->ch2_height = (int)get32(d + 8);
                }
            } else if (cur == AUD && sz >= 16) {
                AVI->a_fmt = (int)get16(d);
                AVI->a_chans = (int)get16(d + 2);
                AVI->a_rate = (int)get32(d + 4);
                AVI->a_bits = (int)get16(d + 14);
            } else if (cur == USR && sz >= 8) {
                AVI->user_type = (int)get32(d + 4);
            }
            cur = NONE;
        }
        i = body + (uint32_t)even(sz);
        if (i < body)
            break;
    }
    AVI->strnum = num;
}
// The chunk scan of the movi list: rebuilds the index from the chunks that
// are whole in the file.  Returns 0 or an error code; *end = offset behind
// the last chunk taken.
int avi_scan(avi2_t *AVI, int64_t *end)
{
    FILE *fp = AVI->fpes;
    const int64_t size = AVI->file_size;
    AVI->n_idx = 0;
    int v1 = 0, v2 = 0, na = 0, nu = 0;
    int64_t abytes = 0;
    bool first_data = true;
    int64_t p = AVI->movi_start;
    *end = p;
    unsigned char head[8], b[8];
    QV_FSH fsh;
    while (p + 8 <= size) {
        if (!read_at(fp, p, head, 8))
            break;
        const uint32_t len = get32(head + 4);
        if (is4cc(head, "LIST")) {
            p += 12;  // step into the list
            continue;
        }
        if ((uint64_t)len > (uint64_t)(size - p - 8))
            break;  // cut short: not in the file
        uint32_t flags = 0;
        const char *tag = (const char *)head;
        if (tag[2] == 'd' && tag[3] == 'c') {
            size_t n = len < 8 ? len : 8;
            if (n && fread(b, 1, n, fp) != n)
                break;
            if (len >= 5 && b[4] == 0x67)
                flags = AVI_KEY_FRAME;
            // counted for the stream whose tag it carries
            if (tag_prefix3(tag, AVI->video_tag))
                v1++;
            else if (tag_prefix3(tag, AVI->ch2_video_tag))
                v2++;
        } else if (tag[2] == 'w' && tag[3] == 'b') {
            flags = AVI_KEY_FRAME;
            if (tag_eq(tag, AVI->audio_tag)) {
                na++;
                abytes += len;
            }
        } else if (tag[2] == 't' && tag[3] == 'x') {
            // the frame's header: start code, time and milliseconds
            fsh.clear();
            if (len < (uint32_t)kFshScanBytes || fread(fsh.raw, 1, kFshScanBytes, fp) != (size_t)kFshScanBytes)
                break;
            const uint32_t sc = fsh.startcode();
            if (sc != QV_FSH_STARTCODE) {
                printf("PREMBLE ERROR:%#lx, %#x\n", (unsigned long)sc, QV_FSH_STARTCODE);
                break;
            }
            AVI->v_end.tv_sec = (time_t)fsh.time();
            AVI->v_end.tv_usec = (suseconds_t)fsh.msec();
            if (first_data) {
                AVI->v_start = AVI->v_end;
                first_data = false;
            }
            if (tag_eq(tag, AVI->user_tag))
                nu++;  // the rear camera's data chunks are not counted
        } else {
            break;
        }
        if (avi_add_index_entry(AVI, tag, flags, p, len) != 0)
            return AVI_ERR_NO_MEM;
        p += 8 + even(len);
        *end = p;
    }
    AVI->video_frames = v1;
    AVI->ch2_video_frames = v2;
    AVI->audio_chunks = na;
    AVI->audio_bytes = abytes > INT32_MAX ? INT32_MAX : (int)abytes;
    AVI->user_frames = nu;
    return 0;
}
avi2_t *avi_open_file(const char *filename, bool repair, OpenedFile *o)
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
    // 1. open, the RIFF header
    AVI->mode = repair ? AVI_MODE_WRITE : AVI_MODE_READ;
    AVI->fpes = fopen(board_path(filename), repair ? "r+b" : "rb");
    if (!AVI->fpes)
        return fail_open(AVI, AVI_ERR_OPEN);
    AVI->file_size = file_length(AVI->fpes);
    if (AVI->file_size < 0)
        return fail_open(AVI, AVI_ERR_READ);
    unsigned char riff[12];
    if (fread(riff, 1, 12, AVI->fpes) != 12)
        return fail_open(AVI, AVI_ERR_READ);
    if (!is4cc_nocase(riff, "RIFF") || !is4cc_nocase(riff + 8, "AVI "))
        return fail_open(AVI, AVI_ERR_NO_AVI);

    // 2. the top-level walk
    Walk &w = o->walk;
    int err = avi_walk(AVI->fpes, AVI->file_size, !repair, &w);
    if (err)
        return fail_open(AVI, err);
    if (!w.hdrl)
        return fail_open(AVI, AVI_ERR_NO_HDRL);
    if (!w.movi_start)
        return fail_open(AVI, AVI_ERR_NO_MOVI);
    AVI->movi_start = w.movi_start;
    if (w.have_idx) {
        AVI->idx = w.idx;
        AVI->n_idx = AVI->max_idx = w.n_idx;
        w.idx = nullptr;
    }

    // 3. the header list, 4. video stream 1 must be there
    HeaderParse &hp = o->header;
    avi_parse_header(AVI, w.hdrl, w.hdrl_len, &hp);
    if (!hp.v1 || !hp.v1_fmt || AVI->video_frames == 0)
        return fail_open(AVI, AVI_ERR_NO_VIDS);
    if (hp.audio) {
        int64_t b = (int64_t)avi_sampsize(AVI) * hp.audio_length;
        AVI->audio_bytes = b > INT32_MAX ? INT32_MAX : (int)b;
    }

    // 5. tags
    make_tag(AVI->video_tag, AVI->video_strn, "dc");
    if (hp.v2)
        make_tag(AVI->ch2_video_tag, AVI->ch2_video_strn, "dc");
    if (hp.audio)
        make_tag(AVI->audio_tag, AVI->a_chans ? AVI->audio_strn : 99, "wb");
    if (hp.user)
        make_tag(AVI->user_tag, AVI->user_strn, "tx");
    return AVI;
}

}  // namespace avi_detail

using namespace avi_detail;

// ==================================================================== public

int KEVO_AVI_close(avi2_t *AVI)
{
    if (!AVI) {
        set_error(AVI_ERR_CLOSE);
        return -1;
    }
    int ret = 0;
    if (AVI->mode == AVI_MODE_WRITE && AVI->fpes)
        ret = avi_close_output_file(AVI);
    if (AVI->fpes) {
        fflush(AVI->fpes);
        if (fclose(AVI->fpes) != 0 && AVI->mode == AVI_MODE_WRITE && ret == 0) {
            set_error(AVI_ERR_CLOSE);
            ret = -1;
        }
        AVI->fpes = nullptr;
    }
    free_handle(AVI);
    return ret;
}
avi2_t *KEVO_AVI_open_input_file(const char *filename, int getIndex, int isRecovery)
{
    return isRecovery ? avi_open_for_repair(filename) : avi_open_for_reading(filename, getIndex);
}

// ---------------------------------------------------------------- errors
char *KEVO_AVI_strerror(void)
{
    int code = __atomic_load_n(&AVI_errno, __ATOMIC_RELAXED);
    if (code < 0 || code >= num_avi_errors)
        code = num_avi_errors - 1;
    if (code >= AVI_ERR_OPEN && code <= AVI_ERR_CLOSE) {
        snprintf(s_errmsg, sizeof s_errmsg, "%s - %s", avi_errors[code],
                 strerror(s_sys_errno.load(std::memory_order_relaxed)));
        return s_errmsg;
    }
    // The text is a constant despite the return type; callers must not write to it.
    return const_cast<char *>(avi_errors[code]);
}

void KEVO_AVI_print_error(const char *str)
{
    int code = __atomic_load_n(&AVI_errno, __ATOMIC_RELAXED);
    // shown picks the text, while the test below uses the code itself, so a code outside the table
    // prints no system reason.
    int shown = (code < 0 || code >= num_avi_errors) ? num_avi_errors - 1 : code;
    fprintf(stderr, "%s: %s\n", str ? str : "", avi_errors[shown]);
    if (code >= AVI_ERR_OPEN && code <= AVI_ERR_CLOSE)
        fprintf(stderr, "REASON: %s\n", strerror(s_sys_errno.load(std::memory_order_relaxed)));
}
