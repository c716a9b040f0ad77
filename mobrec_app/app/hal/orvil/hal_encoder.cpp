// The hardware layer over the VPU encoder and its manager.
#include "hal_encoder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"

// Drives the VPU encoder through one shared state block, s_enc, which holds both descriptors and
// the channel block handed to the driver. hal_encoder_init comes first: it opens the devices, sets
// the video mode, builds the channel block from the caller's table and sends it. Start, stop and
// reset then pass that same block again. Requests sent through enc_request take turns on this
// mutex, while the queue wait and the clock requests go without it. Start and stop open closed
// devices themselves; the other requests are refused until the encoder is open.
pthread_mutex_t g_mutex_enc_ioctl = PTHREAD_MUTEX_INITIALIZER;

namespace {

const char *const kSrc = "hal_encoder.c";
const char *const kMgrPath = "/dev/vpu_mgr";
const char *const kEncPath = "/dev/vpu_enc";

// The descriptors start at -1 rather than 0, since 0 is a valid descriptor and the open checks
// test for values below zero.
HAL_TRS_ENCODER s_enc = {-1, -1, -1, -1, -1, nullptr};

void real_sleep_ms(unsigned int ms) { board_usleep(ms * 1000u); }
void (*s_sleep_ms)(unsigned int) = real_sleep_ms;

// A request on the encoder descriptor, serialised with the audio hand-over.
int enc_request(unsigned long request, void *arg)
{
    // The lock is held for the whole ioctl, so an audio hand-over that arrives meanwhile fails its
    // trylock and is retried by its caller.
    pthread_mutex_lock(&g_mutex_enc_ioctl);
    int r = board_ioctl(s_enc.enc_fd, request, arg);
    pthread_mutex_unlock(&g_mutex_enc_ioctl);
    return r;
}

// Only the picture size varies between calls; bit rate and frame rate are fixed. The callers
// ignore the result, so a refused clock setting does not stop the encoder from being opened.
int set_clock(unsigned int width, unsigned int height)
{
    CONTENTS_INFO info;
    memset(&info, 0, sizeof info);
    info.type = VPU_ENC;
    info.width = width;
    info.height = height;
    info.bitrate = 98304;   // 0x18000
    info.framerate = 30;
    info.isSWCodec = 0;
    return board_ioctl(s_enc.vpu_mgr_fd, VPU_SET_CLK, &info);
}

void report_open_failure(const char *path)
{
    char msg[64];
    snprintf(msg, sizeof msg, "Open [%s] failed:", path);
    perror(msg);
}

// Opens what is not open yet (a failed open is tried again next time).
int open_devices()
{
    // The block comes first, so a return of 1 means that the block and both descriptors are all
    // present.
    if (!s_enc.enc) {
        s_enc.enc = static_cast<HAL_ENC_CH *>(calloc(1, sizeof(HAL_ENC_CH)));
        if (!s_enc.enc) {
            printf("[%s:%d] MALLOC FAIL\n", kSrc, __LINE__);
            return 0;
        }
    }
    if (s_enc.vpu_mgr_fd < 0) {
        int fd = board_open(kMgrPath, O_RDWR);
        if (fd < 0) {
            report_open_failure(kMgrPath);
            return 0;
        }
        // Stored only after a successful open. If the encoder device then fails, the manager stays
        // open and the next call carries on from there.
        s_enc.vpu_mgr_fd = fd;
        printf("[%s:%d] >>>>> encoder management open success fd=%d\n", kSrc, __LINE__, fd);
        set_clock(1920, 1080);
    }
    if (s_enc.enc_fd < 0) {
        int fd = board_open(kEncPath, O_RDWR);
        if (fd < 0) {
            report_open_failure(kEncPath);
            return 0;
        }
        s_enc.enc_fd = fd;
        printf("[%s:%d] >>>>> encoder open success fd=%d\n", kSrc, __LINE__, fd);
    }
    return 1;
}

bool enc_open() { return s_enc.enc_fd >= 0; }

// Channel record `index` of the block from record `src` of the table.
int get_default_encoder_parameter(int index, int src, const ENC_TEMP_PARAM *table, int enabled)
{
    // The sub-stream index grows with the caller's camera count, so both indexes are checked
    // before use. With four cameras the last sub-stream reads record 7, the highest one accepted.
    if (index < 0 || index >= VPU_ENC_CHANNEL_COUNT || src < 0 || src >= 8 || !s_enc.enc)
        return 0;
    const ENC_INFO &r = table->enc_info[src];
    cbx_enc_channel_param &c = s_enc.enc->enc_param[index];
    memset(&c, 0, sizeof c);
    c.channel = index;
    c.enabled = enabled;
    c.enc.enc_type = ENC_TYPE_H264;
    c.enc.frameRate = r.frameRate;
    c.enc.keyInterval = r.frameRate;   // one key frame per second of video
    c.enc.bitRate = r.bitRate;
    c.enc.init_quant = r.init_quant;
    c.enc.min_quant = r.min_quant;
    c.enc.max_quant = r.max_quant;
    c.enc.srcWidth = r.src.w;
    c.enc.srcHeight = r.src.h;
    // Both size pairs take the record's source size, so no scaling is requested here.
    c.enc.desWidth = r.src.w;
    c.enc.desHeight = r.src.h;
    return 1;
}

void print_channel(int i, const ENC_INFO &r)
{
    printf("\033[1;32m>>>>> app[%s:%d] enc[%d]: res:%dx%d, fps:%d, bitrate:%d, gop:%d, substream:%d, init_quant:%d, "
           "min_quant:%d, max_quant:%d <<<<<\n\33[0m",
           kSrc, __LINE__, i, r.src.w, r.src.h, r.frameRate, r.bitRate, r.frameRate, r.subStream, r.init_quant,
           r.min_quant, r.max_quant);
}

}  // namespace

