// hal_audio_output.h - the speaker: one playback stream on "plug:tcc"
// (S16_LE, mono, 22050 Hz, memory-mapped interleaved), written in blocks of
// 1024 frames (2048 bytes).  Volume and mute are stored values only.
#pragma once

// 1 when the stream is open and set up, 0 on any failure.
int hal_audio_output_init(void);
// Closes the stream when open; 1.
int hal_audio_output_deinit(void);
// Plays size / 2048 whole blocks (a shorter remainder is not played); 0.
int hal_audio_output_play_data(const void *pcm, int size);
// Waits until everything written has been played (when open).
void hal_audio_output_play_sync(void);
// Drops what is still pending (when open).
void hal_audio_output_play_stop(void);
// The block size in bytes (2048).
int hal_audio_output_get_oneframe_size(void);

// Stored values: none of these changes the sound level.
int hal_audio_output_set_volume(int volume);
int hal_audio_output_set_volume_only_value(int volume);
int hal_audio_output_set_volume_zero(void);
int hal_audio_output_get_volume(void);
// Mute status: -1 at start, 1 sound on, 0 muted.  The volume argument
// some callers pass is not used.
int hal_audio_output_mute_on(int volume = 0);
int hal_audio_output_mute_off(int volume = 0);
int hal_audio_output_get_mute_status(void);
void hal_audio_output_set_mute_status(int status);

// The codec's speaker and DAC levels are not driven: both return their argument.
long __SetAlsaSpkVolume(long volume);
long __SetAlsaDacPCM(long volume);
