// The parking motion detector's image steps: region labelling (minimum
// sizes, 4-connectivity, the unscanned border), the reference update rules
// and the difference threshold.
#include <gtest/gtest.h>

#include <cstring>
#include <queue>
#include <random>
#include <vector>

#include "event_motion_algo.h"

namespace {

// Checks the motion detector's image steps on small synthetic images whose right answers can be
// worked out by hand or by an independent search. The labelling tests draw shapes into an Image
// and compare the returned number, which is 2 plus the count of regions larger than the given
// level. The reference and difference tests pass flat byte buffers instead. Those two steps share
// state: the difference image written in one cycle tells the next reference update which pixels
// are moving, and the per-pixel counters carry over between updates.
constexpr int W = MOTION_IMAGE_WIDTH, H = MOTION_IMAGE_HEIGHT;

// A black canvas for the labelling and fill tests. Drawing is not bounds checked: an x at or past
// W lands in a later row, so callers must keep shapes inside the image.
struct Image {
    std::vector<uint8_t> px = std::vector<uint8_t>(MOTION_IMAGE_SIZE, 0);
    void set(int x, int y, uint8_t v = 200) { px[y * W + x] = v; }
    // n pixels in a row-major run starting at (x, y), wrapping every `wide`
    void run(int x, int y, int n, int wide)
    {
        for (int i = 0; i < n; i++)
            set(x + i % wide, y + i / wide);
    }
    // Overlapping rectangles simply set the same pixels again, so expected sizes must count a
    // shared pixel once.
    void rect(int x, int y, int w, int h)
    {
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++)
                set(x + i, y + j);
    }
    // The level is narrowed to eight bits, so a value above 255 would wrap; the levels used here
    // stay at 80 or below.
    int labels(int level) const { return KEVO_MotLabeling(px.data(), (uint8_t)level); }
};

TEST(MotionLabeling, ARegionCountsOnlyAboveEachLevelsMinimumSize)
{
    for (int minimum : {25, 20, 15, 10, 5}) {
        // The widths give the same pixel count different shapes: a single column, blocks with or
        // without a partial last row, and a single row, since 26 pixels never reach 160. Size must
        // decide, not outline.
        for (int wide : {1, 4, 5, 160}) {
            Image at, over;
            at.run(20, 30, minimum, wide);
            over.run(20, 30, minimum + 1, wide);
            EXPECT_EQ(at.labels(minimum), 2) << minimum << " pixels, " << wide << " wide: not counted";
            EXPECT_EQ(over.labels(minimum), 3) << minimum + 1 << " pixels, " << wide << " wide: one region";
        }
    }
}

TEST(MotionLabeling, EmptyImageAndSeveralRegions)
{
    Image none;
    EXPECT_EQ(none.labels(5), 2);
    Image three;
    three.rect(0, 0, 3, 3);      // at the top left corner
    three.rect(50, 50, 10, 2);
    three.rect(100, 10, 2, 2);   // 4 pixels: too small, its label is used again
    three.rect(120, 80, 4, 4);
    EXPECT_EQ(three.labels(5), 5);
    EXPECT_EQ(three.labels(15), 4) << "the blocks of 20 and 16";
    EXPECT_EQ(three.labels(16), 3) << "only the 20-pixel block is larger than 16";
}

TEST(MotionLabeling, BlocksTouchingAtACornerAreCountedApart)
{
    Image img;
    img.rect(10, 10, 2, 2);
    img.rect(12, 12, 2, 2);   // touches the first one's corner only
    EXPECT_EQ(img.labels(5), 2) << "two regions of 4, not one of 8";
    Image side;
    side.rect(10, 10, 2, 2);
    side.rect(12, 10, 2, 2);   // shares an edge
    EXPECT_EQ(side.labels(5), 3);
    Image diagonal;
    for (int i = 0; i < 30; i++)
        diagonal.set(40 + i, 40 + i);
    EXPECT_EQ(diagonal.labels(5), 2) << "a diagonal line is 30 single pixels";
}

