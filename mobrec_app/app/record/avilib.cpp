// avilib.cpp - the recording file container: write, repair and read.
//
// See avilib.h for the layout.  Writers append chunks through a 256 KiB
// stdio buffer, flush it only while the encoder frame queue is below 30 %
// full and keep the state of the last good flush, so that a failed write
// (a full card) rolls the handle back to what really is in the file: the
// index never lists a chunk that was not written.  Readers bound everything
// they take from a file by the bytes that are really there.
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

// Kept apart from errno because later library calls may change errno before somebody asks for the
// text.
std::atomic<int> s_sys_errno{0};              // system error behind codes 2..6
std::atomic<avi_queue_fill_fn> s_fill_source{nullptr};
// One buffer for the whole process: a text returned from it holds until the next call that formats
// a system error.
char s_errmsg[64];                             // KEVO_AVI_strerror's buffer

constexpr int64_t kHeaderBytes = AVI_HEADER_BYTES;
constexpr uint32_t kMaxHdrl = 1 << 20;         // a header list larger than this is refused
constexpr int kFshScanBytes = 28;              // read of a data chunk by the scan
constexpr uint32_t kDefaultAudioRate = 22050;  // declaration of an audio stream without format

enum ChunkKind { CHUNK_VIDEO1, CHUNK_VIDEO2, CHUNK_AUDIO, CHUNK_DATA1, CHUNK_DATA2 };

