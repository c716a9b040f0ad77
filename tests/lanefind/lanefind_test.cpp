// The lane detector, the warning and the alert player: the detector's steps
// on crafted pictures and on the simulated front camera's road (scaled to
// 400 x 240 as the multiplexer does), the queue, calibration and warning
// rules, the speed gate and the alert interval across the time stamp's wrap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board_testing.h"
#include "lanefind.h"
#include "png_writer.h"
#include "scenario.h"
#include "scene.h"
#include "system_config.h"
#include "v4l2.h"

namespace {

using board::sim::camera::SceneKind;
using board::sim::camera::SceneRenderer;
using board::sim::camera::World;
using ::testing::HasSubstr;

std::vector<QV_MESSAGE> g_sent;
uint32_t g_now_ms = 0;
std::vector<int> g_played;

int capture_send(const QV_MESSAGE *m)
{
    g_sent.push_back(*m);
    return 0;
}
uint32_t fake_now() { return g_now_ms; }
int fake_play(const void *, int size)
{
    g_played.push_back(size);
    return size;
}

std::vector<uint8_t> g_picture(LANE_YUV_SIZE, 0);

class Lane : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_sent.clear();
        g_played.clear();
        g_now_ms = 1000;
        LANE_PEERS p{capture_send, fake_now, nullptr, fake_play};
        lanefind_set_peers(&p);
        lanefind_reset_for_test();
        KEVO_preInit(2.0, 3.14159 / 180);
        CFG_WRITE_INT(TopHLineYPoint, 136);
        CFG_WRITE_INT(BottomHLineYPoint, 206);
        CFG_WRITE_INT(lTireXPoint, 200);
        CFG_WRITE_INT(rTireXPoint, 300);
        CFG_WRITE_INT(setLtireOffset, 5);
        CFG_WRITE_INT(setRtireOffset, 5);
        CFG_WRITE_INT(autoCalibration, 0);
        CFG_WRITE_INT(setLDWSEnable, 1);
        CFG_WRITE_INT(setBeep, 0);
        CfgSetGpsFixed(0);
        CfgSetGpsSpeed(0);
        KEVO_ResetAxis(0);
        std::fill(g_picture.begin(), g_picture.begin() + LANE_Y_SIZE, 80);
        std::fill(g_picture.begin() + LANE_Y_SIZE, g_picture.end(), 128);
        psnapshot_buf = g_picture.data();
    }
    void TearDown() override
    {
        psnapshot_buf = nullptr;
        lanefind_set_peers(nullptr);
        lanefind_reset_for_test();
    }
};

// ------------------------------------------------------------------ geometry and filters

TEST_F(Lane, TheRegionOfInterestIsATriangleFromTheApexToTheBottomRow)
{
    EXPECT_EQ(lanePoints.vanishingXPoint, 250);
    const RoiRgnPoint *roi = lane_roi();
    EXPECT_EQ(roi[136].sx, 250);
    EXPECT_EQ(roi[136].ex, 250);
    EXPECT_EQ(roi[206].sx, 0);
    EXPECT_EQ(roi[206].ex, 400);
    EXPECT_EQ(roi[171].sx, 125);   // half way down: half way out
    EXPECT_EQ(roi[171].ex, 325);
    EXPECT_EQ(roi[100].ex, 0) << "outside the band";
}

TEST_F(Lane, IntersectionOfParallelLinesIsRefusedAndLeavesTheOutputAlone)
{
    CvPoint out{7, 9};
    EXPECT_EQ(KEVO_getIntersection(&out, {0, 0}, {10, 10}, {0, 5}, {10, 15}), 0);
    EXPECT_EQ(out.x, 7);
    EXPECT_EQ(KEVO_getIntersection(&out, {0, 0}, {10, 10}, {0, 10}, {10, 0}), 1);
    EXPECT_EQ(out.x, 5);
    EXPECT_EQ(out.y, 5);
}

