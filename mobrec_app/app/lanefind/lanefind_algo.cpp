// lanefind_algo - the lane detector (see lanefind.h): picture filters,
// edge map, Hough passes, segment judgement, lane choice, queues and tyre
// settling.  Everything runs on the lane thread.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "board.h"
#include "lanefind.h"
#include "v4l2.h"

namespace {

constexpr int W = LANE_WIDTH;
constexpr int H = LANE_HEIGHT;

uint8_t yuvImage[LANE_YUV_SIZE];
// The 3 x 3 windows of the gradients read two pixels past a row's end, so
// the last rows of the band reach a little past the picture: room for them.
uint8_t gaussianImage[LANE_Y_SIZE + 2 * LANE_WIDTH];
uint8_t cannyImage[LANE_Y_SIZE + 2 * LANE_WIDTH];
uint8_t houghMASK[LANE_Y_SIZE];
int32_t cannyDX[LANE_Y_SIZE];
int32_t cannyDY[LANE_Y_SIZE];
int32_t cannyMG[LANE_Y_SIZE];
int32_t houghACCUMULATOR[LANE_ACCUMULATOR_SIZE];
CvPoint houghPOINTS[LANE_Y_SIZE];
int houghPointCount = 0;
uint8_t *pHoughMASK[LANE_WALK_MAX];
double houghTrigtab[180][2];
int32_t houghTrigtabI[180][2];
int houghAngles = 0;
RoiRgnPoint roiRgnPoints[H];
HvPoint getLinePoints[LANE_MAX_LINES];
HvPointX collectLines[LANE_MAX_LINES];

int T() { return lanePoints.TopHLineYPoint; }
int B() { return lanePoints.BottomHLineYPoint; }
int LT() { return lanePoints.lTireXPoint; }
int RT() { return lanePoints.rTireXPoint; }
bool warning_active() { return laneWarning.warning != 0; }
bool calibrating() { return autoCalibration.enable == 1; }
bool settled() { return lanePoints.TireXChanged == 1; }

// The rows a band may cover in the working arrays.
bool band_ok() { return T() >= LANE_BAND_TOP_MIN && T() < B() && B() <= LANE_BAND_BOTTOM_MAX; }

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A picture coordinate from a computed double: out-of-range values (a near
// horizontal segment's extension) are clamped before truncation.
int trunc_coord(double v)
{
    if (!(v == v))
        return 0;
    if (v > 1e6)
        return 1000000;
    if (v < -1e6)
        return -1000000;
    return (int)v;
}

// Clears rows [from, to) of an array of w elements per row.
template <typename T_>
void clear_rows(T_ *a, int from, int to)
{
    if (to > from)
        KEVO_memset(a + (size_t)from * W, 0, (size_t)(to - from) * W * sizeof(T_));
}

// Walks and votes of one extraction pass: which angle set (0 left, 1 right).
int s_pass_base = 0;

}  // namespace

// ------------------------------------------------------------------ utilities

void KEVO_memset(void *dst, int value, size_t n)
{
    uint8_t *d = static_cast<uint8_t *>(dst);
    const uint8_t b = (uint8_t)value;
    while (n && ((uintptr_t)d & (sizeof(uint32_t) - 1))) {
        *d++ = b;
        n--;
    }
    const uint32_t word = 0x01010101u * b;
    for (; n >= sizeof(uint32_t); n -= sizeof(uint32_t), d += sizeof(uint32_t))
        memcpy(d, &word, sizeof word);
    while (n--)
        *d++ = b;
}

void KEVO_memcpy(void *dst, const void *src, size_t n)
{
    uint8_t *d = static_cast<uint8_t *>(dst);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    while (n && ((uintptr_t)d & (sizeof(uint32_t) - 1))) {
        *d++ = *s++;
        n--;
    }
    for (; n >= sizeof(uint32_t); n -= sizeof(uint32_t), d += sizeof(uint32_t), s += sizeof(uint32_t)) {
        uint32_t w;
        memcpy(&w, s, sizeof w);
        memcpy(d, &w, sizeof w);
    }
    while (n--)
        *d++ = *s++;
}

void KEVO_getFPS(void)
{
    static struct timespec start;
    static int frames = 0;
    struct timespec now;
    board_clock_gettime(CLOCK_MONOTONIC, &now);
    if (frames == 0)
        start = now;
    frames++;
    long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (ms >= 10000) {
        printf(">> LDWS Duration:%ld, vframe:%d fps:%f\n", ms, frames, frames * 1000.0 / (double)ms);
        frames = 0;
    }
}

uint8_t *lane_yuv_image(void) { return yuvImage; }
const uint8_t *lane_gaussian_image(void) { return gaussianImage; }
const uint8_t *lane_canny_image(void) { return cannyImage; }
const HvPoint *lane_lines(void) { return getLinePoints; }
const RoiRgnPoint *lane_roi(void) { return roiRgnPoints; }

// ------------------------------------------------------------------ geometry

int KEVO_getIntersection(CvPoint *out, CvPoint p1, CvPoint p2, CvPoint p3, CvPoint p4)
{
    const double x1 = p1.x, y1 = p1.y, x2 = p2.x, y2 = p2.y;
    const double x3 = p3.x, y3 = p3.y, x4 = p4.x, y4 = p4.y;
    const double d = (x1 - x2) * (y3 - y4) - (y1 - y2) * (x3 - x4);
    if (fabs(d) < (double)0.01f || d == 0)
        return 0;
    const double a = x1 * y2 - y1 * x2;
    const double b = x3 * y4 - y3 * x4;
    out->x = trunc_coord((a * (x3 - x4) - (x1 - x2) * b) / d);
    out->y = trunc_coord((a * (y3 - y4) - (y1 - y2) * b) / d);
    return 1;
}

void KEVO_ResetROIRows(void)
{
    KEVO_memset(roiRgnPoints, 0, sizeof roiRgnPoints);
    if (!band_ok())
        return;
    const CvPoint apex = {lanePoints.vanishingXPoint, T()};
    for (int y = T(); y <= B(); y++) {
        const CvPoint r0 = {0, y}, r1 = {W, y};
        CvPoint p = {0, y};
        KEVO_getIntersection(&p, CvPoint{0, B()}, apex, r0, r1);
        roiRgnPoints[y].sx = clampi(p.x, 0, W);
        p = CvPoint{W, y};
        KEVO_getIntersection(&p, CvPoint{W, B()}, apex, r0, r1);
        roiRgnPoints[y].ex = clampi(p.x, 0, W);
    }
}

void KEVO_ResetROI(void)
{
    lanePoints.vanishingXPoint = LT() + ((RT() - LT()) >> 1);
    KEVO_ResetROIRows();
}

void KEVO_preInit(double rho, double theta)
{
    int n = (int)(3.14159 / theta + 0.5);
    n = clampi(n, 0, 180);
    houghAngles = n;
    double ang = 0;
    for (int k = 0; k < n; k++, ang += theta) {
        const double c = cos(ang) / rho, s = sin(ang) / rho;
        houghTrigtab[k][0] = c;
        houghTrigtab[k][1] = s;
        houghTrigtabI[k][0] = (int32_t)(c * 65536.0);
        houghTrigtabI[k][1] = (int32_t)(s * 65536.0);
    }
}

// ------------------------------------------------------------------ picture

int KEVO_copyImage(void)
{
    if (psnapshot_buf == nullptr)
        return -1;
    KEVO_memcpy(yuvImage, psnapshot_buf, LANE_YUV_SIZE);
    return 0;
}

void KEVO_ColorWeight(int width, int height, const uint8_t *in, uint8_t *out)
{
    if (!band_ok())
        return;
    const uint8_t *u = in + (size_t)width * height;
    const uint8_t *v = u + (size_t)(width / 2) * (height / 2);
    for (int y = T(); y < B(); y++) {
        for (int x = roiRgnPoints[y].sx; x < roiRgnPoints[y].ex; x++) {
            const size_t c = (size_t)(width / 2) * (y / 2) + x / 2;
            const int du = u[c] - 128, dv = v[c] - 128;
            const int luma = in[(size_t)y * width + x];
            int r = luma;
            if (du > 0)
                r = luma + 2 * du;
            else if (dv > 0)
                r = luma + 2 * dv;
            // Stored as 8 bits: the thresholds below were set with the wrap.
            out[(size_t)y * width + x] = (uint8_t)r;
        }
    }
}

void KEVO_runGaussian(int width, int start_row, int end_row, const uint8_t *in, uint8_t *out)
{
    for (int y = start_row; y < end_row; y++) {
        const int x0 = std::max(roiRgnPoints[y].sx - 4, 0);
        const int x1 = std::min(roiRgnPoints[y].ex + 4, width);
        for (int x = x0; x < x1; x++) {
            const uint8_t *r0 = in + (size_t)y * width + x;
            const uint8_t *r1 = r0 + width;
            const uint8_t *r2 = r1 + width;
            const int sum = r0[0] + r0[2] + r2[0] + r2[2] + 2 * (r0[1] + r1[0] + r1[2] + r2[1]) + 4 * r1[1];
            out[(size_t)(y + 1) * width + x + 1] = (uint8_t)(sum / 24);
        }
    }
}

void KEVO_gaussian(int width, int height, const uint8_t *in, uint8_t *out)
{
    (void)height;
    if (!band_ok())
        return;
    clear_rows(out, T(), B());
    KEVO_runGaussian(width, T(), B(), in, out);
}

void KEVO_PreCanny(int width, const uint8_t *in)
{
    for (int y = T(); y < B(); y++) {
        for (int x = roiRgnPoints[y].sx; x < roiRgnPoints[y].ex; x++) {
            auto a = [&](int i, int j) { return (int)in[(size_t)(y + j) * width + x + i]; };
            const int dx = a(2, 0) + a(2, 2) + 2 * a(2, 1) + a(1, 1) - 2 * a(0, 0) - a(0, 2) - 2 * a(0, 1);
            const int dy = a(0, 2) + 2 * a(1, 2) + a(2, 2) + a(0, 1) - a(0, 0) - 3 * a(1, 0) - a(2, 0);
            const size_t c = (size_t)(y + 1) * width + x + 1;
            cannyDX[c] = dx;
            cannyDY[c] = dy;
            cannyMG[c] = abs(dx) + abs(dy);
        }
    }
}

void KEVO_OriginalPostCanny(int width, uint8_t *out)
{
    for (int y = T(); y < B(); y++) {
        for (int x = roiRgnPoints[y].sx; x < roiRgnPoints[y].ex; x++) {
            uint8_t *c = out + (size_t)(y + 1) * width + x + 1;
            if (!*c)
                continue;
            if (!c[-width - 1] && !c[-width] && !c[-width + 1] && !c[-1] && !c[1] && !c[width - 1] &&
                !c[width] && !c[width + 1])
                *c = 0;
        }
    }
}

void KEVO_canny(int width, int height, const uint8_t *in, uint8_t *out, int low, int high)
{
    (void)height;
    if (!band_ok())
        return;
    clear_rows(out, T(), B());
    KEVO_PreCanny(width, in);
    const int vp = lanePoints.vanishingXPoint;
    for (int y = T(); y < B(); y++) {
        const int xs = std::min(roiRgnPoints[y].sx + 4, roiRgnPoints[y].ex - 4);
        const int xe = std::max(roiRgnPoints[y].ex - 4, xs);
        for (int x = std::max(xs, 1); x < std::min(xe, width - 1); x++) {
            const size_t c = (size_t)y * width + x;
            const int m = cannyMG[c];
            if (m <= low)
                continue;
            const int dx = cannyDX[c], dy = cannyDY[c];
            bool edge;
            const long t = dx != 0 ? ((long)dy * 1024) / dx : 0;
            if (dx != 0 && labs(t) <= 423)
                edge = m > cannyMG[c - 1] && m > cannyMG[c + 1];
            else if (dx != 0 && t > 423 && t <= 2472)
                edge = x <= vp && m >= cannyMG[c + width + 1] && m >= cannyMG[c - width - 1];
            else if (dx != 0 && t >= -2472 && t < -423)
                edge = x >= vp && m >= cannyMG[c + width - 1] && m >= cannyMG[c - width + 1];
            else
                edge = m > cannyMG[c + width] && m > cannyMG[c - width];
            if (edge && m > high)
                out[c] = 250;
        }
    }
    KEVO_OriginalPostCanny(width, out);
}

// ------------------------------------------------------------------ Hough

int KEVO_houghline(const uint8_t *in, double rho, double theta, int threshold, int lineLength, int lineGap,
                   int linesMax)
{
    const int numangle = (int)(3.14159 / theta + 0.5);
    const int numrho = (int)(1281 / rho + 0.5);
    lanePoints.lInLines = lanePoints.lOutLines = lanePoints.rInLines = lanePoints.rOutLines = 0;
    if (T() >= B() || !band_ok()) {
        lanePoints.lpoints = lanePoints.rpoints = 0;
        return 0;
    }
    linesMax = clampi(linesMax, 0, LANE_MAX_LINES);

    // Left pass: from each row's start to the right tyre point.
    houghPointCount = 0;
    for (int y = B(); y > T(); y--) {
        const int xe = std::min(RT(), W);
        for (int x = std::max(roiRgnPoints[y].sx, 0); x < xe; x++) {
            const size_t c = (size_t)y * W + x;
            if (in[c]) {
                houghMASK[c] = 1;
                houghPOINTS[houghPointCount++] = CvPoint{x, y};
            }
        }
    }
    lanePoints.lpoints = houghPointCount;
    int lines = 0;
    if (houghPointCount) {
        s_pass_base = 0;
        lines = KEVO_postHoughline(0, numangle, numrho, houghPointCount, threshold, lineLength, lineGap,
                                   linesMax / 2);
    }

    // Right pass: from each row's end down to the left tyre point.
    houghPointCount = 0;
    for (int y = B(); y > T(); y--) {
        const int xs = std::max(LT(), -1);
        for (int x = std::min(roiRgnPoints[y].ex, W) - 1; x > xs; x--) {
            const size_t c = (size_t)y * W + x;
            if (in[c]) {
                houghMASK[c] = 1;
                houghPOINTS[houghPointCount++] = CvPoint{x, y};
            }
        }
    }
    lanePoints.rpoints = houghPointCount;
    if (houghPointCount) {
        s_pass_base = 90;
        lines = KEVO_postHoughline(lines, numangle, numrho, houghPointCount, threshold, lineLength, lineGap,
                                   linesMax);
    }
    return lines;
}

int KEVO_postHoughline(int first, int numangle, int numrho, int count, int threshold, int lineLength,
                       int lineGap, int linesMax)
{
    (void)numangle;
    int index = first;
    if (index >= linesMax)
        return index;
    const int last = std::max(0, count - LANE_HOUGH_MAX_POINTS);
    for (int i = count - 1; i >= last; i--) {
        const CvPoint pt = houghPOINTS[i];
        if (!houghMASK[(size_t)pt.y * W + pt.x])
            continue;

        // Vote the pass's 18 angles; keep the highest counter.
        int best = -1, bestval = 0;
        for (int s = 0; s < LANE_HOUGH_STEPS; s++) {
            const int deg = s_pass_base + 5 * s;
            const int64_t acc = (int64_t)pt.x * houghTrigtabI[deg][0] + (int64_t)pt.y * houghTrigtabI[deg][1];
            int r = (int)(acc >> 16) + LANE_HOUGH_RHO_OFFSET;
            r = clampi(r, 0, numrho - 1);
            const int val = ++houghACCUMULATOR[s * LANE_HOUGH_NUMRHO + r];
            if (val > bestval) {
                bestval = val;
                best = s;
            }
        }
        if (best < 0 || bestval < threshold)
            continue;

        const int deg = s_pass_base + 5 * best;
        const double a = -houghTrigtab[deg][1];
        const double b = houghTrigtab[deg][0];
        const bool xstep = fabs(a) > fabs(b);
        int64_t x0, y0, dx0, dy0;
        if (xstep) {
            x0 = pt.x;
            dx0 = a > 0 ? 1 : -1;
            dy0 = (int64_t)llround(b * 65536.0 / fabs(a));
            y0 = ((int64_t)pt.y << 16) + 32768;
        } else {
            y0 = pt.y;
            dy0 = b > 0 ? 1 : -1;
            dx0 = (int64_t)llround(a * 65536.0 / fabs(b));
            x0 = ((int64_t)pt.x << 16) + 32768;
        }

        CvPoint end[2] = {pt, pt};
        int visited = 0;
        for (int k = 0; k < 2; k++) {
            int gap = 0;
            int64_t x = x0, y = y0;
            const int64_t dx = k ? -dx0 : dx0, dy = k ? -dy0 : dy0;
            for (;;) {
                int j1, i1;
                if (xstep) {
                    j1 = (int)x;
                    i1 = (int)(y >> 16);
                } else {
                    j1 = (int)(x >> 16);
                    i1 = (int)y;
                }
                if (j1 < 0 || j1 >= W || i1 < 0 || i1 >= H)
                    break;
                uint8_t *m = &houghMASK[(size_t)i1 * W + j1];
                if (visited < LANE_WALK_MAX)
                    pHoughMASK[visited++] = m;
                else
                    break;
                if (*m) {
                    gap = 0;
                    end[k] = CvPoint{j1, i1};
                } else if (++gap > lineGap) {
                    break;
                }
                x += dx;
                y += dy;
            }
        }

        if (abs(end[1].y - end[0].y) < lineLength)
            continue;   // too short: its pixels stay in the mask

        if (KEVO_FindLines(index, end[0], end[1])) {
            index++;
            if (index >= linesMax)
                return index;
        }
        for (int v = 0; v < visited; v++)
            *pHoughMASK[v] = 0;
    }
    return index;
}

// ------------------------------------------------------------------ segments

int KEVO_FindLines(int index, CvPoint first, CvPoint second)
{
    if (index < 0 || index >= LANE_MAX_LINES)
        return 0;
    const int x1 = first.x, y1 = first.y, x2 = second.x, y2 = second.y;
    const int t = T(), bot = B();
    const int lt = LT(), rt = RT();
    const int vp = lanePoints.vanishingXPoint;
    const SharePoint &lp = lanePoints;

    if (x2 != x1) {
        const double f = (double)(y2 - y1) / (double)(x2 - x1);
        if (!(f == f))
            return 0;
        if (f < 0) {
            const int xT = trunc_coord(x1 - (y1 - t) / f);
            const int xB = trunc_coord(x2 - (y2 - bot) / f);
            const int x240 = trunc_coord(x2 - (y2 - 240) / f);
            if (xT < lt || xT > rt || xT < xB)
                return 0;
            if (warning_active()) {
                if (vp < x2)
                    return 0;
                if (x240 < 0) {
                    lanePoints.lOutLines++;
                    return 0;
                }
            } else if (x240 < -100) {
                lanePoints.lOutLines++;
                return 0;
            }
            if (settled()) {
                switch (lp.find) {
                case 4:
                    if (abs(xT - lp.p[0].x) > 15 || abs(xB - lp.p[1].x) > 30)
                        return 0;
                    break;
                case 1:
                    if (abs(xT - lp.p[0].x) > 15)
                        return 0;
                    break;
                case 2:
                    if (abs(abs(lp.p[3].x - lp.rLaneXPoint) - abs(xB - lp.lLaneXPoint)) > 30)
                        return 0;
                    break;
                case 0:
                    if (abs(xB - lp.lLaneXPoint) > 30 && abs(xB - lt) > 30)
                        return 0;
                    break;
                default:
                    break;
                }
            }
            if (calibrating() && x240 < 0)
                return 0;
            getLinePoints[index] = HvPoint{1, CvPoint{xT, t}, CvPoint{xB, bot}};
            lanePoints.lInLines++;
            return 1;
        }
        if (f == 0)
            return 0;   // a horizontal segment never reaches here (min height)
    }

    // A right-lane candidate; a vertical segment has no horizontal run.
    const double g = x2 != x1 ? (double)(x2 - x1) / (double)(y2 - y1) : 0.0;
    const int xT = trunc_coord(x2 - g * (y2 - t));
    const int xB = trunc_coord(x1 - g * (y1 - bot));
    const int x240 = trunc_coord(x2 - g * (y2 - 240));
    if (xT > rt || xT < lt || xB < xT)
        return 0;
    if (warning_active()) {
        if (x2 < vp)
            return 0;
        if (x240 > 400) {
            lanePoints.rOutLines++;
            return 0;
        }
    } else if (x240 > 500) {
        lanePoints.rOutLines++;
        return 0;
    }
    if (settled()) {
        switch (lp.find) {
        case 4:
            if (abs(xT - lp.p[2].x) > 30 || abs(lp.p[3].x - xB) > 30)
                return 0;
            break;
        case 2:
            if (abs(xT - lp.p[2].x) > 15)
                return 0;
            break;
        case 1:
            if (abs(abs(lp.p[1].x - lp.lLaneXPoint) - abs(xB - lp.rLaneXPoint)) > 30)
                return 0;
            break;
        case 0:
            if (abs(xB - lp.rLaneXPoint) > 30 && abs(xB - rt) > 30)
                return 0;
            break;
        default:
            break;
        }
    }
    if (calibrating() && x240 > 400)
        return 0;
    getLinePoints[index] = HvPoint{2, CvPoint{xT, t}, CvPoint{xB, bot}};
    lanePoints.rInLines++;
    return 1;
}

// ------------------------------------------------------------------ lane choice

int KEVO_CompareTireNLeft(int x) { return abs(x - LT()) <= abs(x - RT()); }
int KEVO_CompareTireNRight(int x) { return abs(x - RT()) <= abs(x - LT()); }

namespace {

// The weighted pick over the kept entries, sorted by bottom x: a position
// in 0..count-1.
int weighted_pick(int count, int reference)
{
    std::stable_sort(collectLines, collectLines + count,
                     [](const HvPointX &a, const HvPointX &b) { return a.ex < b.ex; });
    long num = reference, den = reference;
    for (int i = 0; i < count; i++) {
        num += (long)i * collectLines[i].ex;
        den += collectLines[i].ex;
    }
    long c = den > 0 ? num / den : 0;
    return (int)std::clamp<long>(c, 0, count - 1);
}

}  // namespace

int KEVO_GetLeftMinDistance(int count)
{
    const int r = settled() ? lanePoints.p[1].x : LT();
    lanePoints.lFindLanes = count;
    return collectLines[weighted_pick(count, r)].pos;
}

int KEVO_GetRightMinDistance(int count)
{
    const int r = settled() ? lanePoints.p[3].x : RT();
    lanePoints.rFindLanes = count;
    return collectLines[weighted_pick(count, r)].pos;
}

namespace {

// Collects the candidates of one side (1 left, 2 right) for the lane
// choice: the bottom end between the picture's edge and the vanishing
// point, nearer to that side's tire line than to the other's, and, while
// that side was found, within 30 of its last bottom end.  Their count.
int collect_side(int lines, int side)
{
    KEVO_memset(collectLines, 0, sizeof collectLines);
    if (lines <= 0)
        return 0;
    const bool left = side == 1;
    const int vp = lanePoints.vanishingXPoint;
    const int prev = lanePoints.find;
    const int last = left ? lanePoints.p[1].x : lanePoints.p[3].x;
    int k = 0;
    for (int i = 0; i < std::min(lines, LANE_MAX_LINES); i++) {
        const HvPoint &l = getLinePoints[i];
        if (l.pt != side)
            continue;
        const int b = l.ep.x;
        const bool inside = left ? 0 < b && b < vp : vp < b && b < W;
        if (!inside || !(left ? KEVO_CompareTireNLeft(b) : KEVO_CompareTireNRight(b)))
            continue;
        if (!(warning_active() || (prev != side && prev != 4) || abs(b - last) <= 30))
            continue;
        collectLines[k++] = HvPointX{i, l.sp.x, l.ep.x};
    }
    return k;
}

}  // namespace

int KEVO_GetLeftLaneFromLines(int lines)
{
    const int k = collect_side(lines, 1);
    return k ? KEVO_GetLeftMinDistance(k) : -1;
}

int KEVO_GetRightLaneFromLines(int lines)
{
    const int k = collect_side(lines, 2);
    return k ? KEVO_GetRightMinDistance(k) : -1;
}

// ------------------------------------------------------------------ queues

void KEVO_QInsert(int side, CvPoint top, CvPoint bottom)
{
    HvPointAvg &q = side == 0 ? lanePoints.lPointAvg : lanePoints.rPointAvg;
    const int pos = clampi(q.pos, 0, 4);
    q.sp[pos] = top;
    q.ep[pos] = bottom;
    q.pos = (pos + 1) % 5;
}

int KEVO_QgetMidAverage(int side, int which)
{
    HvPointAvg &q = side == 0 ? lanePoints.lPointAvg : lanePoints.rPointAvg;
    int v[5];
    for (int i = 0; i < 5; i++)
        v[i] = which ? q.sp[i].x : q.ep[i].x;
    int mn = 400, mnslot = -1, mx = 0, mxslot = -1;
    for (int i = 0; i < 5; i++) {
        if (v[i] == 0)
            continue;
        if (v[i] < mn) {
            mn = v[i];
            mnslot = i;
        } else if (v[i] > mx) {
            mx = v[i];
            mxslot = i;
        }
    }
    int sum = 0, count = 0;
    for (int i = 0; i < 5; i++) {
        if (v[i] == 0 || i == mnslot || i == mxslot)
            continue;
        sum += v[i];
        count++;
    }
    if (count == 0)
        return 0;
    if (count != 4)
        return sum / count;
    const int avg = sum / 4;
    const int extreme = mnslot >= 0 ? mnslot : mxslot;
    if (extreme >= 0 && abs(v[extreme] - avg) > 29) {
        q.sp[extreme] = CvPoint{0, 0};
        q.ep[extreme] = CvPoint{0, 0};
    }
    return avg;
}

int KEVO_QgetValidCheck(void)
{
    for (int i = 0; i < 5; i++) {
        if (lanePoints.lPointAvg.ep[i].x > LT())
            return 0;
        if (lanePoints.rPointAvg.ep[i].x < RT())
            return 0;
    }
    return 1;
}

// ------------------------------------------------------------------ confirmation

namespace {

void set_left(int left)
{
    lanePoints.p[0] = getLinePoints[left].sp;
    lanePoints.p[1] = getLinePoints[left].ep;
}

void set_right(int right)
{
    lanePoints.p[2] = getLinePoints[right].sp;
    lanePoints.p[3] = getLinePoints[right].ep;
}

void take_average(int side, int point, int which)
{
    const int a = KEVO_QgetMidAverage(side, which);
    if (a != 0)
        lanePoints.p[point].x = a;
}

}  // namespace

void KEVO_ConfirmBothLines(int left, int right)
{
    lanePoints.find = 4;
    set_left(left);
    set_right(right);
    KEVO_CheckTireXChangeRun(0);
    KEVO_QInsert(0, lanePoints.p[0], lanePoints.p[1]);
    KEVO_QInsert(1, lanePoints.p[2], lanePoints.p[3]);
    take_average(0, 0, 1);
    take_average(0, 1, 0);
    take_average(1, 2, 1);
    take_average(1, 3, 0);
}

void KEVO_ConfirmLeftLines(int left)
{
    lanePoints.find = 1;
    set_left(left);
    KEVO_QInsert(0, lanePoints.p[0], lanePoints.p[1]);
    take_average(0, 0, 1);
    take_average(0, 1, 0);
}

void KEVO_ConfirmRightLines(int right)
{
    lanePoints.find = 2;
    set_right(right);
    KEVO_QInsert(1, lanePoints.p[2], lanePoints.p[3]);
    take_average(1, 2, 1);
    take_average(1, 3, 0);
}

void KEVO_ConfirmLines(int lines)
{
    lanePoints.lFindLanes = lanePoints.rFindLanes = 0;
    const int left = KEVO_GetLeftLaneFromLines(lines);
    const int right = KEVO_GetRightLaneFromLines(lines);
    const bool l = left >= 0 && left < LANE_MAX_LINES && lanePoints.lFindLanes >= 2;
    const bool r = right >= 0 && right < LANE_MAX_LINES && lanePoints.rFindLanes >= 2;
    if (l && r)
        KEVO_ConfirmBothLines(left, right);
    else if (l)
        KEVO_ConfirmLeftLines(left);
    else if (r)
        KEVO_ConfirmRightLines(right);
    else
        lanePoints.find = 0;
}

// ------------------------------------------------------------------ tyre points

int KEVO_CheckVPTopBottomGap(void)
{
    const CvPoint *p = lanePoints.p;
    const int bottom = p[1].x + (p[3].x - p[1].x) / 2;
    const int top = p[0].x + (p[2].x - p[0].x) / 2;
    return abs(bottom - top) < 15;
}

void KEVO_CheckTireXChangeRun(int start)
{
    SharePoint &lp = lanePoints;
    if (calibrating())
        return;
    if (start == 1) {
        lp.TireXChanging = 3;
        lp.TireXChanged = 0;
    }
    if (warning_active() || lp.TireXChanged)
        return;
    const int gl = lp.lTireXPoint - lp.p[1].x;
    const int gr = lp.p[3].x - lp.rTireXPoint;
    if (gl < 0 || gr < 0)
        return;
    int dl, dr;
    if (lp.lLaneToTireGapXPoint == 30 && lp.rLaneToTireGapXPoint == 30) {
        dl = abs(gl);
        dr = abs(gr);
    } else {
        dl = abs(gl - lp.lLaneToTireGapXPoint);
        dr = abs(gr - lp.rLaneToTireGapXPoint);
    }
    if (dl > 9 || dr > 9) {
        lp.TireXChanging = 3;
    } else if (lp.TireXChanging > 0) {
        lp.TireXChanging--;
    } else if (KEVO_CheckVPTopBottomGap()) {
        const int bot = lp.BottomHLineYPoint;
        lp.lLaneXPoint = lp.p[1].x;
        lp.rLaneXPoint = lp.p[3].x;
        lp.lLaneVpXPoint = lp.p[0].x;
        lp.rLaneVpXPoint = lp.p[2].x;
        lp.lTireXPoint = clampi(lp.lTireGapXPoint + lp.p[1].x + bot * 30 / 200, 0, W - 1);
        lp.rTireXPoint = clampi(lp.p[3].x + lp.rTireGapXPoint - bot * 30 / 200, 0, W - 1);
        lp.vanishingXPoint = lp.p[1].x + (lp.p[3].x - lp.p[1].x) / 2;
        KEVO_ResetROIRows();
        lp.TireXChanged = 1;
    } else {
        lp.TireXChanging = 3;
    }
    lp.laneGapMax = gl + gr;
    lp.lLaneToTireGapXPoint = gl;
    lp.rLaneToTireGapXPoint = gr;
}

void KEVO_ResetInternalVars(void)
{
    SharePoint &lp = lanePoints;
    KEVO_memset(&lp.lPointAvg, 0, sizeof lp.lPointAvg);
    KEVO_memset(&lp.rPointAvg, 0, sizeof lp.rPointAvg);
    if (warning_active()) {
        lp.lTireXPoint = lp.lTireXBasePoint;
        lp.rTireXPoint = lp.rTireXBasePoint;
        lp.lLaneToTireGapXPoint = lp.rLaneToTireGapXPoint = 30;
        lp.TireXChanged = 0;
        lp.TireXChanging = 3;
        lp.TireXChangeDropFrames = 0;
        laneWarning.warningFrom = 3;
    }
}

void KEVO_MemoryClear(void)
{
    if (band_ok()) {
        clear_rows(houghMASK, T(), B());
        clear_rows(cannyDX, T(), B());
        clear_rows(cannyDY, T(), B());
        clear_rows(cannyMG, T(), B());
    }
    KEVO_memset(houghACCUMULATOR, 0, sizeof(int32_t) * LANE_HOUGH_STEPS * LANE_HOUGH_NUMRHO);
    houghPointCount = 0;
    KEVO_memset(getLinePoints, 0, sizeof getLinePoints);
}
