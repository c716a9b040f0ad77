// vidlink_ops.cpp - the tool's test operations for a menu.
#include "vidlink_ops.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board.h"
#include "dataqueue.h"
#include "hal_capture.h"
#include "hal_display.h"
#include "hal_encoder.h"
#include "hal_isp.h"
#include "vidlink.h"

namespace {

const char *kModule = "main";

std::atomic<int> g_encoder_running{1};
std::atomic<int> g_menu_value{0};
std::mutex g_encoder_mu;   // one start or stop sequence at a time

std::atomic<int> g_detect_running{0};
std::atomic<int> g_connection_check{0};
std::atomic<int (*)(int, int)> g_detect_callback{nullptr};
std::mutex g_detect_mu;    // around the watch's start and stop
pthread_t g_detect_thread;
bool g_detect_joinable = false;
std::atomic<int> g_detect_ended{0};   // the thread has left its loop

// Waits (at most timeout_ms of the board's clock) for a thread told to end
// and joins it once it has left its loop, so the join itself never waits
// long.  true when it was joined.
bool join_detect_thread(int timeout_ms)
{
    for (int waited = 0; !g_detect_ended.load(); waited += 10) {
        if (waited >= timeout_ms)
            return false;
        board_usleep(10 * 1000);
    }
    pthread_join(g_detect_thread, nullptr);
    g_detect_joinable = false;
    return true;
}

void *t_proc_detect_camera_from_rear(void *)
{
    while (g_detect_running.load()) {
        if (g_connection_check.load()) {
            const int gone = hal_capture_isconnected_camera(1, nullptr, nullptr);
            if (auto cb = g_detect_callback.load())
                cb(0, gone);
        }
        board_sleep(1);
    }
    g_detect_ended.store(1);
    return nullptr;
}
// kbit/s at 30 fps: full HD, every other resolution.
const long kRateTable[2][3] = {{4000, 6000, 8000}, {8192, 10240, 12288}};

bool fps_ok(int fps) { return fps >= 1 && fps <= 30; }

bool is_full_hd(const ENC_INFO &e) { return e.dest.w == 1920 && e.dest.h == 1080; }

const char kMenu[] =
    "=======================\n"
    " Init motion\n"
    "=======================\n"
    "1, encoder start\n"
    "2, encoder stop(including encoder reset)\n"
    "3, display change(0:FULLCH1, 1:FULLCH2, 2:FULLCH1-PIPCH2,3:FULLCH2-PIPCH1)\n"
    "4, display LCD ON\n"
    "5, display CVBS ON\n"
    "6, LCD rotation\n"
    "=======================\n"
    "7, force-I\n"
    "8, change fps(30, 25, 20, 15, 10, 7, 1fps)\n"
    "e, change gop\n"
    "9, turn on/off fps, bitrate message(default:ON)\n"
    "a, turn on/off encoder's debug message(just fps status)-default:ON\n"
    "b, turn on/off sensor connection-defaul:OFF\n"
    "c, change bitrate(LOW, MIDDLE, HIGH)\n"
    "d, turn on/off audio input\n"
    "f, get fps of capture\n"
    "g, Start scanning DPC\n"
    "i, Check status of scanning DPC\n"
    "=======================\n"
    "j, motion on/off\n"
    "q, quit the program\n"
    "h, help\n"
    "=======================\n";

// The rate-table change for every channel at fps and gop (fps 0: each
// record's own frame rate).
int build_level_change(int gop, int level, int fps, encoder_change_param *p, const char *what)
{
    memset(p, 0, sizeof *p);
    const ENC_TEMP_PARAM *t = vidlink_stream_config();
    int channels = vidlink_channel_count();
    for (int i = 0; i < channels && i < 4; i++) {
        const ENC_INFO &e = t->enc_info[i];
        int f = fps ? fps : e.frameRate;
        long rate = vidlink_level_bitrate(level, is_full_hd(e), f);
        if (rate < 0)
            return -1;
        p->enable[i] = 1;
        p->fps[i] = (uint32_t)f;
        p->gop[i] = (uint32_t)(fps ? fps : gop);
        p->bitrate[i] = (uint32_t)rate;
        p->max_quant[i] = (uint32_t)e.max_quant;
        p->min_quant[i] = (uint32_t)e.min_quant;
        printf(">>>>>>[%s:%d] %s(%d) => fps:%d, gop:%d, bitrate:%ld\n", kModule, __LINE__, what,
               fps ? level : gop, f, (int)p->gop[i], rate);
    }
    return 0;
}

}  // namespace

long vidlink_level_bitrate(int level, int full_hd, int fps)
{
    if (level < 0 || level > 2 || !fps_ok(fps))
        return -1;
    return kRateTable[full_hd ? 1 : 0][level] / (30 / fps);
}

long vidlink_fps_bitrate(int bitrate, int fps)
{
    if (!fps_ok(fps))
        return -1;
    return bitrate / (30 / fps);
}

int vidlink_vpu_clock_mode(int fps) { return fps < 6 ? 1 : 0; }

int vidlink_build_gop_change(int gop, int level, encoder_change_param *p)
{
    return build_level_change(gop, level, 0, p, "Change GOP");
}

int vidlink_build_bitrate_change(int level, int fps, encoder_change_param *p)
{
    if (!fps_ok(fps))
        return -1;
    return build_level_change(fps, level, fps, p, "change bitrate");
}

