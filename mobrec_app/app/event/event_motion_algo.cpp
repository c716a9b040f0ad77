// event_motion_algo - reference update, difference image and region labelling
// of the parking motion detector (see event_motion_algo.h).
#include "event_motion_algo.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

// Each image is compared with a reference picture that slowly follows the scene, and the connected
// regions that differ are counted. For one image the caller first updates the reference, with the
// previous difference image as mask, then builds the new difference image, then labels it.
// Reference and change counters live in the caller's buffers and must persist from image to image.
// The update and the difference step both take their threshold from motion_noise.
int motion_noise = 30;

void KEVO_MotUpdateRefFrame(int action, const uint8_t *input, const uint8_t *output, uint8_t *reference,
                            uint8_t *reference_dyn)
{
    if (action != 1) {
        memcpy(reference, input, MOTION_IMAGE_SIZE);
        memset(reference_dyn, 0, MOTION_IMAGE_SIZE);
        return;
    }
    // With motion_noise 30 and action 1 this is 30 * 10 / 100 = 3 luma steps.
    const int t = motion_noise * (action + 9) / 100;
    for (int i = 0; i < MOTION_IMAGE_SIZE; i++) {
        const int d = abs((int)reference[i] - (int)input[i]);
        if (d <= t) {
            reference_dyn[i] = 0;
            reference[i] = input[i];
        } else if (reference_dyn[i] == 0) {
            // For input 200 over reference 100 the counter goes 1, 2, 3, 4 on four images while
            // output marks the pixel; the fifth image is adopted.
            reference_dyn[i] = 1;
        } else if (reference_dyn[i] > 3) {
            // a change that lasted is adopted
            reference_dyn[i] = 0;
            reference[i] = input[i];
        } else if (output[i]) {
            // something moves there: the reference is kept
            reference_dyn[i]++;
        } else {
            reference_dyn[i] = 0;
            // A change too small for the difference image is approached by halves: reference 100
            // and input 120 give 110 on the second image and 115 on the fourth.
            reference[i] = (uint8_t)(((int)input[i] + (int)reference[i]) / 2);
        }
    }
}

int KEVO_MotDiffFrame(const uint8_t *input, uint8_t *output, const uint8_t *reference)
{
    int count = 0;
    // Output is cleared before input is read, so the two must be different buffers.
    memset(output, 0, MOTION_IMAGE_SIZE);
    for (int i = 0; i < MOTION_IMAGE_SIZE; i++) {
        if (abs((int)reference[i] - (int)input[i]) > motion_noise) {
            output[i] = input[i];
            count++;
        }
    }
    return count;
}

namespace {

// One line segment of the seed fill: the row, its columns, the direction
// in which the next row is searched.
struct Segment {
    int16_t y, xl, xr, dy;
};

}  // namespace

int KEVO_MotFlood(int x, int y, int width, int height, const uint8_t *out, int *labels, int newvalue, int oldvalue)
{
    // Equal labels are refused because a filled pixel would still count as a member and the fill
    // could go on for ever.
    if (x < 0 || x >= width || y < 0 || y >= height || newvalue == oldvalue)
        return 0;
    auto member = [&](int px, int py) {
        const int i = py * width + px;
        return out[i] != 0 && labels[i] == oldvalue;
    };
    if (!member(x, y))
        return 0;

    std::vector<Segment> stack;
    stack.reserve(MOTION_FLOOD_STACK_SIZE);
    auto push = [&](int sy, int sxl, int sxr, int sdy) {
        if ((int)stack.size() < MOTION_FLOOD_STACK_SIZE && sy + sdy >= 0 && sy + sdy < height)
            stack.push_back({(int16_t)sy, (int16_t)sxl, (int16_t)sxr, (int16_t)sdy});
    };
    int filled = 0;
    auto fill = [&](int px, int py) {
        labels[py * width + px] = newvalue;
        filled++;
    };

    push(y, x, x, 1);
    // Popped first, this segment fills the seed's own row; the one pushed before it then continues
    // in the row below.
    push(y + 1, x, x, -1);
    while (!stack.empty()) {
        const Segment s = stack.back();
        stack.pop_back();
        const int dy = s.dy, x1 = s.xl, x2 = s.xr;
        const int row = s.y + dy;
        int l;
        int px;
        for (px = x1; px >= 0 && member(px, row); px--)
            fill(px, row);
        bool skip = px >= x1;
        if (!skip) {
            l = px + 1;
            if (l < x1)
                push(row, l, x1 - 1, -dy);   // leak on the left
            px = x1 + 1;
        } else {
            l = px;   // set below
        }
        do {
            if (!skip) {
                for (; px < width && member(px, row); px++)
                    fill(px, row);
                push(row, l, px - 1, dy);
                if (px > x2 + 1)
                    push(row, x2 + 1, px - 1, -dy);   // leak on the right
            }
            skip = false;
            // Steps over the gap to the next member within the parent segment's columns, since one
            // row can hold several separate runs.
            for (px++; px <= x2 && !member(px, row); px++) {
            }
            l = px;
        } while (px <= x2);
    }
    return filled;
}

int KEVO_MotLabeling(const uint8_t *output, uint8_t level)
{
    std::vector<int> labels(MOTION_IMAGE_SIZE, 0);
    // Label 0 is unvisited and 1 is background, so regions start at 2. Regions of 40, 3 and 12
    // pixels with level 10 leave next at 4.
    int next = 2;
    for (int y = 0; y < MOTION_SEED_ROWS; y++) {
        for (int x = 0; x < MOTION_SEED_COLUMNS; x++) {
            const int i = y * MOTION_IMAGE_WIDTH + x;
            if (output[i] == 0) {
                labels[i] = 1;
            } else if (labels[i] < 1) {
                const int n = KEVO_MotFlood(x, y, MOTION_IMAGE_WIDTH, MOTION_IMAGE_HEIGHT, output, labels.data(),
                                            next, 0);
                // a region of `level` pixels or fewer keeps this label, which is used again
                if (n > level)
                    next++;
            }
        }
    }
    return next;
}
