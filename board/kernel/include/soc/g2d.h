/*
 * soc/g2d.h - the SoC's 2D engine driver, kernel interface.  Request 257
 * flips or rotates a window of a picture into a target picture; request 260
 * is the same for the GUI's 16-bit pictures with an alpha value.  Finished
 * when the call returns.
 */
#ifndef _KSTANDIN_SOC_G2D_H
#define _KSTANDIN_SOC_G2D_H

struct inode;
struct file;

#define TCC_GRP_COMMON_IOCTRL_KERNEL 257
#define TCC_GRP_ROTATE_IOCTRL_KERNEL 260

/* Operations (ch_mode). */
#define G2D_NOOP 0
#define G2D_FLIP_HOR 2              /* mirror left-right */
#define G2D_FLIP_VER 3              /* upside down */
#define G2D_FLIP_BOTH 4
#define G2D_ROTATE_90 5             /* clockwise */
#define G2D_ROTATE_180 6
#define G2D_ROTATE_270 7

/* Picture formats. */
#define G2D_FMT_YUV420P 3           /* planar YUV 4:2:0 */
#define G2D_FMT_RGB565 18           /* the GUI's 16-bit pixels */

#define G2D_POLLING 0

typedef struct g2d_common_type {
    unsigned int responsetype;
    unsigned int src0, src1, src2;          /* source planes (physical) */
    unsigned int srcfm;
    unsigned int src_imgx, src_imgy;        /* source picture size */
    unsigned int crop_offx, crop_offy;      /* source window */
    unsigned int crop_imgx, crop_imgy;
    unsigned int tgt0, tgt1, tgt2;          /* target planes (physical) */
    unsigned int tgtfm;
    unsigned int dst_imgx, dst_imgy;        /* target picture size */
    unsigned int dst_off_x, dst_off_y;      /* where the turned window goes */
    unsigned int ch_mode;
    unsigned int alpha_value;
    unsigned int alpha_type;
} G2D_COMMON_TYPE;

#ifdef __cplusplus
extern "C" {
#endif
int tccxxx_grp_open(struct inode *inode, struct file *filp);
long tccxxx_grp_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int tccxxx_grp_release(struct inode *inode, struct file *filp);
#ifdef __cplusplus
}
#endif

#endif
