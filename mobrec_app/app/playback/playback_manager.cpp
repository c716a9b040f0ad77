// The play manager: opening and closing the played file, the supervisor
// thread, the multiplexer's decoder source, frame-rate synchronisation, and
// the partner's requests (pause, seek, channel switch, position, stop).
//
// Every wait of the control loop's thread is bounded: a reader asked to park
// is waited for at most kParkWaitMs, a file switch waits for the readers at
// most kSwitchWaitMs.  A stop is final: once it has begun no request moves
// the state away from PB_STOP.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "board.h"
#include "command.h"
#include "hal_decoder.h"
#include "hal_display.h"
#include "msg_queue.h"
#include "playback_internal.h"
#include "playback_playutil.h"
#include "qv_fsh.h"
#include "qv_message.h"
#include "qv_types.h"
#include "qva_malloc.h"
#include "system_config.h"

namespace pb {

std::atomic<tagPLAYMAN *> s_playman{nullptr};
QV_PLAY_FILE s_play_file[2];
AVFormatContext avContext[2];
avi_index_data s_avi_index_data;
uint32_t VIDEO_TAG_CH1, VIDEO_TAG_CH2, AUDIO_TAG, USER_TAG, USER_TAG_2;
float g_video_start[2], g_scale[2], g_rate[2], g_frame_msec[2];
std::atomic<int> front_sync_fps{-1}, rear_sync_fps{-1};
std::atomic<int> g_resolution_flag{-1}, g_audio_status{0}, g_file_status{0}, g_change_ch{0}, s_curr_ch{0};
std::atomic<int64_t> s_video_playfile_offset{0};
std::atomic<int> s_read_video_pause{0}, s_read_audio_pause{0};
std::atomic<int> s_video_loop_pause_flag{0}, s_audio_loop_pause_flag{0};
std::atomic<int> s_video_loop_pause{0}, s_audio_loop_pause{0};
QV_CONDMUTEX s_condmutex_video, s_condmutex_audio;

namespace {

const char *const kSrc = "playback/playback.manager";
const char *const kCard = "/mnt/SD0";
constexpr int kParkWaitMs = 3000;
constexpr int kSwitchWaitMs = 5000;

pthread_mutex_t g_mutex_dec_process = PTHREAD_MUTEX_INITIALIZER;
// Guards the open and close of the play files' streams against the
// position query of the control loop.
pthread_mutex_t s_stream_mu = PTHREAD_MUTEX_INITIALIZER;
int old_front_sync_fps = 0, old_rear_sync_fps = 0;
int s_front_resolution = 1, s_rear_resolution = 1;
int s_first_starts = 0;
std::atomic<int> s_resume_video{0}, s_resume_audio{0};

uint32_t make_tag(int number, const char *suffix)
{
    char t[8];
    snprintf(t, sizeof t, "%02d%s", number % 100, suffix);
    return MKFCC(t[0], t[1], t[2], t[3]);
}

tagPLAYMAN *pm() { return s_playman.load(); }

void zero_play_files()
{
    for (auto &f : s_play_file) {
        memset(&f, 0, sizeof f);
        __atomic_store_n(&f.fdv, -1, __ATOMIC_RELEASE);
        __atomic_store_n(&f.fda, -1, __ATOMIC_RELEASE);
    }
}

// A path of the partner: under the card, through no link or ".." out of
// it, a regular file.
bool play_path_allowed(const char *name)
{
    if (!name || !*name)
        return false;
    char card[PATH_MAX], real[PATH_MAX];
    if (!realpath(board_path(kCard), card) || !realpath(board_path(name), real)) {
        printf("[%s:%d] play file %s: %s\n", kSrc, __LINE__, name, strerror(errno));
        return false;
    }
    size_t n = strlen(card);
    if (strncmp(real, card, n) != 0 || real[n] != '/') {
        printf("[%s:%d] play file %s is not on the card\n", kSrc, __LINE__, name);
        return false;
    }
    struct stat st;
    if (stat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
        printf("[%s:%d] play file %s is not a regular file\n", kSrc, __LINE__, name);
        return false;
    }
    return true;
}

// ------------------------------------------------------------ frame rates

// The frame rate of channel ch from the file's frame stream headers (its
// resolution code into *res for AVI files): the rate, 0 or -1.
int get_fps_of_decoderfile(const char *path, int ch, int *res)
{
    tagPLAYMAN *m = pm();
    if (!m)
        return -1;
    FILE *fp = open_play_stream(path);
    if (!fp) {
        printf(">>>>> [%s][%d] file open error:%p!\n", __func__, __LINE__, (void *)fp);
        return -1;
    }
    QV_FSH h;
    if (m->file_type == PLAY_FILETYPE_AVI) {
        unsigned char buf[128];
        if (fseeko(fp, 2048, SEEK_SET) == 0) {
            for (;;) {
                uint32_t id = GET_FCC(fp);
                uint32_t len = GET_FCC(fp);
                if (feof(fp))
                    break;
                int64_t sz = (int64_t)len + (len & 1);
                if (id == USER_TAG || id == USER_TAG_2) {
                    size_t want = sz < (int64_t)sizeof buf ? (size_t)sz : sizeof buf;
                    size_t got = fread(buf, 1, want, fp);
                    if (got >= QV_FSH_SIZE) {
                        memcpy(h.raw, buf, QV_FSH_SIZE);
                        if ((int)h.v_ch_id_l() == ch) {
                            printf("[%s:%d] data chunk of %u bytes: fps %u\n", kSrc, __LINE__, len, h.fps());
                            if (res)
                                *res = (int)h.v_res();
                            fclose(fp);
                            return (int)h.fps();
                        }
                    }
                    if (got < want || fseeko(fp, sz - (int64_t)got, SEEK_CUR) != 0)
                        break;
                } else if (fseeko(fp, sz, SEEK_CUR) != 0) {
                    break;
                }
            }
        }
        printf("[%s:%d] video:: end of play_file. ftell=%ld\n", kSrc, __LINE__, (long)ftello(fp));
        fclose(fp);
        return -1;
    }
    QV_SFH sfh;
    if (fread(&sfh, 1, sizeof sfh, fp) != sizeof sfh) {
        printf(">>>>> [%s:%d] read SFH failed:%d\n", kSrc, __LINE__, 0);
        fclose(fp);
        return -1;
    }
    int64_t pos = QV_SFH_SIZE;
    while (pos < sfh.ifi_offset) {
        size_t got = fread(h.raw, 1, QV_FSH_SIZE, fp);
        if (got != QV_FSH_SIZE) {
            printf(">>>>> [%s:%d] read FSH failed:%d\n", kSrc, __LINE__, (int)got);
            break;
        }
        if ((int)h.v_ch_id_l() == ch && h.v_length() != 0) {
            fclose(fp);
            return (int)h.fps();
        }
        int64_t skip = (int64_t)h.v_length() + h.a_length();
        if (fseeko(fp, skip, SEEK_CUR) != 0)
            break;
        pos += QV_FSH_SIZE + skip;
    }
    fclose(fp);
    return 0;
}

void decoding_fps_sync(const char *path)
{
    tagPLAYMAN *m = pm();
    if (!m)
        return;
    if (m->file_type == PLAY_FILETYPE_AVI) {
        if (m->channel_count.load() >= 2) {
            front_sync_fps = get_fps_of_decoderfile(path, 0, &s_front_resolution);
            rear_sync_fps = get_fps_of_decoderfile(path, 1, &s_rear_resolution);
            printf("......... [%s:%d] avi, front fps:%d, rear fps:%d ........\n", kSrc, __LINE__,
                   front_sync_fps.load(), rear_sync_fps.load());
            if (front_sync_fps != old_front_sync_fps || rear_sync_fps != old_rear_sync_fps)
                hal_display_decoder_sync_fps(m->curr_ch.load() == 1 ? rear_sync_fps.load() : front_sync_fps.load());
        } else {
            front_sync_fps = get_fps_of_decoderfile(path, 0, &s_front_resolution);
            printf("......... [%s:%d] avi, front fps:%d ........\n", kSrc, __LINE__, front_sync_fps.load());
            if (front_sync_fps != old_front_sync_fps)
                hal_display_decoder_sync_fps(front_sync_fps.load());
        }
    } else if (old_front_sync_fps != front_sync_fps || old_rear_sync_fps != rear_sync_fps) {
        front_sync_fps = get_fps_of_decoderfile(path, 0, nullptr);
        rear_sync_fps = get_fps_of_decoderfile(path, 1, nullptr);
        printf("......... [%s:%d] avi, front fps:%d, rear fps:%d ........\n", kSrc, __LINE__, front_sync_fps.load(),
               rear_sync_fps.load());
        hal_display_decoder_sync_fps(m->curr_ch.load() == 1 ? rear_sync_fps.load() : front_sync_fps.load());
    }
    old_front_sync_fps = front_sync_fps;
    old_rear_sync_fps = rear_sync_fps;
}

// ------------------------------------------------------------ opening

int AVIOpenStreamFileVideo(const char *path, int ch)
{
    tagPLAYMAN *m = pm();
    if (!path || !m)
        return -2;
    printf(" try. open video streamfile : %s\n", path);
    FILE *fp = open_play_stream(path);
    if (!fp) {
        printf("error \n");
        return -2;
    }
    struct stat st;
    if (fstat(fileno(fp), &st) != 0)
        st.st_size = 0;
    printf(" file size is %d byte : %s\n", (int)st.st_size, path);
    if (st.st_size == 0) {
        fclose(fp);
        return -2;
    }
    // Prepared apart and published when it stands at the first chunk, so
    // that no reader reads it half-opened.
    AVFormatContext ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.fpv = fp;
    av_register_all();
    if (av_open_input_file(&ctx) != 0) {
        printf("can't detect file format \n");
        fclose(fp);
        return -2;
    }
    printf("find file format \n");
    printf("fmt address : %#X \n", (unsigned)(uintptr_t)ctx.iformat);
    // A header without its 'movi' list (a file cut inside it) has nothing to play.
    if (av_read_header_file(&ctx) < 0 || static_cast<AVIStream *>(ctx.filecontain)->moviList == 0) {
        free(ctx.filecontain);
        ctx.filecontain = nullptr;
        printf("incorrect header format\n");
        fclose(fp);
        return -2;
    }
    // The key-frame index: the count first, so no reader sees a freed list.
    s_avi_index_data.n_idx = 0;
    free(s_avi_index_data.p_keyf_idx);
    s_avi_index_data.p_keyf_idx = nullptr;
    int count = 0;
    s_avi_index_data.p_keyf_idx = KEVO_AVI_get_keyframe_index(path, &count);
    s_avi_index_data.n_idx = s_avi_index_data.p_keyf_idx ? count : 0;

    if (m->p_avi_t) {
        KEVO_AVI_close(m->p_avi_t);
        m->p_avi_t = nullptr;
    }
    m->p_avi_t = KEVO_AVI_open_input_file(path, 0, 0);
    if (avi2_t *a = m->p_avi_t) {
        m->channel_count = 0;
        if (((uint16_t)a->width != m->v_size[0].w && (uint16_t)a->height != m->v_size[0].h) ||
            ((uint16_t)a->ch2_width != m->v_size[1].w && (uint16_t)a->ch2_height != m->v_size[1].h)) {
            printf("change Resolution .....\n");
            pb_decoder_clear_buffer(1500);
        }
        m->v_size[0] = {(uint16_t)a->width, (uint16_t)a->height};
        m->v_size[1] = {(uint16_t)a->ch2_width, (uint16_t)a->ch2_height};
        int n = 0;
        for (auto &v : m->v_size)
            if (v.w && v.h)
                n++;
        m->channel_count = n;
        if (n == 1) {
            m->curr_ch = 0;
            s_curr_ch = 0;
        }
        printf("0 ch [%d:%d], 1 ch [%d:%d], stream count=%d\n", m->v_size[0].w, m->v_size[0].h, m->v_size[1].w,
               m->v_size[1].h, n);
        VIDEO_TAG_CH1 = make_tag(a->video_strn, "dc");
        VIDEO_TAG_CH2 = make_tag(a->ch2_video_strn, "dc");
        AUDIO_TAG = make_tag(a->audio_strn, "wb");
        USER_TAG = make_tag(a->user_strn, "tx");
        USER_TAG_2 = make_tag(4, "tx");
    }
    ctx.pos = ftello(fp);
    auto *avi = static_cast<AVIStream *>(ctx.filecontain);
    send_ui_player_msg(MSG_UI_PLAYER_TOTFRAME, (int)avi->mainHeader.dwTotalFrames);
    for (int i = 0; i < m->channel_count.load() && i < 2 && i < avi->nbStreams; i++) {
        const AVIStreamHeader &h = avi->streamHeader[i];
        g_video_start[i] = (float)h.dwStart;
        g_scale[i] = (float)h.dwScale;
        g_rate[i] = (float)h.dwRate;
        g_frame_msec[i] = (float)h.dwScale / (float)h.dwRate * 1000.0f;
        printf("channel : %d, g_video_start : %f, g_scale : %f, g_rate : %f, g_frame_msec : %f, totalframe : %ld\n",
               i, g_video_start[i], g_scale[i], g_rate[i], g_frame_msec[i], (long)h.dwLength);
    }
    if (fseeko(fp, avi->moviList + 4, SEEK_SET) != 0)
        printf("+++++++++++++++++++++++++++++\n");
    free(ctx.filecontain);
    ctx.filecontain = nullptr;
    pthread_mutex_lock(&s_stream_mu);
    avContext[ch].iformat = ctx.iformat;
    avContext[ch].formatType = ctx.formatType;
    avContext[ch].pos = ctx.pos;
    set_vfp(ch, fp);
    pthread_mutex_unlock(&s_stream_mu);
    return 0;
}

int AVIOpenStreamFileAudio(const char *path, int ch)
{
    if (!path)
        return -2;
    printf("try. open audio streamfile : %s\n", path);
    FILE *fp = open_play_stream(path);
    if (!fp) {
        printf("error \n");
        return -2;
    }
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || st.st_size == 0) {
        fclose(fp);
        return -2;
    }
    FILE *video = vfp(ch);
    if (!video) {
        fclose(fp);
        return -2;
    }
    fseeko(fp, ftello(video), SEEK_SET);
    pthread_mutex_lock(&s_stream_mu);
    set_afp(ch, fp);
    pthread_mutex_unlock(&s_stream_mu);
    return 0;
}

int open_avs(const char *path, int ch, bool video)
{
    int fd = AVSOpenStreamFile(path);
    if (fd < 0)
        return fd;
    QV_PLAY_FILE &f = s_play_file[ch];
    printf(video ? " Success. Open AVS Video Stream File : %s, fdv=%d\n" : " Success. Open AVS Audio Stream File : %s, fda=%d\n",
           path, fd);
    lseek(fd, 0, SEEK_SET);
    QV_SFH sfh;
    memset(&sfh, 0, sizeof sfh);
    ssize_t n = board_read(fd, &sfh, sizeof sfh);
    if (n != (ssize_t)sizeof sfh) {
        board_close(fd);
        return -1;
    }
    pthread_mutex_lock(&s_stream_mu);
    if (video) {
        f.sfh = sfh;
        set_vfd(ch, fd);
    } else {
        set_afd(ch, fd);
    }
    pthread_mutex_unlock(&s_stream_mu);
    printf(video ? " Success. Open Stream File : fdv=%d, getpos=%lld\n" : " Success. Open Stream File : fda=%d, getpos=%lld\n",
           fd, (long long)lseek(fd, 0, SEEK_CUR));
    return fd;
}

int report_open(int r, bool video)
{
    if (r == -1)
        printf("pb_open_stream_file FAIL!!! : %s\n", "");
    else if (r == -2)
        printf(video ? "VIDEO file size is zero. retry open to prev file\n"
                     : "AUDIO file size is zero. retry open to prev file\n");
    return r;
}

int InitPlay(const char *path, int ch)
{
    tagPLAYMAN *m = pm();
    if (!path || !m)
        return -1;
    m->find_i[0] = 0;
    m->find_i[1] = 0;
    if (m->file_type == PLAY_FILETYPE_AVI) {
        int r = AVIOpenStreamFileVideo(path, ch);
        if (r < 0)
            return report_open(r, true);
        printf(" Success. Open AVI Video Stream File : %s, ret=%d\n", path, r);
        printf(" AVI OPEN : AUDIO ***************************\n");
        r = AVIOpenStreamFileAudio(path, ch);
        if (r < 0)
            return report_open(r, false);
        printf(" Success. Open AVI Audio Stream File : %s, ret=%d\n", path, r);
        return 0;
    }
    int r = open_avs(path, ch, true);
    if (r < 0)
        return report_open(r, true);
    printf(" AVS OPEN : AUDIO ***************************\n");
    r = open_avs(path, ch, false);
    if (r < 0)
        return report_open(r, false);
    return 0;
}

void close_playback_files()
{
    close_video_streams();
    close_audio_streams();
    release_avi_handle_and_index();
}

// ------------------------------------------------------------ threads

void *ThreadProcPlayback(void *)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, __func__, thread_id());
    tagPLAYMAN *m = pm();
    while (m && m->loop_continue.load() == 1) {
        int st = m->pb_state.load();
        if (st == PB_STOP)
            break;
        if (st == PB_PAUSE) {
            sleep_ms(100);
        } else if (!is_open_video_file(0) && !is_open_audio_file(0)) {
            s_read_audio_pause = 1;
            s_read_video_pause = 1;
        }
        sleep_ms(100);
    }
    return nullptr;
}

