// event_gps - the GPS receiver thread (see event_gps.h).
#include "event_gps.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "board.h"
#include "command.h"
#include "event_links.h"
#include "system_config.h"
#include "system_device.h"

#define GREEN "\033[1;32m"
#define END "\33[0m"

namespace {

const char *const kSrc = QV_SRC_FILE;

// utcOffset -> seconds: UTC-12 h .. UTC+12 h, and +12 h once more.
const int utc_timeoffset[GPS_UTC_OFFSETS] = {
    -43200, -39600, -36000, -32400, -28800, -25200, -21600, -18000, -14400, -10800, -7200, -3600, 0,
    3600,   7200,   10800,  14400,  18000,  21600,  25200,  28800,  32400,  36000,  39600,  43200, 43200,
};

// The fix record and the capture driver's record; the thread writes both
// under s_data_mu, other threads read the fix record under it.
std::recursive_mutex s_data_mu;
gps_data_t sentence;
QV_HAL_GPS_GPRMC s_gps_info;

std::atomic<int> gps_fd{-1};
std::atomic<int> gps_reopen{0};
std::atomic<int> gps_time_update{0};
std::atomic<int> s_gps_continue{1};
std::atomic<bool> s_thread_exists{false};
pthread_t s_tid_gps;
int s_pid_gps = -1;

// The port's settings before gps_open changed them.
struct termios s_ttyset_old;
bool s_ttyset_saved = false;

// The line being read (the thread's own).
char s_line[256];
size_t s_line_off = 0;
bool s_read_failed = false;   // the last read failed or met the end of file

// The fix state (the thread's own).
uint32_t s_t0 = 0;
bool s_candidate = false;

// The simulation step's counter.
int s_sim_count = 0;

uint32_t mono_ms()
{
    struct timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}
int sleep_ms(unsigned int ms) { return board_usleep((unsigned long)ms * 1000ul); }
int wait_input(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return board_poll(&p, 1, timeout_ms);
}
int transmit(const QV_HAL_GPS_GPRMC *info) { return hal_transmit_gps_info_to_device_driver(info); }
int run_line(const char *line) { return SYSTEM_RUN(line); }
int report(const char *value) { return sysfs_write(GPS_REPORT_NODE, value); }

const QV_GPS_PEERS kDefaults = {mono_ms, sleep_ms, wait_input, transmit, board_settime, run_line, report,
                                GET_RECORD_PAUSE};
QV_GPS_PEERS s_peers = kDefaults;

long thread_id() { return (long)syscall(SYS_gettid); }

void clear_records()
{
    std::lock_guard<std::recursive_mutex> g(s_data_mu);
    memset(&sentence, 0, sizeof sentence);
    memset(&s_gps_info, 0, sizeof s_gps_info);
}

void lose_fix()
{
    clear_records();
    CfgSetGpsFixed(0);
    CfgSetGpsSpeed(0.0);
#if MOBREC_EDITION_QLT580
    CfgSetGpsSignalAvg(0.0);
#endif
    s_peers.report("1");
    printf(GREEN "GPS : NO-FIXED" END "\n");
}

// Steps 5 to 7 of a pass: the fix state after a sentence (or after a
// second without one: mask 1).
void fix_step(gps_mask_t mask, bool absent)
{
    const uint32_t now = s_peers.ms_now();
    int status;
    {
        std::lock_guard<std::recursive_mutex> g(s_data_mu);
        status = sentence.status;
    }
    if (CfgGetGpsFixed() != 1) {
        if (mask == ONLINE_SET)
            return;
        if (absent || status <= 0) {
            // No receiver reported, or no valid status: the candidate starts over.
            s_candidate = false;
        } else if (!s_candidate) {
            s_t0 = now;
            s_candidate = true;
        } else if (now - s_t0 > GPS_FIX_TIME_MS) {
            s_t0 = now;
            s_peers.report("0");
            CfgSetGpsFixed(1);
            printf(GREEN "GPS : FIXED" END "\n");
            s_candidate = false;
        }
        return;
    }
    uint32_t elapsed = now - s_t0;
    if (!gps_time_update && (mask & TIME_SET) && gps_timeto_system()) {
        s_t0 = s_peers.ms_now();
        elapsed = 0;
    }
    if (elapsed > GPS_FIX_TIME_MS) {
        lose_fix();
        return;
    }
    if (mask != ONLINE_SET && status > 0)
        s_t0 = now;
}

// The parsed sentence into the capture driver's record and KConfig.
void take_sentence(gps_mask_t mask)
{
    if (mask & SPEED_SET) {
        CfgSetGpsSpeed(sentence.fix.speed);
        s_gps_info.speed = (float)sentence.fix.speed;
    }
    if (mask & LATLON_SET) {
        s_gps_info.latitude_deg = (float)sentence.fix.latitude;
        s_gps_info.longitude_deg = (float)sentence.fix.longitude;
        s_gps_info.latitude_dir = sentence.fix.latitude >= 0 ? 1 : 0;
        s_gps_info.longitude_dir = sentence.fix.longitude >= 0 ? 1 : 0;
    }
    if (mask & TIME_SET) {
        const struct tm &d = sentence.nmea.date;
        s_gps_info.date_yy = (uint8_t)(d.tm_year + 1900 - 2000);
        s_gps_info.date_mm = (uint8_t)(d.tm_mon + 1);
        s_gps_info.date_dd = (uint8_t)d.tm_mday;
        s_gps_info.utc_hh = (uint8_t)d.tm_hour;
        s_gps_info.utc_mm = (uint8_t)d.tm_min;
        s_gps_info.utc_ss = (uint8_t)d.tm_sec;
    }
#if MOBREC_EDITION_QLT580
    if (mask & SATELLITE_SET) {
        int sum = 0;
        for (int i = 0; i < sentence.satellites && i < MAXCHANNELS; i++) {
            if (sentence.used[i] == 0)
                continue;
            for (int k = 0; k < MAXCHANNELS; k++)
                if (sentence.PRN[k] == sentence.used[i]) {
                    sum += sentence.ss[k];
                    break;
                }
        }
        if (sentence.satellites_used != 0)
            CfgSetGpsSignalAvg((double)sum / sentence.satellites_used);
    }
#endif
}

void *thread_main(void *arg) { return gps_thread(arg); }

}  // namespace

