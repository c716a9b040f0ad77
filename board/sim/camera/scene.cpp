#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace board::sim::camera {

// ---------------------------------------------------------------- the world

namespace {

// An argument "kmh" wins over "value", and both win over a bare first word. A word that is not a
// number gives 0 through atof(), and at() later raises negative speeds to 0.
double speed_of(const ScenarioEvent &e)
{
    if (e.args.count("kmh"))
        return e.num("kmh", 0);
    if (e.args.count("value"))
        return e.num("value", 0);
    if (!e.words.empty())
        return atof(e.words[0].c_str());
    return 0;
}

// Holds until the first speed event, so a scenario without one drives at this speed instead of
// standing still.
constexpr double kDefaultSpeedKmh = 50;

}  // namespace

// Sorts the events into one list per kind, keeping their order; other event names are passed over.
// at() lets later entries override earlier ones and leaves some loops at the first future entry,
// so it relies on the events coming in time order. The lower limit of 0.1 on durations keeps its
// divisions defined.
World::World(const Scenario &scenario)
{
    for (const ScenarioEvent &e : scenario.events()) {
        if (e.name == "speed")
            speed_.push_back({e.time, speed_of(e)});
        else if (e.name == "park")
            park_.push_back({e.time, true});
        else if (e.name == "drive")
            park_.push_back({e.time, false});
        else if (e.name == "lane_drift")
            drift_.push_back({e.time, e.num("offset", 0), std::max(0.0, e.num("ramp", 2))});
        else if (e.name == "car_pass")
            pass_.push_back({e.time, std::max(0.1, e.num("duration", 5))});
        else if (e.name == "motion")
            motion_.push_back({e.time, std::max(0.1, e.num("duration", 5))});
        else if (e.name == "camera") {
            // One event may switch both cameras. Camera 0 is the front and 1 the rear; any text
            // other than the two words leaves that camera as it was.
            for (int c = 0; c < 2; c++) {
                std::string v = e.arg(c == 0 ? "front" : "rear");
                if (v == "absent" || v == "present")
                    presence_.push_back({e.time, {c, v == "present"}});
            }
        }
    }
}

WorldState World::at(double t) const
{
    WorldState s;
    s.t = t;
    // Parked or driving; the speed is piecewise constant, 0 while parked.
    auto parked_at = [&](double when) {
        // Driving is the state before the first event, and an event counts from its exact time on.
        bool p = false;
        for (auto &e : park_)
            if (e.first <= when)
                p = e.second;
        return p;
    };
    // Change points of the speed, integrated to the distance.
    std::vector<double> points = {0};
    // The initial 0 covers the stretch before the first event. Times that occur twice only give an
    // empty stretch, which adds no distance.
    for (auto &e : speed_)
        points.push_back(e.t);
    for (auto &e : park_)
        points.push_back(e.first);
    // Speed and park times must be merged in order, so that the speed is constant between two
    // neighbouring points.
    std::sort(points.begin(), points.end());
    auto speed_at = [&](double when) {
        // Parking overrides the speed without forgetting it: a speed event during parking takes
        // effect at the next drive event.
        if (parked_at(when))
            return 0.0;
        double v = kDefaultSpeedKmh;
        for (auto &e : speed_)
            if (e.t <= when)
                v = e.kmh;
        // A negative speed counts as standing, so the distance never shrinks.
        return std::max(0.0, v);
    };
    double dist = 0;
    // Each stretch is cut to the range 0 to t, and the last one ends at t, so future events add
    // nothing. Example: with the default 50 km/h, a park event at 10 s and t = 20, the first
    // stretch gives 50 / 3.6 * 10 = 138.9 m and the second 0.
    for (size_t i = 0; i < points.size(); i++) {
        double a = std::max(0.0, points[i]);
        double b = i + 1 < points.size() ? points[i + 1] : t;
        b = std::min(b, t);
        if (b > a)
            dist += speed_at(a) / 3.6 * (b - a);
    }
    s.parked = parked_at(t);
    s.speed_kmh = speed_at(t);
    s.distance_m = dist;

    double lat = 0;
    // A ramp starts from where the earlier ones have got to by t, so a new drift during an old one
    // causes no jump. Example: offset 1 at 0 s and offset 0 at 1 s, both with ramp 2: at t = 2 the
    // first gives 1, the second is half done, and the result is 0.5.
    for (auto &e : drift_) {
        if (e.t > t)
            break;
        double from = lat;
        // A ramp of 0 would divide by zero, so it moves to the offset at once. The limit of 1
        // holds the offset after the ramp has ended.
        double k = e.ramp <= 0 ? 1 : std::min(1.0, (t - e.t) / e.ramp);
        lat = from + (e.offset - from) * k;
    }
    s.lateral_m = lat;

    // Progress from 0 to just below 1 while the event lasts. Where events overlap the last one
    // listed wins; outside them the field keeps its initial value, and the drawing code takes a
    // negative one as nothing to draw.
    for (auto &e : pass_)
        if (t >= e.t && t < e.t + e.duration)
            s.car_pass = (t - e.t) / e.duration;
    for (auto &e : motion_)
        if (t >= e.t && t < e.t + e.duration)
            s.rear_motion = (t - e.t) / e.duration;
    // The latest change up to t wins, separately for the two cameras.
    for (auto &e : presence_) {
        if (e.first > t)
            break;
        (e.second.first == 0 ? s.front_present : s.rear_present) = e.second.second;
    }
    return s;
}

