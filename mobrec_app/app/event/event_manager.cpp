// event_manager - the event manager thread, its acceptance rules and the
// senders (see event_manager.h).
#include "board.h"
#include "event_manager.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "app.h"
#include "event_gps.h"
#include "event_gsensor.h"
#include "msg_queue.h"
#include "qv_fsh.h"
#include "qv_types.h"
#include "qva_malloc.h"
#include "qva_time.h"
#include "io/speaker.h"
#include "system_config.h"

// Merges manual, G-sensor and motion triggers into one current event and tells the record manager
// when to start and stop. init_event_manager publishes the manager object, starts the sources and
// then the thread, which handles queued messages one by one and checks for expired events when the
// queue is empty. Both paths go through __check_event_start and __check_event_stop, where a result
// of 1 means that the recording has to start or stop. The merged state lives in the manager's
// status, while each source's own record is reached by pointer and doubles as the answer to that
// source. Calls to the recorder, the bus and the clocks go through s_peers, so tests can replace
// them.
#define RED "\033[1;31m"
#define END "\33[0m"

// Null until init_event_manager has run, and the functions that load it check for that.
std::atomic<QV_EVENT_MANAGER *> event_manager{nullptr};

namespace {

const char *const kSrc = QV_SRC_FILE;

std::atomic<int> s_EventThreadRun{1};
std::atomic<bool> s_thread_started{false};
// -1 when no event has a start time, 0 when one has but is too recent, 1 when one has run long
// enough; see passed().
std::atomic<int> s_over_need_event_data{-1};

// The clock follow-up: wall minus monotonic seconds at the last poll.
std::atomic<bool> s_clock_known{false};
std::atomic<time_t> s_clock_offset{0};

time_t wall_now() { return board_time(nullptr); }
time_t mono_now()
{
    struct timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}
// Triggers and the recordings they start are not lost to a full queue.
int bus_send(const QV_MESSAGE *m) { return SystemMsgQueueSendReliably(m); }
int bus_receive(QV_MESSAGE *m) { return SystemMsgQueueRcv(m, MSG_TYPE_EVENT, 1); }
int sleep_ms(unsigned int ms) { return msleep(ms); }

// Filled by position, so the order has to follow the members of QV_EVENT_PEERS.
const QV_EVENT_PEERS kDefaults = {
    is_recording,           RecordGetReadyStatus, get_record_system_mode, GET_RECORD_PAUSE,
    send_record_start_msg,  send_record_stop_msg, send_record_change_mode, bus_send,
    bus_receive,            wall_now,             mono_now,               getMTimeStamp,
    sleep_ms,
};

// Copied and read without a lock; replace the peers before the event thread runs.
QV_EVENT_PEERS s_peers = kDefaults;

long thread_id() { return (long)syscall(SYS_gettid); }

// Leaves the channel alone, so callers set that separately.
void set_event(QV_EVENT *e, int type, time_t start, time_t end)
{
    e->type = type;
    e->start_t = start;
    e->end_t = end;
}

// The record manager's senders, through the peers.
int record_start() { return s_peers.send_record_start(); }
int record_stop(int flag) { return s_peers.send_record_stop(flag); }

// The message is zeroed first, so the fields not set here go out as 0. Gives 1 when sent and 0
// when the bus refused it.
int send_simple(int type, int id)
{
    QV_MESSAGE m;
    memset(&m, 0, sizeof m);
    m.msg_type = type;
    m.msg_id = id;
    if (s_peers.send(&m) != 0) {
        fprintf(stderr, "%s:%d::msgsnd error : \n", kSrc, __LINE__);
        return 0;
    }
    return 1;
}

void *event_thread_main(void *arg) { return t_event_manager(arg); }

}  // namespace

// ------------------------------------------------------------------ peers

void event_set_peers(const QV_EVENT_PEERS *p)
{
    QV_EVENT_PEERS n = kDefaults;
    if (p) {
// Takes a member only if it is set, so a partial table keeps the defaults for the rest. A new peer
// needs a line here too, or its override is ignored.
#define TAKE(f) \
    if (p->f)   \
        n.f = p->f;
        TAKE(is_recording) TAKE(ready) TAKE(system_mode) TAKE(pause) TAKE(send_record_start)
        TAKE(send_record_stop) TAKE(send_record_change_mode) TAKE(send) TAKE(receive) TAKE(now)
        TAKE(mono_now) TAKE(ms_now) TAKE(sleep_ms)
#undef TAKE
    }
    s_peers = n;
}

const QV_EVENT_PEERS *event_peers(void) { return &s_peers; }

// ------------------------------------------------------------------ life

static QV_EVENT_MANAGER *manager_alloc()
{
    void *mem = QVA_MALLOC(sizeof(QV_EVENT_MANAGER));
    if (!mem)
        return nullptr;
    // The object holds atomics, so the raw memory must be constructed in place; manager_free
    // mirrors this with an explicit destructor call before the free.
    QV_EVENT_MANAGER *m = new (mem) QV_EVENT_MANAGER();
    m->thr_id = 0;
    // Type 0 means that no event is current.
    set_event(&m->status, 0, 0, 0);
    m->status.channel = 0;
    set_event(&m->manual, QV_EVENT_TYPE_MANUAL, 0, 0);
    m->manual.channel = QV_EVENT_CHANNEL_ANY;
    m->gsensor = nullptr;
    m->gps = nullptr;
    m->motion = nullptr;
    return m;
}

static void manager_free(QV_EVENT_MANAGER *m)
{
    if (!m)
        return;
    m->~QV_EVENT_MANAGER();
    QVA_FREE(m);
}

int init_event_manager(void)
{
    QV_EVENT_MANAGER *m = manager_alloc();
    if (!m)
        return 0;
    // Published before the sources and the thread start, because t_event_manager reads the pointer
    // once and ends if it is null.
    event_manager = m;
    m->gsensor = event_init_gsensor();
    m->motion = event_init_motion();
    // The result is not used: the event manager starts with or without GPS.
    event_init_gps();
    s_EventThreadRun = 1;
    // thr_id keeps the result of pthread_create, 0 for success; the thread's handle is p_thread.
    m->thr_id = pthread_create(&m->p_thread, nullptr, event_thread_main, nullptr);
    if (m->thr_id != 0) {
        printf("%s:%d:: ERROR. t_event_manager Loop : TH_CREATE\n", kSrc, __LINE__);
        // Cleared before the free, so the queries find null and not a released object.
        event_manager = nullptr;
        manager_free(m);
        return 0;
    }
    // The start-up goes on once the thread runs (its first line is written),
    // so that the start-up's output ends before the control loop's begins.
    for (int i = 0; i < 1000 && !s_thread_started; ++i)
        msleep(1);
    return 1;
}

void deinit_event_manager(void)
{
    // Asks the thread to end after its current pass but neither joins it nor frees the manager, so
    // the queries keep answering.
    s_EventThreadRun = 0;
    printf("[EVENT] deinit_event_manager()...");
    event_deinit_motion();
}

QV_EVENT_MANAGER *event_manager_create_for_test(QV_EVENT *gsensor, QV_EVENT *motion)
{
    event_manager_destroy_for_test();
    QV_EVENT_MANAGER *m = manager_alloc();
    if (m) {
        m->gsensor = gsensor;
        m->motion = motion;
    }
    event_manager = m;
    // Makes the next event_manager_follow_clock take a new baseline instead of comparing with an
    // earlier test's clock.
    s_clock_known = false;
    s_EventThreadRun = 1;
    return m;
}

void event_manager_destroy_for_test(void)
{
    // The exchange takes the pointer out of view before the memory is released.
    manager_free(event_manager.exchange(nullptr));
}

// ------------------------------------------------------------------ queries

int get_event_status(void)
{
    QV_EVENT_MANAGER *m = event_manager;
    return m ? m->status.type.load() : 0;
}

