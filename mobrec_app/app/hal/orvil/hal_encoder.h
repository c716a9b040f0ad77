/*
 * hal_encoder.h - the hardware layer over the VPU encoder: "/dev/vpu_mgr"
 * (the VPU clock) and "/dev/vpu_enc" (channel parameters, start, stop,
 * reset, the mapped frame queue and its wait, audio packets, rate changes,
 * motion vectors).
 *
 * Descriptors are -1 while a device is closed; a request to a closed device
 * is refused with its log line and never sent.
 */
#ifndef HAL_ENCODER_H
#define HAL_ENCODER_H

#include <pthread.h>

#include "enc_temp_param.h"
#include "qv_vpu_ioctl.h"

typedef struct HAL_TRS_ENCODER {
    int common_fd;
    int disp_fd;
    int video_fd;     /* not used */
    int vpu_mgr_fd;   /* "/dev/vpu_mgr" */
    int enc_fd;       /* "/dev/vpu_enc" */
    HAL_ENC_CH *enc;  /* allocated on first use, kept for the program's life */
} HAL_TRS_ENCODER;

/* Serialises the audio hand-over with the other requests on the encoder
 * descriptor; the hand-over only tries it. */
extern pthread_mutex_t g_mutex_enc_ioctl;

/* Encoder: the descriptor, or 0.  Record i (i below max_camera_channel) is
 * camera i's main stream, record (max_camera_channel + i) its sub-stream. */
int hal_encoder_init(int max_camera_channel, ENC_TEMP_PARAM *p_enc_temp_param);
/* The recorder keeps the sub-streams in records 2 and 3; this copies its
 * table into the layout hal_encoder_init reads (the same for two cameras). */
void hal_encoder_param_for_init(int max_camera_channel, const ENC_TEMP_PARAM *recorder_table, ENC_TEMP_PARAM *out);
int hal_encoder_set_start(void);
int hal_encoder_set_stop(void);
int hal_data_queue_reset(void);
void *hal_data_queue_mmap(int size, int fd);
int hal_data_queue_unmmap(void *queue, int size);
int hal_data_queue_wait(void);
int hal_encoder_set_vpu_clock(int mode);
int hal_encoder_set_video_mode(int mode);
int hal_encoder_change_info(encoder_change_param *param);
int hal_encoder_onoff_debug_message(int mode);
int hal_encoder_audio_transmit_to_device_driver(const void *packet);
int hal_encoder_audio_transmit_from_device_driver(void);
int hal_encoder_audio_adjust_onepacketsize_Ofdriverbuffer(int size);
int hal_encoder_deinit(void);

/* Motion-vector detection of the encoder. */
int hal_motion_init(mv_param_t *param);
int hal_motion_set_start(void);
int hal_motion_set_stop(void);
int hal_motion_get_md(void);
int hal_motion_possible_to_run(void);
int hal_motion_deinit(void);

/* The encoder state (descriptors, block). */
const HAL_TRS_ENCODER *hal_encoder_state(void);
/* Closes both devices (descriptors back to -1; the block is kept). */
void hal_encoder_close_devices(void);
/* The pause before a queue reset goes through this (tests replace it). */
void hal_encoder_set_sleep_fn(void (*sleep_ms)(unsigned int ms));

#endif /* HAL_ENCODER_H */