// ---------------------------------------------------------------- drawing

namespace {

struct Colour {
    uint8_t y, u, v;
};

// Chroma 128 is neutral, so these two are greys that differ only in luma.
constexpr Colour kWhite{225, 128, 128};
constexpr Colour kBlack{16, 128, 128};

// A view of a caller's buffer, which it does not own. The three planes lie back to back and the
// sizes must be even: at 1920x1080 the U plane starts at byte 2073600 and the V plane at 2592000.
struct Canvas {
    uint8_t *y, *u, *v;
    int w, h;

    Canvas(uint8_t *yuv, int width, int height)
        : y(yuv), u(yuv + (size_t)width * height), v(yuv + (size_t)width * height * 5 / 4), w(width), h(height)
    {
    }

    // Fills columns x0 up to but not including x1 of one row. Callers may pass positions outside
    // the picture, as all clipping happens here.
    void span(int row, int x0, int x1, Colour c) const
    {
        if (row < 0 || row >= h)
            return;
        x0 = std::max(0, x0);
        x1 = std::min(w, x1);
        // Must come before the memset calls: a negative width would turn into a huge size_t.
        if (x0 >= x1)
            return;
        memset(y + (size_t)row * w + x0, c.y, (size_t)(x1 - x0));
        // Two luma rows share one chroma row, which is written on the even one. A span on an odd
        // row alone therefore changes the brightness but not the tint.
        if ((row & 1) == 0) {
            // Rounds outwards so that pixels at the ends get the colour too. Example: x0 = 3 and
            // x1 = 6 give chroma columns 1 and 2, which cover pixels 2 to 5.
            int cx0 = x0 / 2, cx1 = std::min(w / 2, (x1 + 1) / 2);
            size_t off = (size_t)(row / 2) * (w / 2);
            memset(u + off + cx0, c.u, (size_t)(cx1 - cx0));
            memset(v + off + cx0, c.v, (size_t)(cx1 - cx0));
        }
    }

    void rect(int x0, int y0, int x1, int y1, Colour c) const
    {
        // Clipping the rows here keeps a box that reaches far outside the picture from looping
        // over rows that span() would reject.
        for (int r = std::max(0, y0); r < std::min(h, y1); r++)
            span(r, x0, x1, c);
    }
};

// The picture's rows and columns in sensor-normalised coordinates.
struct Mapping {
    // sw and sh are the sensor's size, win is the part of it shown, in sensor pixels, and w and h
    // are the picture's size. Shapes keep their place in the scene whatever window or scale is
    // chosen.
    double sw, sh;
    Window win;
    int w, h;

