// avilib_internal.h - what the recording file container's writing, reading
// and repair files share: error state, byte helpers, the top-level walk,
// the header list's parser and the chunk scan.  Not for the container's
// users (avilib.h is theirs).
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "avilib.h"

namespace avi_detail {

constexpr int64_t kHeaderBytes = AVI_HEADER_BYTES;
constexpr uint32_t kMaxHdrl = 1 << 20;         // a header list larger than this is refused
constexpr int kFshScanBytes = 28;              // read of a data chunk by the scan
constexpr uint32_t kDefaultAudioRate = 22050;  // declaration of an audio stream without format

enum ChunkKind { CHUNK_VIDEO1, CHUNK_VIDEO2, CHUNK_AUDIO, CHUNK_DATA1, CHUNK_DATA2 };

// Sets AVI_errno (and, for codes 2..6, the system error behind it).
void set_error(int code);
// The queue-fill source the writers' flush rule asks.
extern std::atomic<avi_queue_fill_fn> s_fill_source;

// ---------------------------------------------------------------- bytes
inline void put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}
inline void put16(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
inline void put4cc(unsigned char *p, const char *s)
{
    memcpy(p, s, 4);
}
inline uint32_t get32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint32_t get16(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}
inline bool is4cc(const unsigned char *p, const char *s)
{
    return memcmp(p, s, 4) == 0;
}
inline bool is4cc_nocase(const unsigned char *p, const char *s)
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
inline int64_t even(uint32_t size)
{
    return (int64_t)size + (size & 1);
}
inline void make_tag(char out[8], int strn, const char *type)
{
    // two decimal digits of the stream number, then the type
    int n = strn < 0 ? 0 : strn % 100;
    out[0] = (char)('0' + n / 10);
    out[1] = (char)('0' + n % 10);
    out[2] = type[0];
    out[3] = type[1];
    out[4] = '\0';
}

inline bool read_at(FILE *fp, int64_t pos, void *buf, size_t n)
{
    if (fseeko(fp, (off_t)pos, SEEK_SET) != 0)
        return false;
    return fread(buf, 1, n, fp) == n;
}

inline int64_t file_length(FILE *fp)
{
    struct stat st;
    if (fstat(fileno(fp), &st) != 0)
        return -1;
    return (int64_t)st.st_size;
}

// ---------------------------------------------------------------- sizes
inline int avi_sampsize(const avi2_t *AVI)
{
    int s = AVI->a_chans * ((AVI->a_bits + 7) / 8);
    return s == 0 ? 1 : s;
}

inline bool tag_prefix3(const char *a, const char *b)
{
    return b[0] != '\0' && memcmp(a, b, 3) == 0;
}
inline bool tag_eq(const char *a, const char *b)
{
    return b[0] != '\0' && memcmp(a, b, 4) == 0;
}

// ---------------------------------------------------------------- index
// Room for one more entry (0), or -1 without memory.
int grow_index(avi2_t *AVI);
int avi_add_index_entry(avi2_t *AVI, const char *tag, uint32_t flags, int64_t pos, uint32_t len);

// ---------------------------------------------------------------- handles
void free_handle(avi2_t *AVI);
// Closes and frees a handle that could not be opened; sets the error code.
// Returns null.
avi2_t *fail_open(avi2_t *AVI, int code);
// The writer's close: flush, index and header (avilib_write.cpp).
int avi_close_output_file(avi2_t *AVI);

// ---------------------------------------------------------------- reading
// The top-level walk of a file: header list, movi list, idx1.
struct Walk {
    unsigned char *hdrl = nullptr;
    uint32_t hdrl_len = 0;
    int64_t movi_start = 0;
    bool have_idx = false;
    avi_idx_entry_t *idx = nullptr;
    int n_idx = 0;
    ~Walk()
    {
        free(hdrl);
        free(idx);
    }
};

// 0, or an error code (3 read, 8 memory).
int avi_walk(FILE *fp, int64_t size, bool want_idx, Walk *w);

struct HeaderParse {
    bool v1 = false, v1_fmt = false, v2 = false, audio = false, user = false;
    uint32_t audio_length = 0;
};

// Step through the header list's chunks; lists are passed over, each stream
// header counts a stream and the format that follows belongs to it.
void avi_parse_header(avi2_t *AVI, const unsigned char *b, uint32_t n, HeaderParse *hp);

// The chunk scan of the movi list: rebuilds the index from the chunks that
// are whole in the file.  Returns 0 or an error code; *end = offset behind
// the last chunk taken.
int avi_scan(avi2_t *AVI, int64_t *end);

// What reading and repair do alike: open the file ("rb", or "r+b" for a
// repair), check the RIFF header, walk the top level (the index only for a
// reader), parse the header list (video stream 1 must be there) and make
// the streams' tags.  Returns the handle, or null (error code set).
struct OpenedFile {
    Walk walk;
    HeaderParse header;
};
avi2_t *avi_open_file(const char *filename, bool repair, OpenedFile *o);

// The two ways of opening an existing file (avilib_read.cpp,
// avilib_repair.cpp).
avi2_t *avi_open_for_reading(const char *filename, int getIndex);
avi2_t *avi_open_for_repair(const char *filename);

}  // namespace avi_detail
