// hal_audio_ctrl.h - the card control "tccvol" of the card "default".
#pragma once

// The numeric id of "tccvol", or a negative error (-1 when there is none).
int volume_control_get_numid(void);
// Sets every value of "tccvol" to value clamped to 0..100: 0 or the error.
int hal_audio_mix_control_volume(int value);
