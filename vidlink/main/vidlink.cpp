// The bring-up tool: loads the drivers, starts the graphics client,
// configures the front camera for full-HD H.264, starts capture, encoding
// and microphone capture, and streams every encoded video frame of the
// front camera over raw Ethernet.  After its start-up the main thread only
// sleeps; the tool runs until it is killed.
#include "vidlink.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "dataqueue.h"
#include "hal_audio_input_tool.h"
#include "hal_capture.h"
#include "hal_display.h"
#include "hal_encoder.h"
#include "hal_isp.h"
#include "raw_ether.h"
#include "vidlink_writers.h"

namespace {

const char *kModule = "main";
constexpr const char *kDriverDir = "/nand1/driver_files";
constexpr int kBlockFrames = 1024;
constexpr int kTransmitAttempts = 100;
constexpr int kTransmitPauseMs = 2;

std::atomic<uint8_t> g_channels{1};
std::atomic<int> g_audio_running{1};
std::atomic<int> g_saved_channel{255};
std::atomic<int> g_statistics{0};
ENC_TEMP_PARAM g_config;

// The audio hand-over's staging: two blocks.
uint8_t g_stage[2 * 2 * 2 * kBlockFrames];
int g_stage_blocks;
int g_stage_fill;
int (*g_transmit)(const void *packet) = hal_encoder_audio_transmit_to_device_driver;
void (*g_pause_ms)(int ms) = [](int ms) { board_usleep((unsigned long)ms * 1000); };

struct AudioThread {
    pthread_t thread;
    int created;
    int bits;
    int rate;
    uint8_t *block;
    int block_len;
};

void run(const char *line) { board_system(line); }

void print_usage(const char *self, bool example)
{
    printf("\n================== usage ========================\n");
    printf(" usage : %s driver_path channel(0:1ch or 1:2ch)\n", self);
    printf(" if channel use, you can get ES data and Audio data to current directory\n");
    if (example)
        printf(" ex) ./vidlink /nand1/driver_files 0\n");
    printf("=================================================\n\n");
}

void load_drivers()
{
    char line[128];
    snprintf(line, sizeof line, "insmod %s/qv_sensor_front_PO2210N_drv.ko", kDriverDir);
    run(line);
    printf(">>>>> [%s:%d] Load sensor PO2210N[front] <<<<<\n", kModule, __LINE__);
    snprintf(line, sizeof line, "insmod %s/qv_sensor_rear_HM0435_drv.ko", kDriverDir);
    run(line);
    printf(">>>>> [%s:%d] Load sensor HM0435[rear] <<<<<\n", kModule, __LINE__);
    for (const char *m : {"qv_capture0_drv.ko", "qv_capture1_drv.ko", "qv_capture2_drv.ko", "qv_capture3_drv.ko",
                          "vpu_manager.ko", "vpu_encoder.ko", "vpu_decoder.ko", "qv_mux_drv.ko"}) {
        snprintf(line, sizeof line, "insmod %s/%s", kDriverDir, m);
        run(line);
    }
}

void print_config(const ENC_TEMP_PARAM *t, int channels)
{
    static const char *names[] = {"front_main_bs", "rear_main_bs", "front_sub_bs", "rear_sub_bs"};
    int records = channels * 2;
    for (int r = 0; r < records && r < 4; r++) {
        const ENC_INFO &e = t->enc_info[r];
        const char *n = names[r];
        printf("%s.inputType  =%d\n", n, e.inputType);
        printf("%s.frameRate  =%d\n", n, e.frameRate);
        if (r < channels)
            printf("%s.resolution =%s\n", n, e.resolution ? "HD" : "FHD");
        else
            printf("%s.resolution =%d\n", n, e.resolution);
        printf("%s.isPal      =%d\n", n, e.isPal);
        printf("%s.subStream  =%d\n", n, e.subStream);
        printf("%s.bitRate    =%d\n", n, e.bitRate);
        printf("%s.src.w      =%d\n", n, e.src.w);
        printf("%s.src.h      =%d\n", n, e.src.h);
        printf("%s.dest.w     =%d\n", n, e.dest.w);
        printf("%s.dest.h     =%d\n", n, e.dest.h);
        printf("%s.gop_count  =%d\n", n, e.gop_count);
        printf("%s.snapshot   =%d\n", n, e.snapshot);
        printf("%s.init_quant =%d\n", n, e.init_quant);
        if (r + 1 < records)
            printf("----------------------------------------------------\n");
    }
}

void *t_audio_rec_loop(void *arg)
{
    auto *rec = static_cast<AudioThread *>(arg);
    printf("Start t_audio_rec_loop() ... OK\n");
    hal_audio_input_prepare();
    const int len = rec->block_len;
    // A block's duration: the pace of a thread whose reads fail at once.
    const unsigned long block_us =
        (unsigned long)kBlockFrames * 1000000UL / (unsigned long)(hal_audio_capture_rate() > 0 ? hal_audio_capture_rate() : 22050);
    if (!hal_audio_input_is_open()) {
        // No capture stream: nothing to read for the whole run.
        printf("%s:%d:: t_audio_rec_loop: no capture stream\n", kModule, __LINE__);
        g_audio_running = 0;
    }
    while (g_audio_running) {
        uint8_t block[2 * 2 * kBlockFrames];
        memset(block, 0, sizeof block);
        if (hal_audio_input_get_data(block) != 0)
            board_usleep(block_us);
        vidlink_audio_hand_over(block, len <= (int)sizeof block ? len : (int)sizeof block);
    }
    printf("%s:%d:: t_audio_rec_loop: CLOSE\n", kModule, __LINE__);
    free(rec->block);
    free(rec);
    return nullptr;
}

void start_audio()
{
    hal_audio_set_configuration(4);
    hal_audio_input_init();
    hal_audio_input_set_mute_status(1);
    hal_audio_input_set_volume_only_value(9);
    hal_audio_input_mute_on();
    printf(">>>>> [%s:%d] audio Input status : mute:%s, volume:%d <<<<<\n", kModule, __LINE__, "ON", 9);
    auto *rec = static_cast<AudioThread *>(calloc(1, sizeof(AudioThread)));
    if (!rec)
        return;
    rec->bits = 16;
    rec->rate = 22050;
    printf(">>>>> app[%s:%d] 16bit, 22.05kh, 1ch\n", kModule, __LINE__);
    rec->block_len = hal_audio_capture_channels() * hal_audio_capture_bytes_per_sample() * kBlockFrames;
    rec->block = static_cast<uint8_t *>(malloc((size_t)rec->block_len));
    if (!rec->block) {
        free(rec);
        return;
    }
    rec->created = pthread_create(&rec->thread, nullptr, t_audio_rec_loop, rec);
    if (rec->created != 0) {
        printf("%s:%d:: ERROR. t_audio_rec_loop Loop : TH_CREATE\n", kModule, __LINE__);
        free(rec->block);
        free(rec);
    }
}

// A pop session over the cameras in use (the log line on a failure).
int open_pop_session()
{
    int channels = g_channels;
    uint32_t mask = channels == 1 ? 1u : channels == 2 ? 3u : 0u;
    int session = dataqueue_pop_create(mask);
    if (session < 0)
        printf("Create pop session fail!n");
    return session;
}

void *t_video_loop(void *)
{
    int session = open_pop_session();
    if (session < 0)
        return nullptr;
    for (;;) {
        QV_FSH *h = nullptr;
        unsigned size = dataqueue_pop(session, &h, g_statistics);
        if (size == 0)
            continue;
        if (!h) {
            printf("%s:%d >>pdata is NULL!\n", kModule, __LINE__);
            return nullptr;
        }
        uint32_t v_length = h->v_length();
        if (v_length == 0 || h->net_skip())
            continue;   // audio only, or video that waits for its channel's I-frame
        // The payload must lie inside the entry.
        if (size < QV_FSH_SIZE || v_length > size - QV_FSH_SIZE) {
            printf("%s:%d video length %u does not fit the entry (%u)\n", kModule, __LINE__, v_length, size);
            continue;
        }
        int ch = (int)h->v_ch_id_l();
        raw_ether_send(ch, reinterpret_cast<const uint8_t *>(h) + QV_FSH_SIZE, v_length);
    }
}

}  // namespace

