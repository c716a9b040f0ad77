// The control loop as a whole program, in both editions, driven by the
// partner's session: the record stop's reply and request order, the display
// commands' records, the parking start's channel count.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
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

// The requests that go on meanwhile from other threads: the G-sensor and GPS
// records and the overlay strip handed to the capture devices, the QLT580
// edition's microphone, the frame queue readers' waits for new frames.
bool is_live_data(const TraceLine &l)
{
    for (const char *name : {"VIDIOC_USER_SET_GSENSOR", "VIDIOC_USER_SET_GPS_DATA", "VIDIOC_USER_SET_OSD3",
                             "VPU_ENC_AUDIO_PUSH", "VPU_ENC_WAIT"})
        if (l.request.find(name) != std::string::npos)
            return true;
    return false;
}

bool is_rear_stream_on(const TraceLine &l)
{
    return l.program == "mobrec_app" && l.node == "/dev/video3" && l.request.find("VIDIOC_STREAMON") != std::string::npos;
}

class LoopProgram : public RecorderSystemTest, public ::testing::WithParamInterface<Edition> {
protected:

    // Starts the recorder with the partner and waits until the capture
    // runs: the Varlo260 partner's start ends with {200, 2009, 1}, sent here
    // after the QLT580 hand-shake; then a restart with the stored encoder
    // parameters {200, 2007, 0}.
    Program &start_running(const partner::StartOptions &o = {})
    {
        Program &p = board().start({GetParam().program});
        session_ = std::make_unique<partner::Session>(bus_, GetParam().edition, stderr);
        EXPECT_TRUE(session_->start(o));
        EXPECT_TRUE(session_->wait_for(MSG_UI_RECORDER_INITIALIZE, 20000)) << p.out();
        if (GetParam().edition == partner::Edition::qlt580) {
            EXPECT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_DRV_START, 1));
        }
        EXPECT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_REC_RESTART, 0));
        // The rear sub-stream starts three times: at the encoder start, at the
        // driving start and at the restart (each waits for the one before).
        auto rear_starts = [&] {
            int n = 0;
            for (auto &l : board().trace())
                n += is_rear_stream_on(l);
            return n;
        };
        EXPECT_TRUE(board::testing::wait_until([&] { return rear_starts() >= 3; }, 30)) << p.out();
        // The restart's display switch, then its recording start a second later.
        EXPECT_TRUE(board::testing::wait_until(
            [&] {
                int starts = 0;
                for (auto &l : board().trace()) {
                    starts += is_rear_stream_on(l);
                    if (starts >= 3 && l.node == "/dev/qv_mux" &&
                        l.request.find("IOCTL_SET_MUX_DISP_ONOFF") != std::string::npos && l.argument == "1")
                        return true;
                }
                return false;
            },
            10))
            << p.out();
        // The recording starts twice: after the driving (or parking) start
        // and after the restart.
        EXPECT_TRUE(p.wait_for_output(
            [](const std::string &out) {
                int n = 0;
                for (size_t at = 0; (at = out.find("(recording_start) : SYSTEM_MODE_", at)) != std::string::npos; at++)
                    n++;
                return n >= 2;
            },
            10))
            << p.out();
        // The partner's answers to the notices of the restart settle (its
        // confirmations lower the record pause; a test that stops next
        // relies on them being in before the stop).
        usleep(1500000);
        return p;
    }

    // The recorder's requests on the devices after the first `from` trace
    // lines: "node request argument".
    std::vector<std::string> requests_after(size_t from, const std::vector<std::string> &nodes)
    {
        std::vector<std::string> got;
        auto t = board().trace();
        for (size_t i = from; i < t.size(); i++) {
            const TraceLine &l = t[i];
            if (l.program != "mobrec_app" || l.request.rfind("ioctl", 0) != 0 || is_live_data(l))
                continue;
            for (auto &n : nodes)
                if (l.node == n)
                    got.push_back(l.node + " " + l.request + " " + l.argument);
        }
        return got;
    }

    size_t trace_size() { return board().trace().size(); }

    // The names in a folder of the card, sorted.
    std::vector<std::string> files(const char *folder)
    {
        std::vector<std::string> v;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(board().root().host(std::string("/mnt/SD0/") + folder), ec))
            v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }
    // Every recording on the card: "Folder/name".
    std::vector<std::string> recordings()
    {
        std::vector<std::string> all;
        for (const char *f : {"Normal", "Event", "Parking", "Motion", "Camcorder", "Myfolder"})
            for (auto &n : files(f))
                all.push_back(std::string(f) + "/" + n);
        return all;
    }
    // Takes every notice `id` the session holds now.
    void drain(int id)
    {
        while (session_->wait_for(id, 300)) {
        }
    }

};

