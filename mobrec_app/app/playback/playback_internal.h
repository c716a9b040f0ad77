// playback_internal.h - the play manager's state, shared by the manager
// (control loop thread, supervisor) and the two reader threads.
//
// Words that more than one thread reads or writes are atomics; the park
// hand-shake of each reader has its own mutex and condition.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "avilib.h"
#include "playback_aviutil.h"
#include "playback_file.h"
#include "playback_format.h"
#include "playback_manager.h"

#define PB_STREAM_BUFFER_SIZE 524288

struct QV_SIZE {
    uint16_t w, h;
};

struct tagPB_STREAM {
    struct {
        int32_t size;
        int32_t playmode;
    } status;   // not used
    unsigned char stream_buffer[PB_STREAM_BUFFER_SIZE];
};

struct tagPLAYMAN {
    int thr_id;
    int codec_type, status;   // not used
    std::atomic<int> is_pb_mode;
    std::atomic<int> pb_state;
    int play_osd_fd, curr_idx;   // not used
    int file_type;
    std::atomic<int> curr_ch;
    int file_count;
    std::atomic<int> channel_count;
    int channel_mode;   // not used
    std::atomic<int> find_i[2];
    QV_SIZE v_size[2];
    std::atomic<int> loop_continue;
    pthread_t pb_thread, video_thr, audio_thr;
    bool threads_made;
    tagPB_STREAM *pb_buf_v, *pb_buf_a;
    std::atomic<int> is_end, is_begin;
    avi2_t *p_avi_t;
};

struct QV_PLAY_FILE {
    char path[256];    // not filled
    int fdv;           // stream-file descriptor for video, -1 when closed
    int fda;           // for audio
    int f_id;          // not used
    QV_SFH sfh;
};

struct QV_CONDMUTEX {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int flag;   // not used
};

struct avi_index_data {
    avi_idx_entry_t *p_keyf_idx;
    std::atomic<int> n_idx;
};

namespace pb {

extern std::atomic<tagPLAYMAN *> s_playman;
extern QV_PLAY_FILE s_play_file[2];
extern AVFormatContext avContext[2];
extern avi_index_data s_avi_index_data;

// Chunk ids of the open AVI file (four characters, first in the low byte).
extern uint32_t VIDEO_TAG_CH1, VIDEO_TAG_CH2, AUDIO_TAG, USER_TAG, USER_TAG_2;

// Per channel timing values of the open AVI file.
extern float g_video_start[2], g_scale[2], g_rate[2], g_frame_msec[2];
extern std::atomic<int> front_sync_fps, rear_sync_fps;
extern std::atomic<int> g_resolution_flag, g_audio_status, g_file_status, g_change_ch, s_curr_ch;
extern std::atomic<int64_t> s_video_playfile_offset;

// Pause flags: 1 while a reader is not reading; the loop-pause request of a
// seek; 1 while the reader is parked.
extern std::atomic<int> s_read_video_pause, s_read_audio_pause;
extern std::atomic<int> s_video_loop_pause_flag, s_audio_loop_pause_flag;
extern std::atomic<int> s_video_loop_pause, s_audio_loop_pause;
extern QV_CONDMUTEX s_condmutex_video, s_condmutex_audio;

// The pacing rules: the re-synchronisation delay after n frames dropped
// before a key frame (*name: the case, or NULL), and the start delay of a
// frame of channel ch (the start values used are set to -1), in ms.
float resync_delay_ms(int shown, float n, const float frame_msec[2], int flag, const char **name);
float start_delay_ms(int ch, int channel_count, float start[2], const float frame_msec[2]);

// The reader threads' bodies.
void *t_proc_playback_read_video(void *);
void *t_proc_playback_read_audio(void *);

// Park and resume.
void do_pause_video_reading();
void do_pause_audio_reading();
void do_run_video_reading();
void do_run_audio_reading();
// Asks the reader to park and waits until it has (bounded): true when parked.
bool wait_until_video_read_loop_pause();
bool wait_until_audio_read_loop_pause();
void do_reset_audio_file_offset();

int is_open_video_file(int i);
int is_open_audio_file(int i);
void close_video_streams();
void close_audio_streams();
void release_avi_handle_and_index();
void send_ui_player_msg(int id, int value);
int playback_state();
void sleep_ms(unsigned ms);
long thread_id();
void decoding_fps_sync_channel(int ch);

// The play files' streams and descriptors, read by every playback thread
// and opened or closed by the control loop's thread and the readers.
inline FILE *vfp(int i) { return __atomic_load_n(&avContext[i].fpv, __ATOMIC_ACQUIRE); }
inline FILE *afp(int i) { return __atomic_load_n(&avContext[i].fpa, __ATOMIC_ACQUIRE); }
inline void set_vfp(int i, FILE *f) { __atomic_store_n(&avContext[i].fpv, f, __ATOMIC_RELEASE); }
inline void set_afp(int i, FILE *f) { __atomic_store_n(&avContext[i].fpa, f, __ATOMIC_RELEASE); }
inline int vfd(int i) { return __atomic_load_n(&s_play_file[i].fdv, __ATOMIC_ACQUIRE); }
inline int afd(int i) { return __atomic_load_n(&s_play_file[i].fda, __ATOMIC_ACQUIRE); }
inline void set_vfd(int i, int fd) { __atomic_store_n(&s_play_file[i].fdv, fd, __ATOMIC_RELEASE); }
inline void set_afd(int i, int fd) { __atomic_store_n(&s_play_file[i].fda, fd, __ATOMIC_RELEASE); }

// The stdio stream of a play file: opened non-blocking, regular files only.
FILE *open_play_stream(const char *path);

}  // namespace pb
