// The main control loop and the system layer's shared helpers.
#include "board.h"
#include "app.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <type_traits>

#include "encoder_snapshot.h"
#include "encoder_video.h"
#include "event_gps.h"
#include "event_gsensor.h"
#include "event_manager.h"
#include "event_motion_kevo.h"
#include "hal_capture.h"
#include "hal_display.h"
#include "hal_encoder.h"
#include "mobrec_globals.h"
#include "msg_queue.h"
#include "playback_manager.h"
#include "qv_res.h"
#include "record.h"
#include "qva_time.h"
#include "system_config.h"
#include "system_device.h"
#include "system_manager.h"

// Runs the recorder's control loop: AppStart blocks on the system message type and hands each
// message to AppHandleMessage, which carries it out on the same thread before the next is taken.
// The commands are built from recording and capture sequences, whose calls into the display,
// capture, encoder and record modules go through one replaceable table by way of step. A full
// restart has a fixed order: raise the record pause, stop recording, stop capture, start capture,
// start recording, with sleeps between. The confirm messages lower the pause later. Settings go to
// the shared configuration, under its lock where several fields or a write and its read-back
// belong together.
#define RED "\033[1;31m"
#define RESET "\33[0m"

int check_rearcam(void)
{
    char text[8];
    // An unreadable node gives the same 0 as a camera that is not there, so callers cannot tell
    // the two apart.
    if (sysfs_read(REARCAM_CHECK_NODE, text, sizeof text) != 0)
        return 0;
    return (int)strtol(text, nullptr, 10);
}

uint32_t mtimestamp_of(const struct timeval *tv)
{
    // The window keeps the value below 1000000: 1234 s and 567890 us give 234 * 1000 + 567 =
    // 234567.
    return (uint32_t)((tv->tv_sec % 1000) * 1000 + tv->tv_usec / 1000);
}

uint32_t getMTimeStamp(void)
{
    struct timeval tv;
    board_gettimeofday(&tv);
    return mtimestamp_of(&tv);
}

uint32_t getMDiff(uint32_t start_ts, uint32_t end_ts)
{
    uint32_t d = end_ts - start_ts;
    // Undoes one wrap of the clock: from 999900 to 100 the unsigned difference plus 1000000 comes
    // to 200 ms. Intervals of 1000 s or more cannot be told from shorter ones, so the clock suits
    // short waits only.
    if (start_ts > end_ts)
        d += 1000000u;
    return d;
}

void *get_shm(key_t key, size_t size)
{
    // Without IPC_CREAT the call fails until another party has made the segment, and it also fails
    // when size is larger than the existing one.
    int id = shmget(key, size, 0666);
    if (id < 0) {
        printf("%s:%d: shmget Error\n", __func__, __LINE__);
        return nullptr;
    }
    void *p = shmat(id, nullptr, 0);
    // shmat reports failure as -1 cast to a pointer, not as null, so a plain null test would miss
    // it.
    if (p == (void *)-1) {
        printf("%s:%d: shmat Error\n", __func__, __LINE__);
        return nullptr;
    }
    return p;
}

int release_shm(void *shm)
{
    // Only this process's mapping goes away; the segment itself remains for others. The pointer
    // must be the one get_shm returned.
    if (shmdt(shm) != 0)
        return fprintf(stderr, "Could not close memory segment.\n");
    return 0;
}

// ------------------------------------------------------------------ the loop's steps

