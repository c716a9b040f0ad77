// The speaker output: one playback stream on "plug:tcc", opened once at
// start-up and left open; idle after the initial drop, restarted by the
// first block of every sound.  Blocks from several threads (alert sounds,
// playback audio) are serialised by the output lock.
#include "board.h"
#include "hal_audio_output.h"

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace {

constexpr const char *kDevice = "plug:tcc";
constexpr unsigned kRate = 22050;
constexpr snd_pcm_uframes_t kBlockFrames = 1024;
constexpr int kBlockBytes = 2048;
constexpr int kResumeTries = 10;   // every 100 ms while the card answers "try again"

std::mutex g_lock;                 // serialises block writes
snd_pcm_t *g_pcm = nullptr;        // under g_lock (set once at start-up)
std::atomic<int> g_mute_status{-1};
std::atomic<int> g_volume{0};

void drop_message(int err)
{
    printf("write error: drop...  why:%s ........................................\n", snd_strerror(err));
}

int set_up(snd_pcm_t *pcm)
{
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned buffer_time = 256000, period_time = 64000;
    int dir = 0;
    if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, 1) < 0 || snd_pcm_hw_params_set_rate(pcm, hw, kRate, 0) < 0 ||
        snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, &dir) < 0 ||
        snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_time, &dir) < 0)
        return -1;
    snd_pcm_uframes_t buffer_size = 0, period_size = 0;
    snd_pcm_hw_params_get_buffer_size(hw, &buffer_size);
    snd_pcm_hw_params_get_period_size(hw, &period_size, &dir);
    if (buffer_size == 0)
        buffer_size = 8192;
    if (period_size == 0)
        period_size = 2048;
    if (snd_pcm_hw_params(pcm, hw) < 0)
        return -1;

    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(pcm, sw) < 0 || snd_pcm_sw_params_set_avail_min(pcm, sw, period_size) < 0 ||
        snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer_size) < 0 ||
        snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer_size) < 0 || snd_pcm_sw_params(pcm, sw) < 0)
        return -1;
    // Idle until the first write.
    return snd_pcm_drop(pcm) < 0 ? -1 : 0;
}

// Writes one block of 1024 frames; gives up on (the rest of) the block on
// an error.
void write_block(const int16_t *frames)
{
    std::unique_lock<std::mutex> lock(g_lock);
    snd_pcm_t *pcm = g_pcm;
    if (!pcm)
        return;
    // The stream is idle before the first sound; after a sound it has run
    // dry (its stop threshold is the whole buffer).  Both restart here, so
    // that no sound loses its first block.
    snd_pcm_state_t state = snd_pcm_state(pcm);
    if (state == SND_PCM_STATE_SETUP || state == SND_PCM_STATE_XRUN) {
        snd_pcm_prepare(pcm);
        snd_pcm_start(pcm);   // with nothing queued it starts at the threshold
    }
    snd_pcm_uframes_t left = kBlockFrames;
    bool waited = false;
    while (left > 0) {
        snd_pcm_sframes_t r = snd_pcm_mmap_writei(pcm, frames, left);
        if (r == -EAGAIN || (r >= 0 && (snd_pcm_uframes_t)r < left)) {
            // Go on at the frame actually written: nothing twice, nothing lost.
            if (r > 0) {
                frames += r;
                left -= (snd_pcm_uframes_t)r;
            }
            if (waited)
                break;
            waited = true;
            snd_pcm_wait(pcm, 1000);
            continue;
        }
        if (r == -EPIPE) {
            // Underrun in the middle of the block: the rest of it is dropped.
            int err = snd_pcm_prepare(pcm);
            if (err < 0)
                drop_message(err);
            break;
        }
        if (r == -ESTRPIPE) {
            int err;
            for (int tries = 0; (err = snd_pcm_resume(pcm)) == -EAGAIN && tries < kResumeTries; tries++) {
                // Other writers may go on meanwhile: the lock is not held while waiting.
                lock.unlock();
                board_usleep(100000);
                lock.lock();
                if (g_pcm != pcm)
                    return;
            }
            if (err < 0) {
                err = snd_pcm_prepare(pcm);
                if (err < 0)
                    drop_message(err);
            }
            break;
        }
        if (r < 0) {
            drop_message((int)r);
            break;
        }
        frames += r;
        left -= (snd_pcm_uframes_t)r;
    }
}

}  // namespace

int hal_audio_output_init(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_pcm)
        return 1;
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, kDevice, SND_PCM_STREAM_PLAYBACK, 0) < 0)
        return 0;
    if (set_up(pcm) < 0) {
        snd_pcm_close(pcm);
        return 0;
    }
    g_pcm = pcm;
    return 1;
}

int hal_audio_output_deinit(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_pcm) {
        snd_pcm_close(g_pcm);
        g_pcm = nullptr;
    }
    return 1;
}

int hal_audio_output_play_data(const void *pcm, int size)
{
    const int16_t *p = static_cast<const int16_t *>(pcm);
    if (!p || size <= 0)
        return 0;
    for (int i = 0; i < size / kBlockBytes; i++)
        write_block(p + (size_t)i * kBlockFrames);
    return 0;
}

void hal_audio_output_play_sync(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_pcm)
        snd_pcm_drain(g_pcm);
}

void hal_audio_output_play_stop(void)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_pcm)
        snd_pcm_drop(g_pcm);
}

int hal_audio_output_get_oneframe_size(void) { return kBlockBytes; }

int hal_audio_output_set_volume(int volume)
{
    g_volume = volume;
    return 0;
}

int hal_audio_output_set_volume_only_value(int volume)
{
    g_volume = volume;
    return 0;
}

int hal_audio_output_set_volume_zero(void) { return 0; }

int hal_audio_output_get_volume(void) { return g_volume; }

int hal_audio_output_mute_on(int)
{
    g_mute_status = 0;
    return 0;
}

int hal_audio_output_mute_off(int)
{
    g_mute_status = 1;
    return 0;
}

int hal_audio_output_get_mute_status(void) { return g_mute_status; }

void hal_audio_output_set_mute_status(int status) { g_mute_status = status; }

long __SetAlsaSpkVolume(long volume) { return volume; }

long __SetAlsaDacPCM(long volume) { return volume; }
