// encoder_overlay - the overlay text line of the front camera's recording:
// the thread on its one-second timer, the overlay record, the line and its
// strip.
#include "encoder_overlay.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "board.h"
#include "encoder_video.h"
#include "hal_capture.h"
#include "qva_malloc.h"
#include "system_config.h"
#include "system_device.h"

namespace {

const char *const kSrc = "encoder_overlay.c";

const OVERLAY_TIMER_OPS kBoardOps = {
    board_clock_gettime, board_timerfd_create, board_timerfd_settime, board_poll, board_read, board_close,
    board_nanosleep,
};
std::atomic<const OVERLAY_TIMER_OPS *> s_ops{&kBoardOps};
const OVERLAY_TIMER_OPS &ops() { return *s_ops.load(); }

std::atomic<QV_OVERLAY_MANAGER *> s_manager{nullptr};
std::atomic<int> running{1};

// Timer failures in a row: the first is reported, then every minute's.
int s_timer_failures = 0;
constexpr int kTimerReportEvery = 60;
// A timer that has not fired within this is armed again.
constexpr int kTimerWaitMs = 2000;
// Attaching the missing record is tried again every second, quietly.
bool s_attach_reported = false;

long thread_id() { return (long)syscall(SYS_gettid); }

volatile OVERLAY_MSG *attach_record(bool quiet)
{
    // The segment is the front panel's: it is attached, never created.
    if (quiet && shmget(OVERLAY_SHM_KEY, sizeof(OVERLAY_MSG), 0666) < 0)
        return nullptr;
    return static_cast<volatile OVERLAY_MSG *>(get_shm(OVERLAY_SHM_KEY, sizeof(OVERLAY_MSG)));
}

QV_OVERLAY_MANAGER *manager_alloc()
{
    void *mem = QVA_MALLOC(sizeof(QV_OVERLAY_MANAGER));
    if (!mem)
        return nullptr;
    memset(mem, 0, sizeof(QV_OVERLAY_MANAGER));
    auto *m = static_cast<QV_OVERLAY_MANAGER *>(mem);
    m->fd = -1;
    return m;
}

void manager_free(QV_OVERLAY_MANAGER *m)
{
    if (!m)
        return;
    if (m->fd >= 0)
        ops().close(m->fd);
    if (m->shMemoryPtr)
        release_shm(const_cast<OVERLAY_MSG *>(m->shMemoryPtr));
    QVA_FREE(m);
}

void report_timer_failure(const char *what, int line)
{
    if (s_timer_failures++ % kTimerReportEvery == 0)
        printf("%s:%d:: %s() ERROR. \n", kSrc, line, what);
}

int clamp_int(long long v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : (int)v; }

// A double truncated to an int, held at the ends of int (0 for NaN).
int truncate_saturated(double v)
{
    if (!(v == v))
        return 0;
    if (v >= (double)INT_MAX)
        return INT_MAX;
    if (v <= (double)INT_MIN)
        return INT_MIN;
    return (int)v;
}

double clamp_voltage(double v)
{
    if (!std::isfinite(v) || v < 0)
        return 0;
    // "%2.1f" of anything from 99.95 up would need a fifth character.
    return v > 99.9 ? 99.9 : v;
}

void sleep_to_next_second()
{
    timespec now{};
    if (ops().clock_gettime(CLOCK_REALTIME, &now) != 0)
        now.tv_nsec = 0;
    timespec rest{0, 1000000000L - now.tv_nsec};
    if (rest.tv_nsec >= 1000000000L)
        rest = {1, 0};
    ops().nanosleep(&rest, nullptr);
}

}  // namespace

// ------------------------------------------------------------------ pieces

float get_gsensor_float(int value)
{
    return (float)((value - 1024) * 0.001953125);
}