    // Takes the centre of the row, hence the 0.5.
    double v_of_row(int row) const { return (win.y + (row + 0.5) * win.h / h) / sh; }
    // Gives the row that contains v. Example: with sh = 1080, a window of the whole height and h =
    // 540, v = 0.45 gives row 243. The result may lie outside the picture.
    int row_of_v(double v) const { return (int)std::floor((v * sh - win.y) * h / win.h); }
    int col_of_u(double u) const { return (int)std::lround((u * sw - win.x) * w / win.w); }
};

// 5x7 glyphs for the captions.
struct Glyph {
    char c;
    const char *rows[7];
};

// caption() leaves a gap for a character that is not listed, so a new caption text may need new
// glyphs here. There are no lower case letters.
const Glyph kFont[] = {
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'#', {".#.#.", ".#.#.", "#####", ".#.#.", "#####", ".#.#.", ".#.#."}},
};

// Returns nullptr for a character without a glyph, such as the space, so the caller has to check.
const Glyph *glyph(char c)
{
    for (auto &g : kFont)
        if (g.c == c)
            return &g;
    return nullptr;
}

// Draws a caption with a dark box behind it; returns nothing.
void caption(const Canvas &cv, int x, int y, int scale, const std::string &text)
{
    // Five dots for the glyph and one for the gap after it. That gap is why the box below needs
    // only one more dot on the right to get the same margin of two as on the other sides.
    int cw = 6 * scale;
    cv.rect(x - 2 * scale, y - 2 * scale, x + (int)text.size() * cw + scale, y + 9 * scale, kBlack);
    for (size_t i = 0; i < text.size(); i++) {
        const Glyph *g = glyph(text[i]);
        // The position comes from the index i, so a skipped character still takes up its cell.
        if (!g)
            continue;
        for (int r = 0; r < 7; r++)
            for (int c = 0; c < 5; c++)
                if (g->rows[r][c] == '#')
                    cv.rect(x + (int)i * cw + c * scale, y + r * scale, x + (int)i * cw + (c + 1) * scale,
                            y + (r + 1) * scale, kWhite);
    }
}

// Without the limits a value outside 0 to 255 would wrap around when converted to a byte.
uint8_t clamp8(int x) { return (uint8_t)std::clamp(x, 0, 255); }

// A cheap, fixed texture value for a pixel.
int grain(int x, int y)
{
    // Depends on the position alone, so the texture is the same each time it is drawn. The
    // arithmetic is unsigned because its overflow is well defined.
    uint32_t h = (uint32_t)x * 374761393u + (uint32_t)y * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    // Four bits, 0 to 15, shifted to the range -8 to 7.
    return (int)((h >> 24) & 15) - 8;
}

// ---------------------------------------------------------------- front geometry
// A pinhole camera 1.3 m above the road: a point X metres to the right and
// Z metres above the road, d metres ahead, is at
//   u = kFrontAxis + kFx * X / d,   v = kFrontHorizon + (kFrontCamHeight - Z) / d.
// The camera is aimed a little to the left of the road's direction, so the
// road's vanishing point lies at 5/8 of the picture's width: where the lane
// detector's default band and tyre points (136..206, 200 and 300 in its
// 400 x 240 picture) put the lane ahead.
constexpr double kFrontAxis = 0.625;
constexpr double kFrontHorizon = 0.45;
constexpr double kFrontCamHeight = 1.3;
constexpr double kFx = 0.48;             // focal length in picture widths (a wide lens)
constexpr double kHoodTop = 0.90;        // the hood's top edge at the centre
constexpr double kHoodEdge = 0.94;       // ... and at the picture's sides
constexpr double kLaneHalf = 1.75;       // half a lane, metres
constexpr double kDashPeriod = 12;       // an 8 m dash every 12 m
constexpr double kDashOn = 2.0 / 3;

// The hood's columns on a row (v >= kHoodTop), as u0..u1.
bool hood_span(double v, double *u0, double *u1)
{
    if (v < kHoodTop)
        return false;
    // Below the edge the hood fills the whole row; -1 and 2 lie beyond both sides and are clipped
    // when drawn.
    if (v >= kHoodEdge) {
        *u0 = -1;
        *u1 = 2;
        return true;
    }
    // The square root gives a rounded top that reaches full width at kHoodEdge. Example: v = 0.91
    // is a quarter of the way down, so a = 0.5 and the hood spans 0.25 to 0.75.
    double a = std::sqrt((v - kHoodTop) / (kHoodEdge - kHoodTop));
    *u0 = 0.5 - a / 2;
    *u1 = 0.5 + a / 2;
    return true;
}

