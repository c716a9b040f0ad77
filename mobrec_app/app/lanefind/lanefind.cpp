// lanefind - the lane thread: settings, calibration, the departure warning
// with its speed gate and alert, and the shared lane record (see lanefind.h).
#include "lanefind.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app.h"
#include "board.h"
#include "event_links.h"
#include "hal_audio_output.h"
#include "msg_queue.h"
#include "qv_mux.h"
#include "qva_time.h"
#include "system_config.h"
#include "v4l2.h"

#define RED "\033[1;31m"
#define RESET "\33[0m"

SharePoint lanePoints;
LaneWarning laneWarning;
HvCalibration autoCalibration;
SharePoint *shLdwsMemoryPtr = nullptr;

namespace {

const char *const kModule = "lanefind/lanefind";
constexpr double kRho = 2.0;
constexpr double kTheta = 3.14159 / 180;
// Between two queries of the picture-ready flag.
constexpr unsigned kReadyPollMs = 5;
constexpr uint32_t kAlertNoticeMs = 3000;

int default_send(const QV_MESSAGE *m) { return SystemMsgQueueSend(m); }
int default_mux_request(unsigned long request, int *arg) { return board_ioctl(g_mux_fd, request, arg); }

LANE_PEERS s_defaults = {default_send, getMTimeStamp, default_mux_request, hal_audio_output_play_data};
LANE_PEERS s_peers = s_defaults;

// The alert's time stamp; a stamp of 0 is a valid one.
bool s_alert_pending = false;
uint32_t s_alert_ts = 0;

void initial_state()
{
    memset(&lanePoints, 0, sizeof lanePoints);
    laneWarning = LaneWarning{0, 1, 90, 3, 0, 0, 0, 0, false};
    autoCalibration = HvCalibration{MODE_CAL_NONE, 0, 0, 160, 320};
    s_alert_pending = false;
    s_alert_ts = 0;
}

struct StateInit {
    StateInit() { initial_state(); }
} s_state_init;

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The enable setting; values outside 0..3 count as off.
int enable_setting()
{
    const int e = CFG_READ_INT(setLDWSEnable);
    return e >= 0 && e <= 3 ? e : 0;
}

int send_msg(int type, int id, int value, const char *module)
{
    QV_MESSAGE m{};
    m.msg_type = type;
    m.msg_id = id;
    m.iValue = value;
    if (s_peers.send(&m) < 0) {
        printf("%s:%d::msgsnd error : \n", module, __LINE__);
        return 1;
    }
    return 1;
}

long thread_id() { return (long)syscall(SYS_gettid); }

}  // namespace

void lanefind_set_peers(const LANE_PEERS *peers)
{
    s_peers = s_defaults;
    if (!peers)
        return;
    if (peers->send)
        s_peers.send = peers->send;
    if (peers->ms_now)
        s_peers.ms_now = peers->ms_now;
    if (peers->mux_request)
        s_peers.mux_request = peers->mux_request;
    if (peers->play)
        s_peers.play = peers->play;
}

void lanefind_reset_for_test(void)
{
    initial_state();
    KEVO_MemoryClear();
}

int lanefind_play_clip(const void *pcm, int size) { return s_peers.play(pcm, size); }

int send_ldws_audio_msg(int type, int id, int value) { return send_msg(type, id, value, kModule); }
int send_ui_ldws_msg(int type, int id, int value) { return send_msg(type, id, value, kModule); }

void lanefind_publish(void)
{
    if (shLdwsMemoryPtr)
        memcpy(shLdwsMemoryPtr, &lanePoints, sizeof lanePoints);
}

int lanefind_speed_threshold(int enable)
{
    switch (enable) {
    case 1: return 60;
    case 2: return 80;
    case 3: return 100;
    default: return 65535;
    }
}

// ------------------------------------------------------------------ settings