int vidlink_record_step(int session)
{
    QV_FSH *h = nullptr;
    unsigned size = dataqueue_pop(session, &h, g_statistics);
    if (size == 0)
        return 0;
    if (!h) {
        printf("%s:%d >>pdata is NULL!\n", kModule, __LINE__);
        return -1;
    }
    if (h->net_skip())
        return 0;   // waits for its channel's I-frame
    const uint32_t v_length = h->v_length(), a_length = h->a_length();
    // What a writer takes must lie inside the entry.
    const uint32_t room = size >= QV_FSH_SIZE ? size - QV_FSH_SIZE : 0;
    if (v_length > 0) {
        if (v_length > room) {
            printf("%s:%d video length %u does not fit the entry (%u)\n", kModule, __LINE__, v_length, size);
            return 0;
        }
        return vidlink_write_video(h);
    }
    if (a_length > 0) {
        if (a_length > room) {
            printf("%s:%d audio length %u does not fit the entry (%u)\n", kModule, __LINE__, a_length, size);
            return 0;
        }
        return vidlink_write_audio(h);
    }
    return 0;
}

void *t_record_loop(void *)
{
    int session = open_pop_session();
    if (session < 0)
        return nullptr;
    while (vidlink_record_step(session) >= 0) {
    }
    return nullptr;
}