void front_background(const Canvas &cv, const Mapping &m)
{
    for (int row = 0; row < cv.h; row++) {
        double v = m.v_of_row(row);
        if (v < kFrontHorizon) {
            double k = std::clamp(v / kFrontHorizon, 0.0, 1.0);
            Colour sky{clamp8((int)(165 + 50 * k)), clamp8((int)(152 - 16 * k)), clamp8((int)(108 + 14 * k))};
            cv.span(row, 0, cv.w, sky);
            // A tree line on the horizon.
            for (int x = 0; x < cv.w; x++) {
                // Uses the sensor coordinate, not the picture column, so that the trees stand at
                // the same place in the scene for any window.
                double u = (m.win.x + (x + 0.5) * m.win.w / cv.w) / m.sw;
                // The sines let the tops vary between 0.012 and 0.028 above the horizon.
                double top = kFrontHorizon - 0.012 - 0.010 * std::fabs(std::sin(u * 41.0)) -
                             0.006 * std::fabs(std::sin(u * 97.0 + 1.3));
                if (v >= top) {
                    cv.y[(size_t)row * cv.w + x] = clamp8(62 + grain(x, row) / 2);
                    if ((row & 1) == 0) {
                        size_t off = (size_t)(row / 2) * (cv.w / 2) + x / 2;
                        cv.u[off] = 112;
                        cv.v[off] = 118;
                    }
                }
            }
        } else {
            // Sets the tint of the row; the loop then replaces only the luma with the textured
            // value.
            cv.span(row, 0, cv.w, Colour{96, 106, 116});
            for (int x = 0; x < cv.w; x++)
                cv.y[(size_t)row * cv.w + x] = clamp8(96 + grain(x, row));
        }
    }
}

void front_road(const Canvas &cv, const Mapping &m, const WorldState &s)
{
    int first = std::max(0, m.row_of_v(kFrontHorizon + 0.002));
    int last = std::min(cv.h, m.row_of_v(kHoodEdge) + 1);
    struct Marking {
        double x;
        bool dashed;
    };
    const Marking markings[] = {{-3 * kLaneHalf, false}, {-kLaneHalf, true}, {kLaneHalf, false}};
    for (int row = first; row < last; row++) {
        double dv = m.v_of_row(row) - kFrontHorizon;
        if (dv <= 0.0015)
            continue;
        double d = kFrontCamHeight / dv;
        auto col = [&](double x) { return m.col_of_u(kFrontAxis + kFx * (x - s.lateral_m) / d); };
        int shade = (int)(68 + 34 * std::exp(-dv * 9));
        cv.span(row, col(-3 * kLaneHalf - 0.5), col(kLaneHalf + 0.5), Colour{clamp8(shade), 128, 128});
        for (const Marking &mk : markings) {
            if (mk.dashed) {
                double phase = std::fmod(s.distance_m + d, kDashPeriod) / kDashPeriod;
                if (phase >= kDashOn)
                    continue;
            }
            int x0 = col(mk.x - 0.075), x1 = col(mk.x + 0.075);
            if (x1 <= x0)
                x1 = x0 + 1;
            cv.span(row, x0, x1, Colour{clamp8(170 + (int)(50 * std::min(1.0, dv * 6))), 128, 128});
        }
    }
}

// An upright box X0..X1 metres across, Z0..Z1 high, d metres ahead.
void front_box(const Canvas &cv, const Mapping &m, double lateral, double d, double x0, double x1, double z0,
               double z1, Colour c)
{
    int top = m.row_of_v(kFrontHorizon + (kFrontCamHeight - z1) / d);
    int bottom = m.row_of_v(kFrontHorizon + (kFrontCamHeight - z0) / d);
    int left = m.col_of_u(kFrontAxis + kFx * (x0 - lateral) / d);
    int right = m.col_of_u(kFrontAxis + kFx * (x1 - lateral) / d);
    cv.rect(left, top, std::max(right, left + 1), std::max(bottom, top + 1), c);
}

