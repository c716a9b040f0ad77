// The recorder's overlay line on the board, both editions: the partner makes
// the overlay segment as the front panel does and writes its fields; the
// line is burnt into the front camera's recording.  The strip region of
// every recorded frame is read back with ffmpeg and the text read off it
// with the recorder's own font; the region is compared with the strip drawn
// from that text; the line changes once a second.  A set of the board's
// clock (scenario lines: a step back, then a date) moves the line at once:
// every frame's line carries the time of the frame's own header.  The
// capture command {200, 2067} writes no file and is not answered.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "avi_chunks.h"
#include "avi_test_util.h"
#include "encoder_overlay.h"
#include "overlay_strip.h"
#include "recorder_system_test.h"

namespace fs = std::filesystem;
using board::testing::Program;
using recordertest::Edition;
using recordertest::exit_code;
using recordertest::kEditions;
using overlaystrip::kRows;
using overlaystrip::Reader;
using overlaystrip::strip_rows;

namespace {

// The partner's fields for these runs, and the text they give.
const std::vector<std::string> kFieldWords = {"gps=1", "model=3",      "country=1", "major=4",
                                              "minor=159", "voltage=13.7", "mic=0",     "channel=0"};
const char *const kFieldsText = " v3.14.159  ";
const char *const kTailText = " ---km/h 13.7V MIC OFF CH1";   // no GPS fix

std::string product(const Edition &ed)
{
    return ed.edition == partner::Edition::qlt580 ? "QUORVANE QLT580" : "Zentro Varlo260";
}

// "YYYYMMDD-HHhMMmSSs" as seconds since 1970 (UTC, as the board runs).
time_t parse_time(const std::string &t)
{
    struct tm tm{};
    if (sscanf(t.c_str(), "%4d%2d%2d-%2dh%2dm%2ds", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
               &tm.tm_sec) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return timegm(&tm);
}

class OverlayProgram : public recordertest::RecorderSystemTest, public ::testing::WithParamInterface<Edition> {
protected:
    // The segment made as the front panel makes it, the fields written by
    // the partner's overlay command, then the recorder started and driving.
    Program &start()
    {
        session_ = std::make_unique<partner::Session>(bus_, GetParam().edition, nullptr);
        std::vector<std::string> cmd = {"overlay", "--create"};
        cmd.insert(cmd.end(), kFieldWords.begin(), kFieldWords.end());
        std::string err;
        EXPECT_EQ(partner::run_command(*session_, cmd, &err), 0) << err;
        Program &p = board().start({GetParam().program});
        partner::StartOptions o;
        o.overlay = false;   // the segment is there, as a front panel left it
        o.motion = 0;
        o.fields = session_->overlay_fields();
        EXPECT_TRUE(session_->start(o));
        EXPECT_TRUE(session_->wait_for(MSG_UI_REC_READY, 40000)) << p.out();
        EXPECT_TRUE(session_->wait_for(MSG_UI_SWITCH_NOR_CFM, 5000)) << p.out();
        return p;
    }

    void power_off(Program &p)
    {
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
        ASSERT_EQ(exit_code(p.wait_exit(40)), 0) << p.out();
    }

    // The line's text and time of every front frame of a recording (frames
    // without a line give an empty text and -1).
    std::vector<std::pair<std::string, time_t>> lines(const std::string &file)
    {
        const std::regex line("^" + std::string(21, ' ') + product(GetParam()) + kFieldsText +
                              "([0-9]{8}-[0-9]{2}h[0-9]{2}m[0-9]{2}s)" + kTailText + "$");
        const Reader reader;
        std::vector<std::pair<std::string, time_t>> out;
        for (const auto &rows : strip_rows(file, 1080)) {
            const std::string text = reader.read(rows.data());
            std::smatch m;
            out.push_back({text, std::regex_match(text, m, line) ? parse_time(m[1]) : (time_t)-1});
        }
        return out;
    }

    std::vector<std::string> recordings(const char *folder)
    {
        std::vector<std::string> v;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(board().root().host(std::string("/mnt/SD0/") + folder), ec))
            v.push_back(e.path().string());
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_P(OverlayProgram, PartnerFieldsBurntIntoTheFrontRecordingChangingEverySecond)
{
    const Edition &ed = GetParam();
    Program &p = start();
    ASSERT_FALSE(HasFailure());
    sleep(6);
    // The recorder wrote the speed back (no fix: 0) and kept the partner's fields.
    std::string why;
    auto rec = partner::read_overlay_record(ed.edition, &why);
    ASSERT_TRUE(rec) << why;
    EXPECT_EQ(rec->speed, 0);
    EXPECT_EQ(rec->fields.model, 3);
    EXPECT_EQ(rec->fields.minor, 159);
    power_off(p);

    // The strip went to the front camera's OSD slot 3 at x 60, y 1060 once a second.
    int osd = 0;
    for (const auto &t : board().trace())
        if (t.node == "/dev/video0" && t.request.find("VIDIOC_USER_SET_OSD3") != std::string::npos) {
            EXPECT_EQ(t.argument, "slot=3 enable=1 at 60,1060 1800x30");
            osd++;
        }
    EXPECT_GE(osd, 6);

    const auto files = recordings("Normal");
    ASSERT_EQ(files.size(), 1u);
    const auto frames = strip_rows(files[0], 1080);
    ASSERT_GE(frames.size(), 120u) << "about six seconds at 30 frames a second";

    const std::regex line("^" + std::string(21, ' ') + product(ed) + kFieldsText +
                          "([0-9]{8}-[0-9]{2}h[0-9]{2}m[0-9]{2}s)" + kTailText + "$");
    const Reader reader;
    std::vector<time_t> stamps;
    double worst_mismatch = 0;
    std::string worst_text;
    std::vector<uint8_t> drawn(OVERLAY_STRIP_BUFFER);
    // The capture may start before the encoder's first whole second: those
    // first frames carry no strip yet.
    size_t first = 0;
    while (first < frames.size() && reader.read(frames[first].data()).empty())
        first++;
    EXPECT_LE(first, 45u) << "frames without a line at the start";
    for (size_t i = first; i < frames.size(); i++) {
        const std::string text = reader.read(frames[i].data());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << "frame " << i << ": \"" << text << "\"";
        stamps.push_back(parse_time(m[1]));
        // The recorded region against the strip the module draws for that text.
        overlay_clear_strip(drawn.data());
        overlay_draw_text(drawn.data(), text.c_str());
        long differ = 0;
        for (int y = 0; y < kRows; y++)
            for (int x = 0; x < OVERLAY_STRIP_WIDTH; x++)
                differ += (frames[i][y * OVERLAY_STRIP_WIDTH + x] > 128) != (drawn[y * OVERLAY_STRIP_WIDTH + x] == 255);
        const double mismatch = (double)differ / (kRows * OVERLAY_STRIP_WIDTH);
        if (mismatch > worst_mismatch) {
            worst_mismatch = mismatch;
            worst_text = text;
        }
    }
    EXPECT_LT(worst_mismatch, 0.002) << worst_text;

    // The line's time: within the recording's span, one second a step, and
    // each inner second held for about a second of frames.
    const std::string name = fs::path(files[0]).filename().string();
    std::string start = name.substr(0, 18);
    start[8] = '-';
    const time_t file_start = parse_time(start);
    EXPECT_LE(std::abs((long)(stamps.front() - file_start)), 2) << name;
    std::vector<std::pair<time_t, int>> runs;
    for (time_t s : stamps) {
        if (runs.empty() || runs.back().first != s)
            runs.push_back({s, 0});
        runs.back().second++;
    }
    printf("%zu frames, the first %zu without a line; %zu seconds shown:", frames.size(), first, runs.size());
    for (const auto &r : runs)
        printf(" %d", r.second);
    printf(" frames; worst strip mismatch %.5f\n", worst_mismatch);
    ASSERT_GE(runs.size(), 5u);
    for (size_t i = 1; i < runs.size(); i++)
        EXPECT_EQ(runs[i].first, runs[i - 1].first + 1) << "run " << i;
    for (size_t i = 1; i + 1 < runs.size(); i++) {
        EXPECT_GE(runs[i].second, 15) << "second " << i;
        EXPECT_LE(runs[i].second, 45) << "second " << i;
    }
}

TEST_P(OverlayProgram, CaptureCommandTwiceWritesNoFileAndIsNotAnswered)
{
    Program &p = start();
    ASSERT_FALSE(HasFailure());
    sleep(2);   // the notices of the start have come
    const int before = session_->notices();
    const double sent_at = board::sim::now_s();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_CAPTURE));
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_CAPTURE));
    sleep(3);
    EXPECT_EQ(session_->notices(), before) << "no reply to a capture";
    EXPECT_TRUE(p.running()) << p.out();
    // No picture: nothing of the JPEG path was touched, no file written.
    for (const auto &t : board().trace()) {
        if (t.time < sent_at)
            continue;
        EXPECT_EQ(t.node.find("/dev/clockctrl"), std::string::npos) << t.node << " " << t.request;
        EXPECT_EQ(t.node.find("/dev/mem"), std::string::npos) << t.node << " " << t.request;
        EXPECT_EQ(t.request.find("JPEG"), std::string::npos) << t.node << " " << t.request;
    }
    std::error_code ec;
    EXPECT_FALSE(fs::exists(board().root().host("/mnt/SD0/snapshot"), ec));
    for (const auto &e : fs::recursive_directory_iterator(board().dir(), ec))
        EXPECT_NE(e.path().extension(), ".jpg") << e.path();
    power_off(p);
}

