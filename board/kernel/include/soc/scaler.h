/*
 * soc/scaler.h - the SoC's scaler driver, kernel interface.  Request 16
 * converts and scales the source window of one planar picture into the
 * destination window of another (physical addresses); it is finished when
 * the call returns.
 */
#ifndef _KSTANDIN_SOC_SCALER_H
#define _KSTANDIN_SOC_SCALER_H

struct inode;
struct file;

#define TCC_SCALER_IOCTRL_KERENL 16

#define SCALER_POLLING 0
#define SCALER_INTERRUPT 1
#define SCALER_FMT_YUV420P 3        /* planar YUV 4:2:0 */

typedef struct scaler_type {
    unsigned int responsetype;
    unsigned int src_y, src_u, src_v;
    unsigned int src_fmt;
    unsigned int src_width, src_height;
    unsigned int src_win_left, src_win_top, src_win_right, src_win_bottom;
    unsigned int dst_y, dst_u, dst_v;
    unsigned int dst_fmt;
    unsigned int dst_width, dst_height;
    unsigned int dst_win_left, dst_win_top, dst_win_right, dst_win_bottom;
    unsigned char interlaced;
} SCALER_TYPE;

#ifdef __cplusplus
extern "C" {
#endif
int tccxxx_scaler_open(struct inode *inode, struct file *filp);
long tccxxx_scaler_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int tccxxx_scaler_release(struct inode *inode, struct file *filp);
#ifdef __cplusplus
}
#endif

#endif
