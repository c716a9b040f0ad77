// The recorder's sound layer on the simulated card: speaker blocks, faults
// in the middle of a sound, the microphone and its gain, "tccvol".
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "board_testing.h"
#include "hal_audio_ctrl.h"
#include "hal_audio_input.h"
#include "hal_audio_output.h"
#include "sim.h"
#include "sound.h"

namespace snd = board::sim::sound;

namespace {

// With one 16-bit channel a block is 2048 bytes, and at 22050 frames a second it lasts 46.4 ms.
// The expected positions and times below are built from these figures.
constexpr int kBlock = 1024;   // frames

// The steady clock does not jump when the system time is set, so differences between two readings
// can be used as durations.
double mono_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Frames whose value is their own index: every frame of a sound is known.
std::vector<int16_t> ramp(int frames)
{
    std::vector<int16_t> v((size_t)frames);
    // The index must fit in 16 bits. The longest ramp used here has 20 * 1024 = 20480 frames,
    // below the limit of 32767, so no value occurs twice.
    for (int i = 0; i < frames; i++)
        v[(size_t)i] = (int16_t)i;
    return v;
}

// Takes the frames from "from" up to but not including "to"; both must lie within the vector, as
// nothing is checked here.
std::vector<int16_t> slice(const std::vector<int16_t> &v, size_t from, size_t to)
{
    return std::vector<int16_t>(v.begin() + (long)from, v.begin() + (long)to);
}

std::vector<int16_t> join(std::vector<int16_t> a, const std::vector<int16_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The argument is matched as a part of the text. An empty one therefore matches every line, and
// "underrun" also counts "underrun (injected)", which is why the starvation check subtracts the
// injected ones.
int count_trace(const board::testing::ScratchRoot &root, const std::string &request, const std::string &arg = "")
{
    int n = 0;
    for (auto &l : root.trace())
        if (l.request == request && l.argument.find(arg) != std::string::npos)
            n++;
    return n;
}

// The card plays and captures in real time: a test program that is not
// scheduled for a whole buffer (256 ms, a badly overloaded machine) makes
// the card run dry or overflow, and exact contents mean nothing then.
#define SKIP_IF_STARVED(root, natural_underruns)                                              \
    do {                                                                                      \
        if (count_trace(root, "alsa xrun", "underrun") - count_trace(root, "alsa xrun", "underrun (injected)") > \
                (natural_underruns) ||                                                        \
            count_trace(root, "alsa lost") > 0)                                               \
            GTEST_SKIP() << "this test program was not scheduled in real time";               \
    } while (0)

// Lays the simulated card in a fresh root for each test. A test opens the speaker or the
// microphone itself, because some of them check calls that need neither.
class HalAudio : public ::testing::Test {
protected:
    // config_extra is called here and not in a constructor, so the version of a derived fixture is
    // the one used.
    void SetUp() override { snd::lay_sound(root_.dir(), config_extra()); }
    // Both directions are closed whichever one the test opened, also after a failed ASSERT or a
    // skip. The variable is removed because the environment outlives the test and would name a
    // file in a root that is gone.
    void TearDown() override
    {
        hal_audio_output_deinit();
        hal_audio_input_deinit();
        unsetenv("BOARD_SCENARIO");
    }
    virtual std::string config_extra() { return ""; }

    // The call takes a length in bytes, two for each frame.
    void play(const std::vector<int16_t> &frames) { hal_audio_output_play_data(frames.data(), (int)frames.size() * 2); }

    // The order matters: the file has to exist and the variable has to name it before the
    // simulator is told to read its environment again.
    void set_scenario(const std::string &text)
    {
        root_.write_file("/scenario.txt", text);
        setenv("BOARD_SCENARIO", root_.host("/scenario.txt").c_str(), 1);
        board::sim::reload_environment();
    }

    board::testing::ScratchRoot root_;
};

// ------------------------------------------------------------------ speaker

TEST_F(HalAudio, WholeBlocksOnlyArePlayed)
{
    ASSERT_EQ(1, hal_audio_output_init());
    EXPECT_EQ(2048, hal_audio_output_get_oneframe_size());
    std::vector<int16_t> sound = ramp(2500);   // 5000 bytes
    EXPECT_EQ(0, hal_audio_output_play_data(sound.data(), 5000));
    // Waits until the card has played what it was given; without it the samples could be read
    // while part of the sound is still queued.
    hal_audio_output_play_sync();
    EXPECT_EQ(slice(sound, 0, 2048), snd::speaker_samples());   // 4096 bytes; 904 dropped
}

TEST_F(HalAudio, UnderrunInTheMiddleOfABlockDropsItsRest)
{
    ASSERT_EQ(1, hal_audio_output_init());
    // The card runs dry while the program writes block 7 (frame 300 of it).
    const int cut = 7 * kBlock + 300;
    // Set before playing, since the fault is placed by a frame number counted from the start of
    // the sound.
    snd::inject_fault("underrun at=" + std::to_string(cut));
    std::vector<int16_t> sound = ramp(10 * kBlock);
    play(sound);
    hal_audio_output_play_sync();
    SKIP_IF_STARVED(root_, 0);
    // The cut is at 7 * 1024 + 300 = 7468. Frames up to 7467 are heard, the remaining 724 of block
    // 7 are dropped, and the sound goes on at 8192 with block 8.
    EXPECT_EQ(join(slice(sound, 0, cut), slice(sound, 8 * kBlock, 10 * kBlock)), snd::speaker_samples());
    EXPECT_EQ(1, count_trace(root_, "alsa xrun", "underrun"));
}

TEST_F(HalAudio, TwoSoundsInARowBothPlayWhole)
{
    ASSERT_EQ(1, hal_audio_output_init());
    // The second sound is negated, so its frames cannot be taken for those of the first.
    std::vector<int16_t> first = ramp(8 * kBlock), second = ramp(9 * kBlock);
    for (auto &s : second)
        s = (int16_t)-s;
    play(first);
    // The first sound plays out and the card runs dry.
    double until = mono_s() + 5;
    // The limit of 5 seconds turns a card that has stopped into a failure instead of an endless
    // wait. The first sound itself lasts about 372 ms.
    while (snd::speaker_samples().size() < first.size() && mono_s() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The last frame has been heard, but the card needs a moment more with nothing queued before
    // it reports the underrun.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // One underrun is expected here, from the pause between the sounds; a second would mean the
    // program was held up.
    SKIP_IF_STARVED(root_, 1);
    ASSERT_EQ(1, count_trace(root_, "alsa xrun", "underrun"));
    play(second);
    hal_audio_output_play_sync();
    SKIP_IF_STARVED(root_, 1);
    // Unlike an underrun in the middle of a block, one between two sounds costs no frames: the
    // first block of the second sound is there in full.
    EXPECT_EQ(join(first, second), snd::speaker_samples());
}

TEST_F(HalAudio, BlocksArePacedInRealTime)
{
    ASSERT_EQ(1, hal_audio_output_init());
    std::vector<int16_t> sound = ramp(20 * kBlock);   // 20 x 46.4 ms
    double t0 = mono_s();
    play(sound);
    hal_audio_output_play_sync();
    double took = mono_s() - t0;
    // Twenty blocks last 20 * 1024 / 22050 = 0.929 s. A slow machine can only lengthen that, so
    // the lower bound is checked before the starvation test and the upper bound after it.
    EXPECT_GT(took, 0.92);
    SKIP_IF_STARVED(root_, 0);
    EXPECT_LT(took, 1.6);
    EXPECT_EQ(sound, snd::speaker_samples());
}

TEST_F(HalAudio, SuspendInTheMiddleOfABlockDropsItsRest)
{
    ASSERT_EQ(1, hal_audio_output_init());
    const int cut = 7 * kBlock + 300;
    snd::inject_fault("suspend at=" + std::to_string(cut));
    std::vector<int16_t> sound = ramp(10 * kBlock);
    play(sound);
    hal_audio_output_play_sync();
    SKIP_IF_STARVED(root_, 0);
    // Resumed with what it held: the sound up to the cut, then the next block.
    EXPECT_EQ(join(slice(sound, 0, cut), slice(sound, 8 * kBlock, 10 * kBlock)), snd::speaker_samples());
    EXPECT_EQ(1, count_trace(root_, "alsa suspend"));
    // A suspended card is continued by a resume, so what it held at the cut is still played.
    EXPECT_EQ(1, count_trace(root_, "alsa resume"));
}

TEST_F(HalAudio, SpeakerVolumeAndMuteAreStoredValuesOnly)
{
    ASSERT_EQ(1, hal_audio_output_init());
    // Taken before the calls, to show at the end that none of them reached the mixer.
    auto before = snd::mixer_values("Speaker Playback Volume");
    // -1 stands for a status that has not been set yet. After that 1 means sound on and 0 means
    // muted, so the number is the reverse of what "mute status" suggests.
    EXPECT_EQ(-1, hal_audio_output_get_mute_status());
    hal_audio_output_mute_off();
    EXPECT_EQ(1, hal_audio_output_get_mute_status());
    // The 3 is not kept: the status becomes 0 whatever the argument might suggest.
    hal_audio_output_mute_on(3);
    EXPECT_EQ(0, hal_audio_output_get_mute_status());
    hal_audio_output_set_mute_status(1);
    EXPECT_EQ(1, hal_audio_output_get_mute_status());
    hal_audio_output_set_volume(7);
    EXPECT_EQ(7, hal_audio_output_get_volume());
    hal_audio_output_set_volume_zero();
    // Setting the volume to zero leaves the stored value at 7.
    EXPECT_EQ(7, hal_audio_output_get_volume());
    hal_audio_output_set_volume_only_value(4);
    EXPECT_EQ(4, hal_audio_output_get_volume());
    EXPECT_EQ(12L, __SetAlsaSpkVolume(12));
    EXPECT_EQ(13L, __SetAlsaDacPCM(13));
    EXPECT_EQ(before, snd::mixer_values("Speaker Playback Volume"));
    EXPECT_EQ(0, count_trace(root_, "alsa control"));
}

// sox reads what the speaker played and finds the tone in it.
TEST_F(HalAudio, SoxMeasuresThePlayedTone)
{
    ASSERT_EQ(1, hal_audio_output_init());
    // 22 blocks are 22528 frames, a little over a second, with about 29.4 frames to one period of
    // the 750 Hz tone.
    std::vector<int16_t> tone(22 * kBlock);
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = (int16_t)std::lround(12000 * std::sin(2 * M_PI * 750.0 * (double)i / 22050.0));
    play(tone);
    hal_audio_output_play_sync();
    SKIP_IF_STARVED(root_, 0);
    // If the command cannot be started the result is an empty string, which fails the comparisons
    // below without a crash.
    auto run = [](const std::string &cmd) {
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        char buf[512];
        while (p && fgets(buf, sizeof buf, p))
            out += buf;
        if (p)
            pclose(p);
        return out;
    };
    std::string file = root_.host(snd::kSpeakerFile);
    EXPECT_EQ("22050\n", run("soxi -r '" + file + "'"));
    EXPECT_EQ("1\n", run("soxi -c '" + file + "'"));
    EXPECT_EQ("16\n", run("soxi -b '" + file + "'"));
    EXPECT_EQ(std::to_string(tone.size()) + "\n", run("soxi -s '" + file + "'"));
    // sox prints its statistics on standard error, so that is joined to the output read from the
    // pipe.
    std::string stat = run("sox '" + file + "' -n stat 2>&1");
    size_t at = stat.find("Rough   frequency:");
    ASSERT_NE(std::string::npos, at) << stat;
    // atof skips the padding after the label and stops at the end of the number. sox gives a rough
    // estimate, so 15 Hz, or 2 percent, is allowed either way.
    double freq = atof(stat.c_str() + at + strlen("Rough   frequency:"));
    EXPECT_NEAR(750.0, freq, 15.0) << stat;
    at = stat.find("Maximum amplitude:");
    ASSERT_NE(std::string::npos, at) << stat;
    // sox scales full range to 1, so a peak of 12000 shows as 12000 / 32768, about 0.366.
    EXPECT_NEAR(12000.0 / 32768.0, atof(stat.c_str() + at + strlen("Maximum amplitude:")), 0.01) << stat;
}

// ------------------------------------------------------------------ microphone

class HalAudioMic : public HalAudio {
protected:
    void SetUp() override
    {
        // The base must come first: it lays the card in the root before the sound file and the
        // scenario are added.
        HalAudio::SetUp();
        source_ = ramp(12 * kBlock);
        // Makes the values odd, from 1 to 12287 * 2 + 1 = 24575. None is zero, so silence cannot
        // be mistaken for a part of the source.
        for (auto &s : source_)
            s = (int16_t)(s * 2 + 1);
        std::string raw(reinterpret_cast<const char *>(source_.data()), source_.size() * 2);
        root_.write_file("/nand1/voice.raw", raw);
        set_scenario("0 mic file=/nand1/voice.raw\n");
    }

    std::vector<int16_t> block()
    {
        std::vector<int16_t> b(kBlock);
        // An EXPECT, because an ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(0, hal_audio_input_get_data(b.data()));
        return b;
    }

    std::vector<int16_t> source_;
};

TEST_F(HalAudioMic, BlocksEqualTheSourceAndArriveInRealTime)
{
    ASSERT_EQ(1, hal_audio_input_init());
    // Puts the capture gain at 127, the setting at which the samples come through unchanged.
    hal_audio_input_mute_off();
    // Read before the capture starts, so the measured time is if anything too long and the check
    // for blocks arriving too early allows for it.
    double t0 = mono_s();
    EXPECT_EQ(0, hal_audio_input_prepare());
    for (int b = 0; b < 8; b++) {
        std::vector<int16_t> got = block();
        // Checked for each block before its contents, as frames lost to a late program would make
        // the comparison meaningless.
        SKIP_IF_STARVED(root_, 0);
        EXPECT_EQ(slice(source_, (size_t)b * kBlock, (size_t)(b + 1) * kBlock), got) << "block " << b;
        // A block is there 46.4 ms after the one before, never sooner (the
        // program wakes once a period, 64 ms, with what has come in).
        EXPECT_GT(mono_s() - t0, (b + 1) * 0.0464 - 0.005) << "block " << b;
    }
    if (mono_s() - t0 > 8 * 0.0464 + 0.25)
        GTEST_SKIP() << "this test program was not scheduled in real time";
}

TEST_F(HalAudioMic, AnOverrunIsRecovered)
{
    ASSERT_EQ(1, hal_audio_input_init());
    hal_audio_input_mute_off();
    hal_audio_input_prepare();
    // At frame 3000 the card overruns: what the program had not read yet is
    // lost, the block being read goes on with what is captured after it.
    snd::inject_fault("overrun at=3000");
    std::vector<int16_t> got;
    for (int b = 0; b < 4; b++)
        got = join(got, block());
    size_t k = 0;   // frames read before the overrun (about 2900 unless this program was slow)
    while (k < got.size() && got[k] == source_[k])
        k++;
    // A larger k would mean frames were read past the overrun. The bound also keeps the expected
    // slice inside the source, which has 12288 frames.
    ASSERT_LE(k, 3000u);
    SKIP_IF_STARVED(root_, 0);
    // With k = 2900, say, the 4096 frames read are source frames 0 to 2899 followed by 3000 to
    // 4195: 100 frames are lost, but the program still gets four full blocks.
    EXPECT_EQ(join(slice(source_, 0, k), slice(source_, 3000, 3000 + got.size() - k)), got) << k;
    EXPECT_EQ(1, count_trace(root_, "alsa xrun", "overrun"));
}

TEST_F(HalAudioMic, MuteIsTheCaptureGain)
{
    ASSERT_EQ(1, hal_audio_input_init());
    hal_audio_input_mute_on();
    hal_audio_input_prepare();
    // The source has no zero sample, so a block of zeros can come only from the gain.
    EXPECT_EQ(std::vector<int16_t>(kBlock, 0), block());
}

TEST_F(HalAudio, MicrophoneVolumeAndMuteSetTheGain)
{
    // Reads the first channel, the one these calls change.
    auto gain = [] { return snd::mixer_values("ADC PCM Capture Volume").at(0); };
    EXPECT_EQ(-1, hal_audio_input_get_mute_status());
    struct Step {
        const char *what;
        std::function<void()> call;
        long gain;
        int status;
    };
    // The steps run in order and build on one another. A volume call changes the gain and leaves
    // the status; "only value" stores 9 while the gain stays 0 from the step before; "status"
    // changes the status alone. Volume 5 gives the full 127, not a share of it.
    const Step steps[] = {
        {"mute on", [] { hal_audio_input_mute_on(); }, 0, 0},
        {"mute off", [] { hal_audio_input_mute_off(); }, 127, 1},
        {"volume 0", [] { hal_audio_input_set_volume(0); }, 0, 1},
        {"volume 5", [] { hal_audio_input_set_volume(5); }, 127, 1},
        {"volume zero", [] { hal_audio_input_set_volume_zero(); }, 0, 1},
        {"only value", [] { hal_audio_input_set_volume_only_value(9); }, 0, 1},
        {"status", [] { hal_audio_input_set_mute_status(0); }, 0, 0},
        {"raw gain", [] { EXPECT_EQ(0L, __SetAlsaADCPCMVolume(70)); }, 70, 0},
    };
    for (auto &s : steps) {
        s.call();
        EXPECT_EQ(s.gain, gain()) << s.what;
        EXPECT_EQ(s.status, hal_audio_input_get_mute_status()) << s.what;
    }
    // The 9 comes from the "only value" step; the status and raw gain calls after it do not touch
    // the stored volume.
    EXPECT_EQ(9, hal_audio_input_get_volume());
    // Only the first channel is set.
    EXPECT_EQ(127L, snd::mixer_values("ADC PCM Capture Volume").at(1));
    EXPECT_EQ(0, hal_audio_set_configuration(4));
    EXPECT_EQ(0, hal_audio_set_acl());
    // These two hand back their argument, whereas __SetAlsaADCPCMVolume gives 0 after setting the
    // gain.
    EXPECT_EQ(9L, __SetAlsaCaptureVolume(9));
    EXPECT_EQ(20L, __SetAlsaMicBoostControl(20));
}

// ------------------------------------------------------------------ tccvol

TEST_F(HalAudio, TccvolIsClampedToItsRange)
{
    EXPECT_EQ(18, volume_control_get_numid());
    // Values outside 0 to 100 are moved to the nearer end. The 55 stands between the clamped
    // values and the exact ends, so the last two rows cannot pass on a value left from before.
    const std::pair<int, long> cases[] = {{150, 100}, {-3, 0}, {55, 55}, {100, 100}, {0, 0}};
    for (auto &[value, stored] : cases) {
        // A clamped value still counts as success: 150 returns 0 just as 55 does.
        EXPECT_EQ(0, hal_audio_mix_control_volume(value)) << value;
        // Both channels receive the value, unlike the microphone gain.
        EXPECT_EQ(std::vector<long>(2, stored), snd::mixer_values("tccvol")) << value;
    }
}

class HalAudioNoTccvol : public HalAudio {
protected:
    // The base SetUp passes this line to the card's configuration, which hides the one control
    // from programs that open the default device.
    std::string config_extra() override { return "ctl.!default { type tcc hide [ \"tccvol\" ] }\n"; }
};

TEST_F(HalAudioNoTccvol, TheCallFails)
{
    EXPECT_EQ(-1, volume_control_get_numid());
    EXPECT_EQ(-1, hal_audio_mix_control_volume(50));
    // The simulator's own view still shows the hidden control, and its 100 on both channels proves
    // that the failed call wrote nothing.
    EXPECT_EQ(std::vector<long>(2, 100), snd::mixer_values("tccvol"));
    // The microphone gain is still there.
    EXPECT_EQ(0L, __SetAlsaADCPCMVolume(12));
}

}  // namespace
