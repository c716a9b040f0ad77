// The microphone capture: the start-up gain from the settings, the type-500
// messages, the capture loop's hand-over and pacing, the getters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_testing.h"
#include "encoder_audio.h"
#include "hal_audio_input.h"
#include "msg_queue.h"
#include "sim.h"
#include "sound.h"
#include "system_config.h"

namespace snd = board::sim::sound;

namespace {

// Runs the capture code against a table of fake operations, so that the tests decide what a read
// returns, whether the encoder runs and how a hand-over is answered. The fakes record blocks and
// rests in one shared object, which the capture thread fills while the test thread polls it. The
// fixture installs the fakes before a test and ends the thread before it takes them away. Messages
// are mostly passed straight to the handler, and one test sends them over the real queue.
long gain() { return snd::mixer_values("ADC PCM Capture Volume").at(0); }

// What the fake capture loop saw.
struct Fake {
    // Guards the three vectors, which the capture thread may change while a test looks at them;
    // the counters and switches below are atomic and need no lock.
    std::mutex mu;
    std::vector<std::vector<uint8_t>> handed;   // blocks handed over
    std::vector<unsigned> sleeps;
    std::vector<QV_MESSAGE> inbox;
    std::atomic<int> reads{0};
    std::atomic<int> running{1};
    // 0 is a good read; any other value makes fake_read() fill the block with 0xA5 and return that
    // value.
    std::atomic<int> read_result{0};
    std::atomic<int> hand_result{1};
} *g_fake = nullptr;

// Takes the oldest message, or returns -1 at once when there is none, so the loop never waits
// here.
int fake_receive(QV_MESSAGE *msg)
{
    std::lock_guard<std::mutex> g(g_fake->mu);
    if (g_fake->inbox.empty())
        return -1;
    *msg = g_fake->inbox.front();
    g_fake->inbox.erase(g_fake->inbox.begin());
    return QV_MSG_TEXT_SIZE;
}

int fake_read(void *buf)
{
    // Read n fills its block with (n & 0x7f) + 1: read 1 gives 2, read 127 gives 128, read 128
    // gives 1. The value is never 0, so a good block cannot pass for silence, and it tells which
    // read a block came from.
    int n = ++g_fake->reads;
    // A recognisable block; a failed read leaves garbage behind.
    memset(buf, g_fake->read_result.load() == 0 ? (n & 0x7f) + 1 : 0xA5, AUDIO_REC_BLOCK_SIZE);
    // A short real pause, since fake_sleep() returns at once for the loop's own rests and the
    // thread would otherwise spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_fake->read_result.load();
}

int fake_running() { return g_fake->running.load(); }

int fake_hand_over(const void *block, int length)
{
    std::lock_guard<std::mutex> g(g_fake->mu);
    auto *b = static_cast<const uint8_t *>(block);
    // The bytes are copied, so a record stays as it was when the loop uses its buffer again.
    g_fake->handed.emplace_back(b, b + length);
    return g_fake->hand_result.load();
}

void fake_sleep(unsigned ms)
{
    {
        // The lock is held only for the push. Kept through the wait below, it would block the
        // capture thread in its next fake call, and the thread whose end is awaited could not end.
        std::lock_guard<std::mutex> g(g_fake->mu);
        g_fake->sleeps.push_back(ms);
    }
    if (ms == 2000)   // the destroy's wait: until the thread has ended
        board::testing::wait_until([] { return !EncoderAudioThreadRunning(); }, 5, 1);
}

QV_MESSAGE msg500(int id)
{
    QV_MESSAGE m;
    memset(&m, 0, sizeof m);
    m.msg_type = MSG_TYPE_AUDIO_REC;
    m.msg_id = id;
    return m;
}

// Gives each test a scratch sound card, the fakes and the same settings: volume step 6, which is
// stored as volume 25, and the microphone switched on. Tests that need other values set them
// before they start the capture.
class AudioCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        snd::lay_sound(root_.dir());
        g_fake = &fake_;
        QV_AUDIO_REC_OPS ops{fake_receive, fake_read, fake_running, fake_hand_over, fake_sleep};
        EncoderAudioSetOps(&ops);
        CfgSetRecordAudioVolume(0, 6);
        CfgSetRecordAudioChannel(0, 1);
    }
    void TearDown() override
    {
        // Tests that have already destroyed the capture come through here again. The thread must
        // have ended before the operations are reset and g_fake is cleared, because the fakes
        // reach their state through that pointer.
        audio_encoder_destroy();
        EXPECT_TRUE(board::testing::wait_until([] { return !EncoderAudioThreadRunning(); }, 5, 1));
        EncoderAudioSetOps(nullptr);
        hal_audio_input_deinit();
        g_fake = nullptr;
    }

    // Starts the capture with the fake loop paused on "encoder stopped".
    std::string start()
    {
        // Returns only what was printed during the start. The caller sets fake_.running
        // beforehand, as the loop may ask for it straight away. Captures of stdout cannot be
        // nested, so this must not be called inside another one.
        testing::internal::CaptureStdout();
        EXPECT_EQ(1, audio_encoder_init());
        return testing::internal::GetCapturedStdout();
    }

    size_t handed()
    {
        std::lock_guard<std::mutex> g(fake_.mu);
        return fake_.handed.size();
    }

    board::testing::ScratchRoot root_;
    Fake fake_;
};

}  // namespace