TEST(MotionLabeling, BorderRowsAndColumnDoNotSeedButRegionsExtendIntoThem)
{
    Image bottom;
    bottom.rect(30, MOTION_SEED_ROWS, 20, 5);   // rows 115..119 only
    EXPECT_EQ(bottom.labels(5), 2);
    Image right;
    right.rect(W - 1, 0, 1, H);   // the last column only
    EXPECT_EQ(right.labels(5), 2);
    Image corner;
    corner.rect(W - 1, MOTION_SEED_ROWS, 1, 5);
    // Even with a minimum of 1 these 5 pixels yield nothing, because no pixel of the region lies
    // where the scan looks for seeds.
    EXPECT_EQ(corner.labels(1), 2);

    Image into_rows;
    into_rows.rect(70, MOTION_SEED_ROWS - 1, 1, 6);   // seeded at row 114, 5 pixels below it
    EXPECT_EQ(into_rows.labels(5), 3) << "6 pixels, one of them in the scanned rows";
    EXPECT_EQ(into_rows.labels(6), 2);
    Image into_column;
    into_column.rect(W - 2, 40, 2, 3);   // seeded at column 158, 3 pixels in column 159
    EXPECT_EQ(into_column.labels(5), 3);
    EXPECT_EQ(into_column.labels(6), 2);
    Image hook;   // seeded at the top, runs down the last column and back along the bottom row
    hook.rect(W - 2, 100, 2, 1);
    hook.rect(W - 1, 100, 1, 20);
    hook.rect(100, H - 1, 60, 1);
    // The first rectangle adds only its left pixel, as the other is part of the column, and the
    // 60-pixel row shares its last pixel with the column's foot. That makes 80 pixels, counted at
    // level 79 but not at 80.
    EXPECT_EQ(hook.labels(1 + 20 + 59 - 1), 3) << "1 + 20 + 59 pixels";
    EXPECT_EQ(hook.labels(1 + 20 + 59), 2);
}

// Component sizes by a plain breadth-first search, 4-connected.
std::vector<int> component_sizes_seeded(const Image &img)
{
    std::vector<int> seen(MOTION_IMAGE_SIZE, 0), sizes;
    for (int y = 0; y < MOTION_SEED_ROWS; y++)
        for (int x = 0; x < MOTION_SEED_COLUMNS; x++) {
            if (!img.px[y * W + x] || seen[y * W + x])
                continue;
            int n = 0;
            std::queue<int> q;
            q.push(y * W + x);
            // Marked when queued, not when taken out; otherwise a pixel with two queued neighbours
            // could enter twice and inflate the size.
            seen[y * W + x] = 1;
            while (!q.empty()) {
                int i = q.front();
                q.pop();
                n++;
                int cx = i % W, cy = i / W;
                const int nx[4] = {cx - 1, cx + 1, cx, cx}, ny[4] = {cy, cy, cy - 1, cy + 1};
                for (int k = 0; k < 4; k++) {
                    // The column check must come before the index is formed: a step right from the
                    // last column would otherwise become the first pixel of the next row.
                    if (nx[k] < 0 || nx[k] >= W || ny[k] < 0 || ny[k] >= H)
                        continue;
                    int j = ny[k] * W + nx[k];
                    if (img.px[j] && !seen[j]) {
                        seen[j] = 1;
                        q.push(j);
                    }
                }
            }
            sizes.push_back(n);
        }
    return sizes;
}

TEST(MotionLabeling, FillSizesMatchTheConnectedRegionsOfRandomImages)
{
    // The fixed seed gives the same images on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int density : {20, 45, 55, 70}) {
        for (int round = 0; round < 5; round++) {
            Image img;
            // Set pixels take values from 1 to 255, so labelling has to treat any nonzero value as
            // set, not just bright ones.
            for (auto &p : img.px)
                p = (int)(rng() % 100) < density ? (uint8_t)(1 + rng() % 255) : 0;
            auto sizes = component_sizes_seeded(img);
            for (int level : {5, 10, 25}) {
                int expect = 2;
                for (int n : sizes)
                    expect += n > level;
                EXPECT_EQ(img.labels(level), expect) << "density " << density << " level " << level;
            }
        }
    }
}

