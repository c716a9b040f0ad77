// The microphone's capture stream, shared by every variant of the
// microphone module: the stream opened with its hardware and software
// parameters, and the read of one block of frames.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>

struct AlsaCaptureFormat {
    snd_pcm_format_t format;
    unsigned channels;
    unsigned rate;
    snd_pcm_uframes_t block_frames;   // the frames of one read (and the wake-up threshold)
};

// Opens the capture stream on the device with the format (interleaved
// memory-mapped access, 64 ms periods, a 256 ms buffer, started by the
// first frame).  A failed step prints its name, closes the stream again and
// gives null.
snd_pcm_t *alsa_capture_open(const char *device, const AlsaCaptureFormat &format);

// Reads one block of frames of frame_bytes bytes into buf.  A short read
// keeps its frames and the rest is read after one wait of at most a second;
// an overrun, a stream not prepared or a suspended one is prepared again
// (at most 1000 tries, 1 ms apart) and the read goes on.  A read error is
// printed with the module's name when one is given.  0 when the whole block
// was read, -1 otherwise.
int alsa_capture_read_block(snd_pcm_t *pcm, void *buf, snd_pcm_uframes_t frames, size_t frame_bytes,
                            const char *error_module);
