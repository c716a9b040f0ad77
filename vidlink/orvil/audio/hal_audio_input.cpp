// The bring-up tool's microphone module: the codec's mixer through amixer
// commands on card 0, the capture format chosen by copying its ALSA
// configuration file into place, and one capture stream on "plug:tcc"
// read in blocks of 1024 frames.
//
// Mixer and copy commands go through the board's command interpreter with
// their status ignored.
#include "hal_audio_input.h"
#include "alsa_capture.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "board.h"

namespace {

constexpr const char *kModule = "orvil/audio/hal_audio_input";
constexpr const char *kDevice = "plug:tcc";
constexpr const char *kConfDir = "/nand1/alsa_conf";
constexpr const char *kAlsaConf = "/usr/share/alsa/alsa.conf";
constexpr snd_pcm_uframes_t kBlockFrames = 1024;
constexpr int kBoostDb = 20;

std::atomic<int> SAMPLING_RATE{8000};
std::atomic<int> NUM_CHANNELS{1};
std::atomic<int> PCM_FORMAT{2};        // 1 unsigned 8-bit, 2 signed 16-bit little-endian
std::atomic<int> BIT_PER_SAMPLE{2};    // bytes per sample

std::atomic<snd_pcm_t *> g_pcm{nullptr};
std::atomic<int> g_mute_status{-1};
std::atomic<int> g_volume{0};

const int kVolumeSteps[] = {0, 2, 5, 7, 9, 11, 13, 15, 25, 31};
const int kAdcPcm[] = {0, 70, 75, 80, 85, 90, 95, 100, 115, 127};
constexpr int kDefaultStep = 5;

struct Config {
    const char *name;
    int rate, format;
};
const Config kConfigs[] = {
    {"alsa_8000HZ_1CH_8BITS_PCM", 8000, 1},   {"alsa_8000HZ_1CH_16BITS_PCM", 8000, 2},
    {"alsa_16000HZ_1CH_8BITS_PCM", 16000, 1}, {"alsa_16000HZ_1CH_16BITS_PCM", 16000, 2},
    {"alsa_22050HZ_1CH_16BITS_PCM", 22050, 2}, {"alsa_44100HZ_1CH_16BITS_PCM", 44100, 2},
};

void run(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void run(const char *fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    board_system(line);
}

}  // namespace

int hal_audio_capture_channels(void) { return NUM_CHANNELS; }
int hal_audio_capture_bytes_per_sample(void) { return BIT_PER_SAMPLE; }
int hal_audio_capture_rate(void) { return SAMPLING_RATE; }

long __SetAlsaCaptureVolume(long volume)
{
    run("amixer -c 0 sset 'MIC1',0 %ld on", volume);
    run("amixer -c 0 sset 'MIC2',0 %ld on", volume);
    printf(">>>>> [%s:%d] SetAlsaCaptureVolume(%ld), min:0, max:31\n", kModule, __LINE__, volume);
    return 0;
}

long __SetAlsaADCPCMVolume(long volume)
{
    int value = kAdcPcm[kDefaultStep];
    for (size_t i = 0; i < sizeof kVolumeSteps / sizeof kVolumeSteps[0]; i++)
        if (kVolumeSteps[i] == volume)
            value = kAdcPcm[i];
    run("amixer -c 0 sset 'ADC PCM',0 %d,%d", value, value);
    return 0;
}

long __SetAlsaMicBoostControl(long gain)
{
    char text[64];
    if (gain != 0) {
        run("amixer -c 0 sset \"MIC1 Boost\",0 +%lddb +%lddb", gain, gain);
        run("amixer -c 0 sset \"MIC2 Boost\",0 +%lddb +%lddb", gain, gain);
        snprintf(text, sizeof text, "+%lddb %lddb", gain, gain);
    } else {
        run("amixer -c 0 sset \"MIC1 Boost\",0 Bypass Bypass");
        run("amixer -c 0 sset \"MIC2 Boost\",0 Bypass Bypass");
        snprintf(text, sizeof text, "Bypass Bypass");
    }
    printf(">>>>> [%s:%d] __SetAlsaMicBoostControl : %s\n", kModule, __LINE__, text);
    return 0;
}

int hal_audio_set_acl(void)
{
    run("amixer -c 0 sset \"ALC Function\",0 Off");
    run("amixer -c 0 sset \"Noise Gate\",0 on");
    char line[] = "amixer -c 0 sset \"Noise Gate Threshold\",0 15 on";
    return board_system(line);
}

int hal_audio_set_configuration(int index)
{
    if (index >= 0 && index < (int)(sizeof kConfigs / sizeof kConfigs[0])) {
        const Config &c = kConfigs[index];
        SAMPLING_RATE = c.rate;
        NUM_CHANNELS = 1;
        PCM_FORMAT = c.format;
        BIT_PER_SAMPLE = c.format;
        printf("[%s:%s] %s\n", kModule, __func__, c.name);
        run("/bin/cp %s/%s.conf %s", kConfDir, c.name, kAlsaConf);
    } else {
        printf("[%s:%s] Default:alsa_8000HZ_1CH_16BITS_PCM\n", kModule, __func__);
        run("/bin/cp %s/alsa_8000HZ_1CH_16BITS_PCM.conf %s", kConfDir, kAlsaConf);
    }
    run("%s/audio_ctrl %d", kConfDir, 100);
    return 0;
}

int hal_audio_input_init(void)
{
    snd_pcm_t *pcm = alsa_capture_open(kDevice, {PCM_FORMAT == 1 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE, (unsigned)NUM_CHANNELS.load(),
                                                        (unsigned)SAMPLING_RATE.load(), kBlockFrames});
    if (!pcm)
        return 0;
    snd_pcm_t *old = g_pcm.exchange(pcm);
    if (old)
        snd_pcm_close(old);
    return 1;
}

int hal_audio_input_prepare(void)
{
    snd_pcm_t *pcm = g_pcm;
    if (pcm) {
        snd_pcm_prepare(pcm);
        snd_pcm_start(pcm);
    }
    return 0;
}

int hal_audio_input_get_data(void *buf)
{
    return alsa_capture_read_block(g_pcm, buf, kBlockFrames, (size_t)NUM_CHANNELS * (size_t)BIT_PER_SAMPLE, kModule);
}

int hal_audio_input_handle_close(void)
{
    snd_pcm_t *pcm = g_pcm.exchange(nullptr);
    if (pcm)
        snd_pcm_close(pcm);
    return 0;
}

int hal_audio_input_deinit(void)
{
    hal_audio_input_handle_close();
    return 1;
}

int hal_audio_input_is_open(void) { return g_pcm.load() != nullptr; }

int hal_audio_input_mute_off(void)
{
    __SetAlsaCaptureVolume(g_volume);
    __SetAlsaMicBoostControl(kBoostDb);
    __SetAlsaADCPCMVolume(g_volume);
    g_mute_status = 1;
    return 0;
}

int hal_audio_input_mute_on(void)
{
    __SetAlsaCaptureVolume(0);
    __SetAlsaMicBoostControl(0);
    __SetAlsaADCPCMVolume(0);
    g_mute_status = 0;
    return 0;
}

int hal_audio_input_set_volume(int volume)
{
    __SetAlsaCaptureVolume(volume);
    __SetAlsaMicBoostControl(kBoostDb);
    __SetAlsaADCPCMVolume(volume);
    g_volume = volume;
    return 0;
}

int hal_audio_input_set_volume_zero(void)
{
    __SetAlsaCaptureVolume(0);
    __SetAlsaMicBoostControl(0);
    __SetAlsaADCPCMVolume(0);
    return 0;
}

int hal_audio_input_set_volume_only_value(int volume)
{
    g_volume = volume;
    return 0;
}

int hal_audio_input_get_volume(void) { return g_volume; }
int hal_audio_input_get_mute_status(void) { return g_mute_status; }
void hal_audio_input_set_mute_status(int status) { g_mute_status = status; }
