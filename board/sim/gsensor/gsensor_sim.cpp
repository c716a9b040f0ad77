// gsensor_sim - the simulated accelerometer's live nodes (see gsensor_sim.h
// and README.md).
#include "gsensor_sim.h"

#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>

#include "scenario.h"
#include "sim.h"

namespace board::sim::gsensor {
namespace {

const char kDir[] = "/sys/devices/virtual/input/input0/";
const double kPi = 3.14159265358979323846;
const double kCountsPerG = 512;

std::mutex g_mu;
std::map<std::string, std::string> &settings()
{
    static auto *m = new std::map<std::string, std::string>;   // never destroyed: threads may outlive exit()
    return *m;
}

int16_t clamp_count(double v)
{
    // Keeps the count in 0 to 2047. With zero g at 1024 and 512 counts per g, that is -2 g to just
    // under +2 g; a 2 g peak on the resting x axis sums to 2048 and reads 2047.
    long r = std::lround(v);
    if (r < 0)
        r = 0;
    if (r > 2047)
        r = 2047;
    return (int16_t)r;
}

// A bump: a damped oscillation starting at its peak.
double bump(const ScenarioEvent &e, double dt)
{
    const double dur = e.num("dur", 0.4);
    // The bump is zero before its start and from dur on. Refusing dur <= 0 also protects the
    // division below.
    if (dt < 0 || dur <= 0 || dt >= dur)
        return 0;
    const double g = e.num("g", 2.0);
    const double hz = e.num("hz", 6);
    // The decay reaches e^-3, about 5 percent, at the end of dur. With the defaults the bump is
    // 1024 counts at dt = 0 and about 71 at dt = 0.2.
    return g * kCountsPerG * std::exp(-3 * dt / dur) * std::cos(2 * kPi * hz * dt);
}

}  // namespace

Sample sample_at(double t)
{
    // Starts from the resting values and adds in floating point. Clamping waits until the end, so
    // overlapping impacts can cancel or add up before the limits apply.
    double a[3] = {1024, 1024, 1536};
    const ScenarioEvent *vib = nullptr;
    for (const ScenarioEvent &e : scenario().events()) {
        // Stopping here relies on the events being in time order.
        if (e.time > t)
            break;
        if (e.name == "vibration")
            vib = &e;
        if (e.name != "impact")
            continue;
        const std::string axis = e.arg("axis", "x");
        const double v = bump(e, t - e.time);
        if (axis == "x" || axis == "all")
            a[0] += v;
        if (axis == "y" || axis == "all")
            a[1] += v;
        if (axis == "z" || axis == "all")
            a[2] += v;
    }
    if (vib) {
        bool off = false;
        for (const std::string &w : vib->words)
            off = off || w == "off";
        const double g = off ? 0 : vib->num("g", 0.03);
        const double hz = vib->num("hz", 12);
        // The 2.1 radian step per axis keeps the three axes from swinging together. The default
        // 0.03 g is a swing of about 15 counts either way.
        for (int i = 0; i < 3; ++i)
            a[i] += g * kCountsPerG * std::sin(2 * kPi * hz * t + i * 2.1);
    }
    Sample s;
    s.x = clamp_count(a[0]);
    s.y = clamp_count(a[1]);
    s.z = clamp_count(a[2]);
    return s;
}

State state_at(double t, int *short_bytes)
{
    auto e = scenario().last("gsensor", t);
    if (!e)
        return State::ok;
    // Without "for" the state has no end. A line at 10 with for=5 holds from 10 up to but not
    // including 15, and then the sensor is ok again, even if an earlier line had set another
    // state.
    const double span = e->num("for", -1);
    if (span >= 0 && t >= e->time + span)
        return State::ok;
    // The first word known here decides; others are passed over.
    for (const std::string &w : e->words) {
        if (w == "fail")
            return State::fail;
        if (w == "short") {
            // Written for a short read only. In the other states the caller's value is left as it
            // was.
            if (short_bytes)
                *short_bytes = (int)e->num("bytes", 4);
            return State::short_read;
        }
        if (w == "absent")
            return State::absent;
        if (w == "unprobed")
            return State::unprobed;
    }
    return State::ok;
}

std::string setting(const std::string &node)
{
    // This takes g_mu, which is not recursive, so it must not be called with the lock already
    // held.
    std::lock_guard<std::mutex> g(g_mu);
    auto it = settings().find(node);
    return it == settings().end() ? "" : it->second;
}

void reset_settings()
{
    std::lock_guard<std::mutex> g(g_mu);
    settings().clear();
}

namespace {

// The argument is ignored: while the sensor is absent, open and later access alike give ENOENT.
int absent_fault(bool)
{
    return state_at(now_s()) == State::absent ? ENOENT : 0;
}

LiveNode text_node(const std::string &name, const std::string &initial)
{
    LiveNode n;
    n.read = [name, initial] {
        std::string v = setting(name);
        // An empty stored text reads as the initial one, so writing just a newline brings the
        // initial value back.
        return (v.empty() ? initial : v) + "\n";
    };
    n.write = [name](const std::string &text) {
        std::string v = text;
        // Trailing newlines and blanks are dropped because the read adds its own newline: "1\n" is
        // stored as "1" and reads back as "1\n".
        while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
            v.pop_back();
        std::lock_guard<std::mutex> g(g_mu);
        settings()[name] = v;
        return 0;
    };
    n.fault = absent_fault;
    return n;
}

void register_nodes()
{
    const std::string dir = kDir;
    LiveNode name;
    name.read = [] { return std::string("bma250\n"); };
    name.fault = absent_fault;
    add_live_node(dir + "name", name);

    LiveNode probing;
    // Padded to the 8 bytes the recorder reads; "0" while not probed.
    probing.read = [] { return state_at(now_s()) == State::unprobed ? std::string("0      \n") : std::string("1      \n"); };
    probing.fault = absent_fault;
    add_live_node(dir + "probing", probing);

    for (const char *n : {"enable", "bandwidth", "delay", "range", "gather"})
        add_live_node(dir + n, text_node(n, "0"));

    LiveNode value;
    value.read = [] {
        // One time serves both the state and the sample, so they describe the same moment.
        const double t = now_s();
        int bytes = 8;
        if (state_at(t, &bytes) != State::short_read)
            bytes = 8;
        const Sample s = sample_at(t);
        const int16_t w[4] = {s.x, s.y, s.z, s.dummy};
        std::string out;
        for (int16_t v : w) {
            // Low byte first: 1536 is 0x0600 and goes out as 00 06.
            out.push_back((char)(v & 0xFF));
            out.push_back((char)((uint16_t)v >> 8));
        }
        // The default of 4 bytes leaves x and y only. A count outside 0 to 7 leaves the full 8
        // bytes.
        if (bytes >= 0 && bytes < 8)
            out.resize((size_t)bytes);
        return out;
    };
    value.fault = [](bool at_open) {
        const State st = state_at(now_s());
        if (st == State::absent)
            return ENOENT;
        // In the fail state the open still succeeds and the error appears afterwards, whereas an
        // absent sensor fails at the open already.
        return !at_open && st == State::fail ? EIO : 0;
    };
    add_live_node(dir + "value", value);
}

}  // namespace

}  // namespace board::sim::gsensor

BOARD_SIM_REGISTER(board::sim::gsensor::register_nodes());
