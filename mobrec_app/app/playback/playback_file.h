/*
 * playback_file.h - the older stream files: a 16-byte header (QV_SFH)
 * followed, up to `ifi_offset`, by frames, each a 72-byte frame stream
 * header with its video and audio bytes behind it.  The recorder writes
 * none; the player still reads them.
 */
#ifndef PLAYBACK_FILE_H
#define PLAYBACK_FILE_H

#include <stddef.h>
#include <stdint.h>

#define QV_SFH_SIZE 16

/* Little-endian on file; read as its bytes. */
typedef struct tagSTREAMFILEHEADER {
    uint16_t nSign;      /* signature (not examined by playback) */
    uint16_t nVersion;   /* format version (not examined) */
    /* bit 0 fDirty, bit 1 fRun, bit 2 fFull, bits 3-18 wSignature,
     * bits 19-31 reserved; not used by playback */
    uint32_t flags;
    int64_t ifi_offset;  /* where the frame data ends */
} QV_SFH;

#ifdef __cplusplus
static_assert(sizeof(QV_SFH) == QV_SFH_SIZE, "QV_SFH");
static_assert(offsetof(QV_SFH, flags) == 4 && offsetof(QV_SFH, ifi_offset) == 8, "QV_SFH layout");
#endif

#define QV_SFH_DIRTY(h) ((h)->flags & 1u)
#define QV_SFH_RUN(h) (((h)->flags >> 1) & 1u)
#define QV_SFH_FULL(h) (((h)->flags >> 2) & 1u)
#define QV_SFH_SIGNATURE(h) (((h)->flags >> 3) & 0xFFFFu)

/* Opens a stream file: a descriptor positioned at offset 16 (the first
 * frame header), -1 (cannot open, bad header) or -2 (empty file).  The
 * descriptor is the caller's to close. */
#ifdef __cplusplus
extern "C" {
#endif
int AVSOpenStreamFile(const char *path);
#ifdef __cplusplus
}
#endif

#endif /* PLAYBACK_FILE_H */