char *get_time_string(char *pstr, int strlen)
{
    if (!pstr)
        return nullptr;
    if (strlen > 0)
        memset(pstr, 0, (size_t)strlen);
    if (strlen < OVERLAY_TIME_TEXT_MIN)
        return nullptr;
    timespec now{};
    if (ops().clock_gettime(CLOCK_REALTIME, &now) != 0)
        return nullptr;
    time_t t = now.tv_sec;
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return nullptr;
    snprintf(pstr, (size_t)strlen, "%4d%02d%02d-%02dh%02dm%02ds", clamp_int(tm.tm_year + 1900LL, 0, 9999),
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return pstr;
}

int overlay_format_line(char *buf, size_t size, const OVERLAY_FIELDS *f, const char *time_text, int gps_fixed,
                        int speed)
{
    if (!buf || size == 0)
        return 0;
    static const OVERLAY_FIELDS kZero = {};
    if (!f)
        f = &kZero;
    const int model = clamp_int(f->model, 0, 9), country = clamp_int(f->country, 0, 9);
    const int major = clamp_int(f->major, 0, 9), minor = clamp_int(f->minor, 0, 999);
    const double volt = clamp_voltage(f->voltage);
    const char *mic = f->micOn ? "ON" : "OFF";
    const char *ch = f->channel ? "CH2" : "CH1";
    const char *when = time_text ? time_text : "";
    int n;
#if MOBREC_EDITION_QLT580
    static const char kProduct[] = "QUORVANE QLT580";
    if (gps_fixed)
        n = snprintf(buf, size, "                     %s v%d.%d%d.%03d  %s %03dkm/h %2.1fV MIC %s %s", kProduct,
                     model, country, major, minor, when, clamp_int(speed, 0, 999), volt, mic, ch);
    else
        n = snprintf(buf, size, "                     %s v%d.%d%d.%03d  %s ---km/h %2.1fV MIC %s %s", kProduct,
                     model, country, major, minor, when, volt, mic, ch);
#else
    if (gps_fixed)
        n = snprintf(buf, size, "                     Zentro Varlo260 v%d.%d%d.%03d  %s %03dkm/h %2.1fV MIC %s %s",
                     model, country, major, minor, when, clamp_int(speed, 0, 999), volt, mic, ch);
    else
        n = snprintf(buf, size, "                     Zentro Varlo260 v%d.%d%d.%03d  %s ---km/h %2.1fV MIC %s %s",
                     model, country, major, minor, when, volt, mic, ch);
#endif
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    return (size_t)n < size ? n : (int)(size - 1);
}

void overlay_clear_strip(uint8_t *strip)
{
    memset(strip, 0, OVERLAY_STRIP_LUMA);
    memset(strip + OVERLAY_STRIP_LUMA, 128, OVERLAY_STRIP_YUV - OVERLAY_STRIP_LUMA);
}

int overlay_draw_text(uint8_t *strip, const char *text)
{
    if (!strip || !text)
        return 0;
    const int fit = OVERLAY_STRIP_WIDTH / OVERLAY_GLYPH_SIZE;
    int k = 0;
    for (; text[k] != '\0' && k < fit; k++) {
        const int code = overlay_glyph_code((unsigned char)text[k]);
        if (code < 0)
            continue;
        const uint8_t *glyph = overlayfont.data() + (size_t)(code - OVERLAY_FONT_FIRST) * OVERLAY_GLYPH_BYTES;
        for (int row = 0; row < OVERLAY_GLYPH_SIZE; row++) {
            uint8_t *dst = strip + (size_t)row * OVERLAY_STRIP_WIDTH + (size_t)k * OVERLAY_GLYPH_SIZE;
            const unsigned bits = (unsigned)glyph[row * 2] << 8 | glyph[row * 2 + 1];
            for (int x = 0; x < OVERLAY_GLYPH_SIZE; x++)
                if (bits & (0x8000u >> x))
                    dst[x] = 255;
        }
    }
    return k;
}

void yuv420_overlay_image(uint8_t *targetImage, int targetWidth, int targetHeight, const uint8_t *sourceImage,
                          int sourceWidth, int sourceHeight, int sourceLeft, int sourceTop, int width, int height,
                          int targetLeft, int targetTop)
{
    if (!targetImage || !sourceImage || width <= 0 || height <= 0)
        return;
    for (int r = 0; r < height; r++)
        memcpy(targetImage + (size_t)(targetTop + r) * targetWidth + targetLeft,
               sourceImage + (size_t)(sourceTop + r) * sourceWidth + sourceLeft, (size_t)width);
    const size_t tplane = (size_t)(targetWidth / 2) * (targetHeight / 2);
    const size_t splane = (size_t)(sourceWidth / 2) * (sourceHeight / 2);
    for (int p = 0; p < 2; p++) {
        uint8_t *t = targetImage + (size_t)targetWidth * targetHeight + p * tplane;
        const uint8_t *s = sourceImage + (size_t)sourceWidth * sourceHeight + p * splane;
        for (int r = 0; r < height / 2; r++)
            memcpy(t + (size_t)(targetTop / 2 + r) * (targetWidth / 2) + targetLeft / 2,
                   s + (size_t)(sourceTop / 2 + r) * (sourceWidth / 2) + sourceLeft / 2, (size_t)(width / 2));
    }
}

// ------------------------------------------------------------------ the timer

int reset_timerfd(void)
{
    QV_OVERLAY_MANAGER *m = s_manager.load();
    if (!m)
        return -1;
    timespec now{};
    if (ops().clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1;
    if (m->fd >= 0) {
        ops().close(m->fd);
        m->fd = -1;
    }
    const int fd = ops().timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        report_timer_failure("timerfd_create", __LINE__);
        return -1;
    }
    // On the next whole second, so that the line changes with the clock's
    // seconds; cancelled when the clock is set.
    itimerspec its{};
    its.it_value.tv_sec = now.tv_sec + 1;
    its.it_value.tv_nsec = 0;
    its.it_interval.tv_sec = 1;
    if (ops().timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &its, nullptr) != 0) {
        report_timer_failure("timerfd_settime", __LINE__);
        ops().close(fd);
        return -1;
    }
    if (s_timer_failures > 0)
        printf("%s:%d:: timer armed after %d failures\n", kSrc, __LINE__, s_timer_failures);
    s_timer_failures = 0;
    m->fd = fd;
    return 0;
}

void overlay_wait_second(void)
{
    QV_OVERLAY_MANAGER *m = s_manager.load();
    if (!m)
        return;
    if (m->fd < 0 && reset_timerfd() != 0) {
        // No timer: once a second all the same, and the timer tried again.
        sleep_to_next_second();
        return;
    }
    pollfd p{m->fd, POLLIN, 0};
    const int r = ops().poll(&p, 1, kTimerWaitMs);
    if (r < 0 && errno == EINTR)
        return;
    uint64_t expiries = 0;
    if (r <= 0 || ops().read(m->fd, &expiries, sizeof expiries) != (ssize_t)sizeof expiries)
        reset_timerfd();   // the clock was set (or the timer is lost): armed on the new time
}

// ------------------------------------------------------------------ one second

int overlay_render_second(uint8_t *draw, uint8_t *out, char *text)
{
    QV_OVERLAY_MANAGER *m = s_manager.load();
    overlay_clear_strip(draw);
    memset(out, 0, OVERLAY_STRIP_LUMA);
    memset(text, 0, OVERLAY_TEXT_SIZE);

    if (m && !m->shMemoryPtr) {
        m->shMemoryPtr = attach_record(s_attach_reported);
        s_attach_reported = true;
    }
    volatile OVERLAY_MSG *rec = m ? m->shMemoryPtr : nullptr;

    const int speed = truncate_saturated(CfgGetGpsSpeed());
    OVERLAY_FIELDS f = {};
    if (rec) {
        rec->speed = speed;
#if MOBREC_EDITION_QLT580
        rec->signal = std::trunc(CfgGetGpsSignalAvg());
#endif
        CfgSetGpsInsert(rec->insert);
        f.model = rec->model;
        f.country = rec->country;
        f.major = rec->major;
        f.minor = rec->minor;
        f.voltage = rec->voltage;
        f.micOn = rec->micOn;
        f.channel = rec->channel;
    }

    char when[32];
    get_time_string(when, sizeof when);
    overlay_format_line(text, OVERLAY_TEXT_SIZE, &f, when, CfgGetGpsFixed(), speed);
    overlay_draw_text(draw, text);
    yuv420_overlay_image(out, OVERLAY_STRIP_WIDTH, OVERLAY_STRIP_HEIGHT, draw, OVERLAY_STRIP_WIDTH,
                         OVERLAY_STRIP_HEIGHT, 0, 0, OVERLAY_STRIP_WIDTH, OVERLAY_STRIP_HEIGHT, 0, 0);

    const QV_DEVICE_INFO *dev = SystemDeviceGetDeviceConfig();
    if (!dev || dev->frontCamera.enable != 1)
        return 0;
    HAL_RECT size{};
    if (!EncoderVideoGetEncSize(&size, enc_temp_param.enc_info[0].resolution, enc_temp_param.enc_info[0].isPal) ||
        size.h < OVERLAY_STRIP_Y_FROM_BOTTOM)
        return 0;   // no picture size to place the strip in
    hal_update_record_osd_front_main(1, OVERLAY_OSD_SLOT, OVERLAY_STRIP_X, size.h - OVERLAY_STRIP_Y_FROM_BOTTOM,
                                     OVERLAY_STRIP_WIDTH, OVERLAY_STRIP_HEIGHT, out);
    return 1;
}

// ------------------------------------------------------------------ the thread

void *t_overlay_manager(void *)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, __func__, thread_id());
    auto *draw = static_cast<uint8_t *>(QVA_MALLOC(OVERLAY_STRIP_BUFFER));
    auto *out = static_cast<uint8_t *>(QVA_MALLOC(OVERLAY_STRIP_BUFFER));
    char text[OVERLAY_TEXT_SIZE];
    if (draw && out) {
        memset(out, 0, OVERLAY_STRIP_BUFFER);
        while (running.load() == 1 && !IsitpossibleEncoderFunctions())
            board_usleep(10 * 1000);
        while (running.load() == 1) {
            overlay_wait_second();
            overlay_render_second(draw, out, text);
        }
    } else {
        printf("%s:%d:: ERROR. overlay strips not allocated\n", kSrc, __LINE__);
    }
    if (draw)
        QVA_FREE(draw);
    if (out)
        QVA_FREE(out);
    return nullptr;
}

int overlay_open_for_test(void)
{
    overlay_close_for_test();
    QV_OVERLAY_MANAGER *m = manager_alloc();
    if (!m)
        return 0;
    m->shMemoryPtr = attach_record(false);
    s_attach_reported = true;
    s_timer_failures = 0;
    s_manager = m;
    reset_timerfd();
    return 1;
}

int init_overlay_manager(void)
{
    if (!overlay_open_for_test())
        return 0;
    QV_OVERLAY_MANAGER *m = s_manager.load();
    running = 1;
    m->thr_id = pthread_create(&m->p_thread, nullptr, t_overlay_manager, nullptr);
    if (m->thr_id != 0) {
        printf("%s:%d:: ERROR. t_overlay_manager Loop : TH_CREATE\n", kSrc, __LINE__);
        const int err = m->thr_id;
        overlay_close_for_test();
        return err;
    }
    return 1;
}

void deinit_overlay_manager(void)
{
    running = 0;
    printf("[overlay] deinit_overlay_manager()...");
}

QV_OVERLAY_MANAGER *overlay_manager(void) { return s_manager.load(); }

void overlay_close_for_test(void)
{
    manager_free(s_manager.exchange(nullptr));
}

void overlay_set_timer_ops(const OVERLAY_TIMER_OPS *o)
{
    s_ops = o ? o : &kBoardOps;
}
