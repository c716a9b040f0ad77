// The board's serial ports: the line discipline as the GPS port (canonical
// lines) and the micro-controller port (raw 7-byte frames) use it, readiness,
// flushes, the settings, faults and silence from the scenario, and two opens
// of one port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_testing.h"
#include "serial.h"
#include "sim.h"

namespace serial = board::sim::serial;

namespace {

const char kGps[] = "/dev/ttyTCC1";
const char kMicom[] = "/dev/ttyTCC2";

double mono_s()
{
    timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleep_s(double s)
{
    timespec ts{(time_t)s, (long)((s - (time_t)s) * 1e9)};
    board_nanosleep(&ts, nullptr);
}

// The GPS port's settings: 9600 8N1, CR read as LF, canonical, no echo.
struct termios gps_settings()
{
    struct termios t = serial::boot_settings();
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cflag &= ~(PARENB | CRTSCTS);
    t.c_iflag = IGNPAR | ICRNL;
    t.c_oflag = 0;
    t.c_lflag = ICANON;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

// The micro-controller's: 19200 8N1 raw, VMIN 7, VTIME 0, no other characters.
struct termios micom_settings(int vmin = 7, int vtime = 0)
{
    struct termios t;
    memset(&t, 0, sizeof t);
    t.c_cflag = B19200 | CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    t.c_cc[VMIN] = (cc_t)vmin;
    t.c_cc[VTIME] = (cc_t)vtime;
    return t;
}

// A peer the test drives: it keeps what the program sent, and sends what
// the test gives it.
class TestPeer : public serial::Peer {
public:
    void attached(serial::Line &line) override { line_ = &line; }
    void detached() override { line_ = nullptr; }
    void received(serial::Line &, const uint8_t *d, size_t n) override
    {
        std::lock_guard<std::mutex> g(mu_);
        heard_.append(reinterpret_cast<const char *>(d), n);
    }
    void dtr_changed(serial::Line &, bool up) override { dtr_ = up ? 1 : 0; }
    unsigned baud() const override { return baud_; }

    void send(const std::string &s) { line_->send(s.data(), s.size()); }
    std::string heard()
    {
        std::lock_guard<std::mutex> g(mu_);
        return heard_;
    }
    serial::Line *line_ = nullptr;
    unsigned baud_ = 0;
    std::atomic<int> dtr_{-1};

private:
    std::mutex mu_;
    std::string heard_;
};

class SerialPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const std::string &p : serial::ports())
            serial::reset(p);
    }
    void TearDown() override
    {
        for (int fd : fds_)
            board_close(fd);
        for (const std::string &p : serial::ports())
            serial::reset(p);
        unsetenv("BOARD_SCENARIO");
        board::sim::reload_environment();
    }
    void scenario(const std::string &text)
    {
        root_.write_file("/scenario.txt", text);
        setenv("BOARD_SCENARIO", root_.host("/scenario.txt").c_str(), 1);
        board::sim::reload_environment();
    }
    int open_port(const char *node, int flags, const struct termios &t)
    {
        int fd = board_open(node, flags);
        EXPECT_GE(fd, 0) << node;
        fds_.push_back(fd);
        EXPECT_EQ(board_tcflush(fd, TCIFLUSH), 0);
        EXPECT_EQ(board_tcsetattr(fd, TCSANOW, &t), 0);
        return fd;
    }
    void close_port(int fd)
    {
        fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
        EXPECT_EQ(board_close(fd), 0);
    }
    TestPeer *peer(const char *node)
    {
        auto p = std::make_unique<TestPeer>();
        TestPeer *raw = p.get();
        EXPECT_TRUE(serial::attach(node, std::move(p)));
        return raw;
    }
    // Waits (bounded) until fd is readable; false when it does not become so.
    static bool readable(int fd, int ms)
    {
        struct pollfd p = {fd, POLLIN, 0};
        return board_poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
    }
    static std::string read_some(int fd, size_t n)
    {
        std::string s(n, '\0');
        ssize_t r = board_read(fd, s.data(), n);
        s.resize(r > 0 ? (size_t)r : 0);
        return s;
    }

    board::testing::ScratchRoot root_;
    std::vector<int> fds_;
};

