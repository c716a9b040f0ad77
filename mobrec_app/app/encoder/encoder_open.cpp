// encoder_open - the encoder control's device side: the start of the
// encoder, captures and display at start-up, the rate change between driving
// and parking, the start and stop of one channel and the shutdown.
#include "board.h"
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "command.h"
#include "data_queue.h"
#include "encoder_video.h"
#include "encoder_video_internal.h"
#include "event_motion_kevo.h"
#include "hal_capture.h"
#include "hal_display.h"
#include "hal_encoder.h"
#include "mobrec_globals.h"
#include "system_device.h"

namespace {

// Seconds of pre-record the frame queue keeps.
const int kPreRecordSeconds = 5;
// One audio packet of the encoder driver: 1 channel x 2 bytes x 2048 samples.
const int kAudioPacketBytes = 1 * 2 * 2048;
// Multiplexer rotation code of 90 degrees.
const int kRotate90 = 1;
// The display configuration that shows everything on the TV output.
const int kLiveDisplayTvOnly = 4;

// The start and the close are not run together: a close (from the signal
// clean-up) waits for a running start, at most kOpenWaitSeconds.
pthread_mutex_t s_open_close = PTHREAD_MUTEX_INITIALIZER;
const int kOpenWaitSeconds = 20;

void start_captures_of_channel(int channel)
{
    if (channel == 0) {
        hal_capture_set_start(0);
        hal_capture_set_start(2);
    } else {
        hal_capture_set_start(1);
        if (SystemDeviceGetRearCameraSensorType() != DEV_CAMERA_TVP5150)
            hal_capture_set_start(3);
    }
}

}  // namespace

int OpenEncoderVideo(void)
{
    const int cameras = MAX_CAMERA_CHANNEL;
    const QV_DEVICE_INFO *dev = SystemDeviceGetDeviceConfig();

    // 1. Parameters, encoder set-up and start, audio packet size.
    if (!GetEncoderVideoInfo(&enc_temp_param)) {
        printf("[%s:%d] ERROR: no picture size for the configured resolutions; encoder not set up\n", QV_SRC_FILE,
               __LINE__);
        return 0;
    }
    ENC_TEMP_PARAM hal_table;
    hal_encoder_param_for_init(cameras, &enc_temp_param, &hal_table);
    int fd = hal_encoder_init(cameras, &hal_table);
    hal_encoder_set_start();
    hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(kAudioPacketBytes);

    // 2. Captures, with the multiplexer off.
    hal_display_enable_mux(0);
    hal_capture_init(cameras, &enc_temp_param);
    hal_capture_set_sensortype(SystemDeviceGetFrontCameraSensorType(), SystemDeviceGetRearCameraSensorType());

    // 3. Capture start.
    if (cameras == 2) {
        hal_capture_set_start(0);
        hal_capture_set_start(1);
        hal_capture_set_start(2);
        if (SystemDeviceGetRearCameraSensorType() != DEV_CAMERA_TVP5150)
            hal_capture_set_start(3);
    } else {
        hal_capture_set_start(0);
        hal_capture_set_start(2);
    }

    // 4. Motion detection; the software detector is set up and stopped.
    init_motion();
    sw_motiondetect_init();
    sw_motiondetect_stop();

    // 5. The multiplexer turns the picture for a portrait LCD.
    const bool tv_only = dev->liveDisplay == kLiveDisplayTvOnly;
    if (!tv_only) {
        int w = 0, h = 0;
        hal_capture_get_lcd_res(0, &w, &h);
        if (w < h) {
            printf(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : \t\t\t\t\trotation : %dx%d, "
                   "rotation=90\n",
                   w, h);
            hal_display_mux_rotate(kRotate90);
        } else {
            printf(">>>>> LCD image and OSD(in case of using H/W Accelator of GUI) : rotate 0\n");
        }
    }

    // 6. TV standard and LCD picture size (the front sub-stream).
    hal_display_mux_set_cvbs_res(enc_temp_param.enc_info[0].isPal);
    if (!tv_only) {
        const HAL_RECT &lcd = enc_temp_param.enc_info[2].src;
        hal_display_mux_set_lcd_res(lcd.w, lcd.h);
        printf(" >>>>> app:lcd : %dx%d\n", lcd.w, lcd.h);
    }

    // 7. Live display, full screen on the front camera without a rear one.
    hal_display_select_mode(0);
    hal_display_onoff_display(0);
    hal_display_change_mode(0, check_rearcam() ? 0 : 1);
    hal_display_enable_mux(1);
    hal_capture_onoff_debug_message(0);
    hal_encoder_onoff_debug_message(0);
    SYSTEM_RUN("cat /proc/clocks");
    return fd;
}

int OpenEncoder(void)
{
    pthread_mutex_lock(&s_open_close);
    int fd = OpenEncoderVideo();
    // Without an encoder there is no frame queue to map.
    if (fd <= 0 || !data_queue_init(SystemDeviceGetNetworkUse(), fd, kPreRecordSeconds)) {
        printf("ERROR: Init data queue.\n");
        fflush(stdout);
        exit(1);
    }
    ChangeEncoderVideoStatus(1);
    pthread_mutex_unlock(&s_open_close);
    return 1;
}

int CloseEncoderVideo(void)
{
    hal_capture_termination();
    hal_encoder_set_stop();
    return 1;
}

int CloseEncoder(void)
{
    struct timespec until;
    board_clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += kOpenWaitSeconds;
    const bool locked = board_mutex_timedlock(&s_open_close, &until) == 0;
    const int cameras = MAX_CAMERA_CHANNEL;
    for (int ch = 0; ch < cameras; ch++)
        EncoderVideoStop(ch);
    CloseEncoderVideo();
    ChangeEncoderVideoStatus(0);
    if (locked)
        pthread_mutex_unlock(&s_open_close);
    return 1;
}

namespace {

// The rate change of `mode` computed into `table`.
int set_information(int mode, ENC_TEMP_PARAM *table)
{
    GetEncoderVideoInfo(table);
    encoder_change_param param;
    EncoderVideoBuildChangeParam(mode, table, &param);
    if (mode == 0 || mode == 1) {
        hal_display_enable_mux(0);
        hal_encoder_set_vpu_clock(0);
        encoder_video_sleep_ms(1000);
        hal_display_enable_mux(1);
    }
    hal_encoder_change_info(&param);
    encoder_video_sleep_ms(1000);
    return 0;
}

}  // namespace

int EncoderVideoSetInformation(int mode) { return set_information(mode, &enc_temp_param); }

int EncoderVideoSetInformationAt(int mode, int res)
{
    ENC_TEMP_PARAM table = enc_temp_param;   // a private table
    encoder_video_override_resolution(mode, res);
    const int r = set_information(mode, &table);
    encoder_video_override_resolution(-1, 0);
    return r;
}

int EncoderVideoStart(int channel)
{
    if (IsitpossibleEncoderFunctions())
        return 1;
    ChangeEncoderVideoStatus(1);
    encoder_video_sleep_ms(2000);
    if (SystemDeviceGetFrontCameraSensorType() == HAL_DEV_CAMERA_TRD6150)
        hal_capture_set_sensor_reset();
    start_captures_of_channel(channel);
    printf("[%s:%d] >>>>> EncoderVideoStart(ch:%d)\n", QV_SRC_FILE, __LINE__, channel);
    encoder_video_sleep_ms(10000);
    hal_display_select_mode(0);
    hal_display_onoff_display(0);
    hal_display_change_mode(0, 0);
    return 1;
}

int EncoderVideoStop(int channel)
{
    if (!IsitpossibleEncoderFunctions())
        return 1;
    ChangeEncoderVideoStatus(0);
    if (channel == 0) {
        hal_capture_set_stop(0);
        hal_capture_set_stop(2);
    } else {
        hal_capture_set_stop(1);
        hal_capture_set_stop(3);
    }
    printf("[%s:%d] EncoderVideoStop(ch:%d)\n", QV_SRC_FILE, __LINE__, channel);
    return 1;
}