void PlaybackDeinit()
{
    tagPLAYMAN *m = pm();
    if (!m)
        return;
    close_playback_files();
    m->is_pb_mode = 0;
    qva_malloc_free(m->pb_buf_v, QV_SRC_FILE, __LINE__);
    m->pb_buf_v = nullptr;
    qva_malloc_free(m->pb_buf_a, QV_SRC_FILE, __LINE__);
    m->pb_buf_a = nullptr;
    s_playman = nullptr;
    m->~tagPLAYMAN();
    qva_malloc_free(m, QV_SRC_FILE, __LINE__);
    printf(" ok. end of decoding\n");
}

int playFirstFile(const char *name)
{
    CfgLock();
    int bavi = GetConfigRunTime()->RecMan.bAVI;
    CfgUnlock();
    printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> 1:decoder start :: LOCK <<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    pthread_mutex_lock(&g_mutex_dec_process);
    SYSTEM_RUN("echo 1 > /proc/sys/vm/drop_caches");
    void *mem = qva_malloc_alloc(sizeof(tagPLAYMAN), QV_SRC_FILE, __LINE__);
    tagPLAYMAN *m = new (mem) tagPLAYMAN();
    s_avi_index_data.n_idx = 0;
    free(s_avi_index_data.p_keyf_idx);
    s_avi_index_data.p_keyf_idx = nullptr;
    m->file_type = bavi ? PLAY_FILETYPE_AVI : PLAY_FILETYPE_AVS;
    zero_play_files();
    memset(avContext, 0, sizeof avContext);
    m->file_count = 1;
    m->find_i[0] = 0;
    m->find_i[1] = 0;
    s_video_loop_pause_flag = 0;
    s_audio_loop_pause_flag = 0;
    s_playman = m;
    if (InitPlay(name, 0) != 0) {
        // Nothing to play: no playback is started.
        printf("[%s:%d] cannot play %s\n", kSrc, __LINE__, name);
        PlaybackDeinit();
        pthread_mutex_unlock(&g_mutex_dec_process);
        send_ui_player_msg(MSG_UI_PLAYER_QUIT, 0);
        return 0;
    }
    printf(" open playfile : %s \n", name);
    decoding_fps_sync(name);
    send_ui_player_msg(MSG_UI_PLAYER_FPS, front_sync_fps.load());
    hal_display_select_mode(1);
    hal_decoder_set_start();
    hal_decoder_clear_buffer();
    hal_display_enable_mux(1);
    s_read_audio_pause = 0;
    s_read_video_pause = 0;
    m->is_pb_mode = 1;
    m->loop_continue = 1;
    // The readers exist before this returns, so that a stop right after
    // the start finds them to join.
    m->pb_state = PB_PLAY;
    m->is_begin = 0;
    m->is_end = 0;
    int r = pthread_create(&m->audio_thr, nullptr, t_proc_playback_read_audio, nullptr);
    if (r == 0 && pthread_create(&m->video_thr, nullptr, t_proc_playback_read_video, nullptr) != 0) {
        r = -1;
        m->pb_state = PB_STOP;
        pthread_join(m->audio_thr, nullptr);
    }
    if (r == 0 && pthread_create(&m->pb_thread, nullptr, ThreadProcPlayback, nullptr) != 0) {
        r = -1;
        m->pb_state = PB_STOP;
        pthread_join(m->audio_thr, nullptr);
        pthread_join(m->video_thr, nullptr);
    }
    m->thr_id = r;
    m->threads_made = r == 0;
    pthread_mutex_unlock(&g_mutex_dec_process);
    printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> 1:decoder start :: UNLOCK[cnt:%d] <<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n",
           ++s_first_starts);
    hal_decoder_onoff_debug_message(0);
    return m->is_pb_mode.load();
}

