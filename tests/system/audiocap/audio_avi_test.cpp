// The QLT580 recorder on the board records the microphone: a 1 kHz tone
// from the scenario comes out of the recording's audio stream (ffmpeg
// extracts it, sox measures it), at about 10.77 packets of 4096 bytes a
// second; {500, 501} makes it silent and {500, 500} brings it back; once
// capture and encoding are stopped no audio request reaches the encoder.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "avi_chunks.h"
#include "board_system_test.h"
#include "partner.h"

using board::testing::BoardSystemTest;
using board::testing::Program;

namespace {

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
    size_t at = stat.find(key);
    return at == std::string::npos ? -1 : atof(stat.c_str() + at + key.size());
}

std::vector<std::string> recordings(const std::string &dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == ".avi")
            out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

class AudioRecording : public BoardSystemTest {
protected:
    void SetUp() override
    {
        BoardSystemTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(bus_.open(1));
    }
    partner::Bus bus_;
};

}  // namespace

TEST_F(AudioRecording, Qlt580ToneMuteAndUnmuteInTheFile)
{
    board().set_scenario("0 mic tone freq=1000 amp=0.5\n");
    Program &p = board().start({PROGRAM_mobrec_app_qlt580});
    partner::Session s(bus_, partner::Edition::qlt580, stdout);
    s.listen();
    ASSERT_TRUE(s.start(partner::StartOptions{})) << p.out();
    ASSERT_TRUE(s.wait_for(MSG_UI_REC_NOR, 30000).has_value()) << p.out();
    ASSERT_TRUE(p.wait_for_line(">>MSG_AUDIO_REC_START :1\n", 10)) << p.out();

    auto audio_requests = [&] {
        int n = 0;
        for (auto &l : board().trace())
            n += l.request.find("VPU_ENC_AUDIO_PUSH") != std::string::npos;
        return n;
    };
    // Phases measured in sound handed to the encoder (about 10.8 blocks a
    // second), each waited for with a bound: 5 s of tone, 3 s muted, 3 s of
    // tone again.
    auto sound_for = [&](double seconds) {
        const int from = audio_requests(), blocks = (int)(seconds * 22050 * 2 / 4096 + 0.5);
        EXPECT_TRUE(board::testing::wait_until([&] { return audio_requests() >= from + blocks; }, 4 * seconds, 50))
            << p.out();
    };
    sound_for(5);
    ASSERT_TRUE(bus_.send(MSG_TYPE_AUDIO_REC, MSG_AUDIO_REC_STOP));
    ASSERT_TRUE(p.wait_for_line(">>MSG_AUDIO_REC_STOP:0\n", 10)) << p.out();
    sound_for(3);
    ASSERT_TRUE(bus_.send(MSG_TYPE_AUDIO_REC, MSG_AUDIO_REC_START));
    sound_for(3);
    ASSERT_TRUE(s.send(MSG_TYPE_SYSTEM, MSG_UI_REC_STOP));
    ASSERT_TRUE(s.wait_for(MSG_UI_REC_STOP_CFM, 20000).has_value()) << p.out();
    // Capture and encoding stopped: the microphone is read on, nothing reaches the encoder.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int before = audio_requests();
    EXPECT_GT(before, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(before, audio_requests());
    EXPECT_TRUE(p.running());

    auto files = recordings(board().root().host("/mnt/SD0/Normal"));
    ASSERT_FALSE(files.empty()) << p.out();
    const std::string f = files.back();
    const std::string raw = board().root().host("/sound.raw");
    run("ffmpeg -v error -y -i '" + f + "' -map 0:a -f s16le -acodec pcm_s16le '" + raw + "' 2>&1");
    std::string probe = run("ffprobe -v error -select_streams a -count_packets -show_entries "
                            "stream=sample_rate,channels,nb_read_packets -of default=nw=1 '" + f + "'");
    EXPECT_NE(probe.find("sample_rate=22050"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    // The audio chunks of the file as written (ffprobe cuts PCM into its own packets).
    std::string avi = board().root().read_file("/mnt/SD0/Normal/" + std::filesystem::path(f).filename().string());
    auto le32 = [&](size_t at) {
        return (uint32_t)(uint8_t)avi[at] | (uint32_t)(uint8_t)avi[at + 1] << 8 | (uint32_t)(uint8_t)avi[at + 2] << 16 |
               (uint32_t)(uint8_t)avi[at + 3] << 24;
    };
    long packets = 0, other_sizes = 0;
    for (size_t at = 2048; at + 8 <= avi.size() && avi.compare(at, 4, "idx1") != 0;) {
        uint32_t n = le32(at + 4);
        if (avi.compare(at + 2, 2, "wb") == 0) {
            packets++;
            other_sizes += n != 4096;
        }
        at += 8 + n + (n & 1);
    }
    EXPECT_EQ(0, other_sizes);
    // The file's time from its front frames' capture stamps: an encoder
    // that falls behind drops instants, so the count of frames alone would
    // make the file shorter than the sound it holds.
    const std::vector<QV_FSH> front = avichunks::data_headers(avichunks::read_chunks(f), 0);
    ASSERT_GT(front.size(), 2u);
    std::string vprobe = run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                             "stream=nb_read_frames -of default=nw=1 '" + f + "'");
    EXPECT_EQ(stat_value(vprobe, "nb_read_frames="), (double)front.size()) << vprobe;
    const double period = 1.0 / front.front().fps();
    double seconds = (double)(avichunks::stamp(front.back()) - avichunks::stamp(front.front())) / 1000.0 + period;
    ASSERT_GT(seconds, 5.0) << vprobe;
    EXPECT_NEAR(22050.0 * 2 / 4096, packets / seconds, 1.5) << probe << vprobe << packets;
    EXPECT_NEAR((double)std::filesystem::file_size(raw) / 44100.0, seconds, 1.0);

    // Sections of the sound: the tone (first 4 s), silence, the tone again.
    auto section = [&](double from, double len) {
        return run("sox -t raw -r 22050 -e signed -b 16 -c 1 '" + raw + "' -n trim " + std::to_string(from) + " " +
                   std::to_string(len) + " stat 2>&1");
    };
    double total = (double)std::filesystem::file_size(raw) / 44100.0;
    std::string tone = section(0.5, 3.5);
    EXPECT_NEAR(1000.0, stat_value(tone, "Rough   frequency:"), 25.0) << tone;
    EXPECT_NEAR(0.5 / std::sqrt(2.0), stat_value(tone, "RMS     amplitude:"), 0.05) << tone;
    // The stop lands about 5 s after the first file's start; the silence lasts 3 s.
    double quiet_rms = 1;
    for (double at = 4.5; at + 1.0 < total; at += 0.5)
        quiet_rms = std::min(quiet_rms, stat_value(section(at, 1.0), "RMS     amplitude:"));
    EXPECT_EQ(0.0, quiet_rms);
    std::string back = section(total - 1.5, 1.2);
    EXPECT_NEAR(1000.0, stat_value(back, "Rough   frequency:"), 25.0) << back;
    EXPECT_NEAR(0.5 / std::sqrt(2.0), stat_value(back, "RMS     amplitude:"), 0.05) << back;
}
