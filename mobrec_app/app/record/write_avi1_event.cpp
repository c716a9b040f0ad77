// write_avi1_event - the event AVI writer: one file per event, from the
// event session's pre-recorded first I-frame on, at most 35.5 seconds of
// front-camera video a file.
#include "board.h"
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "disk_kevo.h"
#include "disk_manager.h"
#include "mobrec_globals.h"
#include "msg_queue.h"
#include "qva_malloc.h"
#include "record.h"
#include "encoder_video.h"
#include "record_links.h"
#include "system_config.h"
#include "write_avi1.h"

#define RED "\033[1;31m"
#define GREEN "\033[1;32m"
#define NOCOLOR "\33[0m"

// Null until write_avi1_event_init and again after deinit; the entry points below test it before
// they touch the writer.
QV_WRITE_AVI *write_avi_event = nullptr;

namespace {

// 1 once eventTimestamp was set for the current event file.
unsigned char start_timestamp = 0;

// Spans the intervals between frames, not the frames themselves, so a channel with no frame or a
// single one gives 0.
int64_t duration_ms(const QV_AVI_CHANNEL &c) { return c.last_time - c.first_time; }

void close_avi1_event_file()
{
    QV_WRITE_AVI *w = write_avi_event;
    QV_AVI_CHANNEL &c0 = w->ch[0];
    avi2_t *avi = c0.avi2_info;
    if (avi) {
        write_avi_declare_rates(w->ch, ">>>>>>>>>>>>>>>>>>", RED);
        const int closed = KEVO_AVI_close(avi);
        c0.avi2_info = nullptr;
        if (closed != 0) {
            // No whole index on the card (a full card): the file keeps its
            // open name, so the boot-time repair rebuilds it from what it holds.
            KEVO_AVI_print_error(c0.fp_path);
            printf(RED "[%s:%d] %s: not closed whole, left under its open name\n" NOCOLOR, QV_SRC_FILE, __LINE__,
                   c0.fp_path);
            w->event_type = 0;
            return;
        }
        switch (w->event_type) {
        case QV_EVENT_TYPE_GSENSOR:
            qn_file_created_event(c0.fp_path);
            break;
        case QV_EVENT_TYPE_MOTION:
            qn_file_created_motion(c0.fp_path);
            break;
        case QV_EVENT_TYPE_MANUAL:
            qn_file_created_manual(c0.fp_path);
            break;
        default:
            break;
        }
    }
    w->event_type = 0;
}

void close_avi1_event_files()
{
    close_avi1_event_file();
    // Lets the first front frame of the next file publish its stamp again.
    start_timestamp = 0;
}

// The kind of the file from the event manager's combined status.
int event_file_kind()
{
    // Several bits may be set at once; the order of the tests is the priority. G-sensor together
    // with motion gives a G-sensor file, and manual counts only when it stands alone.
    const int st = record_event_ops().get_event_status();
    if (st & QV_EVENT_TYPE_GSENSOR)
        return QV_EVENT_TYPE_GSENSOR;
    if (st & QV_EVENT_TYPE_MOTION)
        return QV_EVENT_TYPE_MOTION;
    if (st & QV_EVENT_TYPE_MANUAL)
        return QV_EVENT_TYPE_MANUAL;
    printf(RED "%s:%d : Known Event Type\n" NOCOLOR, "open_avi1_event_file", __LINE__);
    // A status with none of the three bits still yields a kind, so event_type is never 0 while a
    // file is open.
    return QV_EVENT_TYPE_MOTION;
}

// The event file's name, by the kind taken from the event manager.
int event_file_name(char *name)
{
    // The gen_name callback receives only the name buffer, so the writer is reached through the
    // global. write_avi1_open_channel calls it for channel 0 alone, which sets the kind once per
    // file.
    QV_WRITE_AVI *w = write_avi_event;
    w->event_type = event_file_kind();
    if (w->event_type == QV_EVENT_TYPE_GSENSOR)
        return qn_filename_gen_event(name);
    if (w->event_type == QV_EVENT_TYPE_MOTION)
        return qn_filename_gen_motion(name);
    return qn_filename_gen_manual(name);
}

int event_fps(int ch)
{
    int fps;
    if (get_record_system_mode() == SYSTEM_MODE_PARKING) {
        fps = CfgReadParkingFPS(ch);
        printf("[%s:%d] Parking mode: FPS:%d\n", QV_SRC_FILE, __LINE__, fps);
    } else {
        fps = CfgReadRecordFPS(ch);
        printf("[%s:%d] Normal  mode: FPS:%d\n", QV_SRC_FILE, __LINE__, fps);
    }
    return fps;
}

// An event file that could not be made (full card, card gone): tried again
// at a front I-frame after the disk manager's next quota pass.
struct EventOpenRetry {
    bool failed = false;
    unsigned pass = 0;
};
EventOpenRetry s_event_retry;

void event_open_failed(const char *why, const char *path)
{
    if (!s_event_retry.failed)
        printf(RED "[%s:%d] no event file (%s): tried again after the next quota pass\n" NOCOLOR, QV_SRC_FILE,
               __LINE__, why);
    // a file that was made but not begun holds no frame: it goes
    if (path && path[0])
        unlink(board_path(path));
    s_event_retry.failed = true;
    s_event_retry.pass = disk_manager_passes();
}

bool event_retry_due()
{
    return s_event_retry.failed && (!disk_manager_running() || disk_manager_passes() != s_event_retry.pass);
}

void open_avi1_event_files()
{
    QV_WRITE_AVI *w = write_avi_event;
    const int opened = write_avi_open_files(w, event_fps, event_file_name, 1, GREEN "[EVT FILE  OPEN]");
    if (opened < 0) {
        printf(RED "[%s:%d] %s: header write failed (%s)\n" NOCOLOR, QV_SRC_FILE, __LINE__, w->ch[0].fp_path,
               KEVO_AVI_strerror());
        w->ch[0].avi2_info = nullptr;
        event_open_failed("header not written", w->ch[0].fp_path);
    } else if (opened == 0) {
        event_open_failed("open failed", nullptr);
    } else {
        s_event_retry.failed = false;
    }
}

// The writer ends its file itself (maximum length or a clock jump): the
// manager is told to stop at the event's end, and a G-sensor or motion
// event goes on in a new file if the event manager accepts the trigger.
void end_event_file(QV_WRITE_AVI *w)
{
    w->status.store(0);
    close_avi1_event_files();
    send_record_stop_msg(0);
    const int kind = record_event_ops().get_event_status();
    const time_t now = board_time(nullptr);
    if (kind & QV_EVENT_TYPE_GSENSOR)
        record_event_ops().gsensor_event_restart(now);
    else if (kind & QV_EVENT_TYPE_MOTION)
        record_event_ops().motion_event_restart(now);
}

}  // namespace