// ------------------------------------------------------------------ records

gps_data_t *get_gps_data(void) { return &sentence; }
void gps_data_lock(void) { s_data_mu.lock(); }
void gps_data_unlock(void) { s_data_mu.unlock(); }

int gps_utc_offset_seconds(int index)
{
    return index >= 0 && index < GPS_UTC_OFFSETS ? utc_timeoffset[index] : 0;
}

uint32_t get_clock(void)
{
    struct timeval tv;
    board_gettimeofday(&tv);
    return (uint32_t)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
}

// ------------------------------------------------------------------ the port

int gps_open(const char *device_name, int stopbits)
{
    (void)stopbits;
    printf("opening GPS data source at %s\n", device_name);
    const int fd = board_open(device_name, O_RDWR | O_NONBLOCK | O_NOCTTY);
    gps_fd = fd;
    s_ttyset_saved = false;
    if (fd < 0)
        return -1;
    if (!board_isatty(fd))
        return fd;
    printf("setting speed B9600, 8 bits, no parity\n");
    if (board_tcgetattr(fd, &s_ttyset_old) != 0)
        return -1;
    s_ttyset_saved = true;
    struct termios t = s_ttyset_old;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cflag &= ~(tcflag_t)(PARENB | CRTSCTS | CSIZE);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag = IGNPAR | ICRNL;
    t.c_oflag = 0;
    t.c_lflag = ICANON;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    board_tcflush(fd, TCIFLUSH);
    if (board_tcsetattr(fd, TCSANOW, &t) != 0)
        return -1;
    return fd;
}

void gps_close(void)
{
    const int fd = gps_fd;
    if (fd == -1)
        return;
    if (board_isatty(fd)) {
        struct termios t;
        if (board_tcgetattr(fd, &t) == 0) {
            cfsetispeed(&t, B0);
            cfsetospeed(&t, B0);
            board_tcsetattr(fd, TCSANOW, &t);
        }
        if (s_ttyset_saved) {
            struct termios old = s_ttyset_old;
            old.c_cflag |= HUPCL;
            board_tcsetattr(fd, TCSANOW, &old);
        }
    }
    s_ttyset_saved = false;
    board_close(fd);
    gps_fd = -1;
}

int gps_poll(gps_mask_t *pMask)
{
    const int fd = gps_fd;
    for (;;) {
        char c;
        const ssize_t n = board_read(fd, &c, 1);
        if (n != 1) {
            // Nothing there yet keeps the partial line; an error or the end
            // of file is noted so that the thread pauses.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                s_read_failed = true;
            return 0;
        }
        s_line[s_line_off++] = c;
        s_line[s_line_off] = '\0';
        if (c == '\r' || c == '\n') {
            int handed = 0;
            if (s_line[0] == '$') {
                QV_HAL_GPS_GPRMC info;
                {
                    std::lock_guard<std::recursive_mutex> g(s_data_mu);
                    const gps_mask_t mask = nmea_parse(s_line, &sentence);
                    if (pMask)
                        *pMask = mask;
                    take_sentence(mask);
                    info = s_gps_info;
                }
                if (!s_peers.pause())
                    s_peers.transmit(&info);
                handed = 1;
            }
            memset(s_line, 0, sizeof s_line);
            s_line_off = 0;
            return handed;
        }
        if (s_line_off >= sizeof s_line - 1) {
            // 255 characters without a line end: the line is dropped.
            s_line_off = 0;
#if MOBREC_EDITION_QLT580
            memset(s_line, 0, sizeof s_line);
#endif
            return 0;
        }
    }
}

// ------------------------------------------------------------------ the clock

