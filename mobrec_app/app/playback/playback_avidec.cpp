// The player's AVI demuxer: the signature test and the header reader, which
// walks the chunks in front of the 'movi' list and describes the streams.
//
// The walk refuses a file whose header would not fit the stream table (more
// than AVI_MAX_STREAMS stream headers), whose main header, stream header or
// video format chunk is shorter than its fields, or whose walk would not move
// forward.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "playback_aviutil.h"
#include "playback_format.h"

namespace {

const char *const kSrc = "playback/playback.avidec";

constexpr uint32_t kLIST = MKFCC('L', 'I', 'S', 'T');
constexpr uint32_t kMovi = MKFCC('m', 'o', 'v', 'i');
constexpr uint32_t kAvih = MKFCC('a', 'v', 'i', 'h');
constexpr uint32_t kStrh = MKFCC('s', 't', 'r', 'h');
constexpr uint32_t kStrf = MKFCC('s', 't', 'r', 'f');
constexpr uint32_t kDmlh = MKFCC('d', 'm', 'l', 'h');
constexpr uint32_t kPads = MKFCC('p', 'a', 'd', 's');
constexpr uint32_t kVids = MKFCC('v', 'i', 'd', 's');
constexpr uint32_t kAuds = MKFCC('a', 'u', 'd', 's');
constexpr uint32_t kDats = MKFCC('d', 'a', 't', 's');
constexpr uint32_t kTxts = MKFCC('t', 'x', 't', 's');

constexpr uint32_t kMainHeaderBytes = 40;     // the ten words read
constexpr uint32_t kStreamHeaderBytes = 56;   // the fields read
constexpr uint32_t kBitmapInfoBytes = 40;
constexpr uint32_t kLargestOtherChunk = 1000000;

// A refused header: frees the table and says why.
int refuse(AVIStream *avi, const char *why, long long where)
{
    printf("[%s:%d] %s at %lld\n", kSrc, __LINE__, why, where);
    free(avi);
    return -1;
}

}  // namespace

int avi_probe(const AVProbeData *p)
{
    if (!p || !p->buf || p->buf_size < 12)
        return 0;
    static const char *const pairs[][2] = {
        {"RIFF", "AVI "}, {"RIFF", "AVIX"}, {"RIFF", "AVI\x19"}, {"ON2 ", "ON2f"}, {"RIFF", "AMV "},
    };
    for (auto &pr : pairs)
        if (memcmp(p->buf, pr[0], 4) == 0 && memcmp(p->buf + 8, pr[1], 4) == 0)
            return 1;
    return 0;
}

