// The GPS receiver in the whole recorder of both editions, on the simulated
// receiver of "/dev/ttyTCC1", driving north at 40 knots (74.08 km/h):
// - the fix is reported ("0" into the report node) more than the fix time
//   after the first valid sentence (5 s; 2 s in the QLT580 edition) and
//   well within a second and a half more;
// - the clock is set once, to the fix's time shifted by the default zone
//   (utcOffset 0: UTC-12 h), and written once to the hardware clock;
// - the recorded frame headers carry the route's speed and position while
//   the fix is there, within the sentence's precision, and nothing while it
//   is lost; the overlay line burnt into the picture shows the speed;
// - the fix is lost ("1") as long after the last valid sentence and comes
//   back, without a second clock setting;
// - {200, 2031} closes and reopens the port (without a controlling
//   terminal, the settings saved and restored) and the fix stays.
// The QLT580 edition's simulation mode (2021 in its hand-shake) raises the
// speed step by step to a fix without the receiver.
#include <fcntl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "avi_chunks.h"
#include "board.h"
#include "overlay_strip.h"
#include "recorder_system_test.h"
#include "sim.h"

namespace fs = std::filesystem;
using board::sim::TraceLine;
using board::testing::Program;
using board::testing::wait_until;
using recordertest::Edition;
using recordertest::kEditions;

namespace {

int exit_code(std::optional<int> st) { return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1; }

constexpr double kKmh = 40 * 1.852;           // 40 knots
constexpr double kLat0 = 37.5, kLon0 = 127.0;  // heading north from here at board time 0
constexpr double kEarth = 6371000.0;
constexpr long kDefaultZone = -12 * 3600;      // utcOffset 0 (the default): UTC-12 h
constexpr const char *kPort = "/dev/ttyTCC1";

// A line the recorder read from the port, put together from its one-byte
// reads: when its first and last bytes were read.
struct Sentence {
    double from, to;
    std::string text;
};

// A value written to the fix report node.
struct Report {
    double t;
    std::string value;
};

bool edition_qlt580(const Edition &e) { return e.edition == partner::Edition::qlt580; }

class GpsProgram : public recordertest::RecorderSystemTest, public ::testing::WithParamInterface<Edition> {
protected:
    Program &start(const partner::StartOptions &o)
    {
        // The satellites' time at board time 0: the board's wall clock (as
        // the scenario starts it) before anyone sets it.
        timespec rt;
        board_clock_gettime(CLOCK_REALTIME, &rt);
        wall0_ = (double)rt.tv_sec + rt.tv_nsec / 1e9 - board::sim::now_s();
        Program &p = board().start({GetParam().program});
        session_ = std::make_unique<partner::Session>(bus_, GetParam().edition, nullptr);
        EXPECT_TRUE(session_->start(o));
        EXPECT_TRUE(session_->wait_for(MSG_UI_REC_READY, 40000)) << p.out();
        EXPECT_TRUE(session_->wait_for(MSG_UI_SWITCH_NOR_CFM, 10000)) << p.out();
        return p;
    }

    void power_off(Program &p)
    {
        ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_POWER_OFF));
        ASSERT_EQ(exit_code(p.wait_exit(40)), 0) << p.out();
    }

    void until(double board_s)
    {
        ASSERT_TRUE(wait_until([&] { return board::sim::now_s() > board_s; }, board_s + 30));
    }

    std::vector<Sentence> sentences(const std::vector<TraceLine> &trace) const
    {
        std::vector<Sentence> v;
        Sentence cur{0, 0, ""};
        for (const TraceLine &l : trace) {
            if (l.program != "mobrec_app" || l.node != kPort || l.request != "read" || l.result.rfind("1 \"", 0) != 0)
                continue;
            const std::string c = l.result.substr(3, l.result.size() - 4);
            if (cur.text.empty())
                cur.from = l.time;
            cur.text += c;
            cur.to = l.time;
            if (c == "\\n" || c == "\\r") {
                if (cur.text.size() > 2)
                    v.push_back(cur);
                cur.text.clear();
            }
        }
        return v;
    }

    static std::vector<Report> reports(const std::vector<TraceLine> &trace)
    {
        std::vector<Report> v;
        std::string fd;
        for (const TraceLine &l : trace) {
            if (l.node == "/sys/devices/platform/report/gps" && l.request == "open")
                fd = "fd " + l.result;
            else if (!fd.empty() && l.node == fd && l.request == "write") {
                v.push_back({l.time, l.argument.substr(1, l.argument.size() - 2)});
                fd.clear();
            }
        }
        return v;
    }

    static bool valid_rmc(const Sentence &s) { return s.text.rfind("$GPRMC,", 0) == 0 && s.text.find(",A,") != std::string::npos; }

    // The route's latitude at board time t (north at the scene's speed from 0).
    static double route_lat(double t) { return kLat0 + kKmh / 3.6 * t / kEarth * 180.0 / M_PI; }

    std::vector<std::string> recordings(const char *folder)
    {
        std::vector<std::string> v;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(board().root().host(std::string("/mnt/SD0/") + folder), ec))
            v.push_back(e.path().string());
        std::sort(v.begin(), v.end());
        return v;
    }

    double wall0_ = 0;
};

TEST_P(GpsProgram, FixClockFrameHeadersOverlayLossReturnAndReopen)
{
    const Edition &ed = GetParam();
    const double fix_s = edition_qlt580(ed) ? 2.0 : 5.0;
    // The board's clock starts at 2027-01-01 08:00:00 UTC; the receiver
    // talks from the start, valid from 12 s on (so the fix comes at about
    // 08:00:17, 08:00:14 in QLT580, and the clock is set to 2026-12-31
    // 20:00:17 or 20:00:14); the sky goes away at 34 s and comes back at 44 s.
    board().set_scenario("0 clock 2027-01-01 08:00:00\n"
                         "0 speed kmh=74.08\n"
                         "0 gps lat=37.5 lon=127.0 heading=0 fix_after=12\n"
                         "34 gps fix=0\n"
                         "44 gps fix=1\n");
    partner::StartOptions o;
    o.motion = 0;   // only the continuous recording
    Program &p = start(o);
    ASSERT_FALSE(HasFailure());
    until(26);
    const double reopen_at = board::sim::now_s();
    ASSERT_TRUE(session_->send(MSG_TYPE_SYSTEM, MSG_UI_SET_UART_OE));
    until(44 + fix_s + 2.5);
    power_off(p);

    const std::vector<TraceLine> trace = board().trace();
    const std::vector<Sentence> lines = sentences(trace);
    const std::vector<Report> rep = reports(trace);
    ASSERT_FALSE(lines.empty()) << p.out();

    // ---- the fix: "0" more than the fix time after the first valid sentence
    auto first_valid_after = [&](double t) {
        for (const Sentence &s : lines)
            if (s.from >= t && valid_rmc(s))
                return s.to;
        return -1.0;
    };
    const double first_valid = first_valid_after(0);
    ASSERT_GT(first_valid, 12.0);
    ASSERT_EQ(rep.size(), 3u) << "fixed, lost, fixed again\n" << p.out();
    EXPECT_EQ(rep[0].value, "0");
    EXPECT_GE(rep[0].t - first_valid, fix_s);
    EXPECT_LE(rep[0].t - first_valid, fix_s + 1.5);
    EXPECT_NE(p.out().find("GPS : FIXED"), std::string::npos);

    // ---- the clock: once, to the time-bearing sentence's UTC second plus
    // the default zone's offset; the hardware clock written once.
    std::vector<const TraceLine *> sets, hwclock;
    for (const TraceLine &l : trace) {
        if (l.request == "settime")
            sets.push_back(&l);
        if (l.request == "system" && l.argument == "\"hwclock -wu\\n\"")
            hwclock.push_back(&l);
    }
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(hwclock.size(), 1u);
    EXPECT_GE(sets[0]->time, rep[0].t);
    long long set_to = 0;
    ASSERT_EQ(sscanf(sets[0]->argument.c_str(), "%lld.", &set_to), 1);
    {
        // The last time-bearing sentence read before the setting gives the
        // time, the last RMC the date.
        std::string hms, date;
        for (const Sentence &s : lines) {
            if (s.to > sets[0]->time)
                break;
            if (s.text.rfind("$GPGGA,", 0) == 0 || s.text.rfind("$GPRMC,", 0) == 0 || s.text.rfind("$GPZDA,", 0) == 0)
                hms = s.text.substr(7, 6);
            if (valid_rmc(s)) {
                int commas = 0;
                size_t k = 0;
                while (k < s.text.size() && commas < 9)
                    commas += s.text[k++] == ',';
                date = s.text.substr(k, 6);
            }
        }
        ASSERT_EQ(hms.size(), 6u);
        ASSERT_EQ(date.size(), 6u);
        struct tm tm{};
        tm.tm_hour = std::stoi(hms.substr(0, 2));
        tm.tm_min = std::stoi(hms.substr(2, 2));
        tm.tm_sec = std::stoi(hms.substr(4, 2));
        tm.tm_mday = std::stoi(date.substr(0, 2));
        tm.tm_mon = std::stoi(date.substr(2, 2)) - 1;
        tm.tm_year = 100 + std::stoi(date.substr(4, 2));
        const long long fix_utc = (long long)timegm(&tm);
        EXPECT_EQ(set_to, fix_utc + kDefaultZone) << "the fix's UTC " << fix_utc << " at UTC-12 h";
        // ... which is the satellites' time of that moment.
        EXPECT_NEAR((double)fix_utc, wall0_ + sets[0]->time, 1.0);
    }

    // ---- the reopen: hung up and restored, closed, opened again without a
    // controlling terminal and set up; the fix stays.
    int opens = 0, opens_after = 0, closes_after = 0, restored = 0;
    for (const TraceLine &l : trace) {
        if (l.node != kPort)
            continue;
        if (l.request == "open") {
            opens++;
            const unsigned long flags = std::stoul(l.argument.substr(l.argument.find("flags=") + 6), nullptr, 8);
            EXPECT_EQ(flags & (O_NOCTTY | O_NONBLOCK | O_ACCMODE), (unsigned long)(O_NOCTTY | O_NONBLOCK | O_RDWR));
            opens_after += l.time > reopen_at;
        }
        if (l.time > reopen_at && l.request == "close")
            closes_after++;
        if (l.time > reopen_at && l.request.rfind("tcsetattr", 0) == 0 && l.argument.find("ispeed=0 ") == 0)
            restored++;
    }
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(opens_after, 1);
    EXPECT_EQ(closes_after, 1);
    EXPECT_EQ(restored, 1) << "hung up before the close";
    EXPECT_GT(rep[1].t, 34.0) << "no loss at the reopen";

    // ---- the loss: "1" more than the fix time after the last valid sentence
    double last_valid = 0;
    for (const Sentence &s : lines)
        if (s.from < 34.5 && valid_rmc(s))
            last_valid = s.to;
    EXPECT_EQ(rep[1].value, "1");
    EXPECT_GE(rep[1].t - last_valid, fix_s);
    EXPECT_LE(rep[1].t - last_valid, fix_s + 1.5);
    EXPECT_NE(p.out().find("GPS : NO-FIXED"), std::string::npos);
    // ... and the return, without a second clock setting.
    const double back = first_valid_after(44);
    EXPECT_EQ(rep[2].value, "0");
    EXPECT_GE(rep[2].t - back, fix_s);
    EXPECT_LE(rep[2].t - back, fix_s + 1.5);

    // ---- the frame headers: the route while the fix is there, nothing after
    // the loss.  A header's GPS time is the sentence's second, the fix the
    // car's at that second.
    const auto files = recordings("Normal");
    ASSERT_FALSE(files.empty());
    int with_fix = 0, without = 0;
    double worst_m = 0;
    for (const std::string &f : files) {
        for (const QV_FSH &h : avichunks::data_headers(avichunks::read_chunks(f), 0)) {
            if (h.gps_utc_time() == 0)
                continue;
            const double t = (double)h.gps_utc_time() - wall0_;
            // The reopen clears the records: the sentences around it may
            // carry only a part of the fix.
            const bool reopening = std::fabs(t - reopen_at) < 1.2;
            const bool fixed = !reopening && ((t > first_valid + 1 && t < last_valid - 1) || t > back + 1);
            const bool lost = t > rep[1].t && t < 44;
            SCOPED_TRACE(f + " GPS second at board time " + std::to_string(t));
            if (fixed) {
                with_fix++;
                // RMC's speed has a tenth of a knot, its minutes four decimals.
                EXPECT_NEAR(h.gps_speed(), kKmh, 0.05 * 1.852);
                const double metres = (h.gps_latitude() - route_lat(t)) * M_PI / 180.0 * kEarth;
                worst_m = std::max(worst_m, std::fabs(metres));
                EXPECT_LT(std::fabs(metres), 2.0) << h.gps_latitude() << " against " << route_lat(t);
                EXPECT_NEAR(h.gps_longitude(), kLon0, 1e-5);
                EXPECT_EQ(h.gps_dir_lati(), 1u);
                EXPECT_EQ(h.gps_dir_longi(), 1u);
            } else if (lost) {
                without++;
                EXPECT_EQ(h.gps_speed(), 0.0f);
                EXPECT_EQ(h.gps_latitude(), 0.0f);
                EXPECT_EQ(h.gps_longitude(), 0.0f);
            }
        }
    }
    printf("headers with the fix %d (worst %.2f m from the route), after the loss %d\n", with_fix, worst_m, without);
    EXPECT_GT(with_fix, 30 * 15);
    EXPECT_GT(without, 30 * 2);

    // ---- the names: the recording open at the setting is closed and the
    // next is named after the clock the fix set; its frames carry that
    // clock, 12 hours behind the fix's UTC.
    EXPECT_NE(p.out().find("System time has been changed!"), std::string::npos);
    std::vector<long long> before_set, after_set;
    for (const std::string &f : files) {
        const std::string n = fs::path(f).filename().string();
        struct tm tm{};
        ASSERT_EQ(sscanf(n.c_str(), "%4d%2d%2d-%2dh%2dm%2ds", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                         &tm.tm_min, &tm.tm_sec),
                  6)
            << n;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        const long long named = (long long)timegm(&tm);
        (named >= (long long)wall0_ ? before_set : after_set).push_back(named);
        if (named < (long long)wall0_)
            for (const QV_FSH &h : avichunks::data_headers(avichunks::read_chunks(f), 0))
                if (h.gps_speed() > 0) {   // a fix's record (a cleared one has no time)
                    const long long d = (long long)h.time() - (long long)h.gps_utc_time();
                    EXPECT_GE(d, kDefaultZone - 1) << n;
                    EXPECT_LE(d, kDefaultZone + 2) << n;
                }
    }
    ASSERT_EQ(before_set.size(), 1u);
    EXPECT_LT(before_set[0] - (long long)wall0_, 10) << "2027-01-01 08:00:0x";
    ASSERT_FALSE(after_set.empty());
    EXPECT_GE(after_set.front(), set_to) << "2026-12-31 20:00:1x";
    EXPECT_LE(after_set.front(), set_to + 2);
    EXPECT_LT(after_set.back(), set_to + 60);

    // ---- the overlay line: the speed while fixed, dashes otherwise.
    std::map<std::string, int> shown;
    const overlaystrip::Reader reader;
    for (const std::string &f : files)
        for (const auto &rows : overlaystrip::strip_rows(f, 1080)) {
            const std::string text = reader.read(rows.data());
            const size_t at = text.find("km/h");
            if (at != std::string::npos && at >= 3)
                shown[text.substr(at - 3, 3)]++;
        }
    EXPECT_GT(shown["074"], 30 * 10) << "74.08 km/h shown whole";
    EXPECT_GT(shown["---"], 30 * 5) << "no fix shown as dashes";
    EXPECT_EQ(shown.size(), 2u);
}

TEST_P(GpsProgram, TheQlt580SimulationModeRaisesTheSpeedToAFix)
{
    if (!edition_qlt580(GetParam()))
        GTEST_SKIP() << "the Varlo260 edition has no simulation mode";
    partner::StartOptions o;
    o.motion = 0;
    o.gps_debug = 1;
    Program &p = start(o);
    ASSERT_FALSE(HasFailure());
    // Ten steps without a fix at 50 km/h, then a kilometre an hour a step
    // to a fix above 55.
    ASSERT_TRUE(p.wait_for_line("cnt[10] insert:0 speed:50", 20)) << p.out();
    ASSERT_TRUE(p.wait_for_line("cnt[10] insert:1 speed:57", 15)) << p.out();
    EXPECT_EQ(p.out().find("GPS : FIXED"), std::string::npos) << "the simulation writes no report";
    power_off(p);
    int reads = 0;
    for (const TraceLine &l : board().trace()) {
        EXPECT_NE(l.request, "settime");
        reads += l.node == kPort && l.request == "read";
    }
    EXPECT_EQ(reads, 0) << "the receiver's port is left alone";
}

INSTANTIATE_TEST_SUITE_P(Editions, GpsProgram, ::testing::ValuesIn(kEditions),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace
