// event_motion.h - the tool's motion-detection set-up: the display
// multiplexer's image detector (parameter and control blocks per
// multiplexer channel) and the encoder's motion-vector detector (one record
// per camera), with a poll thread reporting the channel that saw motion.
#pragma once

#include <cstdint>

#include "hal_display.h"
#include "qv_vpu_ioctl.h"

#define MOTION_MUX_RECORDS 4
#define MOTION_LEVEL_MIN 0
#define MOTION_LEVEL_MAX 7   // printed bound; levels run 0..6
#define MOTION_LEVELS 7

int motion_set_param(void);
int motion_ctrl_off(void);
int motion_ctrl_on(void);
int motion_onoff(int on);
int motion_encoder_param(void);
int motion_encoder_start(void);
int motion_encoder_stop(void);
int motion_thread_start(void);
int motion_thread_stop(void);
uint8_t motion_get_level(void);

// The blocks as they are sent, for `channels` cameras.
void motion_build_param(int channels, motion_ioctl_param_t rec[MOTION_MUX_RECORDS]);
void motion_build_ctrl_on(motion_ioctl_default_t rec[MOTION_MUX_RECORDS]);
// The encoder record of camera `channel` with `channels` cameras at `level`.
void motion_build_encoder_param(int channels, int level, int channel, mv_param_t *p);
// One multiplexer result: the motion channel it reports, or -1 (ignored).
int motion_take_result(int md);
// The last motion channel reported (-1 before any).
int motion_get_channel(void);
// The poll thread's reading of the multiplexer's result; tests set their own
// (nullptr: the hardware layer's).
void motion_set_md_reader(int (*read_md)(void));