void front_posts(const Canvas &cv, const Mapping &m, const WorldState &s)
{
    const double spacing = 25;
    // Posts stand at multiples of 25 m along the road, and the first one drawn is at least 4 m
    // ahead, which keeps d away from 0. Example: after 60 m driven the first is at 75 m, 15 m
    // ahead.
    double first = std::ceil((s.distance_m + 4) / spacing) * spacing;
    for (double at = first; at - s.distance_m < 150; at += spacing) {
        double d = at - s.distance_m;
        double x = kLaneHalf + 1.6;
        front_box(cv, m, s.lateral_m, d, x - 0.06, x + 0.06, 0, 1.0, kWhite);
        front_box(cv, m, s.lateral_m, d, x - 0.06, x + 0.06, 0.7, 0.85, kBlack);
    }
}

void front_car(const Canvas &cv, const Mapping &m, const WorldState &s)
{
    if (s.car_pass < 0)
        return;
    // The car pulls away from 2.5 m to nearly 57.5 m, slowly at first because of the exponent.
    // Halfway through the pass it is about 20.6 m ahead.
    double d = 2.5 + 55 * std::pow(s.car_pass, 1.6);
    // The centre of the lane to the left, 3.5 m from the own one.
    double cx = -2 * kLaneHalf;
    auto box = [&](double x0, double x1, double z0, double z1, Colour c) {
        front_box(cv, m, s.lateral_m, d, cx + x0, cx + x1, z0, z1, c);
    };
    const Colour body{70, 100, 205}, glass{36, 132, 124}, tyre{20, 128, 128}, lamp{110, 84, 240};
    // All the boxes share one distance and there is no depth test, so the order decides: the
    // glass, tyres, lamps and plate must follow the body.
    box(-0.9, 0.9, 0.25, 1.0, body);
    box(-0.75, 0.75, 1.0, 1.45, body);
    box(-0.65, 0.65, 1.05, 1.38, glass);
    box(-0.9, -0.6, 0.0, 0.3, tyre);
    box(0.6, 0.9, 0.0, 0.3, tyre);
    box(-0.85, -0.55, 0.72, 0.88, lamp);
    box(0.55, 0.85, 0.72, 0.88, lamp);
    box(-0.26, 0.26, 0.42, 0.56, kWhite);
}

// Never changes, but cannot be part of the background: it has to cover the road, posts and car
// drawn for each frame.
void front_hood(const Canvas &cv, const Mapping &m)
{
    int first = std::max(0, m.row_of_v(kHoodTop));
    for (int row = first; row < cv.h; row++) {
        double u0, u1;
        if (!hood_span(m.v_of_row(row), &u0, &u1))
            continue;
        cv.span(row, m.col_of_u(u0), m.col_of_u(u1), Colour{30, 126, 130});
    }
}

// ---------------------------------------------------------------- rear geometry
// The rear camera 1.0 m above the car park, looking back and a little down.
constexpr double kRearHorizon = 0.30;
constexpr double kRearCamHeight = 1.0;
constexpr double kRearFy = 0.9;          // focal length in picture heights
constexpr double kRearFx = 0.6;          // ... in picture widths (3:2)

// Needs d greater than 0. A point on the ground 14 m away lies at 0.30 + 0.9 / 14 = 0.364.
double rear_v(double d, double z) { return kRearHorizon + kRearFy * (kRearCamHeight - z) / d; }
double rear_u(double x, double d) { return 0.5 + kRearFx * x / d; }

void rear_box(const Canvas &cv, const Mapping &m, double d, double x0, double x1, double z0, double z1, Colour c)
{
    int top = m.row_of_v(rear_v(d, z1));
    int bottom = m.row_of_v(rear_v(d, z0));
    int left = m.col_of_u(rear_u(x0, d)), right = m.col_of_u(rear_u(x1, d));
    cv.rect(left, top, std::max(right, left + 1), std::max(bottom, top + 1), c);
}

