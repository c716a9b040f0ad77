// The lane-departure function in the whole recorder of both editions on the
// simulated board: with the lane settings given by the partner, the lane
// thread finds both lanes of the front camera's road and publishes them in
// the shared lane record (segment 1588); the automatic calibration moves the
// record's mode to 176 and then 240 with the calibrated points; a drift over
// the left lane without a GPS fix gives no alert sound and no notice; with a
// fix from the simulated receiver above the warning's speed (60 km/h) the
// drift gives one alert clip and then the notice {2000, 7012}, below it
// nothing.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "board_system_test.h"
#include "lanefind.h"
#include "partner.h"
#include "recorder_system_test.h"

using board::testing::Program;
using board::testing::wait_until;
using recordertest::Edition;
using recordertest::kEditions;
using recordertest::RecorderSystemTest;

namespace {

int exit_code(std::optional<int> st) { return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1; }

class LaneProgram : public RecorderSystemTest, public ::testing::WithParamInterface<Edition> {
protected:
    Program &start_driving()
    {
        Program &p = board().start({GetParam().program});
        session_ = std::make_unique<partner::Session>(bus_, GetParam().edition, nullptr);
        EXPECT_TRUE(session_->start(partner::StartOptions{}));
        EXPECT_TRUE(session_->wait_for(MSG_UI_RECORDER_INITIALIZE, 20000)) << p.out();
        EXPECT_TRUE(session_->wait_for(MSG_UI_SWITCH_NOR_CFM, 30000)) << p.out();
        return p;
    }

    // The band and tyre points 136..206, 200 and 300 (the control loop adds
    // its margin to the tyre points: 30, or 15 in the QLT580 edition).
    void lane_settings(int enable, int calibration)
    {
        const int margin = GetParam().edition == partner::Edition::qlt580 ? 15 : 30;
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_LDWS_SET_TOPHLINE, 136));
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_LDWS_SET_BOTTOMHLINE, 206));
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_LDWS_SET_LTIRE, 200 - margin));
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_LDWS_SET_RTIRE, 300 + margin));
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_LDWS_SET_AUTOCALIBRATION, calibration));
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_LDWS_SET_ENABLE, enable));
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_LDWS_SET_LDWS, 1));
    }

    // The shared lane record as the recorder last published it.
    static SharePoint record()
    {
        SharePoint r{};
        const int id = shmget(LANE_SHM_KEY, sizeof r, 0);
        if (id < 0)
            return r;
        void *at = shmat(id, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void *>(-1))
            return r;
        memcpy(&r, at, sizeof r);
        shmdt(at);
        return r;
    }

    off_t speaker_size()
    {
        struct stat st;
        return stat(board().root().host("/sim/sound/speaker.wav").c_str(), &st) == 0 ? st.st_size : 0;
    }

    void power_off(Program &p)
    {
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
        ASSERT_EQ(exit_code(p.wait_exit(40)), 0) << p.out();
    }

    // The drift with a GPS fix from the simulated receiver at the scene's
    // speed.  Above the warning's speed (setting 1: 60 km/h) the alert
    // {1900, 1901} plays the beep clip (setBeep 0) once, so the speaker file
    // grows by its whole 2048-byte blocks, and the notice {2000, 7012} with
    // gpsReady 1 follows; below the speed neither.
    void drift_with_fix(int kmh, bool alert)
    {
        board().set_scenario("0 speed kmh=" + std::to_string(kmh) +
                             "\n0 gps fix_after=0\n25 lane_drift offset=-1.3 ramp=2\n31 lane_drift offset=0 ramp=2\n");
        Program &p = start_driving();
        lane_settings(1, 0);
        ASSERT_TRUE(p.wait_for_line("GPS : FIXED", 20)) << p.out();
        ASSERT_TRUE(wait_until(
            [&] {
                const SharePoint r = record();
                return r.find == 4 && r.TireXChanged == 1;
            },
            20))
            << p.out();
        ASSERT_LT(board::sim::now_s(), 24.0) << "settled before the drift";
        const off_t speaker = speaker_size();
        ASSERT_TRUE(wait_until([&] { return board::sim::now_s() > 38; }, 45));
        if (alert) {
            // The speaker file is a WAV file: a 44-byte header, then the samples.
            EXPECT_EQ(speaker_size() - std::max<off_t>(speaker, 44), beep_pcm_len / 2048 * 2048) << "one beep clip";
            auto notice = session_->wait_for(MSG_UI_LDWS_ONOFF, 5000);
            ASSERT_TRUE(notice) << p.out();
            EXPECT_EQ(notice->iValue, 1) << "above the speed";
            EXPECT_FALSE(session_->wait_for(MSG_UI_LDWS_ONOFF, 100)) << "one notice";
        } else {
            EXPECT_EQ(speaker_size(), speaker);
            EXPECT_FALSE(session_->wait_for(MSG_UI_LDWS_ONOFF, 100));
        }
        power_off(p);
    }
};

TEST_P(LaneProgram, BothLanesOfTheRoadAreFoundAndADriftWithoutAFixGivesNoAlert)
{
    board().set_scenario("0 speed kmh=90\n25 lane_drift offset=-1.3 ramp=2\n31 lane_drift offset=0 ramp=2\n");
    Program &p = start_driving();
    lane_settings(1, 0);
    ASSERT_TRUE(p.wait_for_line("KEVO_ResetAxis: (T:136/B:206/LT:200/RT:300)", 15)) << p.out();
    // The record: the band, both lanes either side of the settled tyre points.
    SharePoint r{};
    ASSERT_TRUE(wait_until(
        [&] {
            r = record();
            return r.find == 4 && r.TireXChanged == 1;
        },
        20))
        << "find " << r.find << " settled " << r.TireXChanged << "\n"
        << p.out();
    EXPECT_EQ(r.TopHLineYPoint, 136);
    EXPECT_EQ(r.BottomHLineYPoint, 206);
    EXPECT_EQ(r.lTireXBasePoint, 200);
    EXPECT_EQ(r.rTireXBasePoint, 300);
    EXPECT_LT(r.p[1].x, r.lTireXPoint);
    EXPECT_GT(r.p[3].x, r.rTireXPoint);
    EXPECT_GT(r.p[3].x - r.p[1].x, 150) << "the lane's width on the band's bottom row";
    const off_t speaker = speaker_size();
    // The drift: no GPS fix, so no alert sound and no notice.
    ASSERT_TRUE(wait_until([&] { return board::sim::now_s() > 36; }, 40));
    EXPECT_EQ(speaker_size(), speaker);
    EXPECT_FALSE(session_->wait_for(MSG_UI_LDWS_ONOFF, 100));
    EXPECT_EQ(p.out().find("Calibration"), std::string::npos);
    power_off(p);
}

TEST_P(LaneProgram, CalibrationMovesTheSharedRecordsModeAndPoints)
{
    board().set_scenario("0 speed kmh=90\n");
    Program &p = start_driving();
    lane_settings(0, 1);
    ASSERT_TRUE(p.wait_for_line("Calibration Start...Mode(176) count = 0", 15)) << p.out();
    ASSERT_TRUE(p.wait_for_line("Calibration Complete: lpoint = ", 20)) << p.out();
    SharePoint r{};
    ASSERT_TRUE(wait_until(
        [&] {
            r = record();
            return r.mode == MODE_CAL_COMPLETE;
        },
        5));
    // Calibrated with the tyre points of the calibration, on the lanes found.
    EXPECT_EQ(r.lTireXBasePoint, 160);
    EXPECT_EQ(r.rTireXBasePoint, 320);
    EXPECT_GT(r.cp[1].x, 60);
    EXPECT_LT(r.cp[1].x, 160);
    EXPECT_GT(r.cp[3].x, 320);
    EXPECT_LT(r.cp[3].x, 400);
    if (GetParam().edition == partner::Edition::varlo260) {
        EXPECT_EQ(r.lLaneXPointCal, r.cp[1].x);
        EXPECT_EQ(r.rLaneXPointCal, r.cp[3].x);
    }
    // Switched off: back to mode 0.
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_LDWS_SET_AUTOCALIBRATION, 0));
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_LDWS_SET_ENABLE, 1));
    ASSERT_TRUE(p.wait_for_line("Calibration End...Mode(240)", 15)) << p.out();
    ASSERT_TRUE(wait_until([&] { return record().mode == MODE_CAL_NONE; }, 5));
    power_off(p);
}

TEST_P(LaneProgram, ADriftWithAFixAboveTheSpeedGivesOneAlertAndTheNotice) { drift_with_fix(90, true); }

TEST_P(LaneProgram, ADriftWithAFixBelowTheSpeedGivesNoAlert) { drift_with_fix(50, false); }

INSTANTIATE_TEST_SUITE_P(Editions, LaneProgram, ::testing::ValuesIn(kEditions),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace
