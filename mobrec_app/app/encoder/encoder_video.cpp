// encoder_video - the recorder's video encoder control: tables, the encoder
// table from the settings, the rate change, the running mark and the stubs.
#include "board.h"
#include "encoder_video.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "encoder_video_internal.h"
#include "hal_capture.h"
#include "hal_encoder.h"
#include "mobrec_globals.h"
#include "record.h"
#include "system_config.h"
#include "system_device.h"

// Turns the run-time camera settings into the parameter tables for the encoder HAL, and keeps the
// marks for a running encoder and a present front camera. GetEncoderVideoInfo fills the full
// table. EncoderVideoBuildChangeParam makes the smaller set for a switch between driving and
// parking from current settings plus the quantiser limits of a table, so that table must be filled
// first. Both work on a copy from read_settings, where a temporary resolution of the calling
// thread can replace the configured one. The sleep and the mode source are replaceable function
// pointers.
ENC_TEMP_PARAM enc_temp_param;

namespace {

// Bit rates in kbit/s by resolution code and quality.
const int s_bitRateTable[MAX_RES][QUALITY_COUNT] = {
    {8192, 10240, 12288},   // RES_FHD
    {4096, 5120, 6144},     // RES_HD
    {512, 1024, 4096},      // RES_D1
    {512, 1024, 1024},      // RES_HD1
    {512, 1024, 1024},      // RES_CIF
    {512, 1024, 2048},      // RES_WVGA
    {512, 1024, 2048},      // RES_VGA
};

// A mark set by the callers through ChangeEncoderVideoStatus, not read from the hardware;
// GetEncoderStatus asks the capture instead.
std::atomic<int> g_v_enc_start{0};          // 1 = encoder running
std::atomic<int> s_front_camera_status{1};  // 0 = front camera missing
std::atomic<int (*)(void)> s_mode_source{get_record_system_mode};

void real_sleep_ms(unsigned int ms) { board_usleep(ms * 1000u); }
std::atomic<void (*)(unsigned int)> s_sleep_ms{real_sleep_ms};

// What the table and the rate change read from the run-time settings.
struct Settings {
    // Entries 0 and 1 are the two cameras, 2 and 3 their sub-streams.
    KRecord record[4];
    KRecord parking[4];
    int bPAL;
    int subStream;
    int complete;
    int f_drive, f_park, r_drive, r_park;
};

// The temporary resolution of encoder_video_override_resolution.
struct ResolutionOverride {
    // -1 matches neither parking (0) nor driving (1), so no override applies.
    int mode = -1;
    int res = 0;
};
// Per thread, so other threads that read the settings meanwhile still get the configured
// resolution. It must therefore be set, used and cleared on one thread.
thread_local ResolutionOverride s_override;

Settings read_settings()
{
    Settings s;
    // Everything is copied under one lock, so the values belong together and callers can compute
    // without holding it.
    CfgLock();
    const KConfig *c = GetConfigRunTime();
    for (int i = 0; i < 4; i++) {
        s.record[i] = c->Camera[i].Record;
        s.parking[i] = c->Camera[i].Parkingmode;
    }
    s.bPAL = c->System.bPAL;
    s.subStream = c->RecMan.bSubStream;
    s.complete = c->Complete;
    s.f_drive = c->f_DriveFrame;
    s.f_park = c->f_ParkFrame;
    s.r_drive = c->r_DriveFrame;
    s.r_park = c->r_ParkFrame;
    CfgUnlock();
    // Only the copy is changed, and only for the two cameras; the sub-streams keep their
    // resolution.
    if (s_override.mode == 0 || s_override.mode == 1) {
        KRecord *r = s_override.mode == 1 ? s.record : s.parking;
        r[0].nResol = r[1].nResol = (BYTE)s_override.res;
    }
    return s;
}

// The bit rate of a channel, halved while the configuration is complete:
// the front channel at every rate but 30, the rear channel at exactly 15
// (the frame rates of the mode in question).
int halved_bit_rate(int channel, int bit_rate, const Settings &s, bool parking)
{
    if (s.complete != 1)
        return bit_rate;
    // Example with 8192 kbit/s: the front channel at 15 or 10 frames gets 4096, while the rear
    // channel gets 4096 at 15 but keeps 8192 at 10.
    if (channel == 0 && (parking ? s.f_park : s.f_drive) != 30)
        return bit_rate / 2;
    if (channel == 1 && (parking ? s.r_park : s.r_drive) == 15)
        return bit_rate / 2;
    return bit_rate;
}

bool current_mode_is_parking()
{
    int (*source)(void) = s_mode_source.load();
    // A null source counts as driving.
    return source && (source() & SYSTEM_MODE_PARKING) != 0;
}

}  // namespace

