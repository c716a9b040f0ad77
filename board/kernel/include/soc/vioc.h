/*
 * soc/vioc.h - the SoC's display blocks: read-DMA channels, window mixers
 * and display controllers, addressed by their fixed register bases; the
 * vertical-sync waits of the two displays.
 *
 * Display 0 drives the LCD, display 1 the TV encoder.  Mixer n takes read-DMA
 * channels 4n .. 4n+3 as its layers 0..3 (layer 0 on top); a read-DMA shows
 * the planes at its base addresses from the vertical sync after its mixer's
 * update.
 */
#ifndef _KSTANDIN_SOC_VIOC_H
#define _KSTANDIN_SOC_VIOC_H

typedef struct vioc_rdma VIOC_RDMA;
typedef struct vioc_wmix VIOC_WMIX;
typedef struct vioc_disp VIOC_DISP;

#define VIOC_DISP_BASE(n) (0xF3000000u + 0x100u * (n))
#define VIOC_RDMA_BASE(n) (0xF3000400u + 0x100u * (n))
#define VIOC_WMIX_BASE(n) (0xF3001800u + 0x100u * (n))

#define VIOC_RDMA(n) ((VIOC_RDMA *)(unsigned long)VIOC_RDMA_BASE(n))
#define VIOC_WMIX(n) ((VIOC_WMIX *)(unsigned long)VIOC_WMIX_BASE(n))
#define VIOC_DISP(n) ((VIOC_DISP *)(unsigned long)VIOC_DISP_BASE(n))

/* Read-DMA image formats. */
#define VIOC_IMG_FMT_RGB565 10
#define VIOC_IMG_FMT_YUV420SEP 24   /* planar YUV 4:2:0 */

#ifdef __cplusplus
extern "C" {
#endif
void VIOC_RDMA_SetImageBase(VIOC_RDMA *rdma, unsigned int base0, unsigned int base1, unsigned int base2);
void VIOC_RDMA_SetImageEnable(VIOC_RDMA *rdma);
void VIOC_RDMA_SetImageDisable(VIOC_RDMA *rdma);
void VIOC_RDMA_SetImageFormat(VIOC_RDMA *rdma, unsigned int fmt);
/* Line offsets of the planes from the format and the width in pixels. */
void VIOC_RDMA_SetImageOffset(VIOC_RDMA *rdma, unsigned int fmt, unsigned int width);
void VIOC_RDMA_SetImageSize(VIOC_RDMA *rdma, unsigned int width, unsigned int height);
void VIOC_RDMA_SetImageScale(VIOC_RDMA *rdma, unsigned int scale_x, unsigned int scale_y);
void VIOC_RDMA_SetImageIntl(VIOC_RDMA *rdma, unsigned int interlaced);
void VIOC_RDMA_SetImageY2REnable(VIOC_RDMA *rdma, unsigned int enable);
void VIOC_RDMA_SetImageY2RMode(VIOC_RDMA *rdma, unsigned int mode);

void VIOC_WMIX_SetPosition(VIOC_WMIX *wmix, unsigned int layer, unsigned int x, unsigned int y);
void VIOC_WMIX_SetChromaKey(VIOC_WMIX *wmix, unsigned int layer, unsigned int onoff, unsigned int key_r,
                            unsigned int key_g, unsigned int key_b, unsigned int mask_r, unsigned int mask_g,
                            unsigned int mask_b);
void VIOC_WMIX_SetUpdate(VIOC_WMIX *wmix);

void VIOC_DISP_GetSize(VIOC_DISP *disp, unsigned int *width, unsigned int *height);
void VIOC_DISP_TurnOff(VIOC_DISP *disp);
void VIOC_DISP_TurnOn(VIOC_DISP *disp);

/* Wait for the next vertical sync of display 0 (LCD) or 1 (TV): 0, or
 * -ETIMEDOUT when none came within 100 ms (display stopped). */
int tca_vsync0_wait(void);
int tca_vsync1_wait(void);

/* The capture path's "no new picture" notice for this vertical sync. */
void set_nocapture(void);
#ifdef __cplusplus
}
#endif

#endif
