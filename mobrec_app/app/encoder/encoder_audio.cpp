// encoder_audio - the microphone capture: the capture record, the capture
// thread on type 500 and the hand-over of every block to the encoder driver.
#include "board.h"
#include "encoder_audio.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "data_queue.h"
#include "encoder_video.h"
#include "hal_audio_input.h"
#include "msg_queue.h"
#include "qv_types.h"
#include "qva_malloc.h"
#include "system_config.h"

// Runs a thread that reads fixed-size microphone blocks from the audio HAL and passes them to the
// encoder driver, with one shared record describing the format. audio_encoder_init sets up the
// input, publishes the record under s_rec_mutex and only then creates the thread. A pass of the
// loop polls the bus for one message, reads a block and hands it over if the encoder runs. Bus
// messages change the record's status and the input mute, but do not pause the loop. Clearing
// s_cont ends it, and the thread itself then unpublishes and frees the record.
const int g_audio_input_volume[AUDIO_INPUT_VOLUME_STEPS] = {0, 15, 17, 19, 21, 23, 25, 27, 29, 31};
pthread_mutex_t g_mutex_voice_rec = PTHREAD_MUTEX_INITIALIZER;

namespace {

const char *const kSrc = QV_SRC_FILE;

// A block lasts 1024 / 22050 s; a read that fails at once still takes it.
constexpr long kBlockNs = 1024L * 1000000000L / 22050L;

// The record is published for the getters; its fields other than status
// are set before it is published and not changed after.
std::mutex s_rec_mutex;
// Null while there is no capture. It is swapped only under s_rec_mutex and freed after being
// unpublished, so a getter working inside the lock cannot meet a freed record.
QV_AUDIO_REC *audio_rec = nullptr;
// The loop tests this only between two passes, so a stop takes effect after the current block.
std::atomic<int> s_cont{1};
// Set before pthread_create and cleared as the thread's last step, after the record is freed.
std::atomic<int> s_thread_running{0};

int bus_receive(QV_MESSAGE *msg) { return SystemMsgQueueRcv(msg, MSG_TYPE_AUDIO_REC, 1); }
int hand_over_to_queue(const void *block, int length) { return data_queue_push_audio_to_devicedriver(block, length); }
void real_sleep_ms(unsigned int ms) { board_usleep(ms * 1000u); }

// Each entry is atomic by itself, but the five are not swapped as one unit: a pass that runs
// during EncoderAudioSetOps may use old and new entries together.
struct Ops {
    std::atomic<int (*)(QV_MESSAGE *)> receive{bus_receive};
    std::atomic<int (*)(void *)> read_block{hal_audio_input_get_data};
    std::atomic<int (*)(void)> encoder_running{GetEncoderStatus};
    std::atomic<int (*)(const void *, int)> hand_over{hand_over_to_queue};
    std::atomic<void (*)(unsigned int)> sleep_ms{real_sleep_ms};
} s_ops;

long thread_id() { return (long)syscall(SYS_gettid); }

long mono_ns()
{
    timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

// Runs f with the lock held, so the record cannot be taken away halfway. The 0 for a missing
// record looks the same as a real 0, such as dsp_stereo.
template <typename F>
int rec_field(F f)
{
    std::lock_guard<std::mutex> g(s_rec_mutex);
    return audio_rec ? f(*audio_rec) : 0;
}

// The pointer leaves the lock, so it serves as a presence test, or for use on the capture thread,
// which is the one that frees a published record.
QV_AUDIO_REC *rec_peek()
{
    std::lock_guard<std::mutex> g(s_rec_mutex);
    return audio_rec;
}

void free_record(QV_AUDIO_REC *rec)
{
    if (!rec)
        return;
    if (rec->buf)
        QVA_FREE(rec->buf);
    QVA_FREE(rec);
}

// Allocates the record and its work buffer; null on failure.
QV_AUDIO_REC *__audio_encoder_record_init()
{
    auto *rec = static_cast<QV_AUDIO_REC *>(QVA_MALLOC(sizeof(QV_AUDIO_REC)));
    if (!rec)
        return nullptr;
    // Zeroing also sets status to 0, so a new capture begins as stopped.
    memset(rec, 0, sizeof *rec);
    rec->samplesize = 16;
    rec->dsp_speed = 22050;
    rec->dsp_stereo = 0;
    printf(">>>>> app[%s:%d] 16bit, 22.05kh, 1ch\n", kSrc, __LINE__);
    rec->buf_size = AUDIO_REC_BLOCK_SIZE;
    // The allocation is 2048 * 10 = 20480 bytes, while buf_size states one block of 2048.
    rec->buf = static_cast<uint8_t *>(QVA_MALLOC(AUDIO_REC_BLOCK_SIZE * AUDIO_REC_WORK_BLOCKS));
    if (!rec->buf) {
        QVA_FREE(rec);
        return nullptr;
    }
    memset(rec->buf, 0, AUDIO_REC_BLOCK_SIZE * AUDIO_REC_WORK_BLOCKS);
    return rec;
}

// One pass of the capture loop: a message, a block, its hand-over.
void audio_rec_loop_once(uint8_t *block)
{
    QV_MESSAGE msg;
    memset(&msg, 0, sizeof msg);
    // At most one message is taken per pass, so queued messages are handled one block apart.
    if (s_ops.receive.load()(&msg) > 0)
        __audio_rec_handle_msg(&msg);

    long t0 = mono_ns();
    if (s_ops.read_block.load()(block) != 0) {
        // Nothing trustworthy was read: silence goes to the encoder, and the
        // loop keeps the pace of the microphone even when a read fails at once.
        memset(block, 0, AUDIO_REC_BLOCK_SIZE);
        // Time already spent in the failed read counts. A block is 46439909 ns; a failure after
        // 6400000 ns leaves 40039909, which gives a sleep of 40 ms. A rest of 1 ms or less is
        // skipped.
        long left = kBlockNs - (mono_ns() - t0);
        if (left > 1000000L)
            s_ops.sleep_ms.load()((unsigned int)(left / 1000000L));
    }

    if (s_ops.encoder_running.load()()) {
        // A refused block is logged and not retried; the next pass reads over it.
        if (s_ops.hand_over.load()(block, AUDIO_REC_BLOCK_SIZE) < 0)
            printf("[%s:%d] audio push timeout!\n", kSrc, __LINE__);
    } else {
        s_ops.sleep_ms.load()(10);
    }
}

}  // namespace

int __audio_encoder_get_mode(void) { return AUDIO_22050HZ_1CH_16BITS_PCM; }

int EncoderAudioGetSampleSize(void)
{
    return rec_field([](const QV_AUDIO_REC &r) { return r.samplesize; });
}
int EncoderAudioGetSpeed(void)
{
    return rec_field([](const QV_AUDIO_REC &r) { return r.dsp_speed; });
}
int EncoderAudioIsStereo(void)
{
    return rec_field([](const QV_AUDIO_REC &r) { return r.dsp_stereo; });
}
int EncoderAudioGetBufSize(void)
{
    return rec_field([](const QV_AUDIO_REC &r) { return r.buf_size; });
}

int EncoderAudioGetStatus(void)
{
    std::lock_guard<std::mutex> g(s_rec_mutex);
    // Here -1 marks the missing record, because 0 is a valid status. The load is atomic since the
    // status is written under a different mutex.
    return audio_rec ? __atomic_load_n(&audio_rec->status, __ATOMIC_SEQ_CST) : -1;
}

int EncoderAudioThreadRunning(void) { return s_thread_running.load(); }

int __audio_rec_handle_msg(const QV_MESSAGE *msg)
{
    QV_AUDIO_REC *rec = rec_peek();
    if (!rec || !msg)
        return 0;
    int changed = 0;
    // Keeps the status and the mute switch in step for whoever else takes this mutex. The status
    // tests below make a repeated START or STOP return 0 without touching the input.
    pthread_mutex_lock(&g_mutex_voice_rec);
    int status = __atomic_load_n(&rec->status, __ATOMIC_SEQ_CST);
    switch (msg->msg_id) {
    case MSG_AUDIO_REC_START:
        if (status == 0) {
            __atomic_store_n(&rec->status, 1, __ATOMIC_SEQ_CST);
            hal_audio_input_mute_off();
            printf("%s::%d >>MSG_AUDIO_REC_START :%d\n", kSrc, __LINE__, 1);
            changed = 1;
        }
        break;
    case MSG_AUDIO_REC_STOP:
        if (status == 1) {
            __atomic_store_n(&rec->status, 0, __ATOMIC_SEQ_CST);
            hal_audio_input_mute_on();
            printf("%s::%d >>MSG_AUDIO_REC_STOP:%d\n", kSrc, __LINE__, 0);
            changed = 1;
        }
        break;
    case MSG_AUDIO_REC_CLOSE:
        // Stops recording without muting the input.
        if (status == 1) {
            __atomic_store_n(&rec->status, 0, __ATOMIC_SEQ_CST);
            printf("%s::%d >>MSG_AUDIO_REC_STOP:%d\n", kSrc, __LINE__, 0);
            changed = 1;
        }
        break;
    default:
        break;
    }
    pthread_mutex_unlock(&g_mutex_voice_rec);
    return changed;
}

void *t_audio_rec_loop(void *)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kSrc, __func__, thread_id());
    if (!rec_peek()) {
        s_thread_running = 0;
        return nullptr;
    }
    hal_audio_input_prepare();
    uint8_t block[AUDIO_REC_BLOCK_SIZE];
    while (s_cont.load() == 1)
        audio_rec_loop_once(block);
    printf("%s:%d:: t_audio_rec_loop: CLOSE\n", kSrc, __LINE__);
    QV_AUDIO_REC *rec;
    {
        // Unpublish first, free afterwards: from here on the getters answer as if there were no
        // capture.
        std::lock_guard<std::mutex> g(s_rec_mutex);
        rec = audio_rec;
        audio_rec = nullptr;
    }
    free_record(rec);
    s_thread_running = 0;
    return nullptr;
}