TEST_F(Lane, ColourWeightingAddsTwiceTheChromaAndWrapsAtEightBits)
{
    std::vector<uint8_t> img(LANE_YUV_SIZE, 128);
    const int x = 240, y = 200;   // inside the region
    img[(size_t)y * 400 + x] = 200;
    img[(size_t)y * 400 + x + 1] = 50;
    uint8_t *u = img.data() + LANE_Y_SIZE, *v = u + LANE_Y_SIZE / 4;
    u[200 * (y / 2) + x / 2] = 200;   // du 72: 200 + 144 = 344 -> 88 (both pixels share it)
    img[(size_t)(y + 2) * 400 + x] = 50;
    v[200 * ((y + 2) / 2) + x / 2] = 138;   // du <= 0, dv 10: 50 + 20
    KEVO_ColorWeight(400, 240, img.data(), img.data());
    EXPECT_EQ(img[(size_t)y * 400 + x], 88);
    EXPECT_EQ(img[(size_t)y * 400 + x + 1], 194);
    EXPECT_EQ(img[(size_t)(y + 2) * 400 + x], 70);
}

// ------------------------------------------------------------------ queues

struct QueueCase {
    std::vector<int> bottoms;
    int average;
    int cleared_slot;   // -1: nothing cleared
};

TEST_F(Lane, QueueAveragesSetTheExtremesAsideAndDropAnOutlier)
{
    const QueueCase cases[] = {
        {{100, 102, 0, 98, 150}, 101, -1},
        {{200, 190, 180, 170, 100}, 185, 4},
        {{100, 90, 80, 70, 60}, 85, -1},
        {{0, 0, 0, 0, 0}, 0, -1},
        {{0, 0, 120, 0, 0}, 0, -1},   // the only value is the minimum, set aside
    };
    for (const QueueCase &c : cases) {
        memset(&lanePoints.lPointAvg, 0, sizeof lanePoints.lPointAvg);
        for (int i = 0; i < 5; i++)
            KEVO_QInsert(0, CvPoint{c.bottoms[i] + 5, 136}, CvPoint{c.bottoms[i], 206});
        EXPECT_EQ(KEVO_QgetMidAverage(0, 0), c.average) << ::testing::PrintToString(c.bottoms);
        for (int i = 0; i < 5; i++) {
            const int want = i == c.cleared_slot ? 0 : c.bottoms[i];
            EXPECT_EQ(lanePoints.lPointAvg.ep[i].x, want) << "slot " << i;
        }
        EXPECT_EQ(lanePoints.lPointAvg.pos, 0);
    }
}

// ------------------------------------------------------------------ segments

TEST_F(Lane, SegmentJudgementRejectsTopsOutsideTheTyrePointsAndCountsOutsideLines)
{
    laneWarning.warning = 0;
    // A left candidate from (240, 140) to (120, 200): slope -1/2, top x 248.
    EXPECT_EQ(KEVO_FindLines(0, {240, 140}, {120, 200}), 1);
    EXPECT_EQ(lane_lines()[0].pt, 1);
    EXPECT_EQ(lane_lines()[0].sp.x, 248);
    EXPECT_EQ(lane_lines()[0].ep.x, 108);
    // Its top left of LT (200): rejected, not counted.
    EXPECT_EQ(KEVO_FindLines(1, {150, 140}, {100, 190}), 0);
    EXPECT_EQ(lanePoints.lOutLines, 0);
    // Top at 240 but reaching row 240 at x -150: an outside line.
    EXPECT_EQ(KEVO_FindLines(1, {234, 142}, {62, 184}), 0);
    EXPECT_EQ(lanePoints.lOutLines, 1);
    // The same while a warning is active: the bound is the picture's edge.
    laneWarning.warning = 1;
    EXPECT_EQ(KEVO_FindLines(1, {240, 140}, {170, 170}), 1);   // reaches row 240 at x 10
    EXPECT_EQ(KEVO_FindLines(2, {240, 140}, {200, 150}), 0);   // x -160
    EXPECT_EQ(lanePoints.lOutLines, 2);
    // A right candidate and a vertical one (judged as a right line).
    laneWarning.warning = 0;
    EXPECT_EQ(KEVO_FindLines(3, {260, 140}, {380, 200}), 1);
    EXPECT_EQ(lane_lines()[3].pt, 2);
    EXPECT_EQ(KEVO_FindLines(4, {280, 150}, {280, 200}), 1);
    EXPECT_EQ(lane_lines()[4].sp.x, 280);
    EXPECT_EQ(lane_lines()[4].ep.x, 280);
    EXPECT_EQ(KEVO_FindLines(LANE_MAX_LINES, {260, 140}, {380, 200}), 0) << "no slot";
}

TEST_F(Lane, APictureWithoutEdgesFindsNothingAndKeepsThePoints)
{
    lanePoints.p[1] = CvPoint{120, 206};
    CFG_WRITE_INT(setLDWSEnable, 1);
    EXPECT_EQ(KEVO_RunLDWS(2.0, 3.14159 / 180), 1);
    EXPECT_EQ(lanePoints.find, 0);
    EXPECT_EQ(lanePoints.lpoints + lanePoints.rpoints, 0);
    EXPECT_EQ(lanePoints.p[1].x, 120);
}

// ------------------------------------------------------------------ settings

TEST_F(Lane, SettingsPlaceTheTyrePointsWithTheirOffsetsAndClampTheBand)
{
    CFG_WRITE_INT(setLtireOffset, 3);   // 3 x 5 - 25 = -10
    CFG_WRITE_INT(setRtireOffset, 7);   // +10
    KEVO_ResetAxis(0);
    EXPECT_EQ(lanePoints.lTireXPoint, 190);
    EXPECT_EQ(lanePoints.rTireXPoint, 310);
    EXPECT_EQ(lanePoints.lTireXBasePoint, 190);
    EXPECT_EQ(CFG_READ_INT(setldws), 0);
    // The QLT580 start-up values lie outside the picture's band.
    CFG_WRITE_INT(TopHLineYPoint, 0);
    CFG_WRITE_INT(BottomHLineYPoint, 240);
    CFG_WRITE_INT(lTireXPoint, -50);
    CFG_WRITE_INT(rTireXPoint, 900);
    testing::internal::CaptureStdout();
    KEVO_ResetAxis(0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lanePoints.TopHLineYPoint, 1);
    EXPECT_EQ(lanePoints.BottomHLineYPoint, 238);
    EXPECT_EQ(lanePoints.lTireXPoint, 0);
    EXPECT_EQ(lanePoints.rTireXPoint, 399);
    EXPECT_THAT(out, HasSubstr("KEVO_ResetAxis: (T:  1/B:238/LT:  0/RT:399)"));
    EXPECT_EQ(KEVO_RunLDWS(2.0, 3.14159 / 180), 1);   // and a picture runs inside the arrays
}

TEST(LaneSpeedGate, ThresholdsByEnableAndTheGateOpensAboveIt)
{
    const int thresholds[][2] = {{0, 65535}, {1, 60}, {2, 80}, {3, 100}, {4, 65535}, {-1, 65535}};
    for (auto &t : thresholds)
        EXPECT_EQ(lanefind_speed_threshold(t[0]), t[1]) << t[0];
    CFG_WRITE_INT(setLDWSEnable, 2);
    CfgSetGpsSpeed(80.0);
    EXPECT_EQ(KEVO_WarningUpdateGps(), 0);
    EXPECT_EQ(laneWarning.gpsReady, 0);
    CfgSetGpsSpeed(80.1);
    EXPECT_EQ(KEVO_WarningUpdateGps(), 1);
    EXPECT_EQ(laneWarning.gpsReady, 1);
    CFG_WRITE_INT(setLDWSEnable, 7);   // counts as off
    EXPECT_EQ(KEVO_WarningUpdateGps(), 0);
    CfgSetGpsSpeed(0);
}

// ------------------------------------------------------------------ warning

// Lane points as the detector would leave them: both lanes found.
void both_lanes(int left_bottom, int right_bottom)
{
    lanePoints.find = 4;
    lanePoints.p[0] = CvPoint{235, 136};
    lanePoints.p[1] = CvPoint{left_bottom, 206};
    lanePoints.p[2] = CvPoint{265, 136};
    lanePoints.p[3] = CvPoint{right_bottom, 206};
}

