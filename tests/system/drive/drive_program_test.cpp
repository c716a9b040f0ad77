// The drive (tools/drive.py, the README's run command) on a board root of its
// own, in both editions, with the short scenarios of scenarios/:
//   drive-events.scn   an impact while driving, then a manual recording cut
//                      by the power-off
//   drive-parking.scn  parking with two cameras and a motion level, a car
//                      passing the rear camera, driving again, the power-off
//   drive-full.scn     the GPS fix after the start and lost in a tunnel, a
//                      lane drift above the warning's speed, a tone at the
//                      microphone, an impact, its event file played
// Every file the drive's summary lists decodes without an error (ffmpeg
// -v error); its data chunks are the frame headers of its video frames
// (start code, version, channel, resolution, frame rate, length of the
// frame before it, sequence without a gap); the impact's G-sensor values are
// in the event file's headers, after its pre-record; the summary's frame
// counts hold together and explain every frame in no file.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "avi_chunks.h"
#include "avi_test_util.h"
#include "board_testing.h"

namespace fs = std::filesystem;
using avichunks::Chunk;
using avichunks::read_chunks;
using avichunks::stamp;

namespace {

struct File {
    std::string folder, name, path;
};

class DriveProgram : public ::testing::TestWithParam<std::string> {
protected:
    // Runs the whole drive; its output is kept for the checks and failures.
    void drive(const std::string &scenario)
    {
        // The drive lays its board root in an empty folder of the scratch root.
        dir_ = root_.dir() + "/board";
        avitest::RunResult r = avitest::run({"python3", DRIVE_PY, "--build", BUILD_DIR, "--root", dir_,
                                             "--edition", GetParam(), "--scenario",
                                             std::string(SCENARIOS) + "/" + scenario + ".scn"});
        out_ = r.out + r.err;
        status_ = r.status;
        for (const char *folder : {"Normal", "Event", "Parking", "Motion", "Camcorder", "Myfolder"}) {
            std::error_code ec;
            for (const auto &e : fs::directory_iterator(dir_ + "/mnt/SD0/" + folder, ec))
                files_.push_back({folder, e.path().filename().string(), e.path().string()});
        }
        std::sort(files_.begin(), files_.end(), [](const File &a, const File &b) { return a.path < b.path; });
    }

    std::vector<File> in(const std::string &folder) const
    {
        std::vector<File> v;
        for (const File &f : files_)
            if (f.folder == folder)
                v.push_back(f);
        return v;
    }