int vidlink_build_fps_change(int fps, int bitrate, int max_quant, int min_quant, encoder_change_param *p)
{
    if (!fps_ok(fps) || bitrate < 0)
        return -1;
    memset(p, 0, sizeof *p);
    int channels = vidlink_channel_count();
    for (int i = 0; i < channels && i < 4; i++) {
        p->enable[i] = 1;
        p->fps[i] = (uint32_t)fps;
        p->gop[i] = (uint32_t)fps;
        p->bitrate[i] = (uint32_t)vidlink_fps_bitrate(bitrate, fps);
        p->max_quant[i] = (uint32_t)max_quant;
        p->min_quant[i] = (uint32_t)min_quant;
    }
    return 0;
}

int vidlink_change_gop(int gop, int level)
{
    encoder_change_param p;
    if (vidlink_build_gop_change(gop, level, &p) != 0)
        return -1;
    return hal_encoder_change_info(&p);
}

int vidlink_change_bitrate(int level, int fps)
{
    encoder_change_param p;
    if (vidlink_build_bitrate_change(level, fps, &p) != 0)
        return -1;
    return hal_encoder_change_info(&p);
}

int vidlink_change_fps(int fps, int bitrate, int max_quant, int min_quant)
{
    encoder_change_param p;
    if (vidlink_build_fps_change(fps, bitrate, max_quant, min_quant, &p) != 0)
        return -1;
    hal_display_enable_mux(0);
    hal_encoder_set_vpu_clock(vidlink_vpu_clock_mode(fps));
    board_usleep(1000 * 1000);
    hal_display_enable_mux(1);
    dataqueue_set_stat_window((uint32_t)fps);
    printf("============================\n");
    printf(" Change Encoder information\n");
    for (int i = 0; i < vidlink_channel_count() && i < 4; i++) {
        printf("record_mode     = %d\n", (int)p.record_mode);
        printf("enable[%d]      = %d\n", i, (int)p.enable[i]);
        printf("fps[%d]         = %d\n", i, (int)p.fps[i]);
        printf("gop[%d]         = %d\n", i, (int)p.gop[i]);
        printf("org bitrate[%d] = %d\n", i, bitrate);
        printf("bitrate[%d]     = %d\n", i, (int)p.bitrate[i]);
        printf("min_quant[%d]   = %d\n", i, (int)p.min_quant[i]);
        printf("max_quant[%d]   = %d\n", i, (int)p.max_quant[i]);
    }
    return hal_encoder_change_info(&p);
}

int vidlink_dpc_scan_value(void)
{
    int v = hal_isp_read(9);
    printf("[%s:%d] TRD6150, get DCP scan value : 0x%x ...... \n", kModule, __LINE__, v);
    return v;
}

int vidlink_dpc_scan_start(int value)
{
    hal_isp_write(8, value == -1 ? 32 : value);
    printf("[%s:%d] TRD6150, DCP scan start END...... \n", kModule, __LINE__);
    return 1;
}

const char *vidlink_menu_text(void) { return kMenu; }

void vidlink_print_menu(void)
{
    printf("\33[2J");
    printf("\33[1;1H");
    fputs(kMenu, stdout);
}

int vidlink_encoder_running(void) { return g_encoder_running.load(); }
void vidlink_set_menu_value(int value) { g_menu_value.store(value); }
int vidlink_menu_value(void) { return g_menu_value.load(); }

int vidlink_encoder_start(void)
{
    std::lock_guard<std::mutex> g(g_encoder_mu);
    if (g_encoder_running.load())
        return 0;
    g_encoder_running.store(1);
    hal_capture_set_start(1);
    hal_capture_set_start(3);
    hal_display_select_mode(0);
    hal_display_onoff_display(0);
    hal_display_change_mode(0, 0);
    printf("[%s:%d] enc start!\n", kModule, __LINE__);
    return 0;
}

int vidlink_encoder_stop(void)
{
    std::lock_guard<std::mutex> g(g_encoder_mu);
    if (!g_encoder_running.load()) {
        printf("[%s:%d] The encoder have already stopped.\n", kModule, __LINE__);
        return 0;
    }
    g_encoder_running.store(0);
    hal_capture_set_stop(1);
    hal_capture_set_stop(3);
    hal_display_select_mode(0);
    hal_display_onoff_display(0);
    hal_display_change_mode(0, 1);
    board_usleep(500 * 1000);
    printf("[%s:%d] enc stop!\n", kModule, __LINE__);
    return 0;
}

int vidlink_encoder_start_stop(int value, int stop)
{
    (void)value;
    if (stop)
        vidlink_encoder_stop();
    else
        vidlink_encoder_start();
    return 1;
}

int vidlink_detect_camera_start(void)
{
    std::lock_guard<std::mutex> g(g_detect_mu);
    printf(">>>>>[%s:%d] create t_proc_detect_camera_from_rear\n", kModule, __LINE__);
    if (g_detect_running.load()) {
        printf(">>>>> app[%s:%d] already open detect camera proc\n", kModule, __LINE__);
        return 0;
    }
    // A thread told to end earlier ends within its second's sleep.
    if (g_detect_joinable && !join_detect_thread(3000))
        return -1;
    g_detect_ended.store(0);
    g_detect_callback.store(vidlink_encoder_start_stop);
    g_detect_running.store(1);
    if (pthread_create(&g_detect_thread, nullptr, t_proc_detect_camera_from_rear, nullptr) != 0) {
        g_detect_running.store(0);
        return -1;
    }
    g_detect_joinable = true;
    return 0;
}

void vidlink_set_connection_check(int enabled) { g_connection_check.store(enabled ? 1 : 0); }
int vidlink_connection_check(void) { return g_connection_check.load(); }
int vidlink_detect_camera_running(void) { return g_detect_running.load(); }

int vidlink_detect_camera_stop(int timeout_ms)
{
    std::lock_guard<std::mutex> g(g_detect_mu);
    g_detect_running.store(0);
    if (!g_detect_joinable)
        return 0;
    return join_detect_thread(timeout_ms) ? 0 : -1;
}
