// The microphone: one capture stream on "plug:tcc", read by one thread
// (the audio capture loop), and the capture gain "ADC PCM".  The microphone
// is muted by setting that gain to 0.
#include "board.h"
#include "hal_audio_input.h"
#include "alsa_capture.h"

#include <alsa/asoundlib.h>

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

// Whoever swaps the handle out of here closes it, so two closing calls cannot close the same
// stream twice.
std::atomic<snd_pcm_t *> g_pcm{nullptr};
std::atomic<int> g_mute_status{-1};
std::atomic<int> g_volume{0};

}  // namespace

int hal_audio_input_init(void)
{
    snd_pcm_t *pcm = alsa_capture_open(kDevice, {SND_PCM_FORMAT_S16_LE, 1, kRate, kBlockFrames});
    if (!pcm)
        return 0;
    snd_pcm_t *old = g_pcm.exchange(pcm);
    if (old)
        snd_pcm_close(old);
    return 1;
}

// Results are ignored here; a stream that is not ready shows up as an error in the next read,
// which prepares it again.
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
    return alsa_capture_read_block(g_pcm, buf, kBlockFrames, sizeof(int16_t), nullptr);
}

int hal_audio_input_handle_close(void)
{
    // The handle is taken out before closing, so later reads return -1. A read already running
    // works on its own copy, so the capture loop must have stopped first.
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

// Opens, loads and closes a mixer for every call, so no mixer state is shared between threads. The
// volume is in the element's raw units; the range is fetched only for the log line.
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
        // The lookup gives no error code of its own, so a missing element is reported as "no such
        // entry".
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

// The status records the request: it becomes 1 whatever the mixer call returned. The stored volume
// is untouched.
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

// The gain is a switch: 1 and 80 both give 127. The number itself is only kept for
// hal_audio_input_get_volume, and the mute status does not change.
int hal_audio_input_set_volume(int volume)
{
    __SetAlsaADCPCMVolume(volume ? kGainOn : 0);
    g_volume = volume;
    return 0;
}

// Silences the microphone but keeps the stored volume and the mute status, so both still tell the
// earlier setting.
int hal_audio_input_set_volume_zero(void)
{
    __SetAlsaADCPCMVolume(0);
    return 0;
}

// Updates the stored number without touching the mixer.
int hal_audio_input_set_volume_only_value(int volume)
{
    g_volume = volume;
    return 0;
}

int hal_audio_input_get_volume(void) { return g_volume; }

int hal_audio_input_get_mute_status(void) { return g_mute_status; }

// Changes only the flag; the gain stays as it was.
void hal_audio_input_set_mute_status(int status) { g_mute_status = status; }

int hal_audio_set_configuration(int) { return 0; }

int hal_audio_set_acl(void) { return 0; }

long __SetAlsaCaptureVolume(long volume) { return volume; }

long __SetAlsaMicBoostControl(long gain) { return gain; }
