// event_motion_kevo - the parking motion detector's thread, state and
// settings (see event_motion_kevo.h).
#include "event_motion_kevo.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "app.h"
#include "board.h"
#include "qva_time.h"
#include "event_motion_algo.h"
#include "mobrec_globals.h"
#include "msg_queue.h"
#include "qv_mux.h"
#include "qv_types.h"
#include "qva_malloc.h"
#include "system_config.h"
#include "system_manager.h"
#include "v4l2.h"

// A thread runs one detection cycle after another while the system is parked: it fetches each
// camera's image from the multiplexer, updates the reference, and counts the regions that differ.
// A large enough region starts an event, which is written to a shared event record and announced
// by a message. While that event runs no images are examined; the cycle only watches the elapsed
// time and then clears the event. The state must be created with event_init_motion before cycles
// do anything, and the thread must be stopped before that state is freed.
#define RED "\033[1;31m"
#define RESET "\33[0m"

// Null until event_init_motion has run and again after event_deinit_motion; a cycle that finds
// null returns at once.
std::atomic<QV_MOTION *> event_motion{nullptr};

namespace {

const char *const kSrc = QV_SRC_FILE;

// Indexed by sensitivity level: a region must have more pixels than the entry, so level 3 needs at
// least 16. The entry 0 stands for detection off, not for a region of any size.
constexpr int kMinimumRegion[MOTION_SENSITIVITY_MAX] = {0, 25, 20, 15, 10, 5};

std::atomic<uint8_t> s_motion_sensitivity{MOTION_SENSITIVITY_LEVEL_0};
std::atomic<int> s_motion_continue{0};
pthread_t s_thr_detectmotion;
std::atomic<bool> s_thread_started{false};
// These stay set from the detection to the timed end of the event, so that both log lines can name
// the cameras involved.
std::atomic<int> fdetecting{0}, rdetecting{0};
int s_trigger = 0;   // the thread's trigger flag

// The record is static and its address is handed out by event_init_motion, so the pointer stays
// valid after event_deinit_motion has freed the detector state.
QV_EVENT s_event_motion;

// Images of the detector thread alone.
uint8_t s_work[MOTION_IMAGE_SIZE];
uint8_t refImage[2][MOTION_IMAGE_SIZE];
uint8_t referenceDynImage[2][MOTION_IMAGE_SIZE];
uint8_t resultImage[2][MOTION_IMAGE_SIZE];
bool s_silent[2];   // the camera's last wait timed out

int default_send(const QV_MESSAGE *m) { return SystemMsgQueueSendReliably(m); }   // a trigger is not lost to a full queue
time_t default_now(void) { return board_time(nullptr); }
int default_sleep(unsigned int ms) { return msleep(ms); }
int default_mux_request(unsigned long request, int *arg) { return board_ioctl(g_mux_fd, request, arg); }

// The order of these entries must follow the field order of QV_MOTION_PEERS.
const QV_MOTION_PEERS kDefaults = {get_record_system_mode, is_recording, get_event_status, default_send,
                                   getMTimeStamp,          default_now,  default_sleep,    default_mux_request};
QV_MOTION_PEERS s_peers = kDefaults;

void init_event_record()
{
    s_event_motion.channel = 0xFFFF;
    s_event_motion.type = QV_EVENT_TYPE_MOTION;
    s_event_motion.start_t = 0;
    s_event_motion.end_t = 0;
}

// Fills the record during static initialisation, so its kind and channel are set even if the
// detector is never started.
struct RecordInit {
    RecordInit() { init_event_record(); }
} s_record_init;

long thread_id() { return (long)syscall(SYS_gettid); }

void send_event(int id)
{
    QV_MESSAGE m{};
    m.msg_type = MSG_TYPE_EVENT;
    m.msg_id = id;
    // A failed send is only logged: the event stays marked as running and ends later through the
    // time checks of motion_detect_cycle.
    if (s_peers.send(&m) < 0)
        printf("[%s:%d] msgsnd error : %s\n", kSrc, __LINE__, strerror(errno));
}

const char *kind_name(int kind)
{
    // Kinds can be combined, and the first match wins: G-sensor plus motion (1 + 2 = 3) is
    // reported as GSENSOR.
    if (kind & QV_EVENT_TYPE_GSENSOR)
        return "GSENSOR";
    if (kind & QV_EVENT_TYPE_MANUAL)
        return "MANUAL";
    if (kind & QV_EVENT_TYPE_MOTION)
        return "MOTION";
    return "UNKNOWN";
}

// Waits for the camera's ready flag; true when an image is ready.
bool wait_image(int channel)
{
    const unsigned long get = channel == 0 ? IOCTL_GET_MUX_MOTION_FRONT : IOCTL_GET_MUX_MOTION_REAR;
    // A camera that has already timed out gets a single try, so a missing camera does not cost the
    // full wait in each cycle.
    const int tries = s_silent[channel] ? 1 : MOTION_IMAGE_WAIT_TRIES;
    for (int i = 0; i < tries; i++) {
        // Without a multiplexer or its buffer there is nothing to wait for; the camera is not
        // marked silent in this case.
        if (g_mux_fd < 0 || psnapshot_buf == nullptr)
            return false;
        int ready = 0;
        if (s_peers.mux_request(get, &ready) >= 0 && ready) {
            if (s_silent[channel])
                printf("motion: the %s camera's image is back\n", channel == 0 ? "front" : "rear");
            s_silent[channel] = false;
            return true;
        }
        if (i + 1 < tries)
            s_peers.sleep_ms(1);
    }
    // Logged only when the camera turns silent, not at each further cycle without an image.
    if (!s_silent[channel])
        printf("motion: no image from the %s camera\n", channel == 0 ? "front" : "rear");
    s_silent[channel] = true;
    return false;
}

// While its event runs the detector takes no image, and the multiplexer
// keeps the images it had ready at the trigger: when the event ends they are
// released unread, so that detection goes on with fresh pictures instead of
// finding the moment of the trigger again in them (and the reference, as
// old as the event, adapts for a few cycles before triggers count again).
void release_held_images()
{
    if (g_mux_fd < 0)
        return;
    s_peers.mux_request(IOCTL_CLR_MUX_MOTION_FRONT, nullptr);
    if (MAX_CAMERA_CHANNEL == 2)
        s_peers.mux_request(IOCTL_CLR_MUX_MOTION_REAR, nullptr);
}

}  // namespace

// ------------------------------------------------------------------ life

int init_motion(void)
{
    s_motion_continue = 1;
    if (pthread_create(&s_thr_detectmotion, nullptr, thread_proc_detect_motion, nullptr) == 0)
        s_thread_started = true;
    else
        printf("[%s:%d] motion thread : %s\n", kSrc, __LINE__, strerror(errno));
    return 0;
}

void deinit_motion(void)
{
    // The flag is cleared before the join, so the thread leaves after its current cycle and sleep.
    // The exchange below keeps a second call from joining the same thread again.
    s_motion_continue = 0;
    if (s_thread_started.exchange(false))
        pthread_join(s_thr_detectmotion, nullptr);
}

void *thread_proc_detect_motion(void *)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, __func__, thread_id());
    s_trigger = 0;
    while (s_motion_continue) {
        motion_detect_cycle();
        s_peers.sleep_ms(MOTION_CYCLE_MS);
    }
    return nullptr;
}

QV_EVENT *event_init_motion(void)
{
    // A second call leaves the running state alone and returns null instead of the record.
    if (event_motion.load())
        return nullptr;
    auto *m = static_cast<QV_MOTION *>(QVA_MALLOC(sizeof(QV_MOTION)));
    new (m) QV_MOTION();
    // Milliseconds: a configured time of 10 s gives 10 * 1000 + 5000 = 15000.
    m->record_time = (unsigned int)(CfgReadMotionPostRecTime(0) * 1000 + 5000);
    m->event = 0;
    m->start_ts = 0;
    m->waiting = 0;
    // Published last, so the detector thread cannot see a state whose fields are not yet filled.
    event_motion = m;
    return &s_event_motion;
}

int event_deinit_motion(void)
{
    // The detector thread must have ended before this, since a cycle keeps using the pointer it
    // loaded at its start. Taking the pointer by exchange makes a second call return 0 instead of
    // freeing twice.
    QV_MOTION *m = event_motion.exchange(nullptr);
    if (!m)
        return 0;
    m->~QV_MOTION();
    QVA_FREE(m);
    return 1;
}

// ------------------------------------------------------------------ settings

int motion_minimum_region(int level)
{
    // levels outside the table switch detection off
    return level >= 0 && level < MOTION_SENSITIVITY_MAX ? kMinimumRegion[level] : 0;
}

int set_motion_sensitivity_value(int value)
{
    // The detector reads the level at the start of each cycle, so a change takes effect without
    // restarting the thread.
    s_motion_sensitivity = (uint8_t)value;
    for (int ch = 0; ch < (int)MAX_CAMERA_CHANNEL; ch++)
        CfgSetMotionSensitityValue(ch, value);
    return value;
}

int get_motion_sensitivity_value(void) { return s_motion_sensitivity; }

// The argument is not looked at; the result tells whether the detector state exists.
int EventMotionSetEnable(int) { return event_motion.load() ? 1 : 0; }

// ------------------------------------------------------------------ event

int motion_event_restart(time_t curr_time)
{
    // Starts an event by hand, without a detection. With a state present the detector's timer
    // starts again from now; without one the record is still filled and announced.
    QV_MOTION *m = event_motion;
    if (m) {
        m->event = 1;
        m->start_ts = s_peers.ms_now();
    }
    s_event_motion.start_t = curr_time;
    s_event_motion.end_t = curr_time + CfgReadSensorPostRecTime();
    send_event(MSG_EVENT_MOTION_ON);
    return 1;
}

int reset_event_motion_status(void)
{
    // A start time of 0 means no event to readers of the record. Clearing m->event below lets the
    // next cycle examine images again. No message is sent from here.
    s_event_motion.start_t = 0;
    s_event_motion.end_t = 0;
    if (QV_MOTION *m = event_motion) {
        m->start_ts = 0;
        m->event = 0;
    }
    return 1;
}

void reset_event_motion_warning(void)
{
    // For this many cycles images are still processed and the reference adapts, but detections are
    // not counted.
    if (QV_MOTION *m = event_motion)
        m->waiting = MOTION_SETTLE_CYCLES;
}

// ------------------------------------------------------------------ detection

int KEVO_MotionCopyImage(int channel)
{
    const unsigned char *area = psnapshot_buf;
    if (!area)
        return -1;
    // Both cameras share s_work, so one image must be fully evaluated before the next is copied.
    memcpy(s_work, area + (channel == 0 ? QV_MUX_FRONT_MOTION_OFFSET : QV_MUX_REAR_MOTION_OFFSET), MOTION_IMAGE_SIZE);
    return 0;
}

int KEVO_motion_loop(int channel, int level)
{
    if (channel < 0 || channel > 1 || !wait_image(channel))
        return MOTION_NO_IMAGE;
    if (KEVO_MotionCopyImage(channel) < 0)
        return MOTION_NO_IMAGE;
    // At this point resultImage still holds the previous cycle's difference, which the update
    // needs as its motion mask; the next call overwrites it.
    KEVO_MotUpdateRefFrame(1, s_work, resultImage[channel], refImage[channel], referenceDynImage[channel]);
    KEVO_MotDiffFrame(s_work, resultImage[channel], refImage[channel]);
    int labels = KEVO_MotLabeling(resultImage[channel], (uint8_t)level);
    // Released only after the copy and the evaluation; until then the multiplexer keeps this
    // image.
    s_peers.mux_request(channel == 0 ? IOCTL_CLR_MUX_MOTION_FRONT : IOCTL_CLR_MUX_MOTION_REAR, nullptr);
    return labels;
}

void motion_detect_cycle(void)
{
    QV_MOTION *m = event_motion;
    const int minimum = motion_minimum_region(s_motion_sensitivity);
    // This also holds back the time checks below: a running event is not ended here while the
    // system is not parked or the level is off.
    if (!(s_peers.system_mode() & SYSTEM_MODE_PARKING) || !m || minimum == 0)
        return;

    if (m->event == 1) {
        const int kind = s_peers.event_status();
        const uint32_t now = s_peers.ms_now();
        const uint32_t start = m->start_ts;
        const uint32_t elapsed = getMDiff(start, now);
        if (elapsed > m->record_time) {
            printf(RED "Motion End: (F:%d) (R:%d)(%d)(%d)(%d)\n" RESET, fdetecting.load(), rdetecting.load(),
                   (int)start, (int)now, (int)elapsed);
            fdetecting = 0;
            rdetecting = 0;
            reset_event_motion_status();
            // The stop is announced only when motion is the sole kind in the combined status; a
            // recording shared with or taken over by another kind is left running.
            if (kind == QV_EVENT_TYPE_MOTION)
                send_event(MSG_EVENT_MOTION_OFF);
        }
        // Motion is not, or no longer, the sole current event, for example because the trigger was
        // dropped (kind 0) or a G-sensor event joined. The detector then gives up its own event
        // early and without a message.
        if (kind != QV_EVENT_TYPE_MOTION && elapsed > MOTION_EXPIRE_MS) {
            reset_event_motion_status();
            printf(RED "Motion Expired From %s\n" RESET, kind_name(kind));
        }
        if (m->event == 0) {
            release_held_images();
            // Only raises the count, so a longer settling time already requested is kept.
            if (m->waiting < MOTION_RESUME_SETTLE_CYCLES)
                m->waiting = MOTION_RESUME_SETTLE_CYCLES;
        }
        return;
    }

    const int busy = s_peers.activity() & 0x12;
    const bool two = MAX_CAMERA_CHANNEL == 2;
    // Both cameras are processed before waiting and busy are looked at, so the references keep
    // following the scene while triggers are held back.
    const int front = KEVO_motion_loop(0, minimum);
    const int rear = two ? KEVO_motion_loop(1, minimum) : MOTION_NO_IMAGE;
    if (m->waiting > 0) {
        m->waiting--;
    } else if (busy == 0) {
        // The labelling returns 2 plus the number of large regions: 2 means none, 3 means one.
        // MOTION_NO_IMAGE must therefore not exceed 2.
        if (front > 2) {
            fdetecting = 1;
            s_trigger = 1;
        }
        if (two && rear > 2) {
            rdetecting = 1;
            s_trigger = 1;
        }
    }
    bool fire;
    if (CFG_READ_INT(debugMotion) == 1) {
        // Written back to 0 so that one request fires once. It fires even while settling or while
        // an event file is busy.
        CFG_WRITE_INT(debugMotion, 0);
        fire = true;
    } else {
        fire = s_trigger == 1;
    }
    if (!fire)
        return;
    printf(RED "Motion Triggered: Detect Channel (F:%d) (R:%d) (mode=%d)\n" RESET, fdetecting.load(),
           rdetecting.load(), busy);
    m->event = 1;
    m->start_ts = s_peers.ms_now();
    const time_t t = s_peers.now();
    // The times are stored before the message goes out, because the message carries only its id
    // and the receiver has to find them in the record.
    s_event_motion.start_t = t;
    s_event_motion.end_t = t + CfgReadSensorPostRecTime();
    send_event(MSG_EVENT_MOTION_ON);
    s_trigger = 0;
}

void verify_motion_capture(void)
{
    // Never returns: it saves one raw luma image of 160 * 120 = 19200 bytes about every second,
    // odd numbers from the front area and even ones from the rear. It copies through s_work, so it
    // must not run beside the detector thread.
    for (int n = 1;; n++) {
        int ready = 0;
        while (!(g_mux_fd >= 0 && s_peers.mux_request(IOCTL_GET_MUX_MOTION_FRONT, &ready) >= 0 && ready))
            s_peers.sleep_ms(50);
        KEVO_MotionCopyImage(n % 2 ? 0 : 1);
        char path[64];
        snprintf(path, sizeof path, "/mnt/SD0/yuv_image_normal_%03d.raw", n);
        int fd = board_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            if (board_write(fd, s_work, MOTION_IMAGE_SIZE) != MOTION_IMAGE_SIZE)
                printf("[%s:%d] %s : %s\n", kSrc, __LINE__, path, strerror(errno));
            board_close(fd);
        }
        printf("Create %s file\n", path);
        s_peers.sleep_ms(1000);
        s_peers.mux_request(IOCTL_CLR_MUX_MOTION_FRONT, nullptr);
    }
}

// ------------------------------------------------------------------ software detector (stubs)

int set_motion_param(void) { return 0; }
int set_motion_start(void) { return 1; }
int set_motion_stop(void) { return 1; }
void sw_motiondetect_init(void) {}
void sw_motiondetect_start(void) {}
void sw_motiondetect_stop(void) {}
int sw_motion_param_update(int) { return 0; }

// ------------------------------------------------------------------ for tests

void motion_set_peers(const QV_MOTION_PEERS *p)
{
    // Starting from the defaults keeps fakes of an earlier call from surviving. The table is not
    // locked, so it must be changed only while the detector thread is stopped.
    s_peers = kDefaults;
    if (!p)
        return;
    if (p->system_mode) s_peers.system_mode = p->system_mode;
    if (p->activity) s_peers.activity = p->activity;
    if (p->event_status) s_peers.event_status = p->event_status;
    if (p->send) s_peers.send = p->send;
    if (p->ms_now) s_peers.ms_now = p->ms_now;
    if (p->now) s_peers.now = p->now;
    if (p->sleep_ms) s_peers.sleep_ms = p->sleep_ms;
    if (p->mux_request) s_peers.mux_request = p->mux_request;
}

QV_EVENT *motion_event_record(void) { return &s_event_motion; }
// The mask keeps the index at 0 or 1 for any channel number.
const uint8_t *motion_reference_image(int channel) { return refImage[channel & 1]; }
const uint8_t *motion_result_image(int channel) { return resultImage[channel & 1]; }
int motion_detecting(int channel) { return channel == 0 ? fdetecting.load() : rdetecting.load(); }

void motion_reset_for_test(void)
{
    // The thread is stopped first; only then can the state be freed and the images and peers be
    // reset without a cycle still using them.
    deinit_motion();
    event_deinit_motion();
    s_motion_sensitivity = 0;
    fdetecting = 0;
    rdetecting = 0;
    s_trigger = 0;
    memset(s_work, 0, sizeof s_work);
    memset(refImage, 0, sizeof refImage);
    memset(referenceDynImage, 0, sizeof referenceDynImage);
    memset(resultImage, 0, sizeof resultImage);
    s_silent[0] = s_silent[1] = false;
    init_event_record();
    motion_set_peers(nullptr);
}