TEST(MotionFlood, FillsOneRegionOnceAndReturnsItsSize)
{
    Image img;
    // a spiral-like U shape: the fill must turn back into rows it came from
    img.rect(10, 10, 30, 2);
    img.rect(10, 10, 2, 30);
    img.rect(38, 10, 2, 30);
    img.rect(20, 20, 12, 2);   // separate
    std::vector<int> labels(MOTION_IMAGE_SIZE, 0);
    // The top bar has 60 pixels and each leg 2 x 30, less the 4 it shares with the bar, hence 56.
    // The start is the foot of the right leg, so the fill must climb, cross and descend to reach
    // the other foot.
    EXPECT_EQ(KEVO_MotFlood(39, 39, W, H, img.px.data(), labels.data(), 7, 0), 60 + 56 + 56);
    EXPECT_EQ(labels[10 * W + 10], 7);
    EXPECT_EQ(labels[20 * W + 20], 0);
    // Relies on the labels left by the previous call: the pixel is still set in the image, and
    // only its label 7 stops a second fill.
    EXPECT_EQ(KEVO_MotFlood(39, 39, W, H, img.px.data(), labels.data(), 8, 0), 0) << "already labelled";
    EXPECT_EQ(KEVO_MotFlood(0, 0, W, H, img.px.data(), labels.data(), 8, 0), 0) << "not set";
    Image full;
    full.rect(0, 0, W, H);
    std::vector<int> all(MOTION_IMAGE_SIZE, 0);
    EXPECT_EQ(KEVO_MotFlood(80, 60, W, H, full.px.data(), all.data(), 2, 0), MOTION_IMAGE_SIZE);
}

// ------------------------------------------------------------------ reference update

TEST(MotionReference, UpdateRules)
{
    ASSERT_EQ(motion_noise, 30);
    // One pixel's state before and after an update. Halfway values round down: 100 and 181 sum to
    // 281 and give 140.
    struct Case {
        const char *what;
        uint8_t ref, in, counter, moving;
        uint8_t ref_after, counter_after;
    } cases[] = {
        {"equal", 100, 100, 2, 1, 100, 0},
        {"within 3 (above): adopted", 100, 103, 3, 1, 103, 0},
        {"within 3 (below): adopted", 100, 97, 1, 0, 97, 0},
        {"beyond 3, counter 0: counted, kept", 100, 104, 0, 0, 100, 1},
        {"beyond 3, counter 0, moving: counted, kept", 100, 150, 0, 1, 100, 1},
        {"counter 4: the lasting change is adopted", 100, 180, 4, 1, 180, 0},
        {"counter 4, not moving: adopted", 100, 20, 4, 0, 20, 0},
        {"counter 1, moving: kept", 100, 180, 1, 1, 100, 2},
        {"counter 3, moving: kept", 100, 180, 3, 1, 100, 4},
        {"counter 1, still: halfway", 100, 181, 1, 0, 140, 0},
        {"counter 3, still: halfway (below)", 101, 0, 3, 0, 50, 0},
        {"extremes", 0, 255, 2, 0, 127, 0},
    };
    for (auto &c : cases) {
        // Any nonzero difference value stands for a moving pixel; 77 is arbitrary. Each buffer is
        // uniform, so one sampled pixel can speak for the image.
        std::vector<uint8_t> in(MOTION_IMAGE_SIZE, c.in), out(MOTION_IMAGE_SIZE, c.moving ? 77 : 0),
            ref(MOTION_IMAGE_SIZE, c.ref), dyn(MOTION_IMAGE_SIZE, c.counter);
        KEVO_MotUpdateRefFrame(1, in.data(), out.data(), ref.data(), dyn.data());
        EXPECT_EQ(ref[1234], c.ref_after) << c.what;
        EXPECT_EQ(dyn[1234], c.counter_after) << c.what;
        EXPECT_EQ(ref[0], ref[MOTION_IMAGE_SIZE - 1]) << c.what << ": every pixel";
    }
}

TEST(MotionReference, ALastingChangeIsAdoptedOnTheFifthCycleFromZero)
{
    std::vector<uint8_t> in(MOTION_IMAGE_SIZE, 90), out(MOTION_IMAGE_SIZE, 0), ref(MOTION_IMAGE_SIZE, 0),
        dyn(MOTION_IMAGE_SIZE, 0);
    // the detector's cycle: update with the previous difference image, then difference
    std::vector<int> diffs;
    // The counter goes 1, 2, 3, 4 over the first four cycles while the reference stays 0 and 90
    // exceeds the threshold. The fifth update finds 4 and adopts 90, so its difference is already
    // 0. Differencing before updating would give five full counts instead of four.
    for (int cycle = 0; cycle < 6; cycle++) {
        KEVO_MotUpdateRefFrame(1, in.data(), out.data(), ref.data(), dyn.data());
        diffs.push_back(KEVO_MotDiffFrame(in.data(), out.data(), ref.data()));
    }
    EXPECT_EQ(diffs, (std::vector<int>{MOTION_IMAGE_SIZE, MOTION_IMAGE_SIZE, MOTION_IMAGE_SIZE, MOTION_IMAGE_SIZE, 0, 0}));
    EXPECT_EQ(ref[500], 90);
}

TEST(MotionReference, OtherActionsCopyTheInputAndClearTheCounters)
{
    // The buffers start with nonzero filler so that a counter or reference pixel left untouched
    // would show.
    std::vector<uint8_t> in(MOTION_IMAGE_SIZE), out(MOTION_IMAGE_SIZE, 1), ref(MOTION_IMAGE_SIZE, 9),
        dyn(MOTION_IMAGE_SIZE, 3);
    for (int i = 0; i < MOTION_IMAGE_SIZE; i++)
        in[i] = (uint8_t)(i * 7);
    KEVO_MotUpdateRefFrame(0, in.data(), out.data(), ref.data(), dyn.data());
    EXPECT_EQ(ref, in);
    EXPECT_EQ(dyn, std::vector<uint8_t>(MOTION_IMAGE_SIZE, 0));
}

// ------------------------------------------------------------------ difference

TEST(MotionDifference, StrictlyAboveThirtyInEitherDirection)
{
    // Input and reference agree outside the table, so only listed pixels can add to the count; the
    // 55 in the output exposes any pixel not overwritten.
    std::vector<uint8_t> in(MOTION_IMAGE_SIZE, 100), ref(MOTION_IMAGE_SIZE, 100), out(MOTION_IMAGE_SIZE, 55);
    struct Px {
        int at;
        uint8_t ref, in;
        bool set;
    } px[] = {
        {0, 70, 100, false},  {1, 69, 100, true},   {2, 130, 100, false}, {3, 131, 100, true},
        {4, 0, 255, true},    {5, 255, 0, true},    {6, 40, 10, false},   {7, 41, 10, true},
        {8, 42, 11, true},    {MOTION_IMAGE_SIZE - 1, 200, 100, true},
    };
    for (auto &p : px) {
        ref[p.at] = p.ref;
        in[p.at] = p.in;
    }
    int expect = 0;
    for (auto &p : px)
        expect += p.set;
    EXPECT_EQ(KEVO_MotDiffFrame(in.data(), out.data(), ref.data()), expect);
    for (auto &p : px)
        EXPECT_EQ(out[p.at], p.set ? p.in : 0) << "pixel " << p.at << " (input's luma, or 0)";
    // a differing pixel whose input is black is counted but stays 0 in the image
    EXPECT_EQ(out[100], 0) << "cleared first";
}

}  // namespace
