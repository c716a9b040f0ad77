// The frame stream header: builders, per-channel counters and dumps.
#include "board.h"
#include "qv_fsh.h"

#include <cstdio>

namespace {

QV_FSH_COUNTERS g_counters;   // zero-initialised: static storage

// Previous capture time (microseconds) of channels 0 and 1; 0 = none yet.
std::atomic<long long> g_prev_capture_us[2];

QV_FSH *fill_base(QV_FSH *h)
{
    h->clear();
    h->set_startcode(QV_FSH_STARTCODE);
    h->set_version(QV_FSH_VERSION);
    return h;
}

}  // namespace

QV_FSH_COUNTERS *fsh_process_counters() { return &g_counters; }

void fsh_reset_counters(QV_FSH_COUNTERS *c)
{
    for (int i = 0; i < 4; i++) {
        c->ch_seq[i].store(0);
        c->gop_cnt[i].store(0);
    }
}

QV_FSH *make_fsh_header_video_counted(QV_FSH_COUNTERS *counters, QV_FSH *qv_fsh, int channel, int length,
                                      int resolution, int frame_rate, int codec_type, int is_keyframe,
                                      struct timeval timestamp)
{
    if (!qv_fsh || !counters)
        return nullptr;
    // The counter tables have four entries and `v_length` 19 bits: refuse
    // rather than write past a table or store a truncated length.
    if (channel < 0 || channel > QV_FSH_MAX_CHANNEL || length < 0 || length > QV_FSH_MAX_VIDEO_LENGTH) {
        printf("[%s:%d] make_fsh_header_video: refused (ch=%d, length=%d)\n", __FILE__, __LINE__, channel,
               length);
        return nullptr;
    }
    if (is_keyframe)
        counters->gop_cnt[channel].store(0);

    fill_base(qv_fsh);
    qv_fsh->set_v_length((uint32_t)length);
    qv_fsh->set_a_length(0);
    qv_fsh->set_fshlength((uint32_t)length + QV_FSH_SIZE);
    qv_fsh->set_v_ch_id_l((uint32_t)channel);
    qv_fsh->set_v_res((uint32_t)resolution);
    qv_fsh->set_codec_type((uint32_t)codec_type);
    qv_fsh->set_ch_seq(counters->ch_seq[channel].fetch_add(1));
    qv_fsh->set_time((uint32_t)timestamp.tv_sec);
    qv_fsh->set_msec((uint32_t)(timestamp.tv_usec / 1000));
    qv_fsh->set_fld_split(1);
    qv_fsh->set_fps((uint32_t)frame_rate);
    qv_fsh->set_fld_cnt(counters->gop_cnt[channel].fetch_add(1));
    qv_fsh->set_vop_type((uint32_t)is_keyframe);
    return qv_fsh;
}

QV_FSH *make_fsh_header_video(QV_FSH *qv_fsh, int channel, int length, int resolution, int frame_rate,
                              int codec_type, int is_keyframe, struct timeval timestamp)
{
    return make_fsh_header_video_counted(&g_counters, qv_fsh, channel, length, resolution, frame_rate,
                                         codec_type, is_keyframe, timestamp);
}

QV_FSH *make_fsh_header_audio_at(QV_FSH *qv_fsh, int audio_length, struct timeval when)
{
    if (!qv_fsh)
        return nullptr;
    if (audio_length < 0 || audio_length > QV_FSH_MAX_AUDIO_LENGTH) {
        printf("[%s:%d] make_fsh_header_audio: refused (length=%d)\n", __FILE__, __LINE__, audio_length);
        return nullptr;
    }
    fill_base(qv_fsh);
    qv_fsh->set_time((uint32_t)when.tv_sec);
    qv_fsh->set_msec((uint32_t)(when.tv_usec / 1000));
    qv_fsh->set_a_length((uint32_t)audio_length);
    qv_fsh->set_fshlength((uint32_t)audio_length + QV_FSH_SIZE);
    return qv_fsh;
}

