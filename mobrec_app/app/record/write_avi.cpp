// write_avi - the writer functions that the normal and the event writer
// share, each over the writer (a QV_WRITE_AVI *) or the channel records of
// one file: making and freeing a writer, opening a file's channels, writing
// a video frame with its frame header, the clock-jump test, the rates and
// checks at a close, the event-kind log, readiness and the record
// messages.  What differs (when a channel starts, what a clock jump or the
// length limit does, the rotation and the index ring of the continuous
// file, where a closed file goes) stays in write_avi1.cpp (normal) and
// write_avi1_event.cpp (event).
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <new>

#include "board.h"
#include "disk_kevo.h"
#include "encoder_audio.h"
#include "encoder_video.h"
#include "mobrec_globals.h"
#include "msg_queue.h"
#include "qva_malloc.h"
#include "record.h"
#include "record_links.h"
#include "system_config.h"
#include "write_avi1.h"

namespace {

void fill_audio(QV_CAM_AUDIO &a, int channel)
{
    memset(&a, 0, sizeof a);
    a.enable = 1;
    a.volume = 15;
    a.mute = 0;
    a.gain = 10;
    a.codec = 0;
    a.format = 7;
    a.channels = 1;
    a.rate = 8000;
    a.bits = 8;
    if (channel >= 0 && channel < WRITE_AVI_MAX_CH)
        a.ch_enable[channel] = 1;
}

void clear_channel_times(QV_AVI_CHANNEL &c)
{
    c.key_frame = 0;
    c.f_offset = 0;
    c.start_time.tv_sec = 0;
    c.start_time.tv_usec = 0;
    c.first_time = 0;
    c.last_time = 0;
}

}  // namespace

QV_WRITE_AVI *write_avi_new(const char *group)
{
    void *mem = qva_malloc_alloc(sizeof(QV_WRITE_AVI), QV_SRC_FILE, __LINE__);
    if (!mem)
        return nullptr;
    QV_WRITE_AVI *w = new (mem) QV_WRITE_AVI();
    pthread_mutex_init(&w->mutex, nullptr);
    w->max_file_size = WRITE_AVI_MAX_FILE_SIZE;
    w->max_record_time = WRITE_AVI_MAX_RECORD_TIME;
    snprintf(w->path, sizeof w->path, "%s/%s", "/mnt/SD0", group);
    write_util_check_dir(w->path);
    return w;
}

void write_avi_free(QV_WRITE_AVI *w)
{
    if (!w)
        return;
    pthread_mutex_destroy(&w->mutex);
    w->~QV_WRITE_AVI();
    qva_malloc_free(w, QV_SRC_FILE, __LINE__);
}

avi2_t *write_avi1_open_channel(QV_AVI_CHANNEL &c, int ch, int cams, int fps, avi2_t *avi,
                                int (*gen_name)(char *), int user_type)
{
    const int res = CfgReadRecordResolution(ch);
    HAL_RECT rect = {0, 0, 0, 0};
    EncoderVideoGetEncSize(&rect, res, CfgReadSystemVideoFormat());
    c.video.fourcc = "H264";
    c.video.channel = ch;
    c.video.res = res;
    c.video.fps = fps;
    c.video.width = rect.w;
    c.video.height = rect.h;
    fill_audio(c.audio, ch);
    if (ch == 0) {
        char name[QN_PATH_SIZE] = "";
        gen_name(name);
        printf("[AVI OPEN] %s\n", name);
        if (name[0] == '\0')
            return nullptr;
        avi = KEVO_AVI_open_output_file(name);
        if (!avi) {
            KEVO_AVI_print_error(name);
            return nullptr;
        }
        c.avi2_info = avi;
        snprintf(c.fp_path, sizeof c.fp_path, "%s", name);
        KEVO_AVI_set_video(avi, c.video.width, c.video.height, fps, c.video.fourcc);
    } else {
        KEVO_AVI_set_video_ch2(avi, c.video.width, c.video.height, fps, c.video.fourcc);
    }
    if (ch == cams - 1 || ch == 1) {
        KEVO_AVI_set_audio(avi, 1, EncoderAudioGetSpeed(), EncoderAudioGetSampleSize(), 1);
        KEVO_AVI_set_user(avi, user_type);
    }
    return avi;
}

int write_avi_open_files(QV_WRITE_AVI *w, int (*fps_of)(int ch), int (*gen_name)(char *), int user_type,
                         const char *opened_line)
{
    const int cams = MAX_CAMERA_CHANNEL;
    avi2_t *avi = nullptr;
    for (int ch = 0; ch < cams && ch < 2; ch++) {
        QV_AVI_CHANNEL &c = w->ch[ch];
        avi = write_avi1_open_channel(c, ch, cams, fps_of(ch), avi, gen_name, user_type);
        if (!avi)
            return 0;
        if (KEVO_AVI_update_header(avi) != 0)
            return -1;
        if (ch == 0)
            printf("%s %s\n" WRITE_AVI_NOCOLOR, opened_line, c.fp_path);
        clear_channel_times(c);
    }
    return 1;
}

bool write_avi_clock_jumped(const QV_AVI_CHANNEL &c, int64_t t)
{
    if (c.last_time == 0 || (t - c.last_time >= -1000 && t - c.last_time <= 2000))
        return false;
    printf("%s:%d:: System time has been changed! timediff:%lld, old:%lld, new:%lld\n", QV_SRC_FILE, __LINE__,
           (long long)(t - c.last_time), (long long)c.last_time, (long long)t);
    return true;
}

