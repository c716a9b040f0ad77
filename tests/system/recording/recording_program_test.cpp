// mobrec_app recording on the simulated board, driven over its bus by this
// test (QLT580: its hand-shake and its control loop's own ready; Varlo260:
// the partner's drive start and its confirmation), both editions:
// continuous files of about a minute rotating at a GOP end without losing a
// frame of either camera, an event ({600, 601}, then {600, 602} with size 1)
// recorded into "Motion" from its pre-record with the continuous file cut
// before it and a new continuous file after it, and a power-off during an
// event that leaves every file closed with its index; after an event, with
// either camera's entry of an instant first in the queue, both cameras run
// without a gap from the cut continuous file through the event file into the
// new continuous file, whose rear stream starts with its front's first
// instant.  Files are read
// through their index (the frame headers' sequence numbers show a repeated
// or a lost frame), counted by ffprobe and decoded by ffmpeg.
#include <sys/time.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <tuple>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "avi_chunks.h"
#include "avi_test_util.h"
#include "board_system_test.h"
#include "partner.h"
#include "recorder_system_test.h"

namespace fs = std::filesystem;
using avichunks::Chunk;
using avichunks::data_headers;
using avichunks::read_chunks;
using avichunks::stamp;
using recordertest::Edition;
using recordertest::exit_code;
using recordertest::kEditions;
using recordertest::RecorderSystemTest;
using board::testing::Program;
using board::testing::wait_until;

namespace {


struct Recording {
    std::string path;               // host path
    std::vector<Chunk> chunks;
    std::vector<QV_FSH> front, rear;
    long header_frames = -1, header_rear_frames = -1;
};

const Edition &kQlt580 = kEditions[1];
const Edition &kVarlo260 = kEditions[0];


class RecordingProgram : public RecorderSystemTest {
protected:
    void SetUp() override
    {
        RecorderSystemTest::SetUp();
        if (IsSkipped())
            return;
    }

