// The recorder's opening, power status, closes and the QLT580 hand-shake.
#include "system_manager.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "app.h"
#include "board.h"
#include "command.h"
#include "disk_kevo_recovery.h"
#include "disk_manager.h"
#include "disk_util.h"
#include "encoder_audio.h"
#include "encoder_video.h"
#include "event_gsensor.h"
#include "event_motion_kevo.h"
#include "hal_capture.h"
#include "hal_audio_output.h"
#include "hal_display.h"
#include "io/speaker.h"
#include "io/wdt.h"
#include "lanefind.h"
#include "mobrec_globals.h"
#include "msg_queue.h"
#include "record.h"
#include "qva_debug.h"
#include "qva_time.h"
#include "sig.h"

// These are string literals that join the neighbouring printf format at compile time, so each must
// stay a literal. RESET's "\33" is the same octal escape character as "\033", and a coloured line
// has to end with it or the colour runs on.
#define GREEN "\033[1;32m"
#define RED "\033[1;31m"
#define RESET "\33[0m"

namespace {

// Plain words: exit() runs while other threads still read them.
std::atomic<int32_t> s_Power_off_status{1};
std::atomic<int (*)(void)> s_recording_probe{nullptr};
std::atomic<void (*)(void)> s_recording_closer{nullptr};
std::atomic<int (*)(unsigned int)> s_close_sleep{nullptr};

// Set by the first close and not cleared again, since that close ends the process.
std::atomic<bool> s_closing{false};

// Flushes before exit() because exit() runs the atexit handlers first and flushes the streams only
// after them. A handler that hangs then cannot hold back the last lines.
[[noreturn]] void leave(int status)
{
    fflush(stdout);
    fflush(stderr);
    exit(status);
}

// One close at a time: a second one (a signal during an orderly close, or
// the other way round) leaves the process to the first, which ends it.
void claim_close()
{
    // exchange() returns the old value in one atomic step, so of two closes racing here exactly
    // one reads false and goes on.
    if (!s_closing.exchange(true))
        return;
    // 600 sleeps of 100 ms give the first close about 60 s. Its wait for the recording is
    // nominally 6 s at most, so this bound must stay well above that wait.
    for (int i = 0; i < 600; i++)
        msleep(100);
    // _exit() does not flush stdio, hence the explicit flush. It also skips the atexit handlers
    // and static destructors, which the first close may be running at this moment through exit().
    fflush(nullptr);
    _exit(0);
}

// The pointer is loaded once, so the null test and the call use the same value even if the hook is
// changed in between.
int close_sleep(unsigned int ms)
{
    int (*fn)(unsigned int) = s_close_sleep.load();
    return fn ? fn(ms) : msleep(ms);
}

}  // namespace

// ------------------------------------------------------------------ opening

void PrintVersionInfo(void)
{
    char version[CFG_FIRMWARE_VERSION_SIZE];
    // The last three numbers are padded to two digits, so 3 prints as 03. snprintf cuts the text
    // to the buffer if the format ever outgrows it.
    snprintf(version, sizeof version, "%d.%d.%d/%02d%02d%02d", 2, 3, 3, 14, 3, 13);
    printf("**********  START Application  **********\n");
    printf("        APP. VERSION       = %s\n", version);
    // Both macros are fixed when this source file is compiled, so a build that recompiles only
    // other files keeps the old time.
    printf("        COMPILED           = %s %s\n", __TIME__, __DATE__);
    printf("        ProcessID = %d\n", (int)getpid());
    printf("*****************************************\n");
}