namespace {

void sleep_real(unsigned int ms) { msleep(ms); }

// The entries are matched to APP_LOOP_OPS by position. Many neighbours have the same signature,
// such as capture_deinit and encoder_set_stop, so a swapped pair would compile without an error.
// Change both lists together.
const APP_LOOP_OPS kDefaultOps = {
    hal_display_select_mode,
    hal_display_onoff_display,
    hal_display_enable_mux,
    hal_display_change_mode,
    hal_zoom_on,
    hal_zoom_off,
    hal_display_alphablend_set_level,
    hal_display_alphablend_set_onoff,
    hal_display_alphablend_set_colorkey,
    hal_capture_init,
    hal_capture_deinit,
    hal_capture_set_start,
    hal_encoder_set_start,
    hal_encoder_set_stop,
    hal_data_queue_reset,
    EncoderVideoSetInformation,
    EncoderVideoSetInformationAt,
    GetEncoderVideoInfo,
    setSystemChannelAndFps,
    SystemDeviceGetRearCameraSensorType,
    SET_RECORD_PAUSE,
    GET_RECORD_PAUSE,
    get_record_system_mode,
    RecordGetReadyStatus,   // the whole status word, not only its activity bits
    reset_system_mode,
    send_record_ready_msg,
    send_record_stop_msg,
    send_record_close_msg,
    EventMotionSetEnable,
    manual_record,
    checkSystemMode,
    __reset_all_event_status,
    set_gsensor_sensitivity_value,
    set_park_gsensor_sensitivity_value,
    sleep_real,
};

// Holds a pointer, not a copy, so an installed table must stay alive while it is in use. The
// atomic makes the exchange itself whole, but each step loads the pointer anew, so a table
// installed during a sequence takes effect from its next step.
std::atomic<const APP_LOOP_OPS *> s_ops{&kDefaultOps};

const APP_LOOP_OPS &ops() { return *s_ops.load(); }

// A step of a module that is not in the program is left out.
template <typename Fn, typename... Args>
int step(Fn fn, Args... args)
{
    // A null step answers 0, the same as a void one. Queries therefore have a default: with no
    // record_status_busy the wait in recording_stop ends at once, and with no get_record_pause
    // nothing counts as paused.
    if (!fn)
        return 0;
    // The branch is chosen at compile time, since a void result could not be cast to int.
    if constexpr (std::is_void_v<decltype(fn(args...))>) {
        fn(args...);
        return 0;
    } else {
        return (int)fn(args...);
    }
}

void pause_ms(unsigned int ms) { step(ops().sleep_ms, ms); }
void raise_pause() { step(ops().set_record_pause, 1); }
int record_paused() { return step(ops().get_record_pause); }

void red_line(const char *text) { printf(RED "%s" RESET "\n", text); }

}  // namespace

const APP_LOOP_OPS *AppDefaultLoopOps(void) { return &kDefaultOps; }

void AppSetLoopOps(const APP_LOOP_OPS *o) { s_ops.store(o ? o : &kDefaultOps); }

// ------------------------------------------------------------------ the sequences

void SET_SYSTEM_ACC(int value)
{
    printf(RED "%s :ACC = %s\n" RESET, __func__, value ? "HI" : "LO");
    CfgSetACC(value);
}

void recording_stop(void)
{
    // The mode is read before the stop messages go out, because the wait below lasts until the
    // status word, mode bits included, is cleared. Motion detection is switched off only when
    // leaving parking.
    if (step(ops().get_record_system_mode) == SYSTEM_MODE_PARKING) {
        printf("------------- (%s) : SYSTEM_MODE_PARKING ---------------\n", __func__);
        step(ops().motion_set_enable, 0);
    } else {
        printf("------------- (%s) : SYSTEM_MODE_NORMAL ---------------\n", __func__);
    }
    step(ops().send_record_stop, 1);
    step(ops().send_record_close);
    // Until the whole status word is 0: a mode bit left behind would let a
    // quick restart take up the old mode.
    int waits = 0;
    while (step(ops().record_status_busy)) {
        // The limit is tested before the sleep, so the status is read up to 252 times around 251
        // sleeps, about 62.75 s in all. After a timeout the sequence goes on as if recording had
        // stopped. The control loop takes no other message during this wait.
        if (waits == APP_STOP_WAIT_TRIES) {
            red_line("Waiting TIMEOUT");
            break;
        }
        pause_ms(APP_STOP_WAIT_MS);
        waits++;
    }
    step(ops().reset_event_status);
}

