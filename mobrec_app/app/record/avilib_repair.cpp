// avilib_repair.cpp - the repair of a recording file whose writer ended
// before its close: the chunks that are whole in the file are found by a
// scan, and the handle, opened for writing behind the last of them, writes
// a new index and header when it is closed.  Only a file laid out as the
// writers lay it (streams in their order, the chunks behind the 2048-byte
// header) is repaired.
#include <cerrno>
#include <cstdio>

#include "avilib.h"
#include "avilib_internal.h"

namespace avi_detail {

avi2_t *avi_open_for_repair(const char *filename)
{
    OpenedFile o;
    avi2_t *AVI = avi_open_file(filename, true, &o);
    if (!AVI)
        return nullptr;
    HeaderParse &hp = o.header;
    // A repaired header lists the streams in the writers' order; a file
    // numbered otherwise would no longer match its chunks.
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
    fseeko(AVI->fpes, (off_t)AVI->movi_start, SEEK_SET);

    // The chunks whole in the file; the handle writes from behind the last
    // of them (a chunk cut short is overwritten by the new index), and its
    // close writes the new index and header.
    int64_t end = 0;
    const int err = avi_scan(AVI, &end);
    if (err)
        return fail_open(AVI, err);
    AVI->max_idx = AVI->max_idx < AVI->n_idx ? AVI->n_idx : AVI->max_idx;
    AVI->keep_timing = 1;
    AVI->pos = end;
    AVI->last_pos = 0;
    AVI->last_len = 0;
    AVI->durable_pos = end;
    return AVI;
}

}  // namespace avi_detail
