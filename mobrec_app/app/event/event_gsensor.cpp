// event_gsensor - the G-sensor event source (see event_gsensor.h).
#include "event_gsensor.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "app.h"
#include "board.h"
#include "command.h"
#include "event_manager.h"
#include "hal_capture.h"
#include "qv_types.h"
#include "qva_time.h"
#include "system_config.h"
#include "system_device.h"
#include "system_manager.h"

// Turns accelerometer samples into a movement figure per axis and posts an event when one exceeds
// the level for the current mode. event_init_gsensor loads the settings and starts the thread,
// which retries the sensor set-up until it works and then runs gsensor_cycle every 50 ms. Each
// cycle reads through s_io, filters in s_f, then either times the running event or looks for a new
// one. The filter belongs to the cycle alone, while sensitivities, event flag and start stamp are
// atomics that other threads may set. The event record is shared by pointer with the event
// manager, so its times are filled in before the message goes out.
#define RED "\033[1;31m"
#define CYAN "\033[1;36m"
#define END "\33[0m"

namespace {

const char *const kSrc = QV_SRC_FILE;

// Trigger levels by sensitivity.
const int kDriveLevel[MAX_GSENSOR_SENSITIVITY] = {GSENSOR_LEVEL_OFF, 170, 97, 73, 57, 37};
// A lower level lets a smaller movement trigger. Parked index 0 still detects, at 30, whereas
// driving index 0 is the off level.
const int kParkLevel[5] = {30, 27, 24, 21, 18};
const int kDriveDefault = 73;
const int kParkDefault = 24;

const int kRing = 10;
const int kWarmUp = 20;     // cycles 0..20 fill the filter; the 22nd sample detects

// These hold sensitivity indexes, not levels; gsensor_trigger_level maps them on each cycle.
std::atomic<int> g_gravity{GSENSOR_NORMAL};
std::atomic<int> g_park_gravity{GSENSOR_PARK_NORMAL};

QV_EVENT s_gsensor_event;   // zero-initialised (static storage)
// Stays 1 from a trigger until the event stops, expires or is reset; no new trigger is looked for
// meanwhile.
std::atomic<int> gsensor_event{0};
std::atomic<uint32_t> gsensor_start_ts{0};
// In milliseconds. The start value matches a post-event time of 30 s: 30 * 1000 + 5000;
// gsensor_thread computes it anew from the settings.
std::atomic<int> gsensor_record_time{35000};

// Keeps the three floats together, so a reader never mixes axes of two samples.
std::mutex s_data_mu;
float s_gsensor_data[3];

// Filter state (the thread's own).
struct Filter {
    int queue[3][3];        // AccXAverageQ, AccYAverageQ, AccZAverageQ
    int queue_index;        // AccAverageIndex
    // Holds the value that entered the ring, so while driving the next delta is taken against a
    // mean of three, not against the last raw sample.
    int prev[3];            // prev_Xg ...
    int ring[3][kRing];     // arbAccXAve ...
    int ring_index;
    int max[3], min[3], gap[3];
    double bias[3], prev_bias[3];
    int warm_up;
};
Filter s_f;
int s_last_gaps[3];

std::atomic<int> s_gsensor_continue{1};
std::atomic<bool> s_thread_exists{false};
std::atomic<bool> s_thread_started{false};
pthread_t s_tid_gsensor;
long s_pid_gsensor;

int read_sensor(bma250acc *out);
int transmit_capture(float x, float y, float z) { return hal_gsensor_acc_transmit_to_device_driver(x, y, z); }
const QV_GSENSOR_IO kIo = {read_sensor, transmit_capture};
// A plain struct read without a lock: change it through gsensor_set_io only while no cycle is
// running.
QV_GSENSOR_IO s_io = kIo;

int read_sensor(bma250acc *out)
{
    unsigned char b[sizeof(bma250acc)];
    if (sysfs_readv(GSENSOR_NODE("value"), (char *)b, (int)sizeof b) != 0)
        return -1;
    // The shift binds tighter than the OR, and the cast restores the sign: bytes 00 04 give 1024,
    // bytes FF FF give 65535 and so -1.
    out->x = (int16_t)(b[0] | b[1] << 8);
    out->y = (int16_t)(b[2] | b[3] << 8);
    out->z = (int16_t)(b[4] | b[5] << 8);
    out->dummy = (int16_t)(b[6] | b[7] << 8);
    return 0;
}

long thread_id() { return (long)syscall(SYS_gettid); }

int send_gsensor(int id)
{
    QV_MESSAGE m;
    memset(&m, 0, sizeof m);
    m.msg_type = MSG_TYPE_EVENT;
    m.msg_id = id;
    if (event_peers()->send(&m) != 0) {
        printf("[%s:%d] error : %s\n", kSrc, __LINE__, strerror(errno));
        return 0;
    }
    return 1;
}

// The bias follows the gap (double arithmetic, single-precision constants).
double lowpass(int gap, double prev_bias)
{
    // Worked through with a gap of 100 and no earlier bias: 80 * 19.6 = 1568, root 39.6, bias 39.
    // The next cycle gives (80 + 7.8) * 19.6 = 1720.9, bias 41. For small gaps the root exceeds
    // the gap, so the bias is capped at the gap; a steady gap of 19 or less is soon cancelled
    // entirely.
    double b = (double)gap * (double)0.8f + prev_bias * (double)0.2f;
    b = (double)(int)sqrt(b * (double)19.6f);
    return b < (double)gap ? b : (double)gap;
}

}  // namespace