void KEVO_ResetAxis(int refresh)
{
    SharePoint &lp = lanePoints;
    if (refresh == 0) {
        const int t0 = CFG_READ_INT(TopHLineYPoint), b0 = CFG_READ_INT(BottomHLineYPoint);
        const int lt0 = CFG_READ_INT(lTireXPoint), rt0 = CFG_READ_INT(rTireXPoint);
        // The band and the tyre points must lie inside the picture.
        const int t = clampi(t0, LANE_BAND_TOP_MIN, LANE_BAND_BOTTOM_MAX - 1);
        const int b = clampi(b0, t + 1, LANE_BAND_BOTTOM_MAX);
        if (t != t0 || b != b0)
            printf("%s: lane band T:%d/B:%d outside %d..%d, using T:%d/B:%d\n", __func__, t0, b0,
                   LANE_BAND_TOP_MIN, LANE_BAND_BOTTOM_MAX, t, b);
        lp.TopHLineYPoint = t;
        lp.BottomHLineYPoint = b;
        lp.lTireGapXPoint = CFG_READ_INT(setLtireOffset) * 5 - 25;
        lp.rTireGapXPoint = CFG_READ_INT(setRtireOffset) * 5 - 25;
        const int lt = lt0 + lp.lTireGapXPoint, rt = rt0 + lp.rTireGapXPoint;
        lp.lTireXPoint = clampi(lt, 0, LANE_WIDTH - 1);
        lp.rTireXPoint = clampi(rt, 0, LANE_WIDTH - 1);
        if (lp.lTireXPoint != lt || lp.rTireXPoint != rt)
            printf("%s: tyre points LT:%d/RT:%d outside the picture, using LT:%d/RT:%d\n", __func__, lt, rt,
                   lp.lTireXPoint, lp.rTireXPoint);
        lp.lTireXBasePoint = lp.lTireXPoint;
        lp.rTireXBasePoint = lp.rTireXPoint;
    }
    printf("%s: (T:%3d/B:%3d/LT:%3d/RT:%3d)\n", "KEVO_ResetAxis", lp.TopHLineYPoint, lp.BottomHLineYPoint,
           lp.lTireXPoint, lp.rTireXPoint);
    KEVO_ResetROI();
    CFG_WRITE_INT(setldws, 0);
    lanefind_publish();
}

// ------------------------------------------------------------------ calibration

void KEVO_LaneCalibration(void)
{
    SharePoint &lp = lanePoints;
    if (autoCalibration.count < 6) {
        if (lp.find == 4) {
            autoCalibration.count++;
#if MOBREC_EDITION_QLT580
            lp.lLaneXPointCal = lp.cp[1].x;
            lp.rLaneXPointCal = lp.cp[3].x;
#endif
        } else {
            autoCalibration.count = 0;
        }
        return;
    }
    autoCalibration.mode = MODE_CAL_COMPLETE;
    lp.mode = MODE_CAL_COMPLETE;
    memcpy(lp.cp, lp.p, sizeof lp.cp);
#if !MOBREC_EDITION_QLT580
    lp.lLaneXPointCal = lp.cp[1].x;
    lp.rLaneXPointCal = lp.cp[3].x;
#endif
    printf(RED "Calibration Complete: lpoint = %3d rPoint = %3d\n" RESET, lp.lLaneXPointCal, lp.rLaneXPointCal);
    lanefind_publish();
}

// ------------------------------------------------------------------ warning

int KEVO_WarningUpdateGps(void)
{
    const int above = CfgGetGpsSpeed() > (double)lanefind_speed_threshold(enable_setting());
    laneWarning.gpsReady = above;
    return above;
}

int KEVO_CheckWarning(void)
{
    SharePoint &lp = lanePoints;
    LaneWarning &w = laneWarning;
    const int wide = lp.rLaneXPoint - lp.lLaneXPoint;
    const int width = lp.p[3].x - lp.p[1].x;
    if (!w.warning && lp.TireXChanged) {
        if (lp.find == 4 && wide + wide / 2 < width) {
            w.waiting = 3;
            return abs(lp.rLaneXPoint - lp.p[3].x) < abs(lp.lLaneXPoint - lp.p[1].x) ? 1 : 2;
        }
        if (width < wide - lp.BottomHLineYPoint * 30 / 200)
            return 0;
        if (lp.find == 4) {
            const int dl = lp.prvlLaneXPoint - lp.p[1].x;
            const int dr = lp.prvrLaneXPoint - lp.p[3].x;
            if (dl + dr > 15 || abs(dl) - abs(dr) > 15)
                return 0;
        }
    }
    lp.prvlLaneXPoint = lp.p[1].x;
    lp.prvrLaneXPoint = lp.p[3].x;
    switch (lp.find) {
    case 0: return w.warning ? 3 : 0;
    case 1: return lp.p[1].x >= lp.lTireXPoint ? 1 : 0;
    case 2: return lp.p[3].x <= lp.rTireXPoint ? 2 : 0;
    case 4:
        if (lp.p[1].x >= lp.lTireXPoint)
            return 1;
        return lp.p[3].x <= lp.rTireXPoint ? 2 : 0;
    default: return 0;
    }
}