// The order matters: the message queue is opened before the hand-shake uses it, the device record
// is read before the drivers and the model set-up take it, and the run-time configuration is
// loaded before the hand-shake writes into it.
int OpenSystem(int argc, char **argv)
{
    PrintVersionInfo();
    hal_speaker_init();
#if MOBREC_EDITION_QLT580
    audio_encoder_init();
#endif
    CRITICAL_SECTION_INIT();
    qva_set_debug_mode("1", "1");
    qva_set_debug_mode("1", "3");
    qva_set_debug_mode("0", "6");

    printf(">>>>>1.[app] First, system call is used by this\n");
    // Writing 0 turns off the kernel's hung-task check, so long uninterruptible waits are not
    // reported.
    SYSTEM_RUN("echo 0 > /proc/sys/kernel/hung_task_timeout_secs");
    printf(">>>>>2.[app] First, system call is used by this\n");

    SystemMsgQueueOpen();
    SystemMsgQueueDrainStale();
    DiskManagerGetSDcardDevName(g_SDCARD_DEV_NAME);

    QV_DEVICE_INFO *deviceInfo = OpenDeviceConfig();
    KConfig *pConfig = LoadSystemConfig(argc, argv);
    if (!pConfig) {
        printf("ERROR. load config\n");
        leave(1);
    }
#if MOBREC_EDITION_QLT580
    for (int group = 1; group <= 5; ++group)
        qn_check_recovery("/mnt/SD0", group);
    // Blocks without a time limit until the partner sends {200, 2000}. It stands before the model
    // and channel set-up so that the frame rates received are already stored when those steps read
    // them.
    SystemWaitingCfgComplete();
#endif
    SystemDeviceOpenDrivers(deviceInfo);
    SetDeviceOfModel(deviceInfo, pConfig);
    // With booting set to 1 the one-channel case cannot apply, so the rear camera is asked for: 2
    // channels if present, else 1.
    setSystemChannelAndFps(1, 0);
    SystemSetVirtualMemory();
    return 1;
}

int SetDeviceOfModel(const QV_DEVICE_INFO *deviceInfo, KConfig *pConfig)
{
    const QV_CAMERA_INFO &front = deviceInfo->frontCamera;
    const QV_CAMERA_INFO &rear = deviceInfo->rearCamera;
    if (front.enable) {
        hal_capture_set_camera_frame(0, 1920, 1080, 1920, 1080);
        hal_capture_set_camera_frame(2, 1920, 1080, 1920, 1080);
        printf(">>>>> app[%s:%d] front(PO and changed HD <<<<<\n", QV_SRC_FILE, __LINE__);
    }
    if (rear.enable) {
        hal_capture_set_camera_frame(1, 720, 480, 720, 480);
        hal_capture_set_camera_frame(3, 720, 480, 720, 480);
        printf(">>>>> app[%s:%d] HM0435 :maybe Exist front and rear camera(D1-DEV_CAMERA_TVP5150)\n", QV_SRC_FILE,
               __LINE__);
    }

    CfgLock();
    if (front.enable == 1 && front.supportSubstream == 1 && rear.enable == 1 && rear.supportSubstream == 1) {
        pConfig->RecMan.bSubStream = 1;
        for (int c = 2; c <= 3; c++) {
            pConfig->Camera[c].Record.nFPS = 25;
            pConfig->Camera[c].Parkingmode.nFPS = 25;
            pConfig->Camera[c].Record.nResol = RES_WVGA;
        }
        printf(">>>>> app[%s:%d] Use substream\n", QV_SRC_FILE, __LINE__);
    } else {
        pConfig->RecMan.bSubStream = 0;
        printf(">>>>> app[%s:%d] Not Use substream\n", QV_SRC_FILE, __LINE__);
    }
    pConfig->RecMan.bAVI = 1;
    CfgUnlock();

    int w = 0, h = 0;
    SystemDeviceGetRes(0, &w, &h);
    SystemDeviceGetRes(1, &w, &h);

    CfgLock();
    pConfig->Camera[0].Record.nFPS = (BYTE)CfgUsableFrameRate(pConfig->f_DriveFrame, "front driving");
    pConfig->Camera[0].Parkingmode.nFPS = (BYTE)CfgUsableFrameRate(pConfig->f_ParkFrame, "front parking");
    pConfig->Camera[1].Record.nFPS = (BYTE)CfgUsableFrameRate(pConfig->r_DriveFrame, "rear driving");
    pConfig->Camera[1].Parkingmode.nFPS = (BYTE)CfgUsableFrameRate(pConfig->r_ParkFrame, "rear parking");
    pConfig->Camera[0].Record.nResol = RES_FHD;
    pConfig->Camera[1].Record.nResol = RES_D1;
    CfgUnlock();

    printf("[%s:%d]@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@ 2CH : 1080P@30fps + D1@30fps : Sub Stream(x) @@@@@@@@@@@\n",
           QV_SRC_FILE, __LINE__);
    return 0;
}

