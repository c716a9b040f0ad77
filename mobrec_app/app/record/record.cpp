// record - the record manager (type 600), the recording threads, the status
// word and the record pause flag.
#include "board.h"
#include "board_wait.h"
#include "record.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "data_queue.h"
#include "disk_kevo.h"
#include "io/speaker.h"
#include "io/wdt.h"
#include "mobrec_globals.h"
#include "msg_queue.h"
#include "qva_malloc.h"
#include "qva_time.h"
#include "encoder_video.h"
#include "record_links.h"
#include "system_config.h"
#include "system_device.h"
#include "system_manager.h"
#include "write_avi1.h"

#define RED "\033[1;31m"
#define NOCOLOR "\33[0m"

// Null until record_manager_create publishes the record, and null again once deinit_recoding has
// taken it. Code on any thread loads the pointer once and tests it before use, so a query made
// before start or after the end answers with a default value instead.
std::atomic<QV_RECORD *> record_manager{nullptr};

namespace {

// on_event_stop looks at this before it reopens the continuous file; while it is set, that file
// stays closed after an event.
std::atomic<int> recordPause{0};

// The threads run while this holds (tests end them).
std::atomic<bool> s_run{true};
// A writer with nothing to do rests on this for its idle period; only the
// end of the threads cuts the rest short.
// Never destroyed: a writer may still rest in it while the program exits
// (a condition destroyed with a waiter blocks the exit).
std::mutex &s_rest_mu = *new std::mutex;
std::condition_variable &s_rest_cv = *new std::condition_variable;
constexpr std::chrono::milliseconds kIdleRest{500};
// Whether an event writer thread exists (not with network use 1).
std::atomic<bool> s_event_thread{false};
// The manager's own knowledge that it opened the continuous file (manager
// thread only): a ready after reset_system_mode cleared 0x1 closes it.
bool s_cont_open = false;

// How long the shutdown's last close waits for a writer busy with a frame.
constexpr int kFinalCloseWaitMs = 3000;

// All in milliseconds, and atomic because record_set_waits may change them while the manager
// thread reads them. The flush after a normal stop gets the long limit, since it has to cover the
// post-event recording time; a close sets the event end to 0, so its flush should finish within
// moments.
struct Waits {
    std::atomic<int> flush_ms{45000};
    std::atomic<int> close_flush_ms{2000};
    std::atomic<int> close_settle_ms{1000};
    std::atomic<int> event_close_delay_ms{100};
} s_waits;

// ------------------------------------------------------------------ frame queue
int q_create(uint32_t mask) { return data_queue_create_pop(mask); }
int q_close(int id) { return data_queue_close_pop(id); }
int q_pop(int id, uint8_t **raw)
{
    void *p = nullptr;
    int n = data_queue_pop(id, &p);
    *raw = static_cast<uint8_t *>(p);
    return n;
}
int q_reset(int id) { return data_queue_pop_reset(id); }
int q_rtsp(const uint8_t *payload, int size, int ch, int codec, int key, int res, int fps, struct timeval ts)
{
    return data_queue_push_video_rtsp(payload, size, ch, codec, key, res, fps, ts);
}
int q_hls(const uint8_t *payload, int size, int ch, int codec, int key, int res, int fps, struct timeval ts)
{
    return data_queue_push_video_hls(payload, size, ch, codec, key, res, fps, ts);
}
int q_reset_to(int id, int64_t stamp_ms) { return data_queue_pop_reset_to(id, stamp_ms); }
const QV_RECORD_QUEUE_OPS kQueueOps = {q_create, q_close, q_pop, q_reset, q_rtsp, q_hls, q_reset_to};
std::atomic<const QV_RECORD_QUEUE_OPS *> s_ops{&kQueueOps};

const QV_RECORD_QUEUE_OPS &ops() { return *s_ops.load(); }

// ------------------------------------------------------------------ helpers
QV_RECORD *rec_or_null() { return record_manager.load(); }

// The kernel's thread id, the one that system tools list, not the pthread_t.
long thread_id() { return (long)syscall(SYS_gettid); }

void log_thread(const char *func)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", QV_SRC_FILE, func, thread_id());
}

// status = (status & ~clear) | set, as one step.
int status_update(QV_RECORD *rec, int clear, int set)
{
    int cur = rec->status.load();
    int next;
    // A failed exchange reloads cur, so next is worked out again from the newest status and bits
    // changed by another thread in between survive. Clearing comes before setting: a bit named in
    // both masks ends up set. Example: 0x11 with clear 0x10 and set 0 gives 0x01.
    do {
        next = (cur & ~clear) | set;
    } while (!rec->status.compare_exchange_weak(cur, next));
    return next;
}

int send_600(int id, int size)
{
    QV_MESSAGE msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_type = MSG_TYPE_RECORD;
    msg.msg_id = id;
    msg.size = size;
    // (the event starts and stops: not lost to a full queue)
    if (SystemMsgQueueSendReliably(&msg) == -1)
        fprintf(stderr, "%s:%d::msgsnd error : \n", QV_SRC_FILE, __LINE__);
    return 1;
}

// A file type without a writer leaves the function pointers unset; the calls then yield 0 and the
// status changes run on as usual.
int call_open(record_open_fn f) { return f ? f() : 0; }
int call_close(record_close_fn f) { return f ? f() : 0; }

