// write_avi1 - the normal (continuous) AVI writer and its index ring.
#include "write_avi1.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include <unistd.h>

#include "app.h"
#include "board.h"
#include "disk_kevo.h"
#include "disk_manager.h"
#include "mobrec_globals.h"
#include "msg_queue.h"
#include "qva_malloc.h"
#include "qva_time.h"
#include "record.h"
#include "encoder_video.h"
#include "record_links.h"
#include "system_config.h"

#define GREEN "\033[1;32m"
#define RED "\033[1;31m"
#define NOCOLOR "\33[0m"

QV_WRITE_AVI *write_avi = nullptr;

namespace {

// 1 once the front camera has started the current file.
int s_start_first_ch = 0;

// A continuous file that could not be opened or begun (full card, card
// gone): tried again at a front I-frame after the disk manager's next
// quota pass, which may have freed space; reported once per such spell.
struct OpenRetry {
    bool failed = false;
    unsigned pass = 0;
};
OpenRetry s_open_retry;

void open_failed(const char *why)
{
    if (!s_open_retry.failed) {
        printf(RED "[%s:%d] no continuous file (%s): tried again after the next quota pass\n" NOCOLOR, QV_SRC_FILE,
               __LINE__, why);
        send_record_normal_msg(MSG_TYPE_UI, MSG_UI_DISK_READONLY);
    }
    s_open_retry.failed = true;
    s_open_retry.pass = disk_manager_passes();
    write_avi->reopen_pending = 1;
}

bool retry_due()
{
    // (without a disk manager nothing frees space: every front I-frame may try)
    return !s_open_retry.failed || !disk_manager_running() || disk_manager_passes() != s_open_retry.pass;
}

// The index ring: the file's state after each front-camera frame.  Written
// by the continuous thread inside a write, read by the close; both under the
// writer's mutex.  eventTimestamp crosses from the event writer's thread.
avi2_t normalQavinfo[WRITE_AVI_INDEX_RING];
int64_t normalTimestamp[WRITE_AVI_INDEX_RING];
int indexQ = 0;
std::atomic<int64_t> eventTimestamp{0};

void clear_index_ring()
{
    memset(normalQavinfo, 0, sizeof normalQavinfo);
    memset(normalTimestamp, 0, sizeof normalTimestamp);
    indexQ = 0;
    eventTimestamp.store(0);
}

int64_t duration_ms(const QV_AVI_CHANNEL &c) { return c.last_time - c.first_time; }

void normalSetQ(avi2_t *avi, int64_t t)
{
    avi2_t &slot = normalQavinfo[indexQ];
    memcpy(&slot, avi, sizeof slot);
    normalTimestamp[indexQ] = t;
    const int64_t d0 = duration_ms(write_avi->ch[0]);
    const int64_t d1 = duration_ms(write_avi->ch[1]);
    if (const double f = write_avi_measured_fps(avi->video_frames, d0); f > 0)
        slot.fps = (float)f;
    if (const double f = write_avi_measured_fps(avi->ch2_video_frames, d1); f > 0)
        slot.ch2_fps = (float)f;
    indexQ = (indexQ + 1) % WRITE_AVI_INDEX_RING;
}

// The newest slot whose stamp is earlier than the event file's first frame,
// or null.  Waits up to about a second for that stamp.
avi2_t *normalGetQ()
{
    for (int i = 0; i < 999 && eventTimestamp.load() == 0; i++)
        msleep(1);
    const int64_t ev = eventTimestamp.exchange(0);
    const int newest = (indexQ + WRITE_AVI_INDEX_RING - 1) % WRITE_AVI_INDEX_RING;
    printf("[%3d][%3d](%lld)(%lld)\n", newest, indexQ, (long long)normalTimestamp[newest], (long long)ev);
    for (int k = 0; k < WRITE_AVI_INDEX_RING; k++) {
        const int idx = (newest - k + WRITE_AVI_INDEX_RING) % WRITE_AVI_INDEX_RING;
        if (normalTimestamp[idx] < ev) {
            const uint32_t found = (uint32_t)(normalTimestamp[idx] % 1000000);
            const uint32_t last = (uint32_t)(normalTimestamp[newest] % 1000000);
            printf(GREEN "[%3d][%3d](%lld)(%lld)(%d)\n" NOCOLOR, idx, indexQ, (long long)normalTimestamp[idx],
                   (long long)ev, (int)getMDiff(found, last));
            return &normalQavinfo[idx];
        }
    }
    return nullptr;
}

// The handle takes over a slot's state (its own index and reader arrays,
// stream, buffer and durable mark stay): closing then writes the index up to
// that frame and cuts the file there.
void take_over_slot(avi2_t *avi, const avi2_t *slot)
{
    avi2_t keep = *avi;
    *avi = *slot;
    avi->fpes = keep.fpes;
    avi->stdio_buf = keep.stdio_buf;
    avi->idx = keep.idx;
    avi->max_idx = keep.max_idx;
    avi->video_index = keep.video_index;
    avi->audio_index = keep.audio_index;
    avi->durable_pos = keep.durable_pos;
    if (avi->n_idx > keep.n_idx)
        avi->n_idx = keep.n_idx;
}

// The header rewrite failed: the container closed the file and freed the
// handle.  The file keeps its open name (the boot-time recovery repairs it).
void lost_handle(QV_AVI_CHANNEL &c0, const char *what)
{
    printf(RED "[%s:%d] %s: header rewrite failed (%s), file left as it is\n" NOCOLOR, QV_SRC_FILE, __LINE__,
           c0.fp_path, what);
    c0.avi2_info = nullptr;
}

// Closes the file of the channel records `chs` (the handle in chs[0]) and
// hands it to the file manager.  `cut`: the file is the one the index ring
// describes, so an active event cuts it back to the event file's first frame.
void close_file(QV_AVI_CHANNEL *chs, bool cut)
{
    QV_AVI_CHANNEL &c0 = chs[0];
    avi2_t *avi = c0.avi2_info;
    if (!avi)
        return;
    const int cams = MAX_CAMERA_CHANNEL;
    const int64_t d0 = duration_ms(c0);
    const int64_t d1 = duration_ms(chs[1]);
    const int64_t d = (cams >= 2 && d1 > d0) ? d1 : d0;
    const long vframes = avi->video_frames;
    const int event_active = is_record_status_event();

    int discard = 0;
    if (vframes < c0.video.fps || (d < 3000 && event_active))
        discard = 1;

    write_avi_declare_rates(chs, ">>>>>>>>>>>>>>A1>>", "");

    if (cut && event_active) {
        avi2_t *slot = normalGetQ();
        if (slot) {
            printf(GREEN "Resize File : %s(%ld)(%ld)\n" NOCOLOR, c0.fp_path, (long)(avi->pos / 1024),
                   (long)(slot->pos / 1024));
            if (slot->fpes != nullptr && slot->fpes == avi->fpes)
                take_over_slot(avi, slot);
            else
                discard = 1;    // the event reaches back before this file began
        }
    }

    const int closed = KEVO_AVI_close(avi);
    c0.avi2_info = nullptr;
    if (closed != 0) {
        // No whole index on the card (a full card): the file keeps its open
        // name, so the boot-time repair rebuilds it from what it holds.
        KEVO_AVI_print_error(c0.fp_path);
        printf(RED "[%s:%d] %s: not closed whole, left under its open name\n" NOCOLOR, QV_SRC_FILE, __LINE__,
               c0.fp_path);
        return;
    }
    qn_file_created_normal(c0.fp_path, discard);
}

// The draining file: at a rotation with two cameras the old file stays open
// for the rear camera alone until the rear's next I-frame, so that the rear
// P-frames between the front's GOP end and that I-frame are not lost (the
// cameras' GOPs are not aligned).  Its own channel records are kept here,
// since opening the new file resets the live ones.
struct Drain {
    bool active = false;
    QV_AVI_CHANNEL ch[2];       // the old file's channel records (handle in ch[0])
    int64_t since_ms = 0;       // stamp of the front frame that rotated
};
Drain s_drain;

void finish_drain(const char *why)
{
    if (!s_drain.active)
        return;
    s_drain.active = false;
    printf("[%s:%d] rear camera finished in %s (%s)\n", QV_SRC_FILE, __LINE__, s_drain.ch[0].fp_path, why);
    close_file(s_drain.ch, false);   // whole: the index ring belongs to the new file
    s_drain.ch[0].avi2_info = nullptr;
}

// Starts draining the current file; false when it does not apply (one
// camera, or the rear camera has not started this file).
bool start_drain(QV_WRITE_AVI *w, int64_t t)
{
    finish_drain("rotation");
    if (MAX_CAMERA_CHANNEL < 2 || !w->ch[0].avi2_info || !w->ch[1].key_frame)
        return false;
    s_drain.ch[0] = w->ch[0];
    s_drain.ch[1] = w->ch[1];
    s_drain.since_ms = t;
    s_drain.active = true;
    w->ch[0].avi2_info = nullptr;
    return true;
}

void close_avi1_file() { close_file(write_avi->ch, true); }

void close_avi1_files()
{
    finish_drain("close");
    close_avi1_file();
    s_start_first_ch = 0;
}

void open_avi1_files()
{
    clear_index_ring();
    write_avi->reopen_pending = 0;
    const int opened = write_avi_open_files(write_avi, CfgReadRecordFPS, qn_filename_gen_normal, 0,
                                            GREEN "[NOR FILE  OPEN]");
    if (opened < 0) {
        // not begun: the file holds no frame, so it goes (as a small file would)
        char path[sizeof write_avi->ch[0].fp_path];
        snprintf(path, sizeof path, "%s", write_avi->ch[0].fp_path);
        lost_handle(write_avi->ch[0], KEVO_AVI_strerror());
        unlink(board_path(path));
        open_failed("header not written");
        return;
    }
    if (opened == 0) {
        open_failed("open failed");
        return;
    }
    s_start_first_ch = 0;
    s_open_retry.failed = false;
    qn_file_opened_normal(write_avi->ch[0].fp_path);   // 2059: only for a file that is open
}

}  // namespace