int hal_encoder_init(int max_camera_channel, ENC_TEMP_PARAM *p_enc_temp_param)
{
    if (!p_enc_temp_param)
        return 0;
    if (!open_devices())
        return 0;
    // The first record decides the video mode for all channels; a value other than 0 or 1 becomes
    // 0.
    int mode = p_enc_temp_param->enc_info[0].isPal;
    if (mode != 0 && mode != 1)
        mode = 0;
    printf("[%s:%d] set video mode : %d\n", kSrc, __LINE__, mode);
    hal_encoder_set_video_mode(mode);

    // Clearing the block removes channels left by an earlier call with more cameras. Entries not
    // filled below stay zero and so are not enabled, although channel_cnt always gives the full
    // count.
    memset(s_enc.enc, 0, sizeof *s_enc.enc);
    s_enc.enc->channel_cnt = VPU_ENC_CHANNEL_COUNT;
    for (int i = 0; i < max_camera_channel; i++) {
        const ENC_INFO &main_rec = p_enc_temp_param->enc_info[i];
        print_channel(i, main_rec);
        if (!get_default_encoder_parameter(i, i, p_enc_temp_param, 1)) {
            printf("%s:%d:: get_default_encoder_parameter() fail.\n", kSrc, __LINE__);
            return 0;
        }
        // With two cameras the sub-streams are entries 2 and 3; with one camera, entry 1. A
        // sub-stream that is off is still filled in, with enabled set to 0.
        int sub = max_camera_channel + i;
        int sub_on = main_rec.subStream == 1;
        if (!get_default_encoder_parameter(sub, sub, p_enc_temp_param, sub_on)) {
            printf("%s:%d:: get_default_encoder_parameter() fail.\n", kSrc, __LINE__);
            return 0;
        }
        if (sub_on)
            print_channel(sub, p_enc_temp_param->enc_info[sub]);
    }
    if (enc_request(VPU_ENC_SET_PARAM, s_enc.enc) < 0) {
        printf("[%s:%d] >>>>> set encoder parameter failed\n", kSrc, __LINE__);
        return 0;
    }
    printf("HAL:: %s => OK\n", kSrc);
    return s_enc.enc_fd;
}