int playOtherFile(const char *name)
{
    SetPlaybackState(PB_PAUSE);
    printf(" Try. pause to audio/video thread for goto prev file\n");
    do_run_video_reading();
    do_run_audio_reading();
    for (int waited = 0; !(s_read_audio_pause.load() == 1 && s_read_video_pause.load() == 1); waited += 100) {
        if (waited >= kSwitchWaitMs) {
            printf("[%s:%d] readers did not pause\n", kSrc, __LINE__);
            break;
        }
        sleep_ms(100);
    }
    printf(" Ok. pause to audio/video thread for goto prev file\n");
    close_playback_files();
    g_file_status = 1;
    int r = InitPlay(name, 0);
    if (r != 0) {
        // Nothing to play: the playback ends (and says so).
        printf("[%s:%d] cannot play %s\n", kSrc, __LINE__, name);
        apo_pb_action_stop();
        return r;
    }
    printf(" open playfile : %s \n", name);
    decoding_fps_sync(name);
    send_ui_player_msg(MSG_UI_PLAYER_FPS, front_sync_fps.load());
    SetPlaybackState(PB_PLAY);
    return r;
}

int get_avi_offset_by_idx_percent(int percent, int ch)
{
    if (!pm())
        return -1;
    int n = s_avi_index_data.n_idx.load();
    const avi_idx_entry_t *idx = s_avi_index_data.p_keyf_idx;
    if (!idx || n <= 0)
        return -1;
    long start = (long)percent * n / 100;
    if (start >= n)
        return -1;
    uint32_t want = ch == 0 ? VIDEO_TAG_CH1 : VIDEO_TAG_CH2;
    for (long i = start; i < n; i++) {
        uint32_t tag;
        memcpy(&tag, idx[i].tag, 4);
        if (tag == want && idx[i].flags != 0)
            return (int)idx[i].offset;
    }
    return -1;
}

}  // namespace

