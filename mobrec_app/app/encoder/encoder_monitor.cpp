// encoder_monitor - the rear-camera presence monitor and the sub-stream
// capture loop.  The recorder offers both but starts neither.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "capture_mutex.h"
#include "encoder_video.h"
#include "encoder_video_internal.h"
#include "event_manager.h"
#include "hal_capture.h"
#include "hal_display.h"
#include "io/speaker.h"
#include "system_device.h"
#include "system_manager.h"

namespace {

// The monitor's record (only the callback is used), the first rear-camera
// state seen (255: none yet) and the count of differing results in a row.
QV_DETECT_REAR_CAMERA s_detect = {0, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, nullptr};
// Later results are compared with this reference. Closing the monitor does not clear it; only
// encoder_monitor_reset_state returns it to 255.
std::atomic<int> s_Detect_rearcamera_status{255};
int s_change_count = 0;

// Both the loop condition and the signal that cuts the pauses short.
std::atomic<int> g_detect_rear_camera{0};   // 1 = monitor running
pthread_t s_monitor_thread;
// Says whether s_monitor_thread still has to be joined, which is also true after the loop has
// ended by itself.
bool s_monitor_started = false;

std::atomic<int> s_substream_loop{1};

// A pause of the monitor that ends early when the monitor is closed.
void monitor_sleep_s(int seconds)
{
    // Sleeping in steps of one second lets a close get through without waiting out the full pause.
    for (int i = 0; i < seconds && g_detect_rear_camera.load() == 1; i++)
        encoder_video_sleep_ms(1000);
}

void *t_proc_detect_camera_from_rear(void *)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", QV_SRC_FILE, __func__, (long)syscall(SYS_gettid));
    monitor_sleep_s(11);
    // When the power status ends the loop, the flag stays 1, so the monitor must be closed before
    // it can be opened again.
    while (g_detect_rear_camera.load() == 1 && GetPowerStatus() == 1) {
        int w = 0, h = 0;
        if (hal_capture_isconnected_camera(0, &w, &h) != 0) {
            printf(">>>>>[%s:%d] Detect front camera: The front camera is not exist or have some problem[%dx%d]\n",
                   QV_SRC_FILE, __LINE__, w, h);
            Encoder_set_front_camera_status(0);
            play_audio_notify(AUDIO_FILE_NOTUSED_FRONT_CAMERA, 1);
            send_power_off_msg(1);   // {200, 203}; the control loop does not act on it
        }
        int status = hal_capture_isconnected_camera(1, &w, &h);
        // The callback runs on this thread, so while it waits no camera is checked.
        SetEncoderDetectRearCamera_Status(1, status);
        monitor_sleep_s(1);
    }
    return nullptr;
}

}  // namespace

void EncoderDetectRearCameraProcCallBack(int channel, int status)
{
    (void)channel;
    // While detection is not in use, results are neither taken as the reference nor counted.
    if (SystemDeviceGetDetectRearcameraUse() == 0)
        return;
    int first = s_Detect_rearcamera_status.load();
    if (first == 255) {
        s_Detect_rearcamera_status.store(status);
        printf(">>>>> app[%s:%d] first %s camera Status : %s\n", QV_SRC_FILE, __LINE__, "Rear",
               status == 0 ? "ON" : "OFF");
        return;
    }
    if (status == first) {
        s_change_count = 0;
        return;
    }
    // Only four differing results in a row count as a change. With reference 0, the results 1, 1,
    // 0, 1, 1, 1, 1 clear the count at the third and act on the seventh.
    s_change_count++;
    printf(">>>>> app[%s:%d] detect rear camera : %d, orgstatus:%d, curstatus:%d\n", QV_SRC_FILE, __LINE__,
           s_change_count, first, status);
    if (s_change_count < 4)
        return;
    printf("[%s:%d] System Reboot!!!!\n", QV_SRC_FILE, __LINE__);
    // A reference of 0 means the camera was there at first, so the change is a removal; otherwise
    // it is an insertion.
    play_audio_notify(first == 0 ? AUDIO_FILE_REMOVED_REAR_CAMERA : AUDIO_FILE_INSERTED_REAR_CAMERA, 1);
    send_power_off_msg(1);   // {200, 203}; the control loop does not act on it
    // Waits for the reset that nothing performs; a close of the monitor ends it.
    while (g_detect_rear_camera.load() == 1)
        encoder_video_sleep_ms(1000);
}

void SetEncoderDetectRearCamera_Status(int channel, int status)
{
    if (s_detect.callback)
        s_detect.callback(channel, status);
}

int OpenEncoderDetectRearCamera(void)
{
    if (g_detect_rear_camera.load() == 1) {
        printf(">>>>> app[%s:%d] already open detect camera proc\n", QV_SRC_FILE, __LINE__);
        return 1;
    }
    // Callback and flag are set before the thread exists, because a thread that finds the flag at
    // 0 leaves without a single check.
    s_detect.callback = EncoderDetectRearCameraProcCallBack;
    g_detect_rear_camera.store(1);
    if (pthread_create(&s_monitor_thread, nullptr, t_proc_detect_camera_from_rear, nullptr) != 0) {
        g_detect_rear_camera.store(0);
        printf("[%s:%d] rear camera monitor not started\n", QV_SRC_FILE, __LINE__);
        return 0;
    }
    s_monitor_started = true;
    return 1;
}

int CloseEncoderDetectRearCamera(void)
{
    if (!s_monitor_started) {
        printf(">>>>> app[%s:%d] not open detect camera proc yet!\n", QV_SRC_FILE, __LINE__);
        return 1;
    }
    // The flag has to drop before the join, or the join would wait for a loop that has no reason
    // to end.
    g_detect_rear_camera.store(0);
    pthread_join(s_monitor_thread, nullptr);
    s_monitor_started = false;
    return 1;
}

void *t_capture_substream_loop(void *)
{
    printf("[%s:%d] >>>>>>>>>>>>>>> create t_capture_substream_loop thread\n", QV_SRC_FILE, __LINE__);
    while (s_substream_loop.load() == 1) {
        HAL_RECT rects[2] = {{0, 0, 480, 320}, {0, 0, 320, 240}};
        // If another thread holds the capture mutex, this round is skipped instead of blocking on
        // it.
        if (pthread_mutex_trylock(&g_mutex_capture_ready) == 0) {
            hal_sub_stream_mux_capture(2, rects);
            pthread_mutex_unlock(&g_mutex_capture_ready);
        }
        encoder_video_sleep_ms(ENCODER_SUBSTREAM_LOOP_PERIOD_MS);
    }
    return nullptr;
}

// Stays in force until encoder_monitor_reset_state, so a loop started in between returns at once.
void EncoderSubstreamLoopStop(void) { s_substream_loop.store(0); }

void encoder_monitor_reset_state(void)
{
    // The thread is joined first because it uses the callback, the reference and the count cleared
    // below.
    if (s_monitor_started)
        CloseEncoderDetectRearCamera();
    s_detect.callback = nullptr;
    s_Detect_rearcamera_status.store(255);
    s_change_count = 0;
    s_substream_loop.store(1);
}