time_t get_event_endtime(void)
{
    QV_EVENT_MANAGER *m = event_manager;
    return m ? m->status.end_t.load() : 0;
}

int set_event_endtime(time_t t)
{
    QV_EVENT_MANAGER *m = event_manager;
    if (m) {
        // Moves the merged end only; the source records keep theirs. With a post-event time of 30
        // s, t = 1000 gives 1030.
        m->status.end_t = t + CfgReadSensorPostRecTime();
        printf(">>>>>>>>>>>>[%s:%d] adjust time, end_t:%ld....................................\n", kSrc,
               __LINE__, (long)m->status.end_t.load());
    }
    return 1;
}

// ------------------------------------------------------------------ merging

int __check_event_start(QV_EVENT *event)
{
    QV_EVENT_MANAGER *m = event_manager;
    if (!m || !event)
        return 0;
    QV_EVENT &st = m->status;
    const int kind = st.type;
    const bool manual = (event->type & QV_EVENT_TYPE_MANUAL) != 0;
    if (kind & QV_EVENT_TYPE_MANUAL) {
        // A new manual event restarts a manual one with fresh times. Other triggers are turned
        // away during a manual event, and their zeroed times tell the source so.
        if (manual) {
            set_event(&st, event->type, event->start_t, event->end_t);
            return 1;
        }
        event->start_t = 0;
        event->end_t = 0;
        return 0;
    }
    if (kind != 0 && !manual) {
        // A further sensor event joins the current one: its bit is added and the end only ever
        // moves later. With a current end of 1030 and a new end of 1040 the result is 1040, and 0
        // is returned because a recording need not be started.
        st.type = kind | event->type;
        if (event->end_t > st.end_t)
            st.end_t = event->end_t.load();
        return 0;
    }
    // Reached with no current event, or with a manual event that displaces a sensor event; in the
    // latter case the sensor bits are lost on purpose of the full overwrite.
    set_event(&st, event->type, event->start_t, event->end_t);
    return 1;
}

int __check_event_stop(QV_EVENT *event)
{
    QV_EVENT_MANAGER *m = event_manager;
    if (!m || !event)
        return 0;
    const time_t now = s_peers.now();
    QV_EVENT &st = m->status;
    const int kind = st.type;
    if (kind & QV_EVENT_TYPE_MANUAL) {
        // Only a purely manual event can end a manual one, and only once the merged end is
        // reached. A sensor's stop merely removes its bit.
        if (event->type == QV_EVENT_TYPE_MANUAL) {
            if (st.end_t > now)
                return 0;
            st.type = 0;
            st.start_t = 0;
            return 1;
        }
        st.type = kind & ~event->type;
        return 0;
    }
    if (kind != 0) {
        // The bit goes even when the end lies ahead and 0 is returned, so the source is no longer
        // part of the event either way. An end equal to now counts as reached.
        st.type = kind & ~event->type;
        if (st.end_t <= now)
            return 1;
        printf("___________[%s:%d] e_manager->end_t:%ld, curr_time.tv_sec:%ld\n", kSrc, __LINE__,
               (long)st.end_t.load(), (long)now);
        return 0;
    }
    printf("%s::%d >> ERROR Nothing to stop event!\n", kSrc, __LINE__);
    return 0;
}

// ------------------------------------------------------------------ the thread