// ------------------------------------------------------------ shared helpers

void sleep_ms(unsigned ms) { board_usleep((unsigned long)ms * 1000ul); }

long thread_id() { return (long)syscall(SYS_gettid); }

int playback_state()
{
    tagPLAYMAN *m = pm();
    return m ? m->pb_state.load() : -1;
}

void send_ui_player_msg(int id, int value)
{
    QV_MESSAGE msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_type = MSG_TYPE_UI;
    msg.msg_id = id;
    msg.iValue = value;
    if (SystemMsgQueueSend(&msg) == -1)
        printf("%s:%d::msgsnd error : \n", kSrc, __LINE__);
}

FILE *open_play_stream(const char *path)
{
    int fd = board_open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        board_close(fd);
        return nullptr;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE *fp = fdopen(fd, "rb");
    if (!fp)
        board_close(fd);
    return fp;
}

int is_open_video_file(int i)
{
    tagPLAYMAN *m = pm();
    if (!m)
        return 0;
    return m->file_type == PLAY_FILETYPE_AVI ? vfp(i) != nullptr : vfd(i) >= 0;
}

int is_open_audio_file(int i)
{
    tagPLAYMAN *m = pm();
    if (!m)
        return 0;
    return m->file_type == PLAY_FILETYPE_AVI ? afp(i) != nullptr : afd(i) >= 0;
}

