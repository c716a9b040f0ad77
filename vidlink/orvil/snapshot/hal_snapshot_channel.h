/*
 * hal_snapshot_channel - one channel's snapshot from the display
 * multiplexer's mapped JPEG area: the software encoder (hal_jpeg) for large
 * frames, the JPU otherwise.
 */
#ifndef VIDLINK_HAL_SNAPSHOT_CHANNEL_H
#define VIDLINK_HAL_SNAPSHOT_CHANNEL_H

#include "hal_snapshot.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A channel's slot in the mapped area (and its size in bytes). */
#define HAL_SNAPSHOT_SLOT_SIZE 4147200
size_t hal_snapshot_slot_offset(int channel);

/* One snapshot of a channel: 1; 0 when the frame (4:2:0, width x height x
 * 3 / 2 bytes) does not fit in the channel's slot. */
int hal_snapshot_capture_channel(int channel, int count, int width, int height, hal_jpeg_write_fn done);
/* The same with the software encoder chosen by `sw` (1: always). */
int hal_snapshot_capture_channel_sw(int channel, int count, int width, int height, hal_jpeg_write_fn done, int sw);

/* The software-JPEG switch (1 at start). */
void hal_snapshot_set_sw_jpeg(int value);
int hal_snapshot_get_sw_jpeg(void);

/* Back to the state at program start. */
void hal_snapshot_channel_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