int vidlink_get_resolution(int code, int is_pal, HAL_RECT *rect)
{
    bool pal = is_pal != 0;
    int w, h;
    switch (code) {
    case RES_FHD: w = 1920, h = 1080; break;
    case RES_HD: w = 1280, h = 720; break;
    case RES_D1: w = 720, h = pal ? 576 : 480; break;
    case RES_HD1: w = 720, h = pal ? 288 : 240; break;
    case RES_CIF: w = 360, h = pal ? 288 : 360; break;
    case RES_WVGA: w = 800, h = 480; break;
    case RES_VGA: w = 640, h = 480; break;
    default: return 0;
    }
    rect->w = (uint16_t)w;
    rect->h = (uint16_t)h;
    return 1;
}

int vidlink_get_quant(ENC_INFO *e)
{
    printf(">>>>>app[%s:%d] get quant.\n", kModule, __LINE__);
    switch (e->resolution) {
    case RES_FHD: e->init_quant = 24, e->min_quant = 24, e->max_quant = 50; break;
    case RES_HD:
    case RES_D1:
    case RES_VGA: e->init_quant = 20, e->min_quant = 20, e->max_quant = 50; break;
    default: break;
    }
    return 0;
}

void vidlink_default_config(ENC_TEMP_PARAM *t, int channels)
{
    for (int i = 0; i < channels; i++) {
        ENC_INFO &m = t->enc_info[i];
        m.inputType = 0;
        m.isPal = 0;
        m.subStream = 0;
        m.frameRate = 30;
        m.resolution = RES_FHD;
        m.bitRate = 10240;
        vidlink_get_resolution(m.resolution, m.isPal, &m.src);
        vidlink_get_resolution(m.resolution, m.isPal, &m.dest);
        m.gop_count = m.frameRate;
        m.snapshot = 0;
        if (m.resolution == RES_D1)
            m.inputType = m.isPal;
        vidlink_get_quant(&m);
        ENC_INFO &s = t->enc_info[channels + i];
        s.src.w = s.dest.w = 800;
        s.src.h = s.dest.h = 480;
        s.bitRate = 1024;
        s.frameRate = 30;
    }
    if (channels == 2)
        print_config(t, channels);
}

ENC_TEMP_PARAM *vidlink_stream_config(void) { return &g_config; }

int vidlink_channel_count(void) { return g_channels; }

int vidlink_saved_channel(void) { return g_saved_channel; }

void vidlink_set_saved_channel(int channel) { g_saved_channel = channel; }

int vidlink_audio_hand_over(const void *block, int length)
{
    if (length <= 0 || g_stage_fill + length > (int)sizeof g_stage)
        return -1;
    memcpy(g_stage + g_stage_fill, block, (size_t)length);
    g_stage_blocks++;
    g_stage_fill += length;
    if (g_stage_blocks < 2)
        return 1;
    g_stage_blocks = 0;
    g_stage_fill = 0;
    for (int attempt = 0; attempt < kTransmitAttempts; attempt++) {
        if (g_transmit(g_stage) >= 0)
            return 1;
        if (attempt + 1 < kTransmitAttempts)
            g_pause_ms(kTransmitPauseMs);
    }
    return -1;
}