QV_FSH *make_fsh_header_audio(QV_FSH *qv_fsh, int audio_length)
{
    struct timeval now;
    board_gettimeofday(&now);
    return make_fsh_header_audio_at(qv_fsh, audio_length, now);
}

QV_FSH *make_fsh_header_blank(QV_FSH *qv_fsh)
{
    if (!qv_fsh)
        return nullptr;
    struct timeval now;
    board_gettimeofday(&now);
    fill_base(qv_fsh);
    qv_fsh->set_time((uint32_t)now.tv_sec);
    qv_fsh->set_msec((uint32_t)(now.tv_usec / 1000));
    qv_fsh->set_fshlength(QV_FSH_SIZE);
    qv_fsh->set_blank_l(1);
    qv_fsh->set_vop_type(H264_FRAME_P);
    return qv_fsh;
}

int dump_fsh(const QV_FSH *p, const char *str)
{
    if (!p)
        return 0;
    printf("[%s]%#lx:ch=%2d:res=%d:len=%6d:vl=%5d:al=%4d:fps=%2d:vop=%d:fc=%3d:sec=%ld:msec=%3d:codectype=%d:"
           "seqnum=%d\n",
           str ? str : "FSH", (unsigned long)p->startcode(), (int)p->v_ch_id_l(), (int)p->v_res(),
           (int)p->fshlength(), (int)p->v_length(), (int)p->a_length(), (int)p->fps(), (int)p->vop_type(),
           (int)p->fld_cnt(), (long)p->time(), (int)p->msec(), (int)p->codec_type(), (int)p->ch_seq());
    return 1;
}

int dump_fsh_gps(const QV_FSH *p, const char *str)
{
    if (!p)
        return 0;
    printf("[%s]%#lx:ch=%2d:  dir_lati=%d, dir_long=%d, reserved=%d, speed=%f, lati=%f, longi=%f, time=%ld\n",
           str ? str : "FSH-GPS", (unsigned long)p->startcode(), (int)p->v_ch_id_l(), (int)p->gps_dir_lati(),
           (int)p->gps_dir_longi(), (int)p->gps_reserved(), (double)p->gps_speed(), (double)p->gps_latitude(),
           (double)p->gps_longitude(), (long)p->gps_utc_time());
    return 1;
}

int dump_fsh_gsensor(const QV_FSH *p, const char *str)
{
    if (!p)
        return 0;
    printf("[%s]%#lx:ch=%2d:  x=%f, y=%f, z=%f\n", str ? str : "FSH-GSENSOR", (unsigned long)p->startcode(),
           (int)p->v_ch_id_l(), (double)p->gsensor_x(), (double)p->gsensor_y(), (double)p->gsensor_z());
    return 1;
}

long long dump_capture_gap(const QV_FSH *p)
{
    if (!p)
        return 0;
    unsigned ch = p->v_ch_id_l();
    if (ch > 1)
        return 0;
    // In 64 bits: seconds since 1970 times a million do not fit 32.
    long long us = (long long)p->time() * 1000000LL + (long long)p->msec() * 1000LL;
    long long prev = g_prev_capture_us[ch].exchange(us);
    if (prev == 0)
        return 0;
    long long gap = us - prev;
    if (gap > 35999)
        printf("@@@@@ ch[%d] : %08ld\n", (int)ch, (long)(gap / 1000));
    return gap;
}

void dump_capture_gap_reset(void)
{
    g_prev_capture_us[0].store(0);
    g_prev_capture_us[1].store(0);
}

int dump_sps_pps(const QV_FSH *p, const QV_SPS_PPS *data, const char *str)
{
    if (!p || !data)
        return 0;
    if (p->vop_type() != H264_FRAME_I)
        return 0;
    printf("[%s]:0x%08lX, 0x%08lX, 0x%08lX, 0x%08lX, 0x%08lX\n", str ? str : "SPS_PPS", (unsigned long)data->data1,
           (unsigned long)data->data2, (unsigned long)data->data3, (unsigned long)data->data4,
           (unsigned long)data->data5);
    return 1;
}
