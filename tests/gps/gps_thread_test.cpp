// The GPS receiver thread, one pass at a time, reading the simulated
// receiver's sentences from a pipe on a stand-in clock: the fix after more
// than the fix time of valid sentences (5 s; 2 s in the QLT580 edition) and
// its loss as long after the last valid one, the candidate restarted by an
// invalid sentence, no fix while no receiver is reported, the clock set once
// from the fix with the zone's offset, the record handed to the capture
// driver (not while paused), the line rules, pauses after read faults and
// without a port, the reopen; then the port's settings on the board's serial
// port, the simulation step and the GPS words of a frame header.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "board_testing.h"
#include "event_gps.h"
#include "event_manager.h"
#include "nmea_receiver.h"
#include "qv_fsh.h"
#include "serial.h"
#include "system_config.h"

namespace gps = board::sim::gps;

namespace {

// The stand-in world of the thread.
struct World {
    uint32_t now = 100000;   // ms
    int waits = 0;
    std::vector<std::string> reports, commands;
    std::vector<uint32_t> report_times;
    std::vector<long long> settimes;
    std::vector<QV_HAL_GPS_GPRMC> handed;
    int pause = 0;
    int pipe_fd = -1;   // the thread's input; any other descriptor is not fed
};
World *w = nullptr;

constexpr uint32_t kFix = GPS_FIX_TIME_MS;

class GpsThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        world_ = World();
        w = &world_;
        QV_GPS_PEERS p{};
        p.ms_now = [] { return w->now; };
        p.sleep_ms = [](unsigned ms) {
            w->now += ms;
            return 0;
        };
        p.wait_input = [](int fd, int timeout) {
            w->waits++;
            if (fd != w->pipe_fd)
                return -1;
            struct pollfd q = {fd, POLLIN, 0};
            if (poll(&q, 1, 0) > 0) {
                w->now += 10;   // a line's time on the wire, near enough
                return 1;
            }
            w->now += (uint32_t)timeout;
            return 0;
        };
        p.transmit = [](const QV_HAL_GPS_GPRMC *i) {
            w->handed.push_back(*i);
            return 0;
        };
        p.settime = [](const struct timeval *tv) {
            w->settimes.push_back(tv->tv_sec);
            return 0;
        };
        p.run = [](const char *line) {
            w->commands.push_back(line);
            return 0;
        };
        p.report = [](const char *v) {
            w->reports.push_back(v);
            w->report_times.push_back(w->now);
            return 1;
        };
        p.pause = [] { return w->pause; };
        gps_set_peers(&p);
        ASSERT_EQ(pipe(fds_), 0);
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        w->pipe_fd = fds_[0];
        CfgSetGpsInsert(1);
        CfgSetGpsAgingSet(0);
        CFG_WRITE_INT(utcOffset, 12);
        gps_reset_for_test(fds_[0]);
    }
    void TearDown() override
    {
        gps_reset_for_test(-1);
        gps_set_peers(nullptr);
        if (fds_[0] >= 0)
            close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
        w = nullptr;
    }

    // One second of the receiver: its sentences (valid or not) at UTC `utc`,
    // read and handled, then the thread's wait that times out.
    void second(bool valid, long long utc)
    {
        gps::Fix f;
        f.utc = utc;
        f.valid = valid;
        f.lat = -33.5;
        f.lon = -70.25;
        f.speed_kmh = 40 * 1.852;
        f.course = 10;
        f.sats = 8;
        std::string all;
        for (const std::string &s : gps::nmea_sentences(f))
            all += s;
        write_all(all);
        drain();
    }
    void write_all(const std::string &s) { ASSERT_EQ(write(fds_[1], s.data(), s.size()), (ssize_t)s.size()); }
    // Passes until everything written was read and a pass took a second.
    void drain()
    {
        for (int i = 0; i < 2000; i++) {
            const uint32_t before = w->now;
            gps_thread_pass();
            struct pollfd q = {fds_[0], POLLIN, 0};
            if (w->now - before >= 1000 && (fds_[0] < 0 || poll(&q, 1, 0) == 0))
                return;
        }
        FAIL() << "the thread never waited";
    }
    // Seconds of valid sentences until the fix; the ms from the first
    // sentence to the fix's report.
    uint32_t fix(long long *utc)
    {
        const uint32_t start = w->now;
        for (int i = 0; i < 20 && CfgGetGpsFixed() != 1; i++)
            second(true, (*utc)++);
        EXPECT_EQ(CfgGetGpsFixed(), 1);
        return w->report_times.empty() ? 0 : w->report_times.back() - start;
    }

    World world_;
    int fds_[2] = {-1, -1};
};

const long long kUtc = 1798761590;   // 2026-12-31 23:59:50 UTC

TEST_F(GpsThread, TheFixComesAfterTheFixTimeAndTheClockIsSetOnceFromIt)
{
    long long utc = kUtc;
    // First no fix, then valid sentences: the candidate starts with the first.
    second(false, utc++);
    second(false, utc++);
    EXPECT_EQ(CfgGetGpsFixed(), 0);
    // Each second's lines take 140 ms here: the fix comes with the first
    // sentence more than the fix time after the first valid one.
    const uint32_t took = fix(&utc);
    EXPECT_GT(took, kFix);
    EXPECT_LE(took, kFix + 1200);
    EXPECT_EQ(w->reports, std::vector<std::string>{"0"});
    // The clock: once, from the first time-bearing sentence after the fix, in
    // UTC (utcOffset 12), and written to the hardware clock.
    ASSERT_EQ(w->settimes.size(), 1u);
    EXPECT_GE(w->settimes[0], utc - 2);
    EXPECT_LE(w->settimes[0], utc - 1);
    EXPECT_EQ(w->commands, std::vector<std::string>{"hwclock -wu\n"});
    EXPECT_TRUE(gps_clock_was_set());
    // The record handed on: position with its directions, speed, date and time.
    ASSERT_FALSE(w->handed.empty());
    const QV_HAL_GPS_GPRMC &i = w->handed.back();
    EXPECT_NEAR(i.latitude_deg, -33.5, 1e-5);
    EXPECT_NEAR(i.longitude_deg, -70.25, 1e-5);
    EXPECT_EQ(i.latitude_dir, 0);
    EXPECT_EQ(i.longitude_dir, 0);
    EXPECT_NEAR(i.speed, 40 * 1.852, 1e-4);
    EXPECT_EQ(i.receive_ok, 0);
    EXPECT_EQ(hal_capture_gps_utc_time(&i), (uint32_t)(utc - 1));
    EXPECT_NEAR(CfgGetGpsSpeed(), 74.08, 1e-9);
    // Held while valid sentences come; lost the fix time after the last one
    // although invalid sentences keep coming; the clock is not set again.
    for (int k = 0; k < 8; k++)
        second(true, utc++);
    EXPECT_EQ(CfgGetGpsFixed(), 1);
    const uint32_t last_valid = w->now - 1140;   // the start of the last valid second
    while (CfgGetGpsFixed() == 1 && w->now - last_valid < 20000)
        second(false, utc++);
    ASSERT_EQ(w->report_times.size(), 2u);
    EXPECT_GT(w->report_times[1] - last_valid, kFix + 130) << "after the last valid sentence's time";
    EXPECT_LE(w->report_times[1] - last_valid, kFix + 1400);
    EXPECT_EQ(w->reports, (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(CfgGetGpsSpeed(), 0.0);
    EXPECT_EQ(get_gps_data()->fix.latitude, 0.0);
    fix(&utc);
    EXPECT_EQ(w->reports, (std::vector<std::string>{"0", "1", "0"}));
    EXPECT_EQ(w->settimes.size(), 1u);
}

TEST_F(GpsThread, AnInvalidSentenceRestartsTheCandidateAndOnlyInvalidOnesNeverFix)
{
    long long utc = kUtc;
    for (int k = 0; k < 12; k++)
        second(false, utc++);
    EXPECT_EQ(CfgGetGpsFixed(), 0);
    // Valid for most of the fix time, one invalid second, then valid again:
    // the fix time counts from the second start.
    for (uint32_t k = 0; k < kFix / 1000; k++)
        second(true, utc++);
    second(false, utc++);
    EXPECT_EQ(CfgGetGpsFixed(), 0);
    EXPECT_GT(fix(&utc), kFix);
    EXPECT_TRUE(w->reports == std::vector<std::string>{"0"});
}

TEST_F(GpsThread, NoFixWhileNoReceiverIsReportedAndAFixIsLostAtOnce)
{
    long long utc = kUtc;
    CfgSetGpsInsert(0);
    for (int k = 0; k < 3 * (int)(kFix / 1000) + 3; k++)
        second(true, utc++);
    EXPECT_EQ(CfgGetGpsFixed(), 0);
    EXPECT_TRUE(w->reports.empty());
    EXPECT_FALSE(w->handed.empty()) << "still read and parsed";
    CfgSetGpsInsert(1);
    fix(&utc);
    CfgSetGpsInsert(0);
    gps_thread_pass();
    EXPECT_EQ(CfgGetGpsFixed(), 0);
    EXPECT_EQ(w->reports, (std::vector<std::string>{"0", "1"}));
}

TEST_F(GpsThread, WhilePausedNothingIsHandedOnButTheValuesAreKept)
{
    w->pause = 1;
    second(true, kUtc);
    EXPECT_TRUE(w->handed.empty());
    EXPECT_NEAR(CfgGetGpsSpeed(), 74.08, 1e-9);
    w->pause = 0;
    second(true, kUtc + 1);
    EXPECT_EQ(w->handed.size(), 7u) << "every sentence of the second";
}

TEST_F(GpsThread, ALineOf255CharactersIsDroppedAndTheNextStartsAfresh)
{
    gps::Fix f;
    f.utc = kUtc;
    f.valid = true;
    f.lat = 1;
    f.lon = 2;
    f.speed_kmh = 18.52;
    const std::string rmc = gps::nmea_sentences(f)[0];
    // 255 characters without a line end, then the sentence: only it counts.
    write_all("$GPRMC," + std::string(248, '9') + rmc);
    drain();
    ASSERT_EQ(w->handed.size(), 1u);
    EXPECT_NEAR(w->handed[0].speed, 18.52, 1e-4);
    // 254 characters and the line end are one (too long) sentence: handed
    // on, refused by the parser, nothing new.
    w->handed.clear();
    CfgSetGpsSpeed(0);
    write_all("$GPRMC," + std::string(247, '9') + "\n");
    drain();
    EXPECT_EQ(w->handed.size(), 1u);
    EXPECT_EQ(CfgGetGpsSpeed(), 0.0);
    // A line that is no sentence gives nothing.
    w->handed.clear();
    write_all("GPRMC,no dollar\n");
    drain();
    EXPECT_TRUE(w->handed.empty());
}

TEST_F(GpsThread, TheEndOfFileAndAMissingPortPauseAndTheFixRunsOut)
{
    long long utc = kUtc;
    fix(&utc);
    // The far end goes: every pass pauses a second instead of spinning.
    close(fds_[1]);
    fds_[1] = -1;
    const uint32_t t = w->now;
    for (int k = 0; k < 3; k++)
        gps_thread_pass();
    EXPECT_GE(w->now - t, 3000u);
    for (int k = 0; k < 10 && CfgGetGpsFixed(); k++)
        gps_thread_pass();
    EXPECT_EQ(CfgGetGpsFixed(), 0);
    // No port: never waited on, a second a pass.
    gps_reset_for_test(-1);
    const int waits = w->waits;
    const uint32_t t2 = w->now;
    for (int k = 0; k < 4; k++)
        gps_thread_pass();
    EXPECT_EQ(w->waits, waits);
    EXPECT_EQ(w->now - t2, 4000u);
}

TEST(GpsTime, TheZoneTable)
{
    struct {
        int index, seconds;
    } const cases[] = {{0, -43200}, {1, -39600}, {11, -3600}, {12, 0}, {21, 32400},
                       {24, 43200}, {25, 43200}, {26, 0},    {-1, 0}, {1000, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(gps_utc_offset_seconds(c.index), c.seconds) << "utcOffset " << c.index;
}

TEST_F(GpsThread, TheClockTakesTheZoneOfUtcOffset)
{
    struct {
        int index;
        long long shift;
    } const cases[] = {{0, -43200}, {21, 32400}, {25, 43200}, {30, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        gps_reset_for_test(fds_[0]);
        w->settimes.clear();
        CFG_WRITE_INT(utcOffset, c.index);
        long long utc = kUtc;
        fix(&utc);
        ASSERT_EQ(w->settimes.size(), 1u);
        EXPECT_EQ(w->settimes[0] - c.shift, utc - 1) << "the fix's second, shifted";
    }
}

TEST_F(GpsThread, AReopenClearsTheRecordsAndKeepsTheFix)
{
    long long utc = kUtc;
    fix(&utc);
    set_gps_reopen();
    w->pipe_fd = -1;     // the board's port that comes in its place is not fed
    gps_thread_pass();   // closes the pipe's end and opens the board's port
    fds_[0] = -1;        // closed by the thread
    EXPECT_EQ(get_gps_data()->fix.latitude, 0.0);
    EXPECT_EQ(CfgGetGpsFixed(), 1) << "until it times out";
    EXPECT_EQ(board_isatty(gps_fd_for_test()), 1);
    gps_close();
    EXPECT_EQ(gps_fd_for_test(), -1);
}

TEST(GpsSimulation, SpeedRisesToAFixAfterTenStepsAndStartsOver)
{
    CfgSetGpsSpeed(0);
    gps_reset_for_test(-1);
    CfgSetGpsInsert(1);
    for (int k = 1; k <= 10; k++) {
        gps_simulation();
        EXPECT_EQ(CfgGetGpsFixed(), 0);
        EXPECT_EQ(CfgGetGpsInsert(), 0);
        EXPECT_EQ(CfgGetGpsSpeed(), 50.0);
    }
    // 51 .. 56 without a fix; from a speed above 55 on, fixed.
    int steps = 0;
    while (CfgGetGpsFixed() == 0 && steps < 20) {
        gps_simulation();
        steps++;
    }
    EXPECT_EQ(steps, 7);
    EXPECT_EQ(CfgGetGpsSpeed(), 57.0);
    while (CfgGetGpsSpeed() != 45.0 && steps < 200) {
        gps_simulation();
        steps++;
    }
    EXPECT_EQ(steps, 7 + 84);
    gps_simulation();
    EXPECT_EQ(CfgGetGpsFixed(), 0) << "counting again";
    EXPECT_EQ(CfgGetGpsSpeed(), 50.0);
}

TEST(GpsPort, OpenedForLinesAt9600AndRestoredAtTheClose)
{
    board::testing::ScratchRoot root;
    namespace serial = board::sim::serial;
    serial::reset("/dev/ttyTCC1");
    gps_reset_for_test(-1);
    int fd = board_open("/dev/ttyTCC1", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    struct termios before;
    ASSERT_EQ(board_tcgetattr(fd, &before), 0);
    ASSERT_GE(gps_open("/dev/ttyTCC1", 1), 0);
    struct termios t;
    ASSERT_EQ(board_tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), (speed_t)B9600);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B9600);
    EXPECT_EQ(t.c_cflag & (CSIZE | CREAD | CLOCAL | PARENB | CRTSCTS), (tcflag_t)(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(t.c_cflag & HUPCL, before.c_cflag & HUPCL) << "other control flags kept";
    EXPECT_EQ(t.c_iflag, (tcflag_t)(IGNPAR | ICRNL));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, (tcflag_t)ICANON);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    gps_close();
    EXPECT_EQ(gps_fd_for_test(), -1);
    ASSERT_EQ(board_tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_lflag, before.c_lflag);
    EXPECT_EQ(t.c_iflag, before.c_iflag);
    EXPECT_EQ(cfgetispeed(&t), cfgetispeed(&before));
    EXPECT_NE(t.c_cflag & HUPCL, 0u);
    gps_close();   // closed: nothing
    board_close(fd);
    // Opened without a controlling terminal; a file that is no terminal is
    // taken as it is and closed without settings.
    bool noctty = false;
    for (const auto &l : board::sim::read_trace(root.host("/trace.log")))
        if (l.node == "/dev/ttyTCC1" && l.request == "open")
            noctty = noctty || (std::stoul(l.argument.substr(l.argument.find("flags=") + 6), nullptr, 8) & O_NOCTTY);
    EXPECT_TRUE(noctty);
    root.write_file("/tmp/nmea.txt", "");
    ASSERT_GE(gps_open("/tmp/nmea.txt", 1), 0);
    gps_close();
    serial::reset("/dev/ttyTCC1");
}

TEST(GpsHeader, TheFrameHeaderTakesTheFixOnlyWhileFixed)
{
    gps_reset_for_test(-1);
    gps_data_t *g = get_gps_data();
    g->fix.speed = 74.08;
    g->fix.latitude = 37.25;
    g->fix.longitude = 127.125;
    g->nmea.date.tm_year = 126;
    g->nmea.date.tm_mon = 11;
    g->nmea.date.tm_mday = 31;
    g->nmea.date.tm_hour = 23;
    QV_FSH h;
    h.clear();
    h.set_gps_dir_lati(3);
    CfgSetGpsFixed(0);
    update_event_status(&h);
    EXPECT_EQ(h.gps_speed(), 0.0f);
    EXPECT_EQ(h.gps_dir_lati(), 3u);
    CfgSetGpsFixed(1);
    update_event_status(&h);
    EXPECT_EQ(h.gps_dir_lati(), 0u);
    EXPECT_EQ(h.gps_dir_longi(), 0u);
    EXPECT_EQ(h.gps_speed(), 74.08f);
    EXPECT_EQ(h.gps_latitude(), 37.25f);
    EXPECT_EQ(h.gps_longitude(), 127.125f);
    EXPECT_EQ(h.gps_utc_time(), 1798758000u);   // 2026-12-31 23:00:00 (TZ=UTC)
    EXPECT_EQ(g->nmea.date.tm_mday, 31) << "the fix keeps its date";
    gps_reset_for_test(-1);
}

}  // namespace