void recording_start(void)
{
    // The mode has to be reset first: the branch below reads it to decide whether motion detection
    // is switched on, and a stale mode would choose wrongly.
    step(ops().reset_system_mode);
    step(ops().send_record_ready);
    if (step(ops().get_record_system_mode) == SYSTEM_MODE_PARKING) {
        printf("------------- (%s) : SYSTEM_MODE_PARKING ---------------\n", __func__);
        step(ops().motion_set_enable, 1);
    } else {
        printf("------------- (%s) : SYSTEM_MODE_NORMAL ---------------\n", __func__);
    }
    step(ops().reset_event_status);
}

void capture_stop(void)
{
    // Takes things down in the reverse order of the start sequences, which bring up the encoder,
    // then capture, then the multiplexer. The queue is reset last, after both its neighbours have
    // been told to stop.
    step(ops().display_enable_mux, 0);
    step(ops().capture_deinit);
    step(ops().encoder_set_stop);
    step(ops().data_queue_reset);
}

void parking_onechannel_capture_stop(void) { capture_stop(); }

namespace {

// Steps 4 and 5 of a capture start: encoder, capture, the capture channels.
void start_encoder_and_capture()
{
    step(ops().encoder_set_start);
    pause_ms(50);
    // enc_temp_param is shared by the capture starts and handed over by address, so the encoder
    // information has to be settled before this point.
    step(ops().capture_init, (int)MAX_CAMERA_CHANNEL, &enc_temp_param);
    pause_ms(50);
    for (int id = 0; id < 3; id++)
        step(ops().capture_set_start, id);
    // Channels 0 to 2 are started whatever the sensor is; channel 3 is left out for a TVP5150 rear
    // camera.
    if (step(ops().rear_sensor_type) != DEV_CAMERA_TVP5150)
        step(ops().capture_set_start, 3);
}

void display_live_on()
{
    step(ops().display_select_mode, 0);
    step(ops().display_onoff_display, 0);
    step(ops().display_enable_mux, 1);
}

}  // namespace

void capture_changed_start(void)
{
    // The channel count and frame rates come before the encoder information and before
    // MAX_CAMERA_CHANNEL is passed to capture_init.
    step(ops().set_channel_and_fps, 0, 0);
    printf("MAX_CAMERA_CHANNEL = %d\n", (int)MAX_CAMERA_CHANNEL);

    // The encoder once with a temporary resolution of both cameras (D1
    // driving, HD1 parked).  It is handed to the encoder control, not stored
    // in the settings for the time of the call: a continuous file opened
    // meanwhile would declare it as its picture size.
    const int driving = CfgGetACC() == 1;
    step(ops().encoder_set_information_at, driving ? 1 : 0, driving ? RES_D1 : RES_HD1);

    pause_ms(250);
    // The second call replaces the temporary resolution with the regular information for the mode,
    // 1 for driving and 0 for parking. The pauses on both sides keep the two changes and the
    // encoder start apart.
    step(ops().encoder_set_information, CfgGetACC() == 1 ? 1 : 0);
    pause_ms(250);
    start_encoder_and_capture();
    display_live_on();
}

void capture_no_changed_start(void)
{
    // The encoder goes on with the frame rates it was set up with; when the
    // stored rates of the mode moved meanwhile (2017 to 2020 before this
    // restart), it is set up again: the frame queue passes only frames of
    // the stored rate and the files declare it, so a running encoder at the
    // old rate would record nothing.
    const int driving = CfgGetACC() == 1;
    auto rate = [driving](int ch) { return driving ? CfgReadRecordFPS(ch) : CfgReadParkingFPS(ch); };
    const int before[2] = {rate(0), rate(1)};
    step(ops().set_channel_and_fps, 0, 0);
    if (rate(0) != before[0] || rate(1) != before[1]) {
        printf(RED "[%s:%d] frame rates %d/%d -> %d/%d: the encoder is set up again\n" RESET, QV_SRC_FILE, __LINE__,
               before[0], before[1], rate(0), rate(1));
        step(ops().encoder_set_information, driving ? 1 : 0);
    }
    step(ops().encoder_get_info, &enc_temp_param);
    pause_ms(250);
    start_encoder_and_capture();
    display_live_on();
}

void parking_onechannel_capture_start(int startParking)
{
    // Only the value 1 selects one-channel parking; any other value takes the driving setup. ACC
    // is not consulted, so the caller has to set it to match.
    if (startParking == 1) {
        step(ops().set_channel_and_fps, 0, 1);
        step(ops().encoder_set_information, 0);
    } else {
        step(ops().set_channel_and_fps, 0, 0);
        step(ops().encoder_set_information, 1);
    }
    pause_ms(1000);
    printf(RED "\n\n %s(%d) MAX_CAMERA_CHANNEL = %d\n" RESET, __func__, __LINE__, (int)MAX_CAMERA_CHANNEL);
    start_encoder_and_capture();
    // Unlike display_live_on, this start does not touch the multiplexer, which capture_stop has
    // switched off.
    step(ops().display_select_mode, 0);
    step(ops().display_onoff_display, 0);
}

// ------------------------------------------------------------------ the control loop

namespace {

const char kLoop[] = "AppStart";

// 2007, 2008, 2009: the capture start that the restart's iValue chooses.
void capture_start_as(int iValue)
{
    if (iValue == 1)
        capture_changed_start();
    else
        capture_no_changed_start();
}

// 2014, 2015: the setter only when the value changes.
void sensitivity(int (*setter)(int), int iValue, int stored)
{
    // The stored value is read by the caller before this call. The settings are not written here;
    // passing the new value on is left to the setter. The closing "received" line is printed for
    // an unchanged value too.
    if (iValue != stored) {
        step(setter, iValue);
        printf("[%s:%d] MSG_UI_GSENSOR_SENSORTIVITY changed : %d \n", QV_SRC_FILE, __LINE__, iValue);
    }
    printf("[%s:%d] >>>>>>>>>>>> %d  received!\n", QV_SRC_FILE, __LINE__, iValue);
}

void set_tvout(int v)
{
    const int one = MAX_CAMERA_CHANNEL == 1;
#if MOBREC_EDITION_QLT580
    // In this edition 1 and 2 both mean TV, with layouts 1 and 3, and 0 means LCD. Other values
    // change nothing, while the other edition takes any non-zero value as TV.
    if (v == 1 || v == 2) {
        step(ops().display_onoff_display, 1);
        step(ops().display_change_mode, 1, v == 1 ? 1 : 3);
    } else if (v == 0) {
        step(ops().display_onoff_display, 0);
        step(ops().display_change_mode, 0, one ? 1 : 0);
    }
#else
    printf(v ? "------------- tv ---------------\n" : "------------- lcd ---------------\n");
    step(ops().display_onoff_display, v ? 1 : 0);
    step(ops().display_change_mode, v ? 1 : 0, one ? 1 : 0);
#endif
}

}  // namespace

void AppStartEntry(void)
{
#if MOBREC_EDITION_QLT580
    // With productPreview set no ready message is sent from here, yet Complete is still written
    // below.
    if (CFG_READ_INT(productPreview) == 0)
        step(ops().send_record_ready);
#else
    step(ops().alphablend_set_colorkey, APP_COLORKEY_NORMAL_R, APP_COLORKEY_NORMAL_G, APP_COLORKEY_NORMAL_B);
#endif
    CFG_WRITE_INT(Complete, 1);
}