void rear_background(const Canvas &cv, const Mapping &m)
{
    for (int row = 0; row < cv.h; row++) {
        double v = m.v_of_row(row);
        if (v < 0.10) {
            cv.span(row, 0, cv.w, Colour{190, 140, 120});
        } else if (v < kRearHorizon) {
            cv.span(row, 0, cv.w, Colour{150, 118, 138});   // the building's facade
        } else {
            cv.span(row, 0, cv.w, Colour{88, 128, 128});
            for (int x = 0; x < cv.w; x++)
                cv.y[(size_t)row * cv.w + x] = clamp8(88 + grain(x, row));
        }
    }
    // Windows of the building.
    for (double wv = 0.13; wv < 0.27; wv += 0.07)
        for (double wu = 0.02; wu < 1.0; wu += 0.07)
            cv.rect(m.col_of_u(wu), m.row_of_v(wv), m.col_of_u(wu + 0.04), m.row_of_v(wv + 0.04),
                    Colour{60, 140, 120});
    // The bays of the back row: dividers from 14 m to 19 m, the front line at 14 m.
    for (int row = m.row_of_v(rear_v(19, 0)); row <= m.row_of_v(rear_v(14, 0)); row++) {
        double dv = m.v_of_row(row) - kRearHorizon;
        if (dv <= 0)
            continue;
        // The inverse of rear_v() for the ground, which is why rows at or above the horizon are
        // skipped first.
        double d = kRearFy * kRearCamHeight / dv;
        // The dividers are 2.6 m apart, like the parked cars below, whose first centre at -11.7
        // lies midway between -13 and -10.4.
        for (double x = -13; x <= 13; x += 2.6) {
            int x0 = m.col_of_u(rear_u(x - 0.06, d)), x1 = m.col_of_u(rear_u(x + 0.06, d));
            cv.span(row, x0, std::max(x1, x0 + 1), Colour{200, 128, 128});
        }
    }
    int r0 = m.row_of_v(rear_v(14.1, 0)), r1 = m.row_of_v(rear_v(13.9, 0));
    cv.rect(0, r0, cv.w, std::max(r1, r0 + 1), Colour{200, 128, 128});
    // The own bay: its side lines from under the camera to 5.5 m, and its end.
    for (int row = m.row_of_v(rear_v(5.5, 0)); row < cv.h; row++) {
        double dv = m.v_of_row(row) - kRearHorizon;
        if (dv <= 0)
            continue;
        double d = kRearFy * kRearCamHeight / dv;
        for (double x : {-1.35, 1.35}) {
            int x0 = m.col_of_u(rear_u(x - 0.06, d)), x1 = m.col_of_u(rear_u(x + 0.06, d));
            cv.span(row, x0, std::max(x1, x0 + 1), Colour{200, 128, 128});
        }
    }
    r0 = m.row_of_v(rear_v(5.56, 0));
    r1 = m.row_of_v(rear_v(5.44, 0));
    // 1.41 is 1.35 plus half the line's width of 0.06, so the end line meets the outer edges of
    // the side lines.
    cv.rect(m.col_of_u(rear_u(-1.41, 5.5)), r0, m.col_of_u(rear_u(1.41, 5.5)), std::max(r1, r0 + 1),
            Colour{200, 128, 128});
    // Parked cars, nose towards the camera.
    const Colour cars[] = {{60, 170, 110}, {200, 128, 128}, {110, 128, 128}, {80, 100, 90}, {140, 90, 150}};
    int k = 0;
    // k counts the bays, including empty ones, since the loop header advances it even after
    // continue. Bays 2 and 6 stay empty, and the five colours repeat in turn.
    for (double x = -11.7; x < 12; x += 2.6, k++) {
        if (k % 4 == 2)
            continue;   // an empty bay
        const Colour &c = cars[k % 5];
        rear_box(cv, m, 15.0, x - 0.9, x + 0.9, 0.3, 1.0, c);
        // The cabin stands a little further back than the body, and the windscreen is drawn after
        // it so as to stay visible.
        rear_box(cv, m, 15.4, x - 0.75, x + 0.75, 1.0, 1.45, c);
        rear_box(cv, m, 15.3, x - 0.65, x + 0.65, 1.05, 1.35, Colour{40, 132, 124});
        rear_box(cv, m, 15.0, x - 0.7, x - 0.45, 0.65, 0.8, Colour{220, 120, 136});
        rear_box(cv, m, 15.0, x + 0.45, x + 0.7, 0.65, 0.8, Colour{220, 120, 136});
    }
}

