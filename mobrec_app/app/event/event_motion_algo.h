/*
 * event_motion_algo - the parking motion detector's image steps on the
 * multiplexer's 160 x 120 luma images: the slowly adapting reference
 * picture, the difference image and the labelling of its connected regions
 * (a 4-connected scan-line seed fill).
 *
 * Images are 160 x 120 bytes, row after row.  The label map (one int per
 * pixel) and the fill's segment stack are working memory of each call.
 */
#ifndef MOBREC_EVENT_MOTION_ALGO_H
#define MOBREC_EVENT_MOTION_ALGO_H

#include <stdint.h>

#define MOTION_IMAGE_WIDTH 160
#define MOTION_IMAGE_HEIGHT 120
#define MOTION_IMAGE_SIZE (MOTION_IMAGE_WIDTH * MOTION_IMAGE_HEIGHT)

/* Rows and columns scanned for region seeds: rows 0..114, columns 0..158. */
#define MOTION_SEED_ROWS (MOTION_IMAGE_HEIGHT - 5)
#define MOTION_SEED_COLUMNS (MOTION_IMAGE_WIDTH - 1)

/* The fill's segment stack: a push onto a full stack is dropped. */
#define MOTION_FLOOD_STACK_SIZE 10000

/* The difference threshold; the reference update uses 10 % of it. */
extern int motion_noise;

/* action 1: the adapting update with output (the previous difference image)
 * as the motion mask; any other action copies input into reference and
 * clears the change counters. */
void KEVO_MotUpdateRefFrame(int action, const uint8_t *input, const uint8_t *output, uint8_t *reference,
                            uint8_t *reference_dyn);
/* output = input's luma where |reference - input| > motion_noise, else 0;
 * returns the number of such pixels. */
int KEVO_MotDiffFrame(const uint8_t *input, uint8_t *output, const uint8_t *reference);
/* Labels the regions of output; returns 2 plus the number of regions of
 * more than `level` pixels seeded inside the scanned rows and columns. */
int KEVO_MotLabeling(const uint8_t *output, uint8_t level);
/* Fills the 4-connected region at (x, y) of pixels with out non-zero and
 * label oldvalue with newvalue; returns the number of pixels filled. */
int KEVO_MotFlood(int x, int y, int width, int height, const uint8_t *out, int *labels, int newvalue, int oldvalue);

#endif /* MOBREC_EVENT_MOTION_ALGO_H */