int write_avi1_event_init(void)
{
    if (write_avi_event)
        return 1;
    QV_WRITE_AVI *w = write_avi_new("Event");
    if (!w)
        return 0;
    write_avi_event = w;
    return 1;
}

void write_avi1_event_deinit(void)
{
    QV_WRITE_AVI *w = write_avi_event;
    write_avi_event = nullptr;
    write_avi_free(w);
}

int write_avi1_event_msg_open(void)
{
    QV_WRITE_AVI *w = write_avi_event;
    if (!w)
        return 0;
    pthread_mutex_lock(&w->mutex);
    // (after the shutdown's last close nothing opens)
    if (w->ended.load() || (w->status.load() == 1 && w->ch[0].avi2_info)) {
        pthread_mutex_unlock(&w->mutex);
        return 0;
    }
    open_avi1_event_files();
    w->status.store(1);
    pthread_mutex_unlock(&w->mutex);
    return 1;
}

int write_avi1_event_msg_close(void)
{
    QV_WRITE_AVI *w = write_avi_event;
    if (!w)
        return 0;
    int closed = 0;
    pthread_mutex_lock(&w->mutex);
    printf("%s::%d %X>>MSG_CLOSE_AVI_EV\n", QV_SRC_FILE, __LINE__, (unsigned)w->status.load());
    // Already 0 when the writer ended its file itself; the call then returns 0 and the file is not
    // handed over twice.
    if (w->status.load() == 1) {
        w->status.store(0);
        close_avi1_event_files();
        closed = 1;
    }
    pthread_mutex_unlock(&w->mutex);
    return closed;
}

int write_avi1_event_final_close(int wait_ms)
{
    QV_WRITE_AVI *w = write_avi_event;
    if (!w || !write_avi_lock_within(w, wait_ms))
        return 0;
    w->ended.store(1);
    const int was_open = w->status.exchange(0);
    const bool had_file = w->ch[0].avi2_info != nullptr;
    if (was_open || had_file) {
        printf("%s::%d %X>>MSG_CLOSE_AVI_EV (shutdown)\n", QV_SRC_FILE, __LINE__, (unsigned)was_open);
        close_avi1_event_files();
    }
    pthread_mutex_unlock(&w->mutex);
    return had_file ? 1 : 0;
}