int avi_read_header(AVFormatContext *s)
{
    if (!s) {
        printf("[%s:%d] NULL\n", kSrc, __LINE__);
        return -1;
    }
    if (!s->fpv) {
        printf("[%s:%d] s->fpv : %p\n", kSrc, __LINE__, (void *)s->fpv);
        return -1;
    }
    AVIStream *avi = static_cast<AVIStream *>(calloc(1, sizeof(AVIStream)));
    if (!avi)
        return -1;
    s->formatType = 1;
    printf("avi_read_header \r");
    FILE *fp = s->fpv;

    GET_FCC(fp);   // "RIFF", not examined
    avi->aviSize = GET_FCC(fp);
    if (feof(fp) || avi->aviSize == 0) {
        printf("invaild AVI File Size \r");
        printf("[%s:%d] AVI File Size : %lld\n", kSrc, __LINE__, (long long)avi->aviSize);
        free(avi);
        return -1;
    }
    GET_FCC(fp);   // form type, not examined

    int cur = 0;           // the stream header being filled
    int64_t list_end = 0;  // end of the innermost list seen
    for (;;) {
        int64_t start = fileFtell(fp);
        uint32_t tag = GET_FCC(fp);
        uint32_t size = GET_FCC(fp);
        if (feof(fp) || start < 0)
            break;
        int64_t sz = (int64_t)size + (size & 1);
        int64_t next = -1;   // where the walk goes on; -1 when the chunk sets it itself
        if (tag == kLIST) {
            int64_t type_pos = fileFtell(fp);
            uint32_t type = GET_FCC(fp);
            if (feof(fp))
                break;
            if (type == kMovi) {
                avi->moviList = type_pos;
                avi->moviEnd = size ? type_pos + sz : avi->aviSize + 8;
                break;   // the stream stands right behind "movi"
            }
            if (size < 4)
                return refuse(avi, "LIST chunk shorter than its type", start);
            list_end = type_pos + size;
            // The list's children follow as ordinary chunks.
        } else if (tag == kAvih) {
            if (size < kMainHeaderBytes)
                return refuse(avi, "avih chunk too short", start);
            uint32_t *w = &avi->mainHeader.dwMicroSecPerFrame;
            for (int i = 0; i < 10; i++)
                w[i] = GET_FCC(fp);
            if (feof(fp))
                return refuse(avi, "avih chunk cut by the end of the file", start);
            next = fileFtell(fp) + (size - kMainHeaderBytes);
        } else if (tag == kStrh) {
            if (size < 8)
                return refuse(avi, "strh chunk too short", start);
            uint32_t type = GET_FCC(fp);
            uint32_t handler = GET_FCC(fp);
            if (type == kPads) {
                next = fileFtell(fp) + (size - 8);
            } else {
                if (size < kStreamHeaderBytes)
                    return refuse(avi, "strh chunk too short", start);
                if (avi->nbStreams >= AVI_MAX_STREAMS)
                    return refuse(avi, "too many stream headers", start);
                cur = avi->nbStreams++;
                AVIStreamHeader &h = avi->streamHeader[cur];
                h.fccType = type;
                h.fccHandler = handler;
                h.dwFlags = GET_FCC(fp);
                h.wPriority = GET_TCC(fp);
                h.wLanguage = GET_TCC(fp);
                h.dwInitialFrames = GET_FCC(fp);
                h.dwScale = GET_FCC(fp);
                h.dwRate = GET_FCC(fp);
                if (h.dwScale == 0 || h.dwRate == 0) {
                    if (avi->mainHeader.dwMicroSecPerFrame) {
                        h.dwScale = avi->mainHeader.dwMicroSecPerFrame;
                        h.dwRate = 1000000;
                    } else {
                        h.dwRate = 25;
                        h.dwScale = 1;
                    }
                }
                h.dwStart = GET_FCC(fp);
                h.dwLength = GET_FCC(fp);
                h.dwSuggestedBufferSize = GET_FCC(fp);
                h.dwQuality = GET_FCC(fp);
                h.dwSampleSize = GET_FCC(fp);
                h.left = GET_TCC(fp);
                h.top = GET_TCC(fp);
                h.right = GET_TCC(fp);
                h.bottom = GET_TCC(fp);
                if (feof(fp))
                    return refuse(avi, "strh chunk cut by the end of the file", start);
                h.dwStart = h.dwStart * (h.dwSampleSize ? h.dwSampleSize : 1);
                h.cum_len = h.dwStart;
                if (type == kVids) {
                    h.codectype = AVI_CODEC_VIDEO;
                    h.dwSampleSize = 0;
                } else if (type == kAuds) {
                    h.codectype = AVI_CODEC_AUDIO;
                } else if (type == kDats) {
                    h.codectype = AVI_CODEC_DATA;
                } else if (type == kTxts) {
                    h.codectype = AVI_CODEC_TEXT;
                } else {
                    return refuse(avi, "stream of an unknown type", start);
                }
                next = fileFtell(fp) + (size - kStreamHeaderBytes);
            }
        } else if (tag == kStrf) {
            int64_t pos = fileFtell(fp);
            if (cur >= avi->nbStreams) {
                next = pos + sz;
            } else {
                int64_t len = size;
                if (pos < list_end && len > list_end - pos)
                    len = list_end - pos;
                AVIStreamHeader &h = avi->streamHeader[cur];
                if (h.codectype != AVI_CODEC_VIDEO) {
                    next = pos + len;
                } else {
                    if (len < kBitmapInfoBytes)
                        return refuse(avi, "video format chunk too short", start);
                    GET_FCC(fp);   // header size, ignored
                    h.codecwidth = (int)GET_FCC(fp);
                    h.codecheight = (int)GET_FCC(fp);
                    GET_TCC(fp);   // planes
                    h.bits_per_coded_sample = GET_TCC(fp);
                    for (int i = 0; i < 6; i++)
                        GET_FCC(fp);
                    if (feof(fp))
                        return refuse(avi, "video format chunk cut by the end of the file", start);
                    next = fileFtell(fp);
                    if (len > kBitmapInfoBytes && len <= 1073741823)
                        next += (len - kBitmapInfoBytes) + (len & 1);
                }
            }
        } else if (tag == kDmlh) {
            next = fileFtell(fp) + sz;
        } else {
            if (size > kLargestOtherChunk)
                break;   // ends the walk; what was read so far stands
            next = fileFtell(fp) + sz;
        }
        if (feof(fp))
            break;
        if (next >= 0 && fileSeek(fp, next) != 0)
            break;
        if (fileFtell(fp) <= start)
            return refuse(avi, "chunk walk does not move forward", start);
    }
    if (avi->nbStreams <= 0) {
        printf("[%s:%d] no stream header\n", kSrc, __LINE__);
        free(avi);
        return -1;
    }
    printf("END_OF_HEADER \r");
    s->pos = fileFtell(fp);
    s->filecontain = avi;
    return 0;
}

AVInputFormat avi_demuxer = {"avi", "AVI format", (int)sizeof(AVIStream), avi_probe, avi_read_header, nullptr};