void close_video_streams()
{
    pthread_mutex_lock(&s_stream_mu);
    for (int i = 0; i < 2; i++) {
        if (vfp(i)) {
            fclose(vfp(i));
            set_vfp(i, nullptr);
            printf("%s: %d close\n", "fpv", i);
        }
        if (vfd(i) >= 0) {
            board_close(vfd(i));
            set_vfd(i, -1);
        }
    }
    pthread_mutex_unlock(&s_stream_mu);
}

void close_audio_streams()
{
    pthread_mutex_lock(&s_stream_mu);
    for (int i = 0; i < 2; i++) {
        if (afp(i)) {
            fclose(afp(i));
            set_afp(i, nullptr);
            printf("%s: %d close\n", "fpa", i);
        }
        if (afd(i) >= 0) {
            board_close(afd(i));
            set_afd(i, -1);
        }
    }
    pthread_mutex_unlock(&s_stream_mu);
}

void release_avi_handle_and_index()
{
    tagPLAYMAN *m = pm();
    if (m && m->p_avi_t) {
        KEVO_AVI_close(m->p_avi_t);
        m->p_avi_t = nullptr;
    }
    s_avi_index_data.n_idx = 0;
    free(s_avi_index_data.p_keyf_idx);
    s_avi_index_data.p_keyf_idx = nullptr;
}

