// The playback reader threads: the video reader hands one frame of the shown
// channel at a time to the decoder, the audio reader PCM blocks to the
// speaker.  Both walk the file themselves (AVI chunks, or the frame headers
// of a stream file), start each stream at a key frame, keep audio behind
// video after a seek and delay the first frames by the stream's start value.
//
// A reader parks for a seek in every state; every read is bounded by the
// reader's stream buffer (a larger chunk is passed over); a stream whose
// descriptor is gone ends.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "hal_audio_output.h"
#include "hal_decoder.h"
#include "hal_display.h"
#include "playback_internal.h"
#include "playback_playutil.h"
#include "qv_fsh.h"
#include "qv_message.h"
#include "qv_types.h"
#include "qva_malloc.h"

namespace pb {

float resync_delay_ms(int shown, float n, const float frame_msec[2], int flag, const char **name)
{
    float f = frame_msec[shown & 1];
    int i = (int)f;
    const char *nm = nullptr;
    float ms = 0;
    if (shown == 0) {
        if (i == 33) {
            nm = "HD_30_FRAME_MSEC";
            ms = (n + 20) * f;
        } else if ((i == 40 || i == 41) && flag == 0) {
            nm = "g_resolution_flag FHD_25_FRAME_MSEC";
            ms = n * f;
        } else if ((i == 66 || i == 67) && flag == 0) {
            nm = "g_resolution_flag HD_15_FRAME_MSEC";
            ms = (n + 30) * f;
        } else if (i == 66 || i == 67) {
            nm = "HD_15_FRAME_MSEC";
            ms = (n + 25) * f;
        } else if (i == 50 || i == 51) {
            nm = "HD_20_FRAME_MSEC";
            ms = f;
        }
    } else if (shown == 1) {
        if (i == 33) {
            nm = "HD_30_FRAME_MSEC";
            ms = (n + 20) * f;
        } else if ((i == 66 || i == 67) && flag == 1) {
            nm = "g_resolution_flag_15_FRAME_MSEC";
            ms = (n + 20) * f;
        } else if (i == 66 || i == 67) {
            nm = "HD_15_FRAME_MSEC";
            ms = (n + 25) * f;
        } else if (i == 50 || i == 51) {
            nm = "HD_20_FRAME_MSEC";
            ms = f;
        }
    }
    if (name)
        *name = nm;
    return ms;
}

namespace {

// The rule for a start value of a file with two channels: what to sleep;
// the value is set to -1 once used.
float own_rule(float &s, float f, bool fast, bool sleeps_at_zero)
{
    float ms = 0;
    if (s == 0) {
        ms = sleeps_at_zero ? f : 0;
        s = -1;
    } else if (s > 3) {
        ms = fast ? s * f : f;
        s = -1;
    } else if (s >= 1) {
        ms = fast ? 2 * s * f : f;
        s = -1;
    }
    return ms;
}

float other_rule(float &s, float f, bool sleeps_at_zero, int times)
{
    float ms = 0;
    if (s == 0) {
        ms = sleeps_at_zero ? f : 0;
        s = -1;
    } else if (s > 0) {
        ms = (float)times * f;
        s = -1;
    }
    return ms;
}

}  // namespace

float start_delay_ms(int ch, int channel_count, float start[2], const float frame_msec[2])
{
    if (ch != 0 && ch != 1)
        return 0;
    if (channel_count == 1) {
        float &s = start[0];
        float f = frame_msec[0];
        float ms = 0;
        if (s == 0) {
            ms = f;
            s = -1;
        } else if (s > 0) {
            ms = (int)f == 33 ? s * f : f;
            s = -1;
        }
        return ms;
    }
    int i0 = (int)frame_msec[0], i1 = (int)frame_msec[1];
    float ms;
    if (ch == 0) {
        ms = own_rule(start[0], frame_msec[0], i0 == 33 || i0 == 40, i0 == 33 || i0 == 40 || i0 == 66 || i0 == 67);
        ms += other_rule(start[1], frame_msec[1], i1 == 33 || i1 == 66 || i1 == 67, 3);
    } else {
        ms = own_rule(start[1], frame_msec[1], i1 == 33, i1 == 33);
        ms += other_rule(start[0], frame_msec[0], i0 == 33, 5);
    }
    return ms;
}

namespace {

const char *const kSrc = "playback/playback.read";
constexpr int kAudioALength = 2048 * 1 * 2;   // one block of the recorder's mono 16-bit sound

tagPLAYMAN *pm() { return s_playman.load(); }

tagPB_STREAM *alloc_stream()
{
    return static_cast<tagPB_STREAM *>(qva_malloc_alloc(sizeof(tagPB_STREAM), QV_SRC_FILE, __LINE__));
}

// Hands the video position to a parked audio reader and resumes it.
void hand_over_to_audio()
{
    if (!s_audio_loop_pause.load())
        return;
    if (FILE *fp = vfp(0))
        s_video_playfile_offset = ftello(fp);
    else if (vfd(0) >= 0)
        s_video_playfile_offset = lseek(vfd(0), 0, SEEK_CUR);
    do_reset_audio_file_offset();
    do_run_audio_reading();
}

void sleep_f(float ms)
{
    if (ms > 0)
        sleep_ms((unsigned)ms);
}

// ------------------------------------------------------------ pacing

void resync_delay(int shown, float n)
{
    const char *name = nullptr;
    float ms = resync_delay_ms(shown, n, g_frame_msec, g_resolution_flag.load(), &name);
    printf(" skip_count : %f, frame_msec : %d, g_frame_msec[0]:%f, g_frame_msec[1]:%f, g_resolution_flag:%d\n", n,
           (int)g_frame_msec[shown & 1], g_frame_msec[0], g_frame_msec[1], g_resolution_flag.load());
    printf(" %s\n", name ? name : "none");
    sleep_f(ms);
}

void playback_video_sleep(int ch)
{
    tagPLAYMAN *m = pm();
    if (!m)
        return;
    float ms = start_delay_ms(ch, m->channel_count.load(), g_video_start, g_frame_msec);
    if (ms > 0) {
        printf(" g_video_start[%d] : %f, g_frame_msec[%d] : %f\n", ch & 1, g_video_start[ch & 1], ch & 1,
               g_frame_msec[ch & 1]);
        sleep_f(ms);
    }
}

// ------------------------------------------------------------ video

void take_up_channel_change()
{
    tagPLAYMAN *m = pm();
    int c = m->curr_ch.load();
    if (c == s_curr_ch.load())
        return;
    g_change_ch = c;
    if (m->file_type == PLAY_FILETYPE_AVI) {
        if (m->channel_count.load() > 1) {
            if (m->v_size[0].w != m->v_size[1].w && m->v_size[0].h != m->v_size[1].h) {
                printf("change Resolution .....\n");
                if (c == 1 && (int)g_frame_msec[0] == 40) {
                    g_resolution_flag = 1;
                    g_audio_status = 1;
                } else {
                    g_resolution_flag = 0;
                }
            }
            pb_decoder_clear_buffer(1500);
            SetPlaybackState(PB_PAUSE);
            if (front_sync_fps.load() != rear_sync_fps.load())
                decoding_fps_sync_channel(c);
            SetPlaybackState(PB_PLAY);
            g_audio_status = 0;
        }
    } else {
        printf("change Resolution .....\n");
        pb_decoder_clear_buffer(1500);
        decoding_fps_sync_channel(c);
    }
    s_curr_ch = c;
    send_ui_player_msg(MSG_UI_PLAYER_SWITCH_CFM, c);
}

bool same_suffix(uint32_t a, uint32_t b) { return (a >> 16) == (b >> 16); }

int GetVideoAVIDataPlayFile(unsigned char *buf, QV_FSH *hdr, int shown, int *ch_out, int *type_out)
{
    tagPLAYMAN *m = pm();
    FILE *fp = vfp(0);
    if (!fp) {
        printf(" AVI playfile fpv is NULL\n");
        return -1;
    }
    if (!buf || !hdr || !ch_out || !type_out) {
        printf(" null pointer. %#x : %#x : %#x\n", 0, 0, 0);
        return -1;
    }
    float n = 0;
    int result = 0;
    for (;;) {
        uint32_t id = GET_FCC(fp);
        uint32_t len = GET_FCC(fp);
        if (feof(fp)) {
            printf(" VIDEO end of file : %#x\n", id);
            hand_over_to_audio();
            return -1;
        }
        int64_t sz = (int64_t)len + (len & 1);
        if (same_suffix(id, USER_TAG)) {
            // The recorder's data chunks are one 72-byte header; more is passed over.
            size_t want = len < QV_FSH_SIZE ? len : QV_FSH_SIZE;
            if (fread(hdr->raw, 1, want, fp) != want || want != QV_FSH_SIZE)
                printf("fsh read error\n");
            if (fseeko(fp, sz - (int64_t)want, SEEK_CUR) != 0)
                return -1;
            continue;
        }
        int c = -1;
        if (id == VIDEO_TAG_CH1)
            c = 0;
        else if (m->channel_count.load() > 1 && id == VIDEO_TAG_CH2)
            c = 1;
        if (c < 0 || c != shown || len == 0 || len > PB_STREAM_BUFFER_SIZE) {
            if (c == shown && len > PB_STREAM_BUFFER_SIZE)
                printf("[%s:%d] video chunk of %u bytes passed over\n", kSrc, __LINE__, len);
            if (fseeko(fp, sz, SEEK_CUR) != 0)
                return -1;
            continue;
        }
        size_t got = fread(buf, 1, len, fp);
        if (len & 1)
            fgetc(fp);
        if (got != len) {
            printf(" ERROR. read data size. %d : %d\n", (int)got, (int)len);
            continue;
        }
        int type = len >= 5 && get_vop_type_from_sps_pps(buf) == 1 ? H264_PLAY_FRAME_I : H264_PLAY_FRAME_P;
        *ch_out = c;
        *type_out = type;
        result = (int)len;
        if (m->find_i[c].load() == 1)
            break;
        if (type == H264_PLAY_FRAME_I) {
            m->find_i[c] = 1;
            hand_over_to_audio();
            break;
        }
        n += 1;
    }
    if (m->channel_count.load() == 2 && n > 0)
        resync_delay(shown, n);
    return result;
}

int GetVideoAVSData(unsigned char *buf, int shown)
{
    tagPLAYMAN *m = pm();
    int fd = vfd(0);
    if (fd < 0) {
        printf(" Invalid file descripter : %d\n", fd);
        return -1;   // the stream is gone: the reader ends it
    }
    for (;;) {
        off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= s_play_file[0].sfh.ifi_offset) {
            printf(" reached file end\n");
            return 0;
        }
        QV_FSH h;
        ssize_t r = read(fd, h.raw, QV_FSH_SIZE);
        if (r != QV_FSH_SIZE) {
            printf(" nReadSize :: %d\n", (int)r);
            return -1;
        }
        if (h.startcode() != QV_FSH_STARTCODE) {
            printf(" ERROR. Invalid PREAMBLE. %#x, %lld\n", h.startcode(), (long long)at);
            lseek(fd, at + 1, SEEK_SET);
            return -1;
        }
        int c = (int)h.v_ch_id_l();
        uint32_t vlen = h.v_length();
        int64_t rest = (int64_t)h.fshlength() - QV_FSH_SIZE;
        bool wanted = vlen != 0 && c == shown && (c == 0 || c == 1);
        if (wanted && m->find_i[c].load() == 0) {
            if (h.vop_type() != 0)
                m->find_i[c] = 1;
            else
                wanted = false;
        }
        if (!wanted || vlen > PB_STREAM_BUFFER_SIZE - QV_FSH_SIZE) {
            if (lseek(fd, rest > 0 ? rest : 0, SEEK_CUR) < 0)
                return -1;
            continue;
        }
        memcpy(buf, h.raw, QV_FSH_SIZE);
        ssize_t got = read(fd, buf + QV_FSH_SIZE, vlen);
        if (got == (ssize_t)vlen) {
            int64_t audio = rest - (int64_t)vlen;
            if (audio > 0)
                lseek(fd, audio, SEEK_CUR);
            return (int)vlen + QV_FSH_SIZE;
        }
        printf(" ERROR. Read Video Data:%d / %d\n", (int)got, (int)vlen);
    }
}

int GetPlayStreamDataVideo(unsigned char *buf, QV_FSH *hdr, int *ch, int *type)
{
    tagPLAYMAN *m = pm();
    take_up_channel_change();
    if (m->file_type == PLAY_FILETYPE_AVI)
        return GetVideoAVIDataPlayFile(buf, hdr, m->curr_ch.load(), ch, type);
    int n = GetVideoAVSData(buf, m->curr_ch.load());
    if (n > 0) {
        memcpy(hdr->raw, buf, QV_FSH_SIZE);
        *ch = (int)hdr->v_ch_id_l();
        *type = hdr->vop_type() ? H264_PLAY_FRAME_I : H264_PLAY_FRAME_P;
    }
    return n;
}

void PlaybackAVIVideo(const unsigned char *buf, int length, int ch)
{
    tagPLAYMAN *m = pm();
    if (ch >= 0 && ch < 2 && m->find_i[ch].load() == 1)
        hal_decoder_write_data(buf, length, 0);
}

void PlaybackAVSVideo(const unsigned char *buf, int length)
{
    tagPLAYMAN *m = pm();
    if (length <= QV_FSH_SIZE) {
        printf(" p_fsh=%#x, p_stream=%#x, n_size=%d\n", 0, 0, length);
        printf(" p_data_buf=%#x, data_size=%d\n", 0, length);
        return;
    }
    QV_FSH h;
    memcpy(h.raw, buf, QV_FSH_SIZE);
    int c = (int)h.v_ch_id_l();
    if (h.v_length() != 0 && (c == 0 || c == 1) && m->find_i[c].load() == 1) {
        hal_decoder_write_data(buf + QV_FSH_SIZE, length - QV_FSH_SIZE, 0);
        return;
    }
    printf("----- vop_type = %d, [find_i=%d]\n", (int)h.vop_type(), (c == 0 || c == 1) ? m->find_i[c].load() : 0);
    dump_fsh(&h, "PLAY");
}

// ------------------------------------------------------------ audio

int GetAudioAVIDataPlayFile(unsigned char *buf)
{
    FILE *fp = afp(0);
    if (!fp) {
        printf(" AVI playfile fpa is NULL\n");
        return -1;
    }
    for (;;) {
        uint32_t id = GET_FCC(fp);
        uint32_t len = GET_FCC(fp);
        if (feof(fp)) {
            printf(" AUDIO end of play_file. ftell=%ld\n", (long)ftello(fp));
            return -1;
        }
        int64_t sz = (int64_t)len + (len & 1);
        if (id == AUDIO_TAG) {
            if ((int32_t)len <= 0) {
                printf(" ERROR. invalide audio size. %#x\n", len);
                continue;
            }
            if (len > PB_STREAM_BUFFER_SIZE - QV_FSH_SIZE) {
                if (fseeko(fp, sz, SEEK_CUR) != 0)
                    return -1;
                continue;
            }
            QV_FSH h;
            h.clear();
            h.set_startcode(QV_FSH_STARTCODE);
            h.set_a_length(kAudioALength & 0x1FFF);
            h.set_fshlength((uint32_t)h.a_length() + QV_FSH_SIZE);
            memcpy(buf, h.raw, QV_FSH_SIZE);
            size_t got = fread(buf + QV_FSH_SIZE, 1, len, fp);
            if (len & 1)
                fgetc(fp);
            if (got != len) {
                printf(" ERROR. read data size. %d : %d\n", (int)got, (int)len);
                continue;
            }
            return (int)len + QV_FSH_SIZE;
        }
        if (fseeko(fp, sz, SEEK_CUR) != 0)
            return -1;
    }
}

int GetAudioAVSData(unsigned char *buf)
{
    while (playback_state() == PB_PLAY) {
        int fd = afd(0);
        if (fd < 0) {
            printf(" audio : Invalid file descripter : %d\n", fd);
            return -1;   // the stream is gone: the reader ends it
        }
        off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= s_play_file[0].sfh.ifi_offset) {
            printf(" reached file end\n");
            return 0;
        }
        QV_FSH h;
        ssize_t r = read(fd, h.raw, QV_FSH_SIZE);
        if (r != QV_FSH_SIZE) {
            printf(" Error. readsize = %d, file offset = %d\n", (int)r, (int)at);
            return -1;
        }
        if (h.startcode() != QV_FSH_STARTCODE) {
            printf(" ERROR. Invalid PREAMBLE. %#8x, %lld\n", h.startcode(), (long long)at);
            lseek(fd, at + 1, SEEK_SET);
            return -1;
        }
        uint32_t alen = h.a_length();
        int64_t rest = (int64_t)h.fshlength() - QV_FSH_SIZE;
        if (alen > 0) {
            // The audio lies behind the frame's video.
            if (h.v_length())
                lseek(fd, h.v_length(), SEEK_CUR);
            memcpy(buf, h.raw, QV_FSH_SIZE);
            ssize_t got = read(fd, buf + QV_FSH_SIZE, alen);
            if (got == (ssize_t)alen)
                return (int)alen + QV_FSH_SIZE;
            printf(" ERROR. Read Audio Data:%d / %d\n", (int)got, (int)alen);
            continue;
        }
        if (lseek(fd, rest > 0 ? rest : 0, SEEK_CUR) < 0)
            return -1;
    }
    return 0;
}

int GetPlayStreamDataAudio(unsigned char *buf)
{
    return pm()->file_type == PLAY_FILETYPE_AVI ? GetAudioAVIDataPlayFile(buf) : GetAudioAVSData(buf);
}

// Plays what was read: the header's length, at most the bytes behind it.
void PlaybackAudio(const unsigned char *buf, int length)
{
    if (!buf || length <= QV_FSH_SIZE)
        return;
    QV_FSH h;
    memcpy(h.raw, buf, QV_FSH_SIZE);
    int n = (int)h.a_length();
    if (n > length - QV_FSH_SIZE)
        n = length - QV_FSH_SIZE;
    if (n > 0)
        hal_audio_output_play_data(buf + QV_FSH_SIZE, n);
}

}  // namespace

// ------------------------------------------------------------ threads

void *t_proc_playback_read_video(void *)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, __func__, thread_id());
    tagPLAYMAN *m = pm();
    m->pb_buf_v = alloc_stream();
    unsigned char *buf = m->pb_buf_v->stream_buffer;
    for (;;) {
        int st = m->pb_state.load();
        if (st == PB_STOP)
            break;
        if (s_video_loop_pause_flag.load()) {
            do_pause_video_reading();
            continue;
        }
        if (st == PB_PAUSE) {
            s_read_video_pause = 1;
            sleep_ms(100);
            continue;
        }
        s_read_video_pause = 0;
        if (!is_open_video_file(0)) {
            sleep_ms(10);
            continue;
        }
        QV_FSH hdr;
        hdr.clear();
        int ch = -1, type = 0;
        int len = GetPlayStreamDataVideo(buf, &hdr, &ch, &type);
        if (len > 0) {
            if (g_file_status.load() == 0)
                playback_video_sleep(ch);
            if (m->file_type == PLAY_FILETYPE_AVI)
                PlaybackAVIVideo(buf, len, ch);
            else
                PlaybackAVSVideo(buf, len);
        } else {
            printf(" try. video file close\n");
            hand_over_to_audio();
            close_video_streams();
            send_ui_player_msg(MSG_UI_PLAYER_STOP, 0);
            printf(" ok. video file close\n");
            if (m->file_type == PLAY_FILETYPE_AVI)
                release_avi_handle_and_index();
        }
        g_change_ch = 0;
    }
    return nullptr;
}