int write_avi1_event_data(QV_FSH *header, const uint8_t *data)
{
    QV_WRITE_AVI *w = write_avi_event;
    if (!w || !header || !data || w->status.load() == 0)
        return 0;
    pthread_mutex_lock(&w->mutex);
    if (w->status.load() == 0) {   // closed while this write waited
        pthread_mutex_unlock(&w->mutex);
        return 0;
    }
    const int ch = (int)header->v_ch_id_l();
    if (!w->ch[0].avi2_info && ch == 0 && header->v_length() > 0 && header->a_length() == 0 &&
        (int)header->vop_type() == H264_FRAME_I && event_retry_due()) {
        printf("[%s:%d] opening the event file again at the front I-frame\n", QV_SRC_FILE, __LINE__);
        open_avi1_event_files();
    }
    avi2_t *avi = w->ch[0].avi2_info;
    if (!avi || ch >= WRITE_AVI_MAX_CH) {
        pthread_mutex_unlock(&w->mutex);
        return 0;
    }
    const int vlen = (int)header->v_length();
    const int alen = (int)header->a_length();
    const int vop = (int)header->vop_type();
    QV_AVI_CHANNEL &c = w->ch[ch];
    // an entry of a channel that has not started is refused whole (audio
    // entries carry channel 0) unless it is an I-frame
    if (!c.key_frame && vop != H264_FRAME_I) {
        pthread_mutex_unlock(&w->mutex);
        return 0;
    }
    if (alen > 0)
        KEVO_AVI_write_audio(avi, (const char *)data + QV_FSH_SIZE + vlen, alen);
    if (vlen == 0) {
        pthread_mutex_unlock(&w->mutex);
        return 0;
    }
    c.key_frame = 1;

    if (header->codec_type() == 1) {
        const int64_t t = write_avi_stamp(header);
        if (write_avi_clock_jumped(c, t)) {
            end_event_file(w);
            pthread_mutex_unlock(&w->mutex);
            return 1;
        }
        QV_AVI_CHANNEL &c0 = w->ch[0];
        const long vframes = avi->video_frames;
        if (vframes > 0) {
            const int64_t d = duration_ms(c0);
            const double fps = write_avi_measured_fps(vframes, d);
            if (fps > 0)
                avi->fps = fps;
            if (d > WRITE_AVI_EVENT_MAX_DURATION_MS) {
                printf(RED "[OVER_DURATION] CH1 Duration:%d, vframe:%ld, fps:%f\n" NOCOLOR, (int)d, vframes, fps);
                end_event_file(w);
                pthread_mutex_unlock(&w->mutex);
                return 1;
            }
        }
        write_avi_video(c, avi, header, data);
        if (ch == 0 && !start_timestamp) {
            set_event_start_ts(t);
            start_timestamp = 1;
        }
    }

    if (c.start_time.tv_sec == 0) {
        c.start_time.tv_sec = (time_t)header->time();
        c.start_time.tv_usec = (suseconds_t)header->msec() * 1000;
    }
    write_avi_log_event_changes(w);
    if (ch == 0 && vop == H264_FRAME_I && KEVO_AVI_update_header(avi) != 0) {
        printf(RED "[%s:%d] %s: header rewrite failed (%s), file left as it is\n" NOCOLOR, QV_SRC_FILE, __LINE__,
               w->ch[0].fp_path, KEVO_AVI_strerror());
        w->ch[0].avi2_info = nullptr;
    }
    pthread_mutex_unlock(&w->mutex);
    return 1;
}

int write_avi1_event_set_path(int) { return 1; }

int64_t write_avi1_event_last_front_stamp(void)
{
    QV_WRITE_AVI *w = write_avi_event;
    if (!w)
        return 0;
    pthread_mutex_lock(&w->mutex);
    const int64_t t = w->ch[0].last_time;
    pthread_mutex_unlock(&w->mutex);
    return t;
}

int write_avi1_event_check_ready(void) { return write_avi_check_ready(write_avi_event); }

int get_max_event_recording_time(void)
{
    // This is the field new_writer fills with 59 seconds; event files are ended by
    // WRITE_AVI_EVENT_MAX_DURATION_MS instead.
    QV_WRITE_AVI *w = write_avi_event;
    return w ? w->max_record_time : 0;
}

int send_record_event_msg(int type, int id) { return write_avi_send_msg(type, id); }
