// vioc.cpp - the SoC's display blocks keyed by their register bases:
// read-DMA channels, window mixers and display controllers.  Registers are
// programmed into shadow state; a mixer's update makes its layers and
// read-DMA channels take the shadow at that display's next vertical sync,
// and every vsync leaves a record of what the display showed.
#include "soc_internal.h"
#include "../soc_display.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#undef min
#undef max

using namespace kstandin::soc;

namespace {

constexpr int kRdmas = 8, kMixers = 2, kDisplays = 2;

struct Display {
    bool on = true;
    unsigned width = 0, height = 0;
    uint64_t count = 0;
    bool paused = false;
    int steps = 0;
    bool running = false;
    std::deque<VsyncRecord> records;
};

struct Blocks {
    std::mutex mu;
    std::condition_variable cv;         // a vsync happened / a step was asked
    RdmaState rdma[kRdmas], rdma_active[kRdmas];
    MixerState mixer[kMixers], mixer_active[kMixers];
    bool update_pending[kMixers] = {false, false};
    Display disp[kDisplays];
    Blocks() { reset_locked(); }
    void reset_locked()
    {
        for (int i = 0; i < kRdmas; i++)
            rdma[i] = rdma_active[i] = RdmaState();
        for (int i = 0; i < kMixers; i++) {
            mixer[i] = mixer_active[i] = MixerState();
            update_pending[i] = false;
        }
        disp[0].on = true;
        disp[0].width = 800;
        disp[0].height = 480;
        disp[1].on = true;
        disp[1].width = 720;
        disp[1].height = 480;
        for (auto &d : disp)
            d.records.clear();
    }
};

Blocks &blocks()
{
    static Blocks *b = new Blocks;
    return *b;
}

int rdma_index(VIOC_RDMA *p)
{
    unsigned long a = (unsigned long)p;
    for (int i = 0; i < kRdmas; i++)
        if (a == VIOC_RDMA_BASE(i))
            return i;
    printk(KERN_ERR "VIOC: no read-DMA channel at 0x%08lx\n", a);
    return -1;
}

int wmix_index(VIOC_WMIX *p)
{
    unsigned long a = (unsigned long)p;
    for (int i = 0; i < kMixers; i++)
        if (a == VIOC_WMIX_BASE(i))
            return i;
    printk(KERN_ERR "VIOC: no window mixer at 0x%08lx\n", a);
    return -1;
}

int disp_index(VIOC_DISP *p)
{
    unsigned long a = (unsigned long)p;
    for (int i = 0; i < kDisplays; i++)
        if (a == VIOC_DISP_BASE(i))
            return i;
    printk(KERN_ERR "VIOC: no display controller at 0x%08lx\n", a);
    return -1;
}

double period_s(const Display &d, int n)
{
    if (n == 0)
        return 1.0 / 60.0;
    return d.height == 576 ? 1.0 / 50.0 : 1001.0 / 60000.0;
}

// One vertical sync of display n (lock held).
void vsync_locked(Blocks &b, int n)
{
    Display &d = b.disp[n];
    if (b.update_pending[n]) {
        b.mixer_active[n] = b.mixer[n];
        for (int i = 4 * n; i < 4 * n + 4; i++)
            b.rdma_active[i] = b.rdma[i];
        b.update_pending[n] = false;
    }
    d.count++;
    VsyncRecord r;
    r.display = n;
    r.count = d.count;
    r.time = board::sim::now_s();
    r.on = d.on;
    r.width = d.width;
    r.height = d.height;
    for (int i = 0; i < 4; i++)
        r.rdma[i] = b.rdma_active[4 * n + i];
    r.mixer = b.mixer_active[n];
    d.records.push_back(r);
    if (d.records.size() > 4096)
        d.records.pop_front();
    b.cv.notify_all();
}

void generator(int n)
{
    char name[16];
    snprintf(name, sizeof name, "vsync%d", n);
    pthread_setname_np(pthread_self(), name);
    Blocks &b = blocks();
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> g(b.mu);
    for (;;) {
        Display &d = b.disp[n];
        if (d.paused) {
            if (d.steps > 0) {
                d.steps--;
                vsync_locked(b, n);
                // Let the waiters of this vsync run before the next one.
                g.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                g.lock();
            } else {
                b.cv.wait_for(g, std::chrono::milliseconds(50));
            }
            next = std::chrono::steady_clock::now();
            continue;
        }
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(period_s(d, n)));
        auto now = std::chrono::steady_clock::now();
        if (next < now - std::chrono::milliseconds(200))
            next = now;   // fell far behind (a stopped debugger): do not race
        b.cv.wait_until(g, next, [&] { return b.disp[n].paused; });
        if (!b.disp[n].paused)
            vsync_locked(b, n);
    }
}