void decoding_fps_sync_channel(int ch)
{
    hal_display_decoder_sync_fps(ch == 1 ? rear_sync_fps.load() : front_sync_fps.load());
}

// ------------------------------------------------------------ park and resume

namespace {

void park(QV_CONDMUTEX &cm, std::atomic<int> &parked, std::atomic<int> &resume, const char *already,
          const char *woke)
{
    if (parked.load()) {
        printf("%s", already);
        return;
    }
    pthread_mutex_lock(&cm.mutex);
    resume = 0;
    parked = 1;
    // The wait loops on its flag and re-reads the state: a stop ends it.
    while (!resume.load() && playback_state() != PB_STOP) {
        struct timespec dl;
        board_clock_gettime(CLOCK_MONOTONIC, &dl);
        dl.tv_nsec += 100 * 1000000L;
        if (dl.tv_nsec >= 1000000000L) {
            dl.tv_sec++;
            dl.tv_nsec -= 1000000000L;
        }
        board_cond_timedwait(&cm.cond, &cm.mutex, &dl);
    }
    parked = 0;
    printf("%s", woke);
    pthread_mutex_unlock(&cm.mutex);
}

void unpark(QV_CONDMUTEX &cm, std::atomic<int> &parked, std::atomic<int> &resume, const char *not_parked)
{
    if (!parked.load()) {
        printf("%s", not_parked);
        return;
    }
    pthread_mutex_lock(&cm.mutex);
    resume = 1;
    pthread_cond_signal(&cm.cond);
    pthread_mutex_unlock(&cm.mutex);
}

bool wait_parked(std::atomic<int> &request, std::atomic<int> &parked, const char *done)
{
    request = 1;
    int waited = 0;
    while (!parked.load() && waited < kParkWaitMs && playback_state() != PB_STOP) {
        sleep_ms(10);
        waited += 10;
    }
    bool ok = parked.load() != 0;
    if (ok)
        printf("%s", done);
    else
        printf("[%s:%d] reader did not park\n", kSrc, __LINE__);
    request = 0;
    return ok;
}

}  // namespace