int64_t write_avi_clock_shift(const QV_AVI_CHANNEL &c, const QV_FSH *h)
{
    const int64_t t = write_avi_stamp(h);
    if (!write_avi_clock_jumped(c, t))
        return 0;
    const int64_t period = h->fps() > 0 ? 1000 / (int64_t)h->fps() : 33;
    const int64_t d = t - c.last_time - period;
    return d != 0 ? d : 1;
}

void write_avi_rebase(QV_AVI_CHANNEL &c, int64_t d)
{
    if (c.first_time != 0)
        c.first_time += d;
    if (c.last_time != 0)
        c.last_time += d;
    if (c.start_time.tv_sec != 0) {
        const int64_t ms = (int64_t)c.start_time.tv_sec * 1000 + c.start_time.tv_usec / 1000 + d;
        c.start_time.tv_sec = (time_t)(ms / 1000);
        c.start_time.tv_usec = (suseconds_t)(ms % 1000) * 1000;
    }
}

bool write_avi_video(QV_AVI_CHANNEL &c, avi2_t *avi, const QV_FSH *header, const uint8_t *data)
{
    const int ch = (int)header->v_ch_id_l();
    const int vlen = (int)header->v_length();
    const int vop = (int)header->vop_type();
    const int64_t t = write_avi_stamp(header);
    c.last_time = t;
    if (c.first_time == 0)
        c.first_time = t;
    const char *payload = (const char *)data + QV_FSH_SIZE;
    bool ok = true;
    if (ch == 0) {
        ok = KEVO_AVI_write_frame(avi, payload, vlen, vop) == 0;
        const int e = errno;
        if (!ok)
            printf("%s:%d:: AVI WRITE FRAME FAIL!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n", QV_SRC_FILE, __LINE__);
        KEVO_AVI_write_data(avi, (const char *)header->raw, QV_FSH_SIZE);
        errno = e;   // (the frame's failure, for the caller)
    } else {
        KEVO_AVI_write_frame_ch2(avi, payload, vlen, vop);
        KEVO_AVI_write_data_ch2(avi, (const char *)header->raw, QV_FSH_SIZE);
    }
    c.f_offset += vlen + QV_FSH_SIZE;
    return ok;
}

void write_avi_declare_rates(const QV_AVI_CHANNEL *chs, const char *line_start, const char *colour)
{
    avi2_t *avi = chs[0].avi2_info;
    const int cams = MAX_CAMERA_CHANNEL;
    const int64_t d0 = chs[0].last_time - chs[0].first_time;
    const int64_t d1 = chs[1].last_time - chs[1].first_time;
    const long vframes = avi->video_frames;
    const long rframes = avi->ch2_video_frames;
    if (const double f = write_avi_measured_fps(vframes, d0); f > 0) {
        avi->fps = f;
        printf("%s%s CH1 Duration:%d, vframe:%ld, fps:%f\n%s", colour, line_start, (int)d0, vframes, avi->fps,
               colour[0] ? WRITE_AVI_NOCOLOR : "");
    }
    if (const double f = write_avi_measured_fps(rframes, d1); f > 0) {
        avi->ch2_fps = f;
        printf("%s%s CH2 Duration:%d, vframe:%ld, fps:%f\n%s", colour, line_start, (int)d1, rframes, avi->ch2_fps,
               colour[0] ? WRITE_AVI_NOCOLOR : "");
    }
    if (cams >= 2 && rframes == 0)
        printf("[%s:%d] Even though avi file set 2channel, 1channel is only saved, so It'll be removed!\n",
               QV_SRC_FILE, __LINE__);
    if (Encoder_get_front_camera_status() == 0)
        printf("[%s:%d] Front camera have problem!\n", QV_SRC_FILE, __LINE__);
}

void write_avi_log_event_changes(QV_WRITE_AVI *w)
{
    const int now = record_event_ops().get_event_status();
    static const struct {
        int bit;
        const char *name;
    } kinds[] = {{QV_EVENT_TYPE_MANUAL, "QV_EVENT_TYPE_MANUAL"},
                 {QV_EVENT_TYPE_GSENSOR, "QV_EVENT_TYPE_GSENSOR"},
                 {QV_EVENT_TYPE_MOTION, "QV_EVENT_TYPE_MOTION"}};
    for (const auto &k : kinds) {
        if ((now & k.bit) && !(w->event_status & k.bit))
            printf("%s:%d::NEW %s : \n", QV_SRC_FILE, __LINE__, k.name);
        else if (!(now & k.bit) && (w->event_status & k.bit))
            printf("%s:%d::END %s : \n", QV_SRC_FILE, __LINE__, k.name);
    }
    w->event_status = now;
}

int write_avi_check_ready(const QV_WRITE_AVI *w) { return w ? w->status.load() : 0; }

bool write_avi_lock_within(QV_WRITE_AVI *w, int wait_ms)
{
    struct timespec deadline;
    board_clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += wait_ms / 1000;
    deadline.tv_nsec += (long)(wait_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    if (board_mutex_timedlock(&w->mutex, &deadline) == 0)
        return true;
    printf("\033[1;31m[%s:%d] %s: the writer is busy past %d ms: its file is left as it is\n" WRITE_AVI_NOCOLOR,
           QV_SRC_FILE, __LINE__, w->path, wait_ms);
    return false;
}

int write_avi_send_msg(int type, int id)
{
    QV_MESSAGE msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_type = type;
    msg.msg_id = id;
    if (SystemMsgQueueSend(&msg) == -1)
        fprintf(stderr, "%s:%d::msgsnd error : \n", QV_SRC_FILE, __LINE__);
    return 1;
}