int gsensor_trigger_level(int driving, int sensitivity)
{
    if (driving)
        return sensitivity >= 0 && sensitivity < MAX_GSENSOR_SENSITIVITY ? kDriveLevel[sensitivity] : kDriveDefault;
    return sensitivity >= 0 && sensitivity < 5 ? kParkLevel[sensitivity] : kParkDefault;
}

// ------------------------------------------------------------------ values

void CfgSetSystemGsensorData(float x, float y, float z)
{
    std::lock_guard<std::mutex> g(s_data_mu);
    s_gsensor_data[0] = x;
    s_gsensor_data[1] = y;
    s_gsensor_data[2] = z;
}

int CfgReadSystemGsensorData(float *x, float *y, float *z)
{
    if (!x || !y || !z)
        return -1;
    std::lock_guard<std::mutex> g(s_data_mu);
    *x = s_gsensor_data[0];
    *y = s_gsensor_data[1];
    *z = s_gsensor_data[2];
    return 0;
}

// ------------------------------------------------------------------ settings

int set_gsensor_sensitivity_value(int value)
{
    // The atomic reaches the running thread at its next cycle; the stored setting is what
    // event_init_gsensor loads back. Writing just one would let them drift apart.
    g_gravity = value;
    CfgSetSensorGsensor(value);
    return value;
}

int set_park_gsensor_sensitivity_value(int value)
{
    g_park_gravity = value;
    CfgSetSensorParkGsensor(value);
    return value;
}

void gsensor_set_event_mode(int mode)
{
    // Compares the whole value, unlike the bit test in gsensor_cycle, so a mode with further bits
    // set changes nothing.
    if (mode == SYSTEM_MODE_NORMAL) {
        SYSTEM_RUN("/bin/echo 2 > /sys/devices/virtual/input/input0/bandwidth");
        SYSTEM_RUN("/bin/echo 1 > /sys/devices/virtual/input/input0/gather");
    } else if (mode == SYSTEM_MODE_PARKING) {
        SYSTEM_RUN("/bin/echo 1 > /sys/devices/virtual/input/input0/bandwidth");
        SYSTEM_RUN("/bin/echo 0 > /sys/devices/virtual/input/input0/gather");
    }
}

// Clears flag and times but leaves type and channel, and sends nothing. The type must survive
// because the manager uses it to know which bit to remove.
int reset_event_gsensor_status(void)
{
    gsensor_event = 0;
    gsensor_start_ts = 0;
    s_gsensor_event.start_t = 0;
    s_gsensor_event.end_t = 0;
    return 1;
}

int gsensor_event_restart(time_t curr_time)
{
    gsensor_event = 1;
    // Restarting the millisecond stamp as well gives the continued event a full
    // gsensor_record_time of its own.
    gsensor_start_ts = event_peers()->ms_now();
    s_gsensor_event.start_t = curr_time;
    s_gsensor_event.end_t = curr_time + CfgReadSensorPostRecTime();
    return send_gsensor(MSG_EVENT_GSENSOR_ON);
}

// ------------------------------------------------------------------ the sensor

int sysfs_readv(const char *path, char *s, int num_bytes)
{
    if (!path || !s || num_bytes < 1)
        return -1;
    int fd = board_open(path, O_RDONLY);
    if (fd < 0) {
        printf("Error opening %s: %s\n", path, strerror(errno));
        return -1;
    }
    ssize_t n = board_read(fd, s, (size_t)num_bytes);
    if (n < 0) {
        // Saved first, since printf may change errno.
        int e = errno;
        printf("Error writing to %s: %s\n", path, strerror(e));
        board_close(fd);
        return -1;
    }
    board_close(fd);
    if (n != num_bytes) {
        printf(RED "READ:%4d WANT:%4d\n" END, (int)n, num_bytes);
        return -1;
    }
    return 0;
}

int init_bma250(void)
{
    if (!sysfs_exists(GSENSOR_NODE("name"))) {
        printf("FAILED: Cannot open %s \n", GSENSOR_NODE("name"));
        return 0;
    }
    // One byte more than is read, so the text is terminated for strtol. Only a full 8-byte read
    // that parses to 0 ends the set-up here; a failed or short read lets it go on.
    char buf[9] = {0};
    if (sysfs_readv(GSENSOR_NODE("probing"), buf, 8) == 0 && strtol(buf, nullptr, 10) == 0)
        return 0;
    // The writes run in this order and the first failure skips the rest; the thread then repeats
    // the whole set-up a second later.
    if (!sysfs_write(GSENSOR_NODE("enable"), "1") || !sysfs_write(GSENSOR_NODE("bandwidth"), "2") ||
        !sysfs_write(GSENSOR_NODE("delay"), "50") || !sysfs_write(GSENSOR_NODE("range"), "0"))
        return 0;
    return 1;
}

// ------------------------------------------------------------------ the thread

void gsensor_set_io(const QV_GSENSOR_IO *io)
{
    // Starting from the defaults means a null member returns to the real function instead of
    // keeping an earlier override.
    QV_GSENSOR_IO n = kIo;
    if (io && io->read_sample)
        n.read_sample = io->read_sample;
    if (io && io->transmit)
        n.transmit = io->transmit;
    s_io = n;
}

struct QV_EVENT *gsensor_event_record(void) { return &s_gsensor_event; }

void gsensor_last_gaps(int gaps[3])
{
    for (int a = 0; a < 3; ++a)
        gaps[a] = s_last_gaps[a];
}

void gsensor_reset_for_test(void)
{
    memset(&s_f, 0, sizeof s_f);
    memset(s_last_gaps, 0, sizeof s_last_gaps);
    s_gsensor_event.channel = QV_EVENT_CHANNEL_ANY;
    s_gsensor_event.type = QV_EVENT_TYPE_GSENSOR;
    reset_event_gsensor_status();
    gsensor_record_time = CfgReadSensorPostRecTime() * 1000 + 5000;
    g_gravity = CfgReadSensorGsensor();
    g_park_gravity = CfgReadSensorParkGsensor();
    CfgSetSystemGsensorData(0, 0, 0);
}

void gsensor_cycle(void)
{
    const QV_EVENT_PEERS *peers = event_peers();
    const int mode = peers->system_mode();
    // A mode without the normal bit, 0 included, uses the parked filter and levels.
    const bool driving = (mode & SYSTEM_MODE_NORMAL) != 0;
    const int level = gsensor_trigger_level(driving, driving ? g_gravity.load() : g_park_gravity.load());

    bma250acc s;
    if (s_io.read_sample(&s) != 0) {
        // Starts the warm-up again. The old ring needs no clearing, because the 21 warm-up samples
        // overwrite all ten places before detection resumes.
        s_f.queue_index = 0;
        s_f.warm_up = 0;
        s_f.ring_index = 0;
        return;
    }
    const int raw[3] = {s.x, s.y, s.z};
    CfgSetGsensorDelta(abs(raw[0] - s_f.prev[0]), abs(raw[1] - s_f.prev[1]), abs(raw[2] - s_f.prev[2]));
    CfgSetGsensorOverlay(raw[0], raw[1], raw[2]);
    // On the first sample after a start or a failed read, prev is zero or stale, and a delta
    // against it would look like a large movement.
    if (s_f.warm_up != 0) {
        CfgSetSystemGsensorData((float)(raw[0] - s_f.prev[0]), (float)(raw[1] - s_f.prev[1]),
                                (float)(raw[2] - s_f.prev[2]));
        // The cast comes before the division and keeps the fraction: 1280 gives 0.5, 1536 gives
        // 1.0.
        s_io.transmit((float)(raw[0] - 1024) / 512, (float)(raw[1] - 1024) / 512, (float)(raw[2] - 1024) / 512);
    }
    for (int a = 0; a < 3; ++a)
        s_f.queue[a][s_f.queue_index] = raw[a];
    s_f.queue_index = (s_f.queue_index + 1) % 3;
    for (int a = 0; a < 3; ++a) {
        // The first means after a start contain zeros: a lone 1024 gives 341. The warm-up keeps
        // such values away from detection. The queue is also filled while parked, so a change to
        // driving finds recent samples in it.
        const int v = driving ? (s_f.queue[a][0] + s_f.queue[a][1] + s_f.queue[a][2]) / 3 : raw[a];
        s_f.ring[a][s_f.ring_index] = v;
        s_f.prev[a] = v;
    }
    s_f.ring_index = (s_f.ring_index + 1) % kRing;
    if (s_f.warm_up <= kWarmUp) {
        s_f.warm_up++;
        return;
    }

    int eff[3];
    for (int a = 0; a < 3; ++a) {
        int mx = 0, mn = 2048;
        for (int i = 0; i < kRing; ++i) {
            if (s_f.ring[a][i] > mx)
                mx = s_f.ring[a][i];
            if (s_f.ring[a][i] < mn)
                mn = s_f.ring[a][i];
        }
        const int gap = mx - mn;
        s_f.max[a] = mx;
        s_f.min[a] = mn;
        s_f.bias[a] = lowpass(gap, s_f.prev_bias[a]);
        // Subtracting the previous bias lets a sudden jump through in full before the bias catches
        // up. A gap going from 0 to a steady 100 gives 100, then 61, then 59. The bias is
        // therefore stored only after this line.
        eff[a] = gap - (int)s_f.prev_bias[a];
        if (eff[a] < 0)
            eff[a] = 0;
        s_f.gap[a] = eff[a];
        s_f.prev_bias[a] = s_f.bias[a];
        s_last_gaps[a] = eff[a];
    }

    const uint32_t now_ms = peers->ms_now();
    // The filter above has already run, so the bias stays current during an event although
    // triggers are ignored.
    if (gsensor_event == 1) {
        const int rec = peers->is_recording();
        const uint32_t start = gsensor_start_ts;
        const uint32_t elapsed = getMDiff(start, now_ms);
        if (elapsed > (uint32_t)gsensor_record_time.load()) {
            printf(RED "Gsensor Stop: (%d)(%d)(%d)(%d)\n" END, (int)start, (int)now_ms, (int)elapsed,
                   gsensor_record_time.load());
            reset_event_gsensor_status();
            send_gsensor(MSG_EVENT_GSENSOR_OFF);
        } else if ((rec & QV_EVENT_FILE_BUSY) == 0 && elapsed > 5000) {
            // Five seconds after the trigger no event file is being written, so the event is
            // dropped and detection freed, without an OFF message.
            reset_event_gsensor_status();
            printf(RED "Gsensor Expired" END "\n");
        }
        return;
    }
    // Placed after the timing above, so switching the sensitivity to 0 does not leave a running
    // event without an end.
    if (level == GSENSOR_LEVEL_OFF)
        return;
    bool cond = eff[0] > level || eff[1] > level || eff[2] > level;
    if (CFG_READ_INT(debugEvent) == 1) {
        // The debug request works once: it is used up even if the recording state or the pause
        // refuses the trigger below.
        CFG_WRITE_INT(debugEvent, 0);
        cond = true;
    }
    if (cond && (peers->is_recording() != 0 || mode != 0) && peers->pause() == 0) {
        printf(RED "Gsensor Triggered" END "\n");
        // Flag and times are set before the send, because the manager copies them from the record
        // when it handles the message.
        gsensor_event = 1;
        gsensor_start_ts = now_ms;
        const time_t now = peers->now();
        s_gsensor_event.start_t = now;
        s_gsensor_event.end_t = now + CfgReadSensorPostRecTime();
        send_gsensor(MSG_EVENT_GSENSOR_ON);
        printf(CYAN "\nbCapOfX=%4d bCapOfY=%4d bCapOfZ=%4d, iTriggerX=%4d, iTriggerY=%4d, iTriggerZ=%4d \n\n" END,
               eff[0], eff[1], eff[2], level, level, level);
    }
}

