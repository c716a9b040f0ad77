// serial_port - the board's UARTs: one terminal per port with its line
// discipline, a wire paced at the baud rate, and the peer on its far end
// (serial.h, README.md).  Also the seam's terminal calls.
#include "serial.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "board.h"
#include "faults.h"
#include "scenario.h"
#include "sim.h"

namespace board::sim::serial {
namespace {

const char *const kPorts[] = {"/dev/ttyTCC1", "/dev/ttyTCC2"};
const size_t kInputSize = 4096;    // the line discipline's buffer
const size_t kOutputSize = 4096;   // the UART's transmit buffer
const size_t kWakeupChars = 256;   // writable again below this many queued bytes
const long long kSlice = 100000000LL;   // blocking waits re-check every 100 ms
const long long kClosingWait = 30000000000LL;   // a close waits this long for output to leave
const long long kTraceIdle = 5000000LL;         // a burst's trace line is written after 5 ms without a byte

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = (unsigned char)bytes[i];
        if (i)
            s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

long long mono_now()
{
    timespec ts;
    board_clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

timespec to_ts(long long ns)
{
    timespec ts;
    ts.tv_sec = (time_t)(ns / 1000000000LL);
    ts.tv_nsec = (long)(ns % 1000000000LL);
    return ts;
}

struct SpeedName {
    speed_t code;
    unsigned baud;
};
const SpeedName kSpeeds[] = {
    {B0, 0},           {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
    {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},
    {B1800, 1800},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
    {B38400, 38400},   {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
    {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
};

unsigned baud_of(speed_t code)
{
    for (const SpeedName &s : kSpeeds)
        if (s.code == code)
            return s.baud;
    return 0;
}

std::string flag_names(tcflag_t v, const std::vector<std::pair<tcflag_t, const char *>> &names)
{
    std::string s;
    for (auto &n : names) {
        if ((v & n.first) == n.first && n.first) {
            s += (s.empty() ? "" : "|") + std::string(n.second);
            v &= ~n.first;
        }
    }
    if (v) {
        char b[24];
        snprintf(b, sizeof b, "%s%#x", s.empty() ? "" : "|", (unsigned)v);
        s += b;
    }
    return s.empty() ? "0" : s;
}

std::string describe(const struct termios &t)
{
    static const std::vector<std::pair<tcflag_t, const char *>> iflags = {
        {IGNBRK, "IGNBRK"}, {BRKINT, "BRKINT"}, {IGNPAR, "IGNPAR"}, {PARMRK, "PARMRK"}, {INPCK, "INPCK"},
        {ISTRIP, "ISTRIP"}, {INLCR, "INLCR"},   {IGNCR, "IGNCR"},   {ICRNL, "ICRNL"},   {IXON, "IXON"},
        {IXANY, "IXANY"},   {IXOFF, "IXOFF"},   {IMAXBEL, "IMAXBEL"}};
    static const std::vector<std::pair<tcflag_t, const char *>> oflags = {
        {OPOST, "OPOST"}, {ONLCR, "ONLCR"}, {OCRNL, "OCRNL"}};
    static const std::vector<std::pair<tcflag_t, const char *>> cflags = {
        {CS8, "CS8"},       {CS7, "CS7"},       {CS6, "CS6"},       {CSTOPB, "CSTOPB"}, {CREAD, "CREAD"},
        {PARENB, "PARENB"}, {PARODD, "PARODD"}, {HUPCL, "HUPCL"},   {CLOCAL, "CLOCAL"}, {CRTSCTS, "CRTSCTS"}};
    static const std::vector<std::pair<tcflag_t, const char *>> lflags = {
        {ISIG, "ISIG"},     {ICANON, "ICANON"}, {ECHO, "ECHO"},     {ECHOE, "ECHOE"},   {ECHOK, "ECHOK"},
        {ECHONL, "ECHONL"}, {NOFLSH, "NOFLSH"}, {TOSTOP, "TOSTOP"}, {ECHOCTL, "ECHOCTL"}, {ECHOKE, "ECHOKE"},
        {IEXTEN, "IEXTEN"}};
    char b[96];
    snprintf(b, sizeof b, "ispeed=%u ospeed=%u ", baud_of(cfgetispeed(&t)), baud_of(cfgetospeed(&t)));
    std::string s = b;
    s += "iflag=" + flag_names(t.c_iflag, iflags);
    s += " oflag=" + flag_names(t.c_oflag, oflags);
    s += " cflag=" + flag_names(t.c_cflag & ~CBAUD & ~CBAUDEX, cflags);
    s += " lflag=" + flag_names(t.c_lflag, lflags);
    snprintf(b, sizeof b, " vmin=%u vtime=%u", t.c_cc[VMIN], t.c_cc[VTIME]);
    return s + b;
}

// ---------------------------------------------------------------- peer kinds
std::mutex g_kinds_mu;
std::map<std::string, PeerFactory> &kinds()
{
    static auto *m = new std::map<std::string, PeerFactory>;   // never destroyed: threads may outlive exit()
    return *m;
}
std::map<std::string, std::string> &defaults()
{
    static auto *m = new std::map<std::string, std::string>;
    return *m;
}

std::unique_ptr<Peer> make_peer(const std::string &kind, const ScenarioEvent &line)
{
    PeerFactory f;
    {
        std::lock_guard<std::mutex> g(g_kinds_mu);
        auto it = kinds().find(kind);
        if (it == kinds().end())
            return nullptr;
        f = it->second;
    }
    return f(line);
}

struct Lock {
    explicit Lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }
    pthread_mutex_t *m_;
};

// A line end in canonical mode: the bytes before `end` (absolute count)
// form complete lines; with eof the last byte is the end-of-file character,
// which ends the line but is not read.
struct Mark {
    uint64_t end;
    bool eof;
};

struct WireByte {
    uint8_t byte;
    long long due;   // when its stop bit has arrived
};

class Port final : public Line {
    // The program's side may have something to do: its blocked reads and
    // writes re-check, and so does a board_poll waiting on the port.
    void changed_locked()
    {
        pthread_cond_broadcast(&cv_);
        poll_changed();
    }

public:
    explicit Port(std::string node) : node_(std::move(node))
    {
        pthread_mutex_init(&mu_, nullptr);
        pthread_cond_init(&cv_, nullptr);
        pthread_cond_init(&tcv_, nullptr);
        tio_ = boot_settings();
    }

    // ------------------------------------------------------------ Line
    void send(const void *data, size_t n) override
    {
        Lock g(&mu_);
        const uint8_t *p = static_cast<const uint8_t *>(data);
        long long now = mono_now();
        long long t = std::max(now, rx_last_due_);
        unsigned rate = peer_baud_ ? peer_baud_ : rx_baud();
        long long per = byte_ns(rate);
        for (size_t i = 0; i < n; ++i) {
            t += per;
            rx_wire_.push_back({p[i], t});
        }
        rx_last_due_ = t;
        pthread_cond_signal(&tcv_);
    }
    size_t in_flight() const override
    {
        Lock g(&mu_);
        return rx_wire_.size();
    }
    bool dtr() const override
    {
        Lock g(&mu_);
        return dtr_locked();
    }
    unsigned speed() const override
    {
        Lock g(&mu_);
        return rx_baud();
    }
    void wake_at(long long ns) override
    {
        Lock g(&mu_);
        wake_ns_ = ns;
        pthread_cond_signal(&tcv_);
    }
    const std::string &node() const override { return node_; }

    // ------------------------------------------------------------ the program's side
    void opened()
    {
        Lock g(&mu_);
        start_thread_locked();
        ++opens_;
        dtr_held_ = false;
        pthread_cond_signal(&tcv_);
    }

    void closed()
    {
        Lock g(&mu_);
        if (opens_ == 1) {
            // The last close: output leaves first (bounded, as the kernel's
            // closing wait), then the line discipline's input is gone.
            long long until = mono_now() + kClosingWait;
            wait_drained_locked(until);
            counters_.flushed_in += rhead_ - rtail_;
            flush_input_locked();
            dtr_held_ = !(tio_.c_cflag & HUPCL);
        }
        --opens_;
        pthread_cond_signal(&tcv_);
        changed_locked();
    }

    ssize_t read(void *buf, size_t count, bool nonblock)
    {
        if (int e = injected_fault(node_, 0, "read"))
            return -e;
        size_t limit = short_limit();
        if (limit && limit < count)
            count = limit;
        if (count == 0)
            return 0;
        uint8_t *out = static_cast<uint8_t *>(buf);
        Lock g(&mu_);
        if (tio_.c_lflag & ICANON) {
            for (;;) {
                if (!marks_.empty())
                    return copy_line_locked(out, count);
                if (nonblock)
                    return -EAGAIN;
                wait_locked(&cv_, mono_now() + kSlice);
            }
        }
        const unsigned vmin = tio_.c_cc[VMIN];
        const long long vtime = (long long)tio_.c_cc[VTIME] * 100000000LL;
        const size_t minimum = vmin ? std::min<size_t>(vmin, count) : 1;
        // MIN 0: TIME is the read's whole time-out.  MIN > 0: TIME is the
        // gap allowed between bytes, from the first byte on.
        long long deadline = (!vmin && vtime) ? mono_now() + vtime : 0;
        size_t got = 0;
        for (;;) {
            size_t take = std::min<size_t>(rhead_ - rtail_, count - got);
            for (size_t i = 0; i < take; ++i)
                out[got + i] = rbuf_[i];
            rbuf_.erase(rbuf_.begin(), rbuf_.begin() + (long)take);
            rtail_ += take;
            canon_head_ = std::max(canon_head_, rtail_);
            got += take;
            if (got >= minimum)
                break;
            if (take && vmin && vtime)
                deadline = mono_now() + vtime;
            if (!vmin && !vtime)
                break;
            if (nonblock) {
                if (!got)
                    return -EAGAIN;
                break;
            }
            long long now = mono_now();
            if (deadline && now >= deadline)
                break;
            wait_locked(&cv_, deadline ? std::min(deadline, now + kSlice) : now + kSlice);
        }
        return (ssize_t)got;
    }

    ssize_t write(const void *buf, size_t count, bool nonblock)
    {
        const uint8_t *p = static_cast<const uint8_t *>(buf);
        Lock g(&mu_);
        size_t done = 0;
        while (done < count) {
            uint8_t c = p[done];
            bool crlf = (tio_.c_oflag & OPOST) && (tio_.c_oflag & ONLCR) && c == '\n';
            size_t need = crlf ? 2 : 1;
            if (txq_.size() + need <= kOutputSize) {
                if (crlf)
                    tx_push_locked('\r');
                tx_push_locked(c);
                ++done;
                continue;
            }
            if (nonblock)
                break;
            wait_locked(&cv_, mono_now() + kSlice);
        }
        if (!done && count)
            return -EAGAIN;
        return (ssize_t)done;
    }

    short poll(short events)
    {
        short r = 0;
        bool fault = (events & POLLIN) && pending_fault(node_, 0, "read");
        Lock g(&mu_);
        if ((events & POLLIN) && (fault || input_available_locked(true)))
            r |= POLLIN;
        if ((events & POLLOUT) && txq_.size() < kWakeupChars)
            r |= POLLOUT;
        return r;
    }

    int getattr(struct termios *t)
    {
        Lock g(&mu_);
        *t = tio_;
        return 0;
    }

    int setattr(int actions, const struct termios *t)
    {
        if (actions != TCSANOW && actions != TCSADRAIN && actions != TCSAFLUSH)
            return -EINVAL;
        Lock g(&mu_);
        if (actions != TCSANOW)
            wait_drained_locked(mono_now() + kClosingWait);
        if (actions == TCSAFLUSH) {
            counters_.flushed_in += rhead_ - rtail_;
            flush_input_locked();
        }
        bool was_canon = tio_.c_lflag & ICANON;
        bool was_dtr = dtr_locked();
        tio_ = *t;
        bool canon = tio_.c_lflag & ICANON;
        if (was_canon && !canon) {
            marks_.clear();
            canon_head_ = rhead_;
        } else if (!was_canon && canon) {
            // What is pending becomes one line, readable as it stands.
            if (rhead_ > rtail_)
                marks_.push_back({rhead_, false});
            canon_head_ = rhead_;
        }
        if (was_dtr != dtr_locked())
            pthread_cond_signal(&tcv_);
        changed_locked();
        return 0;
    }

    int flush(int queue)
    {
        if (queue != TCIFLUSH && queue != TCOFLUSH && queue != TCIOFLUSH)
            return -EINVAL;
        Lock g(&mu_);
        if (queue != TCOFLUSH) {
            counters_.flushed_in += rhead_ - rtail_;
            flush_input_locked();
        }
        if (queue != TCIFLUSH) {
            counters_.flushed_out += txq_.size();
            txq_.clear();
        }
        changed_locked();
        return 0;
    }

    int drain()
    {
        Lock g(&mu_);
        // Output is at most a buffer's worth; the wait ends when it has left.
        while (!drained_locked())
            wait_locked(&cv_, std::min(std::max(tx_done_, mono_now()) + 1000000LL, mono_now() + kSlice));
        return 0;
    }

    int readable()
    {
        Lock g(&mu_);
        if (tio_.c_lflag & ICANON)
            return marks_.empty() ? 0 : (int)(marks_.front().end - rtail_);
        return (int)(rhead_ - rtail_);
    }

    int queued_out()
    {
        Lock g(&mu_);
        return (int)txq_.size();
    }

    // ------------------------------------------------------------ tests
    bool attach(std::unique_ptr<Peer> peer)
    {
        Lock g(&mu_);
        start_thread_locked();
        uint64_t gen = ++want_gen_;
        next_peer_ = std::move(peer);
        have_next_ = true;
        pthread_cond_signal(&tcv_);
        long long until = mono_now() + 2000000000LL;
        while (peer_gen_ < gen && mono_now() < until)
            wait_locked(&cv_, std::min(until, mono_now() + 10000000LL));
        return peer_gen_ >= gen;
    }

    void reset()
    {
        attach(nullptr);
        Lock g(&mu_);
        rx_wire_.clear();
        rx_last_due_ = 0;
        txq_.clear();
        flush_input_locked();
        tio_ = boot_settings();
        dtr_held_ = false;
        counters_ = Counters();
        wake_ns_ = 0;
        applied_sc_ = nullptr;
        applied_ = 0;
        defaults_done_ = true;   // a reset port has no peer until one is attached
        short_used_.clear();
    }

    Counters counters() const
    {
        Lock g(&mu_);
        return counters_;
    }

private:
    // ------------------------------------------------------------ rates
    static long long byte_ns_bits(unsigned baud, unsigned bits)
    {
        if (!baud)
            baud = 9600;   // B0 hangs the line up; the UART keeps its clock
        return (long long)bits * 1000000000LL / baud;
    }
    unsigned frame_bits() const
    {
        unsigned data = 5;
        switch (tio_.c_cflag & CSIZE) {
        case CS6: data = 6; break;
        case CS7: data = 7; break;
        case CS8: data = 8; break;
        default: break;
        }
        return 1 + data + ((tio_.c_cflag & PARENB) ? 1 : 0) + ((tio_.c_cflag & CSTOPB) ? 2 : 1);
    }
    long long byte_ns(unsigned baud) const { return byte_ns_bits(baud, frame_bits()); }
    unsigned rx_baud() const
    {
        speed_t in = cfgetispeed(&tio_);
        unsigned b = baud_of(in ? in : cfgetospeed(&tio_));
        return b ? b : 9600;
    }
    unsigned tx_baud() const
    {
        unsigned b = baud_of(cfgetospeed(&tio_));
        return b ? b : 9600;
    }
    // DTR: up while open; the last close drops it only with HUPCL; speed 0 drops it.
    bool dtr_locked() const { return (opens_ > 0 || dtr_held_) && cfgetospeed(&tio_) != B0; }

    // ------------------------------------------------------------ waits
    void wait_locked(pthread_cond_t *cv, long long deadline)
    {
        timespec ts = to_ts(deadline);
        board_cond_timedwait(cv, &mu_, &ts);
    }
    bool drained_locked() const { return txq_.empty() && tx_done_ <= mono_now(); }
    void wait_drained_locked(long long until)
    {
        while (!drained_locked() && mono_now() < until)
            wait_locked(&cv_, std::min(until, std::max(tx_done_, mono_now()) + 1000000LL));
    }

    // ------------------------------------------------------------ line discipline
    void flush_input_locked()
    {
        rbuf_.clear();
        rtail_ = rhead_;
        canon_head_ = rhead_;
        marks_.clear();
    }

    bool input_available_locked(bool for_poll) const
    {
        if (tio_.c_lflag & ICANON)
            return !marks_.empty();
        size_t amt = 1;
        if (for_poll && !tio_.c_cc[VTIME] && tio_.c_cc[VMIN])
            amt = tio_.c_cc[VMIN];
        return rhead_ - rtail_ >= amt;
    }

    ssize_t copy_line_locked(uint8_t *out, size_t count)
    {
        Mark m = marks_.front();
        size_t data = (size_t)(m.end - rtail_) - (m.eof ? 1 : 0);
        size_t n = std::min(count, data);
        for (size_t i = 0; i < n; ++i)
            out[i] = rbuf_[i];
        size_t consumed = n;
        if (n == data) {
            consumed += m.eof ? 1 : 0;
            marks_.pop_front();
        }
        rbuf_.erase(rbuf_.begin(), rbuf_.begin() + (long)consumed);
        rtail_ += consumed;
        return (ssize_t)n;
    }

    void push_input_locked(uint8_t c)
    {
        rbuf_.push_back(c);
        ++rhead_;
        ++counters_.rx;
    }

    void echo_locked(uint8_t c)
    {
        bool crlf = (tio_.c_oflag & OPOST) && (tio_.c_oflag & ONLCR) && c == '\n';
        if (txq_.size() + (crlf ? 2 : 1) > kOutputSize)
            return;
        if (crlf)
            tx_push_locked('\r');
        tx_push_locked(c);
    }

    // One byte off the wire into the line discipline.  Returns false when it
    // is lost (and why).
    bool receive_locked(uint8_t c, const char **why)
    {
        const tcflag_t i = tio_.c_iflag, l = tio_.c_lflag;
        if (!(tio_.c_cflag & CREAD)) {
            *why = "receiver off";
            return false;
        }
        if (peer_baud_ && peer_baud_ != rx_baud()) {
            // Wrong rate: every byte is a framing error.
            if (i & IGNPAR) {
                *why = "framing error";
                return false;
            }
            c = 0;
        }
        switch (tio_.c_cflag & CSIZE) {
        case CS5: c &= 0x1f; break;
        case CS6: c &= 0x3f; break;
        case CS7: c &= 0x7f; break;
        default: break;
        }
        if (i & ISTRIP)
            c &= 0x7f;
        if (c == '\r') {
            if (i & IGNCR)
                return true;
            if (i & ICRNL)
                c = '\n';
        } else if (c == '\n' && (i & INLCR)) {
            c = '\r';
        }
        const bool echo = l & ECHO;
        if (!(l & ICANON)) {
            if (rbuf_.size() >= kInputSize) {
                ++counters_.overrun;
                *why = "overrun";
                return false;
            }
            push_input_locked(c);
            if (echo)
                echo_locked(c);
            return true;
        }
        const cc_t *cc = tio_.c_cc;
        if (cc[VERASE] && c == cc[VERASE]) {
            if (rhead_ > canon_head_) {
                rbuf_.pop_back();
                --rhead_;
            }
            return true;
        }
        if (cc[VKILL] && c == cc[VKILL]) {
            while (rhead_ > canon_head_) {
                rbuf_.pop_back();
                --rhead_;
            }
            return true;
        }
        const bool eof = cc[VEOF] && c == cc[VEOF];
        const bool eol = c == '\n' || (cc[VEOL] && c == cc[VEOL]) || ((l & IEXTEN) && cc[VEOL2] && c == cc[VEOL2]);
        if (eol || eof) {
            if (rbuf_.size() >= kInputSize) {
                ++counters_.overrun;
                *why = "overrun";
                return false;
            }
            push_input_locked(c);
            marks_.push_back({rhead_, eof});
            canon_head_ = rhead_;
            if (eol && (echo || (l & ECHONL)))
                echo_locked(c);
            return true;
        }
        // A line holds at most the buffer less one byte: room for its end.
        if (rbuf_.size() >= kInputSize - 1) {
            ++counters_.overrun;
            *why = "overrun";
            return false;
        }
        push_input_locked(c);
        if (echo)
            echo_locked(c);
        return true;
    }

    void tx_push_locked(uint8_t c)
    {
        long long now = mono_now();
        if (txq_.empty())
            tx_done_ = std::max(now, tx_done_) + byte_ns(tx_baud());
        txq_.push_back(c);
        pthread_cond_signal(&tcv_);
    }

    // ------------------------------------------------------------ scenario
    bool silenced(double t) const
    {
        for (const ScenarioEvent &e : scenario().events()) {
            if (e.time > t)
                break;
            if (e.name != "silence" || e.words.empty() || e.words[0] != node_)
                continue;
            double end = e.args.count("until") ? e.num("until") : e.args.count("for") ? e.time + e.num("for") : 1e300;
            if (t < end)
                return true;
        }
        return false;
    }

    size_t short_limit()
    {
        const Scenario &sc = scenario();
        double t = now_s();
        Lock g(&mu_);
        for (const ScenarioEvent &e : sc.events()) {
            if (e.time > t)
                break;
            if (e.name != "short_read" || e.words.empty() || e.words[0] != node_)
                continue;
            long times = (long)e.num("times", 1);
            long &used = short_used_[{&sc, e.line}];
            if (times > 0 && used >= times)
                continue;
            ++used;
            return (size_t)std::max(1.0, e.num("bytes", 1));
        }
        return 0;
    }

    // ------------------------------------------------------------ the port's thread
    void start_thread_locked()
    {
        if (thread_started_)
            return;
        thread_started_ = true;
        std::thread([this] { run(); }).detach();
    }

    void swap_peer_locked(std::unique_ptr<Peer> next, uint64_t gen)
    {
        std::unique_ptr<Peer> old = std::move(peer_);
        pthread_mutex_unlock(&mu_);
        if (old)
            old->detached();
        old.reset();
        unsigned baud = next ? next->baud() : 0;
        pthread_mutex_lock(&mu_);
        peer_baud_ = baud;
        peer_ = std::move(next);
        wake_ns_ = 0;
        if (peer_) {
            Peer *p = peer_.get();
            bool up = dtr_locked();
            pthread_mutex_unlock(&mu_);
            p->attached(*this);
            if (up)
                p->dtr_changed(*this, true);
            pthread_mutex_lock(&mu_);
        }
        peer_dtr_ = dtr_locked();
        if (gen)
            peer_gen_ = gen;
        changed_locked();
    }

    // The scenario's "serial NODE KIND" lines that are due; returns the time
    // of the next one (seconds), or a large number.
    double scenario_peers_locked(double t)
    {
        const Scenario &sc = scenario();
        if (applied_sc_ != &sc) {
            applied_sc_ = &sc;
            applied_ = 0;
        }
        if (!defaults_done_) {
            defaults_done_ = true;
            std::string kind;
            {
                std::lock_guard<std::mutex> g(g_kinds_mu);
                auto it = defaults().find(node_);
                if (it != defaults().end())
                    kind = it->second;
            }
            if (!kind.empty() && !peer_) {
                ScenarioEvent none;
                none.name = "serial";
                none.words = {node_, kind};
                pthread_mutex_unlock(&mu_);
                auto p = make_peer(kind, none);
                pthread_mutex_lock(&mu_);
                if (p)
                    swap_peer_locked(std::move(p), 0);
            }
        }
        const auto &ev = sc.events();
        while (applied_ < ev.size()) {
            const ScenarioEvent &e = ev[applied_];
            if (e.name != "serial" || e.words.empty() || e.words[0] != node_) {
                ++applied_;
                continue;
            }
            if (e.time > t)
                return e.time;
            ++applied_;
            std::string kind = e.words.size() > 1 ? e.words[1] : "none";
            pthread_mutex_unlock(&mu_);
            std::unique_ptr<Peer> p = kind == "none" ? nullptr : make_peer(kind, e);
            if (kind != "none" && !p)
                trace(node_, "peer", kind, "-1 unknown kind (scenario line " + std::to_string(e.line) + ")");
            else
                trace(node_, "peer", kind, "0");
            pthread_mutex_lock(&mu_);
            swap_peer_locked(std::move(p), 0);
        }
        return 1e300;
    }

    void trace_bytes(const char *request, std::string &bytes, const std::string &why = "")
    {
        if (bytes.empty())
            return;
        trace(node_, request, hex(bytes),
              std::to_string(bytes.size()) + (why.empty() ? "" : " " + why));
        bytes.clear();
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "sim-serial");
        std::string rx_trace, tx_trace, lost_trace, lost_why;
        long long rx_trace_last = 0, tx_trace_last = 0;
        Lock g(&mu_);
        for (;;) {
            if (have_next_) {
                have_next_ = false;
                swap_peer_locked(std::move(next_peer_), want_gen_);
            }
            double next_event_s = scenario_peers_locked(now_s());
            long long now = mono_now();
            bool changed = false;

            // The wire in: bytes whose stop bit has arrived.
            bool dead = false, dead_known = false;
            while (!rx_wire_.empty() && rx_wire_.front().due <= now) {
                uint8_t c = rx_wire_.front().byte;
                rx_wire_.pop_front();
                if (!dead_known) {
                    dead = silenced(now_s());
                    dead_known = true;
                }
                const char *why = nullptr;
                if (opens_ <= 0)
                    why = "port closed";
                else if (dead)
                    why = "silence";
                if (!why && receive_locked(c, &why)) {
                    rx_trace.push_back((char)c);
                    changed = true;
                } else {
                    if (lost_why != why)
                        trace_lost_unlocked(lost_trace, lost_why);
                    lost_why = why;
                    lost_trace.push_back((char)c);
                    rx_trace_last = now;
                    ++counters_.rx_lost;
                }
            }
            // The wire out.
            std::string out;
            while (!txq_.empty() && tx_done_ <= now) {
                out.push_back((char)txq_.front());
                txq_.pop_front();
                ++counters_.tx;
                if (!txq_.empty())
                    tx_done_ += byte_ns(tx_baud());
                changed = true;
            }
            bool dtr_now = dtr_locked();
            bool dtr_edge = peer_ && dtr_now != peer_dtr_;
            peer_dtr_ = dtr_now;
            bool wake = wake_ns_ && wake_ns_ <= now;
            if (wake)
                wake_ns_ = 0;
            if (changed)
                changed_locked();

            tx_trace += out;
            if (!out.empty())
                tx_trace_last = now;
            if (changed)
                rx_trace_last = now;
            // A trace line per burst: when 64 bytes are together or the
            // direction has been idle for a while.
            bool flush_rx = (rx_wire_.empty() && now - rx_trace_last >= kTraceIdle) || rx_trace.size() >= 64 ||
                            lost_trace.size() >= 64;
            bool flush_tx = (txq_.empty() && now - tx_trace_last >= kTraceIdle) || tx_trace.size() >= 64;
            Peer *p = peer_.get();
            if (!out.empty() || wake || dtr_edge || (flush_rx && (!rx_trace.empty() || !lost_trace.empty())) ||
                (flush_tx && !tx_trace.empty())) {
                pthread_mutex_unlock(&mu_);
                if (flush_rx) {
                    trace_bytes("rx", rx_trace);
                    trace_lost_unlocked(lost_trace, lost_why);
                }
                if (flush_tx)
                    trace_bytes("tx", tx_trace);
                if (p && dtr_edge)
                    p->dtr_changed(*this, dtr_now);
                if (p && !out.empty())
                    p->received(*this, reinterpret_cast<const uint8_t *>(out.data()), out.size());
                if (p && wake)
                    p->wake(*this, now);
                pthread_mutex_lock(&mu_);
                continue;
            }

            long long next = now + kSlice;
            if (!rx_wire_.empty())
                next = std::min(next, rx_wire_.front().due);
            if (!txq_.empty())
                next = std::min(next, tx_done_);
            if (wake_ns_)
                next = std::min(next, wake_ns_);
            if (!rx_trace.empty() || !lost_trace.empty())
                next = std::min(next, rx_trace_last + kTraceIdle);
            if (!tx_trace.empty())
                next = std::min(next, tx_trace_last + kTraceIdle);
            if (next_event_s < 1e299)
                next = std::min(next, now + std::max(0LL, (long long)((next_event_s - now_s()) * 1e9)));
            if (next > now && !have_next_)
                wait_locked(&tcv_, next);
        }
    }

    void trace_lost_unlocked(std::string &bytes, const std::string &why)
    {
        // Called with or without the lock: trace() takes none of ours.
        trace_bytes("rx lost", bytes, why);
    }

    const std::string node_;
    mutable pthread_mutex_t mu_;
    pthread_cond_t cv_;    // the program's side waits here
    pthread_cond_t tcv_;   // the port's thread waits here
    struct termios tio_;
    int opens_ = 0;
    bool dtr_held_ = false;

    // Input: the bytes [rtail_, rhead_) in rbuf_; canonical lines end at marks_.
    std::deque<uint8_t> rbuf_;
    uint64_t rhead_ = 0, rtail_ = 0, canon_head_ = 0;
    std::deque<Mark> marks_;

    std::deque<WireByte> rx_wire_;
    long long rx_last_due_ = 0;
    std::deque<uint8_t> txq_;
    long long tx_done_ = 0;   // when the byte at the front of txq_ has left

    std::unique_ptr<Peer> peer_, next_peer_;
    bool have_next_ = false;
    uint64_t want_gen_ = 0, peer_gen_ = 0;
    unsigned peer_baud_ = 0;
    bool peer_dtr_ = false;
    long long wake_ns_ = 0;
    bool thread_started_ = false;
    bool defaults_done_ = false;
    const Scenario *applied_sc_ = nullptr;
    size_t applied_ = 0;
    std::map<std::pair<const Scenario *, int>, long> short_used_;
    Counters counters_;
};

std::map<std::string, Port *> &port_map()
{
    static auto *m = [] {
        auto *ports = new std::map<std::string, Port *>;   // never destroyed: threads may outlive exit()
        for (const char *p : kPorts)
            (*ports)[p] = new Port(p);
        return ports;
    }();
    return *m;
}

Port *port(const std::string &node)
{
    auto it = port_map().find(node);
    return it == port_map().end() ? nullptr : it->second;
}

// One open of a port.  Settings and input are the port's; the non-blocking
// flag is this open's own.
class TtyDevice final : public Device {
public:
    TtyDevice(Port *p, int flags) : port_(p), flags_(flags), nonblock_(flags & O_NONBLOCK) { port_->opened(); }
    ~TtyDevice() override { port_->closed(); }

    ssize_t read(void *buf, size_t n) override
    {
        if ((flags_ & O_ACCMODE) == O_WRONLY)
            return -EBADF;
        return port_->read(buf, n, nonblock_);
    }
    ssize_t write(const void *buf, size_t n) override
    {
        if ((flags_ & O_ACCMODE) == O_RDONLY)
            return -EBADF;
        return port_->write(buf, n, nonblock_);
    }
    int ioctl(unsigned long request, void *arg) override
    {
        int *v = static_cast<int *>(arg);
        switch (request) {
        case FIONBIO:
            nonblock_ = *v != 0;
            return 0;
        case FIONREAD:
            *v = port_->readable();
            return 0;
        case TIOCOUTQ:
            *v = port_->queued_out();
            return 0;
        default:
            return -ENOTTY;
        }
    }
    short poll(short events) override { return port_->poll(events); }
    bool poll_wakes() const override { return true; }
    std::string request_name(unsigned long request) override
    {
        switch (request) {
        case FIONBIO: return "FIONBIO";
        case FIONREAD: return "FIONREAD";
        case TIOCOUTQ: return "TIOCOUTQ";
        default: return "";
        }
    }
    std::string describe_arg(unsigned long request, const void *arg) override
    {
        if (request == FIONBIO && arg)
            return "on=" + std::to_string(*static_cast<const int *>(arg));
        return "";
    }

    Port *port() const { return port_; }

private:
    Port *port_;
    int flags_;
    std::atomic<bool> nonblock_;
};

BOARD_SIM_REGISTER(for (auto &kv : port_map()) {
    Port *p = kv.second;
    std::string node = kv.first;
    add_node(node, [p, node](int flags, int *err) -> std::unique_ptr<Device> {
        if (int e = injected_open_fault(node)) {
            *err = e;
            return nullptr;
        }
        return std::make_unique<TtyDevice>(p, flags);
    });
});

// The terminal behind a descriptor, with the name the trace gives it.
struct Tty {
    std::shared_ptr<Device> hold;
    Port *port = nullptr;
    std::string name;
};

Tty tty_of(int fd)
{
    Tty t;
    t.hold = device_of(fd);
    if (auto *d = dynamic_cast<TtyDevice *>(t.hold.get())) {
        t.port = d->port();
        t.name = t.port->node();
    } else {
        t.name = "fd " + std::to_string(fd);
    }
    return t;
}

std::string result_text(int r) { return r < 0 ? std::string("-1 ") + strerrorname_np(-r) : std::to_string(r); }

int finish(const Tty &t, const std::string &request, const std::string &arg, int r)
{
    trace(t.name, request, arg, result_text(r));
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return r;
}

// A terminal request: ENOTTY for anything that is not a board port (no
// request reaches a terminal of the host), or the scenario's fault.
int check(const Tty &t, const char *request)
{
    if (!t.port)
        return -ENOTTY;
    if (int e = injected_fault(t.name, 0, request))
        return -e;
    return 0;
}

const char *action_name(int a)
{
    switch (a) {
    case TCSANOW: return "TCSANOW";
    case TCSADRAIN: return "TCSADRAIN";
    case TCSAFLUSH: return "TCSAFLUSH";
    default: return "?";
    }
}

const char *queue_name(int q)
{
    switch (q) {
    case TCIFLUSH: return "TCIFLUSH";
    case TCOFLUSH: return "TCOFLUSH";
    case TCIOFLUSH: return "TCIOFLUSH";
    default: return "?";
    }
}

}  // namespace

struct termios boot_settings()
{
    struct termios t;
    memset(&t, 0, sizeof t);
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    const cc_t cc[] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0};
    memcpy(t.c_cc, cc, sizeof cc);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return t;
}

void register_peer_kind(const std::string &kind, PeerFactory make)
{
    std::lock_guard<std::mutex> g(g_kinds_mu);
    kinds()[kind] = std::move(make);
}

void set_default_peer(const std::string &node, const std::string &kind)
{
    std::lock_guard<std::mutex> g(g_kinds_mu);
    defaults()[node] = kind;
}

std::vector<std::string> ports()
{
    std::vector<std::string> v;
    for (auto &kv : port_map())
        v.push_back(kv.first);
    return v;
}

bool attach(const std::string &node, std::unique_ptr<Peer> peer)
{
    Port *p = port(node);
    return p && p->attach(std::move(peer));
}

void reset(const std::string &node)
{
    if (Port *p = port(node))
        p->reset();
}

Counters counters(const std::string &node)
{
    Port *p = port(node);
    return p ? p->counters() : Counters();
}

}  // namespace board::sim::serial

using board::sim::serial::Tty;
using board::sim::serial::tty_of;

extern "C" {

int board_isatty(int fd)
{
    Tty t = tty_of(fd);
    int r = t.port ? 1 : -ENOTTY;
    board::sim::serial::finish(t, "isatty", "", r);
    if (r < 0) {
        errno = ENOTTY;
        return 0;
    }
    return 1;
}

int board_tcgetattr(int fd, struct termios *tio)
{
    Tty t = tty_of(fd);
    int r = board::sim::serial::check(t, "tcgetattr");
    if (!r && !tio)
        r = -EFAULT;
    if (!r)
        r = t.port->getattr(tio);
    return board::sim::serial::finish(t, "tcgetattr", r == 0 ? board::sim::serial::describe(*tio) : "", r);
}

int board_tcsetattr(int fd, int actions, const struct termios *tio)
{
    Tty t = tty_of(fd);
    int r = board::sim::serial::check(t, "tcsetattr");
    if (!r && !tio)
        r = -EFAULT;
    if (!r)
        r = t.port->setattr(actions, tio);
    return board::sim::serial::finish(t, std::string("tcsetattr ") + board::sim::serial::action_name(actions),
                                      tio ? board::sim::serial::describe(*tio) : "", r);
}

int board_tcflush(int fd, int queue)
{
    Tty t = tty_of(fd);
    int r = board::sim::serial::check(t, "tcflush");
    if (!r)
        r = t.port->flush(queue);
    return board::sim::serial::finish(t, "tcflush", board::sim::serial::queue_name(queue), r);
}

int board_tcdrain(int fd)
{
    Tty t = tty_of(fd);
    int r = board::sim::serial::check(t, "tcdrain");
    if (!r)
        r = t.port->drain();
    return board::sim::serial::finish(t, "tcdrain", "", r);
}

}  // extern "C"
