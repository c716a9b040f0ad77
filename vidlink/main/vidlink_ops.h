// vidlink_ops.h - the tool's test operations for a menu: encoder start and
// stop, the rear-camera watch, the rate changes, the video receiver's
// defect-pixel scan and the menu text.
#pragma once

#include "qv_vpu_ioctl.h"

#define VIDLINK_RATE_LOW 0
#define VIDLINK_RATE_MIDDLE 1
#define VIDLINK_RATE_HIGH 2

// The bit rate (kbit/s) of a level for a channel at fps: the 30 fps table
// value divided by (30 / fps); -1 for a level outside 0..2 or fps outside 1..30.
long vidlink_level_bitrate(int level, int full_hd, int fps);
// The frame-rate change's rate: bitrate / (30 / fps); -1 for fps outside 1..30.
long vidlink_fps_bitrate(int bitrate, int fps);
// The VPU clock mode for a frame rate (1 below 6 fps).
int vidlink_vpu_clock_mode(int fps);

// The change records as they go to the encoder (filled for the tool's
// channels from its stream configuration); 0, or -1 refused.
int vidlink_build_gop_change(int gop, int level, encoder_change_param *p);
int vidlink_build_bitrate_change(int level, int fps, encoder_change_param *p);
int vidlink_build_fps_change(int fps, int bitrate, int max_quant, int min_quant, encoder_change_param *p);
int vidlink_change_gop(int gop, int level);
int vidlink_change_bitrate(int level, int fps);
int vidlink_change_fps(int fps, int bitrate, int max_quant, int min_quant);

// The video receiver's defect-pixel scan: register 9's value; a start
// writes register 8 (32 for -1) and returns 1.
int vidlink_dpc_scan_value(void);
int vidlink_dpc_scan_start(int value);

// The menu text, and its print after clearing the terminal.
const char *vidlink_menu_text(void);
void vidlink_print_menu(void);

// The encoder-running flag (1 at start: a start right after start-up does
// nothing, the first stop acts).
int vidlink_encoder_running(void);
// One more module integer for a menu (nothing else reads it).
void vidlink_set_menu_value(int value);
int vidlink_menu_value(void);
// Starts capture devices 1 and 3 and the live LCD picture (nothing while
// running); stops them (a message when already stopped).  0.
int vidlink_encoder_start(void);
int vidlink_encoder_stop(void);
// The start-stop callback: stop non-zero stops, zero starts; returns 1.
int vidlink_encoder_start_stop(int value, int stop);

// The rear-camera watch: a thread that once a second, while the connection
// check is enabled, asks whether the rear camera is there and starts (it
// is) or stops (it is not) the encoder through the start-stop callback.
// A second start leaves the running thread alone.  0, or -1 when the
// thread cannot be made.
int vidlink_detect_camera_start(void);
void vidlink_set_connection_check(int enabled);
int vidlink_connection_check(void);
int vidlink_detect_camera_running(void);
// For tests: clears the running flag and waits (at most timeout_ms of the
// board's clock) for the thread to end; 0 when it ended.
int vidlink_detect_camera_stop(int timeout_ms);
