// The pacing of the board's serial ports: how fast bytes come in and go out
// at 9600 and 19200 baud (8N1: 10 bits a byte), how evenly, what a whole
// NMEA line takes, and what the port's thread costs.
//
//   build/bench/serial_pacing_bench [BYTES]
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "board.h"
#include "board_testing.h"
#include "serial.h"

namespace serial = board::sim::serial;

namespace {

double mono_s()
{
    timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double cpu_s()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Keeps the arrival time of every byte the program sends.
class Clocked : public serial::Peer {
public:
    void attached(serial::Line &line) override { line_ = &line; }
    void received(serial::Line &, const uint8_t *, size_t n) override
    {
        std::lock_guard<std::mutex> g(mu);
        double t = mono_s();
        for (size_t i = 0; i < n; ++i)
            times.push_back(t);
    }
    serial::Line *line_ = nullptr;
    std::mutex mu;
    std::vector<double> times;
};

struct termios raw_at(speed_t speed)
{
    struct termios t;
    memset(&t, 0, sizeof t);
    t.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cc[VMIN] = 1;
    return t;
}

// Milliseconds a byte (slope of the arrivals) and the largest distance of
// an arrival from the straight line through the first and last (ms).
void fit(const std::vector<double> &t, double *per_ms, double *dev_ms)
{
    size_t n = t.size();
    *per_ms = n > 1 ? (t[n - 1] - t[0]) * 1e3 / (double)(n - 1) : 0;
    double dev = 0;
    for (size_t i = 0; i < n; ++i)
        dev = std::max(dev, std::fabs((t[i] - t[0]) * 1e3 - *per_ms * (double)i));
    *dev_ms = dev;
}

void run(const char *node, unsigned baud, speed_t speed, size_t bytes)
{
    const double expect_ms = 10.0 * 1000.0 / baud;
    int fd = board_open(node, O_RDWR | O_NOCTTY);
    struct termios t = raw_at(speed);
    board_tcsetattr(fd, TCSANOW, &t);
    auto peer = std::make_unique<Clocked>();
    Clocked *p = peer.get();
    serial::attach(node, std::move(peer));

    // In: the peer sends a block, the program reads byte by byte.
    std::string block(bytes, 'U');
    std::vector<double> in;
    double c0 = cpu_s();
    p->line_->send(block.data(), block.size());
    char b[64];
    while (in.size() < bytes) {
        ssize_t r = board_read(fd, b, sizeof b);
        double now = mono_s();
        for (ssize_t i = 0; i < r; ++i)
            in.push_back(now);
    }
    double cpu_in = cpu_s() - c0;
    double per, dev;
    fit(in, &per, &dev);
    printf("%-13s %6u  in   %8.4f  %8.4f  %8.3f  %8.3f  %6.1f\n", node, baud, expect_ms, per, dev,
           (in.back() - in.front()), 100.0 * cpu_in / std::max(1e-9, in.back() - in.front()));

    // Out: the program writes the block at once, the peer hears it paced.
    c0 = cpu_s();
    double w0 = mono_s();
    board_write(fd, block.data(), block.size());
    board_tcdrain(fd);
    double drained = mono_s() - w0;
    board::testing::wait_until([&] {
        std::lock_guard<std::mutex> g(p->mu);
        return p->times.size() >= bytes;
    }, 30, 5);
    double cpu_out = cpu_s() - c0;
    std::vector<double> out;
    {
        std::lock_guard<std::mutex> g(p->mu);
        out = p->times;
    }
    fit(out, &per, &dev);
    printf("%-13s %6u  out  %8.4f  %8.4f  %8.3f  %8.3f  %6.1f\n", node, baud, expect_ms, per, dev, drained,
           100.0 * cpu_out / std::max(1e-9, drained));

    // A whole NMEA line in canonical mode: from the send to the read.
    t.c_lflag = ICANON;
    t.c_iflag = IGNPAR | ICRNL;
    board_tcsetattr(fd, TCSAFLUSH, &t);
    const std::string line = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";
    double l0 = mono_s();
    p->line_->send(line.data(), line.size());
    char lb[256];
    ssize_t got = board_read(fd, lb, sizeof lb);
    double took = (mono_s() - l0) * 1e3;
    printf("%-13s %6u  line %3zd bytes in %.2f ms (the wire: %.2f ms)\n", node, baud, got, took,
           expect_ms * (double)line.size());
    board_read(fd, lb, sizeof lb);   // the empty line of the LF after the CR
    serial::attach(node, nullptr);
    board_close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
    size_t bytes = argc > 1 ? (size_t)atol(argv[1]) : 1000;
    board::testing::ScratchRoot root;
    setenv("BOARD_TRACE", "off", 1);
    board::sim::reload_environment();
    printf("# %zu bytes each way; ms per byte: expected (10 bits / baud) and measured (slope);\n"
           "# dev: largest distance of an arrival from the even line (ms); total s; CPU %% of one core\n",
           bytes);
    printf("%-13s %6s  %-4s %8s  %8s  %8s  %8s  %6s\n", "port", "baud", "dir", "expect", "measured", "dev", "total",
           "cpu");
    run("/dev/ttyTCC1", 9600, B9600, bytes);
    run("/dev/ttyTCC2", 19200, B19200, bytes);
    return 0;
}