void hal_encoder_param_for_init(int max_camera_channel, const ENC_TEMP_PARAM *recorder_table, ENC_TEMP_PARAM *out)
{
    if (!recorder_table || !out)
        return;
    // Working on a copy lets out point to the same table as recorder_table.
    ENC_TEMP_PARAM t = *recorder_table;
    // With one camera, record 2 is copied to record 1. With two cameras, records 2 and 3 are
    // copied onto themselves.
    for (int i = 0; i < max_camera_channel && i < 2; i++)
        t.enc_info[max_camera_channel + i] = recorder_table->enc_info[2 + i];
    *out = t;
}

int hal_encoder_set_start(void)
{
    if (!open_devices())
        return 0;
    if (enc_request(VPU_ENC_START, s_enc.enc) < 0) {
        printf("[%s:%d] >>>>> start encoder failed\n", kSrc, __LINE__);
        return 0;
    }
    printf("[%s:%d] >>>>> Start Encoder\n", kSrc, __LINE__);
    return 1;
}

int hal_encoder_set_stop(void)
{
    if (!open_devices())
        return 0;
    if (enc_request(VPU_ENC_STOP, s_enc.enc) < 0) {
        printf("[%s:%d] >>>>> stop encoder failed\n", kSrc, __LINE__);
        return 0;
    }
    printf("[%s:%d] >>>>> stop Encoder\n", kSrc, __LINE__);
    return 1;
}

int hal_data_queue_reset(void)
{
    // The pause comes before the checks and outside the lock, so even a refused reset takes 200 ms
    // but does not hold up audio.
    s_sleep_ms(200);
    if (!enc_open() || !s_enc.enc || enc_request(VPU_ENC_RESET, s_enc.enc) < 0) {
        printf("[%s:%d] >>>>> reset encoder failed\n", kSrc, __LINE__);
        return 0;
    }
    printf("[%s:%d] >>>>> reset Encoder\n", kSrc, __LINE__);
    return 1;
}

void *hal_data_queue_mmap(int size, int fd)
{
    if (fd < 0 || size <= 0)
        return nullptr;
    void *p = board_mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // MAP_FAILED is not a null pointer, so it is converted here and callers need to test only for
    // null.
    return p == MAP_FAILED ? nullptr : p;
}

int hal_data_queue_unmmap(void *queue, int size)
{
    // Unmapping is refused once the encoder is closed, so unmap the queue before calling
    // hal_encoder_close_devices.
    if (!enc_open() || !queue || size <= 0)
        return -1;
    return board_munmap(queue, (size_t)size);
}

int hal_data_queue_wait(void)
{
    if (!enc_open()) {
        // Nothing to wait on: rest a little, so a reader does not spin.
        board_usleep(20 * 1000);
        return -1;
    }
    board_ioctl(s_enc.enc_fd, VPU_ENC_WAIT, nullptr);
    return 0;
}

int hal_encoder_set_vpu_clock(int mode)
{
    if (s_enc.vpu_mgr_fd < 0) {
        printf("[%s:%d] Not open vpu fd\n", kSrc, __LINE__);
        return 0;
    }
    // Mode 0 selects 1920x1080 and mode 1 selects 1280x1024; other modes send a size of 0x0.
    unsigned int w = 0, h = 0;
    if (mode == 0) {
        w = 1920;
        h = 1080;
    } else if (mode == 1) {
        w = 1280;
        h = 1024;
    }
    set_clock(w, h);
    printf("[%s:%d] set clock [%dx%d]\n", kSrc, __LINE__, (int)w, (int)h);
    return 0;
}

int hal_encoder_set_video_mode(int mode)
{
    if (!enc_open()) {
        printf("[%s:%d] open yet\n", kSrc, __LINE__);
        return 0;
    }
    int m = (mode == 0 || mode == 1) ? mode : 0;
    return enc_request(VPU_ENC_VIDEO_MODE, &m) < 0 ? 0 : 1;
}