int write_avi1_init(void)
{
    if (write_avi)
        return 1;
    QV_WRITE_AVI *w = write_avi_new("Normal");
    if (!w)
        return 0;
    clear_index_ring();
    write_avi = w;
    return 1;
}

void write_avi1_deinit(void)
{
    QV_WRITE_AVI *w = write_avi;
    if (w) {
        pthread_mutex_lock(&w->mutex);
        finish_drain("deinit");
        pthread_mutex_unlock(&w->mutex);
    }
    write_avi = nullptr;
    write_avi_free(w);
}

int write_avi1_msg_open(void)
{
    QV_WRITE_AVI *w = write_avi;
    if (!w)
        return 0;
    pthread_mutex_lock(&w->mutex);
    // A writer whose file could not be made is not open: it may try again.
    if (w->status.load() == 1 && (w->ch[0].avi2_info || w->reopen_pending)) {
        pthread_mutex_unlock(&w->mutex);
        return 0;
    }
    printf("%s::%d >>MSG_OPEN_AVI1\n", QV_SRC_FILE, __LINE__);
    open_avi1_files();
    w->status.store(1);
    pthread_mutex_unlock(&w->mutex);
    return 1;
}

int write_avi1_msg_close(void)
{
    QV_WRITE_AVI *w = write_avi;
    if (!w)
        return 0;
    int closed = 0;
    pthread_mutex_lock(&w->mutex);
    printf("%s::%d >>MSG_CLOSE_AVI\n", QV_SRC_FILE, __LINE__);
    if (w->status.load() == 1) {
        w->status.store(0);
        w->reopen_pending = 0;
        close_avi1_files();
        closed = 1;
    }
    pthread_mutex_unlock(&w->mutex);
    return closed;
}

namespace {

// A video frame while the old file drains.  The front camera bounds the
// drain: about 2 s of front video without a rear I-frame (the rear camera
// is gone) finish the old file.  A rear frame goes into the old file, except
// the first rear I-frame once the front camera has started the new file:
// that one closes the old file and starts the rear camera in the new one.
// True when the frame was taken here.
bool drain_frame(QV_WRITE_AVI *w, QV_FSH *header, const uint8_t *data)
{
    const int ch = (int)header->v_ch_id_l();
    const int vlen = (int)header->v_length();
    const int alen = (int)header->a_length();
    const int vop = (int)header->vop_type();
    const int64_t t = write_avi_stamp(header);
    if (ch == 0) {
        if (t - s_drain.since_ms > WRITE_AVI_DRAIN_MS || t - s_drain.since_ms < -1000)
            finish_drain("no rear I-frame");
        return false;
    }
    if (ch != 1)
        return false;
    QV_AVI_CHANNEL &rc = s_drain.ch[1];
    if (vop == H264_FRAME_I && s_start_first_ch && w->ch[0].avi2_info) {
        finish_drain("rear I-frame");
        return false;
    }
    if (rc.last_time != 0 && (t - rc.last_time < -1000 || t - rc.last_time > 2000)) {
        finish_drain("rear time changed");
        return false;
    }
    avi2_t *old = s_drain.ch[0].avi2_info;
    if (alen > 0 && s_start_first_ch && w->ch[0].avi2_info)
        KEVO_AVI_write_audio(w->ch[0].avi2_info, (const char *)data + QV_FSH_SIZE + vlen, alen);
    rc.last_time = t;
    if (rc.first_time == 0)
        rc.first_time = t;
    KEVO_AVI_write_frame_ch2(old, (const char *)data + QV_FSH_SIZE, vlen, vop);
    KEVO_AVI_write_data_ch2(old, (const char *)header->raw, QV_FSH_SIZE);
    rc.f_offset += vlen + QV_FSH_SIZE;
    return true;
}

}  // namespace

