// The microphone: one capture stream on "plug:tcc", read by one thread
// (the audio capture loop), and the capture gain "ADC PCM".  The microphone
// is muted by setting that gain to 0.
#include "board.h"
#include "hal_audio_input.h"

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

constexpr const char *kDevice = "plug:tcc";
constexpr const char *kCard = "default";
constexpr const char *kModule = "hal/orvil/audio/hal_audio_input";
constexpr const char *kGainElement = "ADC PCM";
constexpr unsigned kRate = 22050;
constexpr snd_pcm_uframes_t kBlockFrames = 1024;
constexpr long kGainOn = 127;
constexpr int kPrepareTries = 1000;   // every 1 ms after an overrun

std::atomic<snd_pcm_t *> g_pcm{nullptr};
std::atomic<int> g_mute_status{-1};
std::atomic<int> g_volume{0};

int fail(const char *step)
{
    printf("%s\n", step);
    return 0;
}

}  // namespace

int hal_audio_input_init(void)
{
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, kDevice, SND_PCM_STREAM_CAPTURE, 0) < 0)
        return fail("input audio open error");
    // A failed step closes the stream again.
    auto give_up = [&](const char *step) {
        snd_pcm_close(pcm);
        return fail(step);
    };
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned period_time = 64000, buffer_time = 256000;
    int dir = 0;
    if (snd_pcm_hw_params_any(pcm, hw) < 0)
        return give_up("input no configurations available");
    if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0)
        return give_up("Access type not available for input");
    if (snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0)
        return give_up("Sample format not available for input");
    if (snd_pcm_hw_params_set_channels(pcm, hw, 1) < 0)
        return give_up("Channels count not available for input");
    if (snd_pcm_hw_params_set_rate(pcm, hw, kRate, 0) < 0)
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
    int16_t *at = static_cast<int16_t *>(buf);
    snd_pcm_uframes_t left = kBlockFrames;
    bool waited = false;
    while (left > 0) {
        snd_pcm_sframes_t r = snd_pcm_mmap_readi(pcm, at, left);
        if (r == -EAGAIN || (r >= 0 && (snd_pcm_uframes_t)r < left)) {
            // Keep what was read: go on at the frame after it.
            if (r > 0) {
                at += r;
                left -= (snd_pcm_uframes_t)r;
            }
            if (waited)
                break;
            waited = true;
            snd_pcm_wait(pcm, 1000);
            continue;
        }
        if (r == -EBADFD || r == -EPIPE) {
            // Overrun (or not prepared): prepare again and read on.
            int err, tries = 0;
            while ((err = snd_pcm_prepare(pcm)) < 0 && ++tries < kPrepareTries)
                board_usleep(1000);
            if (err < 0)
                break;
            continue;
        }
        if (r < 0)
            break;
        at += r;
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

long __SetAlsaADCPCMVolume(long volume)
{
    snd_mixer_t *mixer = nullptr;
    int err = snd_mixer_open(&mixer, 0);
    if (err < 0) {
        printf(" snd_mixer_open Fail : %s\n", snd_strerror(err));
        return err;
    }
    if ((err = snd_mixer_attach(mixer, kCard)) < 0) {
        printf(" snd_mixer_attach Fail : %s\n", snd_strerror(err));
        snd_mixer_close(mixer);
        return err;
    }
    if ((err = snd_mixer_selem_register(mixer, nullptr, nullptr)) < 0 || (err = snd_mixer_load(mixer)) < 0) {
        printf(" snd_mixer_load Fail : %s\n", snd_strerror(err));
        snd_mixer_close(mixer);
        return err;
    }
    snd_mixer_selem_id_t *sid;
    snd_mixer_selem_id_alloca(&sid);
    snd_mixer_selem_id_set_index(sid, 0);
    snd_mixer_selem_id_set_name(sid, kGainElement);
    snd_mixer_elem_t *elem = snd_mixer_find_selem(mixer, sid);
    if (!elem) {
        printf(" snd_mixer_find_selem Fail : %s\n", kGainElement);
        snd_mixer_close(mixer);
        return -ENOENT;
    }
    long min = 0, max = 0;
    snd_mixer_selem_get_capture_volume_range(elem, &min, &max);
    err = snd_mixer_selem_set_capture_volume(elem, SND_MIXER_SCHN_FRONT_LEFT, volume);
    printf(">>>>> [%s:%d] devname:%s, SetAlsaADCPCMVolume(%ld), min:%ld, max:%ld\n", kModule, __LINE__,
           kGainElement, volume, min, max);
    snd_mixer_close(mixer);
    return err < 0 ? err : 0;
}

int hal_audio_input_mute_off(void)
{
    __SetAlsaADCPCMVolume(kGainOn);
    g_mute_status = 1;
    return 0;
}

int hal_audio_input_mute_on(void)
{
    __SetAlsaADCPCMVolume(0);
    g_mute_status = 0;
    return 0;
}

int hal_audio_input_set_volume(int volume)
{
    __SetAlsaADCPCMVolume(volume ? kGainOn : 0);
    g_volume = volume;
    return 0;
}

int hal_audio_input_set_volume_zero(void)
{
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

int hal_audio_set_configuration(int) { return 0; }

int hal_audio_set_acl(void) { return 0; }

long __SetAlsaCaptureVolume(long volume) { return volume; }

long __SetAlsaMicBoostControl(long gain) { return gain; }
