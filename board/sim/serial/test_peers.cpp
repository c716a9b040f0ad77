// test_peers - the serial peers for tests and scenarios: one that echoes
// and one that plays a recorded byte file (README.md).
#include <fstream>
#include <sstream>

#include "board.h"
#include "scenario.h"
#include "serial.h"
#include "sim.h"

namespace board::sim::serial {
namespace {

class EchoPeer final : public Peer {
public:
    explicit EchoPeer(unsigned baud) : baud_(baud) {}
    void received(Line &line, const uint8_t *data, size_t n) override { line.send(data, n); }
    unsigned baud() const override { return baud_; }

private:
    unsigned baud_;
};

class PlayPeer final : public Peer {
public:
    PlayPeer(std::string bytes, double at_s, double loop_s, unsigned baud)
        : bytes_(std::move(bytes)), at_s_(at_s), loop_s_(loop_s), baud_(baud)
    {
    }
    void attached(Line &line) override
    {
        double t = now_s();
        next_s_ = at_s_ < 0 ? t : at_s_;
        schedule(line);
    }
    void wake(Line &line, long long) override
    {
        line.send(bytes_.data(), bytes_.size());
        next_s_ = loop_s_ > 0 ? next_s_ + loop_s_ : -1;
        schedule(line);
    }
    unsigned baud() const override { return baud_; }

private:
    void schedule(Line &line)
    {
        if (next_s_ < 0)
            return;
        // Board seconds to the board's monotonic clock.
        timespec ts;
        board_clock_gettime(CLOCK_MONOTONIC, &ts);
        long long now = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
        double ahead = next_s_ - now_s();
        line.wake_at(now + (ahead > 0 ? (long long)(ahead * 1e9) : 0) + 1);
    }

    std::string bytes_;
    double at_s_, loop_s_;
    unsigned baud_;
    double next_s_ = -1;
};

std::string read_file(const std::string &path)
{
    std::ifstream f(path[0] == '/' ? host_path(path) : path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

BOARD_SIM_REGISTER(
    register_peer_kind("echo",
                       [](const ScenarioEvent &e) { return make_echo_peer((unsigned)e.num("baud", 0)); });
    register_peer_kind("play", [](const ScenarioEvent &e) -> std::unique_ptr<Peer> {
        std::string file = e.arg("file");
        if (file.empty() && e.words.size() > 2)
            file = e.words[2];
        return make_play_peer(read_file(file), e.num("at", e.time), e.num("loop", 0), (unsigned)e.num("baud", 0));
    }));

}  // namespace

std::unique_ptr<Peer> make_echo_peer(unsigned baud) { return std::make_unique<EchoPeer>(baud); }

std::unique_ptr<Peer> make_play_peer(std::string bytes, double at_s, double loop_s, unsigned baud)
{
    return std::make_unique<PlayPeer>(std::move(bytes), at_s, loop_s, baud);
}

}  // namespace board::sim::serial
