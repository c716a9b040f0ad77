// The capture thread on the simulated card and the simulated encoder: a
// 1 kHz tone from the scenario arrives as audio entries of the encoder ring
// (4096 bytes, two blocks each, about 10.77 a second); the stop message
// silences it, the start message brings it back, the close message keeps
// it; with the encoder stopped no audio request reaches the device.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_testing.h"
#include "encoder_audio.h"
#include "hal_audio_input.h"
#include "hal_encoder.h"
#include "qv_fsh.h"
#include "qv_ring.h"
#include "sim.h"
#include "sound.h"
#include "system_config.h"

namespace snd = board::sim::sound;

namespace {

// Runs the real capture path, from a simulated card that plays a tone to the audio entries in the
// simulated encoder's ring, with only the messages and the encoder's state supplied by the test.
// The fixture loads the drivers, opens one video channel, maps the ring and installs the
// operations. The test then sends messages from its own thread, notes the entry count after each
// phase, and measures level and frequency over the entries between the counts. The inbox is shared
// with the capture thread and guarded by this mutex.
std::mutex g_mu;
std::vector<QV_MESSAGE> g_inbox;
std::atomic<int> g_encoding{1};

int inbox_receive(QV_MESSAGE *msg)
{
    std::lock_guard<std::mutex> g(g_mu);
    if (g_inbox.empty())
        return -1;
    *msg = g_inbox.front();
    g_inbox.erase(g_inbox.begin());
    return QV_MSG_TEXT_SIZE;
}
int encoding() { return g_encoding.load(); }

void send500(int id)
{
    QV_MESSAGE m;
    memset(&m, 0, sizeof m);
    m.msg_type = MSG_TYPE_AUDIO_REC;
    m.msg_id = id;
    std::lock_guard<std::mutex> g(g_mu);
    g_inbox.push_back(m);
}

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Level {
    double rms = 0, freq = 0;
};
// RMS (of full scale) and the frequency from the zero crossings.
Level measure(const std::vector<int16_t> &s)
{
    Level l;
    if (s.empty())
        return l;
    double sum = 0;
    int crossings = 0;
    for (size_t i = 0; i < s.size(); i++) {
        sum += (double)s[i] * s[i];
        if (i && (s[i - 1] < 0) != (s[i] < 0))
            crossings++;
    }
    l.rms = std::sqrt(sum / (double)s.size()) / 32768.0;
    l.freq = crossings / 2.0 / ((double)s.size() / 22050.0);
    return l;
}

// Returns what the command printed, or an empty text when it could not be started; stat_value()
// then gives -1 and the comparison fails.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    return out;
}

double stat_value(const std::string &stat, const std::string &key)
{
    // Reads the number that follows the key; atof() skips the blanks between them.
    size_t at = stat.find(key);
    return at == std::string::npos ? -1 : atof(stat.c_str() + at + key.size());
}

// Holds the simulated board for the test: sound card, encoder modules, one small video channel and
// the mapped ring.
class AudioRing : public ::testing::Test {
protected:
    void SetUp() override
    {
        snd::lay_sound(root_.dir());
        for (const char *m : {"vpu_manager.ko", "vpu_encoder.ko"})
            root_.write_file(std::string("/nand1/driver_files/") + m, "module");
        root_.write_file("/scenario.txt", "0 mic tone freq=1000 amp=0.5\n");
        // The scenario file and the variable must both be in place before the environment is
        // reloaded, or the microphone would have no tone.
        setenv("BOARD_SCENARIO", root_.host("/scenario.txt").c_str(), 1);
        board::sim::reload_environment();
        ASSERT_EQ(WEXITSTATUS(board_system("insmod /nand1/driver_files/vpu_manager.ko")), 0);
        ASSERT_EQ(WEXITSTATUS(board_system("insmod /nand1/driver_files/vpu_encoder.ko")), 0);

        // One small camera channel: the ring carries video as well.
        ENC_TEMP_PARAM t;
        memset(&t, 0, sizeof t);
        ENC_INFO &e = t.enc_info[0];
        e.frameRate = 5;
        e.gop_count = 5;
        e.bitRate = 256;
        e.src = {0, 0, 176, 144};
        e.dest = e.src;
        e.init_quant = 30;
        e.min_quant = 30;
        e.max_quant = 50;
        testing::internal::CaptureStdout();
        fd_ = hal_encoder_init(1, &t);
        testing::internal::GetCapturedStdout();
        ASSERT_GT(fd_, 0);
        // Makes one ring entry out of two capture blocks; audio_entries() relies on this size.
        ASSERT_EQ(0, hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(4096));
        q_ = static_cast<QV_DATA_QUEUE *>(hal_data_queue_mmap((int)QV_DATA_QUEUE_MMAP_SIZE, fd_));
        ASSERT_NE(nullptr, q_);
        hal_encoder_set_start();

        // These globals outlive the fixture, so they are set afresh for each test, before the
        // thread can read them.
        g_encoding = 1;
        g_inbox.clear();
        // Only the messages and the encoder's state are replaced; reading, handing over and
        // resting are left null and use the real functions.
        QV_AUDIO_REC_OPS ops{inbox_receive, nullptr, encoding, nullptr, nullptr};
        EncoderAudioSetOps(&ops);
        CfgSetRecordAudioVolume(0, 6);
        CfgSetRecordAudioChannel(0, 1);
    }
    void TearDown() override
    {
        // The thread goes first, since it reads the card and pushes to the encoder. The mapping is
        // released before the devices are closed, and the drivers are unloaded last.
        audio_encoder_destroy();
        EncoderAudioSetOps(nullptr);
        hal_audio_input_deinit();
        // An assertion that fails in SetUp() can end it before the ring is mapped.
        if (q_)
            hal_data_queue_unmmap(q_, (int)QV_DATA_QUEUE_MMAP_SIZE);
        hal_encoder_set_stop();
        hal_encoder_close_devices();
        board::sim::unload_all_drivers();
        // The variable belongs to the whole process, so it is removed and the environment
        // reloaded, or later tests would still get the tone.
        unsetenv("BOARD_SCENARIO");
        board::sim::reload_environment();
    }

    // The audio entries of the ring so far (it does not wrap in this test).
    std::vector<std::vector<int16_t>> audio_entries() const
    {
        std::vector<std::vector<int16_t>> out;
        // Loaded once, so entries pushed during the walk are left for the next call. As the ring
        // does not wrap here, the push count is also the number of table slots filled from 0.
        uint32_t n = qv_ring_load(q_->push_id);
        for (uint32_t i = 0; i < n; i++) {
            const QV_QUEUE_UNIT &u = q_->queue_table[i];
            uint32_t off = qv_ring_load(u.data_offset), size = qv_ring_load(u.data_size);
            const QV_FSH *h = qv_fsh_at(q_->buffer + off);
            // Video entries share the ring and are skipped, so the indexes used by the test count
            // audio entries only.
            if (!h->is_audio())
                continue;
            EXPECT_EQ(4096u, h->a_length());
            EXPECT_EQ(QV_FSH_SIZE + 4096u, size);
            std::vector<int16_t> s(2048);
            // The samples start after the header and the v_length() bytes that follow it.
            memcpy(s.data(), q_->buffer + off + QV_FSH_SIZE + h->v_length(), 4096);
            out.push_back(std::move(s));
        }
        return out;
    }
    size_t audio_count() const { return audio_entries().size(); }
    int audio_requests() const
    {
        int n = 0;
        // The comparison adds 1 for each trace line of an audio push, whether or not an entry came
        // of it.
        for (auto &l : root_.trace())
            n += l.request == "ioctl 40 VPU_ENC_AUDIO_PUSH";
        return n;
    }
    static std::vector<int16_t> joined(const std::vector<std::vector<int16_t>> &e, size_t from, size_t to)
    {
        std::vector<int16_t> s;
        // The range excludes its end and is cut at the number of entries, so a mark can serve as
        // the end of one phase and the start of the next.
        for (size_t i = from; i < to && i < e.size(); i++)
            s.insert(s.end(), e[i].begin(), e[i].end());
        return s;
    }

    board::testing::ScratchRoot root_;
    int fd_ = -1;
    QV_DATA_QUEUE *q_ = nullptr;
};

}  // namespace

TEST_F(AudioRing, ToneMuteUnmuteCloseAndStoppedEncoder)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, audio_encoder_init());
    double t0 = now_s();
    // Phases of about two seconds (21 packets each, waited for with a bound):
    // tone, {500, 501}, {500, 500}, {500, 502}.
    const size_t kPhase = 21;
    auto phase = [&](size_t from) {
        EXPECT_TRUE(board::testing::wait_until([&] { return audio_count() >= from + kPhase; }, 10, 50))
            << "audio stopped after " << audio_count() << " packets";
        return audio_count();
    };
    size_t mark[4];
    mark[0] = phase(0);
    double t1 = now_s();
    send500(MSG_AUDIO_REC_START);   // status 1 (the start left the input unmuted)
    send500(MSG_AUDIO_REC_STOP);
    mark[1] = phase(mark[0]);
    send500(MSG_AUDIO_REC_START);
    mark[2] = phase(mark[1]);
    send500(MSG_AUDIO_REC_CLOSE);
    mark[3] = phase(mark[2]);
    double t4 = now_s();

    // Encoder stopped: the thread goes on reading but nothing reaches the device.
    g_encoding = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int requests = audio_requests();
    size_t entries = audio_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(requests, audio_requests());
    EXPECT_EQ(entries, audio_count());

    // About 10.77 packets of 4096 bytes a second.
    double rate = (double)(mark[3] - mark[0]) / (t4 - t1);
    EXPECT_NEAR(22050.0 * 2 / 4096, rate, 1.2) << out;
    EXPECT_NEAR(22050.0 * 2 / 4096 * (t1 - t0), (double)mark[0], 6.0);

    // Each phase measured after the change has passed the card's buffer.
    auto e = audio_entries();
    const size_t skip = 8;
    Level tone = measure(joined(e, 2, mark[0]));
    Level muted = measure(joined(e, mark[0] + skip, mark[1]));
    Level back = measure(joined(e, mark[1] + skip, mark[2]));
    Level closed = measure(joined(e, mark[2] + skip, mark[3]));
    EXPECT_NEAR(0.5 / std::sqrt(2.0), tone.rms, 0.03);
    EXPECT_NEAR(1000.0, tone.freq, 20.0);
    EXPECT_EQ(0.0, muted.rms);
    EXPECT_NEAR(0.5 / std::sqrt(2.0), back.rms, 0.03);
    EXPECT_NEAR(1000.0, back.freq, 20.0);
    EXPECT_NEAR(0.5 / std::sqrt(2.0), closed.rms, 0.03);   // 502 leaves the input unmuted
    EXPECT_NE(out.find(">>MSG_AUDIO_REC_STOP:0\n"), std::string::npos);

    // sox reads the first phase as what it is.
    std::vector<int16_t> first = joined(e, 2, mark[0]);
    std::string raw(reinterpret_cast<const char *>(first.data()), first.size() * 2);
    root_.write_file("/tone.raw", raw);
    std::string stat = run("sox -t raw -r 22050 -e signed -b 16 -c 1 '" + root_.host("/tone.raw") + "' -n stat 2>&1");
    EXPECT_NEAR(1000.0, stat_value(stat, "Rough   frequency:"), 20.0) << stat;
    EXPECT_NEAR(0.5 / std::sqrt(2.0), stat_value(stat, "RMS     amplitude:"), 0.03) << stat;
}