int hal_encoder_change_info(encoder_change_param *param)
{
    if (!enc_open()) {
        printf("[%s:%d] open yet\n", kSrc, __LINE__);
        return 0;
    }
    if (!param)
        return 0;
    // The driver's answer is dropped, so 1 means that the request was sent, not that it was
    // accepted.
    enc_request(VPU_ENC_CHANGE_INFO, param);
    return 1;
}

int hal_encoder_onoff_debug_message(int mode)
{
    if (!enc_open()) {
        printf("[%s:%d] open yet\n", kSrc, __LINE__);
        return 0;
    }
    int m = mode;
    enc_request(VPU_ENC_DEBUG, &m);
    printf("[%s:%d][..... encoder debug message : %s .....\n", kSrc, __LINE__, mode == 1 ? "ON" : "OFF");
    return 1;
}

int hal_encoder_audio_transmit_to_device_driver(const void *packet)
{
    if (!enc_open()) {
        printf("[%s:%d] open yet\n", kSrc, __LINE__);
        return -1;
    }
    if (!packet)
        return -1;
    // Only tried: the caller retries a refused hand-over.
    if (pthread_mutex_trylock(&g_mutex_enc_ioctl) != 0)
        return -1;
    // Calls board_ioctl directly because the mutex is already held; enc_request would try to lock
    // it a second time and hang.
    int r = board_ioctl(s_enc.enc_fd, VPU_ENC_AUDIO_PUSH, const_cast<void *>(packet));
    pthread_mutex_unlock(&g_mutex_enc_ioctl);
    return r < 0 ? -1 : r;
}

int hal_encoder_audio_transmit_from_device_driver(void) { return -1; }

int hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(int size)
{
    if (!enc_open()) {
        printf("[%s:%d] open yet\n", kSrc, __LINE__);
        return 0;
    }
    int n = size;
    return enc_request(VPU_ENC_AUDIO_SIZE, &n);
}

// Leaves the devices open; hal_encoder_close_devices is what closes them.
int hal_encoder_deinit(void) { return 0; }

int hal_motion_init(mv_param_t *param)
{
    if (!enc_open() || !param)
        return 0;
    enc_request(VPU_ENC_MV_SET, param);
    return 1;
}

int hal_motion_set_start(void)
{
    if (!enc_open())
        return 0;
    enc_request(VPU_ENC_MV_START, nullptr);
    return 1;
}

int hal_motion_set_stop(void)
{
    if (!enc_open())
        return 0;
    enc_request(VPU_ENC_MV_STOP, nullptr);
    return 1;
}

int hal_motion_get_md(void)
{
    if (!enc_open())
        return 0;
    // Starts at 0, so a request that writes nothing back reads as no motion.
    int md = 0;
    enc_request(VPU_ENC_MV_GET, &md);
    return md;
}

int hal_motion_possible_to_run(void)
{
    // Tests only the block, which outlives the devices, so the answer stays 1 after
    // hal_encoder_close_devices.
    if (!s_enc.enc)
        return 0;
    printf("[%s:%d] ready to encoder\n", kSrc, __LINE__);
    return 1;
}

int hal_motion_deinit(void) { return 0; }

// Points at the live state, so the values seen through it change as devices open and close.
const HAL_TRS_ENCODER *hal_encoder_state(void) { return &s_enc; }

void hal_encoder_close_devices(void)
{
    // Waits for a running request or audio hand-over to finish, so the descriptor is not closed in
    // the middle of one.
    pthread_mutex_lock(&g_mutex_enc_ioctl);
    if (s_enc.enc_fd >= 0)
        board_close(s_enc.enc_fd);
    if (s_enc.vpu_mgr_fd >= 0)
        board_close(s_enc.vpu_mgr_fd);
    s_enc.enc_fd = -1;
    s_enc.vpu_mgr_fd = -1;
    pthread_mutex_unlock(&g_mutex_enc_ioctl);
}

void hal_encoder_set_sleep_fn(void (*sleep_ms)(unsigned int ms)) { s_sleep_ms = sleep_ms ? sleep_ms : real_sleep_ms; }
