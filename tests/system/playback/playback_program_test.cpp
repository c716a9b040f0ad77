// Playback as a whole program, in both editions: the partner plays a
// two-camera recording of the card; the board trace shows the requests in
// order, every frame pushed to the decoder in file order at the file's
// rate, pause, seek, channel switch, the end and the stop; paths that are
// not playable files of the card are refused with the stop notice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "avi_test_util.h"
#include "avilib.h"
#include "board_system_test.h"
#include "partner.h"
#include "recorder_system_test.h"

namespace fs = std::filesystem;

using board::sim::TraceLine;
using board::testing::Program;
using board::testing::wait_until;
using recordertest::Edition;
using recordertest::kEditions;
using recordertest::RecorderSystemTest;

namespace {

const char *const kFile = "/mnt/SD0/Myfolder/20270102-080000_N.avi";
constexpr int kFrontFrames = 150;

bool is_rear_stream_on(const TraceLine &l)
{
    return l.program == "mobrec_app" && l.node == "/dev/video3" && l.request.find("VIDIOC_STREAMON") != std::string::npos;
}

struct Push {
    double t;
    uint32_t size;
};

class PlaybackProgram : public RecorderSystemTest, public ::testing::WithParamInterface<Edition> {
protected:
    Program &start_running()
    {
        Program &p = board().start({GetParam().program});
        session_ = std::make_unique<partner::Session>(bus_, GetParam().edition, stderr);
        EXPECT_TRUE(session_->start({}));
        EXPECT_TRUE(session_->wait_for(MSG_UI_RECORDER_INITIALIZE, 20000)) << p.out();
        if (GetParam().edition == partner::Edition::qlt580) {
            EXPECT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_DRV_START, 1));
        }
        EXPECT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_REC_RESTART, 0));
        auto rear_starts = [&] {
            int n = 0;
            for (auto &l : board().trace())
                n += is_rear_stream_on(l);
            return n;
        };
        EXPECT_TRUE(wait_until([&] { return rear_starts() >= 3; }, 30)) << p.out();
        usleep(2500000);
        return p;
    }

    // Writes the two-camera recording the test plays: front 640x360 at 30
    // frames per second (a key frame a second), rear 320x240 at 15.
    void lay_recording()
    {
        front_ = &avitest::h264_clip(640, 360, kFrontFrames, 30);
        rear_ = &avitest::h264_clip(320, 240, kFrontFrames / 2, 15);
        avitest::RecordingSpec spec;
        spec.cameras = 2;
        spec.width = 640;
        spec.height = 360;
        spec.ch2_width = 320;
        spec.ch2_height = 240;
        spec.fps = 30;
        spec.ch2_fps = 15;
        spec.front = front_;
        spec.rear = rear_;
        spec.frames = kFrontFrames;
        fs::create_directories(board().root().host("/mnt/SD0/Myfolder"));
        avi2_t *AVI = avitest::write_recording(kFile, spec, &chunks_);
        ASSERT_NE(AVI, nullptr);
        ASSERT_EQ(KEVO_AVI_close(AVI), 0);
    }

    std::vector<Push> pushes(size_t from = 0)
    {
        std::vector<Push> v;
        auto t = board().trace();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].node == "/dev/vpu_dec" && t[i].request == "ioctl 41 V_DECODER_STREAM_PUSH")
                v.push_back({t[i].time, (uint32_t)std::stoul(t[i].argument)});
        return v;
    }
    // The recorder's decoder and multiplexer requests after trace line `from`.
    std::vector<std::string> playback_requests(size_t from)
    {
        std::vector<std::string> v;
        auto t = board().trace();
        for (size_t i = from; i < t.size(); i++) {
            const TraceLine &l = t[i];
            if (l.program != "mobrec_app")
                continue;
            if (l.node == "/dev/vpu_dec" && l.request.rfind("ioctl", 0) == 0 && l.request.find("41 ") == std::string::npos &&
                l.request.find("40 ") == std::string::npos)
                v.push_back("dec " + l.request);
            else if (l.node == "/dev/qv_mux" &&
                     (l.request.find("MUX_DEC") != std::string::npos || l.request.find("DISP_ONOFF") != std::string::npos ||
                      l.request.find("MUX_FPS") != std::string::npos))
                v.push_back("mux " + l.request + " " + l.argument);
        }
        return v;
    }
    size_t trace_size() { return board().trace().size(); }
    void drain(int id)
    {
        while (session_->wait_for(id, 200)) {
        }
    }

    const avitest::Clip *front_ = nullptr, *rear_ = nullptr;
    std::vector<avitest::Chunk> chunks_;
};