int write_avi1_data(QV_FSH *header, const uint8_t *data)
{
    QV_WRITE_AVI *w = write_avi;
    if (!w || !header || !data || w->status.load() == 0)
        return 0;
    pthread_mutex_lock(&w->mutex);
    const int ch = (int)header->v_ch_id_l();
    const int vlen = (int)header->v_length();
    const int alen = (int)header->a_length();
    const int vop = (int)header->vop_type();

    if (s_drain.active && vlen > 0 && header->codec_type() == 1 && drain_frame(w, header, data)) {
        pthread_mutex_unlock(&w->mutex);
        return 1;
    }
    if (!w->ch[0].avi2_info && w->reopen_pending && alen == 0 && vlen > 0 && ch == 0 && vop == H264_FRAME_I &&
        retry_due()) {
        printf("[%s:%d] reopening the continuous file at the front I-frame\n", QV_SRC_FILE, __LINE__);
        open_avi1_files();
    }
    avi2_t *avi = w->ch[0].avi2_info;
    if (!avi || ch >= WRITE_AVI_MAX_CH) {
        pthread_mutex_unlock(&w->mutex);
        return 0;
    }

    // 2. audio, once a channel has started the file
    if (alen > 0 && s_start_first_ch)
        KEVO_AVI_write_audio(avi, (const char *)data + QV_FSH_SIZE + vlen, alen);
    if (vlen == 0) {
        pthread_mutex_unlock(&w->mutex);
        return 0;
    }
    // 4. a channel starts with its I-frame; the rear camera after the front
    QV_AVI_CHANNEL &c = w->ch[ch];
    if ((!c.key_frame && vop != H264_FRAME_I) || (ch != 0 && !s_start_first_ch)) {
        pthread_mutex_unlock(&w->mutex);
        return 0;
    }
    c.key_frame = 1;
    s_start_first_ch = 1;

    int due = 0;
    if (header->codec_type() == 1) {
        const int64_t t = write_avi_stamp(header);
        if (write_avi_clock_jumped(c, t)) {
            close_avi1_files();
            open_avi1_files();
            pthread_mutex_unlock(&w->mutex);
            return 1;
        }
        const bool ok = write_avi_video(c, avi, header, data);
        // the snapshot follows the frame's data chunk: a cut there keeps
        // the frame whole
        if (ch == 0 && ok)
            normalSetQ(avi, t);
    }

    // 6. the segment clock
    struct timeval now_tv = {(time_t)header->time(), (suseconds_t)header->msec() * 1000};
    if (c.start_time.tv_sec == 0)
        c.start_time = now_tv;
    else if (write_util_difftimeval(c.start_time, now_tv) > w->max_record_time)
        due = 1;

    write_avi_log_event_changes(w);

    // 8. rotation at the end of a front-camera GOP
    if (due && ch == 0 && (int)header->fld_cnt() == (int)header->fps() - 1) {
        if (!start_drain(w, write_avi_stamp(header)))
            close_avi1_files();
        open_avi1_files();
        s_start_first_ch = 0;
    } else if (ch == 0 && vop == H264_FRAME_I) {
        // 9. the header follows every front-camera I-frame
        if (KEVO_AVI_update_header(avi) != 0) {
            lost_handle(w->ch[0], KEVO_AVI_strerror());
            w->reopen_pending = 1;
        }
    }
    pthread_mutex_unlock(&w->mutex);
    return 1;
}

int write_avi1_check_ready(void) { return write_avi_check_ready(write_avi); }

int send_record_normal_msg(int type, int id) { return write_avi_send_msg(type, id); }

void set_event_start_ts(int64_t stamp) { eventTimestamp.store(stamp); }

int normal_index_ring_count(void)
{
    int n = 0;
    for (int i = 0; i < WRITE_AVI_INDEX_RING; i++)
        if (normalQavinfo[i].fpes)
            n++;
    return n;
}

int64_t normal_index_stamp(int back)
{
    if (back < 0 || back >= WRITE_AVI_INDEX_RING)
        return -1;
    const int idx = (indexQ - 1 - back + 2 * WRITE_AVI_INDEX_RING) % WRITE_AVI_INDEX_RING;
    return normalQavinfo[idx].fpes ? normalTimestamp[idx] : -1;
}
