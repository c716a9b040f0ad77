// sound.h - the simulated board's sound card, as tests and other device
// models see it.
//
// Files under the board root (board paths):
//   /usr/share/alsa/alsa.conf   the ALSA configuration of the board: the
//                               system's own alsa.conf, then PCM "tcc" (the
//                               card's I/O plugin), pcm "default" (plug:tcc)
//                               and ctl "default" (the card's controls).
//                               Board programs use it through
//                               ALSA_CONFIG_PATH, set at program start when
//                               BOARD_ROOT is set (never otherwise: the host's
//                               own sound card is never touched).
//   /sim/sound/speaker.wav      everything the card played, appended as it
//                               is played (WAV, 22050 Hz, mono, S16_LE; its
//                               header is kept up to date, so sox and aplay
//                               read it at any time).
//   /sim/sound/mixer            the control values ("NAME=V1,V2" lines).
//   /sim/sound/faults           faults to inject, one a line, each taken once
//                               by the first stream it applies to; FRAMES
//                               count the frames the stream has transferred
//                               since it was last prepared (default 0: at once):
//       underrun [at=FRAMES]    playback: when FRAMES frames were written the
//                               device has played everything queued and
//                               reports an underrun (a write is cut there).
//       overrun [at=FRAMES]     capture: when FRAMES frames were captured the
//                               device reports an overrun; what the program
//                               had not read yet is lost.
//       suspend [stream=playback|capture] [at=FRAMES]
//                               the stream is suspended (a write is cut
//                               there); it resumes at the first resume, with
//                               what it held.
//
// Scenario events read by the card (board time in seconds):
//   T mic tone [freq=HZ] [amp=A]   the microphone hears a sine tone (default
//                                  1000 Hz, amplitude 0.5 of full scale)
//   T mic file=PATH [loop=1]       ... the samples of a board file (raw
//                                  S16_LE mono 22050 Hz, or a WAV file of
//                                  that format), from its start; silence
//                                  after its end unless loop=1
//   T mic silence                  ... nothing
// Without a "mic" event the microphone hears silence.  The capture gain
// "ADC PCM Capture Volume" (first channel) scales what is captured:
// 127 passes the samples unchanged, 0 mutes, linear in between.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board::sim::sound {

// Board paths of the card's files.
extern const char *const kAlsaConfig;    // "/usr/share/alsa/alsa.conf"
extern const char *const kSpeakerFile;   // "/sim/sound/speaker.wav"
extern const char *const kMixerFile;     // "/sim/sound/mixer"
extern const char *const kFaultFile;     // "/sim/sound/faults"

// The host path of the plugin module (built with the board library).
const char *plugin_module();

// Lays the configuration and the mixer file under a root (the layout step
// of "board init").  extra is appended to the configuration (tests).
void lay_sound(const std::string &host_root, const std::string &extra = "");
// Points ALSA_CONFIG_PATH at the configuration of the current board root
// (false without BOARD_ROOT).  Done at program start and by lay_sound() for
// the current root; tests that lay a new root in the same process rely on it.
bool select_alsa_configuration();

// The current values of a control by its full name; empty if unknown.
std::vector<long> mixer_values(const std::string &control);
// Appends a fault line (see above) to the fault file.
void inject_fault(const std::string &line);

// The samples of the playback file (after its header).
std::vector<int16_t> speaker_samples();

}  // namespace board::sim::sound
