// encoder_snapshot - the snapshot front end: the request flag the capture
// commands raise, and the snapshot thread, picture buffer and picture
// rings that only EncoderSnapshotOpen (not called by the recorder) sets up.
#include "encoder_snapshot.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hal_display.h"
#include "hal_snapshot.h"
#include "mobrec_globals.h"
#include "msg_queue.h"
#include "qva_malloc.h"

namespace {

const char *const kSrc = "encoder_snapshot.c";

std::atomic<int> g_Snapshot{0};
QV_SNAPSHOT s_snapshot = {0, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, nullptr, nullptr};
JPEG_BUFFER *s_jpeg = nullptr;
std::atomic<int> s_snapshot_loop_flag{0};
pthread_t g_thread_snapshot;
std::atomic<bool> s_thread_started{false};
int s_restart_interval = 0;

long thread_id() { return (long)syscall(SYS_gettid); }

int send_snapshot_msg(int id)
{
    QV_MESSAGE m;
    memset(&m, 0, sizeof m);
    m.msg_type = MSG_TYPE_CAP_SNAPSHOT;
    m.msg_id = id;
    const int r = SystemMsgQueueSend(&m);
    if (r == -1)
        printf("[%s:%d] msgsnd error : %s\n", kSrc, __LINE__, strerror(errno));
    return r;
}

}  // namespace

void SetCaptureSnapshot(int snapshot_mode) { g_Snapshot = snapshot_mode; }
int GetCaptureSnapshot(void) { return g_Snapshot.load(); }

int EncoderSnapshotBlitDoubleShot(void) { return 0; }

int EncoderSnapshotBlitSingleShot(void)
{
    printf("[%s:%d] Unsupported Capture Function\n", kSrc, __LINE__);
    return 0;
}

int EncoderSnapshotBlitMultiShot(int, int count)
{
    for (int i = 0; i < count; i++)
        EncoderSnapshotBlitSingleShot();
    return 1;
}

int apo_jpeg_snapshot_capture_start(int, int)
{
    SetCaptureSnapshot(1);
    if (EncoderSnapshotBlitDoubleShot() == 1)
        SetCaptureSnapshot(0);
    return 0;
}

int EncoderSnapshotPreviewStart(void)
{
    for (int ch = 0; ch < (int)MAX_CAMERA_CHANNEL; ch++)
        hal_snapshot_preview_start(ch);
    return 0;
}

int EncoderSnapshotPreviewStop(void)
{
    for (int ch = 0; ch < (int)MAX_CAMERA_CHANNEL; ch++)
        hal_snapshot_preview_stop(ch);
    return 0;
}

int jpeg_snapshot_capture_start(void) { return send_snapshot_msg(MSG_JPEG_CAPTURE_SNAPSHOT); }
int jpeg_snapshot_capture_end(void) { return send_snapshot_msg(MSG_JPEG_CAPTURE_SNAPSHOT_END); }

void *t_proc_jpeg_snapshot_loop(void *)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, __func__, thread_id());
    SystemMsgQueueReset(MSG_TYPE_CAP_SNAPSHOT);
    QV_MESSAGE msg;
    while (s_snapshot_loop_flag.load() == 1) {
        if (SystemMsgQueueRcv(&msg, MSG_TYPE_CAP_SNAPSHOT, 0) <= 0)
            continue;
        if (msg.msg_id == MSG_JPEG_CAPTURE_SNAPSHOT)
            apo_jpeg_snapshot_capture_start(1, 0);
        // MSG_JPEG_CAPTURE_SNAPSHOT_END only wakes the loop to see the flag.
    }
    return nullptr;
}

int EncoderSnapshotOpen(int, int, int restartInterval)
{
    if (s_thread_started.load())
        return 1;
    if (hal_snapshot_ready() != 0)
        return 0;
    pthread_mutex_lock(&s_snapshot.mutex);
    if (!s_snapshot.snapShotBuff)
        s_snapshot.snapShotBuff = static_cast<uint8_t *>(QVA_MALLOC(SNAPSHOT_BUFFER_SIZE));
    const bool have_buffer = s_snapshot.snapShotBuff != nullptr;
    s_snapshot.callback = nullptr;
    pthread_mutex_unlock(&s_snapshot.mutex);
    if (!have_buffer)
        return 0;
    s_restart_interval = restartInterval;
    s_snapshot_loop_flag = 1;
    if (pthread_create(&g_thread_snapshot, nullptr, t_proc_jpeg_snapshot_loop, nullptr) != 0) {
        printf("%s:%d:: ERROR. t_proc_jpeg_snapshot_loop Loop : TH_CREATE\n", kSrc, __LINE__);
        s_snapshot_loop_flag = 0;
        return 0;
    }
    s_thread_started = true;
    return 1;
}