void *gsensor_thread(void *)
{
    s_pid_gsensor = thread_id();
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, __func__, s_pid_gsensor);
    s_thread_started = true;
    // Cleared here rather than at creation, so every start of the thread goes through the warm-up
    // again.
    memset(&s_f, 0, sizeof s_f);
    gsensor_event = 0;
    gsensor_start_ts = 0;
    gsensor_record_time = CfgReadSensorPostRecTime() * 1000 + 5000;
    CfgSetSystemGsensorData(0, 0, 0);
    while (s_gsensor_continue && init_bma250() != 1)
        event_peers()->sleep_ms(1000);
    while (s_gsensor_continue) {
        gsensor_cycle();
        // At this pace the ring spans about half a second and the warm-up takes a little over one.
        event_peers()->sleep_ms(50);
    }
    return nullptr;
}

struct QV_EVENT *event_init_gsensor(void)
{
    if (s_thread_exists)
        return nullptr;
    s_gsensor_continue = 1;
    s_gsensor_event.channel = QV_EVENT_CHANNEL_ANY;
    s_gsensor_event.type = QV_EVENT_TYPE_GSENSOR;
    g_gravity = CfgReadSensorGsensor();
    g_park_gravity = CfgReadSensorParkGsensor();
    if (pthread_create(&s_tid_gsensor, nullptr, gsensor_thread, nullptr) != 0) {
        printf("Error. Create G-Sensor Check Thread~!!\n");
        return nullptr;
    }
    s_thread_exists = true;
    printf("=========================================\n");
    printf("|     Create G-Sensor Check Thread.     |\n");
    printf(" g_gravity= %d\n", g_gravity.load());
    printf(" g_park_gravity= %d\n", g_park_gravity.load());
    printf("=========================================\n");
    for (int i = 0; i < 1000 && !s_thread_started; ++i)   // bounded: the thread's first line is out
        msleep(1);
    return &s_gsensor_event;
}

int event_deinit_gsensor(void)
{
    if (s_thread_exists) {
        s_gsensor_continue = 0;
        // Waits for the current cycle or the one-second set-up pause to finish, so the G-sensor
        // thread must not call this itself.
        pthread_join(s_tid_gsensor, nullptr);
        s_thread_exists = false;
        s_pid_gsensor = 0;
    }
    return 0;
}