void event_manager_handle(const QV_MESSAGE *msg)
{
    QV_EVENT_MANAGER *m = event_manager;
    if (!m || !msg)
        return;
    const int mode = s_peers.system_mode();
    const int id = msg->msg_id;
    const bool trigger = id == MSG_EVENT_GSENSOR_ON || id == MSG_EVENT_MOTION_ON || id == MSG_EVENT_MANUAL;
    // The message has already left the queue, so a trigger that arrives before the recorder is
    // ready is dropped, not postponed.
    if (trigger && s_peers.ready() == 0) {
        s_peers.sleep_ms(50);
        return;
    }
    // The pause holds back the sensors only; a manual trigger passes.
    if ((id == MSG_EVENT_GSENSOR_ON || id == MSG_EVENT_MOTION_ON) && s_peers.pause() != 0) {
        s_peers.sleep_ms(50);
        return;
    }
    QV_EVENT *g = m->gsensor;
    QV_EVENT *mo = m->motion;
    QV_EVENT &st = m->status;
    switch (id) {
    case MSG_EVENT_GSENSOR_ON:
        if (!g)     // no G-sensor source: nothing to merge
            break;
        if (mode != 0 && !(st.type & QV_EVENT_TYPE_MOTION)) {
            printf("%s::%d >>MSG_EVENT_GSENSOR_ON\n", kSrc, __LINE__);
            // The busy test comes first, so a trigger during a running event file leaves the
            // merged status untouched. Zeroed times mark the trigger as not accepted.
            if ((s_peers.is_recording() & QV_EVENT_FILE_BUSY) || __check_event_start(g) == 0) {
                g->start_t = 0;
                g->end_t = 0;
            } else {
                record_start();
            }
        } else if ((mode & SYSTEM_MODE_PARKING) && (st.type & QV_EVENT_TYPE_MOTION)) {
            // While parked, a G-sensor event displaces a motion event. The motion bit has to go
            // first; otherwise the start below would merge into the old event and inherit its type
            // and possibly its end. The recording is then cut at once and a new one begun.
            __check_event_stop(mo);
            printf("%s::%d >>MSG_EVENT_MOTION_OFF >> OK\n", kSrc, __LINE__);
            record_stop(1);
            __check_event_start(g);
            play_audio_notify(AUDIO_FILE_TING_DONG, 1);
            record_start();
        } else {
            g->start_t = 0;
            g->end_t = 0;
            printf(">>>>>>>>>>>> g-sensor occur, normal mode : start_t:0, end_t:0\n");
        }
        break;
    case MSG_EVENT_GSENSOR_OFF:
        if (mode != 0 && g) {
            printf("%s::%d >>MSG_EVENT_GSENSOR_OFF\n", kSrc, __LINE__);
            // A result of 0 means that the merged end still lies ahead or that a manual event is
            // running, and the recording goes on.
            if (__check_event_stop(g) == 1)
                record_stop(0);
        }
        break;
    case MSG_EVENT_MOTION_ON:
        if (!mo)    // no motion source
            break;
        // Motion ranks lowest: it is accepted only while parked and with neither a G-sensor nor a
        // manual event current.
        if ((mode & SYSTEM_MODE_PARKING) && !(st.type & (QV_EVENT_TYPE_GSENSOR | QV_EVENT_TYPE_MANUAL))) {
            if ((s_peers.is_recording() & QV_EVENT_FILE_BUSY) || __check_event_start(mo) == 0) {
                mo->start_t = 0;
                mo->end_t = 0;
            } else {
                printf("%s::%d >>MSG_EVENT_MOTION_ON >> OK\n", kSrc, __LINE__);
                record_start();
            }
        } else {
            printf("2.%s::%d >>MSG_EVENT_MOTION_ON >> FAIL :: start_t = 1\n", kSrc, __LINE__);
            // Start 1 with end 0 marks a refusal because of mode or rank, distinct from the zeros
            // used when the recorder was busy or the event merged.
            mo->start_t = 1;
            mo->end_t = 0;
        }
        break;
    case MSG_EVENT_MOTION_OFF:
        if ((mode & SYSTEM_MODE_PARKING) && mo && __check_event_stop(mo) == 1) {
            printf("%s::%d >>MSG_EVENT_MOTION_OFF >> OK\n", kSrc, __LINE__);
            record_stop(0);
        } else {
            printf("%s::%d >>MSG_EVENT_MOTION_OFF >> FAIL\n", kSrc, __LINE__);
        }
        printf("%s::%d >>MSG_EVENT_MOTION_OFF >> system_mode:%#x\n", kSrc, __LINE__, (unsigned)mode);
        break;
    case MSG_EVENT_OVERSPEED_ON:
        printf("%s::%d >>MSG_EVENT_OVERSPEED_ON\n", kSrc, __LINE__);
        break;
    case MSG_EVENT_OVERSPEED_OFF:
        play_audio_notify(AUDIO_FILE_OVERSPEED, 0);
        break;
    case MSG_EVENT_MANUAL: {
        printf("%s::%d >>Event Key(Manual record ) :%lx\n", kSrc, __LINE__, (unsigned long)(uint32_t)msg->size);
        // Another key press during a manual event changes nothing, so it does not lengthen the
        // recording.
        if (st.type & QV_EVENT_TYPE_MANUAL)
            break;
        const time_t now = s_peers.now();
        m->manual.channel = QV_EVENT_CHANNEL_ANY;
        // The length of a manual event comes from the motion post-event setting, not from the
        // sensor one.
        set_event(&m->manual, QV_EVENT_TYPE_MANUAL, now, now + CfgReadMotionPostRecTime(0));
        // A running sensor event is cut first. The half second gives the recorder time before the
        // next start; this thread handles no other message meanwhile.
        if (st.type > 0 && st.end_t > 0) {
            record_stop(1);
            s_peers.sleep_ms(500);
        }
        printf("%s::%d >>RECORD_MODE_MANUAL ON\n", kSrc, __LINE__);
        if (g) {
            g->start_t = 0;
            g->end_t = 0;
        }
        // For a manual event this replaces whatever the status holds.
        if (__check_event_start(&m->manual) == 1)
            record_start();
        break;
    }
    default:
        break;
    }
}

