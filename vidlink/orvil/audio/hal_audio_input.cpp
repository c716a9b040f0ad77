// The bring-up tool's microphone module: the codec's mixer through amixer
// commands on card 0, the capture format chosen by copying its ALSA
// configuration file into place, and one capture stream on "plug:tcc"
// read in blocks of 1024 frames.
//
// Mixer and copy commands go through the board's command interpreter with
// their status ignored.
#include "hal_audio_input.h"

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
constexpr int kPrepareTries = 1000;   // every 1 ms after an overrun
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

int fail(const char *step)
{
    printf("%s\n", step);
    return 0;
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
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, kDevice, SND_PCM_STREAM_CAPTURE, 0) < 0)
        return fail("input audio open error");
    auto give_up = [&](const char *step) {
        snd_pcm_close(pcm);
        return fail(step);
    };
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned period_time = 64000, buffer_time = 256000;
    int dir = 0;
    snd_pcm_format_t format = PCM_FORMAT == 1 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
    if (snd_pcm_hw_params_any(pcm, hw) < 0)
        return give_up("input no configurations available");
    if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0)
        return give_up("Access type not available for input");
    if (snd_pcm_hw_params_set_format(pcm, hw, format) < 0)
        return give_up("Sample format not available for input");
    if (snd_pcm_hw_params_set_channels(pcm, hw, (unsigned)NUM_CHANNELS) < 0)
        return give_up("Channels count not available for input");
    if (snd_pcm_hw_params_set_rate(pcm, hw, (unsigned)SAMPLING_RATE, 0) < 0)
        return give_up("Rate not available for input");
    if (snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_time, &dir) < 0)
        return give_up("Period size not available for input");
    if (snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, &dir) < 0)
        return give_up("Buffer size not available for input");
    if (snd_pcm_hw_params(pcm, hw) < 0)
        return give_up("Unable to install input hw params for input");

    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm, sw);
    snd_pcm_sw_params_set_avail_min(pcm, sw, kBlockFrames);
    if (snd_pcm_sw_params_set_start_threshold(pcm, sw, 1) < 0)
        return give_up("Start input threshold not available");
    if (snd_pcm_sw_params_set_stop_threshold(pcm, sw, 256000) < 0)
        return give_up("Stop input threshold not available");
    if (snd_pcm_sw_params(pcm, sw) < 0)
        return give_up("unable to install input sw params");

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
    snd_pcm_t *pcm = g_pcm;
    if (!pcm || !buf)
        return -1;
    const size_t frame_bytes = (size_t)NUM_CHANNELS * (size_t)BIT_PER_SAMPLE;
    uint8_t *at = static_cast<uint8_t *>(buf);
    snd_pcm_uframes_t left = kBlockFrames;
    bool waited = false;
    while (left > 0) {
        snd_pcm_sframes_t r = snd_pcm_mmap_readi(pcm, at, left);
        if (r == -EAGAIN || (r >= 0 && (snd_pcm_uframes_t)r < left)) {
            // A short read keeps its frames: the next read goes after them.
            if (r > 0) {
                at += (size_t)r * frame_bytes;
                left -= (snd_pcm_uframes_t)r;
            }
            if (waited)
                break;
            waited = true;
            snd_pcm_wait(pcm, 1000);
            continue;
        }
        if (r < 0) {
            printf("[%s:%d]read error: %s. cnt=%d\n", kModule, __LINE__, snd_strerror((int)r), (int)r);
            if (r != -EPIPE && r != -EBADFD && r != -ESTRPIPE)
                break;
            // Overrun or bad state: prepare again (at most 1000 tries, 1 ms apart).
            int err, tries = 0;
            while ((err = snd_pcm_prepare(pcm)) < 0 && ++tries < kPrepareTries)
                board_usleep(1000);
            if (err < 0)
                break;
            continue;
        }
        at += (size_t)r * frame_bytes;
        left -= (snd_pcm_uframes_t)r;
    }
    return left == 0 ? 0 : -1;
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