void rear_moving(const Canvas &cv, const Mapping &m, const WorldState &s)
{
    // While driving, now and then a car crosses the aisle, side on.
    if (!s.parked) {
        // The car crosses in the first 10 s of each 20 s. At t = 5 and again at t = 25, p is 0.5
        // and x is 0. At 9 m half the full picture is 7.5 m wide, so from -15 to 15 the car enters
        // and leaves out of view.
        double p = std::fmod(s.t, 20.0) / 10.0;
        if (p < 1) {
            double x = -15 + 30 * p;
            rear_box(cv, m, 9, x - 2.1, x + 2.1, 0.25, 0.95, Colour{55, 165, 115});
            rear_box(cv, m, 9, x - 1.2, x + 1.1, 0.95, 1.4, Colour{55, 165, 115});
            rear_box(cv, m, 9, x - 1.05, x + 0.95, 1.0, 1.33, Colour{36, 132, 124});
            rear_box(cv, m, 9, x - 1.7, x - 1.1, 0.0, 0.4, kBlack);
            rear_box(cv, m, 9, x + 1.1, x + 1.7, 0.0, 0.4, kBlack);
        }
    }
    // A person walking across.
    if (s.rear_motion >= 0) {
        // At 7 m half the full picture is about 5.8 m wide, so the whole walk from -5 to 5 is in
        // view.
        double x = -5 + 10 * s.rear_motion;
        // The legs swing in opposite directions. The swing follows the progress of the walk and
        // not the clock, so a longer event has slower steps.
        double swing = 0.12 * std::sin(s.rear_motion * 40);
        const double d = 7;   // just beyond the end of the own bay
        rear_box(cv, m, d, x - 0.2 + swing, x - 0.02 + swing, 0, 0.85, Colour{50, 160, 110});
        rear_box(cv, m, d, x + 0.02 - swing, x + 0.2 - swing, 0, 0.85, Colour{50, 160, 110});
        rear_box(cv, m, d, x - 0.25, x + 0.25, 0.85, 1.5, Colour{82, 90, 220});
        rear_box(cv, m, d, x - 0.11, x + 0.11, 1.52, 1.76, Colour{170, 110, 150});
    }
}

}  // namespace

// ---------------------------------------------------------------- renderer

SceneRenderer::SceneRenderer(SceneKind kind, int out_w, int out_h, Window window)
    : kind_(kind), w_(std::max(2, out_w & ~1)), h_(std::max(2, out_h & ~1)), win_(window)
{
    // A window without a size stands for the whole sensor.
    if (win_.w <= 0 || win_.h <= 0)
        win_ = Window{0, 0, sensor_width(kind), sensor_height(kind)};
    // The picture size has already been rounded down to even numbers, at least 2, because the
    // chroma planes have half the size; 641 becomes 640.
    background_.assign(frame_size(), 0);
    Canvas cv(background_.data(), w_, h_);
    Mapping m{(double)sensor_width(kind), (double)sensor_height(kind), win_, w_, h_};
    if (kind == SceneKind::Front)
        front_background(cv, m);
    else
        rear_background(cv, m);
}

