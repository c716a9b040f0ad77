/*
 * default_fps.h - the D1 frame budget helpers.
 */
#ifndef DEFAULT_FPS_H
#define DEFAULT_FPS_H

#include "qv_types.h"

#define MAX_DVR_SPEED 2

/* D1 budget: 50 x MAX_DVR_SPEED with PAL, 60 x MAX_DVR_SPEED otherwise. */
void SetMaxFPS(int is_pal);
/* The budget for RES_D1, 0 for every other resolution. */
int GetMaxFPS(int nResol);
/* For RES_D1 copies MAX_CAMERA_CHANNEL per-channel rates (at most 16) into
 * pFPS and returns 60 x the speed factor; 0 otherwise. */
int GetDefaultFPS(int nResol, int is_pal, BYTE *pFPS);

#endif /* DEFAULT_FPS_H */
