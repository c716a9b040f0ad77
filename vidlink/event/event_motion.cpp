// event_motion.cpp - the tool's motion-detection set-up and poll thread.
#include "event_motion.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board.h"
#include "hal_encoder.h"
#include "qva_debug.h"
#include "vidlink.h"

namespace {

const char *kSource = "event/event.motion";
constexpr int kPollUs = 10 * 1000;
constexpr int kSettleUs = 100 * 1000;

// Motion-vector counts by resolution class (1920x1080, 1280x720, 720x480)
// and level.
const uint32_t mv_cnt[3][MOTION_LEVELS] = {
    {8099, 6000, 4000, 1000, 500, 200, 0},
    {3599, 3000, 1300, 500, 300, 100, 0},
    {1349, 1000, 600, 200, 100, 20, 0},
};
const uint32_t kClassSize[3][2] = {{1920, 1080}, {1280, 720}, {720, 480}};

std::atomic<uint8_t> g_level{0};
std::atomic<int> g_running{0};
std::atomic<int> g_channel{-1};
std::atomic<int (*)(void)> g_read_md{nullptr};
std::mutex g_thread_mu;   // start and stop of the poll thread
pthread_t g_thread;
bool g_thread_live = false;

int resolution_class(int channels)
{
    if (channels == 1)
        return 0;
    if (channels == 2)
        return 1;
    return 2;   // other set-ups: the smallest class
}

void print_param(int ch, const motion_ioctl_param_t &p)
{
    printf("parm ch = %d ----------------------------------------\n", ch);
    printf("IMG_SIZE_H=%d\n", (int)p.IMG_SIZE_H);
    printf("IMG_SIZE_V=%d\n", (int)p.IMG_SIZE_V);
    printf("MB_SIZE_H=%d\n", (int)p.MB_SIZE_H);
    printf("MB_SIZE_V=%d\n", (int)p.MB_SIZE_V);
    printf("MB_CNT_X=%d\n", (int)p.MB_CNT_X);
    printf("MB_CNT_Y=%d\n", (int)p.MB_CNT_Y);
    printf("FRM_NORMAL_GAP=%d\n", (int)p.FRM_NORMAL_GAP);
    printf("FRM_SLOW_GAP=%d\n", (int)p.FRM_SLOW_GAP);
    printf("MB_SKIP_PIXEL_X=%d\n", (int)p.MB_SKIP_PIXEL_X);
    printf("MB_SKIP_PIXEL_Y=%d\n", (int)p.MB_SKIP_PIXEL_Y);
    for (int k = 0; k < 6; k++)
        printf("MD_LEVEL_RATIO[%d]=%d\n", k, (int)p.MD_LEVEL_RATIO[k]);
    printf("NIGHT_MODE_Y_VALUE=%d\n", (int)p.NIGHT_MODE_Y_VALUE);
    printf("NIGHT_MODE_CHECK=%d\n", (int)p.NIGHT_MODE_CHECK);
    printf("NIGHT_MODE_RATIO=%d\n", (int)p.NIGHT_MODE_RATIO);
}

void *poll_thread(void *)
{
    while (g_running.load()) {
        if (g_level.load() != 0) {
            int (*read_md)(void) = g_read_md.load();
            int md = read_md ? read_md() : hal_capture_motion_get_md();
            int ch = motion_take_result(md);
            if (ch >= 0)
                printf("[%s:%d], Motion ***ON*** get(0x%2x), ch(%d)\n", kSource, __LINE__, md, ch);
        }
        board_usleep(kPollUs);
    }
    return nullptr;
}

}  // namespace

void motion_build_param(int channels, motion_ioctl_param_t rec[MOTION_MUX_RECORDS])
{
    memset(rec, 0, sizeof(motion_ioctl_param_t) * MOTION_MUX_RECORDS);
    for (int i = 0; i < channels && i < MOTION_MUX_RECORDS; i++) {
        rec[i].IMG_SIZE_H = 1280;
        rec[i].IMG_SIZE_V = 720;
    }
    for (int i = 2; i < MOTION_MUX_RECORDS; i++) {
        rec[i].IMG_SIZE_H = 480;
        rec[i].IMG_SIZE_V = 320;
    }
    static const uint32_t ratio_even[6] = {13, 11, 9, 7, 5, 3};
    static const uint32_t ratio_odd[6] = {12, 10, 8, 6, 4, 2};
    for (int i = 0; i < MOTION_MUX_RECORDS; i++) {
        motion_ioctl_param_t &p = rec[i];
        p.MB_SIZE_H = p.MB_SIZE_V = 32;
        p.MB_CNT_X = p.IMG_SIZE_H / 32;
        p.MB_CNT_Y = p.IMG_SIZE_V / 32;
        p.FRM_NORMAL_GAP = 1;
        p.FRM_SLOW_GAP = 8;
        p.MB_SKIP_PIXEL_X = p.MB_SKIP_PIXEL_Y = 2;
        memcpy(p.MD_LEVEL_RATIO, (i % 2) ? ratio_odd : ratio_even, sizeof p.MD_LEVEL_RATIO);
        p.NIGHT_MODE_Y_VALUE = 16000000;
        p.NIGHT_MODE_CHECK = 5;
        p.NIGHT_MODE_RATIO = 30;
    }
}

