// hal_isp.h - register access to the TRD6150 video receiver through
// "/dev/qv_trd6150": one request per register, the request number being
// the register, the argument a pointer (a 32-bit integer, or the caller's
// buffer for block transfers).
#pragma once

#define HAL_ISP_DEVICE "/dev/qv_trd6150"

// 1, or -1 when already open or the device cannot be opened.
int hal_isp_init(void);
// 1, or -1 when not open.
int hal_isp_deinit(void);
// The register's value, or -1 (not open, or the request failed).
int hal_isp_read(int reg);
// 1, or -1 (not open, or the request failed).
int hal_isp_write(int reg, int value);
int hal_isp_read_block(int reg, void *buf);
int hal_isp_write_block(int reg, void *buf);
int hal_isp_write_block2(int reg, void *buf);