void event_manager_end_checks(void)
{
    QV_EVENT_MANAGER *m = event_manager;
    if (!m)
        return;
    const time_t now = s_peers.now();
    QV_EVENT &st = m->status;
    if ((st.type & QV_EVENT_TYPE_MANUAL) && m->manual.end_t <= now) {
        printf(RED "%s::%d >>RECORD_MODE_MANUAL OFF\n" END, kSrc, __LINE__);
        // Clearing the times first does no harm, as __check_event_stop looks at the event's type
        // and at the merged end, not at these.
        set_event(&m->manual, QV_EVENT_TYPE_MANUAL, 0, 0);
        if (__check_event_stop(&m->manual) == 1)
            record_stop(0);
    }
    QV_EVENT *g = m->gsensor;
    if ((st.type & QV_EVENT_TYPE_GSENSOR) && g && g->end_t <= now) {
        // End 1 with start 0 marks the event as over. The type is written again because
        // __check_event_stop needs it to remove the right bit, and with the bit gone this branch
        // does not repeat.
        set_event(g, QV_EVENT_TYPE_GSENSOR, 0, 1);
        printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> gsensor->ent_t = 1 <<<<<<<<<<<<<<<<<<<<<<<<<\n");
        printf("%s::%d >>RECORD_MODE_GSENSOR OFF\n", kSrc, __LINE__);
        if (__check_event_stop(g) == 1)
            record_stop(0);
        printf("%s::%d >>>>>>>>>> system_mode : %d\n", kSrc, __LINE__, s_peers.system_mode());
    }
    QV_EVENT *mo = m->motion;
    if ((st.type & QV_EVENT_TYPE_MOTION) && mo && mo->end_t <= now) {
        set_event(mo, QV_EVENT_TYPE_MOTION, 0, 1);
        printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> motion->end_t = 1 <<<<<<<<<<<<<<<<<<<<<<<<<\n");
        printf("%s::%d >>RECORD_MODE_MOTION OFF\n", kSrc, __LINE__);
        if (__check_event_stop(mo) == 1)
            record_stop(0);
        printf("%s::%d >>>>>>>>>> system_mode : %d\n", kSrc, __LINE__, s_peers.system_mode());
    }
}

// A stored time moves with the clock; the markers 0 and 1 stay.
static void shift_time(std::atomic<time_t> &t, time_t d)
{
    time_t v = t;
    if (v > 1)
        t.compare_exchange_strong(v, v + d);
}

static void shift_event(QV_EVENT *e, time_t d)
{
    if (!e)
        return;
    shift_time(e->start_t, d);
    shift_time(e->end_t, d);
}

time_t event_manager_follow_clock(time_t wall_s, time_t mono_s)
{
    // The difference stays constant while both clocks run evenly and changes only when the wall
    // clock is set. From wall 1000 and monotonic 100 the offset is 900; wall 4605 at monotonic 105
    // gives 4500, so an end of 1030 moves by 3600 to 4630.
    const time_t offset = wall_s - mono_s;
    // The first call only records the baseline, since there is nothing to compare with yet.
    if (!s_clock_known.exchange(true)) {
        s_clock_offset = offset;
        return 0;
    }
    const time_t d = offset - s_clock_offset;
    // The two clocks are read one after the other in whole seconds, so a difference of one can be
    // mere rounding. The baseline stays, which lets a slow drift add up until it reaches two.
    if (d > -2 && d < 2)
        return 0;
    s_clock_offset = offset;
    QV_EVENT_MANAGER *m = event_manager;
    if (m) {
        shift_event(&m->status, d);
        shift_event(&m->manual, d);
        shift_event(m->gsensor, d);
        shift_event(m->motion, d);
    }
    printf("[%s:%d] the clock moved by %lds: event times follow\n", kSrc, __LINE__, (long)d);
    return d;
}

void *t_event_manager(void *)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, __func__, thread_id());
    s_thread_started = true;
    // Loaded once for the thread's lifetime, so the manager must outlive the loop.
    QV_EVENT_MANAGER *m = event_manager;
    if (!m)
        return nullptr;
    QV_MESSAGE msg;
    // Discards what was queued before the thread ran, so old triggers do not start a recording.
    while (s_peers.receive(&msg) > 0) {
    }
    while (s_EventThreadRun == 1) {
        // Runs before the handling and the end checks, so both compare stored times with a clock
        // they already match.
        event_manager_follow_clock(s_peers.now(), s_peers.mono_now());
        if (s_peers.receive(&msg) > 0) {
            event_manager_handle(&msg);
            // Goes straight back for the next message, so the end checks and the sleep wait until
            // the queue is empty.
            continue;
        }
        // An event that is registered but has no recording (its start was
        // refused) must still end, or it would absorb every later trigger.
        if (s_peers.is_recording() != 0 || m->status.type != 0)
            event_manager_end_checks();
        s_peers.sleep_ms(25);
    }
    return nullptr;
}

// ------------------------------------------------------------------ commands

int manual_record(void)
{
    QV_EVENT_MANAGER *m = event_manager;
    const int kind = m ? m->status.type.load() : 0;
    // A busy event file blocks the key unless the event is a motion one, which a manual recording
    // may displace.
    if ((s_peers.is_recording() & QV_EVENT_FILE_BUSY) && !(kind & QV_EVENT_TYPE_MOTION))
        return -1;
    QV_MESSAGE msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_type = MSG_TYPE_EVENT;
    msg.msg_id = MSG_EVENT_MANUAL;
    // Posts to the queue instead of acting here, so the manual event starts on the event thread.
    if (s_peers.send(&msg) != 0)
        printf("[%s:%d] error : %s\n", kSrc, __LINE__, strerror(errno));
    return -1;
}

int checkSystemMode(int system_mode, int flag)
{
    // Takes the mode being left and switches to the other one: recorder, motion detector and
    // sensor together. With neither bit set nothing is switched, but the recording is still
    // stopped and the events reset.
    if (system_mode & SYSTEM_MODE_PARKING) {
        s_peers.send_record_change_mode(SYSTEM_MODE_NORMAL);
        EventMotionSetEnable(0);
        gsensor_set_event_mode(SYSTEM_MODE_NORMAL);
    } else if (system_mode & SYSTEM_MODE_NORMAL) {
        s_peers.send_record_change_mode(SYSTEM_MODE_PARKING);
        EventMotionSetEnable(1);
        gsensor_set_event_mode(SYSTEM_MODE_PARKING);
    }
    if (s_peers.is_recording() != 0)
        record_stop(flag);
    // Comes last, so an event of the old mode does not carry over into the new one.
    __reset_all_event_status();
    return 1;
}

// Forgets the events without stopping a recording; a caller that wants it ended does that itself,
// as checkSystemMode does. The source records are cleared through their own modules.
int __reset_all_event_status(void)
{
    QV_EVENT_MANAGER *m = event_manager;
    if (m) {
        set_event(&m->status, 0, 0, 0);
        m->manual.start_t = 0;
        m->manual.end_t = 0;
    }
    reset_event_motion_status();
    reset_event_motion_warning();
    reset_event_gsensor_status();
    return 1;
}

int update_event_status(struct tagFSH *p)
{
    if (!p)
        return 0;
    float x = 0, y = 0, z = 0;
    CfgReadSystemGsensorData(&x, &y, &z);
    p->set_gsensor_x(x);
    p->set_gsensor_y(y);
    p->set_gsensor_z(z);
    if (CfgGetGpsFixed() == 1) {
        gps_data_lock();
        const gps_data_t *g = get_gps_data();
        struct tm date = g->nmea.date;   // mktime normalises its argument: the fix keeps its own
        p->set_gps_dir_lati(0);
        p->set_gps_dir_longi(0);
        p->set_gps_speed((float)g->fix.speed);
        p->set_gps_latitude((float)g->fix.latitude);
        p->set_gps_longitude((float)g->fix.longitude);
        gps_data_unlock();
        p->set_gps_utc_time((uint32_t)mktime(&date));
    }
    return 1;
}

static bool passed(const QV_EVENT &e, time_t t)
{
    // The end must be set and more than two seconds must have gone by: with a start of 1000, 1002
    // is too early and 1003 passes. An end of 0 marks a refused or cleared event.
    return e.end_t != 0 && t > e.start_t + 2;
}

void apo_record_set_eventdata_when_system_exit(const struct tagFSH *p)
{
    QV_EVENT_MANAGER *m = event_manager;
    if (!p || !m)
        return;
    // Measures against the time in the given header, not against the current clock.
    const time_t t = (time_t)p->time();
    QV_EVENT *g = m->gsensor;
    QV_EVENT *mo = m->motion;
    const bool any = (g && g->start_t != 0) || (mo && mo->start_t != 0) || m->manual.start_t != 0;
    if (!any)
        s_over_need_event_data = -1;
    else if ((g && passed(*g, t)) || (mo && passed(*mo, t)) || passed(m->manual, t))
        s_over_need_event_data = 1;
    else
        s_over_need_event_data = 0;
}

int apo_record_get_eventdata_when_system_exit(void) { return s_over_need_event_data; }

// ------------------------------------------------------------------ senders

int send_power_off_msg(int flag)
{
    // Only a flag of exactly 1 asks for a restart; other values power off.
    return send_simple(MSG_TYPE_SYSTEM, flag == 1 ? MSG_POWER_RESET : MSG_POWER_OFF);
}
int send_soc_power_off_msg(int) { return send_simple(MSG_TYPE_SYSTEM, MSG_SOC_POWER_OFF); }
int send_power_off_ALL_msg(void) { return send_simple(MSG_TYPE_SYSTEM, MSG_POWER_OFF_ALL); }
int send_power_off_ALL_instantly_msg(void) { return send_simple(MSG_TYPE_SYSTEM, MSG_POWER_OFF_ALL_INSTANTLY); }
int send_power_reset_Factory_init_msg(void) { return send_simple(MSG_TYPE_SYSTEM, MSG_POWER_RESET_FACTORY_INIT); }
// Sent under the UI's message type, not the one bus_receive asks for, so the event thread does not
// take its own notices.
int send_event_start_msg(void) { return send_simple(MSG_TYPE_EVENT_TO_UI, MSG_EVENT_START_NOTIFY); }
int send_event_end_msg(void) { return send_simple(MSG_TYPE_EVENT_TO_UI, MSG_EVENT_END_NOTIFY); }