void motion_build_ctrl_on(motion_ioctl_default_t rec[MOTION_MUX_RECORDS])
{
    memset(rec, 0, sizeof(motion_ioctl_default_t) * MOTION_MUX_RECORDS);
    for (int i = 2; i < MOTION_MUX_RECORDS; i++)
        rec[i] = motion_ioctl_default_t{1, 3, 1, 3};
}

void motion_build_encoder_param(int channels, int level, int channel, mv_param_t *p)
{
    int cls = resolution_class(channels);
    if (level < 0)
        level = 0;
    if (level >= MOTION_LEVELS)
        level = MOTION_LEVELS - 1;
    memset(p, 0, sizeof *p);
    p->enable = 1;
    p->mv_vector_threshold = 2000;
    p->noise_pattern_cnt = 4;
    p->mv_cnt = mv_cnt[cls][level];
    p->width = kClassSize[cls][0];
    p->height = kClassSize[cls][1];
    p->channel = (uint32_t)channel;
}

int motion_take_result(int md)
{
    if (md != 1 && md != 2 && md != 3)
        return -1;
    int ch = md == 3 ? 0 : md - 1;
    g_channel = ch;
    return ch;
}

int motion_get_channel(void) { return g_channel.load(); }

void motion_set_md_reader(int (*read_md)(void)) { g_read_md = read_md; }

int motion_set_param(void)
{
    motion_ioctl_param_t rec[MOTION_MUX_RECORDS];
    motion_build_param(vidlink_channel_count(), rec);
    for (int i = 0; i < MOTION_MUX_RECORDS; i++)
        print_param(i, rec[i]);
    return hal_capture_motion_set_param(rec);
}

int motion_ctrl_off(void)
{
    motion_ioctl_default_t rec[MOTION_MUX_RECORDS];
    memset(rec, 0, sizeof rec);
    return hal_capture_motion_set_ctrl(rec);
}

int motion_ctrl_on(void)
{
    motion_ioctl_default_t rec[MOTION_MUX_RECORDS];
    motion_build_ctrl_on(rec);
    for (int i = 0; i < MOTION_MUX_RECORDS; i++) {
        printf("ctrl ch = %d ----------------------------------------\n", i);
        printf("enable=%d\n", rec[i].enable);
        printf("motion=%d\n", rec[i].motion);
        printf("mode=%d\n", rec[i].mode);
        printf("sensitive=%d\n", rec[i].sensitive);
    }
    return hal_capture_motion_set_ctrl(rec);
}

int motion_onoff(int on)
{
    motion_ctrl_off();
    board_usleep(kSettleUs);
    if (on == 1) {
        motion_ctrl_on();
        printf(" -------------------------------------------------- motion start \n");
    } else {
        printf(" -------------------------------------------------- motion stop \n");
    }
    return 0;
}

int motion_encoder_param(void)
{
    int channels = vidlink_channel_count();
    int level = g_level.load();
    for (int i = 0; i < channels; i++) {
        mv_param_t p;
        motion_build_encoder_param(channels, level, i, &p);
        qva_debug(kSource, __LINE__, 1, " \t(%d) Channel :::: Motion Parameter. Motion Level=%d(min=%d, max=%d)\n", i,
                  level, MOTION_LEVEL_MIN, MOTION_LEVEL_MAX);
        qva_debug(kSource, __LINE__, 1, "\tenable              = %d\n", (int)p.enable);
        qva_debug(kSource, __LINE__, 1, "\tthreshold           = %d\n", (int)p.mv_vector_threshold);
        qva_debug(kSource, __LINE__, 1, "\tnoise pattern count = %d\n", (int)p.noise_pattern_cnt);
        qva_debug(kSource, __LINE__, 1, "\tmv count            = %d\n", (int)p.mv_cnt);
        qva_debug(kSource, __LINE__, 1, "\tres(width)          = %d\n", (int)p.width);
        qva_debug(kSource, __LINE__, 1, "\tres(height)         = %d\n", (int)p.height);
        qva_debug(kSource, __LINE__, 1, "\tchannel             = %d\n", (int)p.channel);
        hal_motion_init(&p);
    }
    return 0;
}

int motion_encoder_start(void)
{
    hal_motion_set_start();
    return 1;
}

int motion_encoder_stop(void)
{
    hal_motion_set_stop();
    return 1;
}

int motion_thread_start(void)
{
    std::lock_guard<std::mutex> g(g_thread_mu);
    g_level = 3;
    if (g_thread_live)
        return 0;   // one poll thread: a second start keeps the running one
    g_running = 1;
    if (pthread_create(&g_thread, nullptr, poll_thread, nullptr) != 0) {
        g_running = 0;
        return -1;
    }
    g_thread_live = true;
    return 0;
}

int motion_thread_stop(void)
{
    std::lock_guard<std::mutex> g(g_thread_mu);
    g_running = 0;
    if (g_thread_live) {
        pthread_join(g_thread, nullptr);
        g_thread_live = false;
    }
    return 0;
}

uint8_t motion_get_level(void) { return g_level.load(); }