TEST_F(SerialPort, CanonicalReadsReturnWholeLines)
{
    int fd = open_port(kGps, O_RDWR | O_NOCTTY, gps_settings());
    TestPeer *p = peer(kGps);
    // CR becomes LF (so CR LF ends a line and then an empty one); the erase
    // character takes back the byte before it; the end-of-file character
    // ends a line without being read; a line waits for its end.
    p->send("$GPRMC,1*00\r\n$GPGGA,2\x7f" "3\n$GPGSV\x04no end yet");
    struct Case {
        size_t count;
        std::string expect;
    } cases[] = {
        {256, "$GPRMC,1*00\n"}, {256, "\n"}, {4, "$GPG"}, {256, "GA,3\n"}, {256, "$GPGSV"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(read_some(fd, c.count), c.expect);
    // The unfinished line is not there for a non-blocking read ...
    int one = 1;
    ASSERT_EQ(board_ioctl(fd, FIONBIO, &one), 0);
    char b[64];
    sleep_s(0.05);
    EXPECT_EQ(board_read(fd, b, sizeof b), -1);
    EXPECT_EQ(errno, EAGAIN);
    // ... until its end arrives.
    p->send("\r");
    ASSERT_TRUE(readable(fd, 2000));
    EXPECT_EQ(read_some(fd, 64), "no end yet\n");
}

TEST_F(SerialPort, RawReadsOfSevenByteFrames)
{
    // Blocking, VMIN 7: whole frames, also when they arrive in pieces.
    int fd = open_port(kMicom, O_RDWR | O_NOCTTY, micom_settings());
    TestPeer *p = peer(kMicom);
    const std::string frame = std::string("C\x01\x02\x03\x04\x05", 6) + char(0x43 + 15);
    p->send(frame.substr(0, 3));
    sleep_s(0.05);
    p->send(frame.substr(3) + frame);
    EXPECT_EQ(read_some(fd, 7), frame);
    EXPECT_EQ(read_some(fd, 7), frame);
    // A read of fewer bytes than VMIN returns when that many are there.
    p->send("xyz");
    EXPECT_EQ(read_some(fd, 2), "xy");
}

TEST_F(SerialPort, RawReadTimeOuts)
{
    // VMIN 7 with VTIME 2: the timer runs from the last byte; a block of 3
    // bytes comes back short after 0.2 s.
    int fd = open_port(kMicom, O_RDWR | O_NOCTTY, micom_settings(7, 2));
    TestPeer *p = peer(kMicom);
    p->send("abc");
    double t0 = mono_s();
    EXPECT_EQ(read_some(fd, 7), "abc");
    double dt = mono_s() - t0;
    EXPECT_GE(dt, 0.2);
    EXPECT_LT(dt, 1.5);
    // VMIN 0, VTIME 3: nothing for 0.3 s gives 0; a byte ends the wait at once.
    struct termios t = micom_settings(0, 3);
    ASSERT_EQ(board_tcsetattr(fd, TCSANOW, &t), 0);
    char b[8];
    t0 = mono_s();
    EXPECT_EQ(board_read(fd, b, sizeof b), 0);
    EXPECT_GE(mono_s() - t0, 0.3);
    p->send("z");
    EXPECT_EQ(read_some(fd, 8), "z");
    // VMIN 0, VTIME 0: a poll of what is there, 0 without waiting, also
    // non-blocking (as Linux answers).
    t = micom_settings(0, 0);
    ASSERT_EQ(board_tcsetattr(fd, TCSANOW, &t), 0);
    int one = 1;
    ASSERT_EQ(board_ioctl(fd, FIONBIO, &one), 0);
    EXPECT_EQ(board_read(fd, b, sizeof b), 0);
    // VMIN 7 non-blocking: what is there, EAGAIN for nothing.
    t = micom_settings(7, 0);
    ASSERT_EQ(board_tcsetattr(fd, TCSANOW, &t), 0);
    EXPECT_EQ(board_read(fd, b, sizeof b), -1);
    EXPECT_EQ(errno, EAGAIN);
    p->send("xyz");
    sleep_s(0.05);
    EXPECT_EQ(read_some(fd, 7), "xyz");
}

TEST_F(SerialPort, PollReadinessInBothModes)
{
    // Raw, VMIN 7, VTIME 0: readable only with 7 bytes (a block of 3 is
    // not seen until the next one completes it).
    int fd = open_port(kMicom, O_RDWR | O_NOCTTY | O_NONBLOCK, micom_settings());
    TestPeer *p = peer(kMicom);
    p->send("123");
    EXPECT_FALSE(readable(fd, 200));
    p->send("4567");
    EXPECT_TRUE(readable(fd, 1000));
    EXPECT_EQ(read_some(fd, 7), "1234567");
    // With VTIME set, one byte is enough.
    struct termios t = micom_settings(7, 1);
    ASSERT_EQ(board_tcsetattr(fd, TCSANOW, &t), 0);
    p->send("8");
    EXPECT_TRUE(readable(fd, 1000));
    EXPECT_EQ(read_some(fd, 7), "8");
    // Canonical: a whole line.
    int g = open_port(kGps, O_RDWR | O_NOCTTY | O_NONBLOCK, gps_settings());
    TestPeer *q = peer(kGps);
    q->send("$GPGGA,partial");
    EXPECT_FALSE(readable(g, 200));
    q->send("\r");
    EXPECT_TRUE(readable(g, 1000));
    // Writable while less than 256 bytes wait to leave; not after a long write.
    struct pollfd w = {g, POLLOUT, 0};
    EXPECT_EQ(board_poll(&w, 1, 0), 1);
    std::string big(1000, 'x');
    EXPECT_EQ(board_write(g, big.data(), big.size()), 1000);
    w.revents = 0;
    EXPECT_EQ(board_poll(&w, 1, 0), 0);
}

TEST_F(SerialPort, AWaitingPollSleepsUntilThePortChanges)
{
    // A poll waiting on the port wakes when a byte arrives (or once a
    // slice), not every few milliseconds: its thread's switches count that.
    int g = open_port(kGps, O_RDWR | O_NOCTTY | O_NONBLOCK, gps_settings());
    TestPeer *q = peer(kGps);
    auto switches = [] {
        struct rusage r;
        getrusage(RUSAGE_THREAD, &r);
        return r.ru_nvcsw + r.ru_nivcsw;
    };
    std::thread later([q] {
        sleep_s(0.4);
        q->send("$GPGGA,1\r");
    });
    struct pollfd p = {g, POLLIN, 0};
    long s0 = switches();
    EXPECT_EQ(board_poll(&p, 1, 5000), 1);
    long during = switches() - s0;
    later.join();
    EXPECT_TRUE(p.revents & POLLIN);
    EXPECT_EQ(read_some(g, 64), "$GPGGA,1\n");
    EXPECT_LT(during, 60) << "a wake-up every 2 ms would be some 200";
    // Nothing arrives: the time-out, after a wake-up per slice.
    s0 = switches();
    p.revents = 0;
    EXPECT_EQ(board_poll(&p, 1, 600), 0);
    EXPECT_LT(switches() - s0, 30) << "a wake-up every 2 ms would be some 300";
}

TEST_F(SerialPort, FlushDropsPendingInputNotTheWire)
{
    int fd = open_port(kGps, O_RDWR | O_NOCTTY | O_NONBLOCK, gps_settings());
    TestPeer *p = peer(kGps);
    p->send("$OLD,1\r\n");
    ASSERT_TRUE(readable(fd, 1000));
    sleep_s(0.02);
    ASSERT_EQ(board_tcflush(fd, TCIFLUSH), 0);
    char b[64];
    EXPECT_EQ(board_read(fd, b, sizeof b), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(serial::counters(kGps).flushed_in, 0u);
    // Output not yet on the wire is dropped by an output flush.
    std::string out(200, 'o');
    ASSERT_EQ(board_write(fd, out.data(), out.size()), 200);
    ASSERT_EQ(board_tcflush(fd, TCOFLUSH), 0);
    ASSERT_EQ(board_tcdrain(fd), 0);
    EXPECT_LT(p->heard().size(), 20u);
    EXPECT_GT(serial::counters(kGps).flushed_out, 180u);
    // What is still on its way arrives after the flush.
    p->send("$NEW,2\r\n");
    ASSERT_TRUE(readable(fd, 1000));
    EXPECT_EQ(read_some(fd, 64), "$NEW,2\n");
    EXPECT_EQ(board_tcflush(fd, 7), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SerialPort, InjectedReadErrorAndShortReadReachTheReader)
{
    scenario("0 fail /dev/ttyTCC2 read times=1\n0 short_read /dev/ttyTCC2 bytes=3\n");
    int fd = open_port(kMicom, O_RDWR | O_NOCTTY | O_NONBLOCK, micom_settings());
    peer(kMicom)->send("ABCDEFG");
    // The failing read makes the port readable even before data is there.
    ASSERT_TRUE(readable(fd, 1000));
    char b[8];
    EXPECT_EQ(board_read(fd, b, 7), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_TRUE(readable(fd, 1000));
    EXPECT_EQ(read_some(fd, 7), "ABC");       // the short read
    EXPECT_EQ(read_some(fd, 7), "DEFG");      // then reads as usual
    bool read_seen = false;
    for (const auto &l : root_.trace())
        read_seen = read_seen || (l.node == kMicom && l.request == "read" && l.result == "-1 EIO");
    EXPECT_TRUE(read_seen);
}

TEST_F(SerialPort, SilenceLosesWhatIsSentMeanwhile)
{
    scenario("0.4 silence /dev/ttyTCC1 until=1.0\n");
    int fd = open_port(kGps, O_RDWR | O_NOCTTY, gps_settings());
    // One short line every 0.1 s from the start of the board.
    ASSERT_TRUE(serial::attach(kGps, serial::make_play_peer("$L\r\n", 0, 0.1)));
    std::vector<double> arrivals;
    while (board::sim::now_s() < 1.5) {
        std::string s = read_some(fd, 64);
        if (s == "$L\n")
            arrivals.push_back(board::sim::now_s());
    }
    ASSERT_FALSE(arrivals.empty());
    int before = 0, during = 0, after = 0;
    for (double t : arrivals)
        (t < 0.4 ? before : t < 1.0 ? during : after)++;
    EXPECT_GE(before, 2);
    EXPECT_EQ(during, 0);
    EXPECT_GE(after, 3);
    EXPECT_GE(serial::counters(kGps).rx_lost, 5u * 4u);
}

TEST_F(SerialPort, SettingsReadBackAsSet)
{
    int fd = board_open(kGps, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    EXPECT_EQ(board_isatty(fd), 1);
    struct termios boot;
    ASSERT_EQ(board_tcgetattr(fd, &boot), 0);
    EXPECT_EQ(cfgetospeed(&boot), (speed_t)B9600);
    EXPECT_TRUE(boot.c_lflag & ICANON);
    EXPECT_TRUE(boot.c_lflag & ECHO);

    struct termios init_uart = serial::boot_settings();
    init_uart.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    init_uart.c_iflag = IGNPAR;
    init_uart.c_oflag = 0;
    init_uart.c_lflag = 0;
    const struct termios table[] = {gps_settings(), micom_settings(), micom_settings(0, 5), init_uart};
    for (const struct termios &t : table) {
        for (int action : {TCSANOW, TCSADRAIN, TCSAFLUSH}) {
            ASSERT_EQ(board_tcsetattr(fd, action, &t), 0);
            struct termios back;
            ASSERT_EQ(board_tcgetattr(fd, &back), 0);
            EXPECT_EQ(back.c_iflag, t.c_iflag);
            EXPECT_EQ(back.c_oflag, t.c_oflag);
            EXPECT_EQ(back.c_cflag, t.c_cflag);
            EXPECT_EQ(back.c_lflag, t.c_lflag);
            EXPECT_EQ(memcmp(back.c_cc, t.c_cc, NCCS), 0);
            EXPECT_EQ(cfgetispeed(&back), cfgetispeed(&t));
            EXPECT_EQ(cfgetospeed(&back), cfgetospeed(&t));
        }
    }
    EXPECT_EQ(board_tcsetattr(fd, 99, &table[0]), -1);
    EXPECT_EQ(errno, EINVAL);
    // A node that is not a terminal, a plain file, a descriptor of the host.
    root_.write_file("/plain.txt", "x");
    int plain = board_open("/plain.txt", O_RDONLY);
    ASSERT_GE(plain, 0);
    struct termios t;
    EXPECT_EQ(board_isatty(plain), 0);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(board_tcgetattr(plain, &t), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(board_tcflush(0, TCIFLUSH), -1);
    EXPECT_EQ(errno, ENOTTY);
    board_close(plain);
    // The settings in the trace, decoded.
    bool seen = false;
    for (const auto &l : root_.trace())
        seen = seen || (l.request == "tcsetattr TCSANOW" &&
                        l.argument.find("ispeed=19200 ospeed=19200 iflag=0 oflag=0 cflag=CS8|CREAD|CLOCAL lflag=0 "
                                        "vmin=7 vtime=0") != std::string::npos);
    EXPECT_TRUE(seen);
}

TEST_F(SerialPort, FaultsOnTheSettingsCalls)
{
    scenario("0 fail /dev/ttyTCC1 tcgetattr\n0 fail /dev/ttyTCC1 tcsetattr errno=EINVAL\n");
    int fd = board_open(kGps, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    struct termios t = gps_settings();
    EXPECT_EQ(board_tcgetattr(fd, &t), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(board_tcsetattr(fd, TCSANOW, &t), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(board_tcsetattr(fd, TCSANOW, &t), 0);
}

TEST_F(SerialPort, TwoOpensShareOneTerminal)
{
    int a = open_port(kMicom, O_RDWR | O_NOCTTY | O_NONBLOCK, micom_settings(1, 0));
    int b = board_open(kMicom, O_RDWR | O_NOCTTY);   // blocking
    ASSERT_GE(b, 0);
    fds_.push_back(b);
    TestPeer *p = peer(kMicom);
    // One set of settings ...
    struct termios tb;
    ASSERT_EQ(board_tcgetattr(b, &tb), 0);
    EXPECT_EQ(cfgetospeed(&tb), (speed_t)B19200);
    EXPECT_EQ(tb.c_cc[VMIN], 1);
    // ... one input queue: a byte is read once, by whoever reads first ...
    p->send("xy");
    sleep_s(0.05);
    EXPECT_EQ(read_some(a, 1), "x");
    EXPECT_EQ(read_some(b, 8), "y");
    // ... and each open its own blocking flag.
    char c;
    EXPECT_EQ(board_read(a, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Both write to the one line.
    ASSERT_EQ(board_write(a, "1", 1), 1);
    ASSERT_EQ(board_write(b, "2", 1), 1);
    ASSERT_EQ(board_tcdrain(b), 0);
    EXPECT_TRUE(board::testing::wait_until([&] { return p->heard() == "12"; }, 1.0, 1)) << p->heard();
    // Closing one leaves the other working.
    close_port(b);
    p->send("z");
    ASSERT_TRUE(readable(a, 1000));
    EXPECT_EQ(read_some(a, 8), "z");
    // The last close hangs up and drops what was not read; the settings stay.
    p->send("lost");
    sleep_s(0.05);
    EXPECT_EQ(p->dtr_.load(), 1);
    struct termios hup = micom_settings(1, 0);
    hup.c_cflag |= HUPCL;
    ASSERT_EQ(board_tcsetattr(a, TCSANOW, &hup), 0);
    close_port(a);
    EXPECT_TRUE(board::testing::wait_until([&] { return p->dtr_.load() == 0; }, 1.0, 1));
    int again = board_open(kMicom, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(again, 0);
    fds_.push_back(again);
    struct termios t;
    ASSERT_EQ(board_tcgetattr(again, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B19200);
    EXPECT_EQ(board_read(again, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(SerialPort, EchoPeerAndTheWireInTheTrace)
{
    int fd = open_port(kMicom, O_RDWR | O_NOCTTY, micom_settings(4, 0));
    ASSERT_TRUE(serial::attach(kMicom, serial::make_echo_peer()));
    const unsigned char frame[4] = {0x32, 0x01, 0x00, 0x33};
    for (unsigned char byte : frame)
        ASSERT_EQ(board_write(fd, &byte, 1), 1);
    EXPECT_EQ(read_some(fd, 4), std::string(reinterpret_cast<const char *>(frame), 4));
    // Each direction's burst is one trace line, in hex.
    bool tx = false, rx = false;
    board::testing::wait_until([&] {
        for (const auto &l : root_.trace()) {
            tx = tx || (l.node == kMicom && l.request == "tx" && l.argument == "32 01 00 33" && l.result == "4");
            rx = rx || (l.node == kMicom && l.request == "rx" && l.argument == "32 01 00 33" && l.result == "4");
        }
        return tx && rx;
    }, 1.0, 5);
    EXPECT_TRUE(tx);
    EXPECT_TRUE(rx);
}

TEST_F(SerialPort, WrongRateIsFramingErrors)
{
    // A 19200-baud device on a port set to 9600: with parity errors ignored
    // nothing arrives; otherwise each byte reads as NUL.
    struct termios t = gps_settings();
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    int fd = open_port(kGps, O_RDWR | O_NOCTTY | O_NONBLOCK, t);
    auto q = std::make_unique<TestPeer>();
    q->baud_ = 19200;
    TestPeer *qp = q.get();
    ASSERT_TRUE(serial::attach(kGps, std::move(q)));
    qp->send("abc");
    sleep_s(0.1);
    char b[8];
    EXPECT_EQ(board_read(fd, b, sizeof b), -1);
    t.c_iflag = 0;
    ASSERT_EQ(board_tcsetattr(fd, TCSANOW, &t), 0);
    qp->send("abc");
    sleep_s(0.1);
    EXPECT_EQ(read_some(fd, 8), std::string(3, '\0'));
}

TEST_F(SerialPort, ScenarioPicksThePeer)
{
    root_.write_file("/gps.nmea", "$GPZDA,1\r\n");
    scenario("0 serial /dev/ttyTCC1 play file=/gps.nmea loop=0.2\n");
    int fd = open_port(kGps, O_RDWR | O_NOCTTY | O_NONBLOCK, gps_settings());
    std::string got;
    board::testing::wait_until([&] {
        if (readable(fd, 50))
            got += read_some(fd, 64);
        return got.size() >= 18;
    }, 3.0, 1);
    EXPECT_EQ(got.substr(0, 18), "$GPZDA,1\n\n$GPZDA,1");
}

}  // namespace