    // The checks every recording of a drive passes.
    void expect_recording(const File &f, bool audio)
    {
        SCOPED_TRACE(f.path);
        EXPECT_NE(out_.find(f.name), std::string::npos) << "the summary lists it";
        EXPECT_EQ(f.name.find('T'), std::string::npos) << "closed and handed over";
        const std::vector<Chunk> chunks = read_chunks(f.path);
        ASSERT_FALSE(chunks.empty()) << "read through its index";
        // Every data chunk is the frame header of the video frame before it.
        std::map<int, std::vector<QV_FSH>> headers;
        size_t audio_blocks = 0;
        for (size_t i = 0; i < chunks.size(); i++) {
            const Chunk &c = chunks[i];
            if (c.tag.substr(2) == "wb")
                audio_blocks++;
            if (c.tag.substr(2) != "tx")
                continue;
            ASSERT_EQ(c.payload.size(), (size_t)QV_FSH_SIZE) << "chunk " << i;
            QV_FSH h;
            memcpy(h.raw, c.payload.data(), QV_FSH_SIZE);
            ASSERT_EQ(h.startcode(), QV_FSH_STARTCODE) << "chunk " << i;
            ASSERT_EQ(h.version(), QV_FSH_VERSION) << "chunk " << i;
            ASSERT_GT(i, 0u);
            const Chunk &video = chunks[i - 1];
            const int ch = (int)h.v_ch_id_l();
            ASSERT_EQ(video.tag, ch == 0 ? "00dc" : "01dc") << "chunk " << i;
            EXPECT_EQ(h.v_length(), video.payload.size()) << "chunk " << i;
            EXPECT_EQ(h.fshlength(), video.payload.size() + QV_FSH_SIZE) << "chunk " << i;
            EXPECT_EQ(h.a_length(), 0u);
            EXPECT_EQ(h.fps(), 30u);
            EXPECT_EQ(h.v_res(), (uint32_t)(ch == 0 ? RES_FHD : RES_D1));
            EXPECT_EQ(h.vop_type() == H264_FRAME_I, (video.flags & AVI_KEY_FRAME) != 0) << "chunk " << i;
            headers[ch].push_back(h);
        }
        ASSERT_FALSE(headers[0].empty()) << "the front camera's frames";
        if (f.folder != "Normal") {
            EXPECT_FALSE(headers[1].empty()) << "the rear camera's frames";
        }
        for (auto &[ch, v] : headers) {
            EXPECT_EQ(v.front().vop_type(), (uint32_t)H264_FRAME_I) << "channel " << ch << " starts on an I-frame";
            // The frames' times follow the board's wall clock: the GPS fix
            // sets it once, which may step them back by under a second.
            int steps_back = 0;
            for (size_t i = 1; i < v.size(); i++) {
                ASSERT_EQ((v[i - 1].ch_seq() + 1) & 0xFF, v[i].ch_seq()) << "channel " << ch << " frame " << i;
                if (stamp(v[i]) <= stamp(v[i - 1])) {
                    steps_back++;
                    EXPECT_LT(stamp(v[i - 1]) - stamp(v[i]), 1000) << "channel " << ch << " frame " << i;
                }
            }
            EXPECT_LE(steps_back, 1) << "channel " << ch << ": only the clock's setting from the fix";
        }
        if (audio) {
            EXPECT_GT(audio_blocks, 0u) << "the microphone's sound";
        } else {
            EXPECT_EQ(audio_blocks, 0u);
        }
        front_[f.path] = headers[0];

        EXPECT_EQ(avitest::decode_faults(f.path), "") << "ffmpeg -v error prints nothing";
    }

    // The largest movement the front camera's headers carry (g, against the
    // rest of 0, 0, 1) and when, in ms after the file's first frame.
    std::pair<double, int64_t> peak(const File &f)
    {
        const std::vector<QV_FSH> &v = front_[f.path];
        double best = -1;
        int64_t when = -1;
        for (const QV_FSH &h : v) {
            double m = std::max({std::fabs(h.gsensor_x()), std::fabs(h.gsensor_y()), std::fabs(h.gsensor_z() - 1)});
            if (m > best) {
                best = m;
                when = stamp(h) - stamp(v.front());
            }
        }
        return {best, when};
    }

    bool audio() const { return GetParam() == "qlt580"; }

    // The summary's frames: the cameras' encoded frames against the distinct
    // frames in the files; never more recorded than produced, most of them
    // recorded, and every frame in no file explained by its reason (before
    // the first file, parked without an event, a discarded short file, at the
    // power-off), none lost while recording.  Returns the frames in no file
    // per camera and reason.
    std::vector<std::map<std::string, long>> expect_frames_summary()
    {
        std::vector<std::map<std::string, long>> by_camera;
        for (const char *camera : {"front camera: produced ", "rear camera : produced "}) {
            std::map<std::string, long> by;
            const size_t at = out_.find(camera);
            EXPECT_NE(at, std::string::npos) << camera << out_;
            if (at == std::string::npos)
                return {};
            long produced = -1, recorded = -1;
            EXPECT_EQ(sscanf(out_.c_str() + at + strlen(camera), "%ld, recorded %ld", &produced, &recorded), 2);
            EXPECT_GT(recorded, 0) << camera;
            EXPECT_LE(recorded, produced) << camera;
            EXPECT_GE(recorded * 2, produced) << camera;
            const size_t why = out_.find("in no file: ", at);
            EXPECT_NE(why, std::string::npos) << camera << out_;
            if (why == std::string::npos)
                return {};
            long first = -1, parked = -1, discarded = -1, off = -1, unexplained = -1;
            EXPECT_EQ(sscanf(out_.c_str() + why,
                             "in no file: %ld before the first file, %ld parked without an event, %ld a discarded "
                             "short file, %ld at the power-off; %ld unexplained",
                             &first, &parked, &discarded, &off, &unexplained),
                      5)
                << out_.substr(why, 200);
            EXPECT_EQ(unexplained, 0) << camera << out_;
            EXPECT_EQ(first + parked + discarded + off + unexplained, produced - recorded) << camera;
            by["first"] = first;
            by["parked"] = parked;
            by["discarded"] = discarded;
            by["off"] = off;
            by_camera.push_back(by);
        }
        return by_camera;
    }

    board::testing::ScratchRoot root_;
    std::string dir_;
    std::string out_;
    int status_ = -1;
    std::vector<File> files_;
    std::map<std::string, std::vector<QV_FSH>> front_;
};

TEST_P(DriveProgram, FilesReadCleanlyWithFrameHeadersAndTheImpactInTheEventFile)
{
    drive("drive-events");
    ASSERT_EQ(status_, 0) << out_;
    ASSERT_NE(out_.find("2012 recorder closed"), std::string::npos) << out_;
    for (const File &f : files_)
        expect_recording(f, audio());
    EXPECT_FALSE(in("Normal").empty()) << out_;
    ASSERT_EQ(in("Event").size(), 1u) << out_;
    ASSERT_EQ(in("Camcorder").size(), 1u) << out_;
    EXPECT_TRUE(in("Motion").empty() && in("Parking").empty()) << out_;

    // The scenario's bump saturates the x axis (+-2 g) for a moment, at the
    // end of the event file's pre-record of 5 s.
    const std::vector<QV_FSH> &event = front_[in("Event")[0].path];
    ASSERT_FALSE(event.empty());
    auto [g, at] = peak(in("Event")[0]);
    EXPECT_GE(g, 1.9) << out_;
    EXPECT_GE(at, 3000) << "after the pre-record";
    // The pre-record is a count of the queue's entries (the seconds at the
    // modes' rates), so its end is bounded in frames: an encoder that falls
    // behind drops instants, and the same count then reaches further back
    // in time.  8 s of front frames at the mode's rate.
    const auto peak_frame = std::find_if(event.begin(), event.end(),
                                         [&](const QV_FSH &h) { return stamp(h) - stamp(event.front()) == at; });
    ASSERT_NE(peak_frame, event.end());
    EXPECT_LE(peak_frame - event.begin(), 8 * (long)event.front().fps()) << "after the pre-record, " << at << " ms";
    const QV_FSH &first = event.front();
    EXPECT_NEAR(first.gsensor_z(), 1.0, 0.05) << "at rest before the impact";
    EXPECT_NEAR(first.gsensor_x(), 0.0, 0.05) << "at rest before the impact";
    // The manual recording has seen no bump.
    ASSERT_FALSE(front_[in("Camcorder")[0].path].empty());
    EXPECT_LT(peak(in("Camcorder")[0]).first, 0.2);
    EXPECT_NE(out_.find("impact while driving"), std::string::npos) << out_;
    const auto missing = expect_frames_summary();
    for (const auto &by : missing)
        EXPECT_EQ(by.at("parked"), 0) << "never parked";
    EXPECT_NE(out_.find("manual recording"), std::string::npos) << out_;
}

TEST_P(DriveProgram, ParkingWithACarPassingThenDrivingAgain)
{
    drive("drive-parking");
    ASSERT_EQ(status_, 0) << out_;
    ASSERT_NE(out_.find("2041 parking"), std::string::npos) << out_;
    ASSERT_NE(out_.find("2042 driving"), std::string::npos) << out_;
    ASSERT_NE(out_.find("2012 recorder closed"), std::string::npos) << out_;
    for (const File &f : files_)
        expect_recording(f, audio());
    // The car passing the rear camera is a motion event of both cameras.
    ASSERT_EQ(in("Motion").size(), 1u) << out_;
    EXPECT_TRUE(in("Event").empty() && in("Camcorder").empty()) << out_;
    // Driving again: a continuous file after the motion file.
    const std::vector<File> normal = in("Normal");
    ASSERT_FALSE(normal.empty()) << out_;
    EXPECT_GT(normal.back().name, in("Motion")[0].name) << out_;
    EXPECT_NE(out_.find("motion while parked"), std::string::npos) << out_;
    const auto missing = expect_frames_summary();
    for (const auto &by : missing)
        EXPECT_GT(by.at("parked"), 0) << "parked before and after the motion file";
}

// The summary's value after `label` (a number), or -1.
double number_after(const std::string &out, const std::string &label)
{
    const size_t at = out.find(label);
    if (at == std::string::npos)
        return -1;
    return strtod(out.c_str() + at + label.size(), nullptr);
}

TEST_P(DriveProgram, TheWholeSystemGpsLaneSoundPlaybackAndTheContactSheet)
{
    drive("drive-full");
    ASSERT_EQ(status_, 0) << out_;
    ASSERT_NE(out_.find("2012 recorder closed"), std::string::npos) << out_;
    for (const File &f : files_)
        expect_recording(f, audio());
    ASSERT_EQ(in("Event").size(), 1u) << out_;

    // The track: a point a second with a fix, the route's two speeds within
    // 1 km/h, the tunnel's gap of about ten seconds.
    std::map<int, int> speeds;
    size_t points = 0;
    long long first = 0, last = 0;
    std::vector<long long> seconds;
    for (const auto &[path, v] : front_)
        for (const QV_FSH &h : v)
            if (h.gps_utc_time() != 0 && h.gps_latitude() != 0) {
                speeds[(int)std::lround(h.gps_speed())]++;
                seconds.push_back(h.gps_utc_time());
            }
    std::sort(seconds.begin(), seconds.end());
    seconds.erase(std::unique(seconds.begin(), seconds.end()), seconds.end());
    points = seconds.size();
    ASSERT_GT(points, 20u) << out_;
    first = seconds.front();
    last = seconds.back();
    long long gap = 0;
    for (size_t i = 1; i < seconds.size(); i++)
        gap = std::max(gap, seconds[i] - seconds[i - 1]);
    EXPECT_GE(gap, 4) << "the tunnel";
    EXPECT_LE(gap, 14) << "the tunnel";
    bool fast = false, slow = false;
    for (const auto &[kmh, n] : speeds) {
        fast |= std::abs(kmh - 90) <= 1;
        slow |= std::abs(kmh - 50) <= 1;
        EXPECT_TRUE(std::abs(kmh - 90) <= 1 || std::abs(kmh - 50) <= 1 || n < 40) << kmh << " km/h";
    }
    EXPECT_TRUE(fast && slow) << out_;
    // The clock the fix set keeps UTC: the board's clock starts on UTC.
    EXPECT_GT(last, first);
    EXPECT_EQ(number_after(out_, "== GPS track (the front camera's frame headers)\n  "), (double)points) << out_;

    // One lane alert, its beep on the speaker.
    EXPECT_EQ(number_after(out_, "lane alerts (notice 7012): "), 1) << out_;
    EXPECT_GT(number_after(out_, "  speaker ("), 44) << out_;
    // The playback pushed frames to the decoder.
    EXPECT_GT(number_after(out_, "== playback: "), 30) << out_;
    // The contact sheet: a PNG under drive/ with the LCD's pictures and a
    // frame of each recording.
    const std::string sheet = dir_ + "/drive/contact-sheet.png";
    ASSERT_TRUE(fs::exists(sheet)) << out_;
    FILE *f = fopen(sheet.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char sig[8] = {};
    EXPECT_EQ(fread(sig, 1, 8, f), 8u);
    fclose(f);
    EXPECT_EQ(memcmp(sig, "\x89PNG\r\n\x1a\n", 8), 0);
    EXPECT_GE(number_after(out_, "== contact sheet: "), (double)(files_.size() + 3)) << out_;
}

INSTANTIATE_TEST_SUITE_P(Editions, DriveProgram, ::testing::Values("varlo260", "qlt580"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace
