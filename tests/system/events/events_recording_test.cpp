// Events recorded by the whole recorder on the simulated board, driven by
// the partner's session, in both editions: an impact while driving gives one
// event file into "Event" with the notices 2063 then 2064 and the impact's
// G-sensor values in its frame headers; an impact while parked gives a
// parking file; the short key {200, 2028} gives a manual recording; after a
// record stop {200, 2005} and a restart {200, 2007} impacts are dropped until
// the partner's {200, 2042}, and the next one gives its file.  Every file
// decodes cleanly with ffmpeg.
#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "avi_chunks.h"
#include "avi_test_util.h"
#include "board_system_test.h"
#include "partner.h"
#include "recorder_system_test.h"
#include "sim.h"

namespace fs = std::filesystem;
using avichunks::stamp;
using board::testing::Program;
using board::testing::wait_until;

using recordertest::Edition;
using recordertest::kEditions;
using recordertest::kGroups;
using recordertest::RecorderSystemTest;

namespace {

// Impacts on the y axis every 2 s over [from, to] of board time.  The
// G-sensor holds off for the post-event time plus 5 s after a trigger, and
// the window is shorter than the 30 s an event file lasts, so at most one
// of them starts an event.
struct Impacts {
    double from, to;
    std::vector<double> times() const
    {
        std::vector<double> v;
        for (double t = from; t <= to + 1e-9; t += 2)
            v.push_back(t);
        return v;
    }
    std::string scenario() const
    {
        std::string s;
        for (double t : times())
            s += std::to_string(t) + " impact g=2.5 axis=y dur=0.4 hz=6\n";
        return s;
    }
};

class EventRecording : public RecorderSystemTest, public ::testing::WithParamInterface<Edition> {
protected:
    void SetUp() override
    {
        RecorderSystemTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        log_path_ = board().dir() + "/partner.log";
        log_ = fopen(log_path_.c_str(), "w");
        ASSERT_NE(log_, nullptr);
        // wall-clock seconds at board time 0 (frame headers carry wall time)
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        wall0_ = (double)tv.tv_sec + tv.tv_usec / 1e6 - board::sim::now_s();
    }
    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "partner:\n%s\n", partner_log().c_str());
        session_.reset();   // it writes to log_
        if (log_)
            fclose(log_);
        RecorderSystemTest::TearDown();
    }

    // Starts the recorder with the partner (motion detection off, so that
    // only the events under test are recorded) and waits until the partner's
    // confirmation has lowered the record pause.
    Program &start(bool park)
    {
        Program &p = board().start({GetParam().program});
        session_ = std::make_unique<partner::Session>(bus_, GetParam().edition, log_);
        partner::StartOptions o;
        o.park = park;
        o.motion = 0;
        EXPECT_TRUE(session_->start(o));
        EXPECT_TRUE(session_->wait_for(MSG_UI_REC_READY, 40000)) << p.out();
        if (park && GetParam().edition == partner::Edition::qlt580) {
            // The QLT580 control loop's own ready at its start is a driving
            // one, which differs from the ignition: the partner starts parking.
            EXPECT_TRUE(session_->wait_for(MSG_UI_ACC_NOTEQUAL, 5000)) << p.out();
            EXPECT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_PARK_START, 1));
            EXPECT_TRUE(session_->wait_for(MSG_UI_REC_READY, 40000)) << p.out();
        }
        EXPECT_TRUE(session_->wait_for(park ? MSG_UI_SWITCH_PARK_CFM : MSG_UI_SWITCH_NOR_CFM, 5000)) << p.out();
        const char *confirmed = park ? "Parking : MSG_UI_SWITCH_PARK_CFM..." : "Driving : MSG_UI_SWITCH_NOR_CFM...";
        EXPECT_TRUE(p.wait_for_line(confirmed, 20)) << p.out();
        return p;
    }

    std::string partner_log() const
    {
        std::ifstream in(log_path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The notices in the order the partner received them.
    std::vector<int> notices() const
    {
        std::vector<int> v;
        std::istringstream in(partner_log());
        std::string line;
        while (std::getline(in, line)) {
            int id;
            if (sscanf(line.c_str(), "notice %d", &id) == 1)
                v.push_back(id);
        }
        return v;
    }
    // The event notices (file start and end of event, motion and manual
    // recordings), in order.
    std::vector<int> event_notices() const
    {
        std::vector<int> v;
        for (int id : notices())
            if (id == MSG_UI_REC_EVT || id == MSG_UI_REC_EVTEND || id == MSG_UI_REC_MOT || id == MSG_UI_REC_MOTEND)
                v.push_back(id);
        return v;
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
    // Recordings of every group but the continuous one.
    std::vector<std::string> event_files()
    {
        std::vector<std::string> v;
        for (const char *g : kGroups)
            if (std::string(g) != "Normal")
                for (const auto &f : files(g))
                    v.push_back(f);
        return v;
    }

    // Waits for the end notice of one event file, then a little longer to
    // see that no second file follows it.
    void wait_for_one_file(Program &p, double timeout_s)
    {
        ASSERT_TRUE(session_->wait_for(MSG_UI_REC_EVT, (int)(timeout_s * 1000))) << p.out();
        ASSERT_TRUE(session_->wait_for(MSG_UI_REC_EVTEND, (int)(timeout_s * 1000))) << p.out();
        sleep(3);
        EXPECT_EQ(event_notices(), (std::vector<int>{MSG_UI_REC_EVT, MSG_UI_REC_EVTEND})) << p.out();
    }

    // The one file of the test: in `folder`, named with `suffix`, finished,
    // with its index, decoding without an error.
    std::string the_file(const char *folder, const char *suffix)
    {
        std::vector<std::string> all = event_files();
        EXPECT_EQ(all.size(), 1u);
        std::vector<std::string> in = files(folder);
        if (in.size() != 1) {
            ADD_FAILURE() << "files in " << folder << ": " << in.size();
            return "";
        }
        const std::string name = fs::path(in[0]).filename().string();
        EXPECT_EQ(name.size(), std::string("20260101-00h00m00s_E.avi").size()) << name;
        EXPECT_EQ(name.substr(name.size() - 6), suffix) << name;
        EXPECT_EQ(name.find('T'), std::string::npos) << "finished: " << name;
        expect_clean(in[0]);
        // named after its first frame (the pre-record's first I-frame), not
        // after the event's trigger
        struct tm tm = {};
        EXPECT_EQ(sscanf(name.c_str(), "%4d%2d%2d-%2dh%2dm%2ds", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                         &tm.tm_min, &tm.tm_sec), 6) << name;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        const std::vector<avichunks::Chunk> chunks = avichunks::read_chunks(in[0]);
        std::vector<QV_FSH> front = avichunks::data_headers(chunks, 0), rear = avichunks::data_headers(chunks, 1);
        EXPECT_FALSE(front.empty());
        uint32_t first = front.empty() ? 0 : front.front().time();
        if (!rear.empty())
            first = std::min(first, rear.front().time());
        EXPECT_LE(std::llabs((long long)timegm(&tm) - (long long)first), 1) << name;
        return in[0];
    }

    // The file decodes without an error.
    static void expect_clean(const std::string &path) { EXPECT_EQ(avitest::decode_faults(path), "") << path; }

    // Board time of a frame header.
    double board_time(const QV_FSH &h) const { return (double)stamp(h) / 1000.0 - wall0_; }

    std::string log_path_;
    FILE *log_ = nullptr;
    double wall0_ = 0;
};

// A G-sensor record as handed to the capture device (x, y, z in g).
struct Gsample {
    double time;     // board time of the hand-over
    float v[3];
};
bool same(const float a[3], const float b[3]) { return memcmp(a, b, 3 * sizeof(float)) == 0; }

// The records the recorder handed to the front capture device, from the trace
// ("enable=1 length=12 data=<24 hex digits>").
std::vector<Gsample> handed_records(const std::vector<board::sim::TraceLine> &trace)
{
    std::vector<Gsample> v;
    for (const auto &l : trace) {
        if (l.node != "/dev/video0" || l.request.find("VIDIOC_USER_SET_GSENSOR") == std::string::npos)
            continue;
        const size_t at = l.argument.find("data=");
        if (at == std::string::npos || l.argument.size() < at + 5 + 24)
            continue;
        uint8_t raw[12];
        for (int i = 0; i < 12; i++)
            raw[i] = (uint8_t)std::stoi(l.argument.substr(at + 5 + 2 * (size_t)i, 2), nullptr, 16);
        Gsample g;
        g.time = l.time;
        memcpy(g.v, raw, sizeof raw);
        v.push_back(g);
    }
    return v;
}

// The front frames of a recording carry the sensor's values in g as the
// G-sensor thread handed them on (a sample every 50 ms): every header holds
// a record the recorder handed on; at rest that is (0, 0, 1 g); the bump of
// each impact the file covers (2.5 g on y, saturating at 2 g, swinging at
// 6 Hz) is in the headers of the frames that follow it.
void expect_impacts_in_headers(const std::vector<QV_FSH> &front, const std::vector<Gsample> &handed,
                               const Impacts &imp, const std::function<double(const QV_FSH &)> &board_time)
{
    ASSERT_FALSE(front.empty());
    ASSERT_FALSE(handed.empty());
    const float rest[3] = {0.0f, 0.0f, 1.0f};
    size_t resting = 0, foreign = 0;
    for (const QV_FSH &h : front) {
        const float g[3] = {h.gsensor_x(), h.gsensor_y(), h.gsensor_z()};
        resting += same(g, rest);
        bool known = false;
        for (const Gsample &s : handed)
            known = known || same(g, s.v);
        foreign += !known;
    }
    EXPECT_EQ(foreign, 0u) << "headers with a record the recorder never handed on";
    EXPECT_GT(resting, front.size() / 2) << "mostly at rest";

    const double first = board_time(front.front()), last = board_time(front.back());
    int bumps = 0;
    for (double t : imp.times()) {
        if (t < first || t + 1 > last)
            continue;
        // the bump as the recorder handed it on ...
        std::vector<const Gsample *> bump;
        for (const Gsample &s : handed)
            if (s.time >= t && s.time <= t + 0.45 && std::fabs(s.v[1]) >= 0.5f)
                bump.push_back(&s);
        if (bump.empty())
            continue;   // the sensor thread was late for this one
        for (const Gsample *s : bump) {
            EXPECT_NEAR(s->v[0], 0.0f, 1e-6f);
            EXPECT_NEAR(s->v[2], 1.0f, 1e-6f);
            EXPECT_LE(std::fabs(s->v[1]), 2.0f);
        }
        // ... is in the headers of the frames after the impact
        int found = 0;
        for (const QV_FSH &h : front) {
            const double bt = board_time(h);
            if (bt < t - 0.1 || bt > t + 1.5)
                continue;
            const float g[3] = {h.gsensor_x(), h.gsensor_y(), h.gsensor_z()};
            for (const Gsample *s : bump)
                found += same(g, s->v);
        }
        EXPECT_GT(found, 0) << "impact at " << t;
        bumps++;
    }
    EXPECT_GE(bumps, 3) << "the file covers several impacts";
}

TEST_P(EventRecording, AnImpactWhileDrivingGivesOneEventFileWithItsValues)
{
    const Impacts imp{12, 38};
    board().set_scenario(imp.scenario());
    Program &p = start(false);
    ASSERT_LT(board::sim::now_s(), imp.to - 2) << "ready before the last impact";
    wait_for_one_file(p, 60);
    const std::string f = the_file("Event", "_E.avi");
    ASSERT_FALSE(f.empty());
    std::vector<QV_FSH> front = avichunks::data_headers(avichunks::read_chunks(f), 0);
    expect_impacts_in_headers(front, handed_records(board().trace()), imp, [&](const QV_FSH &h) { return board_time(h); });
    size_t n = 0;
    for (size_t at = p.out().find("Gsensor Triggered"); at != std::string::npos;
         at = p.out().find("Gsensor Triggered", at + 1))
        n++;
    EXPECT_EQ(n, 1u) << "the later impacts fall into the hold-off";
}

TEST_P(EventRecording, AnImpactWhileParkedGivesAParkingFile)
{
    const Impacts imp{12, 38};
    board().set_scenario(imp.scenario());
    Program &p = start(true);
    ASSERT_LT(board::sim::now_s(), imp.to - 2) << "ready before the last impact";
    const size_t parked = notices().size();
    wait_for_one_file(p, 60);
    const std::string f = the_file("Parking", "_P.avi");
    ASSERT_FALSE(f.empty());
    std::vector<QV_FSH> front = avichunks::data_headers(avichunks::read_chunks(f), 0);
    expect_impacts_in_headers(front, handed_records(board().trace()), imp, [&](const QV_FSH &h) { return board_time(h); });
    const std::vector<int> all = notices();
    EXPECT_EQ(std::count(all.begin() + (long)parked, all.end(), MSG_UI_REC_NOR), 0)
        << "nothing records continuously while parked";
}

TEST_P(EventRecording, TheShortKeyGivesAManualRecording)
{
    Program &p = start(false);
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_SET_SHORTKEY, 1));
    ASSERT_TRUE(p.wait_for_line(">>RECORD_MODE_MANUAL ON", 10)) << p.out();
    wait_for_one_file(p, 60);
    const std::string f = the_file("Camcorder", "_C.avi");
    ASSERT_FALSE(f.empty());
    std::vector<QV_FSH> front = avichunks::data_headers(avichunks::read_chunks(f), 0);
    ASSERT_FALSE(front.empty());
    // the manual recording lasts the first camera's post-recording time (30 s)
    // after the key, with its pre-record before it
    const double length = (double)(stamp(front.back()) - stamp(front.front())) / 1000.0;
    EXPECT_GE(length, 29.0);
    EXPECT_LE(length, 36.0);
}