void ensure_generator(Blocks &b, int n)
{
    if (!b.disp[n].running) {
        b.disp[n].running = true;
        std::thread(generator, n).detach();
    }
}

int wait_vsync(int n)
{
    kstandin_might_sleep(n ? "tca_vsync1_wait" : "tca_vsync0_wait", 0);
    Blocks &b = blocks();
    std::unique_lock<std::mutex> g(b.mu);
    ensure_generator(b, n);
    uint64_t c = b.disp[n].count;
    if (!b.cv.wait_for(g, std::chrono::milliseconds(100), [&] { return b.disp[n].count != c; }))
        return -ETIMEDOUT;
    return 0;
}

}  // namespace

// ------------------------------------------------------------------ kernel interface

#define RDMA_SET(p, stmt)                                  \
    do {                                                   \
        int i_ = rdma_index(p);                            \
        if (i_ < 0)                                        \
            return;                                        \
        Blocks &b = blocks();                              \
        std::lock_guard<std::mutex> g_(b.mu);              \
        RdmaState &r = b.rdma[i_];                         \
        stmt;                                              \
    } while (0)

extern "C" void VIOC_RDMA_SetImageBase(VIOC_RDMA *p, unsigned int b0, unsigned int b1, unsigned int b2)
{
    RDMA_SET(p, (r.base[0] = b0, r.base[1] = b1, r.base[2] = b2));
}
extern "C" void VIOC_RDMA_SetImageEnable(VIOC_RDMA *p) { RDMA_SET(p, r.enabled = true); }
extern "C" void VIOC_RDMA_SetImageDisable(VIOC_RDMA *p) { RDMA_SET(p, r.enabled = false); }
extern "C" void VIOC_RDMA_SetImageFormat(VIOC_RDMA *p, unsigned int fmt) { RDMA_SET(p, r.fmt = fmt); }
extern "C" void VIOC_RDMA_SetImageOffset(VIOC_RDMA *p, unsigned int fmt, unsigned int width)
{
    RDMA_SET(p, (r.offset_fmt = fmt, r.offset_width = width));
}
extern "C" void VIOC_RDMA_SetImageSize(VIOC_RDMA *p, unsigned int w, unsigned int h)
{
    RDMA_SET(p, (r.width = w, r.height = h));
}
extern "C" void VIOC_RDMA_SetImageScale(VIOC_RDMA *p, unsigned int sx, unsigned int sy)
{
    RDMA_SET(p, (r.scale_x = sx, r.scale_y = sy));
}
extern "C" void VIOC_RDMA_SetImageIntl(VIOC_RDMA *p, unsigned int intl) { RDMA_SET(p, r.interlaced = intl != 0); }
extern "C" void VIOC_RDMA_SetImageY2REnable(VIOC_RDMA *p, unsigned int en) { RDMA_SET(p, r.y2r = en != 0); }
extern "C" void VIOC_RDMA_SetImageY2RMode(VIOC_RDMA *p, unsigned int mode) { RDMA_SET(p, r.y2r_mode = mode); }

extern "C" void VIOC_WMIX_SetPosition(VIOC_WMIX *p, unsigned int layer, unsigned int x, unsigned int y)
{
    int m = wmix_index(p);
    if (m < 0 || layer > 3)
        return;
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    b.mixer[m].layer[layer].x = x;
    b.mixer[m].layer[layer].y = y;
}