void KEVO_Warning(void)
{
    SharePoint &lp = lanePoints;
    LaneWarning &w = laneWarning;
    KEVO_WarningUpdateGps();
    const int c = KEVO_CheckWarning();

    if (w.warning) {
        if (--w.warningCountFrame < 0) {
            w.warningCountFrame = 90;
            if (lp.lOutLines < lp.lInLines || lp.rOutLines < lp.rInLines) {
                KEVO_ResetInternalVars();
                KEVO_ResetROI();
            }
        }
    } else {
        w.warningCountFrame = 90;
    }

    if (w.warning) {
        if (!KEVO_QgetValidCheck() || lp.lInLines < lp.lOutLines || lp.rInLines < lp.rOutLines)
            w.waiting = 0;
        if (c == 0) {
            if (w.waiting > 2) {
                w.waiting = 0;
                w.warning = 0;
                KEVO_CheckTireXChangeRun(1);
            } else if (lp.find == 4) {
                w.waiting++;
            } else {
                w.waiting = 0;
            }
        }
    } else if (c != 0) {
        if (w.waiting < 3) {
            w.waiting++;
        } else {
            w.waiting = 0;
            w.warning = 1;
            if (c == 1 || c == 2)
                w.warningFrom = c;
            w.lLastLaneXPoint = lp.p[1].x;
            w.rLastLaneXPoint = lp.p[3].x;
            if (CfgGetGpsFixed() == 1 && w.gpsReady == 1) {
                CFG_WRITE_INT(setLDWSalarm, w.warningFrom);
                send_ldws_audio_msg(MSG_TYPE_AUDIO_SPEAKER, MSG_AUDIO_SPEAKEROUT_PLAY_LDWS, CFG_READ_INT(setBeep));
                s_alert_ts = s_peers.ms_now();
                s_alert_pending = true;
                w.sentWarning = true;
            }
        }
    } else {
        w.waiting = 0;
    }

    if (s_alert_pending && getMDiff(s_alert_ts, s_peers.ms_now()) > kAlertNoticeMs) {
        s_alert_pending = false;
        CFG_WRITE_INT(setLDWSalarm, 0);
        send_ui_ldws_msg(MSG_TYPE_UI, MSG_UI_LDWS_ONOFF, w.gpsReady);
        w.sentWarning = false;
    }
}

// ------------------------------------------------------------------ one picture