// A record stop and a restart raise the record pause; the restart's ready
// notice {2000, 2042} is left unanswered: the impacts during the restart and
// after its ready start nothing; the partner's {200, 2042} lowers the pause
// and the next impact gives its event file.
TEST_P(EventRecording, AfterAStopAndARestartImpactsWaitForTheDrivingConfirmation)
{
    const Impacts imp{14, 40};
    board().set_scenario(imp.scenario());
    Program &p = start(false);
    session_->set_answering(false);
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_REC_STOP));
    ASSERT_LT(board::sim::now_s(), imp.from - 0.5) << "the stop is sent before the first impact";
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_STOP_CFM, 30000)) << p.out();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_REC_RESTART, 0));
    ASSERT_TRUE(session_->wait_for(MSG_UI_REC_READY, 30000)) << p.out();
    ASSERT_TRUE(session_->wait_for(MSG_UI_SWITCH_NOR_CFM, 5000)) << p.out();
    // impacts during the restart and after its ready pass while the pause is
    // raised: two at least, one of them after the ready
    const double ready = board::sim::now_s();
    std::vector<double> after;
    for (double t : imp.times())
        if (t > ready)
            after.push_back(t);
    ASSERT_GE(after.size(), 4u) << "restarted at " << ready;
    const double dropped = std::max(after[0], imp.from + 2) + 0.6;
    ASSERT_TRUE(wait_until([&] { return board::sim::now_s() > dropped; }, 40));
    EXPECT_EQ(p.out().find("Gsensor Triggered"), std::string::npos) << p.out();
    EXPECT_EQ(p.out().find(">>MSG_EVENT_GSENSOR_ON"), std::string::npos);
    EXPECT_TRUE(event_notices().empty());
    EXPECT_TRUE(event_files().empty());

    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_SWITCH_NOR_CFM));
    wait_for_one_file(p, 60);
    const std::string f = the_file("Event", "_E.avi");
    ASSERT_FALSE(f.empty());
    // the file's event is one of the impacts after the confirmation
    std::vector<QV_FSH> front = avichunks::data_headers(avichunks::read_chunks(f), 0);
    ASSERT_FALSE(front.empty());
    EXPECT_GT(board_time(front.back()), dropped + 25);
}

}  // namespace

namespace {
INSTANTIATE_TEST_SUITE_P(Editions, EventRecording, ::testing::ValuesIn(kEditions),
                         [](const auto &info) { return std::string(info.param.name); });
}  // namespace