void encoder_video_sleep_ms(unsigned int ms) { s_sleep_ms.load()(ms); }

// ---------------------------------------------------------------- tables

int EncoderVideoGetEncSize(HAL_RECT *rect, int nResol, int isPal)
{
    // The result is 1 only when the rectangle holds a usable size. isPal matters for D1, HD1 and
    // CIF alone; the other codes have one fixed size.
    if (!rect)
        return 0;
    uint16_t w = 0, h = 0;
    switch (nResol) {
    case RES_FHD: w = 1920, h = 1080; break;
    case RES_HD: w = 1280, h = 720; break;
    case RES_D1: w = 720, h = isPal ? 576 : 480; break;
    case RES_HD1: w = 720, h = isPal ? 288 : 240; break;
    case RES_CIF: w = 360, h = isPal ? 288 : 360; break;
    case RES_WVGA: w = 800, h = 480; break;
    case RES_VGA: w = 640, h = 480; break;
    default:
        // An unknown code yields no picture: nothing may be sized from it.
        memset(rect, 0, sizeof *rect);
        return 0;
    }
    rect->x = 0;
    rect->y = 0;
    rect->w = w;
    rect->h = h;
    return 1;
}

int EncoderVideoGetQuant(int res, int *pinit, int *pmin, int *pmax)
{
    // The start value is also the minimum: RES_HD gives 10, 10 and 50, RES_D1 gives 20, 20 and 50.
    // Null pointers are skipped, so a caller can ask for a single value.
    int q = res == RES_FHD ? 24 : res == RES_HD ? 10 : 20;
    if (pinit)
        *pinit = q;
    if (pmin)
        *pmin = q;
    if (pmax)
        *pmax = 50;
    return 1;
}

int EncoderVideoGetBitRate(int nResol, int nQuality)
{
    // No table entry is 0, so callers can take 0 to mean a pair outside the table.
    if (nResol < 0 || nResol >= MAX_RES || nQuality < 0 || nQuality >= QUALITY_COUNT)
        return 0;
    return s_bitRateTable[nResol][nQuality];
}

// ---------------------------------------------------------------- parameters

void EncoderVideoSetModeSource(int (*get_mode)(void))
{
    s_mode_source.store(get_mode ? get_mode : get_record_system_mode);
}

int GetEncoderVideoInfo(ENC_TEMP_PARAM *p_enc_param)
{
    if (!p_enc_param)
        return 0;
    // One copy serves the whole table, so a settings change during the loop cannot mix old and new
    // values.
    const Settings s = read_settings();
    const QV_DEVICE_INFO *dev = SystemDeviceGetDeviceConfig();
    // Used only to choose the frame rate that decides the halving; the table itself is filled from
    // the driving records.
    const bool parking = current_mode_is_parking();
    int ok = 1;

    for (int i = 0; i < 2; i++) {
        ENC_INFO &e = p_enc_param->enc_info[i];
        const KRecord &r = s.record[i];
        e.inputType = 0;
        e.frameRate = r.nFPS;
        // A group of pictures as long as the frame rate spans one second.
        e.gop_count = r.nFPS;
        e.resolution = r.nResol;
        e.isPal = s.bPAL;
        e.subStream = s.subStream;
        int bit_rate = EncoderVideoGetBitRate(r.nResol, r.nQuality);
        if (bit_rate == 0)
            printf("[%s:%d] enc[%d]: no bit rate for resolution %d, quality %d\n", QV_SRC_FILE, __LINE__, i,
                   r.nResol, r.nQuality);
        e.bitRate = halved_bit_rate(i, bit_rate, s, parking);
        if (!EncoderVideoGetEncSize(&e.src, e.resolution, e.isPal)) {
            printf("[%s:%d] enc[%d]: unknown resolution %d\n", QV_SRC_FILE, __LINE__, i, e.resolution);
            // The loop goes on, so the other entries are still filled; the caller learns of the
            // unknown code from the result 0. A missing bit rate is only logged.
            ok = 0;
        }
        e.dest = e.src;
        e.snapshot = dev ? dev->snapShot : 0;
        // Only D1 carries the TV standard in inputType; other resolutions keep the 0 set above.
        if (e.resolution == RES_D1)
            e.inputType = e.isPal;
        EncoderVideoGetQuant(e.resolution, &e.init_quant, &e.min_quant, &e.max_quant);

        // The camera's sub-stream.
        ENC_INFO &sub = p_enc_param->enc_info[i + 2];
        const KRecord &sr = s.record[i + 2];
        int sw = 0, sh = 0;
        // The sub-stream's size comes from the device configuration. Its resolution code is only
        // recorded and used to choose the quantisers.
        SystemDeviceGetSubRes(i + 2, &sw, &sh);
        sub.resolution = sr.nResol;
        sub.src = {0, 0, (uint16_t)sw, (uint16_t)sh};
        sub.dest = sub.src;
        sub.bitRate = 1024;
        sub.frameRate = sr.nFPS;
        sub.gop_count = sr.nFPS;
        EncoderVideoGetQuant(sub.resolution, &sub.init_quant, &sub.min_quant, &sub.max_quant);
    }
    return ok;
}