// Uses no fixture, so no capture is started. The status is -1 here, while a started capture that
// is not yet recording has 0; the start message is ignored and reports no change.
TEST(AudioCaptureIdle, GettersAreZeroWithoutCapture)
{
    // Also the Varlo260 edition's answers: it never starts the capture.
    EXPECT_EQ(0, EncoderAudioGetSampleSize());
    EXPECT_EQ(0, EncoderAudioGetSpeed());
    EXPECT_EQ(0, EncoderAudioIsStereo());
    EXPECT_EQ(0, EncoderAudioGetBufSize());
    EXPECT_EQ(-1, EncoderAudioGetStatus());
    EXPECT_EQ(0, audio_encoder_destroy());
    QV_MESSAGE m = msg500(MSG_AUDIO_REC_START);
    EXPECT_EQ(0, __audio_rec_handle_msg(&m));
    EXPECT_EQ(AUDIO_22050HZ_1CH_16BITS_PCM, __audio_encoder_get_mode());
}

TEST_F(AudioCapture, StartSetsTheFormatAndEndsOnDestroy)
{
    fake_.running = 0;
    std::string out = start();
    EXPECT_NE(out.find(">>>>> app[encoder_audio.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find("] 16bit, 22.05kh, 1ch\n"), std::string::npos) << out;
    EXPECT_EQ(16, EncoderAudioGetSampleSize());
    EXPECT_EQ(22050, EncoderAudioGetSpeed());
    EXPECT_EQ(0, EncoderAudioIsStereo());
    EXPECT_EQ(2048, EncoderAudioGetBufSize());
    EXPECT_EQ(0, EncoderAudioGetStatus());
    EXPECT_EQ(1, audio_encoder_init());   // a second start changes nothing
    // The encoder counts as stopped here, yet the reads go on, so the loop keeps emptying the
    // input.
    EXPECT_TRUE(board::testing::wait_until([&] { return fake_.reads.load() >= 3; }, 5, 1));

    testing::internal::CaptureStdout();
    EXPECT_EQ(1, audio_encoder_destroy());
    out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(EncoderAudioThreadRunning());
    EXPECT_NE(out.find("encoder_audio.cpp:"), std::string::npos);
    EXPECT_NE(out.find(":: t_audio_rec_loop: CLOSE\n"), std::string::npos) << out;
    // The getters fall back to the values they have without a capture.
    EXPECT_EQ(0, EncoderAudioGetBufSize());
    EXPECT_EQ(0, EncoderAudioGetSpeed());
}

TEST_F(AudioCapture, StartGainFromTheSettings)
{
    // The gain follows the switch alone: step 0 with the microphone on still gives 127, and step 6
    // with it off gives 0. The step only decides the stored volume, for example 3 gives 19 and 6
    // gives 25.
    struct Case {
        int volume_index, mic;
        long gain;
        int stored_volume;
        const char *line;
    } cases[] = {
        {6, 1, 127, 25, "audio Input status : mute:OFF, volume:25 <<<<<\n"},
        {6, 0, 0, 25, "audio Input status : mute:ON, volume:25 <<<<<\n"},
        {0, 0, 0, 0, "audio Input status : mute:ON, volume:0 <<<<<\n"},
        {0, 1, 127, 0, "audio Input status : mute:OFF, volume:0 <<<<<\n"},
        {9, 1, 127, 31, "volume:31 <<<<<\n"},
        // Beyond the table: the last step.
        {200, 1, 127, 31, "volume:31 <<<<<\n"},
        // No audio on channel 0 (255) is not the switch on.
        {3, 255, 0, 19, "mute:ON, volume:19 <<<<<\n"},
    };
    fake_.running = 0;
    for (const Case &c : cases) {
        CfgSetRecordAudioVolume(0, c.volume_index);
        CfgSetRecordAudioChannel(0, c.mic);
        std::string out = start();
        EXPECT_NE(out.find(c.line), std::string::npos) << c.volume_index << "/" << c.mic << ": " << out;
        EXPECT_EQ(c.gain, gain()) << c.volume_index << "/" << c.mic;
        EXPECT_EQ(c.stored_volume, hal_audio_input_get_volume()) << c.volume_index;
        EXPECT_EQ(c.mic == 1 ? 1 : 0, hal_audio_input_get_mute_status());
        EXPECT_EQ(0, EncoderAudioGetStatus());   // recording starts with the first 500
        audio_encoder_destroy();
        // A start while a capture exists changes nothing, so the next case would be measured
        // against the old settings if the thread were still there.
        ASSERT_FALSE(EncoderAudioThreadRunning());
    }
}

TEST_F(AudioCapture, MessagesStartStopAndClose)
{
    fake_.running = 0;
    CfgSetRecordAudioChannel(0, 0);
    start();
    ASSERT_EQ(0, gain());
    // The rows build on each other, each starting from the status and gain the row before left. A
    // stop mutes only when recording was on, and a close ends recording but keeps the gain at 127.
    struct Step {
        int id;
        int changed, status;
        long gain;
        const char *line;   // nullptr: logs nothing
    } steps[] = {
        {MSG_AUDIO_REC_STOP, 0, 0, 0, nullptr},            // already stopped
        {MSG_AUDIO_REC_START, 1, 1, 127, ">>MSG_AUDIO_REC_START :1\n"},
        {MSG_AUDIO_REC_START, 0, 1, 127, nullptr},         // already recording
        {MSG_AUDIO_REC_STOP, 1, 0, 0, ">>MSG_AUDIO_REC_STOP:0\n"},
        {MSG_AUDIO_REC_CLOSE, 0, 0, 0, nullptr},
        {MSG_AUDIO_REC_START, 1, 1, 127, ">>MSG_AUDIO_REC_START :1\n"},
        {MSG_AUDIO_REC_CLOSE, 1, 0, 127, ">>MSG_AUDIO_REC_STOP:0\n"},   // stops, input left unmuted
        {7, 0, 0, 127, nullptr},                           // other identifiers
        {MSG_AUDIO_REC_START, 1, 1, 127, ">>MSG_AUDIO_REC_START :1\n"},
    };
    for (const Step &s : steps) {
        QV_MESSAGE m = msg500(s.id);
        testing::internal::CaptureStdout();
        EXPECT_EQ(s.changed, __audio_rec_handle_msg(&m)) << s.id;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.status, EncoderAudioGetStatus()) << s.id;
        EXPECT_EQ(s.gain, gain()) << s.id;
        if (s.line) {
            EXPECT_NE(out.find(std::string("encoder_audio.cpp::")), std::string::npos) << out;
            EXPECT_NE(out.find(s.line), std::string::npos) << s.id << ": " << out;
        } else {
            // The whole output must be empty, so the capture thread may not print anything during
            // a step either.
            EXPECT_EQ("", out) << s.id;
        }
    }
}

TEST_F(AudioCapture, TheThreadTakesItsMessagesFromTheBus)
{
    BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
    ASSERT_EQ(1, SystemMsgQueueOpen());
    QV_AUDIO_REC_OPS ops{nullptr, fake_read, fake_running, fake_hand_over, fake_sleep};   // the real bus
    EncoderAudioSetOps(&ops);
    fake_.running = 0;
    CfgSetRecordAudioChannel(0, 0);
    start();
    // Sent first, so the older message of another type lies ahead of the capture's own. The
    // receive at the end finds it still queued, which shows that the thread picks by type.
    QV_MESSAGE other = msg500(MSG_AUDIO_REC_START);
    other.msg_type = 501;   // not the capture's type: stays on the bus
    ASSERT_EQ(0, SystemMsgQueueSend(&other));
    QV_MESSAGE m = msg500(MSG_AUDIO_REC_START);
    ASSERT_EQ(0, SystemMsgQueueSend(&m));
    EXPECT_TRUE(board::testing::wait_until([] { return EncoderAudioGetStatus() == 1 && gain() == 127; }, 5, 1));
    m = msg500(MSG_AUDIO_REC_STOP);
    ASSERT_EQ(0, SystemMsgQueueSend(&m));
    EXPECT_TRUE(board::testing::wait_until([] { return EncoderAudioGetStatus() == 0 && gain() == 0; }, 5, 1));
    QV_MESSAGE got;
    EXPECT_EQ(QV_MSG_TEXT_SIZE, SystemMsgQueueRcv(&got, 501, 1));
    SystemMsgQueueRemove();
}

TEST_F(AudioCapture, EncoderStoppedNothingIsHandedOver)
{
    fake_.running = 0;
    start();
    ASSERT_TRUE(board::testing::wait_until([&] { return fake_.reads.load() >= 5; }, 5, 1));
    EXPECT_EQ(0u, handed());
    std::lock_guard<std::mutex> g(fake_.mu);
    // Every pass rests 10 ms after its read.
    ASSERT_GE(fake_.sleeps.size(), 4u);
    for (unsigned s : fake_.sleeps)
        EXPECT_EQ(10u, s);
}

TEST_F(AudioCapture, EncoderRunningEveryBlockIsHandedOver)
{
    // Set before the start so that the very first read is handed over; the comparison below counts
    // on block i coming from read i + 1.
    fake_.running = 1;
    start();
    ASSERT_TRUE(board::testing::wait_until([&] { return handed() >= 6; }, 5, 1));
    // With the encoder stopped, later reads are no longer handed over, and their 10 ms rests are
    // why that value is accepted below.
    fake_.running = 0;
    audio_encoder_destroy();
    std::lock_guard<std::mutex> g(fake_.mu);
    for (size_t i = 0; i < fake_.handed.size(); i++) {
        ASSERT_EQ((size_t)AUDIO_REC_BLOCK_SIZE, fake_.handed[i].size());
        EXPECT_EQ(std::vector<uint8_t>(AUDIO_REC_BLOCK_SIZE, (uint8_t)(((i + 1) & 0x7f) + 1)), fake_.handed[i])
            << "block " << i;
    }
    for (unsigned s : fake_.sleeps)   // no rest while encoding (but the destroy's wait)
        EXPECT_TRUE(s == 10u || s == 2000u) << s;
}

TEST_F(AudioCapture, FailedReadHandsSilenceAtTheMicrophonesPace)
{
    fake_.running = 1;
    fake_.read_result = -1;
    start();
    ASSERT_TRUE(board::testing::wait_until([&] { return handed() >= 3; }, 5, 1));
    fake_.running = 0;
    audio_encoder_destroy();
    std::lock_guard<std::mutex> g(fake_.mu);
    // The fake left 0xA5 in every failed block, so zeros here mean that the loop cleared the
    // buffer itself.
    for (auto &b : fake_.handed)
        EXPECT_EQ(std::vector<uint8_t>(AUDIO_REC_BLOCK_SIZE, 0), b);
    // A failed read rests the rest of a block's time (46 ms less the read).
    int paced = 0;
    // A block of 2048 bytes is 1024 samples, and 1024 / 22050 s is about 46.4 ms. The fake read
    // takes at least 1 ms, which leaves about 45; the bound of 40 allows for a slower read. The 10
    // and 2000 ms entries are passed over.
    for (unsigned s : fake_.sleeps)
        if (s >= 40 && s <= 46)
            paced++;
    EXPECT_GE(paced, 3);
}

TEST_F(AudioCapture, RefusedHandOverIsLogged)
{
    fake_.running = 1;
    fake_.hand_result = -1;
    // The capture spans the thread's whole life, because the message comes from the loop and not
    // from the start; start() would stop listening too early.
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, audio_encoder_init());
    // A second hand-over shows that the loop carries on after the first refusal.
    board::testing::wait_until([&] { return handed() >= 2; }, 5, 1);
    fake_.running = 0;
    audio_encoder_destroy();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[encoder_audio.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find("] audio push timeout!\n"), std::string::npos) << out;
}