std::string sizes(const std::vector<Push> &p, size_t from, size_t n)
{
    std::string s;
    for (size_t i = from; i < p.size() && i < from + n; i++)
        s += std::to_string(p[i].size) + " ";
    return s;
}

}  // namespace

TEST_P(PlaybackProgram, PlaysPausesSeeksSwitchesEndsAndStops)
{
    lay_recording();
    Program &p = start_running();
    size_t mark = trace_size();
    ASSERT_TRUE(session_->send_file(MSG_TYPE_SYSTEM, MSG_UI_PLAYER_START, kFile));
    auto total = session_->wait_for(MSG_UI_PLAYER_TOTFRAME, 10000);
    ASSERT_TRUE(total) << p.out();
    auto fps = session_->wait_for(MSG_UI_PLAYER_FPS, 10000);
    ASSERT_TRUE(fps);
    EXPECT_EQ(fps->iValue, 30);

    // The first start: the display to the file's rate, the multiplexer to
    // the decoder, the decoder opened and started, cleared, the output on.
    ASSERT_TRUE(wait_until([&] { return pushes(mark).size() >= 40; }, 20)) << p.out();
    auto req = playback_requests(mark);
    std::vector<std::string> want = {"mux ioctl 260 IOCTL_SET_MUX_FPS 30", "mux ioctl 257 IOCTL_SET_MUX_DEC ",
                                     "dec ioctl 11 DEC_SET_CHANNEL_PARAM", "dec ioctl 42 VDEC_START",
                                     "dec ioctl 44 VDEC_CLEAR", "mux ioctl 1027 IOCTL_SET_MUX_DISP_ONOFF 1"};
    ASSERT_GE(req.size(), want.size()) << ::testing::PrintToString(req);
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(req[i].substr(0, want[i].size()), want[i]) << ::testing::PrintToString(req);

    // Every front frame in file order, from the first key frame, at the
    // file's rate (the multiplexer's throttle at the synchronised 30 fps).
    auto first = pushes(mark);
    for (size_t i = 0; i < 40; i++)
        ASSERT_EQ(first[i].size, front_->units[i].size()) << "frame " << i << ": " << sizes(first, 0, 12);
    // The pace: a straight line through the frame times (least squares);
    // each frame within a frame period of it.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const int n = 31;
    for (int i = 9; i < 40; i++) {
        sx += i;
        sy += first[(size_t)i].t;
        sxx += (double)i * i;
        sxy += i * first[(size_t)i].t;
    }
    double period = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    double t0 = (sy - period * sx) / n;
    EXPECT_NEAR(period, 1.0 / 30, 0.25 / 30) << "frame period from the trace";
    double worst = 0;
    for (int i = 9; i < 40; i++)
        worst = std::max(worst, std::abs(first[(size_t)i].t - (t0 + period * i)));
    EXPECT_LT(worst, 1.0 / 30) << "largest distance of a frame from its time";
    printf("frame times: period %.2f ms, largest distance %.2f ms\n", period * 1000, worst * 1000);

    // The composed playback picture, for a person to look at
    // (PLAYBACK_PICTURE_DIR).
    if (const char *dir = getenv("PLAYBACK_PICTURE_DIR")) {
        std::error_code ec;
        fs::copy_file(board().root().host("/board/display/lcd.ppm"), std::string(dir) + "/" + GetParam().name + ".ppm",
                      fs::copy_options::overwrite_existing, ec);
    }

    // Pause: the pushes stop; a second pause request plays again.
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_PLAYER_PAUSE, 0));
    usleep(400000);
    size_t paused = pushes(mark).size();
    usleep(600000);
    EXPECT_LE(pushes(mark).size(), paused + 1) << "frames pushed while paused";
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_PLAYER_PAUSE, 0));
    ASSERT_TRUE(wait_until([&] { return pushes(mark).size() > paused + 3; }, 5));

    // Seek to 50 %: the next frame pushed is the front key frame the index
    // gives at or after half of its entries.
    int n_idx = 0;
    avi_idx_entry_t *idx = KEVO_AVI_get_keyframe_index(kFile, &n_idx);
    ASSERT_NE(idx, nullptr);
    uint32_t target = 0;
    for (int i = 50 * n_idx / 100; i < n_idx && !target; i++)
        if (memcmp(idx[i].tag, "00dc", 4) == 0 && idx[i].flags)
            target = idx[i].len;
    free(idx);
    ASSERT_NE(target, 0u);
    size_t before_seek = trace_size();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_PLAYER_SET_POS, 50));
    ASSERT_TRUE(wait_until([&] { return pushes(before_seek).size() >= 8; }, 10));
    auto after = pushes(before_seek);
    // The frames pushed until the control loop took the request up, then
    // that key frame.
    bool landed = false;
    for (size_t i = 0; i < 6 && !landed; i++)
        landed = after[i].size == target;
    EXPECT_TRUE(landed) << "key frame of " << target << " bytes; pushed " << sizes(after, 0, 8);

    // Channel switch: the notice with channel 1, then the rear camera's
    // frames from its next key frame.
    size_t before_switch = trace_size();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_PLAYER_SWITCH_REQ, 0));
    auto sw = session_->wait_for(MSG_UI_PLAYER_SWITCH_CFM, 10000);
    ASSERT_TRUE(sw);
    EXPECT_EQ(sw->iValue, 1);
    ASSERT_TRUE(wait_until([&] { return pushes(before_switch).size() >= 10; }, 15)) << p.out();
    auto rear_pushes = pushes(before_switch);
    // The front frames pushed until the reader took the switch up, then a
    // rear key frame (units 0, 15, 30 ... of the rear clip) and the rear
    // frames behind it.
    bool rear_key = false;
    for (size_t i = 0; i < 6 && !rear_key; i++)
        for (size_t k = 0; k + 1 < rear_->units.size() && !rear_key; k += 15)
            rear_key = rear_pushes[i].size == rear_->units[k].size() &&
                       rear_pushes[i + 1].size == rear_->units[k + 1].size();
    EXPECT_TRUE(rear_key) << sizes(rear_pushes, 0, 10);

    // The end of the file: {2000, 2047} once; the player stays until stopped.
    ASSERT_TRUE(session_->wait_for(MSG_UI_PLAYER_STOP, 20000)) << p.out();
    EXPECT_FALSE(session_->wait_for(MSG_UI_PLAYER_STOP, 1000));

    // The speaker played the recording's sound: its 440 Hz tone.
    auto stat = avitest::run({"sox", board().root().host("/sim/sound/speaker.wav"), "-n", "stat"});
    ASSERT_EQ(stat.status, 0) << stat.err;
    double freq = 0, length = 0;
    for (const std::string &line : {stat.err}) {
        size_t f = line.find("Rough   frequency:"), l = line.find("Length (seconds):");
        if (f != std::string::npos)
            freq = std::stod(line.substr(f + 18));
        if (l != std::string::npos)
            length = std::stod(line.substr(l + 17));
    }
    EXPECT_GT(length, 1.0) << stat.err;
    EXPECT_NEAR(freq, 440, 25) << stat.err;

    // Stop: {2000, 2048}; the output off, the decoder stopped and cleared.
    size_t before_stop = trace_size();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_PLAYER_QUIT, 0));
    ASSERT_TRUE(session_->wait_for(MSG_UI_PLAYER_QUIT, 10000)) << p.out();
    auto stop_req = playback_requests(before_stop);
    std::vector<std::string> want_stop = {"mux ioctl 1027 IOCTL_SET_MUX_DISP_ONOFF 0", "dec ioctl 43 VDEC_STOP",
                                          "dec ioctl 44 VDEC_CLEAR"};
    ASSERT_EQ(stop_req.size(), want_stop.size()) << ::testing::PrintToString(stop_req);
    for (size_t i = 0; i < want_stop.size(); i++)
        EXPECT_EQ(stop_req[i].substr(0, want_stop[i].size()), want_stop[i]);
    // The display source stays the decoder's until the partner switches it.
    for (auto &r : stop_req)
        EXPECT_EQ(r.find("MUX_LIVE"), std::string::npos);
    EXPECT_TRUE(p.running());
}

TEST_P(PlaybackProgram, PathsThatAreNoPlayableFileOfTheCardAreRefused)
{
    // A file outside the card, a link out of it, a FIFO, a folder and a
    // recording cut inside its header.
    fs::create_directories(board().root().host("/mnt/SD0/Normal/folder.avi"));
    ASSERT_EQ(mkfifo(board().root().host("/mnt/SD0/Normal/pipe.avi").c_str(), 0644), 0);
    board().root().write_file("/secret.avi", "RIFF");
    fs::create_symlink(board().root().host("/secret.avi"), board().root().host("/mnt/SD0/Normal/link.avi"));
    lay_recording();
    avitest::Bytes whole = avitest::read_host_file(board().root().host(kFile));
    avitest::write_host_file(board().root().host("/mnt/SD0/Normal/cut.avi"),
                             avitest::Bytes(whole.begin(), whole.begin() + 300));
    Program &p = start_running();
    size_t mark = trace_size();
    for (const char *path : {"/mnt/SD0/../secret.avi", "/mnt/SD0/Normal/link.avi", "/mnt/SD0/Normal/pipe.avi",
                             "/mnt/SD0/Normal/folder.avi", "/mnt/SD0/Normal/cut.avi", "/mnt/SD0/Normal/none.avi"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(session_->send_file(MSG_TYPE_SYSTEM, MSG_UI_PLAYER_START, path));
        auto quit = session_->wait_for(MSG_UI_PLAYER_QUIT, 10000);
        EXPECT_TRUE(quit) << p.out();
    }
    EXPECT_FALSE(session_->wait_for(MSG_UI_PLAYER_FPS, 500)) << "no playback started";
    for (auto &r : playback_requests(mark))
        EXPECT_EQ(r.find("VDEC_START"), std::string::npos) << r;
    // The loop goes on: a position query is answered (0 without playback).
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_PLAYER_GET_POS, 0));
    auto pos = session_->wait_for(MSG_UI_PLAYER_GET_POS, 5000);
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->iValue, 0);
    // And a playable file still plays.
    ASSERT_TRUE(session_->send_file(MSG_TYPE_SYSTEM, MSG_UI_PLAYER_START, kFile));
    EXPECT_TRUE(session_->wait_for(MSG_UI_PLAYER_FPS, 10000));
    EXPECT_TRUE(wait_until([&] { return pushes(mark).size() >= 5; }, 10));
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_PLAYER_QUIT, 0));
    EXPECT_TRUE(session_->wait_for(MSG_UI_PLAYER_QUIT, 10000));
    EXPECT_TRUE(p.running());
}

INSTANTIATE_TEST_SUITE_P(Editions, PlaybackProgram, ::testing::ValuesIn(kEditions),
                         [](const auto &i) { return std::string(i.param.name); });
