// One second of the overlay thread: the record read and written back, the
// missing record and its later attach, and the timer on whole seconds of
// the real-time clock, re-armed when the clock is set, retried once a
// second when it cannot be made.  The clock and the timer are stand-ins
// here (the board's wall clock cannot be set by a unit test).
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/timerfd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "board_testing.h"
#include "encoder_overlay.h"
#include "encoder_video.h"
#include "system_config.h"
#include "system_device.h"

namespace {

// ------------------------------------------------------------ a stand-in clock and timer

struct FakeTimer {
    static inline timespec now{};          // the real-time clock
    static inline int fail_create = 0;     // creations still to fail
    static inline bool clock_was_set = false;
    static inline bool never_fires = false;
    static inline int next_fd = 100;
    static inline int open_fd = -1;
    static inline std::vector<itimerspec> armed;
    static inline std::vector<int> armed_flags;
    static inline std::vector<int> closed;
    static inline std::vector<timespec> sleeps;
    static inline int creates = 0;
    static inline time_t next_due = 0;      // the armed timer's next expiry

    static void reset(time_t sec, long nsec)
    {
        now = {sec, nsec};
        fail_create = 0;
        clock_was_set = false;
        never_fires = false;
        open_fd = -1;
        armed.clear();
        armed_flags.clear();
        closed.clear();
        sleeps.clear();
        creates = 0;
    }
    static int gettime(clockid_t c, timespec *ts)
    {
        if (c != CLOCK_REALTIME)
            return -1;
        *ts = now;
        return 0;
    }
    static int create(int clock, int)
    {
        creates++;
        if (clock != CLOCK_REALTIME || fail_create > 0) {
            fail_create--;
            errno = EMFILE;
            return -1;
        }
        return open_fd = next_fd++;
    }
    static int settime(int fd, int flags, const itimerspec *v, itimerspec *)
    {
        if (fd != open_fd)
            return -1;
        armed.push_back(*v);
        next_due = v->it_value.tv_sec;
        armed_flags.push_back(flags);
        return 0;
    }
    // The timer fires at its armed second: the clock moves there.
    static int poll(pollfd *p, nfds_t, int)
    {
        if (never_fires)
            return 0;
        p->revents = POLLIN;
        if (!clock_was_set)
            now = {next_due++, 0};
        return 1;
    }
    static ssize_t read(int, void *buf, size_t n)
    {
        if (clock_was_set) {
            clock_was_set = false;
            errno = ECANCELED;
            return -1;
        }
        uint64_t one = 1;
        memcpy(buf, &one, std::min(n, sizeof one));
        return (ssize_t)sizeof one;
    }
    static int close(int fd)
    {
        closed.push_back(fd);
        return 0;
    }
    static int nanosleep(const timespec *req, timespec *)
    {
        sleeps.push_back(*req);
        now.tv_sec += req->tv_sec;
        now.tv_nsec += req->tv_nsec;
        if (now.tv_nsec >= 1000000000L) {
            now.tv_sec++;
            now.tv_nsec -= 1000000000L;
        }
        return 0;
    }
};

const OVERLAY_TIMER_OPS kFake = {FakeTimer::gettime, FakeTimer::create, FakeTimer::settime, FakeTimer::poll,
                                 FakeTimer::read,    FakeTimer::close,  FakeTimer::nanosleep};

constexpr time_t kT0 = 1798875421;   // 2027-01-02 07:37:01 UTC

#if MOBREC_EDITION_QLT580
using Record = OVERLAY_MSG_QLT580;
#else
using Record = OVERLAY_MSG_VARLO260;
#endif
static_assert(sizeof(Record) == sizeof(OVERLAY_MSG), "the edition's record");

class OverlaySecond : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOARD_TESTING_PRIVATE_IPC_OR_SKIP();
        FakeTimer::reset(kT0, 700000000);
        overlay_set_timer_ops(&kFake);
        CfgSetGpsSpeed(0);
        CfgSetGpsFixed(0);
        CfgSetGpsInsert(0);
        CfgSetGpsSignalAvg(0);
        SystemDeviceGetDeviceConfig()->frontCamera.enable = 0;
        draw_.assign(OVERLAY_STRIP_BUFFER, 0);
        out_.assign(OVERLAY_STRIP_BUFFER, 0);
    }
    void TearDown() override
    {
        overlay_close_for_test();
        overlay_set_timer_ops(nullptr);
        if (id_ >= 0)
            shmctl(id_, IPC_RMID, nullptr);
    }

    // The segment as the front panel makes it, with the partner's fields.
    Record *make_segment()
    {
        id_ = shmget(OVERLAY_SHM_KEY, sizeof(Record), IPC_CREAT | 0600);
        EXPECT_GE(id_, 0) << strerror(errno);
        auto *r = static_cast<Record *>(shmat(id_, nullptr, 0));
        memset(r, 0, sizeof *r);
        r->insert = 1;
        r->model = 2;
        r->country = 3;
        r->major = 3;
        r->minor = 14;
        r->voltage = 12.4;
        r->micOn = 1;
        r->channel = 1;
        return r;
    }

    std::string second()
    {
        overlay_wait_second();
        overlay_render_second(draw_.data(), out_.data(), text_);
        return text_;
    }

    int id_ = -1;
    std::vector<uint8_t> draw_, out_;
    char text_[OVERLAY_TEXT_SIZE];
};

TEST_F(OverlaySecond, PartnerFieldsInTheLineAndSpeedWrittenBack)
{
    Record *r = make_segment();
    ASSERT_EQ(overlay_open_for_test(), 1);
    CfgSetGpsSpeed(7.9);
    CfgSetGpsSignalAvg(31.75);
    std::string line = second();
    EXPECT_NE(line.find(" v2.33.014  20270102-07h37m02s ---km/h 12.4V MIC ON CH2"), std::string::npos) << line;
    EXPECT_EQ(r->speed, 7);
    EXPECT_EQ(CfgGetGpsInsert(), 1);
#if MOBREC_EDITION_QLT580
    EXPECT_EQ(r->signal, 31.0);
#endif
    // With a fix the speed is shown; the record's next values come through.
    CfgSetGpsFixed(1);
    r->micOn = 0;
    r->channel = 0;
    r->insert = 0;
    line = second();
    EXPECT_NE(line.find(" v2.33.014  20270102-07h37m03s 007km/h 12.4V MIC OFF CH1"), std::string::npos) << line;
    EXPECT_EQ(CfgGetGpsInsert(), 0);
    // The strip holds the drawn line: the output copy equals the drawing.
    EXPECT_EQ(memcmp(draw_.data(), out_.data(), OVERLAY_STRIP_YUV), 0);
    shmdt(r);
}

TEST_F(OverlaySecond, DisabledFrontCameraGetsNoStripButTheRecordIsKept)
{
    Record *r = make_segment();
    ASSERT_EQ(overlay_open_for_test(), 1);
    CfgSetGpsSpeed(42.2);
    overlay_wait_second();
    EXPECT_EQ(overlay_render_second(draw_.data(), out_.data(), text_), 0);
    EXPECT_EQ(r->speed, 42);
    // Enabled, with the front channel's full-HD size: handed over.
    SystemDeviceGetDeviceConfig()->frontCamera.enable = 1;
    enc_temp_param.enc_info[0].resolution = 0;   // full HD
    EXPECT_EQ(overlay_render_second(draw_.data(), out_.data(), text_), 1);
    SystemDeviceGetDeviceConfig()->frontCamera.enable = 0;
    shmdt(r);
}

TEST_F(OverlaySecond, MissingRecordStampsZerosAndIsAttachedWhenItAppears)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(overlay_open_for_test(), 1);
    CfgSetGpsSpeed(50);
    CfgSetGpsInsert(1);
    std::string line = second();
    line = second();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(line.find(" v0.00.000  20270102-07h37m03s ---km/h 0.0V MIC OFF CH1"), std::string::npos) << line;
    EXPECT_EQ(CfgGetGpsInsert(), 1) << "nothing read from a missing record";
    // The attach failure is logged once, not every second.
    size_t n = 0;
    for (size_t at = log.find("shmget Error"); at != std::string::npos; at = log.find("shmget Error", at + 1))
        n++;
    EXPECT_EQ(n, 1u) << log;

    Record *r = make_segment();
    line = second();
    EXPECT_NE(line.find(" v2.33.014  "), std::string::npos) << line;
    EXPECT_EQ(r->speed, 50);
    shmdt(r);
}

TEST_F(OverlaySecond, TimerOnWholeSecondsOfTheRealTimeClock)
{
    ASSERT_EQ(overlay_open_for_test(), 1);
    ASSERT_EQ(FakeTimer::armed.size(), 1u);
    const itimerspec &a = FakeTimer::armed[0];
    EXPECT_EQ(a.it_value.tv_sec, kT0 + 1);
    EXPECT_EQ(a.it_value.tv_nsec, 0) << "on a whole second, not now + 1 s";
    EXPECT_EQ(a.it_interval.tv_sec, 1);
    EXPECT_EQ(a.it_interval.tv_nsec, 0);
    EXPECT_EQ(FakeTimer::armed_flags[0], TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET);
    EXPECT_EQ(overlay_manager()->fd, FakeTimer::open_fd);
    // Three seconds: three lines, one second apart, the timer kept.
    std::vector<std::string> times;
    for (int i = 0; i < 3; i++)
        times.push_back(second().substr(21 + 16 + 11, 18));
    EXPECT_EQ(times, (std::vector<std::string>{"20270102-07h37m02s", "20270102-07h37m03s", "20270102-07h37m04s"}));
    EXPECT_EQ(FakeTimer::armed.size(), 1u);
}

TEST_F(OverlaySecond, ClockSetReArmsOnTheNewTimeAndMovesTheLineAtOnce)
{
    ASSERT_EQ(overlay_open_for_test(), 1);
    second();
    const int old_fd = overlay_manager()->fd;
    // The clock is set back to 2026-06-01 12:00:00.25 UTC: the timer's read
    // is cancelled.
    FakeTimer::now = {1780315200, 250000000};
    FakeTimer::clock_was_set = true;
    const std::string line = second();
    EXPECT_NE(line.find("20260601-12h00m00s"), std::string::npos) << "stamped at once with the new time: " << line;
    ASSERT_EQ(FakeTimer::armed.size(), 2u);
    EXPECT_EQ(FakeTimer::armed[1].it_value.tv_sec, 1780315201);
    EXPECT_EQ(FakeTimer::armed[1].it_value.tv_nsec, 0);
    EXPECT_EQ(FakeTimer::armed_flags[1], TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET);
    EXPECT_EQ(FakeTimer::closed, std::vector<int>{old_fd});
    // The next line one second after the new time.
    EXPECT_NE(second().find("20260601-12h00m01s"), std::string::npos);
}

TEST_F(OverlaySecond, TimerThatNeverFiresIsArmedAgain)
{
    ASSERT_EQ(overlay_open_for_test(), 1);
    FakeTimer::never_fires = true;
    overlay_wait_second();
    EXPECT_EQ(FakeTimer::armed.size(), 2u);
}

TEST_F(OverlaySecond, FailedTimerCreationIsReportedAndRetriedOnceASecond)
{
    FakeTimer::fail_create = 4;   // at open, then three seconds
    testing::internal::CaptureStdout();
    ASSERT_EQ(overlay_open_for_test(), 1);
    EXPECT_EQ(overlay_manager()->fd, -1);
    std::vector<std::string> lines;
    for (int i = 0; i < 4; i++)
        lines.push_back(second());
    const std::string log = testing::internal::GetCapturedStdout();
    // Each second without a timer tried to make it once and then slept to
    // the next whole second: no 33 ms renders.
    EXPECT_EQ(FakeTimer::creates, 5);
    ASSERT_EQ(FakeTimer::sleeps.size(), 3u);
    EXPECT_EQ(FakeTimer::sleeps[0].tv_sec, 0);
    EXPECT_EQ(FakeTimer::sleeps[0].tv_nsec, 300000000L);
    EXPECT_EQ(FakeTimer::sleeps[1].tv_sec, 1);
    EXPECT_EQ(FakeTimer::sleeps[1].tv_nsec, 0);
    for (int i = 0; i < 4; i++)
        EXPECT_NE(lines[i].find("20270102-07h37m0" + std::to_string(2 + i) + "s"), std::string::npos) << lines[i];
    // Reported at the first failure, and when the timer came.
    EXPECT_NE(log.find("timerfd_create() ERROR."), std::string::npos) << log;
    EXPECT_EQ(log.find("timerfd_create() ERROR."), log.rfind("timerfd_create() ERROR.")) << log;
    EXPECT_NE(log.find("timer armed after 4 failures"), std::string::npos) << log;
    EXPECT_GE(overlay_manager()->fd, 0);
}

}  // namespace
