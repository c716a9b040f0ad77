#include "alsa_capture.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "board.h"

namespace {

constexpr int kPrepareTries = 1000;   // every 1 ms after an overrun

}  // namespace

snd_pcm_t *alsa_capture_open(const char *device, const AlsaCaptureFormat &format)
{
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, device, SND_PCM_STREAM_CAPTURE, 0) < 0) {
        printf("%s\n", "input audio open error");
        return nullptr;
    }
    auto give_up = [&](const char *step) -> snd_pcm_t * {
        printf("%s\n", step);
        snd_pcm_close(pcm);
        return nullptr;
    };
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned period_time = 64000, buffer_time = 256000;
    int dir = 0;
    if (snd_pcm_hw_params_any(pcm, hw) < 0)
        return give_up("input no configurations available");
    if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0)
        return give_up("Access type not available for input");
    if (snd_pcm_hw_params_set_format(pcm, hw, format.format) < 0)
        return give_up("Sample format not available for input");
    if (snd_pcm_hw_params_set_channels(pcm, hw, format.channels) < 0)
        return give_up("Channels count not available for input");
    if (snd_pcm_hw_params_set_rate(pcm, hw, format.rate, 0) < 0)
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
    snd_pcm_sw_params_set_avail_min(pcm, sw, format.block_frames);
    if (snd_pcm_sw_params_set_start_threshold(pcm, sw, 1) < 0)
        return give_up("Start input threshold not available");
    if (snd_pcm_sw_params_set_stop_threshold(pcm, sw, 256000) < 0)
        return give_up("Stop input threshold not available");
    if (snd_pcm_sw_params(pcm, sw) < 0)
        return give_up("unable to install input sw params");
    return pcm;
}

int alsa_capture_read_block(snd_pcm_t *pcm, void *buf, snd_pcm_uframes_t frames, size_t frame_bytes,
                            const char *error_module)
{
    if (!pcm || !buf)
        return -1;
    uint8_t *at = static_cast<uint8_t *>(buf);
    snd_pcm_uframes_t left = frames;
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
            if (error_module)
                printf("[%s:%d]read error: %s. cnt=%d\n", error_module, __LINE__, snd_strerror((int)r), (int)r);
            if (r != -EPIPE && r != -EBADFD && r != -ESTRPIPE)
                break;
            // Overrun or bad state: prepare again and read on.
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