void vidlink_set_audio_sink(int (*transmit)(const void *packet), void (*pause_ms)(int ms))
{
    g_transmit = transmit ? transmit : hal_encoder_audio_transmit_to_device_driver;
    if (pause_ms)
        g_pause_ms = pause_ms;
    g_stage_blocks = 0;
    g_stage_fill = 0;
}

int vidlink_main(int argc, char **argv)
{
    const char *self = argc > 0 ? argv[0] : "vidlink";
    print_usage(self, true);

    run("echo 2 > /sys/devices/platform/i2c-gpio.2/i2c-2/2-0077/write");
    char net[256];
    snprintf(net, sizeof net, "ifconfig eth0 hw ether %s;ifconfig eth0 %s netmask %s;route add default gw %s eth0",
             VIDLINK_BOARD_MAC, VIDLINK_BOARD_IP, VIDLINK_BOARD_NETMASK, VIDLINK_BOARD_GATEWAY);
    run(net);

    vidlink_default_config(&g_config, g_channels);
    run("echo 0 > /proc/sys/kernel/hung_task_timeout_secs");

    if (argc > 1 && strcmp(argv[1], "help") == 0) {
        print_usage(self, false);
        fflush(stdout);
        exit(-1);
    }
    load_drivers();
    if (argc == 3) {
        g_saved_channel = (int)strtol(argv[2], nullptr, 10);
        printf("[%s:%d] saved channel : %d\n", kModule, __LINE__, g_saved_channel.load());
    }

    run("/nand1/app_gxlib /dev/fb0");
    raw_ether_init("eth0");

    // One front camera in full HD.
    g_channels = 1;
    dataqueue_set_channel_count(g_channels);
    hal_capture_set_camera_frame(0, 1920, 1080, 1920, 1080);
    hal_capture_set_camera_frame(2, 1920, 1080, 1920, 1080);
    printf(">>>>> app[%s:%d] [FHD1] model\n", kModule, __LINE__);

    int enc_fd = hal_encoder_init(g_channels, &g_config);
    hal_encoder_set_start();

    int packet = hal_audio_capture_channels() * hal_audio_capture_bytes_per_sample() * 2048;
    hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(packet);
    printf(">>>>> [%s:%d] 22050HZ:one packet audio size : %d <<<<<\n", kModule, __LINE__, packet);

    if (!dataqueue_init(enc_fd)) {
        printf(" Init data queue fail!!\n");
        fflush(stdout);
        exit(1);
    }

    hal_display_enable_mux(0);
    hal_capture_init(g_channels, &g_config);
    if (g_channels == 2) {
        for (int d = 0; d < 4; d++)
            hal_capture_set_start(d);
    } else {
        for (int i = 0; i < g_channels; i++) {
            hal_capture_set_start(i);
            hal_capture_set_start(i + 2);
        }
    }
    hal_display_enable_mux(1);

    int lcd_w = 0, lcd_h = 0;
    hal_capture_get_lcd_res(0, &lcd_w, &lcd_h);
    if (lcd_w < lcd_h) {
        printf(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : \t\t\t\trotation : %dx%d, rotation=270\n",
               lcd_w, lcd_h);
        hal_display_mux_rotate(3);
    } else {
        printf(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : rotate 0\n");
        hal_display_mux_rotate(0);
    }
    hal_display_mux_set_cvbs_res(g_config.enc_info[0].isPal);
    const ENC_INFO &sub = g_config.enc_info[g_channels];
    hal_display_mux_set_lcd_res(sub.src.w, sub.src.h);
    hal_display_select_mode(0);
    hal_display_onoff_display(0);
    hal_display_change_mode(0, g_channels == 1 ? 1 : 0);

    board_sleep(5);

    if (hal_isp_init() != 1) {
        printf(">>>>> app[%s:%d] Failed ISP init\n", kModule, __LINE__);
    } else {
        int pal = g_config.enc_info[0].isPal;
        hal_isp_write(6, 1);
        hal_isp_write(7, pal > 1 ? 0 : 1 - pal);
    }

    hal_capture_onoff_debug_message(0);
    hal_encoder_onoff_debug_message(0);

    start_audio();
    hal_audio_input_set_volume(63);

    pthread_t video;
    if (pthread_create(&video, nullptr, t_video_loop, nullptr) == 0)
        printf("[%s:%d] create t_video_loop\n", kModule, __LINE__);

    for (;;)
        board_sleep(10);
}