void AppHandleMessage(const QV_MESSAGE *msg)
{
    const int v = msg->iValue;
    switch (msg->msg_id) {
    case MSG_POWER_ON:
        printf("%s ############### MSG_POWER_ON ###############\n", kLoop);
        break;
    case MSG_POWER_OFF:
        CloseSystem(2);
    case MSG_POWER_NORPT_OFF:
        CloseSystemNotReporting(2);

    // ---- recording and mode
    case MSG_UI_REC_STOP:
        printf(RED "\n\n %s(%d) MSG_UI_REC_STOP\n" RESET, kLoop, __LINE__);
        raise_pause();
        recording_stop();
        capture_stop();
        send_ui_record_msg(MSG_TYPE_UI, MSG_UI_REC_STOP_CFM);
        break;
    case MSG_UI_REC_RESTART:
        raise_pause();
        capture_start_as(v);
        pause_ms(1000);
        recording_start();
        break;
    case MSG_UI_PARK_START:
    case MSG_UI_DRV_START:
        raise_pause();
        SET_SYSTEM_ACC(msg->msg_id == MSG_UI_DRV_START ? 1 : 0);
        capture_start_as(v);
        pause_ms(1000);
        recording_start();
        break;
    case MSG_UI_BOOT_PARK_RESTART:
        raise_pause();
        recording_stop();
        capture_stop();
        pause_ms(1000);
        capture_changed_start();
        pause_ms(1000);
        recording_start();
        break;
    case MSG_UI_SWITCH_RECMODE:
        red_line("Recording: MSG_UI_SWITCH_RECMODE ...");
        raise_pause();
        // The mode being left: the record manager's mode change, motion detection,
        // the G-sensor mode, a running event stopped at once.
        step(ops().check_system_mode, v ? SYSTEM_MODE_PARKING : SYSTEM_MODE_NORMAL, 1);
        SET_SYSTEM_ACC(v ? 1 : 0);
        break;
    case MSG_UI_SWITCH_RECMODE_RRESTART_PRE:
        red_line("Driving : Recording Stopping ...");
        SET_SYSTEM_ACC(1);
        raise_pause();
        recording_stop();
        parking_onechannel_capture_stop();
        send_ui_record_msg(MSG_TYPE_UI, MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM);
        break;
    case MSG_UI_SWITCH_RECMODE_RRESTART_POST:
        red_line("Driving : Capture Starting ...");
        parking_onechannel_capture_start(0);
        pause_ms(1000);
        red_line("Driving : Recording Starting ...");
        recording_start();
        break;
    case MSG_UI_SWITCH_RECMODE_PRESTART:
        if (v == 1) {
            red_line("Parking : Recording Stopping ...");
            SET_SYSTEM_ACC(0);
            raise_pause();
            recording_stop();
            parking_onechannel_capture_stop();
            red_line("Parking : Capture Starting ...");
        } else {
            red_line("Parking : Capture Starting ...");
            raise_pause();
            SET_SYSTEM_ACC(0);
        }
        parking_onechannel_capture_start(1);
        pause_ms(1000);
        red_line("Parking : Recording Starting ...");
        recording_start();
        break;
    case MSG_UI_SWITCH_PARK_CFM:
        red_line("Parking : MSG_UI_SWITCH_PARK_CFM...");
        step(ops().set_record_pause, 0);
        break;
    case MSG_UI_SWITCH_NOR_CFM:
        red_line("Driving : MSG_UI_SWITCH_NOR_CFM...");
        step(ops().set_record_pause, 0);
        break;

    // ---- settings
    case MSG_UI_SET_UTCOFFSET: CFG_WRITE_INT(utcOffset, v); break;
    case MSG_MOTION_SENSITIVITY:
        set_motion_sensitivity_value(v);
        break;
    case MSG_UI_GSENSOR_SENSITIVITY:
        sensitivity(ops().set_gsensor_sensitivity, v, CfgReadSensorGsensor());
        break;
    case MSG_UI_PARK_GSENSOR_SENSITIVITY:
        sensitivity(ops().set_park_gsensor_sensitivity, v, CfgReadSensorParkGsensor());
        break;
    case MSG_PARKING_RECODE_SET: CFG_WRITE_INT(parkingOneChannel, v); break;
    case MSG_SET_FCAM_DFRAME:
    case MSG_SET_FCAM_PFRAME:
    case MSG_SET_RCAM_DFRAME:
    case MSG_SET_RCAM_PFRAME:
        CfgStoreFrameRateSetting(msg->msg_id, v);
        break;
    case MSG_UI_SET_PARK_BITRATE:
        if ((unsigned)v <= 2) {
            printf("[%s:%d] >>>>>>>>>>>> %d  received!\n", QV_SRC_FILE, __LINE__, 2 - v);
            AppStoreParkBitrate(v);
        }
        break;

    // ---- display
    case MSG_UI_SET_ZOOM:
        step(v == 1 ? ops().zoom_on : ops().zoom_off);
        break;
    case MSG_UI_SET_PIP:
        step(ops().display_change_mode, 0, AppStorePip(v));
        break;
    case MSG_UI_SET_DISPLAY_MUX: step(ops().display_enable_mux, v); break;
    case MSG_UI_SET_ALPHA:
        step(ops().alphablend_set_level, 160);
        step(ops().alphablend_set_onoff, v);
        break;
    case MSG_UI_SET_CHROMAKEY:
        if (v)
            step(ops().alphablend_set_colorkey, 255, 0, 255);
        else
            step(ops().alphablend_set_colorkey, APP_COLORKEY_NORMAL_R, APP_COLORKEY_NORMAL_G,
                 APP_COLORKEY_NORMAL_B);
        break;
    case MSG_UI_SET_TVOUT:
        if (!record_paused())
            set_tvout(v);
        send_ui_record_msg(MSG_TYPE_UI, MSG_UI_SET_TVOUT_CFM);
        break;

    // ---- event
    case MSG_UI_SET_SHORTKEY:
        if (!record_paused()) {
            printf("------------- Short KEY ---------------\n");
            step(ops().manual_record);
        }
        break;

    // ---- GPS
    case MSG_UI_SET_UART_OE: set_gps_reopen(); break;

    // ---- playback
    case MSG_UI_PLAYER_READY: printf("############### Not Yet : MSG_UI_PLAYER_READY ######"); break;
    case MSG_UI_PLAYER_START: {
        // The partner's path, bounded to its field.
        char name[QV_MSG_FILENAME_SIZE];
        memcpy(name, msg->filename, sizeof name);
        name[sizeof name - 1] = '\0';
        printf("Receive Message :  MSG_UI_PLAYER_START %s \n", name);
        playFile(name);
        break;
    }
    case MSG_UI_PLAYER_SWITCH_REQ: apo_pb_action_channel_switching(); break;
    case MSG_UI_PLAYER_QUIT: apo_pb_action_stop(); break;
    case MSG_UI_PLAYER_PAUSE:
        SetPlaybackState(GetPlaybackState() == PB_PLAY ? PB_PAUSE : PB_PLAY);
        break;
    case MSG_UI_PLAYER_GET_POS: {
        int percent = pb_get_read_percent();
        QV_MESSAGE reply;
        memset(&reply, 0, sizeof reply);
        reply.msg_type = MSG_TYPE_UI;
        reply.msg_id = MSG_UI_PLAYER_GET_POS;
        reply.iValue = percent < 0 ? 0 : percent;
        if (SystemMsgQueueSend(&reply) == -1)
            printf("%s:%d::msgsnd error : \n", QV_SRC_FILE, __LINE__);
        break;
    }
    case MSG_UI_PLAYER_SET_POS: pb_streamfile_move_to_percent(v); break;
    case MSG_UI_PLAYER_CAPTURE_REQ:
        // A still of the paused picture: the request flag only.
        for (int i = 0; i < 100 && GetPlaybackState() != PB_PAUSE; i++)
            pause_ms(10);
        pause_ms(250);
        apo_jpeg_snapshot_capture_start(0, v);
        break;

    // ---- snapshot: the request flag only (no picture, no reply)
    case MSG_UI_CAPTURE: apo_jpeg_snapshot_capture_start(1, 0); break;

    // ---- debug switches
    case MSG_UI_DEBUG_GSENSOR: CFG_WRITE_INT(debugEvent, 1); break;
    case MSG_UI_DEBUG_MOTION: CFG_WRITE_INT(debugMotion, 1); break;

    default:
        // The lane settings; anything else is dropped without a line.
        AppStoreLaneSetting(msg->msg_id, v);
        break;
    }
}

void AppStart(void)
{
    AppStartEntry();
    QV_MESSAGE msg;
    for (;;) {
        // A result of 0 or less leaves no message to handle, so msg is not looked at and the loop
        // waits again.
        if (SystemMsgQueueRcv(&msg, MSG_TYPE_SYSTEM, 0) <= 0)
            continue;
        AppHandleMessage(&msg);
    }
}

// ------------------------------------------------------------------ stored settings

int AppStoreParkBitrate(int iValue)
{
    if ((unsigned)iValue > 2)
        return -1;
    // The scale is reversed: iValue 0 gives quality 2 and iValue 2 gives quality 0.
    const int q = 2 - iValue;
    const BYTE res0 = (BYTE)SystemDeviceGetSupportRes(0);
    const BYTE res1 = (BYTE)SystemDeviceGetSupportRes(1);
    // The resolutions are fetched before the lock is taken, which keeps the locked part down to
    // four assignments. Both cameras change under one lock, so a reader that also locks never sees
    // a mixed pair.
    CfgLock();
    KConfig *c = GetConfigRunTime();
    c->Camera[0].Parkingmode.nQuality = (BYTE)q;
    c->Camera[0].Parkingmode.nResol = res0;
    c->Camera[1].Parkingmode.nQuality = (BYTE)q;
    c->Camera[1].Parkingmode.nResol = res1;
    CfgUnlock();
    return q;
}

int AppStorePip(int iValue)
{
    static const int kPip[4] = {0, 2, 1, 3};
    // The lock spans the write and the read-back, so another thread that locks cannot slip its own
    // pip in between. The range test must precede the table access.
    CfgLock();
    if (iValue >= 0 && iValue <= 3)
        CFG_WRITE_INT(pip, kPip[iValue]);
    int pip = CFG_READ_INT(pip);
    CfgUnlock();
    return pip;
}

namespace {

// value + by, held at the ends of int.
int add_saturated(int value, int by)
{
    // The sum is formed in 64 bits, where two ints cannot overflow, and then clamped: INT_MAX plus
    // 30 stays INT_MAX.
    const long long sum = (long long)value + by;
    return sum > INT_MAX ? INT_MAX : sum < INT_MIN ? INT_MIN : (int)sum;
}

}  // namespace

int AppStoreLaneSetting(int msg_id, int iValue)
{
    // The left point moves up and the right point down by this amount. An iValue of 100 is stored
    // as 130 on the left and 70 on the right, or as 115 and 85 in the QLT580 edition.
    const int tyre = MOBREC_EDITION_QLT580 ? 15 : 30;
    switch (msg_id) {
    case MSG_LDWS_SET_ENABLE:
        printf("----- MSG_LDWS_SET_ENABLE ---------------\n");
        CFG_WRITE_INT(setLDWSEnable, iValue);
        return 1;
    case MSG_LDWS_SET_TOPHLINE: CFG_WRITE_INT(TopHLineYPoint, iValue); return 1;
    case MSG_LDWS_SET_BOTTOMHLINE: CFG_WRITE_INT(BottomHLineYPoint, iValue); return 1;
    case MSG_LDWS_SET_LTIRE: CFG_WRITE_INT(lTireXPoint, add_saturated(iValue, tyre)); return 1;
    case MSG_LDWS_SET_RTIRE: CFG_WRITE_INT(rTireXPoint, add_saturated(iValue, -tyre)); return 1;
    case MSG_LDWS_SET_LDWS: CFG_WRITE_INT(setldws, 1); return 1;
    case MSG_LDWS_SET_AUTOCALIBRATION: CFG_WRITE_INT(autoCalibration, iValue); return 1;
    case MSG_LDWS_SET_BEEP: CFG_WRITE_INT(setBeep, iValue); return 1;
    case MSG_LDWS_SET_LOFFSET: CFG_WRITE_INT(setLtireOffset, iValue); return 1;
    case MSG_LDWS_SET_ROFFSET: CFG_WRITE_INT(setRtireOffset, iValue); return 1;
    // Nothing is stored for an unknown id, which is why the control loop can pass its leftover
    // messages here.
    default: return 0;
    }
}
