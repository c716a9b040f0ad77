// vidlink.h - the bring-up tool's main module: start-up, the stream
// configuration, the audio and video threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "enc_temp_param.h"
#include "qv_res.h"

// Board settings of this build: the board's Ethernet and IPv4 settings
// (documentation addresses).
#define VIDLINK_BOARD_MAC "02:0a:35:10:20:30"
#define VIDLINK_BOARD_IP "192.0.2.10"
#define VIDLINK_BOARD_NETMASK "255.255.255.0"
#define VIDLINK_BOARD_GATEWAY "192.0.2.1"

int vidlink_main(int argc, char **argv);

// The resolution lookup: width and height for a code (PAL or not); 1, or
// 0 leaving the rectangle as it is.
int vidlink_get_resolution(int code, int is_pal, HAL_RECT *rect);
// The quantiser lookup; 0.
int vidlink_get_quant(ENC_INFO *info);
// The default stream configuration for `channels` cameras.
void vidlink_default_config(ENC_TEMP_PARAM *table, int channels);
ENC_TEMP_PARAM *vidlink_stream_config(void);
// The number of cameras the tool runs (1 or 2).
int vidlink_channel_count(void);
// The channel whose streams the file writers store (255: none, the default).
int vidlink_saved_channel(void);
void vidlink_set_saved_channel(int channel);

// The audio hand-over: blocks in pairs to the encoder driver.  1 after the
// first block of a pair or a pair accepted, -1 when the pair was dropped.
int vidlink_audio_hand_over(const void *block, int length);
// For tests: the driver call and the pause between its attempts.
void vidlink_set_audio_sink(int (*transmit)(const void *packet), void (*pause_ms)(int ms));

// The recording loop: t_video_loop's reader, with every video entry (not
// waiting for its I-frame) handed to the video file writer and every
// audio-only entry to the audio file writer.  A step pops one entry:
// 1 when a writer wrote it, 0 when none did, -1 for a null entry (the
// loop ends).  Nothing in the tool starts the loop.
int vidlink_record_step(int session);
void *t_record_loop(void *);