TEST_P(LoopProgram, RecordStopRepliesAfterStoppingMuxCaptureEncoderAndQueue)
{
    Program &p = start_running();
    const size_t from = trace_size();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_REC_STOP));
    auto cfm = session_->wait_for(MSG_UI_REC_STOP_CFM, 20000);
    ASSERT_TRUE(cfm) << p.out();
    EXPECT_EQ(cfm->iValue, 0);
    // The loop's only reply (the file manager's file notices may come with it).
    for (int other : {MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM, MSG_UI_SET_TVOUT_CFM, MSG_UI_REC_STOP_CFM})
        EXPECT_FALSE(session_->wait_for(other, 300)) << other;

    const std::vector<std::string> nodes = {"/dev/qv_mux", "/dev/video0", "/dev/video1", "/dev/video2",
                                            "/dev/video3", "/dev/vpu_enc"};
    std::vector<std::string> got = requests_after(from, nodes);
    const std::vector<std::string> expected = {
        "/dev/qv_mux ioctl 1027 IOCTL_SET_MUX_DISP_ONOFF 1",
        "/dev/video0 ioctl 0x40045613 VIDIOC_STREAMOFF 1",
        "/dev/video1 ioctl 0x40045613 VIDIOC_STREAMOFF 1",
        "/dev/video2 ioctl 0x40045613 VIDIOC_STREAMOFF 1",
        "/dev/video3 ioctl 0x40045613 VIDIOC_STREAMOFF 1",
    };
    ASSERT_GE(got.size(), 7u) << ::testing::PrintToString(got) << p.out();
    EXPECT_EQ(got[0], "/dev/qv_mux ioctl 1027 IOCTL_SET_MUX_DISP_ONOFF 0");
    for (size_t i = 1; i < 5; i++)
        EXPECT_EQ(got[i], expected[i]);
    EXPECT_EQ(got[5].rfind("/dev/vpu_enc ioctl 32 VPU_ENC_STOP", 0), 0u) << got[5];
    EXPECT_EQ(got[6].rfind("/dev/vpu_enc ioctl 33 VPU_ENC_RESET", 0), 0u) << got[6];
    // The queue reset comes after its delay behind the encoder stop.
    double stop_at = 0, reset_at = 0;
    auto t = board().trace();
    for (size_t i = from; i < t.size(); i++) {
        const TraceLine &l = t[i];
        if (l.node != "/dev/vpu_enc")
            continue;
        if (l.request.find("VPU_ENC_STOP") != std::string::npos)
            stop_at = l.time;
        if (l.request.find("VPU_ENC_RESET") != std::string::npos)
            reset_at = l.time;
    }
    EXPECT_GE(reset_at - stop_at, 0.15);
    EXPECT_NE(p.out().find(") MSG_UI_REC_STOP\n"), std::string::npos);
}