void do_pause_video_reading()
{
    park(s_condmutex_video, s_video_loop_pause, s_resume_video, " aleady read video thread is pause\n",
         "video file is WAKEUP\n");
}
void do_pause_audio_reading()
{
    park(s_condmutex_audio, s_audio_loop_pause, s_resume_audio, " aleady read audio thread is pause\n",
         "audio file is WAKEUP\n");
}
void do_run_video_reading()
{
    unpark(s_condmutex_video, s_video_loop_pause, s_resume_video, " read video thread is not pause\n");
}
void do_run_audio_reading()
{
    unpark(s_condmutex_audio, s_audio_loop_pause, s_resume_audio, " read audio thread is not pause\n");
}
bool wait_until_video_read_loop_pause()
{
    return wait_parked(s_video_loop_pause_flag, s_video_loop_pause, "video file is PAUSE\n");
}
bool wait_until_audio_read_loop_pause()
{
    return wait_parked(s_audio_loop_pause_flag, s_audio_loop_pause, "audio file is PAUSE\n");
}

void do_reset_audio_file_offset()
{
    tagPLAYMAN *m = pm();
    if (!m)
        return;
    int64_t at = s_video_playfile_offset.load();
    if (m->file_type == PLAY_FILETYPE_AVI) {
        if (vfp(0) && afp(0))
            fseeko(afp(0), at, SEEK_SET);
    } else if (vfd(0) >= 0 && afd(0) != -1) {
        lseek(afd(0), at, SEEK_SET);
    }
}

}  // namespace pb

using namespace pb;

extern "C" int init_playback_manager(void)
{
    for (QV_CONDMUTEX *cm : {&s_condmutex_video, &s_condmutex_audio}) {
        pthread_mutex_init(&cm->mutex, nullptr);
        pthread_cond_init(&cm->cond, nullptr);
        cm->flag = 0;
    }
    zero_play_files();
    return 0;
}

extern "C" int playFile(const char *name)
{
    if (!play_path_allowed(name)) {
        printf("[%s:%d] play request refused\n", kSrc, __LINE__);
        send_ui_player_msg(MSG_UI_PLAYER_QUIT, 0);
        return 0;
    }
    if (pm())
        playOtherFile(name);
    else
        playFirstFile(name);
    return 0;
}

extern "C" int GetPlaybackState(void) { return playback_state(); }

extern "C" int SetPlaybackState(int state)
{
    if ((unsigned)state > PB_PAUSE) {
        printf(" Invalid play state value : %d\n", state);
        return 0;
    }
    tagPLAYMAN *m = pm();
    if (!m) {
        printf(" Not yet inited the play manager\n");
        return 0;
    }
    // A stop is final.
    int cur = m->pb_state.load();
    do {
        if (cur == PB_STOP)
            return 0;
    } while (!m->pb_state.compare_exchange_weak(cur, state));
    if (state == PB_PLAY) {
        m->is_begin = 0;
        m->is_end = 0;
    }
    return 1;
}