// The longer of the post-event recording times (G-sensor, manual/motion).
int64_t post_event_seconds()
{
    int a = CfgReadSensorPostRecTime();
    int b = CfgReadMotionPostRecTime(0);
    return a > b ? a : b;
}

// Waits in 10 ms steps until the event thread has cleared 0x10; false when
// it is still set after ms.
// Once the power goes off (the encoders close, so frames stop coming) the
// flush ends at the next frame and waits no longer than a close's flush: a
// shutdown does not wait out an event's end time that no frame will pass.
bool wait_flush(QV_RECORD *rec, int ms)
{
    bool off = false;
    for (int waited = 0; rec->status.load() & RECORD_STATUS_EVENT_FLUSHING; waited += 10) {
        if (!off && GetPowerStatus() == 0) {
            off = true;
            rec->event_end.store(0);
            const int bound = waited + s_waits.close_flush_ms.load();
            if (bound < ms)
                ms = bound;
        }
        if (waited >= ms)
            return false;
        msleep(10);
    }
    return true;
}

// The flush did not end in time: the manager closes the event file itself
// (under the writer's mutex) and releases the flush.
void end_flush_here(QV_RECORD *rec)
{
    printf(RED "[%s:%d] event flushing did not end: closing the event file\n" NOCOLOR, QV_SRC_FILE, __LINE__);
    call_close(rec->close_event);
    status_update(rec, RECORD_STATUS_EVENT_FLUSHING, 0);
}

void close_session(std::atomic<int> &id)
{
    // The id is swapped for -1 before the slot is closed, so a worker that loads it from then on
    // finds no session and rests. It also makes a second call harmless, since -1 is not closed
    // again.
    int sid = id.exchange(-1);
    if (sid >= 0)
        ops().close_pop(sid);
}

// Opens the continuous file, unless the power is off: the files are then
// being closed for good, and a message still queued (a mode change, an
// event's end) must not open a file no close will follow.
void open_continuous(QV_RECORD *rec, const char *why)
{
    if (GetPowerStatus() == 0) {
        printf("[%s:%d] %s: the power is off, no continuous file opened\n", QV_SRC_FILE, __LINE__, why);
        return;
    }
    call_open(rec->open);
    s_cont_open = true;
}

// ------------------------------------------------------------------ messages
void on_ready(QV_RECORD *rec)
{
    // Once the power is off the files are being closed for good: a ready
    // still in the queue must not open a file no close will follow.
    if (GetPowerStatus() == 0) {
        printf(">>>>>>>>>>>>>>>>>>>>[%s:%d] skip MSG_RECORD_READY message <<<<<<<<<<<<\n", QV_SRC_FILE, __LINE__);
        return;
    }
    int cur = 0;
    rec->status.compare_exchange_strong(cur, SYSTEM_MODE_NORMAL | (rec->rec_mode & 1));
    const int st = rec->status.load();
    printf("%s::%d >>MSG_RECORD_READY : %#x\n", QV_SRC_FILE, __LINE__, (unsigned)st);
    const int acc = CfgGetACC();

    // The mode was reset without continuous recording while a file is open.
    if (!(st & RECORD_STATUS_ALWAYS) && s_cont_open) {
        call_close(rec->close);
        s_cont_open = false;
    }
    const bool was_open = s_cont_open;
    if ((st & RECORD_STATUS_ALWAYS) && acc == 1)
        open_continuous(rec, "MSG_RECORD_READY");

    // Sessions: a role keeps the session it has (a second ready must not
    // leak them, nor move the event session off its pre-record).
    const uint32_t cont_mask = rec->sub_stream == 1 ? RECORD_MASK_SUB : RECORD_MASK_MAIN;
    if (rec->pop_session_id.load() < 0)
        rec->pop_session_id.store(ops().create_pop(cont_mask));
    else if (!was_open && s_cont_open)
        ops().pop_reset(rec->pop_session_id.load());
    if (rec->pop_session_id_event.load() < 0) {
        int id = ops().create_pop(RECORD_MASK_MAIN);
        rec->pop_session_id_event.store(id);
        if (id != 1)
            printf(RED "[%s:%d] event pop session in slot %d\n" NOCOLOR, QV_SRC_FILE, __LINE__, id);
    }
    if (rec->pop_session_id_net.load() < 0 && SystemDeviceGetNetworkUse() == 2)
        rec->pop_session_id_net.store(ops().create_pop(RECORD_MASK_MAIN));

    send_ui_record_msg(MSG_TYPE_UI, MSG_UI_REC_READY);
    if (st & SYSTEM_MODE_PARKING)
        send_ui_record_msg(MSG_TYPE_UI, acc != 1 ? MSG_UI_SWITCH_PARK_CFM : MSG_UI_ACC_NOTEQUAL);
    else
        send_ui_record_msg(MSG_TYPE_UI, acc != 0 ? MSG_UI_SWITCH_NOR_CFM : MSG_UI_ACC_NOTEQUAL);
    printf("[%s:%d] >>MSG_RECORD_READY\n", QV_SRC_FILE, __LINE__);
}

