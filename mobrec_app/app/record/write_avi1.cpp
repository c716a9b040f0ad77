// write_avi1 - the normal (continuous) AVI writer and its index ring.
#include "write_avi1.h"

#include <cerrno>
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
// 2059 was sent for the current file (with its first front frame).
bool s_announced = false;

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

void fill_slot(int idx, avi2_t *avi, int64_t t)
{
    avi2_t &slot = normalQavinfo[idx];
    memcpy(&slot, avi, sizeof slot);
    normalTimestamp[idx] = t;
    const int64_t d0 = duration_ms(write_avi->ch[0]);
    const int64_t d1 = duration_ms(write_avi->ch[1]);
    if (const double f = write_avi_measured_fps(avi->video_frames, d0); f > 0)
        slot.fps = (float)f;
    if (const double f = write_avi_measured_fps(avi->ch2_video_frames, d1); f > 0)
        slot.ch2_fps = (float)f;
}

void normalSetQ(avi2_t *avi, int64_t t)
{
    fill_slot(indexQ, avi, t);
    indexQ = (indexQ + 1) % WRITE_AVI_INDEX_RING;
}

// A rear frame of a slot's instant (or older) that came after that front
// frame: the slot takes it in, so that a cut there keeps it (the event file
// begins with the next instant).  A rear camera lagging by several frames
// brings it after later front frames: every slot from its instant on takes
// it, and a cut there then keeps those front frames too (the event file has
// them as well: an overlap, not a loss).
void normalExtendQ(avi2_t *avi, const QV_FSH &rear)
{
    const int64_t period = rear.fps() > 0 ? 1000 / (int64_t)rear.fps() : 0;
    const int64_t stamp = write_avi_stamp(&rear);
    for (int k = 1; k <= WRITE_AVI_INDEX_RING; k++) {
        const int idx = (indexQ + WRITE_AVI_INDEX_RING - k) % WRITE_AVI_INDEX_RING;
        if (normalQavinfo[idx].fpes != avi->fpes || stamp >= normalTimestamp[idx] + period)
            break;
        fill_slot(idx, avi, normalTimestamp[idx]);
    }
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

// Rear frames that came before the front camera started the file.  The two
// cameras' entries of one capture instant reach the queue in either order,
// so the rear I-frame of the front's first instant may come first; it is
// held, with the rear frames after it, until the front's first frame shows
// whether they belong to the new file: they do when the rear I-frame is less
// than a frame period older.  Otherwise a draining file takes them, or they
// are dropped as before.  Only the header's copy and the entry's place in
// the ring are kept; the entry is used only while its header in the ring is
// still the one held.
constexpr int kHeldRear = 16;   // about half a second of rear frames
struct HeldRear {
    QV_FSH header;
    const uint8_t *data;
};
struct Held {
    int n = 0;
    HeldRear f[kHeldRear];
};
Held s_held;

bool still_in_ring(const HeldRear &r) { return memcmp(r.data, r.header.raw, QV_FSH_SIZE) == 0; }

// The rear frame's chunks into the file of `chs` (the handle in chs[0]).
void write_rear(QV_AVI_CHANNEL *chs, const QV_FSH &h, const uint8_t *data)
{
    QV_AVI_CHANNEL &rc = chs[1];
    rc.key_frame = 1;
    if (rc.start_time.tv_sec == 0)
        rc.start_time = {(time_t)h.time(), (suseconds_t)h.msec() * 1000};
    write_avi_video(rc, chs[0].avi2_info, &h, data);
    normalExtendQ(chs[0].avi2_info, h);
}

// Writes the held frames into the file of `chs` (none: drops them) and
// forgets them.
void put_held(QV_AVI_CHANNEL *chs, const char *where)
{
    Held held = s_held;
    s_held.n = 0;
    for (int i = 0; i < held.n; i++) {
        if (!still_in_ring(held.f[i])) {
            printf("[%s:%d] held rear frames overwritten in the queue: %d lost\n", QV_SRC_FILE, __LINE__, held.n - i);
            return;
        }
        if (chs && chs[0].avi2_info)
            write_rear(chs, held.f[i].header, held.f[i].data);
    }
    if (held.n > 0)
        printf("[%s:%d] %d held rear frame(s) %s\n", QV_SRC_FILE, __LINE__, held.n, where);
}

void finish_drain(const char *why)
{
    if (!s_drain.active)
        return;
    // rear frames held for the new file that did not start in time are the
    // old file's
    put_held(s_drain.ch, "to the old file");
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
    put_held(nullptr, "dropped");
    close_avi1_file();
    s_start_first_ch = 0;
}

// A rear video frame before the front camera has started the file: held
// when it is an I-frame or follows a held one; true when held.  A new rear
// I-frame, or a full hold, first gives up what is held.
bool hold_rear(const QV_FSH *h, const uint8_t *data)
{
    const bool key = h->vop_type() == H264_FRAME_I;
    if (key || s_held.n == kHeldRear) {
        if (s_held.n > 0)
            put_held(s_drain.active ? s_drain.ch : nullptr, s_drain.active ? "to the old file" : "dropped");
        if (!key)
            return false;
    }
    if (!key && s_held.n == 0)
        return false;
    s_held.f[s_held.n].header = *h;
    s_held.f[s_held.n].data = data;
    s_held.n++;
    return true;
}

// The front camera has started the file with its frame at `f0`: the held
// rear frames join it when their I-frame is less than a frame period older
// (a draining file ends there), else they stay with the draining file or
// are dropped.
void take_held(QV_WRITE_AVI *w, int64_t f0)
{
    if (s_held.n == 0)
        return;
    const QV_FSH &key = s_held.f[0].header;
    const int64_t period = key.fps() > 0 ? 1000 / (int64_t)key.fps() : 0;
    if (write_avi_stamp(&key) + period > f0) {
        Held held = s_held;
        s_held.n = 0;
        finish_drain("rear I-frame");
        s_held = held;
        put_held(w->ch, "to the new file");
    } else {
        put_held(s_drain.active ? s_drain.ch : nullptr, s_drain.active ? "to the old file" : "dropped");
    }
}

// The clock moved under the current file (a set, a GPS fix): the frames
// from the jump up to the front camera's next I-frame stay in this file, on
// its channels' times moved to the new clock; that I-frame starts the next
// file.  (A new file cannot take them: their GOP's I-frame is in this one.)
bool s_jump_pending = false;

// The index ring's stamps follow the front camera's times onto the new
// clock, so an event's cut compares stamps of one clock.
void rebase_index_ring(int64_t d)
{
    for (int i = 0; i < WRITE_AVI_INDEX_RING; i++)
        if (normalQavinfo[i].fpes)
            normalTimestamp[i] += d;
}

// A channel of the current file whose clock jumped with frame h: its times
// move to the new clock; true when it jumped.
bool clock_moved(QV_AVI_CHANNEL &c, int ch, const QV_FSH *h)
{
    const int64_t d = write_avi_clock_shift(c, h);
    if (d == 0)
        return false;
    write_avi_rebase(c, d);
    if (ch == 0)
        rebase_index_ring(d);
    if (!s_jump_pending)
        printf("[%s:%d] the clock moved: %s ends before the front camera's next I-frame\n", QV_SRC_FILE,
               __LINE__, write_avi->ch[0].fp_path);
    s_jump_pending = true;
    return true;
}

void open_avi1_files()
{
    clear_index_ring();
    write_avi->reopen_pending = 0;
    s_jump_pending = false;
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
    s_held.n = 0;
    s_announced = false;   // 2059 with the file's first frame
}

// The file's first front frame is written: the file has begun, which is
// noticed (2059: only for a file that is open and holds a frame), and a
// spell without a file (a full card) is over.
void file_began()
{
    if (s_announced)
        return;
    s_announced = true;
    s_open_retry.failed = false;
    qn_file_opened_normal(write_avi->ch[0].fp_path);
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
    // After the shutdown's last close nothing opens.
    if (w->ended.load() || (w->status.load() == 1 && (w->ch[0].avi2_info || w->reopen_pending))) {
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

int write_avi1_final_close(int wait_ms)
{
    QV_WRITE_AVI *w = write_avi;
    if (!w || !write_avi_lock_within(w, wait_ms))
        return 0;
    w->ended.store(1);
    const int was_open = w->status.exchange(0);
    w->reopen_pending = 0;
    const bool had_file = w->ch[0].avi2_info != nullptr || s_drain.active;
    if (was_open || had_file) {
        printf("%s::%d >>MSG_CLOSE_AVI (shutdown)\n", QV_SRC_FILE, __LINE__);
        close_avi1_files();
    }
    pthread_mutex_unlock(&w->mutex);
    return had_file ? 1 : 0;
}

namespace {

// A video frame while the old file drains.  The front camera bounds the
// drain: about 2 s of front video without a rear I-frame (the rear camera
// is gone) finish the old file.  A rear frame goes into the old file, except
// the first rear I-frame once the front camera has started the new file:
// that one closes the old file and starts the rear camera in the new one.
// Before the front has started the new file, a rear I-frame and the frames
// after it are held (hold_rear): they may be of the front's first instant.
// True when the frame was taken here.
bool drain_frame(QV_WRITE_AVI *w, QV_FSH *header, const uint8_t *data)
{
    const int ch = (int)header->v_ch_id_l();
    const int vlen = (int)header->v_length();
    const int alen = (int)header->a_length();
    const int vop = (int)header->vop_type();
    const int64_t t = write_avi_stamp(header);
    if (ch == 0) {
        // (a clock jump moves the drain's bound with the front camera's
        // times; the main path logs and follows it)
        const int64_t ref = w->ch[0].last_time != 0 ? w->ch[0].last_time : s_drain.since_ms;
        if (t - ref < -1000 || t - ref > 2000)
            s_drain.since_ms += t - ref - (header->fps() > 0 ? 1000 / (int64_t)header->fps() : 33);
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
    // before the front has started the new file, the rear I-frame of its
    // first instant may come first
    if (!s_start_first_ch && w->ch[0].avi2_info && header->codec_type() == 1 && hold_rear(header, data))
        return true;
    // the clock moved: the rear frames up to its next I-frame stay in the
    // old file, on its times moved to the new clock
    if (const int64_t d = write_avi_clock_shift(rc, header); d != 0)
        write_avi_rebase(rc, d);
    if (alen > 0 && s_start_first_ch && w->ch[0].avi2_info)
        KEVO_AVI_write_audio(w->ch[0].avi2_info, (const char *)data + QV_FSH_SIZE + vlen, alen);
    write_rear(s_drain.ch, *header, data);
    return true;
}

}  // namespace

int write_avi1_data(QV_FSH *header, const uint8_t *data)
{
    QV_WRITE_AVI *w = write_avi;
    if (!w || !header || !data || w->status.load() == 0)
        return 0;
    pthread_mutex_lock(&w->mutex);
    if (w->status.load() == 0) {   // closed while this write waited
        pthread_mutex_unlock(&w->mutex);
        return 0;
    }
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
    // After a clock jump (or at one, when the jumping frame is the front
    // camera's I-frame) that I-frame starts the next file.
    if (w->ch[0].avi2_info && alen == 0 && vlen > 0 && ch == 0 && vop == H264_FRAME_I && header->codec_type() == 1 &&
        (s_jump_pending || clock_moved(w->ch[0], 0, header))) {
        if (!start_drain(w, write_avi_stamp(header)))
            close_avi1_files();
        open_avi1_files();
        s_start_first_ch = 0;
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
    // (its frames before that are held while they may belong to the file)
    QV_AVI_CHANNEL &c = w->ch[ch];
    if (ch == 1 && !s_start_first_ch && header->codec_type() == 1 && hold_rear(header, data)) {
        pthread_mutex_unlock(&w->mutex);
        return 0;   // not written yet
    }
    if ((!c.key_frame && vop != H264_FRAME_I) || (ch != 0 && !s_start_first_ch)) {
        pthread_mutex_unlock(&w->mutex);
        return 0;
    }
    const bool starts = ch == 0 && !s_start_first_ch;
    c.key_frame = 1;
    s_start_first_ch = 1;

    int due = 0;
    if (header->codec_type() == 1) {
        const int64_t t = write_avi_stamp(header);
        clock_moved(c, ch, header);
        const bool ok = write_avi_video(c, avi, header, data);
        if (ch == 0 && !ok && errno == ENOSPC) {
            // The card is full: the file ends here (whole when its index
            // still fits, else under its open name for the repair), which is
            // reported once, and a new one is tried after the next quota
            // pass rather than a hole of lost frames in this one.
            printf(RED "[%s:%d] the card is full: %s ends here\n" NOCOLOR, QV_SRC_FILE, __LINE__,
                   w->ch[0].fp_path);
            close_avi1_files();
            open_failed("card full");
            pthread_mutex_unlock(&w->mutex);
            return 1;
        }
        if (ch == 0 && ok)
            file_began();
        // the snapshot follows the frame's data chunk: a cut there keeps
        // the frame whole
        if (ch == 0 && ok)
            normalSetQ(avi, t);
        if (starts)
            take_held(w, t);
        if (ch != 0)
            normalExtendQ(avi, *header);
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