extern "C" int apo_pb_action_channel_switching(void)
{
    tagPLAYMAN *m = pm();
    if (!m || m->pb_state.load() != PB_PLAY || g_change_ch.load() != 0)
        return -1;
    int n = m->channel_count.load();
    if (m->file_type == PLAY_FILETYPE_AVI) {
        if (n <= 1)
            return -1;
        int c = m->curr_ch.load() + 1;
        if (c >= n)
            c = 0;
        m->find_i[c] = 0;
        m->curr_ch = c;
        return 0;
    }
    if (n != 2)
        return -1;
    int c = m->curr_ch.load() > 1 ? 0 : 1 - m->curr_ch.load();
    m->find_i[c] = 0;
    m->curr_ch = c;
    return 0;
}

extern "C" int apo_pb_action_stop(void)
{
    if (tagPLAYMAN *m = pm()) {
        pthread_mutex_lock(&g_mutex_dec_process);
        printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> 2:decoder stop :: LOCK <<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n");
        m->pb_state = PB_STOP;
        m->loop_continue = 0;
        m->curr_ch = 0;
        s_curr_ch = 0;
        front_sync_fps = -1;
        rear_sync_fps = -1;
        old_front_sync_fps = 0;
        old_rear_sync_fps = 0;
        g_file_status = 0;
        do_run_video_reading();
        do_run_audio_reading();
        if (m->threads_made) {
            pthread_join(m->video_thr, nullptr);
            pthread_join(m->audio_thr, nullptr);
            pthread_join(m->pb_thread, nullptr);
        }
        hal_display_enable_mux(0);
        hal_decoder_set_stop();
        pb_decoder_clear_buffer(0);
        PlaybackDeinit();
        pthread_mutex_unlock(&g_mutex_dec_process);
        printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> 2:decoder stop :: UNLOCK <<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    }
    send_ui_player_msg(MSG_UI_PLAYER_QUIT, 0);
    return 1;
}

extern "C" int pb_get_read_percent(void)
{
    if (pthread_mutex_trylock(&g_mutex_dec_process) != 0)
        return -1;
    int result = -1;
    if (tagPLAYMAN *m = pm()) {
        pthread_mutex_lock(&s_stream_mu);
        int fd = -1;
        if (m->file_type == PLAY_FILETYPE_AVI)
            fd = vfp(0) ? fileno(vfp(0)) : -1;
        else
            fd = vfd(0);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
            off_t at = lseek(fd, 0, SEEK_CUR);
            if (at >= 0)
                result = (int)((float)at / (float)st.st_size * 100.0f);
        }
        pthread_mutex_unlock(&s_stream_mu);
    }
    pthread_mutex_unlock(&g_mutex_dec_process);
    return result;
}

extern "C" int pb_streamfile_move_to_percent(int percent)
{
    if (percent < 2 || percent > 98)
        return -1;
    tagPLAYMAN *m = pm();
    if (!m)
        return -1;
    if (m->file_type != PLAY_FILETYPE_AVI)
        return -1;
    FILE *fp = vfp(0);
    if (!fp) {
        printf(" AVI Video playfile is NULL\n");
        return -1;
    }
    int fd = fileno(fp);
    struct stat st;
    if (fd < 0) {
        printf("ERROR. video fd=%d\n", fd);
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        printf("ERROR. fstat : %s\n", strerror(errno));
        return -1;
    }
    wait_until_video_read_loop_pause();
    wait_until_audio_read_loop_pause();
    // The video reader may have met the end of the file meanwhile.
    fp = vfp(0);
    int result = -1;
    if (fp) {
        off_t old = ftello(fp);
        int target = get_avi_offset_by_idx_percent(percent, m->curr_ch.load());
        if (target == -1) {
            printf("file_offset : %d\n", target);
        } else {
            printf("file_size=%d, file_offset=%d, percent=%d\n", 0, target, percent);
            if (fseeko(fp, (off_t)(uint32_t)target, SEEK_SET) != 0) {
                printf("Error. old offset=%d, change file offset %d : %s\n", (int)old, target, strerror(errno));
                fseeko(fp, old, SEEK_SET);
            }
            result = 0;
        }
    }
    m->find_i[0] = 0;
    m->find_i[1] = 0;
    do_run_video_reading();
    return result;
}
