/*
 * soc/frame_hooks.h - the capture and decoder drivers' frame hooks.
 * A driver that wants the frames sets a hook; the capture drivers call
 * theirs from their frame interrupt, the decoder from its stream push
 * (task context), with a pointer to the frame record.
 */
#ifndef _KSTANDIN_SOC_FRAME_HOOKS_H
#define _KSTANDIN_SOC_FRAME_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*tcc_frame_hook_t)(const void *frame_unit);

extern tcc_frame_hook_t fcn_tcc_live_push0, fcn_tcc_live_push1, fcn_tcc_live_push2, fcn_tcc_live_push3;
extern tcc_frame_hook_t fcn_tcc_jpeg_push0, fcn_tcc_jpeg_push1, fcn_tcc_jpeg_push2, fcn_tcc_jpeg_push3;
extern tcc_frame_hook_t fcn_tcc_dec_push;

#ifdef __cplusplus
}
#endif

#endif
