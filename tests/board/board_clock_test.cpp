// The board clock: one clock per run, shared by every program of the run,
// set without touching the host's clock, started from a scenario date, and
// run faster than the host's at a rate.
#include <poll.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "board.h"
#include "board_system_test.h"
#include "sim.h"

using board::testing::BoardSystemTest;
using board::testing::board_cli;

namespace {

const std::string probe = PROGRAM_board_probe;
constexpr long long kNs = 1000000000LL;

int exit_code(std::optional<int> st) { return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1; }

long long board_wall()
{
    timespec ts;
    board_clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * kNs + ts.tv_nsec;
}

long long board_mono()
{
    timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * kNs + ts.tv_nsec;
}

long long host_wall() { return (long long)::time(nullptr) * kNs; }

// "wall=... mono=... local=..." of a probe run.
struct Reading {
    long long wall = 0, mono = 0;
    std::string local;
};

Reading parse_reading(const std::string &out)
{
    std::smatch m;
    Reading r;
    if (std::regex_search(out, m, std::regex("wall=(\\d+) mono=(\\d+) local=([^\\n]*)"))) {
        r.wall = std::stoll(m[1]);
        r.mono = std::stoll(m[2]);
        r.local = m[3];
    }
    return r;
}

long long utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return (long long)timegm(&tm) * kNs;
}

class BoardClock : public BoardSystemTest {
protected:
    Reading read_in_program()
    {
        auto &p = board().start({probe, "clock"});
        EXPECT_EQ(exit_code(p.wait_exit(20)), 0) << p.err();
        return parse_reading(p.out());
    }
};

}  // namespace

TEST_F(BoardClock, ASetMovesTheWallClockForASecondProgramOfTheRunAndNeitherItsMonotonicNorTheHosts)
{
    const long long target = utc(2031, 6, 15, 12, 0, 0);
    const long long mono_before = board_mono();
    auto &set = board().start({probe, "settime", std::to_string(target / kNs)});
    ASSERT_EQ(exit_code(set.wait_exit(20)), 0) << set.out() << set.err();

    Reading r = read_in_program();
    EXPECT_GE(r.wall, target);
    EXPECT_LT(r.wall, target + 10 * kNs);
    EXPECT_EQ(r.local, "2031-06-15 12:00:0" + r.local.substr(18, 1) + " UTC") << r.local;
    // Monotonic went on, unmoved by the set; at rate 1 it is the host's.
    EXPECT_GT(r.mono, mono_before);
    EXPECT_LT(r.mono, mono_before + 10 * kNs);
    // The test process is a program of the same run.
    EXPECT_NEAR((double)board_wall(), (double)target, 10.0 * kNs);
    // The host's clock was not touched.
    EXPECT_GT(std::llabs(host_wall() - target), 24LL * 3600 * kNs);

    bool traced = false;
    for (auto &l : board().trace())
        if (l.request == "settime" && l.program == "board_probe")
            traced = l.argument.find("2031-06-15 12:00:00 UTC") != std::string::npos && l.result == "0";
    EXPECT_TRUE(traced);
}

TEST_F(BoardClock, ACancelOnSetTimerFiresWhenAnotherProgramSetsTheClockAndOthersKeepTheirTime)
{
    // In this process: a monotonic timer and an absolute wall-clock timer
    // without cancel-on-set, both an hour ahead.
    int mono_fd = board_timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    int wall_fd = board_timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
    ASSERT_GE(mono_fd, 0);
    ASSERT_GE(wall_fd, 0);
    itimerspec rel{};
    rel.it_value.tv_sec = 3600;
    ASSERT_EQ(board_timerfd_settime(mono_fd, 0, &rel, nullptr), 0);
    itimerspec abs{};
    abs.it_value.tv_sec = board_wall() / kNs + 3600;
    ASSERT_EQ(board_timerfd_settime(wall_fd, TFD_TIMER_ABSTIME, &abs, nullptr), 0);

    auto &waiter = board().start({probe, "cancel-timer"});
    ASSERT_TRUE(waiter.wait_for_line("armed", 20)) << waiter.err();
    // Two hours forward, in a third program.
    auto &set = board().start({probe, "settime", std::to_string(board_wall() / kNs + 7200)});
    ASSERT_EQ(exit_code(set.wait_exit(20)), 0);
    ASSERT_EQ(exit_code(waiter.wait_exit(10)), 0);
    EXPECT_NE(waiter.out().find("canceled"), std::string::npos) << waiter.out();

    // The wall-clock timer's time has passed: it expired once; the monotonic one did not.
    pollfd p{wall_fd, POLLIN, 0};
    ASSERT_EQ(board_poll(&p, 1, 2000), 1);
    unsigned long long n = 0;
    EXPECT_EQ(board_read(wall_fd, &n, sizeof n), (ssize_t)sizeof n);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(board_read(mono_fd, &n, sizeof n), -1);
    EXPECT_EQ(errno, EAGAIN);
    itimerspec left{};
    ASSERT_EQ(board_timerfd_settime(mono_fd, 0, &rel, &left), 0);
    EXPECT_GT(left.it_value.tv_sec, 3500);
    board_close(mono_fd);
    board_close(wall_fd);
}

