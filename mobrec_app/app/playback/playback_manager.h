/*
 * playback_manager.h - playing one recorded file on the display while the
 * recorder keeps running: video through the VPU decoder into the display
 * multiplexer's decoder source, sound to the speaker.  The control loop
 * calls these on its main thread.
 */
#ifndef PLAYBACK_MANAGER_H
#define PLAYBACK_MANAGER_H

enum { PB_STOP = 0, PB_PLAY = 1, PB_PAUSE = 2 };
enum { PLAY_FILETYPE_AVS = 0, PLAY_FILETYPE_AVI = 1 };
enum { H264_PLAY_FRAME_P = 0, H264_PLAY_FRAME_I = 1 };

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up, before the control loop runs: 0. */
int init_playback_manager(void);
/* {200, 2044}: plays a file of the card (the first, or another one while
 * playing): 0.  A path outside "/mnt/SD0", or anything but a regular file,
 * is refused with the notice {2000, 2048}. */
int playFile(const char *name);
/* {200, 2045}: 0 switched, -1 refused. */
int apo_pb_action_channel_switching(void);
/* {200, 2048}: stops a playback (if any) and sends {2000, 2048}: 1. */
int apo_pb_action_stop(void);
/* The play state, or -1 without a playback. */
int GetPlaybackState(void);
/* 1 set, 0 refused (a bad value, no playback, or a playback stopping). */
int SetPlaybackState(int state);
/* {200, 2050}: the video stream's position in percent, or -1. */
int pb_get_read_percent(void);
/* {200, 2051}: 0 moved to the next key frame of the shown channel at or
 * after percent (2..98) of the key-frame index; -1 refused or not found. */
int pb_streamfile_move_to_percent(int percent);

#ifdef __cplusplus
}
#endif

#endif /* PLAYBACK_MANAGER_H */
