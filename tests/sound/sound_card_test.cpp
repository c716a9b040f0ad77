#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "board_testing.h"
#include "sim.h"
#include "sound.h"

namespace snd = board::sim::sound;

namespace {

double mono_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class SoundCard : public ::testing::Test {
protected:
    void SetUp() override { snd::lay_sound(root_.dir()); }
    board::testing::ScratchRoot root_;
};

TEST_F(SoundCard, Probe)
{
    snd_pcm_t *pcm;
    ASSERT_EQ(0, snd_pcm_open(&pcm, "plug:tcc", SND_PCM_STREAM_PLAYBACK, 0));
    ASSERT_EQ(0, snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_MMAP_INTERLEAVED, 1, 22050, 1, 256000));
    std::vector<int16_t> s(22050);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (int16_t)(10000 * sin(2 * M_PI * 440 * i / 22050.0));
    double t0 = mono_s();
    snd_pcm_sframes_t n = snd_pcm_mmap_writei(pcm, s.data(), s.size());
    EXPECT_EQ((snd_pcm_sframes_t)s.size(), n);
    double t1 = mono_s();
    EXPECT_EQ(0, snd_pcm_drain(pcm));
    double t2 = mono_s();
    printf("write %.3f drain %.3f\n", t1 - t0, t2 - t0);
    snd_pcm_close(pcm);
    auto got = snd::speaker_samples();
    EXPECT_EQ(s, got);
}

}  // namespace
