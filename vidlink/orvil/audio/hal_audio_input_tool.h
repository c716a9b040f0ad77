// hal_audio_input_tool.h - what the bring-up tool's microphone module adds
// to hal_audio_input.h: the capture format of the configuration chosen last.
#pragma once

#include "hal_audio_input.h"

int hal_audio_capture_channels(void);
int hal_audio_capture_bytes_per_sample(void);
int hal_audio_capture_rate(void);
// 1 while the capture stream is open.
int hal_audio_input_is_open(void);