// yuv must hold a whole frame of the rounded size. The renderer itself is not changed, and the
// picture follows from the world state and the frame number alone.
void SceneRenderer::render(const WorldState &world, uint64_t frame, uint8_t *yuv) const
{
    Canvas cv(yuv, w_, h_);
    bool present = kind_ == SceneKind::Front ? world.front_present : world.rear_present;
    // Keeps the caption in proportion to the picture: 4 at 1080 rows, and never below 2.
    int scale = std::max(2, h_ / 270);
    if (!present) {
        // No camera: a flat blue picture.
        cv.rect(0, 0, w_, h_, Colour{41, 240, 110});
        // Centres the text: nine characters of six dots are 54 dots wide, so half is 27.
        caption(cv, w_ / 2 - 27 * scale, h_ / 2 - 4 * scale, scale, "NO SIGNAL");
        return;
    }
    // Overwrites the whole frame, so nothing of the buffer's earlier contents shows through.
    memcpy(yuv, background_.data(), background_.size());
    Mapping m{(double)sensor_width(kind_), (double)sensor_height(kind_), win_, w_, h_};
    if (kind_ == SceneKind::Front) {
        // From back to front, as later shapes cover earlier ones; the hood must be last.
        front_road(cv, m, world);
        front_posts(cv, m, world);
        front_car(cv, m, world);
        front_hood(cv, m);
    } else {
        rear_moving(cv, m, world);
    }
    char text[40];
    // The remainder keeps the counter at six digits, so the caption has the same width from frame
    // to frame and starts again at 000000 after 999999.
    snprintf(text, sizeof text, "%s #%06llu", kind_ == SceneKind::Front ? "FRONT" : "REAR",
             (unsigned long long)(frame % 1000000));
    // In the bottom right corner: the band of the bottom rows that the
    // parking motion detector does not scan for regions, so that the
    // counter alone does not look like motion in a parked picture.
    // A full-HD front picture (the recorded main stream) has the recorder's
    // record OSD strip burnt into its bottom 20 rows: there the counter is
    // smaller and sits above the strip, still in that band.
    int y = h_ - 9 * scale;
    if (kind_ == SceneKind::Front && h_ >= 1080) {
        scale = 2;
        y = h_ - 40;   // its box: rows h - 44 to h - 22
    }
    // Must come after the scale is final. The lower limit leaves room for the box's left margin in
    // a narrow picture.
    int x = std::max(2 * scale, w_ - (int)strlen(text) * 6 * scale - 4 * scale);
    caption(cv, x, y, scale, text);
}

// Writes straight into the caller's picture, whose planes must be laid out as in Canvas.
void burn_strip(uint8_t *yuv, int width, int height, const Strip &strip)
{
    if (strip.width <= 0 || strip.height <= 0)
        return;
    size_t sw = (size_t)strip.width, sh = (size_t)strip.height;
    // Too little data for all three planes rejects the strip before anything is written. A 640x20
    // strip needs 12800 + 2 * 3200 = 19200 bytes.
    if (strip.yuv.size() < sw * sh + 2 * (sw / 2) * (sh / 2))
        return;
    // Luma, clipped to the picture.
    int x0 = std::max(0, strip.x), y0 = std::max(0, strip.y);
    int x1 = std::min(width, strip.x + strip.width), y1 = std::min(height, strip.y + strip.height);
    if (x0 >= x1 || y0 >= y1)
        return;
    // The source offsets skip what was clipped: with strip.x = -8 the copy starts at picture
    // column 0 and strip column 8.
    for (int r = y0; r < y1; r++)
        memcpy(yuv + (size_t)r * width + x0, strip.yuv.data() + (size_t)(r - strip.y) * sw + (x0 - strip.x),
               (size_t)(x1 - x0));
    // Chroma: half positions and sizes, as the recorder lays its strips.
    int cw = width / 2, chh = height / 2;
    int scw = strip.width / 2, sch = strip.height / 2;
    int sx = strip.x / 2, sy = strip.y / 2;
    int cx0 = std::max(0, sx), cy0 = std::max(0, sy);
    int cx1 = std::min(cw, sx + scw), cy1 = std::min(chh, sy + sch);
    // The chroma needs its own check, since a strip one pixel wide or high has luma to copy but no
    // chroma.
    if (cx0 >= cx1 || cy0 >= cy1)
        return;
    const uint8_t *su = strip.yuv.data() + sw * sh;
    const uint8_t *sv = su + (size_t)scw * sch;
    uint8_t *pu = yuv + (size_t)width * height;
    uint8_t *pv = pu + (size_t)cw * chh;
    for (int r = cy0; r < cy1; r++) {
        memcpy(pu + (size_t)r * cw + cx0, su + (size_t)(r - sy) * scw + (cx0 - sx), (size_t)(cx1 - cx0));
        memcpy(pv + (size_t)r * cw + cx0, sv + (size_t)(r - sy) * scw + (cx0 - sx), (size_t)(cx1 - cx0));
    }
}

}  // namespace board::sim::camera