int audio_encoder_init(void)
{
    // Both tests are needed: while a capture ends, the record is already null but the thread is
    // still freeing it.
    if (rec_peek() || s_thread_running.load())
        return 1;   // already capturing

    // The pre-record of the frame queue counts the audio entries.
    QV_DATA_QUEUE_PEERS peers{};
    // The queue gets functions, not values, so the format is looked up when asked for and reads 0
    // until the record is published.
    peers.audio_get_sample_size = EncoderAudioGetSampleSize;
    peers.audio_get_speed = EncoderAudioGetSpeed;
    peers.audio_get_buf_size = EncoderAudioGetBufSize;
    data_queue_set_peers(&peers);

    hal_audio_set_configuration(__audio_encoder_get_mode());
    hal_audio_input_init();   // a failure is printed; reads then hand silence over

    // The index is clamped to the table: -3 becomes 0 (volume 0), 12 becomes 9 (volume 31).
    int index = CfgGetRecordAudioVolume();
    if (index < 0)
        index = 0;
    if (index > AUDIO_INPUT_VOLUME_STEPS - 1)
        index = AUDIO_INPUT_VOLUME_STEPS - 1;
    int mic = CfgReadRecordAudioChannel(0) == 1 ? 1 : 0;
    int volume = g_audio_input_volume[index];
    hal_audio_input_set_mute_status(mic);
    hal_audio_input_set_volume(volume);
    // This sets only the input's mute. The record's status still starts at 0, so a later START
    // message is not ignored.
    if (mic == 1) {
        hal_audio_input_mute_off();
        printf(">>>>> [%s:%d] audio Input status : mute:%s, volume:%d <<<<<\n", kSrc, __LINE__, "OFF", volume);
    } else {
        hal_audio_input_mute_on();
        printf(">>>>> [%s:%d] audio Input status : mute:%s, volume:%d <<<<<\n", kSrc, __LINE__, "ON", volume);
    }

    QV_AUDIO_REC *rec = __audio_encoder_record_init();
    if (!rec)
        return 0;
    {
        // Must come before pthread_create, because the thread returns at once when it finds no
        // record.
        std::lock_guard<std::mutex> g(s_rec_mutex);
        audio_rec = rec;
    }
    // An earlier audio_encoder_destroy leaves this at 0, which would end the new loop before its
    // first block.
    s_cont = 1;
    s_thread_running = 1;
    rec->thr_id = pthread_create(&rec->p_thread, nullptr, t_audio_rec_loop, nullptr);
    if (rec->thr_id != 0) {
        printf("%s:%d:: ERROR. t_audio_rec_loop Loop : TH_CREATE\n", kSrc, __LINE__);
        s_thread_running = 0;
        {
            std::lock_guard<std::mutex> g(s_rec_mutex);
            audio_rec = nullptr;
        }
        free_record(rec);
        return 0;
    }
    // Never joined: the thread runs until the program ends.
    pthread_detach(rec->p_thread);
    return 1;
}

int audio_encoder_destroy(void)
{
    if (!rec_peek())
        return 0;
    // The thread is detached, so the wait is a fixed sleep and not a join. The thread frees the
    // record itself; EncoderAudioThreadRunning tells whether it is gone.
    s_cont = 0;
    s_ops.sleep_ms.load()(2000);
    return 1;
}

void EncoderAudioSetOps(const QV_AUDIO_REC_OPS *ops)
{
    // With a null ops this empty set is used, so all five entries fall back to the standard
    // functions.
    QV_AUDIO_REC_OPS none{};
    const QV_AUDIO_REC_OPS &o = ops ? *ops : none;
    s_ops.receive = o.receive ? o.receive : bus_receive;
    s_ops.read_block = o.read_block ? o.read_block : hal_audio_input_get_data;
    s_ops.encoder_running = o.encoder_running ? o.encoder_running : GetEncoderStatus;
    s_ops.hand_over = o.hand_over ? o.hand_over : hand_over_to_queue;
    s_ops.sleep_ms = o.sleep_ms ? o.sleep_ms : real_sleep_ms;
}
