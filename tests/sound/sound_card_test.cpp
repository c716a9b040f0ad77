// The simulated sound card through the ALSA library and the interpreter's
// "amixer" and "aplay": every device is the board's card, the controls are
// one mixer for everybody, the microphone hears what the scenario names.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "board.h"
#include "board_testing.h"
#include "sim.h"
#include "sound.h"

namespace snd = board::sim::sound;

namespace {

// Readings come from the steady clock, so a change of the wall clock cannot distort a measured
// duration. A single value means nothing; only differences do.
double mono_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The rate is fixed at 22050 frames a second, so 11025 frames last half a second. The amplitude is
// a share of full scale: 0.3 peaks near 9830. Keep it at 1 or below, or the cast to 16 bits
// overflows.
std::vector<int16_t> tone(size_t frames, double freq, double amp)
{
    std::vector<int16_t> v(frames);
    for (size_t i = 0; i < frames; i++)
        v[i] = (int16_t)std::lround(amp * 32767 * std::sin(2 * M_PI * freq * (double)i / 22050.0));
    return v;
}

// Copies the samples in the host's byte order, which matches S16_LE only on a little-endian host.
std::string bytes(const std::vector<int16_t> &v) { return std::string(reinterpret_cast<const char *>(v.data()), v.size() * 2); }

// Builds a mono PCM file with a 44-byte header. The RIFF size counts what follows its own first 8
// bytes, hence 36 plus the data.
std::string wav(const std::string &data, unsigned rate, unsigned bits)
{
    // Emits the low n bytes, least significant first: le(16, 4) gives 16, 0, 0, 0.
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += (char)((v >> (8 * i)) & 0xff);
        return s;
    };
    return "RIFF" + le(36 + (uint32_t)data.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
           le(rate * bits / 8, 4) + le(bits / 8, 2) + le(bits, 2) + "data" + le((uint32_t)data.size(), 4) + data;
}

// The exit code sits above the low byte of the returned status, so a status of 256 becomes 1.
int run(const std::string &line) { return board_system(line.c_str()) >> 8; }

class SoundCard : public ::testing::Test {
protected:
    // The scratch root is a member and so already exists here; each test gets its own sound layout
    // in it.
    void SetUp() override { snd::lay_sound(root_.dir()); }
    // Runs even when an ASSERT left the test early, so a scenario never leaks into the next test.
    void TearDown() override { unsetenv("BOARD_SCENARIO"); }
    board::testing::ScratchRoot root_;
};

TEST_F(SoundCard, TheLayoutIsTheBoardsOwn)
{
    std::string conf = root_.read_file(snd::kAlsaConfig);
    EXPECT_NE(std::string::npos, conf.find("</usr/share/alsa/alsa.conf>"));
    EXPECT_NE(std::string::npos, conf.find(snd::plugin_module()));
    // The ALSA library takes its configuration from this variable, so it must hold the host's path
    // and not the board's.
    EXPECT_EQ(root_.host(snd::kAlsaConfig), getenv("ALSA_CONFIG_PATH"));
    EXPECT_TRUE(root_.exists("/nand1/alsa_conf/alsa_22050HZ_1CH_16BITS_PCM.conf"));
    EXPECT_EQ(std::vector<long>({127, 127}), snd::mixer_values("ADC PCM Capture Volume"));
    EXPECT_EQ(std::vector<long>({100, 100}), snd::mixer_values("tccvol"));
}

// Whatever device a board program names, it gets the board's card.
TEST_F(SoundCard, EveryDeviceIsTheBoardsCard)
{
    for (const char *name : {"plug:tcc", "default", "hw:0", "plughw:0,0"}) {
        snd_pcm_t *pcm = nullptr;
        ASSERT_EQ(0, snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, 0)) << name;
        snd_pcm_close(pcm);
    }
    // Each matching trace line adds 1. Four names opened once each must give four opens of the
    // same node.
    int opens = 0;
    for (auto &l : root_.trace())
        opens += l.node == "tcc pcm playback" && l.request == "alsa open";
    EXPECT_EQ(4, opens);
    for (const char *name : {"default", "hw:0"}) {
        snd_ctl_t *ctl = nullptr;
        ASSERT_EQ(0, snd_ctl_open(&ctl, name, 0)) << name;
        snd_ctl_card_info_t *info;
        // This memory lives on the stack until the test function returns, not until the loop pass
        // ends, which is fine for two passes.
        snd_ctl_card_info_alloca(&info);
        ASSERT_EQ(0, snd_ctl_card_info(ctl, info));
        EXPECT_STREQ("tcc", snd_ctl_card_info_get_id(info)) << name;
        snd_ctl_close(ctl);
    }
}

TEST_F(SoundCard, PlaybackIsPacedAndRecorded)
{
    snd_pcm_t *pcm = nullptr;
    ASSERT_EQ(0, snd_pcm_open(&pcm, "plug:tcc", SND_PCM_STREAM_PLAYBACK, 0));
    // One channel at 22050 Hz, resampling allowed, with 100000 microseconds of latency. That is
    // about 2205 frames, far less than the sound, so the write itself has to wait for the card.
    ASSERT_EQ(0, snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 22050, 1, 100000));
    auto sound = tone(11025, 440, 0.3);
    double t0 = mono_s();
    ASSERT_EQ((snd_pcm_sframes_t)sound.size(), snd_pcm_writei(pcm, sound.data(), sound.size()));
    // Waits for the frames still buffered; without it the measured time would miss the tail of the
    // sound.
    ASSERT_EQ(0, snd_pcm_drain(pcm));
    double took = mono_s() - t0;
    snd_pcm_close(pcm);
    // The 11025 frames last 0.5 s; the bound leaves a little room for timing granularity.
    EXPECT_GT(took, 0.48);
    // A late-scheduled process starves the card, which spoils both the upper time bound and the
    // exact samples, so this test comes before those two.
    for (auto &l : root_.trace())
        if (l.request == "alsa xrun")
            GTEST_SKIP() << "this test program was not scheduled in real time";
    EXPECT_LT(took, 1.2);
    EXPECT_EQ(sound, snd::speaker_samples());
}

TEST_F(SoundCard, AnUnderrunIsReportedWhereInjected)
{
    snd_pcm_t *pcm = nullptr;
    ASSERT_EQ(0, snd_pcm_open(&pcm, "tcc", SND_PCM_STREAM_PLAYBACK, 0));
    // A latency of 200 ms is about 4410 frames, more than the 3000 written, so only the injected
    // fault should cut the write short.
    ASSERT_EQ(0, snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_MMAP_INTERLEAVED, 1, 22050, 1, 200000));
    snd::inject_fault("underrun at=1500");
    auto sound = tone(3000, 440, 0.3);
    // The first write reports the frames taken before the fault; the error itself appears only on
    // the next call, as -EPIPE.
    EXPECT_EQ(1500, snd_pcm_mmap_writei(pcm, sound.data(), sound.size()));
    EXPECT_EQ(SND_PCM_STATE_XRUN, snd_pcm_state(pcm));
    EXPECT_EQ(-EPIPE, snd_pcm_mmap_writei(pcm, sound.data() + 1500, 1500));
    EXPECT_EQ(std::vector<int16_t>(sound.begin(), sound.begin() + 1500), snd::speaker_samples());
    // Prepare takes the stream out of the XRUN state. The fault does not fire again, so the
    // remaining 1500 frames pass and join the first half without a gap.
    ASSERT_EQ(0, snd_pcm_prepare(pcm));
    EXPECT_EQ(1500, snd_pcm_mmap_writei(pcm, sound.data() + 1500, 1500));
    ASSERT_EQ(0, snd_pcm_drain(pcm));
    snd_pcm_close(pcm);
    EXPECT_EQ(sound, snd::speaker_samples());
}

// The microphone's tone generator, scaled by the capture gain.
TEST_F(SoundCard, TheMicrophoneHearsTheScenariosTone)
{
    root_.write_file("/scenario.txt", "# the driver hums\n0 mic tone freq=500 amp=0.4\n");
    setenv("BOARD_SCENARIO", root_.host("/scenario.txt").c_str(), 1);
    // The variable has to be set before this call, which makes the simulation take up the new
    // scenario.
    board::sim::reload_environment();
    // Full gain expects a peak of 0.4 * 32767 = 13107; gain 64 expects 13107 * 64 / 127, about
    // 6605.
    for (long gain : {127L, 64L}) {
        ASSERT_EQ(0, run("amixer -q cset name='ADC PCM Capture Volume' " + std::to_string(gain)));
        snd_pcm_t *pcm = nullptr;
        ASSERT_EQ(0, snd_pcm_open(&pcm, "plug:tcc", SND_PCM_STREAM_CAPTURE, 0));
        ASSERT_EQ(0, snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 22050, 1, 200000));
        std::vector<int16_t> got(11025);
        double t0 = mono_s();
        ASSERT_EQ((snd_pcm_sframes_t)got.size(), snd_pcm_readi(pcm, got.data(), got.size()));
        EXPECT_GT(mono_s() - t0, 0.45);
        snd_pcm_close(pcm);
        int peak = 0, crossings = 0;
        for (size_t i = 1; i < got.size(); i++) {
            peak = std::max(peak, std::abs((int)got[i]));
            // A sign change between neighbours is one crossing, and zero counts as positive. A
            // sine crosses twice per cycle, so 250 cycles give 500; the tolerance covers the cut
            // at both ends.
            crossings += (got[i - 1] < 0) != (got[i] < 0);
        }
        EXPECT_NEAR(0.4 * 32767 * gain / 127.0, peak, 200) << gain;
        EXPECT_NEAR(500, crossings, 4) << gain;   // 250 cycles in half a second
    }
}

TEST_F(SoundCard, AmixerSetsTheOneMixer)
{
    struct Case {
        const char *line;
        const char *control;
        std::vector<long> values;
    };
    // The rows run in order on one mixer, so later rows see earlier effects. One number fills both
    // channels (26 gives 26, 26), 150 is cut to the maximum of 100, and 50% of 100 is 50.
    const Case cases[] = {
        {"/usr/bin/amixer cset numid=17 26", "Speaker Playback Volume", {26, 26}},
        {"/usr/bin/amixer cset numid=17  0", "Speaker Playback Volume", {0, 0}},
        {"amixer -c 0 sset 'ADC PCM',0 70,75", "ADC PCM Capture Volume", {70, 75}},
        {"amixer -c 0 sset 'MIC1',0 9 on", "MIC1 Capture Volume", {9}},
        {"amixer -c 0 sset 'MIC2',0 9 on", "MIC2 Capture Switch", {1}},
        {"amixer -c 0 sset \"MIC1 Boost\",0 +20db +20db", "MIC1 Boost", {1}},
        {"amixer -c 0 sset \"MIC1 Boost\",0 Bypass Bypass", "MIC1 Boost", {0}},
        {"amixer -c 0 sset \"ALC Function\",0 Off", "ALC Function", {0}},
        {"amixer -c 0 sset \"Noise Gate\",0 on", "Noise Gate Switch", {1}},
        {"amixer -c 0 sset \"Noise Gate Threshold\",0 15 on", "Noise Gate Threshold Volume", {15}},
        {"amixer cset name='tccvol' 150", "tccvol", {100, 100}},
        {"amixer -q cset iface=MIXER,name='tccvol' 40,50%", "tccvol", {40, 50}},
    };
    for (auto &c : cases) {
        EXPECT_EQ(0, run(c.line)) << c.line;
        EXPECT_EQ(c.values, snd::mixer_values(c.control)) << c.line;
    }
    // The library sees the same values, under the same numbers.
    snd_ctl_t *ctl = nullptr;
    ASSERT_EQ(0, snd_ctl_open(&ctl, "default", 0));
    snd_ctl_elem_info_t *info;
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_info_set_numid(info, 13);
    ASSERT_EQ(0, snd_ctl_elem_info(ctl, info));
    EXPECT_STREQ("ADC PCM Capture Volume", snd_ctl_elem_info_get_name(info));
    snd_ctl_elem_value_t *v;
    snd_ctl_elem_value_alloca(&v);
    snd_ctl_elem_value_set_numid(v, 13);
    ASSERT_EQ(0, snd_ctl_elem_read(ctl, v));
    // These are the values the 'ADC PCM' row left behind, one per channel.
    EXPECT_EQ(70, snd_ctl_elem_value_get_integer(v, 0));
    EXPECT_EQ(75, snd_ctl_elem_value_get_integer(v, 1));
    snd_ctl_close(ctl);

    // An unknown control, another card, an unknown number, a value that is no number and an
    // unknown command must each exit with 1.
    for (const char *bad : {"amixer -c 0 sset 'MIC3',0 5", "amixer -c 1 controls", "amixer cset numid=99 1",
                            "amixer cset numid=17 loud", "amixer frobnicate"})
        EXPECT_EQ(1, run(bad)) << bad;
    // The refused lines left the last table row's values in place.
    EXPECT_EQ(std::vector<long>({40, 50}), snd::mixer_values("tccvol"));
}

TEST_F(SoundCard, AplayPlaysFilesOnTheCard)
{
    auto beep = tone(4410, 880, 0.5);
    root_.write_file("/nand1/sound/default/beep.raw", bytes(beep));
    double t0 = mono_s();
    EXPECT_EQ(0, run("/usr/bin/aplay -Dplug:tcc -t raw -r 22050 -f S16_LE  -q -M /nand1/sound/default/beep.raw\n"));
    // 4410 frames last 0.2 s, so the command must not return before the sound has been played.
    EXPECT_GT(mono_s() - t0, 0.19);
    EXPECT_EQ(beep, snd::speaker_samples());

    // A WAV file at another rate and width: the plug layer converts it.
    std::string low;
    // 8-bit WAV samples are unsigned with silence at 128, so this one-second tone swings between
    // 68 and 188.
    for (int i = 0; i < 11025; i++)
        low += (char)(128 + (int)std::lround(60 * std::sin(2 * M_PI * 300.0 * i / 11025.0)));
    root_.write_file("/nand1/sound/low.wav", wav(low, 11025, 8));
    EXPECT_EQ(0, run("aplay -q /nand1/sound/low.wav"));
    // The recording grows across programs: 4410 frames of beep plus 11025 doubled to 22050. The
    // margin of 64 allows for the rate converter's edges.
    EXPECT_NEAR(4410 + 22050, (double)snd::speaker_samples().size(), 64);

    size_t before = snd::speaker_samples().size();
    // Neither a card other than the board's nor an absent file may add a sample.
    EXPECT_EQ(1, run("aplay -Dhw:1 -q /nand1/sound/low.wav"));
    EXPECT_EQ(1, run("aplay -q /nand1/sound/none.wav"));
    EXPECT_EQ(before, snd::speaker_samples().size());
}

}  // namespace