void on_event_start(QV_RECORD *rec)
{
    // Refused before the first ready, and while an earlier event is still recording or flushing,
    // because there is one event file and one event session.
    const int st = rec->status.load();
    if (st == 0 || (st & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSHING))) {
        printf("[%s:%d] >>MSG_RECORD_EVENT_START : START FAIL: status:%#x\n", QV_SRC_FILE, __LINE__, (unsigned)st);
        return;
    }
    // Without the event thread nobody would write the file or clear the flushing bit, and the
    // later stop would sit out its whole flush wait.
    if (!s_event_thread.load()) {
        printf("[%s:%d] >>MSG_RECORD_EVENT_START : no event recording thread (network use 1): refused\n",
               QV_SRC_FILE, __LINE__);
        return;
    }
    const int kind = record_event_ops().get_event_status();
    printf("[%s:%d] >>MSG_RECORD_EVENT_START : %#x\n", QV_SRC_FILE, __LINE__, (unsigned)kind);
    if (GetPowerStatus() == 0) {
        printf(">>>>>>>>>>>>>>>>>>>>[%s:%d] skip MSG_RECORD_EVENT_START message <<<<<<<<<<<<\n", QV_SRC_FILE,
               __LINE__);
        return;
    }
    // Session, path and file are prepared before the event bit is set, because record_proc_event
    // starts popping and writing as soon as it sees that bit.
    ops().pop_reset(rec->pop_session_id_event.load());
    if (rec->write_event_set_path)
        rec->write_event_set_path(kind);
    call_open(rec->open_event);
    status_update(rec, 0, RECORD_STATUS_EVENT);
    // The event bit already keeps the normal worker from taking new entries, as its test wants the
    // continuous bit alone among the low two. The short delay lets a write in progress finish
    // before the continuous file is closed. st is the snapshot from before the event, but the mode
    // bits in it have not been touched here.
    if (st & SYSTEM_MODE_NORMAL) {
        msleep((unsigned)s_waits.event_close_delay_ms.load());
        call_close(rec->close);
        s_cont_open = false;
    }
}

void on_event_stop(QV_RECORD *rec, int size)
{
    const int st = rec->status.load();
    if (!(st & RECORD_STATUS_EVENT))
        return;
    if ((st & SYSTEM_MODE_NORMAL) && (st & RECORD_STATUS_ALWAYS)) {
        // The new continuous file starts no later than the event file's last
        // front frame so far, however late the continuous thread rewinds:
        // no frame between the two files is lost while the queue holds it.
        const int64_t last = write_avi1_event_last_front_stamp();
        if (last > 0 && ops().pop_reset_to)
            ops().pop_reset_to(rec->pop_session_id.load(), last);
        else
            ops().pop_reset(rec->pop_session_id.load());
        if (!GET_RECORD_PAUSE())
            open_continuous(rec, "MSG_RECORD_EVENT_STOP");
    }
    rec->event_end.store(size != 0 ? 0 : (int64_t)record_event_ops().get_event_endtime());
    status_update(rec, RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSHING, RECORD_STATUS_EVENT_FLUSHING);
    printf("[%s:%d] >>MSG_RECORD_EVENT_STOP: end time: %ld\n", QV_SRC_FILE, __LINE__, (long)rec->event_end.load());
    if (!wait_flush(rec, s_waits.flush_ms.load()))
        end_flush_here(rec);
}

void on_change_mode(QV_RECORD *rec, int size, bool with_encoder)
{
    const int st = rec->status.load();
    if (st == 0) {
        printf("[%s:%d] >>MSG_RECORD_CHANGE_MODE while not ready: ignored\n", QV_SRC_FILE, __LINE__);
        return;
    }
    if (size & SYSTEM_MODE_PARKING) {
        call_close(rec->close);
        s_cont_open = false;
        status_update(rec, RECORD_STATUS_ALWAYS | SYSTEM_MODE_MASK, SYSTEM_MODE_PARKING);
        if (with_encoder)
            EncoderVideoSetInformation(0);
        send_ui_record_msg(MSG_TYPE_UI, MSG_UI_SWITCH_PARK_CFM);
    } else {
        if (with_encoder)
            EncoderVideoSetInformation(1);
        const int now = status_update(rec, SYSTEM_MODE_MASK, SYSTEM_MODE_NORMAL | (rec->rec_mode & 1));
        if ((now & SYSTEM_MODE_NORMAL) && (now & RECORD_STATUS_ALWAYS)) {
            ops().pop_reset(rec->pop_session_id.load());
            open_continuous(rec, "MSG_RECORD_CHANGE_MODE");
        }
        send_ui_record_msg(MSG_TYPE_UI, MSG_UI_SWITCH_NOR_CFM);
    }
    if (with_encoder)
        printf("[%s:%d] >>MSG_RECORD_CHANGE_MODE : %s\n", QV_SRC_FILE, __LINE__,
               size == SYSTEM_MODE_PARKING ? "START_PARKING" : "NORMAL_RECORD");
}