TEST_F(Lane, FourDeparturePicturesRaiseTheWarningTheAlertNeedsAFixAndTheNoticeFollows)
{
    laneWarning.warning = 0;
    CFG_WRITE_INT(setLDWSEnable, 1);
    CfgSetGpsSpeed(90);
    for (int fixed : {0, 1}) {
        g_sent.clear();
        laneWarning.warning = 0;
        laneWarning.waiting = 0;
        CfgSetGpsFixed(fixed);
        g_now_ms = 999500;   // the alert just before the stamp's wrap
        for (int i = 0; i < 4; i++) {
            both_lanes(205, 380);   // the left lane under the left wheel (LT 200)
            EXPECT_EQ(laneWarning.warning, 0) << "picture " << i;
            KEVO_Warning();
        }
        EXPECT_EQ(laneWarning.warning, 1);
        EXPECT_EQ(laneWarning.warningFrom, 1);
        if (!fixed) {
            EXPECT_TRUE(g_sent.empty()) << "no sound and no notice without a fix";
            EXPECT_FALSE(laneWarning.sentWarning);
            continue;
        }
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].msg_type, MSG_TYPE_AUDIO_SPEAKER);
        EXPECT_EQ(g_sent[0].msg_id, MSG_AUDIO_SPEAKEROUT_PLAY_LDWS);
        EXPECT_EQ(CFG_READ_INT(setLDWSalarm), 1);
        EXPECT_TRUE(laneWarning.sentWarning);
        // 2,999 ms later nothing; at 2,600 after the wrap (3,100 ms) the notice.
        g_now_ms = 2499;
        KEVO_Warning();
        EXPECT_EQ(g_sent.size(), 1u);
        g_now_ms = 2600;
        KEVO_Warning();
        ASSERT_EQ(g_sent.size(), 2u);
        EXPECT_EQ(g_sent[1].msg_type, MSG_TYPE_UI);
        EXPECT_EQ(g_sent[1].msg_id, MSG_UI_LDWS_ONOFF);
        EXPECT_EQ(g_sent[1].iValue, 1);
        EXPECT_EQ(CFG_READ_INT(setLDWSalarm), 0);
        EXPECT_FALSE(laneWarning.sentWarning);
    }
    CfgSetGpsFixed(0);
    CfgSetGpsSpeed(0);
}

TEST_F(Lane, AnAlertAtStampZeroStillEndsWithItsNotice)
{
    laneWarning.warning = 0;
    CfgSetGpsFixed(1);
    CfgSetGpsSpeed(90);
    g_now_ms = 0;
    for (int i = 0; i < 4; i++) {
        both_lanes(205, 380);
        KEVO_Warning();
    }
    ASSERT_EQ(g_sent.size(), 1u);
    g_now_ms = 3001;
    KEVO_Warning();
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].msg_id, MSG_UI_LDWS_ONOFF);
    CfgSetGpsFixed(0);
    CfgSetGpsSpeed(0);
}

TEST_F(Lane, TheStartUpWarningEndsAfterFourCleanPicturesWithBothLanes)
{
    ASSERT_EQ(laneWarning.warning, 1);
    // The queues hold five lanes outside the tyre points.
    both_lanes(120, 380);
    for (int i = 0; i < 5; i++) {
        KEVO_QInsert(0, lanePoints.p[0], lanePoints.p[1]);
        KEVO_QInsert(1, lanePoints.p[2], lanePoints.p[3]);
    }
    for (int i = 0; i < 4; i++) {
        both_lanes(120, 380);
        EXPECT_EQ(laneWarning.warning, 1) << "picture " << i;
        KEVO_Warning();
    }
    EXPECT_EQ(laneWarning.warning, 0);
    EXPECT_TRUE(g_sent.empty());
}

// ------------------------------------------------------------------ calibration

TEST_F(Lane, CalibrationCompletesOnTheSeventhPictureAfterSixWithBothLanes)
{
    CFG_WRITE_INT(autoCalibration, 1);
    // The first picture starts it.
    KEVO_RunLDWS(2.0, 3.14159 / 180);
    EXPECT_EQ(autoCalibration.mode, MODE_CAL_LRMODE);
    EXPECT_EQ(lanePoints.mode, MODE_CAL_LRMODE);
    EXPECT_EQ(lanePoints.lTireXPoint, 160);
    EXPECT_EQ(lanePoints.rTireXPoint, 320);
    // Five agreeing steps, a miss, then six and the completion.
    for (int i = 0; i < 5; i++) {
        both_lanes(120, 380);
        KEVO_LaneCalibration();
    }
    EXPECT_EQ(autoCalibration.count, 5);
    lanePoints.find = 1;
    KEVO_LaneCalibration();
    EXPECT_EQ(autoCalibration.count, 0) << "a picture without both lanes restarts the count";
    for (int i = 0; i < 6; i++) {
        both_lanes(120, 380);
        KEVO_LaneCalibration();
    }
    EXPECT_EQ(autoCalibration.mode, MODE_CAL_LRMODE);
    lanePoints.find = 0;   // whatever the seventh picture shows
    lanePoints.p[1].x = 118;
    lanePoints.p[3].x = 383;
    testing::internal::CaptureStdout();
    KEVO_LaneCalibration();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(autoCalibration.mode, MODE_CAL_COMPLETE);
    EXPECT_EQ(lanePoints.mode, MODE_CAL_COMPLETE);
    EXPECT_EQ(lanePoints.cp[1].x, 118);
#if MOBREC_EDITION_QLT580
    // From the points copied at the start; the completion does not update them.
    EXPECT_EQ(lanePoints.lLaneXPointCal, 0);
#else
    EXPECT_EQ(lanePoints.lLaneXPointCal, 118);
    EXPECT_EQ(lanePoints.rLaneXPointCal, 383);
#endif
    EXPECT_THAT(out, HasSubstr("Calibration Complete: lpoint = "));
    // Switched off: back to mode 0.
    CFG_WRITE_INT(autoCalibration, 0);
    testing::internal::CaptureStdout();
    KEVO_RunLDWS(2.0, 3.14159 / 180);
    out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Calibration End...Mode(240) count = 6"));
    EXPECT_EQ(autoCalibration.mode, MODE_CAL_NONE);
    EXPECT_EQ(lanePoints.mode, 0);
}

TEST_F(Lane, CalibrationSwitchedOffWhileRunningEnds)
{
    CFG_WRITE_INT(autoCalibration, 1);
    KEVO_RunLDWS(2.0, 3.14159 / 180);
    both_lanes(120, 380);
    KEVO_LaneCalibration();
    CFG_WRITE_INT(autoCalibration, 0);
    testing::internal::CaptureStdout();
    KEVO_RunLDWS(2.0, 3.14159 / 180);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Calibration End...Mode(176) count = 1"));
    EXPECT_EQ(autoCalibration.enable, 0);
}

// ------------------------------------------------------------------ alert player

TEST_F(Lane, ThePlayerPlaysTheClipOfTheSettingAndEndsOnClose)
{
    EXPECT_EQ(beep_pcm_len, 69708);
    EXPECT_EQ(voice_pcm_len, 56560);
    EXPECT_EQ(beep_voice_pcm_len, 95096);
    for (auto clip : {std::make_pair(beep_pcm, beep_pcm_len), std::make_pair(voice_pcm, voice_pcm_len),
                      std::make_pair(beep_voice_pcm, beep_voice_pcm_len)}) {
        EXPECT_EQ(memcmp(clip.first, "RIFF", 4), 0);
        uint32_t data;
        memcpy(&data, clip.first + 40, 4);
        EXPECT_EQ(data + 44u, (uint32_t)clip.second);
        uint32_t rate;
        memcpy(&rate, clip.first + 24, 4);
        EXPECT_EQ(rate, 22050u);
    }
    QV_MESSAGE m{};
    m.msg_type = MSG_TYPE_AUDIO_SPEAKER;
    m.msg_id = MSG_AUDIO_SPEAKEROUT_PLAY_LDWS;
    for (int v : {0, 1, 2, 3}) {
        m.iValue = v;
        EXPECT_EQ(play_audio_handle(&m), 1);
    }
    EXPECT_THAT(g_played, ::testing::ElementsAre(69708, 56560, 95096));
    m.msg_id = MSG_AUDIO_SPEAKEROUT_PLAY_FCMA;
    EXPECT_EQ(play_audio_handle(&m), 1);
    m.msg_id = MSG_AUDIO_SPEAKEROUT_CLOSE;
    EXPECT_EQ(play_audio_handle(&m), 0);
    EXPECT_EQ(g_played.size(), 3u);
}

// ------------------------------------------------------------------ the simulated road

// The front camera's picture scaled to 400 x 240 as the multiplexer's
// scaler does (nearest pixel centres), chroma planes too.
void road_picture(const SceneRenderer &r, const World &world, double t, uint64_t frame, std::vector<uint8_t> *out)
{
    std::vector<uint8_t> pic(r.frame_size());
    r.render(world.at(t), frame, pic.data());
    const int sw = r.width(), sh = r.height();
    auto plane = [&](const uint8_t *src, int w, int h, int ow, int oh, uint8_t *dst) {
        for (int y = 0; y < oh; y++) {
            const int sy = (int)(((2ll * y + 1) * h) / (2ll * oh));
            for (int x = 0; x < ow; x++)
                dst[(size_t)y * ow + x] = src[(size_t)sy * w + (int)(((2ll * x + 1) * w) / (2ll * ow))];
        }
    };
    out->assign(LANE_YUV_SIZE, 0);
    plane(pic.data(), sw, sh, 400, 240, out->data());
    const uint8_t *u = pic.data() + (size_t)sw * sh, *v = u + (size_t)sw * sh / 4;
    plane(u, sw / 2, sh / 2, 200, 120, out->data() + LANE_Y_SIZE);
    plane(v, sw / 2, sh / 2, 200, 120, out->data() + LANE_Y_SIZE + LANE_Y_SIZE / 4);
}

void draw_line(std::vector<uint8_t> *rgb, CvPoint a, CvPoint b, uint8_t r, uint8_t g, uint8_t bl)
{
    const int n = std::max(abs(b.x - a.x), abs(b.y - a.y)) + 1;
    for (int i = 0; i <= n; i++) {
        const int x = a.x + (b.x - a.x) * i / n, y = a.y + (b.y - a.y) * i / n;
        for (int dx = -1; dx <= 1; dx++) {
            const int xx = x + dx;
            if (xx < 0 || xx >= 400 || y < 0 || y >= 240)
                continue;
            uint8_t *p = rgb->data() + ((size_t)y * 400 + xx) * 3;
            p[0] = r;
            p[1] = g;
            p[2] = bl;
        }
    }
}

struct RoadRun {
    int both = 0, pictures = 0;
    int alerts = 0;
    int warnings_raised = 0;
    std::vector<uint8_t> shown;   // the last picture with both lanes
    SharePoint shown_points;
};

RoadRun drive_road(const std::string &scenario, double seconds, const char *png_name)
{
    auto sc = board::sim::Scenario::parse(scenario);
    World world(sc);
    SceneRenderer r(SceneKind::Front, 1920, 1080, {});
    RoadRun run;
    int last_warning = laneWarning.warning;
    for (int frame = 0; frame < (int)(seconds * 30); frame++) {
        const double t = frame / 30.0;
        road_picture(r, world, t, (uint64_t)frame, &g_picture);
        g_now_ms = (uint32_t)(t * 1000);
        KEVO_RunLDWS(2.0, 3.14159 / 180);
        run.pictures++;
        run.both += lanePoints.find == 4;
        if (lanePoints.find == 4 || run.shown.empty()) {
            run.shown = g_picture;
            run.shown_points = lanePoints;
        }
        if (laneWarning.warning && !last_warning)
            run.warnings_raised++;
        last_warning = laneWarning.warning;
    }
    for (const QV_MESSAGE &m : g_sent)
        run.alerts += m.msg_id == MSG_AUDIO_SPEAKEROUT_PLAY_LDWS;

    if (png_name) {
        // The last picture with both lanes: the band, the tyre points and the lanes.
        const SharePoint lanePoints = run.shown_points;
        auto rgb = kstandin::png::yuv420_to_rgb(run.shown.data(), 400, 240);
        const int t = lanePoints.TopHLineYPoint, b = lanePoints.BottomHLineYPoint;
        draw_line(&rgb, {0, t}, {399, t}, 80, 80, 255);
        draw_line(&rgb, {0, b}, {399, b}, 80, 80, 255);
        draw_line(&rgb, {lanePoints.lTireXPoint, b - 6}, {lanePoints.lTireXPoint, b + 6}, 255, 255, 0);
        draw_line(&rgb, {lanePoints.rTireXPoint, b - 6}, {lanePoints.rTireXPoint, b + 6}, 255, 255, 0);
        if (lanePoints.find == 1 || lanePoints.find == 4)
            draw_line(&rgb, lanePoints.p[0], lanePoints.p[1], 255, 0, 0);
        if (lanePoints.find == 2 || lanePoints.find == 4)
            draw_line(&rgb, lanePoints.p[2], lanePoints.p[3], 0, 255, 0);
        const char *dir_env = getenv("LANE_PICTURES_DIR");
        if (dir_env && *dir_env) {
            std::filesystem::create_directories(dir_env);
            std::string err;
            EXPECT_TRUE(kstandin::png::write_png(std::string(dir_env) + "/" + png_name, rgb.data(), 400, 240, &err))
                << err;
        }
    }
    return run;
}

TEST_F(Lane, TheDetectorFindsBothLanesOfTheSimulatedRoadAtTheDefaultSettings)
{
    CfgSetGpsFixed(1);
    CfgSetGpsSpeed(90);
    RoadRun run = drive_road("0 speed kmh=90\n", 6, "lane_road.png");
    EXPECT_EQ(laneWarning.warning, 0) << "the start-up warning ends on a centred drive";
    EXPECT_GT(run.both, run.pictures * 8 / 10) << run.both << " of " << run.pictures;
    EXPECT_EQ(run.alerts, 0);
    // The lanes at the bottom of the band, either side of the tyre points.
    EXPECT_LT(lanePoints.p[1].x, lanePoints.lTireXPoint);
    EXPECT_GT(lanePoints.p[3].x, lanePoints.rTireXPoint);
    EXPECT_EQ(lanePoints.TireXChanged, 1) << "the tyre points settled on the lanes";
    CfgSetGpsFixed(0);
    CfgSetGpsSpeed(0);
}

TEST_F(Lane, ADriftOverTheLeftLaneRaisesOneAlertAboveTheSpeed)
{
    CfgSetGpsFixed(1);
    CfgSetGpsSpeed(90);
    RoadRun run = drive_road("0 speed kmh=90\n6 lane_drift offset=-1.3 ramp=2\n10 lane_drift offset=0 ramp=2\n", 16,
                             "lane_drift.png");
    EXPECT_GE(run.warnings_raised, 1);
    EXPECT_EQ(run.alerts, 1);
    EXPECT_EQ(laneWarning.warningFrom, 1);
    int notices = 0;
    for (const QV_MESSAGE &m : g_sent)
        notices += m.msg_type == MSG_TYPE_UI && m.msg_id == MSG_UI_LDWS_ONOFF;
    EXPECT_EQ(notices, 1);
    CfgSetGpsFixed(0);
    CfgSetGpsSpeed(0);
}

TEST_F(Lane, NoAlertBelowTheSpeedOrWithoutAFix)
{
    for (auto [fixed, kmh] : {std::pair<int, double>{1, 50.0}, {0, 90.0}}) {
        lanefind_reset_for_test();
        KEVO_preInit(2.0, 3.14159 / 180);
        KEVO_ResetAxis(0);
        g_sent.clear();
        CfgSetGpsFixed(fixed);
        CfgSetGpsSpeed(kmh);
        RoadRun run = drive_road("0 speed kmh=90\n6 lane_drift offset=-1.3 ramp=2\n", 11, nullptr);
        EXPECT_GE(run.warnings_raised, 1);
        EXPECT_EQ(run.alerts, 0);
        EXPECT_TRUE(g_sent.empty());
    }
    CfgSetGpsFixed(0);
    CfgSetGpsSpeed(0);
}

}  // namespace
