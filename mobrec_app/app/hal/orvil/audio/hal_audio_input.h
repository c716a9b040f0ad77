// hal_audio_input.h - the microphone: one capture stream on "plug:tcc"
// (S16_LE, mono, 22050 Hz, memory-mapped interleaved), read in blocks of
// 1024 frames (2048 bytes), and its gain on the mixer element "ADC PCM" of
// the card "default" (the microphone is muted through that gain).
//
// Use: hal_audio_input_init() once, hal_audio_input_prepare(), then
// hal_audio_input_get_data() in a loop from one thread; each call returns a
// whole block about 46.4 ms after the previous one.
#pragma once

// 1 when the stream is open and set up, 0 after printing the failing step.
int hal_audio_input_init(void);
// Prepares and starts the capture stream; 0.
int hal_audio_input_prepare(void);
// Reads one block (1024 frames, 2048 bytes) into buf: 0 when the block is
// whole, -1 otherwise.  An overrun is recovered and reading goes on.
int hal_audio_input_get_data(void *buf);
// Closes the capture stream; 0.
int hal_audio_input_handle_close(void);
// Closes the capture stream when open; 1.
int hal_audio_input_deinit(void);

// Sets the capture volume of the first channel of "ADC PCM": 0 or a
// negative error (printed).
long __SetAlsaADCPCMVolume(long volume);

// Mute status: -1 at start, 1 on, 0 muted.
int hal_audio_input_mute_off(void);          // gain 127, status 1
int hal_audio_input_mute_on(void);           // gain 0, status 0
int hal_audio_input_set_volume(int volume);  // gain 127 for any non-zero volume, else 0; stores it
int hal_audio_input_set_volume_zero(void);   // gain 0
int hal_audio_input_set_volume_only_value(int volume);
int hal_audio_input_get_volume(void);
int hal_audio_input_get_mute_status(void);
void hal_audio_input_set_mute_status(int status);

// Not used by the recorder's board: they do nothing.
int hal_audio_set_configuration(int index = 0);
int hal_audio_set_acl(void);
long __SetAlsaCaptureVolume(long volume);
long __SetAlsaMicBoostControl(long gain);