// The board's clock starts at a set date; once the recorder records, a
// scenario line steps it back an hour, a later one sets it to five seconds
// before New Year.  The timer's cancel-on-set re-arms it at once:
// each frame's line shows the second of the frame's own header (the board's
// wall clock when it was encoded), but for the few frames in flight at a
// set.  Without the cancel the step back would hold the old line until the
// timer's fallback of two seconds, the set forward a second at most.
TEST_P(OverlayProgram, ABoardClockSetMovesTheLineAtOnce)
{
    constexpr double kStepAt = 28, kOffAt = 43;
    board().set_scenario("0  clock 2026-05-04 10:00:00\n"
                         "28 clock step=-3600\n"
                         "34 clock 2026-12-31 23:59:55\n");
    Program &p = start();
    ASSERT_FALSE(HasFailure());
    const double ready = board::sim::now_s();
    ASSERT_LT(ready, kStepAt - 5) << "the recorder was not recording well before the first set";
    while (board::sim::now_s() < kOffAt)
        usleep(100 * 1000);
    power_off(p);
    // Both sets reached the board's clock (traced as sets).
    int sets = 0;
    for (const auto &t : board().trace())
        sets += t.request == "settime";
    EXPECT_GE(sets, 2);

    // In the order they were written (their names follow the clock's sets).
    auto files = recordings("Normal");
    ASSERT_FALSE(files.empty());
    std::sort(files.begin(), files.end(), [](const std::string &a, const std::string &b) {
        return fs::last_write_time(a) < fs::last_write_time(b);
    });
    size_t frames = 0, behind = 0, first_missing = 0;
    std::set<time_t> eras;   // the hour and day the lines showed
    std::string worst;
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        // The front frames' headers in the order ffmpeg decodes the frames.
        std::vector<int64_t> stamps;
        const std::vector<avichunks::Chunk> chunks = avichunks::read_chunks(file);
        for (size_t i = 0; i + 1 < chunks.size(); i++)
            if (chunks[i].tag == "00dc" && chunks[i + 1].tag.substr(2) == "tx" &&
                chunks[i + 1].payload.size() == QV_FSH_SIZE) {
                QV_FSH h;
                memcpy(h.raw, chunks[i + 1].payload.data(), QV_FSH_SIZE);
                stamps.push_back(avichunks::stamp(h));
            }
        const auto shown = lines(file);
        ASSERT_EQ(shown.size(), stamps.size()) << "a header per front frame";
        size_t i = 0;
        // The capture may start before the encoder's first whole second.
        while (file == files.front() && i < shown.size() && shown[i].first.empty())
            i++;
        first_missing += i;
        for (; i < shown.size(); i++, frames++) {
            ASSERT_NE(shown[i].second, (time_t)-1) << "frame " << i << ": \"" << shown[i].first << "\"";
            eras.insert(shown[i].second / 3600);
            // The line shows the whole second it was drawn at: the frame is
            // encoded within that second or the next (the drawing's delay).
            const int64_t lag = stamps[i] - (int64_t)shown[i].second * 1000;
            if (lag < -100 || lag > 1400) {
                behind++;
                worst = shown[i].first + " on a frame of " + std::to_string(stamps[i]);
            }
        }
    }
    printf("%zu frames with a line (%zu before the first), %zu not on their header's second; %zu hours shown\n",
           frames, first_missing, behind, eras.size());
    EXPECT_LE(first_missing, 45u);
    EXPECT_GE(frames, 25u * 30u) << "about 30 s recorded";
    // A few frames in flight at each of the two sets, never a held second.
    EXPECT_LE(behind, 12u) << worst;
    // 10:xx, then 09:xx after the step back, then 23:59 and 00:00 of New Year.
    const time_t start = 1777888800 / 3600;   // 2026-05-04 10:00:00 UTC
    const time_t year_end = 1798761599 / 3600;   // 2026-12-31 23:59:59 UTC
    EXPECT_TRUE(eras.count(start) && eras.count(start - 1)) << "the step back shown";
    EXPECT_TRUE(eras.count(year_end) && eras.count(year_end + 1)) << "the set and the new year shown";
    EXPECT_EQ(eras.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Editions, OverlayProgram, ::testing::ValuesIn(kEditions),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace
