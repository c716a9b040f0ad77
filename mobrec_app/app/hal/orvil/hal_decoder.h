/*
 * hal_decoder.h - the hardware layer over the VPU decoder: "/dev/vpu_dec"
 * (channel parameters, start, stop, clear, the mapped bitstream buffer and
 * its frame pushes) and "/dev/vpu_mgr" (the VPU clock for decoding).
 *
 * The decoder is opened by the first start and then only started, stopped
 * and cleared; its descriptor and buffer stay mapped.  Descriptors are -1
 * while a device is closed; a request to a closed device is refused with
 * its log line and never sent.
 */
#ifndef HAL_DECODER_H
#define HAL_DECODER_H

#include "qv_vpu_ioctl.h"

typedef struct HAL_TRS_DECODER {
    int pb_fd;
    int vpu_mgr_fd;       /* "/dev/vpu_mgr" */
    void *pbs_buf[2];     /* bitstream buffer; entry 0 only */
    int bs_length[2];     /* its mapped length; entry 0 only */
    int dec_fd[2];        /* "/dev/vpu_dec"; entry 0 only */
} HAL_TRS_DECODER;

/* Opens the decoder when it is closed, then starts it: 0 on success (and
 * when the device cannot be opened), -1 when the start is refused. */
int hal_decoder_set_start(void);
int hal_decoder_init(void);
/* Copies one encoded frame into the bitstream buffer where the driver says
 * and pushes it: 1, or -1 (no data, decoder closed, a frame that does not
 * fit between the write position and the buffer's end). */
int hal_decoder_write_data(const void *pdata, int size, int vop_type);
int hal_decoder_set_stop(void);
int hal_decoder_clear_buffer(void);
int hal_decoder_onoff_debug_message(int mode);
/* Unmaps and closes the decoder (the manager stays open): 1. */
int hal_decoder_deinit(void);

/* The decoder state and the open descriptor (-1 while closed). */
const HAL_TRS_DECODER *hal_decoder_state(void);
int hal_decoder_fd(void);
/* Closes both devices (tests). */
void hal_decoder_close_devices(void);

#endif /* HAL_DECODER_H */
