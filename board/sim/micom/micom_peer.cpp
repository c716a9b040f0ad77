// micom_peer - the simulated M3 micro-controller (micom_peer.h).
#include "micom_peer.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "board.h"
#include "scenario.h"
#include "serial.h"
#include "sim.h"

namespace board::sim::micom {

namespace {

std::mutex g_mu;
Heard g_heard;

struct Settings {
    bool reports = true;
    bool garbage = false;
    int acc = 1;
    double volts = 12.6;
    int temp = 35;
};

Settings settings_at(double t)
{
    Settings s;
    for (const ScenarioEvent &e : scenario().events()) {
        if (e.time > t)
            break;
        if (e.name != "m3")
            continue;
        if (e.args.count("reports"))
            s.reports = e.arg("reports") != "off";
        if (e.args.count("garbage"))
            s.garbage = e.num("garbage", 0) != 0;
        s.acc = (int)e.num("acc", s.acc);
        s.volts = e.num("volts", s.volts);
        s.temp = (int)e.num("temp", s.temp);
    }
    return s;
}

long long mono_ns()
{
    timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

class Micom final : public serial::Peer {
public:
    unsigned baud() const override { return 19200; }
    void attached(serial::Line &line) override { line.wake_at(mono_ns() + 1000000000LL); }
    void dtr_changed(serial::Line &line, bool up) override
    {
        if (up)
            line.wake_at(mono_ns() + 1000000000LL);
    }
    void received(serial::Line &, const uint8_t *data, size_t n) override
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (size_t i = 0; i < n; i++) {
            if (have_ == 0 && data[i] != 0x32) {
                g_heard.bad++;
                continue;
            }
            frame_[have_++] = data[i];
            if (have_ < 4)
                continue;
            have_ = 0;
            if ((uint8_t)(frame_[0] + frame_[1] + frame_[2]) != frame_[3]) {
                g_heard.bad += 4;
                continue;
            }
            g_heard.frames++;
            memcpy(g_heard.last, frame_, 4);
            if (frame_[1] == 1)
                g_heard.heartbeats++;
            if (frame_[1] == 2 || frame_[1] == 3) {
                g_heard.shutdowns++;
                shutdown_ = true;
            }
        }
    }
    void wake(serial::Line &line, long long now) override
    {
        const Settings s = settings_at(now_s());
        if (line.dtr() && s.reports) {
            uint8_t r[7];
            const int dv = (int)std::lround(s.volts * 10);
            r[0] = s.garbage ? 'X' : 'C';
            r[1] = (uint8_t)(s.acc ? 1 : 0);
            r[2] = (uint8_t)(dv >> 8);
            r[3] = (uint8_t)dv;
            r[4] = (uint8_t)s.temp;
            {
                std::lock_guard<std::mutex> g(g_mu);
                r[5] = shutdown_ ? 1 : 0;
            }
            r[6] = (uint8_t)(report_checksum(r) + (s.garbage ? 1 : 0));
            line.send(r, sizeof r);
        }
        line.wake_at(now + 1000000000LL);
    }

private:
    uint8_t frame_[4] = {};
    int have_ = 0;
    bool shutdown_ = false;
};

}  // namespace

uint8_t report_checksum(const uint8_t *f)
{
    unsigned sum = 0;
    for (int i = 0; i < 6; i++)
        sum += f[i];
    return (uint8_t)sum;
}

Heard heard()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_heard;
}

std::unique_ptr<serial::Peer> make_peer() { return std::make_unique<Micom>(); }

BOARD_SIM_REGISTER(serial::register_peer_kind("m3", [](const ScenarioEvent &) { return make_peer(); });
                   serial::set_default_peer("/dev/ttyTCC2", "m3"));

}  // namespace board::sim::micom