TEST_F(BoardClock, APeriodicTimerCountsItsExpirations)
{
    int fd = board_timerfd_create(CLOCK_MONOTONIC, 0);
    ASSERT_GE(fd, 0);
    itimerspec its{};
    its.it_value.tv_nsec = 50 * 1000 * 1000;
    its.it_interval.tv_nsec = 50 * 1000 * 1000;
    ASSERT_EQ(board_timerfd_settime(fd, 0, &its, nullptr), 0);
    unsigned long long n = 0;
    ASSERT_EQ(board_read(fd, &n, sizeof n), (ssize_t)sizeof n);   // blocks until the first
    EXPECT_GE(n, 1u);
    board_usleep(300 * 1000);
    ASSERT_EQ(board_read(fd, &n, sizeof n), (ssize_t)sizeof n);
    EXPECT_GE(n, 4u);
    EXPECT_LE(n, 8u);
    EXPECT_EQ(board_read(fd, &n, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    board_close(fd);
}

namespace {

struct StartCase {
    const char *name;
    const char *line;        // the scenario's clock line
    long long expect;        // the wall clock at the start (UTC ns)
    const char *local;       // the programs' local date at the start
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class BoardClockStart : public BoardSystemTest, public ::testing::WithParamInterface<StartCase> {};

}  // namespace

TEST_P(BoardClockStart, TheScenarioStartDateIsTheWallClockOfEveryProgram)
{
    const StartCase &c = GetParam();
    board().set_scenario(std::string("0 clock ") + c.line + "\n");
    auto &p = board().start({probe, "clock"});
    ASSERT_EQ(exit_code(p.wait_exit(20)), 0) << p.err();
    Reading r = parse_reading(p.out());
    EXPECT_GE(r.wall, c.expect);
    EXPECT_LT(r.wall, c.expect + 5 * kNs);
    EXPECT_EQ(r.local.substr(0, 13), std::string(c.local).substr(0, 13)) << r.local;
    EXPECT_NE(r.local.find(std::string(c.local).substr(20)), std::string::npos) << r.local;
    // The interpreter's date and hwclock read the same clock.
    auto &d = board().start({probe, "system", "date +%Y-%m-%d"});
    ASSERT_EQ(exit_code(d.wait_exit(20)), 0);
    EXPECT_NE(d.out().find(std::string(c.local).substr(0, 10) + "\n"), std::string::npos) << d.out();
    EXPECT_NE(d.out().find("status 0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Dates, BoardClockStart,
    ::testing::Values(StartCase{"NewYearsEve", "2026-12-31 23:59:50", utc(2026, 12, 31, 23, 59, 50),
                                "2026-12-31 23:59:50 UTC"},
                      StartCase{"LeapDay", "2028-02-29T23:59:58", utc(2028, 2, 29, 23, 59, 58),
                                "2028-02-29 23:59:58 UTC"},
                      StartCase{"ZoneOfTheScenario", "2027-03-01 08:30:00 tz=Asia/Seoul",
                                utc(2027, 2, 28, 23, 30, 0), "2027-03-01 08:30:00 KST"}),
    [](const ::testing::TestParamInfo<StartCase> &i) { return std::string(i.param.name); });

TEST_F(BoardClock, AScenarioLineSetsTheClockMidRunAndMonotonicGoesOn)
{
    board().set_scenario("0 clock 2027-01-01 00:00:00\n0.5 clock step=-3600\n");
    const long long mono0 = board_mono();
    const long long wall0 = board_wall();
    EXPECT_NEAR((double)wall0, (double)utc(2027, 1, 1, 0, 0, 0), 0.5 * kNs);
    const unsigned sets0 = board::sim::clock_sets();
    board_usleep(700 * 1000);
    Reading r = read_in_program();
    // One hour back, as from the line's time on.
    EXPECT_GE(r.wall, utc(2026, 12, 31, 23, 0, 0) + 700 * 1000000LL);
    EXPECT_LT(r.wall, utc(2026, 12, 31, 23, 0, 0) + 5 * kNs);
    EXPECT_GT(r.mono, mono0 + 700 * 1000000LL);
    EXPECT_EQ(board::sim::clock_sets(), sets0 + 1);
}

TEST_F(BoardClock, HwclockKeepsTheTimeItWasGivenAndSetsTheWallClockFromIt)
{
    auto run = [&](const std::string &line) {
        auto &p = board().start({probe, "system", line});
        EXPECT_EQ(exit_code(p.wait_exit(20)), 0);
        return p.out();
    };
    timeval tv{(time_t)(utc(2029, 5, 5, 5, 5, 5) / kNs), 0};
    ASSERT_EQ(board_settime(&tv), 0);
    EXPECT_NE(run("hwclock -wu\n").find("status 0"), std::string::npos);
    tv.tv_sec = (time_t)(utc(2010, 1, 1, 0, 0, 0) / kNs);
    ASSERT_EQ(board_settime(&tv), 0);
    EXPECT_NE(run("hwclock -r").find("May  5 05:05:0"), std::string::npos);
    EXPECT_NE(run("/sbin/hwclock -s").find("status 0"), std::string::npos);
    EXPECT_NEAR((double)board_wall(), (double)utc(2029, 5, 5, 5, 5, 5), 10.0 * kNs);
    EXPECT_NE(run("hwclock -x").find("status 1"), std::string::npos);
}

TEST_F(BoardClock, AtARateSleepsDeadlinesAndPollsPassThatManyTimesFaster)
{
    board().set_rate(8);
    // A program's sleep of 4 board seconds lasts half a second of the host.
    auto &p = board().start({probe, "sleep", "4"});
    ASSERT_EQ(exit_code(p.wait_exit(20)), 0) << p.err();
    std::smatch m;
    std::string out = p.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("host_ms=(\\d+) board_ms=(\\d+)"))) << out;
    EXPECT_GE(std::stoll(m[2]), 4000);
    EXPECT_LT(std::stoll(m[1]), 2000);   // at rate 1 it would be 4000
    EXPECT_GE(std::stoll(m[1]), 450);

    // In this process: a condition's deadline, a poll's time-out and the
    // board's monotonic clock run at the same rate.
    auto host = [] { return std::chrono::steady_clock::now(); };
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    timespec deadline;
    board_clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 4;
    const long long b0 = board_mono();
    auto h0 = host();
    pthread_mutex_lock(&mu);
    int r = 0;
    while (r == 0)
        r = board_cond_timedwait(&cv, &mu, &deadline);
    pthread_mutex_unlock(&mu);
    EXPECT_EQ(r, ETIMEDOUT);
    EXPECT_GE(board_mono() - b0, 4 * kNs - 2000000);
    EXPECT_LT(host() - h0, std::chrono::seconds(2));
    h0 = host();
    EXPECT_EQ(board_poll(nullptr, 0, 4000), 0);
    EXPECT_LT(host() - h0, std::chrono::seconds(2));
    EXPECT_GE(host() - h0, std::chrono::milliseconds(450));
}

TEST_F(BoardClock, BoardRunTakesTheRateAndTheScenariosZoneAndStartDate)
{
    std::string sc = board().dir() + "/tmp/zone.scn";
    board().root().write_file("/tmp/zone.scn", "0 clock 2026-12-31 23:59:50 tz=Asia/Seoul\n");
    std::string dir = board().dir() + "/tmp/run";
    auto &init = board().start({board_cli(), "init", dir});
    ASSERT_EQ(exit_code(init.wait_exit(30)), 0) << init.err();
    auto &run = board().start({board_cli(), "run", dir, "--rate", "2", "--until", "all", "--scenario", sc, "--",
                               probe, "env", ":::", probe, "clock"});
    ASSERT_EQ(exit_code(run.wait_exit(30)), 0) << run.err();
    std::string out = run.out();
    EXPECT_NE(out.find("BOARD_RATE=2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("TZ=Asia/Seoul\n"), std::string::npos) << out;
    Reading r = parse_reading(out);
    EXPECT_GE(r.wall, utc(2026, 12, 31, 14, 59, 50));
    EXPECT_LT(r.wall, utc(2026, 12, 31, 14, 59, 50) + 20 * kNs);
    EXPECT_EQ(r.local.substr(0, 10), "2026-12-31") << r.local;

    auto &bad = board().start({board_cli(), "run", dir, "--rate", "0", "--", probe, "env"});
    EXPECT_EQ(exit_code(bad.wait_exit(30)), 2);
}