void on_close(QV_RECORD *rec)
{
    printf("%s::%d >>MSG_RECORD_CLOSE\n", QV_SRC_FILE, __LINE__);
    const int st = rec->status.load();
    if (st == 0)
        return;
    // The flag covers a file that is still open although reset_system_mode has already taken the
    // continuous bit out of the status.
    if ((st & RECORD_STATUS_ALWAYS) || s_cont_open) {
        printf("[%s:%d] record_manager->close()\n", QV_SRC_FILE, __LINE__);
        call_close(rec->close);
        s_cont_open = false;
        status_update(rec, RECORD_STATUS_ALWAYS, 0);
    }
    // A flush on its own needs no test here: on_event_stop runs on this same thread and does not
    // return before the flushing bit is cleared.
    if (st & RECORD_STATUS_EVENT) {
        // A close ends a running event at once.
        rec->event_end.store(0);
        status_update(rec, RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSHING, RECORD_STATUS_EVENT_FLUSHING);
        printf("[%s:%d] >> Waiting Event Flushing\n", QV_SRC_FILE, __LINE__);
        if (!wait_flush(rec, s_waits.close_flush_ms.load()))
            end_flush_here(rec);
    }
    if (GetPowerStatus() == 1)
        msleep((unsigned)s_waits.close_settle_ms.load());
    // Sessions go after the files are closed. The network session is kept, and the next ready goes
    // on using it.
    close_session(rec->pop_session_id);
    close_session(rec->pop_session_id_event);
    // Comes last. From here event starts and mode changes are refused, and the next ready can set
    // the normal mode again because it finds 0.
    rec->status.store(0);
    printf("[%s:%d] >>MSG_RECORD_CLOSE\n", QV_SRC_FILE, __LINE__);
}

// Called only from t_record_manager, one message at a time; that is why s_cont_open can be a plain
// bool. Unknown ids are ignored.
void handle(QV_RECORD *rec, const QV_MESSAGE &msg)
{
    switch (msg.msg_id) {
    case MSG_RECORD_READY:
        on_ready(rec);
        break;
    case MSG_RECORD_EVENT_START:
        on_event_start(rec);
        break;
    case MSG_RECORD_EVENT_STOP:
        on_event_stop(rec, msg.size);
        break;
    case MSG_RECORD_CHANGE_MODE:
        on_change_mode(rec, msg.size, true);
        break;
    case MSG_RECORD_CHANGE_MODE_ONLY:
        on_change_mode(rec, msg.size, false);
        break;
    case MSG_RECORD_CLOSE:
        on_close(rec);
        break;
    default:
        break;
    }
}

// ------------------------------------------------------------------ workers
// One entry of a session: its size (0 = none), the entry and the private
// copy of its header.
struct Popped {
    // Writers get both parts: take_for_continuous may lower the channel in h, while the entry
    // behind raw stays as it was popped.
    int size = 0;
    uint8_t *raw = nullptr;
    QV_FSH h;
};

// 1: an entry to handle; 0: the pass ends with `result`.
bool pop_checked(int sid, Popped &p, int empty_result, int *result)
{
    // The caller chooses what an empty queue means to thread_body: 0 lets the thread rest, 1 makes
    // it try again at once. A null entry or a wrong start code always gives 0. Callers can tell
    // the cases apart by p.size, which is above 0 for a bad entry.
    p.size = ops().pop(sid, &p.raw);
    if (p.size <= 0) {
        *result = empty_result;
        return false;
    }
    if (!p.raw) {
        printf("%s:%d >>pdata is NULL!\n", QV_SRC_FILE, __LINE__);
        *result = 0;
        return false;
    }
    memcpy(p.h.raw, p.raw, QV_FSH_SIZE);
    if (p.h.startcode() != QV_FSH_STARTCODE) {
        printf("[%s:%d] error:start code = 0x%08lX\n", QV_SRC_FILE, __LINE__, (unsigned long)p.h.startcode());
        *result = 0;
        return false;
    }
    return true;
}

// The sub-stream rule of continuous and network recording: true when the
// entry is taken (the copy's channel lowered for a sub-stream).
bool take_for_continuous(QV_RECORD *rec, QV_FSH &h)
{
    // With sub_stream 1, channels 0 and 1 are skipped, while 2 and 3 are taken as 0 and 1, so the
    // writer sees the numbering of the main streams. Otherwise only channels below
    // MAX_CAMERA_CHANNEL pass, unchanged. Audio belongs to either choice.
    if (h.is_audio())
        return true;
    const int ch = (int)h.v_ch_id_l();
    if (rec->sub_stream == 1) {
        if (ch < 2)
            return false;
        h.set_v_ch_id_l((uint32_t)(ch - 2));
        return true;
    }
    return ch < (int)MAX_CAMERA_CHANNEL;
}

int write_continuous(QV_RECORD *rec, int sid)
{
    Popped p;
    int result;
    if (!pop_checked(sid, p, 0, &result))
        return result;
    // A skipped entry still returns 1, so the thread drains unwanted channels without resting. The
    // continuous and event writers have separate sections and do not hold each other up.
    if (take_for_continuous(rec, p.h) && rec->write) {
        CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_NORMAL, RECORD_SECTION_TIMEOUT);
        rec->write(&p.h, p.raw);
        CRITICAL_SECTION_OUT(CRITICAL_SECTION_RECORD_NORMAL);
    }
    return 1;
}

void close_flushed_event(QV_RECORD *rec, int line)
{
    // The file is closed before the bit is cleared: the manager waiting in wait_flush carries on
    // once the bit is gone and may soon open the next event file.
    printf("%s::%d >>Done for flushing event data!! 0x%08X\n", QV_SRC_FILE, line, (unsigned)rec->status.load());
    call_close(rec->close_event);
    status_update(rec, RECORD_STATUS_EVENT_FLUSHING, 0);
}