int EncoderSnapshotClose(void)
{
    s_snapshot_loop_flag = 0;
    if (s_thread_started.exchange(false)) {
        jpeg_snapshot_capture_end();
        pthread_join(g_thread_snapshot, nullptr);
    } else {
        // Nothing reads type 2100 without the thread: what waits there
        // (a wake-up of an earlier close among it) is dropped.
        SystemMsgQueueReset(MSG_TYPE_CAP_SNAPSHOT);
    }
    pthread_mutex_lock(&s_snapshot.mutex);
    if (s_snapshot.snapShotBuff)
        QVA_FREE(s_snapshot.snapShotBuff);
    s_snapshot.snapShotBuff = nullptr;
    pthread_mutex_unlock(&s_snapshot.mutex);
    return 1;
}

int EncoderSnapshotProcCallBack(uint8_t *buff, int size)
{
    pthread_mutex_lock(&s_snapshot.mutex);
    int r = 0;
    if (s_snapshot.snapShotBuff && buff && size > 0) {
        if (size <= SNAPSHOT_BUFFER_SIZE) {
            memcpy(s_snapshot.snapShotBuff, buff, (size_t)size);
            s_snapshot.size = size;
            r = 1;
        } else {
            printf("[%s:%d] snapshot of %d bytes refused: the buffer holds %d\n", kSrc, __LINE__, size,
                   SNAPSHOT_BUFFER_SIZE);
        }
    }
    pthread_mutex_unlock(&s_snapshot.mutex);
    return r;
}

int __file_write(int channel, int, const void *p_source, int size)
{
    if (!s_jpeg || !p_source || size < 0)
        return -1;
    if (size > JPEG_SLOT_SIZE) {
        printf("[%s:%d] picture of %d bytes refused: a slot holds %d\n", kSrc, __LINE__, size, JPEG_SLOT_SIZE);
        return -1;
    }
    uint32_t *indx = channel == 0 ? &s_jpeg->indx : &s_jpeg->indx1;
    uint32_t *sizes = channel == 0 ? s_jpeg->size : s_jpeg->size1;
    uint8_t(*slots)[JPEG_SLOT_SIZE] = channel == 0 ? s_jpeg->buff : s_jpeg->buff1;
    const uint32_t at = *indx % JPEG_RING_SLOTS;
    sizes[at] = (uint32_t)size;
    memcpy(slots[at], p_source, (size_t)size);
    *indx = at + 1 >= JPEG_RING_SLOTS ? 0 : at + 1;
    return 0;
}

// ------------------------------------------------------------------ tests

const QV_SNAPSHOT *snapshot_state(void) { return &s_snapshot; }
JPEG_BUFFER *snapshot_rings(void) { return s_jpeg; }

int snapshot_alloc_for_test(void)
{
    if (!s_jpeg) {
        void *mem = QVA_MALLOC(sizeof(JPEG_BUFFER));
        if (!mem)
            return 0;
        memset(mem, 0, sizeof(JPEG_BUFFER));
        s_jpeg = static_cast<JPEG_BUFFER *>(mem);
    }
    pthread_mutex_lock(&s_snapshot.mutex);
    if (!s_snapshot.snapShotBuff)
        s_snapshot.snapShotBuff = static_cast<uint8_t *>(QVA_MALLOC(SNAPSHOT_BUFFER_SIZE));
    const bool ok = s_snapshot.snapShotBuff != nullptr;
    pthread_mutex_unlock(&s_snapshot.mutex);
    return ok ? 1 : 0;
}

void snapshot_reset_for_test(void)
{
    if (s_thread_started.load())
        EncoderSnapshotClose();
    if (s_jpeg)
        QVA_FREE(s_jpeg);
    s_jpeg = nullptr;
    pthread_mutex_lock(&s_snapshot.mutex);
    if (s_snapshot.snapShotBuff)
        QVA_FREE(s_snapshot.snapShotBuff);
    s_snapshot.snapShotBuff = nullptr;
    s_snapshot.size = 0;
    pthread_mutex_unlock(&s_snapshot.mutex);
    g_Snapshot = 0;
    s_snapshot_loop_flag = 0;
}

int snapshot_thread_started(void) { return s_thread_started.load() ? 1 : 0; }