int KEVO_RunLDWS(double rho, double theta)
{
    SharePoint &lp = lanePoints;
    const int cal_setting = CFG_READ_INT(autoCalibration);
    if (cal_setting == 0) {
        if (autoCalibration.enable == 1) {
            printf(RED "Calibration End...Mode(%d) count = %d\n" RESET, autoCalibration.mode, autoCalibration.count);
            autoCalibration.mode = autoCalibration.enable = autoCalibration.count = 0;
            lp.mode = 0;
            lanefind_publish();
        }
    } else if (autoCalibration.mode == MODE_CAL_NONE) {
        autoCalibration.mode = MODE_CAL_LRMODE;
        autoCalibration.enable = 1;
        autoCalibration.count = 0;
        lp.mode = MODE_CAL_LRMODE;
        lp.lTireXPoint = lp.lTireXBasePoint = autoCalibration.lPoint;
        lp.rTireXPoint = lp.rTireXBasePoint = autoCalibration.rPoint;
        memcpy(lp.cp, lp.p, sizeof lp.cp);
        printf(RED "Calibration Start...Mode(%d) count = %d\n" RESET, autoCalibration.mode, autoCalibration.count);
        KEVO_ResetAxis(1);
        return 1;
    }

    KEVO_copyImage();
    uint8_t *yuv = lane_yuv_image();
    KEVO_ColorWeight(LANE_WIDTH, LANE_HEIGHT, yuv, yuv);
    KEVO_gaussian(LANE_WIDTH, LANE_HEIGHT, yuv, const_cast<uint8_t *>(lane_gaussian_image()));
    KEVO_canny(LANE_WIDTH, LANE_HEIGHT, lane_gaussian_image(), const_cast<uint8_t *>(lane_canny_image()), 30, 50);
    const int lines = KEVO_houghline(lane_canny_image(), rho, theta, 10, 5, 1, LANE_MAX_LINES);
    if (lines) {
        KEVO_ConfirmLines(lines);
        lp.lines = lines;
        lanefind_publish();
    } else {
        lp.find = 0;
    }

    if (cal_setting == 0 || autoCalibration.mode == MODE_CAL_COMPLETE)
        KEVO_Warning();
    else if (autoCalibration.mode == MODE_CAL_LRMODE)
        KEVO_LaneCalibration();
    KEVO_MemoryClear();
    return 1;
}

// ------------------------------------------------------------------ the thread

void *lanefind_thread(void *)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kModule, __func__, thread_id());
    shLdwsMemoryPtr = static_cast<SharePoint *>(get_shm(LANE_SHM_KEY, sizeof(SharePoint)));

    while (g_mux_fd <= 0)
        msleep(1000);
    while (psnapshot_buf == nullptr)
        msleep(1000);
    while (CFG_READ_INT(setldws) == 0)
        msleep(1000);

    memset(lane_yuv_image(), 0, LANE_Y_SIZE);
    KEVO_preInit(kRho, kTheta);
    KEVO_MemoryClear();

    for (;;) {
        if (CFG_READ_INT(setldws) != 0) {
            KEVO_ResetAxis(0);
            continue;
        }
        if (enable_setting() == 0 && CFG_READ_INT(autoCalibration) == 0) {
            msleep(1000);
            continue;
        }
        if (GET_RECORD_PAUSE() == 1 || (get_record_system_mode() & SYSTEM_MODE_PARKING)) {
            msleep(1000);
            continue;
        }
        int ready = 0;
        if (s_peers.mux_request(IOCTL_GET_MUX_ALGO_IMAGE, &ready) < 0 || !ready) {
            msleep(kReadyPollMs);
            continue;
        }
        KEVO_RunLDWS(kRho, kTheta);
        int zero = 0;
        s_peers.mux_request(IOCTL_CLR_MUX_ALGO_IMAGE, &zero);
    }
    return nullptr;
}

int lanefind_init(void)
{
    pthread_t t;
    if (pthread_create(&t, nullptr, lanefind_thread, nullptr) != 0) {
        printf("Error. Create Lanefind Check Thread~!!\n");
        return -1;
    }
    pthread_detach(t);
    printf("=========================================\n");
    printf("|   Create LaneFind Check Thread.       |\n");
    printf("=========================================\n");
    return 0;
}

void verify_mux_capture(void)
{
    static uint8_t y[LANE_Y_SIZE];
    int n = 1;
    for (;;) {
        int ready = 0;
        if (s_peers.mux_request(IOCTL_GET_MUX_ALGO_IMAGE, &ready) >= 0 && ready && psnapshot_buf) {
            memcpy(y, psnapshot_buf, sizeof y);
            char name[96];
            snprintf(name, sizeof name, "/mnt/nfs/device/yuv_image_normal_%03d.yuv", n++);
            int fd = board_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                board_write(fd, y, sizeof y);
                board_close(fd);
            }
            printf("Create %s file\n", name);
            msleep(1000);
            int zero = 0;
            s_peers.mux_request(IOCTL_CLR_MUX_ALGO_IMAGE, &zero);
        } else {
            msleep(50);
        }
    }
}
