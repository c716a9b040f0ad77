/*
 * encoder_video_internal.h - what the encoder control's source files share.
 */
#ifndef ENCODER_VIDEO_INTERNAL_H
#define ENCODER_VIDEO_INTERNAL_H

/* The module's pause (replaced by tests through EncoderVideoSetSleepFn). */
void encoder_video_sleep_ms(unsigned int ms);
/* On the calling thread only: the settings read by the table and the rate
 * change see resolution code `res` for cameras 0 and 1 in the records of
 * `mode` (1 driving, 0 parking); mode -1 ends it. */
void encoder_video_override_resolution(int mode, int res);
/* The monitor's and the sub-stream loop's state back to program start. */
void encoder_monitor_reset_state(void);

#endif /* ENCODER_VIDEO_INTERNAL_H */