    // Starts the recorder driving at 30 frames per second on both cameras,
    // up to the record manager's ready notice: the QLT580 edition through
    // its hand-shake (its control loop asks for the ready itself), the
    // Varlo260 edition through the partner's drive start, confirmed.
    Program &start_recording(const Edition &ed)
    {
        Program &p = board().start({ed.program});
        if (ed.qlt580()) {
            auto first = bus_.receive(MSG_TYPE_UI, 20000);
            EXPECT_TRUE(first && first->msg_id == MSG_UI_RUN_MOBREC);
        } else {
            EXPECT_TRUE(wait_notice(MSG_UI_RECORDER_INITIALIZE, 20000)) << p.out();
        }
        for (int id : {MSG_SET_FCAM_DFRAME, MSG_SET_FCAM_PFRAME, MSG_SET_RCAM_DFRAME, MSG_SET_RCAM_PFRAME})
            EXPECT_TRUE(bus_.send(MSG_TYPE_SYSTEM, id, 30));
        if (ed.qlt580()) {
            EXPECT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_UI_SET_ACC, 1));
            EXPECT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_UI_RUN_MOBREC));
        } else {
            EXPECT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_UI_DRV_START, 1));
        }
        EXPECT_TRUE(wait_notice(MSG_UI_REC_READY, 30000)) << p.out();
        EXPECT_TRUE(wait_notice(MSG_UI_SWITCH_NOR_CFM, 5000)) << p.out();
        if (!ed.qlt580()) {
            EXPECT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_UI_SWITCH_NOR_CFM));   // lowers the pause
        }
        return p;
    }

    // Waits for a notice, keeping the others it passes.
    bool wait_notice(int id, int timeout_ms)
    {
        for (int waited = 0; waited < timeout_ms; waited += 100) {
            while (auto m = bus_.receive(MSG_TYPE_UI, 0)) {
                seen_.push_back(m->msg_id);
                if (m->msg_id == id)
                    return true;
            }
            usleep(100 * 1000);
        }
        return false;
    }

    void power_off(Program &p)
    {
        ASSERT_TRUE(bus_.send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
        ASSERT_EQ(exit_code(p.wait_exit(40)), 0) << p.out();
    }

    std::vector<std::string> files(const char *folder)
    {
        std::vector<std::string> v;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(board().root().host(std::string("/mnt/SD0/") + folder), ec))
            v.push_back(e.path().string());
        std::sort(v.begin(), v.end());
        return v;
    }

    Recording read(const std::string &host)
    {
        Recording r;
        r.path = host;
        r.chunks = read_chunks(host);
        r.front = data_headers(r.chunks, 0);
        r.rear = data_headers(r.chunks, 1);
        const std::string board_path = host.substr(board().root().dir().size());
        if (avi2_t *a = KEVO_AVI_open_input_file(board_path.c_str(), 1, 0)) {
            r.header_frames = KEVO_AVI_video_frames(a);
            r.header_rear_frames = a->ch2_video_frames;
            KEVO_AVI_close(a);
        }
        return r;
    }

    // Records until the first continuous file has ended at its minute and
    // the second is being written, powers off, and reads both back whole.
    void first_two_files(Program &p, Recording *a, Recording *b)
    {
        // the first file ends at the first GOP end a minute after its start
        ASSERT_TRUE(wait_until([&] {
            for (const auto &f : files("Normal"))
                if (fs::path(f).filename().string().find('-') != std::string::npos)
                    return true;
            return false;
        }, 75.0, 200)) << p.out();
        ASSERT_TRUE(wait_until([&] { return files("Normal").size() == 2; }, 5.0)) << p.out();
        sleep(2);
        power_off(p);

        std::vector<std::string> names = files("Normal");
        ASSERT_EQ(names.size(), 2u);
        *a = read(names[0]);
        *b = read(names[1]);
        expect_whole(*a);
        expect_whole(*b);
    }

    // A finished recording: closed with its index, starting on key frames,
    // its counts as its header gives them and as ffprobe reads them.
    void expect_whole(const Recording &r)
    {
        SCOPED_TRACE(r.path);
        const std::string name = fs::path(r.path).filename().string();
        EXPECT_EQ(name.find('T'), std::string::npos) << "handed over finished";
        ASSERT_FALSE(r.chunks.empty()) << "closed with its index";
        ASSERT_FALSE(r.front.empty());
        // a continuous file starts with the front camera (an event file
        // takes the rear camera's I-frame as it comes)
        if (name.find("_N.avi") != std::string::npos) {
            EXPECT_EQ(r.chunks[0].tag, "00dc");
        }
        for (const char *tag : {"00dc", "01dc"}) {
            auto first = std::find_if(r.chunks.begin(), r.chunks.end(), [&](const Chunk &c) { return c.tag == tag; });
            if (first != r.chunks.end()) {
                EXPECT_EQ(first->flags & AVI_KEY_FRAME, (uint32_t)AVI_KEY_FRAME) << tag;
            }
        }
        EXPECT_EQ(r.front.front().vop_type(), (uint32_t)H264_FRAME_I);
        if (!r.rear.empty()) {
            EXPECT_EQ(r.rear.front().vop_type(), (uint32_t)H264_FRAME_I);
        }
        EXPECT_EQ(r.header_frames, (long)avichunks::count_tag(r.chunks, "00dc"));
        EXPECT_EQ(r.header_frames, (long)r.front.size());
        EXPECT_EQ(r.header_rear_frames, (long)avichunks::count_tag(r.chunks, "01dc"));
        avitest::RunResult probe = avitest::run({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0",
                                                 "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0",
                                                 r.path});
        ASSERT_EQ(probe.status, 0) << probe.err;
        EXPECT_EQ(std::stol(probe.out), r.header_frames);
        expect_decodes_cleanly(r.path);
    }

    // ffmpeg decodes every video frame and audio block without a complaint
    // (a capture that kept real time on a loaded machine may declare a rate
    // just above ffmpeg's guess: decode_faults tells that apart).
    static void expect_decodes_cleanly(const std::string &path)
    {
        EXPECT_EQ(avitest::decode_faults(path), "") << "ffmpeg -v error";
    }

    // Frames follow each other: the encoder's sequence numbers without a gap
    // or a repeat, the capture times forward (within the writers' clock rule).
    static void expect_continuous(const std::vector<QV_FSH> &v, const char *what)
    {
        for (size_t i = 1; i < v.size(); i++) {
            ASSERT_EQ((v[i - 1].ch_seq() + 1) & 0xFF, v[i].ch_seq()) << what << " at " << i;
            ASSERT_GT(stamp(v[i]), stamp(v[i - 1])) << what << " at " << i;
            ASSERT_LE(stamp(v[i]) - stamp(v[i - 1]), 2000) << what << " at " << i;
        }
    }

    std::vector<int> seen_;
};