// A flushing event ends at a frame past its end, or at one so far before it
// that the end cannot be reached in the post-event time (clock moved).
bool flush_done(QV_RECORD *rec, const QV_FSH &h)
{
    // Example with end 1000 and a post-event time of 20 s: a frame at 1001 ends the flush, one at
    // 1000 does not. One at 970 is 30 s early and still accepted; one at 969 is 31 s early, more
    // than 20 + 10, and ends it.
    const int64_t end = rec->event_end.load();
    const int64_t t = (int64_t)h.time();
    return t > end || end - t > post_event_seconds() + 10;
}

void *thread_body(const char *name, int (*worker)(void), int (*parking)(void))
{
    log_thread(name);
    while (s_run.load()) {
        int r;
        QV_RECORD *rec = rec_or_null();
        if (parking && rec && (rec->status.load() & (SYSTEM_MODE_PARKING | RECORD_STATUS_EVENT)))
            r = parking();
        else
            r = worker();
        if (r == 0) {
            // One timed wait for the whole rest (not a wake-up every few
            // milliseconds); it ends at once when the threads are stopped.
            std::unique_lock<std::mutex> l(s_rest_mu);
            board::wait_for(s_rest_cv, l, kIdleRest, [] { return !s_run.load(); });
        }
    }
    return nullptr;
}

}  // namespace

// ------------------------------------------------------------------ queries
int is_recording(void)
{
    // Returns the masked status bits, not 0 or 1, so callers should test for nonzero. It also
    // serves as the probe handed to SystemSetRecordingProbe.
    QV_RECORD *r = rec_or_null();
    return r ? (r->status.load() & RECORD_ACTIVITY_MASK) : 0;
}
int is_recording_ready(void) { return rec_or_null() ? 1 : 0; }
int RecordGetReadyStatus(void)
{
    // Stricter than is_recording_ready, which asks only for the record: this one also needs a
    // status above 0, as a handled ready message leaves it.
    QV_RECORD *r = rec_or_null();
    return r && r->status.load() > 0 ? 1 : 0;
}
int get_record_system_mode(void)
{
    QV_RECORD *r = rec_or_null();
    return r ? (r->status.load() & SYSTEM_MODE_MASK) : 0;
}
int get_record_mode(void)
{
    QV_RECORD *r = rec_or_null();
    return r ? r->rec_mode : 0;
}
int get_record_voice_mode(void)
{
    QV_RECORD *r = rec_or_null();
    return r ? r->rec_voice.load() : 0;
}
int is_record_status_always(void)
{
    QV_RECORD *r = rec_or_null();
    return r ? (r->status.load() & RECORD_STATUS_ALWAYS) : 0;
}
int is_record_status_event(void)
{
    QV_RECORD *r = rec_or_null();
    return r ? (r->status.load() & RECORD_STATUS_EVENT) : 0;
}
int is_record_status_event_flushing(void)
{
    QV_RECORD *r = rec_or_null();
    return r ? (r->status.load() & RECORD_STATUS_EVENT_FLUSHING) : 0;
}
int __check_record_mode(void) { return 0; }
int get_record_event_session(void)
{
    // -1 stands for no session, since 0 is a valid slot.
    QV_RECORD *r = rec_or_null();
    return r ? r->pop_session_id_event.load() : -1;
}

void SET_RECORD_PAUSE(int set) { recordPause.store(set); }
int GET_RECORD_PAUSE(void) { return recordPause.load(); }

void record_close_files_now(void)
{
    QV_RECORD *rec = rec_or_null();
    printf(RED "[%s:%d] recording did not stop in time (status %#x): closing its files\n" NOCOLOR, QV_SRC_FILE,
           __LINE__, rec ? (unsigned)rec->status.load() : 0u);
    write_avi1_final_close(kFinalCloseWaitMs);
    write_avi1_event_final_close(kFinalCloseWaitMs);
    if (rec)
        status_update(rec, RECORD_ACTIVITY_MASK, 0);
}

// ------------------------------------------------------------------ senders
int send_record_ready_msg(void) { return send_600(MSG_RECORD_READY, 0); }
int send_record_start_msg(void) { return send_600(MSG_RECORD_EVENT_START, 0); }
// A nonzero flag ends the event at once; 0 lets it run on to the end time that the event code
// reports.
int send_record_stop_msg(int flag) { return send_600(MSG_RECORD_EVENT_STOP, flag); }
int send_record_change_mode(int rec_mode) { return send_600(MSG_RECORD_CHANGE_MODE, rec_mode); }
int send_record_close_msg(void) { return send_600(MSG_RECORD_CLOSE, 0); }

// ------------------------------------------------------------------ mode, voice
void reset_system_mode(void)
{
    QV_RECORD *rec = rec_or_null();
    if (!rec)
        return;
    // Changes only the status, on the caller's thread. Files and sessions follow when the manager
    // handles the next ready, which compares the new status with s_cont_open. Event bits are kept.
    if (CfgGetACC() == 1) {
        status_update(rec, SYSTEM_MODE_MASK | RECORD_STATUS_ALWAYS, SYSTEM_MODE_NORMAL | (rec->rec_mode & 1));
        printf(RED "%s(%d) SYSTEM_MODE_NORMAL\n" NOCOLOR, __func__, __LINE__);
    } else {
        status_update(rec, SYSTEM_MODE_MASK | RECORD_STATUS_ALWAYS, SYSTEM_MODE_PARKING);
        printf(RED "%s(%d) SYSTEM_MODE_PARKING\n" NOCOLOR, __func__, __LINE__);
    }
}

int set_record_voice_mode(int rec_voice)
{
#if MOBREC_EDITION_QLT580
    // Only this edition captures sound: elsewhere nothing would read type 500.
    QV_MESSAGE msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_type = MSG_TYPE_AUDIO_REC;
    msg.msg_id = rec_voice ? MSG_AUDIO_REC_START : MSG_AUDIO_REC_STOP;
    if (SystemMsgQueueSend(&msg) == -1)
        fprintf(stderr, "%s:%d::msgsnd error : \n", QV_SRC_FILE, __LINE__);
#endif
    QV_RECORD *rec = rec_or_null();
    if (rec)
        rec->rec_voice.store(rec_voice);
    // Stored in the configuration even when no record exists, so that record_manager_create picks
    // the choice up at the next start.
    CfgSetRecordAudioChannel(0, rec_voice);
    return rec_voice;
}

int toggle_voice_record_mode(void)
{
    if (get_record_voice_mode()) {
        printf("%s::%d >>VOICE_RECORD_OFF\n", QV_SRC_FILE, __LINE__);
        play_audio_notify(AUDIO_FILE_VOICE_RECORD_OFF, 0);
    } else {
        printf("%s::%d >>VOICE_RECORD_ON\n", QV_SRC_FILE, __LINE__);
        play_audio_notify(AUDIO_FILE_VOICE_RECORD_ON, 0);
    }
    set_record_voice_mode(get_record_voice_mode() == 1 ? 0 : 1);
    return 0;
}

int is_not_record_parking_mode(void)
{
    // Changes state in spite of its name: it brings the encoder back from its parking settings and
    // sets the status to 0, which makes the workers rest until a new ready. Returns 1 when done
    // and -1 without a record.
    QV_RECORD *rec = rec_or_null();
    if (!rec) {
        fprintf(stderr, "[%s:%d] record_manager NULL : \n", QV_SRC_FILE, __LINE__);
        return -1;
    }
    if (rec->status.load() & SYSTEM_MODE_PARKING)
        EncoderVideoSetInformation(1);
    rec->status.store(0);
    return 1;
}

// ------------------------------------------------------------------ threads
void *t_record_manager(void *)
{
    log_thread(__func__);
    while (s_run.load()) {
        QV_RECORD *rec = rec_or_null();
        if (!rec)
            return nullptr;
        QV_MESSAGE msg;
        memset(&msg, 0, sizeof msg);
        // Nothing received or an error leads to a short pause, so that a failing queue does not
        // turn this loop into a busy one.
        if (SystemMsgQueueRcv(&msg, MSG_TYPE_RECORD, 0) <= 0) {
            msleep(10);
            continue;
        }
        // Tested again after the receive, because the message that ends the wait may be the one
        // sent only to wake this thread for shutdown.
        if (!s_run.load())
            break;
        handle(rec, msg);
    }
    return nullptr;
}

int record_proc_normal(void)
{
    QV_RECORD *rec = rec_or_null();
    if (!rec)
        return 0;
    // In this network mode nothing is written to a file: the continuous session feeds the RTSP
    // queue instead. Audio, and video outside the normal mode, is popped and dropped, so the
    // session keeps up with the queue.
    if (SystemDeviceGetNetworkUse() == 1) {
        const int sid = rec->pop_session_id.load();
        if (sid < 0)
            return 0;
        Popped p;
        int result;
        if (!pop_checked(sid, p, 0, &result))
            return result;
        if (!p.h.is_audio() && (rec->status.load() & SYSTEM_MODE_NORMAL) && ops().push_video_rtsp) {
            const int ch = (int)p.h.v_ch_id_l();
            // Milliseconds become microseconds: 250 gives 250000.
            struct timeval ts = {(time_t)p.h.time(), (suseconds_t)p.h.msec() * 1000};
            // The payload starts right behind the frame stream header. The mask keeps the index
            // into enc_info within 0 to 3.
            ops().push_video_rtsp(p.raw + QV_FSH_SIZE, (int)p.h.v_length(), ch, 1, (int)p.h.vop_type(),
                                  enc_temp_param.enc_info[ch & 3].resolution, (int)p.h.fps(), ts);
        }
        return 1;
    }
    // An exact match on the low two bits: continuous recording must be on and no event recording.
    // A flush does not count, so continuous writing goes on beside it.
    if ((rec->status.load() & 3) != RECORD_STATUS_ALWAYS)
        return 0;
    const int sid = rec->pop_session_id.load();
    if (sid < 0)
        return 0;
    return write_continuous(rec, sid);
}

int record_proc_parking(void)
{
    QV_RECORD *rec = rec_or_null();
    if (!rec || (rec->status.load() & 3) != RECORD_STATUS_ALWAYS)
        return 0;
    const int sid = rec->pop_session_id.load();
    if (sid < 0)
        return 0;
    Popped p;
    int result;
    if (!pop_checked(sid, p, 1, &result))
        return result;
    if ((rec->status.load() & RECORD_STATUS_EVENT_FLUSHING) && (int64_t)p.h.time() > rec->event_end.load()) {
        printf("%s::%d >>Done for flushing event data!!\n", QV_SRC_FILE, __LINE__);
        call_close(rec->close_event);
        status_update(rec, RECORD_STATUS_EVENT_FLUSHING, 0);
        return 1;
    }
    if (take_for_continuous(rec, p.h) && rec->write) {
        CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_NORMAL, RECORD_SECTION_TIMEOUT);
        rec->write(&p.h, p.raw);
        CRITICAL_SECTION_OUT(CRITICAL_SECTION_RECORD_NORMAL);
    }
    return 1;
}

int record_proc_event(void)
{
    QV_RECORD *rec = rec_or_null();
    if (!rec || !(rec->status.load() & (RECORD_STATUS_EVENT | RECORD_STATUS_EVENT_FLUSHING)))
        return 0;
    const int sid = rec->pop_session_id_event.load();
    if (sid < 0)
        return 0;
    struct timespec t0, t1;
    board_clock_gettime(CLOCK_MONOTONIC, &t0);
    Popped p;
    int result;
    if (!pop_checked(sid, p, 1, &result)) {
        if (p.size <= 0) {
            // Nothing left to read: an event that ends at once ends here.
            if ((rec->status.load() & RECORD_STATUS_EVENT_FLUSHING) && rec->event_end.load() == 0)
                close_flushed_event(rec, __LINE__);
            board_clock_gettime(CLOCK_MONOTONIC, &t1);
            if ((t1.tv_sec - t0.tv_sec) * 1000000000L + (t1.tv_nsec - t0.tv_nsec) < 1000000L)
                msleep(10);
        }
        return result;
    }
    if ((rec->status.load() & RECORD_STATUS_EVENT_FLUSHING) && flush_done(rec, p.h)) {
        close_flushed_event(rec, __LINE__);
        return 1;
    }
    const bool take = p.h.is_audio() || rec->sub_stream == 2 || (int)p.h.v_ch_id_l() < (int)MAX_CAMERA_CHANNEL;
    if (take && rec->write_event) {
        CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_EVENT, RECORD_SECTION_TIMEOUT);
        rec->write_event(&p.h, p.raw);
        CRITICAL_SECTION_OUT(CRITICAL_SECTION_RECORD_EVENT);
    }
    return 1;
}

int record_proc_net(void)
{
    QV_RECORD *rec = rec_or_null();
    // Rests only while an event has replaced continuous recording; with both bits set, or neither,
    // streaming goes on.
    if (!rec || (rec->status.load() & 3) == RECORD_STATUS_EVENT)
        return 0;
    const int sid = rec->pop_session_id_net.load();
    if (sid < 0)
        return 0;    // no session of its own (network use 3): rest
    Popped p;
    int result;
    if (!pop_checked(sid, p, 0, &result))
        return result;
    // take_for_continuous has to run before the channel is read below, because it lowers a
    // sub-stream's number in the header copy.
    if (!p.h.is_audio() && take_for_continuous(rec, p.h) && ops().push_video_hls) {
        const int ch = (int)p.h.v_ch_id_l();
        struct timeval ts = {(time_t)p.h.time(), (suseconds_t)p.h.msec() * 1000};
        CRITICAL_SECTION_IN(CRITICAL_SECTION_RECORD_NET, RECORD_SECTION_TIMEOUT);
        ops().push_video_hls(p.raw + QV_FSH_SIZE, (int)p.h.v_length(), ch, 1, (int)p.h.vop_type(),
                             enc_temp_param.enc_info[ch & 3].resolution, (int)p.h.fps(), ts);
        CRITICAL_SECTION_OUT(CRITICAL_SECTION_RECORD_NET);
    }
    return 1;
}

void *t_recording_normal(void *) { return thread_body(__func__, record_proc_normal, record_proc_parking); }
void *t_recording_event(void *) { return thread_body(__func__, record_proc_event, nullptr); }
void *t_recording_net(void *) { return thread_body(__func__, record_proc_net, nullptr); }

// ------------------------------------------------------------------ start
namespace {

uint32_t event_front_time_hook(void)
{
    // A front time that is zero or negative is reported as 0, since the hook's result is unsigned.
    long t = data_queue_front(get_record_event_session());
    return t > 0 ? (uint32_t)t : 0;
}
uint32_t record_mode_hook(void) { return (uint32_t)get_record_system_mode(); }

}  // namespace

QV_RECORD *record_manager_create(void)
{
    void *mem = qva_malloc_alloc(sizeof(QV_RECORD), QV_SRC_FILE, __LINE__);
    if (!mem) {
        printf("%s:%d:: ERROR. qva_malloc()  : init_recoding()\n", QV_SRC_FILE, __LINE__);
        return nullptr;
    }
    QV_RECORD *rec = new (mem) QV_RECORD();
    rec->pop_session_id.store(-1);
    rec->pop_session_id_event.store(-1);
    rec->pop_session_id_net.store(-1);
    rec->thr_id_normal = rec->thr_id_event = rec->thr_id_net = -1;
    rec->sub_stream = CfgReadRecordSubStream();
    rec->file_type = CfgReadRecordFileType();
    rec->rec_mode = CfgReadRecordRecMode(0);
    rec->rec_mode = 3;
    printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> record_manager->rec_mode:0x%08X <<<<<<<<<<<<<<<<<<<<<<<<<<\n",
           (unsigned)rec->rec_mode);
    s_cont_open = false;
    record_manager.store(rec);
    set_record_voice_mode(CfgReadRecordAudioChannel(0));

    if (rec->file_type == RECORD_FILE_TYPE_AVI) {
        KEVO_AVI_set_queue_fill_source(get_data_queue_percent);
        write_avi1_init();
        write_avi1_event_init();
        rec->open = write_avi1_msg_open;
        rec->close = write_avi1_msg_close;
        rec->write = write_avi1_data;
        rec->open_event = write_avi1_event_msg_open;
        rec->close_event = write_avi1_event_msg_close;
        rec->write_event = write_avi1_event_data;
        rec->write_event_set_path = write_avi1_event_set_path;
    } else {
        printf("[%s:%d] record file type %d: no writer, nothing is recorded\n", QV_SRC_FILE, __LINE__,
               rec->file_type);
    }

    // What the frame queue and the file manager read of the record manager.
    QV_DATA_QUEUE_PEERS peers;
    memset(&peers, 0, sizeof peers);
    peers.is_recording_ready = is_recording_ready;
    peers.get_record_system_mode = get_record_system_mode;
    data_queue_set_peers(&peers);
    QN_DISK_HOOKS hooks;
    memset(&hooks, 0, sizeof hooks);
    hooks.event_front_time = event_front_time_hook;
    hooks.record_system_mode = record_mode_hook;
    qn_disk_set_hooks(&hooks);
    EncoderVideoSetModeSource(get_record_system_mode);
    SystemSetRecordingProbe(is_recording);
    SystemSetRecordingCloser(record_close_files_now);
    return rec;
}

int record_manager_start(QV_RECORD *rec)
{
    // Set before any thread is created, since each loop tests it first and would end at once after
    // an earlier shutdown.
    s_run.store(true);
    int err = pthread_create(&rec->p_thread, nullptr, t_record_manager, nullptr);
    if (err != 0) {
        printf("%s:%d:: ERROR. t_recording Loop : TH_CREATE\n", QV_SRC_FILE, __LINE__);
        // Without the manager thread no message would be handled, so the start is undone: the
        // pointer is withdrawn first, then the record is destroyed and freed.
        record_manager.store(nullptr);
        rec->~QV_RECORD();
        qva_malloc_free(rec, QV_SRC_FILE, __LINE__);
        return err;
    }
    rec->thr_id = 0;
    // A worker that fails to start does not undo the others; its nonzero result is kept so that
    // the shutdown does not join it. For the event thread the result also decides whether event
    // starts are accepted.
    rec->thr_id_normal = pthread_create(&rec->p_thread_normal, nullptr, t_recording_normal, nullptr);
    const int net = SystemDeviceGetNetworkUse();
    if (net != 1) {
        rec->thr_id_event = pthread_create(&rec->p_thread_event, nullptr, t_recording_event, nullptr);
        s_event_thread.store(rec->thr_id_event == 0);
    } else {
        s_event_thread.store(false);
    }
    if (net == 2 || net == 3)
        rec->thr_id_net = pthread_create(&rec->p_thread_net, nullptr, t_recording_net, nullptr);
    return 1;
}

int init_recoding(void)
{
    QV_RECORD *rec = record_manager_create();
    if (!rec)
        return 0;
    return record_manager_start(rec);
}

int deinit_recoding(void)
{
    // Taking the pointer with an exchange makes a second call find null and free nothing. The test
    // shutdown joins the threads before it comes here, so that none still uses the record.
    QV_RECORD *rec = record_manager.exchange(nullptr);
    if (rec) {
        rec->~QV_RECORD();
        qva_malloc_free(rec, QV_SRC_FILE, __LINE__);
    }
    return 1;
}

int record_manager_shutdown_for_test(void)
{
    QV_RECORD *rec = rec_or_null();
    if (!rec)
        return 1;
    {
        std::lock_guard<std::mutex> l(s_rest_mu);
        s_run.store(false);
    }
    s_rest_cv.notify_all();   // wakes the writers' rests
    send_600(0, 0);    // wakes the manager's receive
    int ok = 1;
    auto join = [&](pthread_t t, bool started) {
        if (!started)
            return;
        struct timespec until;
        board_clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += 5;
        if (board_thread_timedjoin(t, nullptr, &until) != 0)
            ok = 0;
    };
    join(rec->p_thread, true);
    join(rec->p_thread_normal, rec->thr_id_normal == 0);
    join(rec->p_thread_event, rec->thr_id_event == 0);
    join(rec->p_thread_net, rec->thr_id_net == 0);
    if (!ok)
        return 0;   // a thread still runs: keep the record it uses
    close_session(rec->pop_session_id);
    close_session(rec->pop_session_id_event);
    close_session(rec->pop_session_id_net);
    s_event_thread.store(false);
    SystemSetRecordingProbe(nullptr);
    SystemSetRecordingCloser(nullptr);
    return deinit_recoding();
}

// Keeps the pointer, not a copy, so the caller's table must live as long as it is in use.
void record_set_queue_ops(const QV_RECORD_QUEUE_OPS *o) { s_ops.store(o ? o : &kQueueOps); }

const QV_RECORD_QUEUE_OPS *record_default_queue_ops(void) { return &kQueueOps; }

void record_set_waits(const QV_RECORD_WAITS *w)
{
    // The same values, in the same order, as the defaults in Waits; both places have to change
    // together, or null would no longer restore the initial behaviour.
    const QV_RECORD_WAITS d = {45000, 2000, 1000, 100};
    if (!w)
        w = &d;
    s_waits.flush_ms.store(w->flush_ms);
    s_waits.close_flush_ms.store(w->close_flush_ms);
    s_waits.close_settle_ms.store(w->close_settle_ms);
    s_waits.event_close_delay_ms.store(w->event_close_delay_ms);
}