void setSystemChannelAndFps(int booting, int one)
{
    int channels;
    if (!booting && one == 1 && CFG_READ_INT(parkingOneChannel) == 0)
        channels = 1;
    else
        channels = check_rearcam() ? 2 : 1;
    MAX_CAMERA_CHANNEL = (uint8_t)channels;

    CfgSetRecordFPS(0, (BYTE)CfgUsableFrameRate(CfgGetFrontDriveFrame(), "front driving"));
    CfgSetRecordFPS(1, (BYTE)CfgUsableFrameRate(CfgGetRearDriveFrame(), "rear driving"));
    CfgSetParkingFPS(0, (BYTE)CfgUsableFrameRate(CfgGetFrontParkFrame(), "front parking"));
    CfgSetParkingFPS(1, (BYTE)CfgUsableFrameRate(CfgGetRearParkFrame(), "rear parking"));
}

// Keeps about 4 MB free and limits how long recorded data stays only in memory: 500 centiseconds
// means that dirty pages count as old after 5 s and the flusher wakes every 5 s. A cache pressure
// of 1, far below the kernel's default of 100, makes it hold on to directory and inode entries.
int SystemSetVirtualMemory(void)
{
    SYSTEM_RUN("echo 4096 > /proc/sys/vm/min_free_kbytes");
    SYSTEM_RUN("echo 500 > /proc/sys/vm/dirty_expire_centisecs");
    SYSTEM_RUN("echo 500 > /proc/sys/vm/dirty_writeback_centisecs");
    SYSTEM_RUN("echo 5 > /proc/sys/vm/dirty_background_ratio");
    SYSTEM_RUN("echo 1 > /proc/sys/vm/dirty_ratio");
    SYSTEM_RUN("echo 1 > /proc/sys/vm/vfs_cache_pressure");
    SYSTEM_RUN("echo 100 > /proc/sys/vm/overcommit_ratio");
    msleep(10);
    return 1;
}

// ------------------------------------------------------------------ power status

void SetPowerStatus(int mode)
{
#if MOBREC_EDITION_QLT580
    // These writes do not depend on mode, so in this edition every call changes the board's nodes.
    // They come before the store, so a thread that reads the new status finds them already done.
    board_system("echo 0 > /sys/devices/platform/i2c-gpio.2/i2c-2/2-0077/disable");
    board_system("echo 0 > /sys/devices/platform/i2c-gpio.2/i2c-2/2-0044/disable");
    board_system("echo 0 > /sys/devices/platform/kevo-gpio/gpsenable");
    board_system("echo 0 > /sys/devices/platform/kevo-gpio/rcamenable");
#endif
    s_Power_off_status.store(mode);
}

int GetPowerStatus(void)
{
    return s_Power_off_status.load();
}

// ------------------------------------------------------------------ closes

void SystemSetRecordingProbe(int (*is_recording)(void))
{
    s_recording_probe.store(is_recording);
}

void SystemSetCloseSleep(int (*sleep_ms)(unsigned int ms))
{
    s_close_sleep.store(sleep_ms);
}

int SystemRecordingState(void)
{
    int (*probe)(void) = s_recording_probe.load();
    return probe ? probe() : 0;
}

void SystemSetRecordingCloser(void (*close_now)(void))
{
    s_recording_closer.store(close_now);
}

int SystemWaitWhileRecording(int tries, unsigned int sleep_ms)
{
    int n = 0;
    while (n < tries && SystemRecordingState()) {
        close_sleep(sleep_ms);
        n++;
    }
    // Still recording after the wait: the files are closed here rather
    // than left under their open names at the exit.
    if (SystemRecordingState()) {
        if (void (*close_now)(void) = s_recording_closer.load())
            close_now();
    }
    return n;
}

void CloseSystem(int nFlag)
{
    claim_close();
    hal_display_alphablend_set_onoff(0);
#if MOBREC_EDITION_QLT580
    SetPowerStatus(0);
    send_play_audio_close_msg();
    send_record_close_msg();
    if (nFlag == 2) {
        CloseEncoder();
        printf("[%s:%d] close capture/encoder, and power off rear camera\n", QV_SRC_FILE, __LINE__);
    }
#else
    if (nFlag == 2) {
        CloseEncoder();
        printf("[%s:%d] close capture/encoder, and power off rear camera\n", QV_SRC_FILE, __LINE__);
    }
    SetPowerStatus(0);
    send_play_audio_close_msg();
    send_record_close_msg();
    send_ui_record_msg(MSG_TYPE_DISKMANAGER, MSG_DISK_MAN_CLOSE);
#endif
    printf(GREEN "[SYSTEM] Waiting for recording module closing\n" RESET);
    SystemWaitWhileRecording(CLOSE_SYSTEM_WAIT_TRIES, CLOSE_SYSTEM_WAIT_MS);
    board_system("/bin/echo 0 > /sys/devices/platform/kevo-gpio/rcamenable\n");
    printf(GREEN "[SYSTEM] Recorder  closing\n" RESET);
    board_system("/bin/sync");
    send_ui_record_msg(MSG_TYPE_UI, MSG_UI_CLOSED_MOBREC);
#if MOBREC_EDITION_QLT580
    msleep(50);
    send_ui_record_msg(MSG_TYPE_DISKMANAGER, MSG_DISK_MAN_CLOSE);
#endif
    sig_restore();
    leave(0);
}

// Unlike CloseSystem it sends neither the speaker close nor the user-interface notice and mutes
// the audio output itself. The order is the same in both editions.
void CloseSystemNotReporting(int nFlag)
{
    claim_close();
    hal_display_alphablend_set_onoff(0);
    if (nFlag == 2) {
        CloseEncoder();
        printf("[%s:%d] close capture/encoder, and power off rear camera\n", QV_SRC_FILE, __LINE__);
    }
    SetPowerStatus(0);
    send_record_close_msg();
    send_ui_record_msg(MSG_TYPE_DISKMANAGER, MSG_DISK_MAN_CLOSE);
    // The probe's value is printed before and after the wait; a non-zero value in the second line
    // means the 60 sleeps of 100 ms ran out with recording still on.
    printf(GREEN "[SYSTEM] Waiting for recording module closing : record:%#x\n" RESET,
           (unsigned)SystemRecordingState());
    SystemWaitWhileRecording(CLOSE_NOREPORT_WAIT_TRIES, CLOSE_NOREPORT_WAIT_MS);
    printf(GREEN "[SYSTEM] Waiting for recording module closing : record:%#x\n" RESET,
           (unsigned)SystemRecordingState());
    board_system("/bin/sync");
    hal_audio_output_mute_on();
    sig_restore();
    leave(0);
}

void SystemSignalHandlerCallBack(void)
{
    claim_close();
#if !MOBREC_EDITION_QLT580
    printf(RED "[%s:%d] [SYSTEM] Recorder  SIGNAL\n" RESET, QV_SRC_FILE, __LINE__);
#endif
    hal_display_alphablend_set_onoff(0);
    CloseEncoder();
#if !MOBREC_EDITION_QLT580
    printf("[%s:%d] close capture/encoder, and power off rear camera\n", QV_SRC_FILE, __LINE__);
#endif
    SetPowerStatus(0);
    send_play_audio_close_msg();
    send_record_close_msg();
    SystemWaitWhileRecording(CLOSE_SYSTEM_WAIT_TRIES, CLOSE_SYSTEM_WAIT_MS);
    printf(RED "[%s:%d] [SYSTEM] Recorder  closing\n" RESET, QV_SRC_FILE, __LINE__);
    board_system("/bin/sync");
    sig_restore();
    leave(0);
}

// ------------------------------------------------------------------ QLT580 hand-shake

namespace {

void handshake_reset(void)
{
    CfgLock();
    KConfig *c = GetConfigRunTime();
    // gps_speed through gsensor_overlay_z (with gps_signal_avg in the QLT580 layout).
    const size_t from = offsetof(KConfig, gps_speed);
    // The end offset includes the last member's own size, so the whole span is cleared. The span
    // follows the member order of KConfig: a field moved in between the two is zeroed at each
    // hand-shake as well.
    const size_t to = offsetof(KConfig, gsensor_overlay_z) + sizeof(c->gsensor_overlay_z);
    memset(reinterpret_cast<char *>(c) + from, 0, to - from);
    // These writes must stay after the memset, or a non-zero default such as 5, 240 or 370 would
    // be lost for a field inside the cleared span.
    CFG_WRITE_INT(ACC, 1);
    CFG_WRITE_INT(productPreview, 0);
    CFG_WRITE_INT(debugGsensor, 0);
    CFG_WRITE_INT(parkingOneChannel, 0);
    CFG_WRITE_INT(setLtireOffset, 5);
    CFG_WRITE_INT(setRtireOffset, 5);
    CFG_WRITE_INT(setLDWSEnable, 0);
    CFG_WRITE_INT(setBeep, 0);
    CFG_WRITE_INT(setldws, 0);
    CFG_WRITE_INT(autoCalibration, 0);
    CFG_WRITE_INT(TopHLineYPoint, 0);
    CFG_WRITE_INT(BottomHLineYPoint, 240);
    CFG_WRITE_INT(lTireXPoint, 30);
    CFG_WRITE_INT(rTireXPoint, 370);
    CFG_WRITE_INT(setLDWSalarm, 0);
    CFG_WRITE_INT(setFCMAlert, 0);
    c->Camera[0].Parkingmode.nFPS = 30;
    c->Camera[1].Parkingmode.nFPS = 30;
    CFG_WRITE_INT(Complete, 0);
    CFG_WRITE_INT(debugEvent, 0);
    CFG_WRITE_INT(debugMotion, 0);
    CfgUnlock();
}

// Applies one setting of the hand-shake; false for {200, 2000}, which ends it.
bool handshake_apply(const QV_MESSAGE &m)
{
    const int v = m.iValue;
    switch (m.msg_id) {
    case MSG_UI_RUN_MOBREC:
        return false;
    case MSG_RECORD_PREVIEWONLY: CFG_WRITE_INT(productPreview, v); break;
    case MSG_RECORD_DEBUGGSENSOR: CFG_WRITE_INT(debugGsensor, 1); break;
    case MSG_UI_SET_ACC: CfgStoreACC(v); break;
    case MSG_UI_SET_UTCOFFSET: CFG_WRITE_INT(utcOffset, v); break;
    // The levels and the storage ratio are plain stores that need no running
    // module: each acts now, with the camera count and the record as they
    // stand, and the ratio's record reaches config.dat at once.
    case MSG_MOTION_SENSITIVITY: set_motion_sensitivity_value(v); break;
    case MSG_UI_GSENSOR_SENSITIVITY: set_gsensor_sensitivity_value(v); break;
    case MSG_UI_PARK_GSENSOR_SENSITIVITY: set_park_gsensor_sensitivity_value(v); break;
    case MSG_UI_SET_MEMORYRATIO: setDiskRatio(v); break;
    case MSG_PARKING_RECODE_SET: CFG_WRITE_INT(parkingOneChannel, v); break;
    case MSG_SET_FCAM_DFRAME:
    case MSG_SET_FCAM_PFRAME:
    case MSG_SET_RCAM_DFRAME:
    case MSG_SET_RCAM_PFRAME:
        CfgStoreFrameRateSetting(m.msg_id, v);
        break;
    case MSG_SET_GPS_DEBUG: CfgSetGpsAgingSet(v); break;
    case MSG_UI_SET_PARK_BITRATE: AppStoreParkBitrate(v); break;
    case MSG_UI_SET_PIP: AppStorePip(v); break;
    case MSG_UI_SET_MAX_CHANNEL:
        if (v == 1 || v == 2)   // a camera count; anything else would break every channel loop
            MAX_CAMERA_CHANNEL = (uint8_t)v;
        break;
    case MSG_LDWS_SET_ENABLE:
    case MSG_LDWS_SET_TOPHLINE:
    case MSG_LDWS_SET_BOTTOMHLINE:
    case MSG_LDWS_SET_LTIRE:
    case MSG_LDWS_SET_RTIRE:
    case MSG_LDWS_SET_LDWS:
    case MSG_LDWS_SET_BEEP:
    case MSG_LDWS_SET_LOFFSET:
    case MSG_LDWS_SET_ROFFSET:
        AppStoreLaneSetting(m.msg_id, v);
        break;
    default:
        break;
    }
    return true;
}

}  // namespace

void SystemWaitingCfgComplete(void)
{
    printf(GREEN "\n\nRunning %s(%d) ...\n\n" RESET, __func__, __LINE__);
    // The reset must come before the request is sent: the partner may answer at once, and a later
    // reset would wipe settings already applied.
    handshake_reset();
    send_ui_record_msg(MSG_TYPE_UI, MSG_UI_RUN_MOBREC);
    QV_MESSAGE msg;
    for (;;) {
        // A failed or empty receive is simply tried again, so only the end message leaves the
        // loop. Settings apply in the order received, and messages queued behind the end message
        // are not read here.
        if (SystemMsgQueueRcv(&msg, MSG_TYPE_SYSTEM, 0) <= 0)
            continue;
        if (!handshake_apply(msg))
            break;
    }
}