void *t_proc_playback_read_audio(void *)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, __func__, thread_id());
    tagPLAYMAN *m = pm();
    m->pb_buf_a = alloc_stream();
    unsigned char *buf = m->pb_buf_a->stream_buffer;
    for (;;) {
        int st = m->pb_state.load();
        if (st == PB_STOP)
            break;
        if (s_audio_loop_pause_flag.load()) {
            int i0 = (int)g_frame_msec[0];
            sleep_ms(i0 == 66 || i0 == 67 ? 1000 : 500);
            if (s_audio_loop_pause_flag.load())
                do_pause_audio_reading();
            continue;
        }
        if (st == PB_PAUSE) {
            s_read_audio_pause = 1;
            sleep_ms(100);
            continue;
        }
        s_read_audio_pause = 0;
        if (!is_open_audio_file(0)) {
            sleep_ms(10);
            continue;
        }
        int len = GetPlayStreamDataAudio(buf);
        if (len > 0) {
            if (g_audio_status.load() == 1) {
                printf(">>>>>>>>>>>>>>>>>>>>>>>> g_audio_status : %d <<<<<<<<<<<<<<<<<<<<<<\n", g_audio_status.load());
                for (int i = 0; i < 30 && m->pb_state.load() != PB_STOP; i++)
                    sleep_ms(100);
            }
            PlaybackAudio(buf, len);
        } else {
            printf("try. audio file close\n");
            close_audio_streams();
            printf("ok. audio file close\n");
        }
    }
    hal_audio_output_play_sync();
    return nullptr;
}

}  // namespace pb