class RecordingEditions : public RecordingProgram, public ::testing::WithParamInterface<Edition> {};

TEST_P(RecordingEditions, ContinuousFilesOfAMinuteFollowEachOtherWithoutALostFrame)
{
    Program &p = start_recording(GetParam());
    Recording a, b;
    ASSERT_NO_FATAL_FAILURE(first_two_files(p, &a, &b));
    const int64_t length = stamp(a.front.back()) - stamp(a.front.front());
    EXPECT_GE(length, 59000);
    EXPECT_LE(length, 62000);
    EXPECT_EQ(a.front.back().fld_cnt(), a.front.back().fps() - 1) << "the first file ends with a GOP's last frame";
    expect_continuous(a.front, "first file");
    expect_continuous(b.front, "second file");
    expect_continuous(a.rear, "first file, rear camera");
    expect_continuous(b.rear, "second file, rear camera");
    std::vector<QV_FSH> across = {a.front.back(), b.front.front()};
    expect_continuous(across, "across the rotation");
    // the rear camera's GOPs are not aligned with the front's: the first
    // file takes the rear frames up to the rear's next I-frame, with which
    // the second file's rear stream begins
    ASSERT_FALSE(a.rear.empty());
    ASSERT_FALSE(b.rear.empty());
    std::vector<QV_FSH> rear_across = {a.rear.back(), b.rear.front()};
    expect_continuous(rear_across, "rear camera across the rotation");
    EXPECT_TRUE(wait_notice(MSG_UI_REC_NOREND, 2000)) << "the file manager took the first file over";
}

TEST_P(RecordingEditions, AnEventIsRecordedFromItsPreRecordAndCutsTheContinuousFile)
{
    Program &p = start_recording(GetParam());
    sleep(12);   // past the pre-record's time since the mode started
    struct timeval now;
    gettimeofday(&now, nullptr);
    const double trigger = (double)now.tv_sec + now.tv_usec / 1e6;
    ASSERT_TRUE(bus_.send(MSG_TYPE_RECORD, MSG_RECORD_EVENT_START));
    sleep(3);
    ASSERT_TRUE(bus_.send(MSG_TYPE_RECORD, MSG_RECORD_EVENT_STOP, 0, 1));
    ASSERT_TRUE(wait_notice(MSG_UI_REC_MOTEND, 15000)) << p.out();
    sleep(3);
    power_off(p);

    EXPECT_NE(p.out().find("open_avi1_event_file:"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find(" : Known Event Type\n"), std::string::npos);
    std::vector<std::string> motion = files("Motion");
    ASSERT_EQ(motion.size(), 1u);
    EXPECT_EQ(motion[0].substr(motion[0].size() - 6), "_M.avi");
    Recording ev = read(motion[0]);
    expect_whole(ev);
    expect_continuous(ev.front, "event file");
    expect_continuous(ev.rear, "event file, rear camera");
    // the pre-record reaches back about 6 s and starts at the next I-frame
    const double from = (double)stamp(ev.front.front()) / 1000.0 - trigger;
    const double to = (double)stamp(ev.front.back()) / 1000.0 - trigger;
    EXPECT_GE(from, -7.5) << "about 6 s of pre-record";
    EXPECT_LE(from, -4.0);
    EXPECT_GE(to, 2.0) << "to about 3 s after the trigger";
    EXPECT_LE(to, 5.0);

    std::vector<std::string> normal = files("Normal");
    ASSERT_EQ(normal.size(), 2u);
    Recording before = read(normal[0]), after = read(normal[1]);
    expect_whole(before);
    expect_whole(after);
    // cut at the last front frame before the event file's first
    EXPECT_LT(stamp(before.front.back()), stamp(ev.front.front()));
    EXPECT_LE(stamp(ev.front.front()) - stamp(before.front.back()), 100);
    // the new continuous file starts after the event began (a second before
    // its stop)
    EXPECT_GT(stamp(after.front.front()), stamp(ev.front.front()));
}

TEST_P(RecordingEditions, APowerOffDuringAnEventClosesEveryFileWithItsIndex)
{
    Program &p = start_recording(GetParam());
    sleep(9);
    ASSERT_TRUE(bus_.send(MSG_TYPE_RECORD, MSG_RECORD_EVENT_START));
    ASSERT_TRUE(wait_notice(MSG_UI_REC_MOT, 10000)) << p.out();
    sleep(2);
    power_off(p);
    std::vector<std::string> all = files("Normal"), motion = files("Motion");
    ASSERT_EQ(motion.size(), 1u);
    all.insert(all.end(), motion.begin(), motion.end());
    for (const auto &f : all) {
        Recording r = read(f);
        expect_whole(r);
        expect_continuous(r.front, "front camera");
        expect_continuous(r.rear, "rear camera");
    }
}

namespace {

// The board's wall time of a frame header, as "YYYY-MM-DD HH:MM:SS" (UTC,
// the board run's zone).
std::string date_of(const QV_FSH &h)
{
    time_t t = (time_t)h.time();
    struct tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The name a recording of that start gets: "YYYYMMDD-HHhMMmSSs".
std::string name_of_start(const QV_FSH &h)
{
    time_t t = (time_t)h.time();
    struct tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d-%Hh%Mm%Ss", &tm);
    return buf;
}

// A file's name is the board's time when it was opened: within a second of
// its first frame (a rotation opens the file at the end of the GOP before,
// a frame period ahead of its first frame, which may lie across a second).
void expect_named_by_first_frame(const Recording &r)
{
    const std::string name = fs::path(r.path).filename().string();
    bool near = false;
    for (int d : {-1, 0, 1}) {
        QV_FSH h = r.front.front();
        h.set_time(h.time() + d);
        near = near || name.rfind(name_of_start(h), 0) == 0;
    }
    EXPECT_TRUE(near) << name << " for a first frame at " << date_of(r.front.front());
}

}  // namespace

TEST_P(RecordingEditions, NamesAndFrameHeadersFollowTheBoardClockAcrossMidnightAndNewYear)
{
    board().set_scenario("0 clock 2026-12-31 23:59:50\n");
    Program &p = start_recording(GetParam());
    Recording a, b;
    ASSERT_NO_FATAL_FAILURE(first_two_files(p, &a, &b));
    // The first file starts in the old year and runs across midnight into
    // the new one; the second starts in the new year.
    EXPECT_EQ(fs::path(a.path).filename().string().substr(0, 12), "20261231-23h") << a.path;
    EXPECT_EQ(fs::path(b.path).filename().string().substr(0, 12), "20270101-00h") << b.path;
    expect_named_by_first_frame(a);
    expect_named_by_first_frame(b);
    EXPECT_EQ(date_of(a.front.front()).substr(0, 16), "2026-12-31 23:59");
    EXPECT_EQ(date_of(a.front.back()).substr(0, 15), "2027-01-01 00:0");
    EXPECT_EQ(date_of(b.front.front()).substr(0, 15), "2027-01-01 00:0");
    expect_continuous(a.front, "first file");
    expect_continuous(a.rear, "first file, rear camera");
    expect_continuous(b.front, "second file");
    std::vector<QV_FSH> across = {a.front.back(), b.front.front()};
    expect_continuous(across, "across the rotation");
    // Midnight passes between two frames a frame period apart.
    size_t k = 1;
    while (k < a.front.size() && date_of(a.front[k]).substr(0, 4) == "2026")
        k++;
    ASSERT_LT(k, a.front.size());
    EXPECT_EQ(date_of(a.front[k - 1]), "2026-12-31 23:59:59");
    EXPECT_EQ(date_of(a.front[k]), "2027-01-01 00:00:00");
    EXPECT_LE(stamp(a.front[k]) - stamp(a.front[k - 1]), 100);
}

// A clock set back an hour while recording: the file goes on to the front
// camera's next I-frame (the frames from the set to it are in it, stamped
// on the new clock), which starts a new file named an hour earlier; no
// frame of either camera is lost, nothing is overwritten, both decode.
TEST_P(RecordingEditions, AClockSetBackAnHourStartsAFileAtTheNextIFrameWithoutALostFrame)
{
    board().set_scenario("0 clock 2027-01-01 10:00:00\n20 clock step=-3600\n");
    Program &p = start_recording(GetParam());
    ASSERT_TRUE(wait_until([&] { return files("Normal").size() == 2; }, 40.0, 200)) << p.out();
    sleep(5);
    power_off(p);

    EXPECT_NE(p.out().find("System time has been changed!"), std::string::npos) << p.out();
    std::vector<std::string> names = files("Normal");
    ASSERT_EQ(names.size(), 2u);
    // sorted by name: the new file's name is an hour earlier
    Recording later = read(names[0]), before = read(names[1]);
    EXPECT_EQ(fs::path(before.path).filename().string().substr(0, 12), "20270101-10h") << before.path;
    EXPECT_EQ(fs::path(later.path).filename().string().substr(0, 12), "20270101-09h") << later.path;
    expect_whole(before);
    expect_whole(later);
    expect_named_by_first_frame(before);
    expect_named_by_first_frame(later);
    EXPECT_EQ(date_of(before.front.front()).substr(0, 16), "2027-01-01 10:00");
    EXPECT_EQ(date_of(later.front.front()).substr(0, 16), "2027-01-01 09:00");
    EXPECT_EQ(later.front.front().vop_type(), (uint32_t)H264_FRAME_I);

    // One camera's frames across both files: the encoder's sequence numbers
    // without a gap or a repeat, and the capture times forward a frame
    // period at a time except once, an hour back, at the set.
    auto expect_across_the_set = [](const std::vector<QV_FSH> &a, const std::vector<QV_FSH> &b, const char *what) {
        std::vector<QV_FSH> v = a;
        v.insert(v.end(), b.begin(), b.end());
        int back = 0;
        for (size_t i = 1; i < v.size(); i++) {
            ASSERT_EQ((v[i - 1].ch_seq() + 1) & 0xFF, v[i].ch_seq()) << what << " at " << i << " of " << v.size();
            const int64_t d = stamp(v[i]) - stamp(v[i - 1]);
            if (d < -1000) {
                back++;
                EXPECT_NEAR((double)d, -3600000.0, 2000.0) << what << " at " << i;
            } else {
                ASSERT_GT(d, 0) << what << " at " << i;
                ASSERT_LE(d, 2000) << what << " at " << i;
            }
        }
        EXPECT_EQ(back, 1) << what << ": the set, once";
    };
    expect_across_the_set(before.front, later.front, "front camera");
    ASSERT_FALSE(before.rear.empty());
    ASSERT_FALSE(later.rear.empty());
    expect_across_the_set(before.rear, later.rear, "rear camera");
    // the old file keeps the frames after the set up to the next I-frame:
    // less than a GOP, stamped on the new clock
    size_t k = 0;
    while (k < before.front.size() && date_of(before.front[k]).substr(0, 13) == "2027-01-01 10")
        k++;
    const size_t after_set = before.front.size() - k;
    RecordProperty("front_frames_after_the_set_in_the_old_file", (int)after_set);
    EXPECT_LT(after_set, (size_t)before.front.back().fps()) << "at most the rest of the GOP the set fell in";
    // the old file ends at the set: about 20 s of video, declared at the
    // rate it was captured at (its duration goes on across the set)
    EXPECT_GE(before.front.size(), 12u * 30u);
    const std::string board_path = before.path.substr(board().root().dir().size());
    avi2_t *a = KEVO_AVI_open_input_file(board_path.c_str(), 1, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_NEAR(KEVO_AVI_video_frame_rate(a), 30.0, 1.5);
    KEVO_AVI_close(a);
}

INSTANTIATE_TEST_SUITE_P(Editions, RecordingEditions, ::testing::Values(kQlt580, kVarlo260),
                         [](const ::testing::TestParamInfo<Edition> &i) { return std::string(i.param.name); });

// The order of the two cameras' entries of one instant in the encoder's
// queue (the simulated encoder's `vpu order=` switch).
struct Order {
    const char *name;
    const char *scenario;
    int first;   // the camera whose entry comes first
};
const Order kRearFirst = {"RearFirst", "0 vpu order=rear-first\n", 1};
const Order kFrontFirst = {"FrontFirst", "0 vpu order=front-first\n", 0};

void PrintTo(const Order &o, std::ostream *os) { *os << o.name; }

class HandoverTest : public RecordingProgram, public ::testing::WithParamInterface<std::tuple<Edition, Order>> {
protected:
    // One camera's frames of several files, each once, in capture order.
    static std::vector<QV_FSH> joined(std::initializer_list<const std::vector<QV_FSH> *> files)
    {
        std::map<std::pair<int64_t, uint32_t>, QV_FSH> by;
        for (const auto *v : files)
            for (const QV_FSH &h : *v)
                by.emplace(std::make_pair(stamp(h), h.ch_seq()), h);
        std::vector<QV_FSH> out;
        for (auto &[k, h] : by)
            out.push_back(h);
        return out;
    }

    // Of the instants a file holds both cameras' frames of, the share whose
    // entry of camera `first` comes first in the file (which keeps the
    // queue's order).
    static double share_first(const std::vector<Chunk> &chunks, int first)
    {
        std::map<int64_t, int> seen;   // instant -> the camera met first
        int both = 0, in_order = 0;
        for (const Chunk &c : chunks) {
            if (c.tag.substr(2) != "tx" || c.payload.size() != QV_FSH_SIZE)
                continue;
            QV_FSH h;
            memcpy(h.raw, c.payload.data(), QV_FSH_SIZE);
            // the instant: the capture time to the nearest frame period
            auto [it, fresh] = seen.emplace(std::llround((double)stamp(h) * h.fps() / 1000.0), (int)h.v_ch_id_l());
            if (!fresh && it->second != (int)h.v_ch_id_l()) {
                both++;
                in_order += it->second == first;
            }
        }
        return both ? (double)in_order / both : 0.0;
    }
};

// After an event (a manual recording through the event manager, ended by
// the event file's length) the new continuous file takes over from the
// event file without a lost frame of either camera, and its rear stream
// starts with the rear I-frame of its front's first instant (the cameras'
// GOPs meet), whichever camera's entry comes first in the queue.
TEST_P(HandoverTest, BothCamerasRunWithoutAGapFromTheEventFileIntoTheNewContinuousFile)
{
    const Edition &ed = std::get<0>(GetParam());
    const Order &order = std::get<1>(GetParam());
    board().set_scenario(order.scenario);
    Program &p = start_recording(ed);
    sleep(8);   // past the pre-record's time since the mode started
    ASSERT_TRUE(bus_.send(MSG_TYPE_EVENT, MSG_EVENT_MANUAL));
    ASSERT_TRUE(wait_notice(MSG_UI_REC_EVT, 15000)) << p.out();
    ASSERT_TRUE(wait_notice(MSG_UI_REC_EVTEND, 60000)) << p.out();
    sleep(3);
    power_off(p);

    std::vector<std::string> normal = files("Normal"), manual = files("Camcorder");
    ASSERT_EQ(normal.size(), 2u);
    ASSERT_EQ(manual.size(), 1u);
    Recording before = read(normal[0]), ev = read(manual[0]), after = read(normal[1]);
    for (const Recording *r : {&before, &ev, &after}) {
        expect_whole(*r);
        ASSERT_FALSE(r->rear.empty()) << r->path;
    }
    // the scenario's order took effect: most instants come in it (the
    // simulated encoder's second camera waits for the first at most three
    // frame periods, which a loaded machine exceeds at times: 0.75 seen)
    EXPECT_GE(share_first(ev.chunks, order.first), 0.65) << "the queue's order of one instant's entries";

    // both cameras: the event file and the new continuous file overlap, and
    // their frames together run without a gap
    const std::vector<QV_FSH> front = joined({&ev.front, &after.front});
    const std::vector<QV_FSH> rear = joined({&ev.rear, &after.rear});
    expect_continuous(front, "front camera, event file and after");
    expect_continuous(rear, "rear camera, event file and after");
    // and the continuous file cut at the event file's first frame hands over
    // to it without a gap of the front camera
    expect_continuous(joined({&before.front, &ev.front}), "front camera, before and event file");
    EXPECT_LE(stamp(after.front.front()), stamp(ev.front.back())) << "the files overlap";
    EXPECT_LE(stamp(after.rear.front()), stamp(ev.rear.back())) << "the files overlap";

    // the new file's rear starts with the first rear I-frame less than a
    // frame period before its front's first frame or after it: the rear
    // I-frame of that instant whenever the queue held one (the cameras'
    // GOPs meet; the event file shows that frame)
    const QV_FSH &f0 = after.front.front();
    const int64_t period = 1000 / (int64_t)f0.fps();
    auto key = std::find_if(rear.begin(), rear.end(), [&](const QV_FSH &h) {
        return h.vop_type() == H264_FRAME_I && stamp(h) > stamp(f0) - period;
    });
    ASSERT_NE(key, rear.end());
    EXPECT_EQ(stamp(after.rear.front()), stamp(*key));
    EXPECT_EQ(after.rear.front().ch_seq(), key->ch_seq());
    if (std::llabs(stamp(*key) - stamp(f0)) < period) {
        const std::string board_path = after.path.substr(board().root().dir().size());
        avi2_t *a = KEVO_AVI_open_input_file(board_path.c_str(), 1, 0);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->ch2_video_start, 0) << "the rear stream starts with the front's";
        KEVO_AVI_close(a);
    } else {
        printf("the cameras' GOPs did not meet: the rear starts %lld ms after the front\n",
               (long long)(stamp(*key) - stamp(f0)));
    }
}

INSTANTIATE_TEST_SUITE_P(EditionsAndOrders, HandoverTest,
                         ::testing::Combine(::testing::Values(kQlt580, kVarlo260),
                                            ::testing::Values(kRearFirst, kFrontFirst)),
                         [](const ::testing::TestParamInfo<std::tuple<Edition, Order>> &i) {
                             return std::string(std::get<0>(i.param).name) + std::get<1>(i.param).name;
                         });

}  // namespace