int gps_timeto_system(void)
{
    if (gps_time_update || CfgGetGpsFixed() != 1)
        return 0;
    struct tm d;
    {
        std::lock_guard<std::recursive_mutex> g(s_data_mu);
        d = sentence.nmea.date;
    }
    // The fix's date and time are UTC.
    time_t t = timegm(&d);
    if (t < 0)
        return 0;
    t += gps_utc_offset_seconds(CFG_READ_INT(utcOffset));
    struct timeval tv;
    tv.tv_sec = t;
    tv.tv_usec = 0;
    s_peers.settime(&tv);
    s_peers.run("hwclock -wu\n");
    gps_time_update = 1;
    printf(GREEN "Time Changing" END "\n");
    return 1;
}

// ------------------------------------------------------------------ simulation

void gps_simulation(void)
{
    if (CfgGetGpsSpeed() < 50.0)
        CfgSetGpsSpeed(50.0);
    if (s_sim_count > 9) {
        if (CfgGetGpsSpeed() > 55.0)
            CfgSetGpsFixed(1);
        CfgSetGpsSpeed(CfgGetGpsSpeed() + 1.0);
        if (CfgGetGpsSpeed() > 140.0) {
            CfgSetGpsSpeed(45.0);
            s_sim_count = 0;
        }
    } else {
        CfgSetGpsFixed(0);
        CfgSetGpsInsert(0);
        s_sim_count++;
    }
    printf("cnt[%d] insert:%d speed:%d\n", s_sim_count, CfgGetGpsInsert(), (int)CfgGetGpsSpeed());
}

// ------------------------------------------------------------------ the thread

void gps_thread_pass(void)
{
    if (gps_reopen) {
        gps_close();
        gps_open(GPS_DEVICE, 1);
        clear_records();
        gps_reopen = 0;
    }
    if (CfgGetGpsAgingSet() != 0) {
        gps_simulation();
        s_peers.sleep_ms(1000);
        return;
    }
    const bool absent = CfgGetGpsInsert() == 0;
    if (absent) {
        if (CfgGetGpsFixed() == 1)
            lose_fix();
        s_peers.sleep_ms(1000);
    }
    gps_mask_t mask = ONLINE_SET;
    const int fd = gps_fd;
    if (fd < 0) {
        // No port: nothing to wait on; a second without news.
        if (!absent)
            s_peers.sleep_ms(1000);
    } else {
        const int w = s_peers.wait_input(fd, 1000);
        if (w < 0) {
            s_peers.sleep_ms(100);
            return;
        }
        if (w > 0 && gps_poll(&mask) == 0) {
            if (!s_read_failed)
                return;
            // A failing port or its end of file: a pause and a second without news.
            s_read_failed = false;
            s_peers.sleep_ms(1000);
            mask = ONLINE_SET;
        }
    }
    fix_step(mask, absent);
}

void *gps_thread(void *arg)
{
    (void)arg;
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, __func__, thread_id());
    gps_open(GPS_DEVICE, 1);
    clear_records();
    CfgSetGpsFixed(0);
    s_t0 = s_peers.ms_now();
    s_candidate = false;
    while (s_gps_continue)
        gps_thread_pass();
    printf("[%s:%d] gps_thread() close\n", kSrc, __LINE__);
    return nullptr;
}

int event_init_gps(void)
{
    bool expected = false;
    if (!s_thread_exists.compare_exchange_strong(expected, true))
        return 0;   // one receiver thread per program
    s_gps_continue = 1;
    s_pid_gps = pthread_create(&s_tid_gps, nullptr, thread_main, nullptr);
    if (s_pid_gps != 0) {
        s_thread_exists = false;
        printf("Error. Create GPS Check Thread~!!\n");
        return -1;
    }
    printf("=========================================\n");
    printf("|        Create GPS Check Thread.       |\n");
    printf("=========================================\n");
    return 0;
}

int DeinitGPS(void)
{
    s_gps_continue = 0;
    if (s_thread_exists.exchange(false))
        pthread_join(s_tid_gps, nullptr);
    return 0;
}

void set_gps_reopen(void) { gps_reopen = 1; }

// ------------------------------------------------------------------ for tests

void gps_set_peers(const QV_GPS_PEERS *p)
{
    QV_GPS_PEERS n = kDefaults;
    if (p) {
#define TAKE(f) \
    if (p->f)   \
        n.f = p->f;
        TAKE(ms_now) TAKE(sleep_ms) TAKE(wait_input) TAKE(transmit) TAKE(settime) TAKE(run) TAKE(report)
        TAKE(pause)
#undef TAKE
    }
    s_peers = n;
}

void gps_reset_for_test(int fd)
{
    clear_records();
    gps_fd = fd;
    gps_reopen = 0;
    gps_time_update = 0;
    s_ttyset_saved = false;
    memset(s_line, 0, sizeof s_line);
    s_line_off = 0;
    s_read_failed = false;
    s_candidate = false;
    s_t0 = s_peers.ms_now();
    s_sim_count = 0;
    CfgSetGpsFixed(0);
    CfgSetGpsSpeed(0.0);
}

QV_HAL_GPS_GPRMC gps_info_for_test(void)
{
    std::lock_guard<std::recursive_mutex> g(s_data_mu);
    return s_gps_info;
}

int gps_fd_for_test(void) { return gps_fd; }
int gps_clock_was_set(void) { return gps_time_update; }