// For codes 2 to 6 this captures errno at the moment of the call. Callers that clean up first
// (roll_back, fclose, free) therefore save errno before and restore it afterwards, or the stored
// reason would be that of the cleanup.
void set_error(int code)
{
    if (code >= AVI_ERR_OPEN && code <= AVI_ERR_CLOSE)
        s_sys_errno.store(errno, std::memory_order_relaxed);
    __atomic_store_n(&AVI_errno, code, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------- bytes
void put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}
void put16(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
// Copies exactly four bytes and no terminator, so s must have at least four characters.
void put4cc(unsigned char *p, const char *s)
{
    memcpy(p, s, 4);
}
// Each byte is widened to unsigned before the shift; a top byte of 0x80 or more shifted as a plain
// int would run into the sign bit. Bytes 00 08 00 00 give 2048.
uint32_t get32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint32_t get16(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}
bool is4cc(const unsigned char *p, const char *s)
{
    return memcmp(p, s, 4) == 0;
}
bool is4cc_nocase(const unsigned char *p, const char *s)
{
    for (int i = 0; i < 4; i++) {
        unsigned char a = p[i], b = (unsigned char)s[i];
        if (a >= 'a' && a <= 'z')
            a = (unsigned char)(a - 32);
        if (b >= 'a' && b <= 'z')
            b = (unsigned char)(b - 32);
        if (a != b)
            return false;
    }
    return true;
}
// RIFF chunks are padded to an even length, but their size field leaves the pad out. The 64-bit
// result keeps the largest size from wrapping: 0xFFFFFFFF gives 4294967296, not 0.
int64_t even(uint32_t size)
{
    return (int64_t)size + (size & 1);
}
// Stream 1 with "wb" gives "01wb". A negative number is written as 00 and numbers from 100 on keep
// their last two digits. Five bytes of out are used, the terminator included.
void make_tag(char out[8], int strn, const char *type)
{
    // two decimal digits of the stream number, then the type
    int n = strn < 0 ? 0 : strn % 100;
    out[0] = (char)('0' + n / 10);
    out[1] = (char)('0' + n % 10);
    out[2] = type[0];
    out[3] = type[1];
    out[4] = '\0';
}

// Moves the stream position that sequential readers share. A short read counts as failure; a
// caller that must tell the end of the file from a read error asks ferror afterwards.
bool read_at(FILE *fp, int64_t pos, void *buf, size_t n)
{
    if (fseeko(fp, (off_t)pos, SEEK_SET) != 0)
        return false;
    return fread(buf, 1, n, fp) == n;
}

int64_t file_length(FILE *fp)
{
    struct stat st;
    if (fstat(fileno(fp), &st) != 0)
        return -1;
    return (int64_t)st.st_size;
}

// ---------------------------------------------------------------- sizes
int avi_sampsize(const avi2_t *AVI)
{
    // Bytes of one sample over all channels, with the bits rounded up to whole bytes: mono with 12
    // or 16 bits gives 2, stereo with 16 bits gives 4. An undeclared format gives 1 instead of 0
    // because avi_create_header divides by the result.
    int s = AVI->a_chans * ((AVI->a_bits + 7) / 8);
    return s == 0 ? 1 : s;
}

// Period used by the late-start rule: only the width-corrected rates count.
uint32_t late_start_period(double fps, int width1)
{
    // A period of 0 tells late_start to leave the start value alone. The width is that of video
    // stream 1, whichever stream the period is for.
    if (width1 != 1280 && width1 != 1920)
        return 0;
    return KEVO_AVI_frame_period(fps, width1);
}

// ---------------------------------------------------------------- durable / roll back
// What the stdio buffer has handed to the file so far.
void note_durable(avi2_t *AVI)
{
    // pos counts what was handed to stdio, and __fpending tells how much of that still waits in
    // the buffer. With pos at 300000 and 40000 bytes pending, the file holds everything below
    // 260000.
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
    // Without the purge a later flush would still send the lost bytes, at a position that the
    // handle no longer counts.
    __fpurge(AVI->fpes);
    clearerr(AVI->fpes);
    const int64_t D = AVI->durable_pos;
    bool removed = false;
    while (AVI->n_idx > 0) {
        const avi_idx_entry_t &e = AVI->idx[AVI->n_idx - 1];
        // An entry stays if its header, payload and pad byte end at or below the durable position.
        // A chunk at 2048 with 1001 bytes ends at 2048 + 8 + 1002 = 3058, so with a durable
        // position of 3000 it is taken out.
        if ((int64_t)e.offset + 8 + even(e.len) <= D)
            break;
        removed = true;
        // KEVO_AVI_dup_frame counts its "00db" entries as frames of video stream 1, so they are
        // given back here as well.
        if (memcmp(e.tag, "00db", 4) == 0 || is_tag(e.tag, AVI->video_strn, "dc")) {
            // With no frame left the start value goes too. late_start works it out when a stream's
            // first frame is a key frame, and the next frame written is a first frame again.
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
            // Data chunks of the second camera carry the next stream number and match no branch,
            // which fits: avi_write_data does not count them either.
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
            // 'd' stands in "dc" and "db", 't' in "tx". Audio is left out, as in avi_write_data,
            // which does not record an audio chunk as the last one.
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
    // roll_back makes library calls that may change errno, so the reason of the failed flush is
    // put back for the caller's set_error.
    if (fflush(AVI->fpes) != 0) {
        int e = errno;
        roll_back(AVI);
        errno = e;
        return false;
    }
    // After a complete flush nothing is pending, so the durable position catches up with pos.
    if (AVI->pos > AVI->durable_pos)
        AVI->durable_pos = AVI->pos;
    return true;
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

// ---------------------------------------------------------------- header
struct StreamTiming {
    // Frames per second are rate divided by scale. Timings worked out here use a rate of 1000000,
    // so that scale is the frame period in microseconds: 25 frames per second give 40000 and
    // 1000000.
    uint32_t scale;
    uint32_t rate;
};

// A recovered handle has keep_timing set and returns the scale and rate read from the file, so
// that a repair does not change them through the rounding of fps. A stored scale of 0 is not used;
// the period is then worked out from fps.
StreamTiming video_timing(const avi2_t *AVI, int stream)
{
    if (stream == 1) {
        if (AVI->keep_timing && AVI->video_scale)
            return {AVI->video_scale, AVI->video_rate};
        return {KEVO_AVI_frame_period(AVI->fps, AVI->width), 1000000};
    }
    if (AVI->keep_timing && AVI->ch2_video_scale)
        return {AVI->ch2_video_scale, AVI->ch2_video_rate};
    // The width passed is that of stream 1, as in late_start, so both streams get the same width
    // correction whatever the size of the second picture.
    return {KEVO_AVI_frame_period(AVI->ch2_fps, AVI->width), 1000000};
}

// Turns a timing into microseconds per frame for the main header, rounded to nearest. Scale 1001
// with rate 30000 gives 33366.67 and so 33367. A rate of 0 gives 0 instead of a division by zero,
// and a period too long for 32 bits is capped.
uint32_t period_of(StreamTiming t)
{
    if (t.rate == 1000000)
        return t.scale;
    if (t.rate == 0)
        return 0;
    double p = 1e6 * (double)t.scale / (double)t.rate + 0.5;
    return p >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)p;
}

// Fills a stream list of 132 bytes at p: 12 bytes of list header, 72 of stream header and 48 of
// format. The fields not set here count on the caller having zeroed the block.
void put_video_list(unsigned char *p, const avi2_t *AVI, int stream)
{
    const char *comp = stream == 1 ? AVI->compressor : AVI->ch2_compressor;
    int w = stream == 1 ? AVI->width : AVI->ch2_width;
    int h = stream == 1 ? AVI->height : AVI->ch2_height;
    int start = stream == 1 ? AVI->video_start : AVI->ch2_video_start;
    int frames = stream == 1 ? AVI->video_frames : AVI->ch2_video_frames;
    StreamTiming t = video_timing(AVI, stream);
    unsigned char fourcc[4] = {0, 0, 0, 0};
    // A shorter compressor name is filled up with zeros; strnlen keeps the copy from reading
    // behind the name's end.
    memcpy(fourcc, comp, strnlen(comp, 4));

    put4cc(p + 0, "LIST");
    // 4 for "strl", 8 + 64 for the stream header and 8 + 40 for the format make 124. The 8 bytes
    // of the list's own id and size do not count.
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
    // Most gaps in the layout below are not written one by one, so the zeros set here are part of
    // the header.
    memset(hdr, 0, kHeaderBytes);
    // Number 0 means that the stream is not declared. This works because video stream 1 has to be
    // declared first and takes 0 itself. The lists below go out in the order video 1, video 2,
    // audio, user, and the chunk tags carry the declared numbers, so the declarations must come in
    // that same order.
    const bool two_video = AVI->ch2_video_strn != 0;
    const bool audio = AVI->audio_strn != 0;
    const bool user = AVI->user_strn != 0;
    const StreamTiming t1 = video_timing(AVI, 1);
    // The file length that the sizes below are taken from. When an index is written, the caller
    // must already have added it to pos.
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

    // The main header's chunk starts at 24 and takes 8 + 56 bytes, so the first stream list starts
    // at 88. Each block below moves off by its own full size: 132 for video, 108 for audio, 156
    // for user data.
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
        // The length counts samples, not bytes: 44100 bytes of 16-bit mono are 22050. A reader
        // multiplies by the sample size again to get the bytes back.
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
        // Scale is the sample size and rate the bytes per second, so that their quotient is the
        // sample rate: with the default format 44100 / 2 = 22050.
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
        // Data chunks go by the timing of video stream 1 unless a recovered file brought its own.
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

    // The padding chunk takes up the rest, so that the movi list starts at 2036 and the first
    // chunk at 2048 whatever streams exist. One video and one audio stream end at 88 + 132 + 108 =
    // 328: the header list gets size 308 and the padding 1700, and 328 + 8 + 1700 = 2036.
    const int E = off;
    put32(hdr + 16, (uint32_t)(E - 20));
    put4cc(hdr + E, "JUNK");
    put32(hdr + E + 4, (uint32_t)(2028 - E));
    put4cc(hdr + 2036, "LIST");
    // The list's size runs from the word "movi" at 2044 to the end of the chunks. With an index,
    // its 16 bytes per entry and its 8-byte header come off as well. Chunks that end at 5000 with
    // three entries make a file of 5056 bytes: 5056 - 48 - 2052 = 2956, which is 5000 - 2044.
    uint32_t movi = with_index ? L - 16u * (uint32_t)AVI->n_idx - 2052u : L - 2044u;
    put32(hdr + 2040, movi);
    put4cc(hdr + 2044, "movi");
}

// ---------------------------------------------------------------- writing
int refuse_reader(const avi2_t *AVI)
{
    // A null handle and a handle opened for reading are refused alike. A handle opened for
    // recovery is in write mode and passes.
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
    // The acquire load goes with the release store in KEVO_AVI_set_queue_fill_source. Without a
    // source the fill counts as 0, and each chunk is flushed as it is written.
    avi_queue_fill_fn fn = s_fill_source.load(std::memory_order_acquire);
    return fn ? fn() : 0;
}

// Gives a stream that begins after the other one its start, in units of its own frame period. It
// must run before the new frame is counted, because a count of 0 is how it knows the first frame.
// A first frame that is not a key frame leaves the start as it is, and later frames do not set it.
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
    // The time covered by the other stream, divided by this stream's period. At width 1920 a
    // stream of 15 frames per second has a period of 67114 and one of 30 has 33444: after 11
    // frames of the slower one the faster one starts at 10 * 67114 / 33444 = 20. The product needs
    // 64 bits.
    int64_t start = (n_other - 1) * (int64_t)p_other / (int64_t)p_own;
    if (start > INT32_MAX)
        start = INT32_MAX;
    if (kind == CHUNK_VIDEO1)
        AVI->video_start = (int)start;
    else
        AVI->ch2_video_start = (int)start;
}

// Common path of the five write functions. The order matters: whatever can be refused is refused
// before a byte is written, and index and counts change after the chunk has been accepted by
// stdio. A failed write can then be undone by roll_back from the index alone.
int avi_write_data(avi2_t *AVI, const char *data, long bytes, ChunkKind kind, int key)
{
    if (refuse_reader(AVI) != 0)
        return -1;
    if (bytes < 0 || (bytes > 0 && !data)) {
        // No system call has failed here, so errno is set by hand for the reason text that goes
        // with a write error.
        errno = EINVAL;
        set_error(AVI_ERR_WRITE);
        return -1;
    }
    const int64_t len = bytes;
    // 1. the size limit, counting the index and a margin
    if (AVI->pos + 16 * (int64_t)AVI->n_idx + len + 32 > AVI_MAX_LEN) {
        // Nothing has been written or changed at this point. The handle stays usable, and the file
        // can still be closed with its index.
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
        // The key argument is not used for sound; audio entries carry the key flag regardless.
        flags = AVI_KEY_FRAME;
        break;
    case CHUNK_DATA1:
        make_tag(tag, AVI->user_strn, "tx");
        break;
    case CHUNK_DATA2:
        // The second camera's data uses the number after the user stream, which the header does
        // not list as a stream of its own.
        make_tag(tag, AVI->user_strn + 1, "tx");
        break;
    }
    // room for the entry first: a chunk is never written without one
    if (grow_index(AVI) != 0)
        return -1;

    // 3. the chunk: header, payload, pad byte
    unsigned char head[8];
    put4cc(head, tag);
    // The size field leaves the pad byte out; readers add it again through even().
    put32(head + 4, (uint32_t)len);
    static const char pad = 0;
    // Success here may just mean that the bytes are in the stdio buffer. A full card can show up
    // at a later chunk or at a flush, which is why the durable position is tracked apart from pos.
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
    // stdio may have passed older bytes on to the file to make room, even without a flush.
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
        // flush_pending has rolled back by now, so this chunk, and earlier ones that were still in
        // the buffer, may be gone from the index and the counts. The handle itself stays open.
        set_error(AVI_ERR_WRITE);
        return -1;
    }
    return 0;
}

// Writes the header in place at offset 0, past the stdio buffer: chunks
// waiting there stay there (the flush rule decides when they go).
bool write_header(avi2_t *AVI, bool with_index)
{
    // pwrite takes its own offset and leaves the stream's position alone, so the next chunk still
    // lands behind the last one.
    unsigned char hdr[AVI_HEADER_BYTES];
    avi_create_header(AVI, hdr, with_index);
    const int fd = fileno(AVI->fpes);
    size_t done = 0;
    // pwrite may write less than asked or be interrupted by a signal, so the rest is tried again
    // from where it stopped. A result of 0 counts as failure, or the loop would not end.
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
    // The order is chunks, index, header, cut. The header needs to know whether the index reached
    // the file and how long the file is with it, so it cannot go first. A failed step does not
    // stop the later ones, which leaves as much of the recording readable as can be had.
    int ret = 0;
    // chunks still in the buffer first: what cannot be written is not indexed
    const bool lost = !flush_pending(AVI);
    // Kept because the steps below overwrite errno. This loss is reported at the end, and then
    // just if those steps went well; otherwise their error stands.
    const int lost_errno = errno;

    // 1. the index behind the last chunk
    const int64_t data_end = AVI->pos;
    bool idx_ok = false;
    if (fseeko(AVI->fpes, (off_t)AVI->pos, SEEK_SET) == 0) {
        unsigned char head[8];
        put4cc(head, "idx1");
        put32(head + 4, 16u * (uint32_t)AVI->n_idx);
        size_t n = (size_t)AVI->n_idx;
        // The flush is part of the test, since fwrite alone may do no more than fill the buffer.
        idx_ok = fwrite(head, 1, 8, AVI->fpes) == 8 &&
                 (n == 0 || fwrite(AVI->idx, sizeof(avi_idx_entry_t), n, AVI->fpes) == n) &&
                 fflush(AVI->fpes) == 0;
    }
    if (idx_ok) {
        // pos now includes the index, as avi_create_header expects when with_index is set.
        AVI->pos = data_end + 8 + 16 * (int64_t)AVI->n_idx;
    } else {
        // An index that could not be written is given up: pos goes back to the end of the chunks,
        // the header is written as one without index, and the cut below removes what part of the
        // index did arrive.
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
    // Takes away bytes behind the counted end, such as a partly written chunk or, in a recovered
    // file, whatever followed the last whole chunk.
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

// ---------------------------------------------------------------- reading
// The top-level walk of a file: header list, movi list, idx1.
struct Walk {
    // The contents of the header list without the word "hdrl"; hdrl_len counts the same bytes.
    // Null means that no usable list was found.
    unsigned char *hdrl = nullptr;
    uint32_t hdrl_len = 0;
    // Offset of the first chunk behind the word "movi"; 0 means not found.
    int64_t movi_start = 0;
    bool have_idx = false;
    // Owned by the walk and freed with it. Code that takes the array over has to set this to null,
    // as KEVO_AVI_open_input_file does.
    avi_idx_entry_t *idx = nullptr;
    int n_idx = 0;
    ~Walk()
    {
        free(hdrl);
        free(idx);
    }
};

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

struct HeaderParse {
    // v1_fmt is separate because a stream header can come without a usable format, and stream 1 is
    // accepted just with both. audio_length is in samples and can be turned into bytes once the
    // audio format has been read as well.
    bool v1 = false, v1_fmt = false, v2 = false, audio = false, user = false;
    uint32_t audio_length = 0;
};

// Step through the header list's chunks; lists are passed over, each stream
// header counts a stream and the format that follows belongs to it.
void avi_parse_header(avi2_t *AVI, const unsigned char *b, uint32_t n, HeaderParse *hp)
{
    // The stream that the next format chunk belongs to. It falls back to NONE after that chunk and
    // at each new stream header, so a format behind an unknown or repeated stream does not
    // overwrite one already read.
    enum { NONE, V1, V2, AUD, USR } cur = NONE;
    int num = 0;
    uint32_t i = 0;
    while ((uint64_t)i + 8 <= n) {
        const unsigned char *c = b + i;
        const uint32_t sz = get32(c + 4);
        if (is4cc(c, "LIST")) {
            // 12 bytes are id, size and list type. Stepping over these alone goes into the list,
            // so the stream headers inside are seen by this same loop.
            i += 12;
            continue;
        }
        const uint32_t body = i + 8;
        // body is at most n by the loop condition, so the subtraction cannot go below zero.
        if (sz > n - body)
            break;  // cut short
        const unsigned char *d = b + body;
        if (is4cc(c, "strh")) {
            num++;
            cur = NONE;
            // The last field read ends at offset 36; a shorter stream header is counted but
            // otherwise ignored.
            if (sz >= 36) {
                const uint32_t scale = get32(d + 20), rate = get32(d + 24);
                const uint32_t start = get32(d + 28), length = get32(d + 32);
                if (is4cc(d, "vids") && !hp->v1) {
                    hp->v1 = true;
                    cur = V1;
                    // The number is the stream's place among the stream headers, counted from 0,
                    // and the chunk tags are built from it.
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
            // Width and height end at byte 12 of the format. Audio needs 16 bytes, since its bits
            // per sample stand at 14 and 15.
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

// Compares the stream number and the 'd', so that "00dc" also matches the "00db" entries of
// repeated frames. An empty b stands for a stream that the file does not have and matches nothing.
bool tag_prefix3(const char *a, const char *b)
{
    return b[0] != '\0' && memcmp(a, b, 3) == 0;
}
bool tag_eq(const char *a, const char *b)
{
    return b[0] != '\0' && memcmp(a, b, 4) == 0;
}

// The chunk scan of the movi list: rebuilds the index from the chunks that
// are whole in the file.  Returns 0 or an error code; *end = offset behind
// the last chunk taken.
int avi_scan(avi2_t *AVI, int64_t *end)
{
    FILE *fp = AVI->fpes;
    const int64_t size = AVI->file_size;
    // The array and its size are kept and the entries start over, so an index that proved unusable
    // is simply overwritten.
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
        // A chunk that was being written when the recording broke off claims more bytes than the
        // file has. It ends the scan, and *end stays behind the chunk before it.
        if ((uint64_t)len > (uint64_t)(size - p - 8))
            break;  // cut short: not in the file
        uint32_t flags = 0;
        const char *tag = (const char *)head;
        if (tag[2] == 'd' && tag[3] == 'c') {
            size_t n = len < 8 ? len : 8;
            if (n && fread(b, 1, n, fp) != n)
                break;
            // The scan has no stored flags to go by, so the key flag comes from the fifth payload
            // byte; a frame with less than five bytes counts as no key frame.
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
            // Data chunks are checked more closely than the others: one that is too short or has
            // another start code ends the scan, and it and what follows stay out of the index.
            if (len < (uint32_t)kFshScanBytes || fread(fsh.raw, 1, kFshScanBytes, fp) != (size_t)kFshScanBytes)
                break;
            const uint32_t sc = fsh.startcode();
            if (sc != QV_FSH_STARTCODE) {
                printf("PREMBLE ERROR:%#lx, %#x\n", (unsigned long)sc, QV_FSH_STARTCODE);
                break;
            }
            // Each data chunk overwrites the end time and the first one also gives the start, so
            // the two span the recording. tv_usec takes the value of msec() as it is, without
            // scaling.
            AVI->v_end.tv_sec = (time_t)fsh.time();
            AVI->v_end.tv_usec = (suseconds_t)fsh.msec();
            if (first_data) {
                AVI->v_start = AVI->v_end;
                first_data = false;
            }
            if (tag_eq(tag, AVI->user_tag))
                nu++;  // the rear camera's data chunks are not counted
        } else {
            // A tag of another form ends the scan. In a finished file this is the "idx1" behind
            // the last chunk.
            break;
        }
        if (avi_add_index_entry(AVI, tag, flags, p, len) != 0)
            return AVI_ERR_NO_MEM;
        // Moves on after the entry has been added, so *end covers just chunks that are in the
        // index.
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

// An index read from the file: are its offsets absolute, relative to the
// movi list, or not usable (then the chunks are scanned)?  Returns the base
// to add to an offset to get the chunk's header, or -1.
int64_t index_base(avi2_t *AVI)
{
    FILE *fp = AVI->fpes;
    const avi_idx_entry_t *e = nullptr;
    // One frame of video stream 1 is enough to find out how the offsets are meant. Without such an
    // entry the result is -2, which the caller reports as no video, whereas -1 leads to a scan.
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
    // Relative offsets count from the word "movi", four bytes before the first chunk. With the
    // first chunk at 2048, an absolute index says 2048 (base 0) and a relative one says 4 (base
    // 2044).
    const int64_t bases[2] = {0, AVI->movi_start - 4};
    for (int64_t b : bases) {
        int64_t at = b + e->offset;
        // Tag and length in the file must both agree with the entry, so a base that points into
        // the middle of some payload is hardly taken for right.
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

}  // namespace

// ==================================================================== public

uint32_t KEVO_AVI_frame_period(double fps, int width1)
{
    // Written as a negation so that a NaN gives 0 as well.
    if (!(fps >= 0.001))
        return 0;
    double bias = width1 == 1280 ? 0.05 : width1 == 1920 ? 0.1 : 0.0;
    double p;
    // The two corrected widths lower the rate a little and cut off; other widths round to nearest.
    // At 30 frames per second, 1920 gives 1000000 / 29.9 = 33444, 1280 gives 1000000 / 29.95 =
    // 33388 and other widths give 33333.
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
    // The zeros matter: stream number 0 stands for not declared, last_pos 0 for no chunk yet, and
    // null pointers let fail_open free a handle that is half set up.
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
    // setvbuf has to come before the first write to the stream, and the buffer must live until the
    // stream is closed.
    setvbuf(AVI->fpes, AVI->stdio_buf, _IOFBF, AVI_STDIO_BUFFER);

    // Keeps the place of the header so that chunks start at 2048. Until KEVO_AVI_update_header or
    // KEVO_AVI_close writes the real one, the file starts with zeros and a reader refuses it.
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
    // Stream numbers are handed out in the order of the declaring calls. This one has to come
    // first, since 0 is the number that the rest of the code expects for video stream 1.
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
    // A rate, bit count or channel count of 0 is allowed here; the header then declares the
    // default format without samples.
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
    // Writes a header that describes a file without index, so that a recording which is cut off
    // later can still be opened by a scan. The size and counts include chunks that are still in
    // the stdio buffer.
    if (refuse_reader(AVI) != 0)
        return -1;
    if (!write_header(AVI, false)) {
        // On a failed write the handle is closed and freed here. The caller must not use it again
        // or pass it to KEVO_AVI_close; a refused call above leaves it alone.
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
    // Nothing has been written yet that could be repeated; this counts as success without adding a
    // frame.
    if (AVI->last_pos == 0)
        return 0;
    if (AVI->pos + 16 * ((int64_t)AVI->n_idx + 1) + 32 > AVI_MAX_LEN) {
        set_error(AVI_ERR_SIZELIM);
        return -1;
    }
    // Adds just an index entry that names the last chunk again, no bytes in the movi list. The
    // repeated frame therefore exists in the index alone and a scan of the chunks does not bring
    // it back, which is why must_use_index is set for the header.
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
    // The index that a close will write is taken off as well, 16 bytes for each entry. With 1000
    // entries and pos at 50000000 there remain 1999999992 - 16000 - 50000000 = 1949983992 bytes.
    return (long)(1999999992LL - 16 * (int64_t)AVI->n_idx - AVI->pos);
}

int KEVO_AVI_close(avi2_t *AVI)
{
    if (!AVI) {
        set_error(AVI_ERR_CLOSE);
        return -1;
    }
    int ret = 0;
    // The handle is freed below whatever this returns, so the caller must not use it again even
    // after -1.
    if (AVI->mode == AVI_MODE_WRITE && AVI->fpes)
        ret = avi_close_output_file(AVI);
    if (AVI->fpes) {
        fflush(AVI->fpes);
        // A failed close matters for a written file, where it can mean lost data. An error already
        // found above is not replaced.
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
    AVI->mode = isRecovery ? AVI_MODE_WRITE : AVI_MODE_READ;
    // A recovery needs to write into the file but must keep what is there, hence "r+b". Its handle
    // is in write mode: the repair takes effect when KEVO_AVI_close writes the index and the
    // header.
    AVI->fpes = fopen(board_path(filename), isRecovery ? "r+b" : "rb");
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
    Walk w;
    int err = avi_walk(AVI->fpes, AVI->file_size, !isRecovery, &w);
    if (err)
        return fail_open(AVI, err);
    if (!w.hdrl)
        return fail_open(AVI, AVI_ERR_NO_HDRL);
    if (!w.movi_start)
        return fail_open(AVI, AVI_ERR_NO_MOVI);
    AVI->movi_start = w.movi_start;
    if (w.have_idx) {
        // The handle takes the array over; without the null below, the walk's destructor would
        // free it a second time.
        AVI->idx = w.idx;
        AVI->n_idx = AVI->max_idx = w.n_idx;
        w.idx = nullptr;
    }

    // 3. the header list, 4. video stream 1 must be there
    HeaderParse hp;
    avi_parse_header(AVI, w.hdrl, w.hdrl_len, &hp);
    // The frame count comes from the header at this point, so a file whose header still says 0
    // frames is refused even if chunks follow.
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
    // An audio stream without channels gets the number 99, so that its tag does not match the
    // chunks of the declared stream.
    if (hp.audio)
        make_tag(AVI->audio_tag, AVI->a_chans ? AVI->audio_strn : 99, "wb");
    if (hp.user)
        make_tag(AVI->user_tag, AVI->user_strn, "tx");
    // A repaired header lists the streams in the writers' order; a file
    // numbered otherwise would no longer match its chunks.
    if (isRecovery) {
        // n counts through the streams that exist: with both videos, audio and user data they have
        // to be 0, 1, 2 and 3. The last comparison also refuses a file with further streams, which
        // the rebuilt header would lose.
        int n = 0;
        bool ours = AVI->video_strn == n++;
        if (hp.v2)
            ours = ours && AVI->ch2_video_strn == n++;
        if (hp.audio)
            ours = ours && AVI->audio_strn == n++;
        if (hp.user)
            ours = ours && AVI->user_strn == n++;
        if (!ours || AVI->strnum != n)
            return fail_open(AVI, AVI_ERR_NO_VIDS);
        // the rebuilt header takes the first 2048 bytes: the chunks must
        // lie behind them
        if (AVI->movi_start != kHeaderBytes)
            return fail_open(AVI, AVI_ERR_NO_MOVI);
    }
    fseeko(AVI->fpes, (off_t)AVI->movi_start, SEEK_SET);
    // A recovery always scans: its close writes behind the last chunk found.
    if (!getIndex && !isRecovery)
        return AVI;

    // 6. is the index usable?
    int64_t base = -1;
    if (w.have_idx && !isRecovery) {
        // An index that is there but empty means no video and does not lead to a scan. A missing
        // or cut index leaves base at -1, and the chunks are scanned.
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
        // The counts of the index replace those of the header, which may be older or, with
        // repeated frames, differ.
        AVI->video_frames = v1;
        AVI->ch2_video_frames = v2;
        AVI->audio_chunks = na;
        AVI->audio_bytes = abytes > INT32_MAX ? INT32_MAX : (int)abytes;
        AVI->user_frames = nu;
    } else {
        // 7. scan
        int64_t end = 0;
        err = avi_scan(AVI, &end);
        if (err)
            return fail_open(AVI, err);
        // The scan stores absolute offsets, so nothing has to be added to them below.
        base = 0;
        AVI->max_idx = AVI->max_idx < AVI->n_idx ? AVI->n_idx : AVI->max_idx;
        if (isRecovery) {
            // The handle writes from behind the last whole chunk; a chunk
            // cut short is overwritten by the new index.
            AVI->keep_timing = 1;
            AVI->pos = end;
            // The position of the last chunk is not carried over, so KEVO_AVI_dup_frame does
            // nothing until a new chunk has been written.
            AVI->last_pos = 0;
            AVI->last_len = 0;
            AVI->durable_pos = end;
            return AVI;
        }
    }

    // 9. reader arrays
    if (AVI->video_frames == 0)
        return fail_open(AVI, AVI_ERR_NO_VIDS);
    // The arrays are sized by the counts made just before with the same tag tests. The bounds in
    // the loop below keep the fill inside them all the same.
    AVI->video_index = (video_index_entry *)calloc((size_t)AVI->video_frames, sizeof(video_index_entry));
    if (AVI->audio_chunks)
        AVI->audio_index = (audio_index_entry *)calloc((size_t)AVI->audio_chunks, sizeof(audio_index_entry));
    if (!AVI->video_index || (AVI->audio_chunks && !AVI->audio_index))
        return fail_open(AVI, AVI_ERR_NO_MEM);
    int nv = 0, na = 0;
    int64_t tot = 0;
    for (int i = 0; i < AVI->n_idx; i++) {
        const avi_idx_entry_t &e = AVI->idx[i];
        // Entries name the chunk's header; 8 bytes further is the payload, which is what the read
        // functions want.
        const int64_t at = base + (int64_t)e.offset + 8;
        if (tag_prefix3(e.tag, AVI->video_tag) && nv < AVI->video_frames) {
            AVI->video_index[nv].pos = at;
            AVI->video_index[nv].len = e.len;
            nv++;
        } else if (tag_eq(e.tag, AVI->audio_tag) && na < AVI->audio_chunks) {
            AVI->audio_index[na].pos = at;
            AVI->audio_index[na].len = e.len;
            // Bytes of sound before this chunk: chunks of 4000, 4000 and 2000 bytes get 0, 4000
            // and 8000. KEVO_AVI_set_audio_position searches by these sums.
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

avi_idx_entry_t *KEVO_AVI_get_keyframe_index(const char *filename, int *count)
{
    // Works from the file alone, without a handle. The caller owns the returned array and releases
    // it with free. Null with a count of 0 also comes back for a good index without key frames,
    // and then no error is set.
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
        // Counts first and copies in a second pass with the same test, so the array fits exactly.
        // Entries of repeated frames end in "db" and are left out. Offsets are copied as the file
        // has them, whether absolute or relative.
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
// Points into the handle, so the text is valid until the handle is closed.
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
    // Handles in write mode are refused, recovered ones included. A reader opened without getIndex
    // has no arrays, and a file without sound has no audio array; both are reported as a missing
    // index.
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
    // A position behind the last frame is accepted: the length is then 0, and KEVO_AVI_read_frame
    // reports the end.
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
    // The buffer's size is not known here: vidbuf must hold the whole frame, whose length
    // KEVO_AVI_frame_size gives. On a failed read the position stays on the same frame.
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
    // Binary search for the last chunk that starts at or before the byte. With starts 0, 4000 and
    // 8000, byte 5000 moves n0 to 1 and then n1 to 2, which gives chunk 1 and 1000 bytes into it.
    // A byte behind the end lands in the last chunk beyond its length, and KEVO_AVI_read_audio
    // then steps past it.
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
    // Goes on across chunk borders until the request is met or the sound ends, so a result smaller
    // than asked means the end. From 1000 bytes into a chunk of 4000, a request for 3500 takes
    // 3000 there and 500 from the next.
    while (bytes > 0 && AVI->audio_posc < AVI->audio_chunks) {
        const audio_index_entry &e = AVI->audio_index[AVI->audio_posc];
        int64_t left = e.len - AVI->audio_posb;
        // Moves on from a used-up or empty chunk, or from a position set behind the chunk's end.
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
    // KEVO_AVI_read_data goes by the stream's own position, so setting the counters alone would
    // not take it back to the start.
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
    // Reads the next chunk without an index. The result is 1 for video of stream 1, 2 for audio, 0
    // at the end or on a failed read, -1 or -2 for a video or audio chunk that does not fit its
    // buffer. It continues at the stream's position, which the index-based reads also move, so
    // mixing the two changes what comes next.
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
        // Other chunks, the second video and the data streams among them, are skipped together
        // with their pad byte.
        if (!video && !audio) {
            if (fseeko(fp, (off_t)padded, SEEK_CUR) != 0)
                return 0;
            continue;
        }
        // Set before the size check, so that after -1 or -2 the caller knows how large the buffer
        // had to be. That chunk itself has been skipped, and the next call returns the one after
        // it.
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
        // Without this step the next header would be read one byte too early.
        if (n & 1)
            fseeko(fp, 1, SEEK_CUR);
        if (video)
            AVI->video_pos++;
        return video ? 1 : 2;
    }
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