extern "C" void VIOC_WMIX_SetChromaKey(VIOC_WMIX *p, unsigned int layer, unsigned int onoff, unsigned int kr,
                                       unsigned int kg, unsigned int kb, unsigned int mr, unsigned int mg,
                                       unsigned int mb)
{
    int m = wmix_index(p);
    if (m < 0 || layer > 3)
        return;
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    LayerState &l = b.mixer[m].layer[layer];
    l.key_on = onoff != 0;
    l.key[0] = kr;
    l.key[1] = kg;
    l.key[2] = kb;
    l.mask[0] = mr;
    l.mask[1] = mg;
    l.mask[2] = mb;
}

extern "C" void VIOC_WMIX_SetUpdate(VIOC_WMIX *p)
{
    int m = wmix_index(p);
    if (m < 0)
        return;
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    b.update_pending[m] = true;
}

extern "C" void VIOC_DISP_GetSize(VIOC_DISP *p, unsigned int *w, unsigned int *h)
{
    int d = disp_index(p);
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    if (w)
        *w = d < 0 ? 0 : b.disp[d].width;
    if (h)
        *h = d < 0 ? 0 : b.disp[d].height;
}

extern "C" void VIOC_DISP_TurnOff(VIOC_DISP *p)
{
    int d = disp_index(p);
    if (d < 0)
        return;
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    b.disp[d].on = false;
}

extern "C" void VIOC_DISP_TurnOn(VIOC_DISP *p)
{
    int d = disp_index(p);
    if (d < 0)
        return;
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    b.disp[d].on = true;
}

extern "C" int tca_vsync0_wait(void) { return wait_vsync(0); }
extern "C" int tca_vsync1_wait(void) { return wait_vsync(1); }
extern "C" void set_nocapture(void) {}

// ------------------------------------------------------------------ tests and devices

namespace kstandin::soc {

void pause_vsync(int n)
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    ensure_generator(b, n);
    b.disp[n].paused = true;
    b.disp[n].steps = 0;
    b.cv.notify_all();
}

void resume_vsync(int n)
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    b.disp[n].paused = false;
    b.disp[n].steps = 0;
    b.cv.notify_all();
}

void step_vsync(int n, int count)
{
    Blocks &b = blocks();
    std::unique_lock<std::mutex> g(b.mu);
    ensure_generator(b, n);
    uint64_t target = b.disp[n].count + (uint64_t)count;
    b.disp[n].steps += count;
    b.cv.notify_all();
    b.cv.wait_for(g, std::chrono::seconds(30), [&] { return b.disp[n].count >= target || !b.disp[n].paused; });
    // The last vsync's waiters get their chance too.
    g.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

uint64_t vsync_count(int n)
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    return b.disp[n].count;
}

bool wait_vsync_count(int n, uint64_t count, double timeout_s)
{
    Blocks &b = blocks();
    std::unique_lock<std::mutex> g(b.mu);
    ensure_generator(b, n);
    return b.cv.wait_for(g, std::chrono::duration<double>(timeout_s), [&] { return b.disp[n].count >= count; });
}

std::vector<VsyncRecord> vsync_records(int n)
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    return std::vector<VsyncRecord>(b.disp[n].records.begin(), b.disp[n].records.end());
}

void clear_vsync_records()
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    for (auto &d : b.disp)
        d.records.clear();
}

RdmaState rdma_state(int channel)
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    return channel >= 0 && channel < kRdmas ? b.rdma[channel] : RdmaState();
}

MixerState mixer_state(int m)
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    return m >= 0 && m < kMixers ? b.mixer[m] : MixerState();
}

bool display_on(int n)
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    return b.disp[n].on;
}

void set_display_size(int n, unsigned w, unsigned h)
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    b.disp[n].width = w;
    b.disp[n].height = h;
}

void reset_display_blocks()
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    b.reset_locked();
    for (auto &d : b.disp) {
        d.paused = false;
        d.steps = 0;
    }
    b.cv.notify_all();
}

}  // namespace kstandin::soc