void EncoderVideoBuildChangeParam(int mode, const ENC_TEMP_PARAM *p_enc_param, encoder_change_param *out)
{
    if (!out)
        return;
    // Zeroing first leaves enable at 0 for a channel that is not filled below, and for both
    // channels when the mode is neither 0 nor 1.
    memset(out, 0, sizeof *out);
    if ((mode != 0 && mode != 1) || !p_enc_param)
        return;
    const Settings s = read_settings();
    // Mode 0 takes the parking records and mode 1 the driving ones, whatever mode the recorder is
    // in now.
    const bool parking = mode == 0;
    int channels = MAX_CAMERA_CHANNEL;
    for (int ch = 0; ch < channels && ch < 2; ch++) {
        const KRecord &r = parking ? s.parking[ch] : s.record[ch];
        int bit_rate = EncoderVideoGetBitRate(r.nResol, r.nQuality);
        if (bit_rate == 0) {
            // Outside the table: the channel is left as it is.
            printf("[%s:%d] ch%d: no bit rate for resolution %d, quality %d; rate unchanged\n", QV_SRC_FILE,
                   __LINE__, ch, r.nResol, r.nQuality);
            // Skipping before enable is set keeps a rate of 0 from being sent as a real change.
            continue;
        }
        out->fps[ch] = r.nFPS;
        out->gop[ch] = r.nFPS;
        // Example: RES_HD at quality 2 is 6144; with a complete configuration and 10 parking
        // frames, the front channel gets 3072.
        out->bitrate[ch] = (uint32_t)halved_bit_rate(ch, bit_rate, s, parking);
        out->enable[ch] = 1;
        // Taken from the caller's table, not worked out again from the record's resolution.
        out->max_quant[ch] = (uint32_t)p_enc_param->enc_info[ch].max_quant;
        out->min_quant[ch] = (uint32_t)p_enc_param->enc_info[ch].min_quant;
    }
}

void encoder_video_override_resolution(int mode, int res)
{
    // Stays set until it is called again, so the caller must pass mode -1 once the parameters are
    // built.
    s_override.mode = mode;
    s_override.res = res;
}

// ---------------------------------------------------------------- status

void ChangeEncoderVideoStatus(int mode) { g_v_enc_start.store(mode); }

// Any mark other than 1 counts as not running.
int IsitpossibleEncoderFunctions(void) { return g_v_enc_start.load() == 1 ? 1 : 0; }

// Looks at capture 0 alone and ignores g_v_enc_start, so the two answers can differ.
int GetEncoderStatus(void) { return hal_capture_get_status(0) == MODE_PREVIEW ? 1 : 0; }

void Encoder_set_front_camera_status(int status) { s_front_camera_status.store(status); }

int Encoder_get_front_camera_status(void) { return s_front_camera_status.load(); }

// ---------------------------------------------------------------- stubs

int OpenEncoderVideoOSD(void) { return 1; }
int EncoderVideoForceIntra(int channel)
{
    (void)channel;
    return 1;
}
int EncoderOsdOpen(void) { return 1; }
int EncoderOsdClose(void) { return 1; }

int EncoderOsdPrint(int channel)
{
    (void)SystemDeviceGetCapturePathMain(channel);
    return 1;
}

int EncoderOsdPrintExt(int channel)
{
    (void)SystemDeviceGetCapturePathSub(channel);
    return 1;
}

// ---------------------------------------------------------------- tests

void EncoderVideoSetSleepFn(void (*sleep_ms)(unsigned int ms)) { s_sleep_ms.store(sleep_ms ? sleep_ms : real_sleep_ms); }

// Puts back the start values of the table, the marks and the mode source, but keeps a sleep
// function set by EncoderVideoSetSleepFn.
void EncoderVideoResetState(void)
{
    memset(&enc_temp_param, 0, sizeof enc_temp_param);
    g_v_enc_start.store(0);
    s_front_camera_status.store(1);
    s_mode_source.store(get_record_system_mode);
    // Joins a running monitor thread, so this call can wait for the monitor's current step to
    // finish.
    encoder_monitor_reset_state();
}
