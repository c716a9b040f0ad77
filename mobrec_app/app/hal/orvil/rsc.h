/*
 * rsc.h - the LCD path and the composite TV encoder.
 */
#ifndef HAL_RSC_H
#define HAL_RSC_H

#include "hal_capture.h"

#ifdef __cplusplus
extern "C" {
#endif

void rsc_init_lcd(CameraDevice *dev, unsigned view_mode);
int rsc_init_cvbs(CameraDevice *dev, unsigned view_mode, int ispal);
int __rsc_on_cvbs(CameraDevice *dev);
int __rsc_off_cvbs(CameraDevice *dev);
void rsc_set_lcd_ch0(CameraDevice *dev, unsigned on);

#ifdef __cplusplus
}
#endif

#endif /* HAL_RSC_H */