// A finished name: '-' where a file being written has 'T'.
std::string finished_name(std::string name)
{
    if (name.size() > 8 && name[8] == 'T')
        name[8] = '-';
    return name;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// After a stop, a drive start with changed settings: the encoder is
// programmed first at the temporary D1 resolution, then with the stored
// settings; the record manager's ready and driving confirmation follow and
// recording goes on in a new continuous file.  After the next stop every
// file on the card is whole: ffprobe reads it and ffmpeg decodes it without
// a word.
TEST_P(LoopProgram, DriveStartWithChangedSettingsAfterAStopRecordsANewContinuousFile)
{
    Program &p = start_running();
    ASSERT_TRUE(wait_until([&] { return !files("Normal").empty(); }, 20)) << p.out();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_REC_STOP));
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_STOP_CFM, 30000)) << p.out();
    drain(MSG_UI_REC_READY);
    drain(MSG_UI_SWITCH_NOR_CFM);
    std::vector<std::string> before;
    for (auto &n : files("Normal"))
        before.push_back(finished_name(n));

    const size_t from = trace_size();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_DRV_START, 1));
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_READY, 30000)) << p.out();
    ASSERT_TRUE(session_->wait_for(MSG_UI_SWITCH_NOR_CFM, 5000)) << p.out();
    EXPECT_FALSE(session_->wait_for(MSG_UI_ACC_NOTEQUAL, 300));
    EXPECT_TRUE(p.wait_for_line("Driving : MSG_UI_SWITCH_NOR_CFM...", 10)) << "the partner's confirmation";
    // The encoder at the D1 rates of both cameras (quality 2), then at the
    // stored full-HD front's; its start, the four captures, the live display.
    const std::string d1 = "mode=0 [en=1 fps=30 gop=30 kbps=4096 q=20/50] [en=1 fps=30 gop=30 kbps=4096 q=20/50] "
                           "[en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 fps=0 gop=0 kbps=0 q=0/0]";
    const std::string stored = "mode=0 [en=1 fps=30 gop=30 kbps=12288 q=24/50] [en=1 fps=30 gop=30 kbps=4096 "
                               "q=20/50] [en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 fps=0 gop=0 kbps=0 q=0/0]";
    const std::string clock = "VPU_SET_CLK {2, 1920, 1080, 98304, 30, 0}";
    std::vector<std::string> got;
    for (const std::string &r : requests_after(from, {"/dev/qv_mux", "/dev/video0", "/dev/video1", "/dev/video2",
                                                      "/dev/video3", "/dev/vpu_enc", "/dev/vpu_mgr"})) {
        const size_t name_at = r.find(' ', r.find(' ', r.find(' ') + 1) + 1) + 1;   // after "node ioctl code "
        const std::string node = r.substr(0, r.find(' ')), call = r.substr(name_at);
        if (call.rfind("VPU_ENC_START", 0) == 0)
            got.push_back(node + " VPU_ENC_START");
        else if (call.rfind("IOCTL_SET_MUX_DISP_ONOFF", 0) == 0 || call.rfind("VPU_", 0) == 0 ||
                 call.rfind("VIDIOC_STREAMON", 0) == 0 || call.rfind("IOCTL_SET_MUX_LIVE", 0) == 0)
            got.push_back(node + " " + call);
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF 0", "/dev/vpu_mgr " + clock,
                       "/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF 1", "/dev/vpu_enc VPU_ENC_CHANGE_INFO " + d1,
                       "/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF 0", "/dev/vpu_mgr " + clock,
                       "/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF 1", "/dev/vpu_enc VPU_ENC_CHANGE_INFO " + stored,
                       "/dev/vpu_enc VPU_ENC_START", "/dev/video0 VIDIOC_STREAMON 1", "/dev/video1 VIDIOC_STREAMON 1",
                       "/dev/video2 VIDIOC_STREAMON 1", "/dev/video3 VIDIOC_STREAMON 1",
                       "/dev/qv_mux IOCTL_SET_MUX_LIVE -", "/dev/qv_mux IOCTL_SET_MUX_DISP_ONOFF 1"}));

    std::string fresh, open_name;
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto &n : files("Normal"))
                if (ends_with(n, "_N.avi") && std::find(before.begin(), before.end(), finished_name(n)) == before.end()) {
                    fresh = finished_name(n);
                    open_name = n;
                    return true;
                }
            return false;
        },
        10))
        << ::testing::PrintToString(files("Normal")) << p.out();
    // Two seconds of front video in it: the header, rewritten at every
    // front I-frame, counts them.
    EXPECT_TRUE(wait_until(
        [&] {
            std::ifstream in(board().root().host("/mnt/SD0/Normal/" + open_name), std::ios::binary);
            unsigned char b[52] = {};
            return in.read(reinterpret_cast<char *>(b), sizeof b) &&
                   (uint32_t)(b[48] | b[49] << 8 | b[50] << 16 | (uint32_t)b[51] << 24) >= 60;
        },
        20))
        << open_name << "\n" << p.out();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_REC_STOP));
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_STOP_CFM, 30000)) << p.out();
    const std::vector<std::string> now = files("Normal");
    EXPECT_NE(std::find(now.begin(), now.end(), fresh), now.end()) << "handed over finished";
    EXPECT_EQ(now.size(), before.size() + 1) << ::testing::PrintToString(now);
    const std::vector<std::string> all = recordings();
    EXPECT_EQ(all.size(), now.size()) << ::testing::PrintToString(all);
    for (const std::string &name : all) {
        SCOPED_TRACE(name);
        const std::string host = board().root().host("/mnt/SD0/" + name);
        avitest::RunResult probe = avitest::run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v",
                                                 "-show_entries", "stream=width,height,nb_read_packets", "-of",
                                                 "csv=p=0", host});
        ASSERT_EQ(probe.status, 0) << probe.err;
        EXPECT_EQ(probe.err, "");
        // The picture sizes declared in the header are the streams' own.
        std::string declared;
        if (avi2_t *a = KEVO_AVI_open_input_file(("/mnt/SD0/" + name).c_str(), 1, 0)) {
            declared = std::to_string(a->width) + "," + std::to_string(a->height) + ",\n" +
                       std::to_string(a->ch2_width) + "," + std::to_string(a->ch2_height) + ",\n";
            KEVO_AVI_close(a);
        }
        std::string sizes;   // the probe's lines without the packet counts
        long front_packets = -1;
        for (size_t at = 0; at < probe.out.size();) {
            size_t nl = probe.out.find('\n', at);
            std::string line = probe.out.substr(at, nl - at);
            size_t comma = line.rfind(',');
            sizes += line.substr(0, comma + 1) + "\n";
            if (front_packets < 0)
                front_packets = std::stol(line.substr(comma + 1));
            at = nl == std::string::npos ? probe.out.size() : nl + 1;
        }
        EXPECT_EQ(declared, sizes);
        EXPECT_GT(front_packets, 30) << "a second of frames at least";
    }
    // The file after the restart decodes without a word.
    EXPECT_EQ(avitest::decode_faults(board().root().host("/mnt/SD0/Normal/" + fresh)), "");
}

TEST_P(LoopProgram, DisplayCommandsSendTheirRecords)
{
    Program &p = start_running();
    const std::vector<std::string> nodes = {"/dev/qv_mux", "/dev/fb0"};
    struct Case {
        int id, value;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {MSG_UI_SET_ZOOM, 1, {"/dev/qv_mux ioctl 768 IOCTL_SET_MUX_ZOOM 34,19 412x234 -> 0,0 480x272"}},
        {MSG_UI_SET_ZOOM, 0, {"/dev/qv_mux ioctl 768 IOCTL_SET_MUX_ZOOM 0,0 0x0 -> 0,0 0x0"}},
        {MSG_UI_SET_PIP, 1,
         {"/dev/qv_mux ioctl 512 IOCTL_SET_MUX_DISP mode=1 full=1 pip=2 win=480,0 320x240 "
          "bytes=01010200e00100000000000040010000f0000000"}},
        {MSG_UI_SET_ALPHA, 1, {"/dev/fb0 ioctl 8450 FB_ALPHA_LEVEL 160", "/dev/fb0 ioctl 8449 FB_ALPHA_ONOFF 1"}},
        {MSG_UI_SET_DISPLAY_MUX, 0, {"/dev/qv_mux ioctl 1027 IOCTL_SET_MUX_DISP_ONOFF 0"}},
    };
    for (const Case &c : cases) {
        const size_t from = trace_size();
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, c.id, c.value));
        const std::string last = c.requests.back();
        EXPECT_TRUE(wait_until(
            [&] {
                for (auto &r : requests_after(from, nodes))
                    if (r == last)
                        return true;
                return false;
            },
            10))
            << c.id << "\n" << p.out();
        EXPECT_EQ(requests_after(from, nodes), c.requests) << c.id;
    }
}

TEST_P(LoopProgram, ParkingStartWithOneChannelAndTvOutReply)
{
    partner::StartOptions o;
    o.parking_two_cameras = 0;
    Program &p = start_running(o);
    if (GetParam().edition == partner::Edition::qlt580) {   // the hand-shake's store is the partner's choice
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_PARKING_RECODE_SET, 0));
    }
    const size_t from = trace_size();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_SWITCH_RECMODE_PRESTART, 1));
    ASSERT_TRUE(p.wait_for_line("Parking : Recording Starting ...\33[0m\n", 20)) << p.out();
    EXPECT_NE(p.out().find(") MAX_CAMERA_CHANNEL = 1\n"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("SET_SYSTEM_ACC :ACC = LO\n"), std::string::npos);
    // The record manager's parking confirmation (the first of the run).
    EXPECT_TRUE(session_->wait_for(MSG_UI_SWITCH_PARK_CFM, 20000)) << p.out();
    EXPECT_FALSE(session_->wait_for(MSG_UI_ACC_NOTEQUAL, 300));
    // The encoder once, at the front camera's parking rates alone (its
    // parking record: HD at quality 2; the rear channel is left as it is).
    std::vector<std::string> changes;
    for (const std::string &r : requests_after(from, {"/dev/vpu_enc"}))
        if (r.find("VPU_ENC_CHANGE_INFO") != std::string::npos)
            changes.push_back(r.substr(r.find("mode=")));
    EXPECT_EQ(changes, std::vector<std::string>{"mode=0 [en=1 fps=30 gop=30 kbps=6144 q=24/50] [en=0 fps=0 gop=0 "
                                                "kbps=0 q=0/0] [en=0 fps=0 gop=0 kbps=0 q=0/0] [en=0 fps=0 gop=0 "
                                                "kbps=0 q=0/0]"});

    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_SET_TVOUT, 0));
    EXPECT_TRUE(session_->wait_for(MSG_UI_SET_TVOUT_CFM, 10000)) << p.out();
}

// After a stop the pause stays raised: the TV switch only replies and the
// short key is dropped; the parking start's ready {2000, 2041} is confirmed by
// the partner, which lowers it again.
TEST_P(LoopProgram, WhilePausedTvOutOnlyRepliesUntilTheParkingConfirmation)
{
    Program &p = start_running();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_REC_STOP));
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_STOP_CFM, 20000)) << p.out();
    const size_t from = trace_size();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_SET_TVOUT, 1));
    ASSERT_TRUE(session_->wait_for(MSG_UI_SET_TVOUT_CFM, 10000)) << p.out();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_SET_SHORTKEY));
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_POWER_ON));
    ASSERT_TRUE(p.wait_for_line("AppStart ############### MSG_POWER_ON ###############\n", 10));
    EXPECT_EQ(requests_after(from, {"/dev/qv_mux", "/dev/fb0", "/dev/composite"}), std::vector<std::string>{});
    EXPECT_EQ(p.out().find("------------- Short KEY ---------------\n"), std::string::npos);
    EXPECT_EQ(p.out().find("------------- tv ---------------\n"), std::string::npos);

    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_SWITCH_RECMODE_PRESTART, 0));
    EXPECT_TRUE(session_->wait_for(MSG_UI_REC_READY, 20000)) << p.out();
    EXPECT_TRUE(session_->wait_for(MSG_UI_SWITCH_PARK_CFM, 20000)) << p.out();
    EXPECT_TRUE(p.wait_for_line("Parking : MSG_UI_SWITCH_PARK_CFM...\33[0m\n", 10)) << p.out();
    const size_t after = trace_size();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_SET_TVOUT, 0));
    ASSERT_TRUE(session_->wait_for(MSG_UI_SET_TVOUT_CFM, 10000)) << p.out();
    EXPECT_FALSE(requests_after(after, {"/dev/qv_mux"}).empty()) << "the pause is down again";
}

// A restart raises the pause while recording goes on: unconfirmed, the
// short key makes no file and the TV switch only replies; the partner's
// driving confirmation lowers it and the short key then records into
// "Camcorder".
TEST_P(LoopProgram, WhileRecordingIsPausedTheShortKeyMakesNoFileUntilTheConfirmation)
{
    Program &p = start_running();
    ASSERT_TRUE(wait_until([&] { return !files("Normal").empty(); }, 20)) << p.out();
    session_->set_answering(false);
    drain(MSG_UI_REC_READY);
    drain(MSG_UI_SWITCH_NOR_CFM);
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_REC_RESTART, 0));
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_READY, 30000)) << p.out();
    ASSERT_TRUE(session_->wait_for(MSG_UI_SWITCH_NOR_CFM, 5000)) << p.out();

    const std::vector<std::string> before = recordings();
    const size_t from = trace_size();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_SET_SHORTKEY));
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_SET_TVOUT, 1));
    ASSERT_TRUE(session_->wait_for(MSG_UI_SET_TVOUT_CFM, 10000)) << p.out();
    usleep(4000000);   // an event file would be opened from its pre-record by now
    EXPECT_EQ(files("Camcorder"), std::vector<std::string>{});
    std::vector<std::string> after = recordings();
    EXPECT_EQ(after, before) << "the continuous file goes on, nothing else";
    EXPECT_EQ(p.out().find("------------- Short KEY ---------------\n"), std::string::npos);
    EXPECT_EQ(requests_after(from, {"/dev/qv_mux", "/dev/fb0", "/dev/composite"}), std::vector<std::string>{});

    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_SWITCH_NOR_CFM));
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_SET_SHORTKEY));
    ASSERT_TRUE(p.wait_for_line("------------- Short KEY ---------------\n", 10)) << p.out();
    EXPECT_TRUE(wait_until(
        [&] {
            for (auto &n : files("Camcorder"))
                if (ends_with(n, "_C.avi"))
                    return true;
            return false;
        },
        15))
        << ::testing::PrintToString(recordings()) << p.out();
}

// The settings reach the configuration record: config.dat, written on the
// storage-ratio command, holds each field's bytes at its place (the 32-bit
// fields little-endian and unaligned, the G-sensor levels and the parking
// qualities one byte each).
TEST_P(LoopProgram, SettingsReachTheStoredRecord)
{
    Program &p = start_running();
    const bool qlt = GetParam().edition == partner::Edition::qlt580;
    const size_t shift = qlt ? 8 : 0;
    const size_t camera = 243 + shift, kcamera = 328, parking_quality = 322 + 1, sensor = 1883 + shift;
    struct Field {
        int id, value;
        size_t offset, width;
        int32_t stored;
    };
    const Field fields[] = {
        {MSG_UI_SET_UTCOFFSET, 9, 147 + shift, 4, 9},
        {MSG_UI_GSENSOR_SENSITIVITY, 5, sensor + 2, 1, 5},
        {MSG_UI_PARK_GSENSOR_SENSITIVITY, 1, sensor + 6, 1, 1},
        {MSG_PARKING_RECODE_SET, 0, 167 + shift, 4, 0},
        {MSG_SET_FCAM_DFRAME, 27, 151 + shift, 4, 27},
        {MSG_SET_FCAM_PFRAME, 12, 155 + shift, 4, 12},
        {MSG_SET_FCAM_PFRAME, 0x01020304, 155 + shift, 4, 12},   // refused: not a usable rate
        {MSG_SET_RCAM_DFRAME, 15, 159 + shift, 4, 15},
        {MSG_SET_RCAM_PFRAME, 5, 163 + shift, 4, 5},
        {MSG_UI_SET_PARK_BITRATE, 2, camera + parking_quality, 1, 0},
        {MSG_UI_SET_PARK_BITRATE, 2, camera + kcamera + parking_quality, 1, 0},
        {MSG_LDWS_SET_ENABLE, 1, 3250 + shift, 4, 1},
        {MSG_LDWS_SET_TOPHLINE, 140, 3262 + shift, 4, 140},
        {MSG_LDWS_SET_BOTTOMHLINE, 210, 3266 + shift, 4, 210},
        {MSG_LDWS_SET_LTIRE, 100, 3270 + shift, 4, qlt ? 115 : 130},
        {MSG_LDWS_SET_RTIRE, 300, 3274 + shift, 4, qlt ? 285 : 270},
        // (MSG_LDWS_SET_LDWS raises setldws, which the lane thread lowers
        // again once it has read the settings: tests/system/lane)
        {MSG_LDWS_SET_AUTOCALIBRATION, 1, 3258 + shift, 4, 1},
        {MSG_LDWS_SET_BEEP, 2, 3286 + shift, 4, 2},
        {MSG_LDWS_SET_LOFFSET, -7, 3290 + shift, 4, -7},
        {MSG_LDWS_SET_ROFFSET, 8, 3294 + shift, 4, 8},
        {MSG_UI_DEBUG_MOTION, 0, 3306 + shift, 4, 1},
    };
    for (const Field &f : fields)
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, f.id, f.value));
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_POWER_ON));
    ASSERT_TRUE(p.wait_for_line("AppStart ############### MSG_POWER_ON ###############\n", 10));
    ASSERT_TRUE(bus_.send(MSG_TYPE_DISKMANAGER, MSG_UI_SET_MEMORYRATIO, 0));
    // (a record written before the command would hold the defaults)
    const Field &last = fields[sizeof fields / sizeof fields[0] - 1];
    auto written = [&](const std::string &d) {
        int32_t v;
        return d.size() == (qlt ? 3318u : 3310u) && (memcpy(&v, d.data() + last.offset, 4), v == 1);
    };
    std::string dat;
    wait_until(
        [&] {
            dat = board().root().read_file("/mnt/SD0/Configs/config.dat");
            return written(dat);
        },
        10, 100);
    ASSERT_EQ(dat.size(), qlt ? 3318u : 3310u) << p.out();
    for (const Field &f : fields) {
        std::string want(f.width, '\0');
        for (size_t i = 0; i < f.width; i++)
            want[i] = (char)(((uint32_t)f.stored >> (8 * i)) & 0xFF);
        EXPECT_EQ(::testing::PrintToString(dat.substr(f.offset, f.width)), ::testing::PrintToString(want))
            << f.id << " at " << f.offset;
    }
}

INSTANTIATE_TEST_SUITE_P(Editions, LoopProgram, ::testing::ValuesIn(kEditions),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
