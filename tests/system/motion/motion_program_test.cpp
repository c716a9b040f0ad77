// Motion detection while parked, in the whole recorder of both editions,
// driven by the partner's session on the simulated board: the recorder
// starts driving and switches to parking; the scenario walks a person past
// the rear camera ("motion") and drives a car past the front one
// ("car_pass").  With two cameras parked the walk gives one trigger after
// the settle cycles and one motion recording that reads cleanly; while
// driving, and parked at level 0, the detector asks the multiplexer for no
// image at all; with one camera parked it never asks for the rear image.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "avi_test_util.h"
#include "board_system_test.h"
#include "partner.h"
#include "recorder_system_test.h"
#include "sim.h"

namespace fs = std::filesystem;
using board::sim::TraceLine;
using board::testing::Program;
using board::testing::wait_until;

using recordertest::Edition;
using recordertest::exit_code;
using recordertest::kEditions;
using recordertest::RecorderSystemTest;

namespace {

// Cycles after a mode switch in which the detector only adapts its reference.
constexpr int kSettleCycles = 255;
const char kTriggered[] = "Motion Triggered: Detect Channel ";


size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Back-to-back walks past the rear camera from `from` for `seconds`, with
// `more` (lines at or after `from`) in time order.
std::string walks(double from, double seconds, const std::string &more = "")
{
    std::vector<std::pair<double, std::string>> lines;
    for (double t = from; t < from + seconds; t += 6)
        lines.push_back({t, std::to_string(t) + " motion duration=6"});
    size_t at = 0;
    while (at < more.size()) {
        size_t end = more.find('\n', at);
        std::string line = more.substr(at, end - at);
        lines.push_back({std::stod(line), line});
        at = end == std::string::npos ? more.size() : end + 1;
    }
    std::stable_sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::string s;
    for (auto &l : lines)
        s += l.second + "\n";
    return s;
}

class MotionProgram : public RecorderSystemTest, public ::testing::WithParamInterface<Edition> {
protected:

    // The recorder started with the partner, recording in driving mode (the
    // partner confirms the mode, which lowers the record pause).
    Program &start_driving(int level, int parking_two_cameras)
    {
        partner::StartOptions o;
        o.motion = level;
        o.parking_two_cameras = parking_two_cameras;
        Program &p = board().start({GetParam().program});
        session_ = std::make_unique<partner::Session>(bus_, GetParam().edition, nullptr);
        EXPECT_TRUE(session_->start(o));
        EXPECT_TRUE(session_->wait_for(MSG_UI_RECORDER_INITIALIZE, 20000)) << p.out();
        EXPECT_TRUE(session_->wait_for(MSG_UI_SWITCH_NOR_CFM, 30000)) << p.out();
        return p;
    }

    // The switch to parking, up to the partner's confirmation; the board
    // time of the confirmation.
    double park(Program &p)
    {
        EXPECT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_SWITCH_RECMODE_PRESTART, 1));
        EXPECT_TRUE(session_->wait_for(MSG_UI_SWITCH_PARK_CFM, 30000)) << p.out();
        return board::sim::now_s();
    }

    void power_off(Program &p)
    {
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
        ASSERT_EQ(exit_code(p.wait_exit(40)), 0) << p.out();
    }

    // The recorder's requests on the multiplexer naming `request`, before
    // board time `before`.
    int mux_requests(const std::string &request, double before = 1e18)
    {
        int n = 0;
        for (const TraceLine &l : board().trace())
            if (l.program == "mobrec_app" && l.node == "/dev/qv_mux" && l.time < before &&
                l.request.find(request) != std::string::npos)
                n++;
        return n;
    }

    // Motion recordings anywhere on the card (host paths).
    std::vector<std::string> motion_files()
    {
        std::vector<std::string> v;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(board().root().host("/mnt/SD0"), ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() > 6 && name.substr(name.size() - 6) == "_M.avi")
                v.push_back(it->path().string());
        }
        return v;
    }

    // ffmpeg decodes every stream of the file without a complaint.
    static void expect_reads_cleanly(const std::string &host) { EXPECT_EQ(avitest::decode_faults(host), "") << host; }

    // ... and both cameras and the sound are there.
    static void expect_decodes_cleanly(const std::string &host)
    {
        expect_reads_cleanly(host);
        avitest::RunResult r = avitest::run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                             "stream=codec_type,nb_read_frames", "-of", "csv=p=0", host});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << host;
        EXPECT_EQ(count(r.out, "video,"), 2u) << r.out;
        EXPECT_EQ(count(r.out, "audio,"), 1u) << r.out;
    }

};

// Parked with both cameras at level 3, a person keeps walking past the rear
// camera from 8 s on (from before the switch to parking): the detector
// settles first (the rear image taken and released the settle cycles'
// number of times without a trigger), then triggers once on the rear camera;
// the event manager's recording goes into one "_M.avi" that the power-off
// closes and that ffmpeg reads cleanly.
TEST_P(MotionProgram, AWalkPastTheRearAfterTheSettleCyclesGivesOneMotionRecording)
{
    board().set_scenario("0 park\n" + walks(8, 36));
    Program &p = start_driving(3, 1);
    const double parked = park(p);
    ASSERT_LT(parked, 40) << p.out();
    ASSERT_TRUE(p.wait_for_line(kTriggered, 45 - parked)) << p.out();
    const double triggered = board::sim::now_s();
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_MOT, 15000)) << p.out();
    sleep(3);
    const std::string out = p.out();
    power_off(p);

    EXPECT_NE(out.find(std::string(kTriggered) + "(F:0) (R:1) (mode=0)"), std::string::npos) << out;
    EXPECT_EQ(count(out, kTriggered), 1u) << out;
    EXPECT_GE(triggered, 8.0) << "not before the walk";
    EXPECT_GE(mux_requests("IOCTL_CLR_MUX_MOTION_REAR", triggered), kSettleCycles) << "settled first";
    EXPECT_GE(mux_requests("IOCTL_CLR_MUX_MOTION_FRONT", triggered), kSettleCycles);
    std::vector<std::string> files = motion_files();
    ASSERT_EQ(files.size(), 1u) << out;
    const std::string name = fs::path(files[0]).filename().string();
    EXPECT_EQ(fs::path(files[0]).parent_path().filename().string(), "Motion");
    EXPECT_EQ(name.find('T'), std::string::npos) << name << ": closed";
    EXPECT_GT(fs::file_size(files[0]), 102400u);
    expect_reads_cleanly(files[0]);
}

// While driving (cars crossing the rear aisle, a person walking, a car
// overtaking in front) the detector takes no image; after the level is set
// to 0 and the recorder parks, neither.
TEST_P(MotionProgram, NothingWhileDrivingNorParkedAtLevelZero)
{
    board().set_scenario(walks(6, 40, "8 car_pass duration=5"));
    Program &p = start_driving(3, 1);
    ASSERT_TRUE(p.wait_for_line("thread_proc_detect_motion] >>>>>>>>>>> thread id : ", 20)) << p.out();
    ASSERT_TRUE(wait_until([] { return board::sim::now_s() > 18; }, 30));
    EXPECT_EQ(mux_requests("MOTION"), 0) << "no image while driving";

    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_MOTION_SENSITIVITY, 0));
    const double parked = park(p);
    ASSERT_TRUE(wait_until([&] { return board::sim::now_s() > parked + 12; }, 30));
    const std::string out = p.out();
    power_off(p);

    EXPECT_EQ(mux_requests("MOTION"), 0) << "no image at level 0";
    EXPECT_EQ(out.find(kTriggered), std::string::npos) << out;
    EXPECT_TRUE(motion_files().empty());
}

// Parked with one camera (2016 = 0), the person walking past the rear from
// 8 s on raises nothing: the rear image is never asked for or released;
// a car passing the front camera from 30 s on triggers on the front.
TEST_P(MotionProgram, WithOneCameraParkedTheRearImageIsNeverAskedFor)
{
    board().set_scenario("0 park\n" + walks(8, 36, "30 car_pass duration=10"));
    Program &p = start_driving(3, 0);
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_PARKING_RECODE_SET, 0));
    const double parked = park(p);
    ASSERT_LT(parked, 30) << p.out();
    ASSERT_TRUE(p.wait_for_line(kTriggered, 50 - parked)) << p.out();
    const double triggered = board::sim::now_s();
    const std::string out = p.out();
    power_off(p);

    EXPECT_NE(out.find(") MAX_CAMERA_CHANNEL = 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(kTriggered) + "(F:1) (R:0)"), std::string::npos) << out;
    EXPECT_GE(triggered, 30.0) << "the rear walk raised nothing";
    EXPECT_EQ(mux_requests("IOCTL_GET_MUX_MOTION_REAR") + mux_requests("IOCTL_CLR_MUX_MOTION_REAR"), 0);
    EXPECT_GE(mux_requests("IOCTL_CLR_MUX_MOTION_FRONT"), kSettleCycles);
}

// The event runs its post-event time and ends; the scene is still by then:
// no second trigger follows and the card holds one motion recording.  One
// edition (the one that parks sooner): the event alone takes 30 s.
class MotionEventEnd : public MotionProgram {};

TEST_P(MotionEventEnd, AfterTheEventEndsAStillSceneRaisesNothing)
{
    board().set_scenario("0 park\n" + walks(8, 24));
    Program &p = start_driving(3, 1);
    const double parked = park(p);
    ASSERT_LT(parked, 20) << p.out();
    ASSERT_TRUE(p.wait_for_line(kTriggered, 30)) << p.out();
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_MOT, 15000)) << p.out();
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_MOTEND, 45000)) << p.out();
    ASSERT_TRUE(p.wait_for_line("Motion Expired From ", 10)) << p.out();
    sleep(3);
    const std::string out = p.out();
    power_off(p);

    EXPECT_EQ(count(out, kTriggered), 1u) << out;
    std::vector<std::string> files = motion_files();
    ASSERT_EQ(files.size(), 1u) << out;
    expect_decodes_cleanly(files[0]);
}

INSTANTIATE_TEST_SUITE_P(Qlt580, MotionEventEnd, ::testing::Values(kEditions[1]),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Editions, MotionProgram, ::testing::ValuesIn(kEditions),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
