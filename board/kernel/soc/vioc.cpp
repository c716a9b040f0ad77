// vioc.cpp - the SoC's display blocks keyed by their register bases:
// read-DMA channels, window mixers and display controllers.  Registers are
// programmed into shadow state; a mixer's update makes its layers and
// read-DMA channels take the shadow at that display's next vertical sync,
// and every vsync leaves a record of what the display showed.
#include "soc_internal.h"
#include "../soc_display.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#undef min
#undef max

using namespace kstandin::soc;

namespace {

// Keeps the state of two displays in one locked Blocks object and plays their vertical syncs from
// a thread per display. The read-DMA and mixer setters write shadow state; VIOC_WMIX_SetUpdate
// marks a mixer, and vsync_locked then copies its layers and four channels to the active state and
// adds a record. Drivers block in wait_vsync until the count moves, while tests pause and step the
// same counter. render_display draws the newest record, and write_output stores that picture under
// the simulated root. A display's thread starts with the first wait, pause or step on it.
constexpr int kRdmas = 8, kMixers = 2, kDisplays = 2;

struct Display {
    bool on = true;
    unsigned width = 0, height = 0;
    uint64_t count = 0;
    bool paused = false;
    // Syncs still to be given while paused: step_vsync adds them and the generator takes them off.
    int steps = 0;
    bool running = false;
    int waiters = 0;                // threads in a vsync wait
    uint64_t entries = 0;           // waits begun
    uint64_t entries_at_vsync = 0;  // ... when the last vsync came
    // True when a new wait began after the last sync. The waiter count alone won't do: a thread
    // that the sync released but that hasn't run yet is still in it, with entries equal to
    // entries_at_vsync.
    bool back() const { return waiters > 0 && entries > entries_at_vsync; }
    std::deque<VsyncRecord> records;
    double last_write = -1;
    std::string last_key;
};

struct Blocks {
    std::mutex mu;
    std::condition_variable cv;         // a vsync happened / a step was asked
    // rdma holds what the setters wrote, rdma_active what the display took over with its last
    // applied update.
    RdmaState rdma[kRdmas], rdma_active[kRdmas];
    MixerState mixer[kMixers], mixer_active[kMixers];
    bool update_pending[kMixers] = {false, false};
    Display disp[kDisplays];
    Blocks() { reset_locked(); }
    // Needs mu held, except in the constructor, where no other thread knows the object yet. Sync
    // counts and running flags stay, because waits compare counts and the generator threads live
    // on.
    void reset_locked()
    {
        for (int i = 0; i < kRdmas; i++)
            rdma[i] = rdma_active[i] = RdmaState();
        for (int i = 0; i < kMixers; i++) {
            mixer[i] = mixer_active[i] = MixerState();
            update_pending[i] = false;
        }
        disp[0].on = true;
        disp[0].width = 480;        // the panel, scanned in portrait
        disp[0].height = 800;
        disp[1].on = true;
        disp[1].width = 720;
        disp[1].height = 480;
        for (auto &d : disp)
            d.records.clear();
    }
};

Blocks &blocks()
{
    // Made on first use and not destroyed, because the detached generator threads may still use it
    // while the process exits.
    static Blocks *b = new Blocks;
    return *b;
}

// The block of a kind whose register base is p, or -1.
int block_index(const void *p, int count, unsigned long (*base)(int), const char *what)
{
    unsigned long a = (unsigned long)p;
    for (int i = 0; i < count; i++)
        if (a == base(i))
            return i;
    printk(KERN_ERR "VIOC: no %s at 0x%08lx\n", what, a);
    return -1;
}

int rdma_index(VIOC_RDMA *p)
{
    return block_index(p, kRdmas, [](int i) { return (unsigned long)VIOC_RDMA_BASE(i); }, "read-DMA channel");
}

int wmix_index(VIOC_WMIX *p)
{
    return block_index(p, kMixers, [](int i) { return (unsigned long)VIOC_WMIX_BASE(i); }, "window mixer");
}

int disp_index(VIOC_DISP *p)
{
    return block_index(p, kDisplays, [](int i) { return (unsigned long)VIOC_DISP_BASE(i); }, "display controller");
}

// Seconds between syncs: 60 Hz for the LCD; for the TV 50 Hz at 576 lines, otherwise 1001/60000 s,
// about 59.94 Hz.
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
    // The update is applied before the record is taken, so this sync's record already shows it.
    // Mixer and channels are copied together under the lock, which keeps new addresses from
    // appearing with old positions.
    if (b.update_pending[n]) {
        b.mixer_active[n] = b.mixer[n];
        for (int i = 4 * n; i < 4 * n + 4; i++)
            b.rdma_active[i] = b.rdma[i];
        b.update_pending[n] = false;
    }
    d.count++;
    d.entries_at_vsync = d.entries;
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
    // Keeps the newest 4096 records, about 68 seconds at 60 Hz.
    if (d.records.size() > 4096)
        d.records.pop_front();
    // Drivers, tests and generators wait on the same cv for different things, so waking just one
    // could pick the wrong one.
    b.cv.notify_all();
}

void write_output(int n);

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
                // A stepped vsync comes at the display's period, and when
                // its waiter is back waiting (or 20 ms later without one).
                b.cv.wait_until(g, next, [&] { return !d.paused; });
                b.cv.wait_for(g, std::chrono::milliseconds(20), [&] { return d.back() || !d.paused; });
                if (!d.paused || d.steps <= 0)
                    continue;
                d.steps--;
                vsync_locked(b, n);
                next = std::chrono::steady_clock::now() +
                       board::sim::host_span(std::chrono::duration<double>(period_s(d, n)));
            } else {
                b.cv.wait_for(g, std::chrono::milliseconds(50));
                next = std::chrono::steady_clock::now();
            }
        } else {
            // The display's period on the board's clock.
            next += board::sim::host_span(std::chrono::duration<double>(period_s(d, n)));
            auto now = std::chrono::steady_clock::now();
            if (next < now - std::chrono::milliseconds(200))
                next = now;   // fell far behind (a stopped debugger): do not race
            b.cv.wait_until(g, next, [&] { return b.disp[n].paused; });
            if (b.disp[n].paused)
                continue;
            vsync_locked(b, n);
        }
        double t = board::sim::now_s();
        if (d.last_write < 0 || t - d.last_write >= 0.2) {
            d.last_write = t;
            g.unlock();
            write_output(n);
            g.lock();
        }
    }
}

// Needs mu held, so that two callers can't both find running false and start two threads. The new
// thread blocks on mu until the caller lets go.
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
    Display &d = b.disp[n];
    uint64_t c = d.count;
    auto start = std::chrono::steady_clock::now();
    d.waiters++;
    d.entries++;
    b.cv.notify_all();
    int r = 0;
    for (;;) {
        if (d.count != c)
            break;
        // bounded: 100 ms of a running display, or a thread asked to stop
        if (kthread_should_stop() ||
            (!d.paused && std::chrono::steady_clock::now() - start > board::sim::host_span(std::chrono::milliseconds(100)))) {
            r = -ETIMEDOUT;
            break;
        }
        b.cv.wait_for(g, std::chrono::milliseconds(10));
    }
    d.waiters--;
    return r;
}

}  // namespace

// ------------------------------------------------------------------ what the displays show

namespace {

using KeyValues = std::map<std::string, std::string>;

// Reads lines of a key, spaces and a value, with # starting a comment: "yoffset 800 # pan" gives
// yoffset the value 800. A lone key gets an empty value and a repeated key keeps the last one. A
// file that can't be opened gives an empty map, so callers end up with their defaults.
KeyValues read_kv(const std::string &host)
{
    KeyValues kv;
    FILE *f = fopen(host.c_str(), "r");
    if (!f)
        return kv;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        std::string l = line;
        size_t hash = l.find('#');
        if (hash != std::string::npos)
            l.resize(hash);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' '))
            l.pop_back();
        size_t sp = l.find(' ');
        if (l.empty())
            continue;
        kv[l.substr(0, sp)] = sp == std::string::npos ? "" : l.substr(l.find_first_not_of(' ', sp));
    }
    fclose(f);
    return kv;
}

// The fallback covers a missing or empty value only; text that isn't a number reads as 0. Base 0
// takes 0x10 as 16 and 010 as 8.
long kv_num(const KeyValues &kv, const std::string &k, long fallback)
{
    auto it = kv.find(k);
    if (it == kv.end() || it->second.empty())
        return fallback;
    return strtol(it->second.c_str(), nullptr, 0);
}

std::string display_dir()
{
    const std::string &root = board::sim::root();
    return root.empty() ? std::string() : root + "/board/display";
}

struct PanelInfo {
    unsigned width = 480, height = 800, bpp = 16;
};

// Width and height are taken as a pair, so one value outside 16 to 4096 drops both; bpp is judged
// alone. The file is read at each call, so an edit takes effect without a restart.
PanelInfo panel_info()
{
    PanelInfo p;
    std::string dir = display_dir();
    if (dir.empty())
        return p;
    KeyValues kv = read_kv(dir + "/panel.cfg");
    long w = kv_num(kv, "width", 480), h = kv_num(kv, "height", 800), bpp = kv_num(kv, "bpp", 16);
    if (w >= 16 && w <= 4096 && h >= 16 && h <= 4096) {
        p.width = (unsigned)w;
        p.height = (unsigned)h;
    }
    if (bpp == 16 || bpp == 32)
        p.bpp = (unsigned)bpp;
    return p;
}

// The GUI's memory: the framebuffer file that the GUI programs draw into.
struct GuiFile {
    const uint8_t *data = nullptr;
    size_t size = 0;
    GuiFile()
    {
        std::string dir = display_dir();
        if (dir.empty())
            return;
        int fd = open((dir + "/fb0.raw").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size > 0) {
            // A shared mapping shows what other programs write to the file later, and it outlives
            // the descriptor closed below.
            void *m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
            if (m != MAP_FAILED) {
                data = static_cast<const uint8_t *>(m);
                size = (size_t)st.st_size;
            }
        }
        close(fd);
    }
    ~GuiFile()
    {
        if (data)
            munmap(const_cast<uint8_t *>(data), size);
    }
    // A copy would unmap the same memory twice.
    GuiFile(const GuiFile &) = delete;
    GuiFile &operator=(const GuiFile &) = delete;
};

// Bytes of a picture plane: simulated memory, or the GUI file for "fb_video".
const uint8_t *plane_bytes(const GuiFile &gui, uint32_t addr, uint64_t len)
{
    // The fb_video region is backed by the GUI file, so its addresses become offsets into the
    // mapping: base + 4096 is byte 4096. The result is null if the file is too short.
    const soc_region_t *video = soc_region("fb_video");
    if (video && addr >= video->base && (uint64_t)addr + len <= (uint64_t)video->base + video->size) {
        uint64_t off = addr - video->base;
        return gui.data && off + len <= gui.size ? gui.data + off : nullptr;
    }
    std::string why;
    if (!kstandin::socimpl::plane_ok(addr, len, &why, "plane"))
        return nullptr;
    return kstandin::socimpl::plane(addr, len);
}

inline uint8_t clamp8(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// Limited-range BT.601 conversion in fixed point, 298/256 being about 1.164; the added 128 rounds.
// Y=16 with neutral chroma 128 gives 0, and Y=235 gives 65390 >> 8 = 255. Strong chroma runs
// outside 0 to 255, hence the clamp.
inline void yuv_rgb(int y, int u, int v, uint8_t *o)
{
    int c = y - 16, d = u - 128, e = v - 128;
    o[0] = clamp8((298 * c + 409 * e + 128) >> 8);
    o[1] = clamp8((298 * c - 100 * d - 208 * e + 128) >> 8);
    o[2] = clamp8((298 * c + 516 * d + 128) >> 8);
}

// The top bits are repeated in the low ones so that the full range is reached: red 31 becomes 248
// | 7 = 255, not 248.
inline void rgb565(uint16_t p, uint8_t *o)
{
    unsigned r = (p >> 11) & 31, g = (p >> 5) & 63, b = p & 31;
    o[0] = (uint8_t)(r << 3 | r >> 2);
    o[1] = (uint8_t)(g << 2 | g >> 4);
    o[2] = (uint8_t)(b << 3 | b >> 2);
}

struct Key {
    bool on = false;
    unsigned key[3] = {0, 0, 0}, mask[3] = {255, 255, 255};
    bool match(const uint8_t *p) const
    {
        return on && (p[0] & mask[0]) == (key[0] & mask[0]) && (p[1] & mask[1]) == (key[1] & mask[1]) &&
               (p[2] & mask[2]) == (key[2] & mask[2]);
    }
};

struct Canvas {
    unsigned w, h;
    std::vector<uint8_t> px;
    // Pixels outside the canvas are dropped, so a layer may hang over the edge. Alpha mixes with
    // what is already drawn: 200 over 100 at alpha 128 gives (25600 + 12700 + 127) / 255 = 150.
    void put(unsigned x, unsigned y, const uint8_t *c, unsigned alpha = 255)
    {
        if (x >= w || y >= h)
            return;
        uint8_t *d = &px[((size_t)y * w + x) * 3];
        if (alpha >= 255) {
            d[0] = c[0];
            d[1] = c[1];
            d[2] = c[2];
        } else {
            for (int i = 0; i < 3; i++)
                d[i] = (uint8_t)((c[i] * alpha + d[i] * (255 - alpha) + 127) / 255);
        }
    }
};

// Draws nothing if one of the planes can't be reached. An offset width above the picture width
// means padded rows, and 0 means packed ones.
void draw_yuv(Canvas &cv, const GuiFile &gui, const RdmaState &r, const LayerState &l)
{
    unsigned w = r.width, h = r.height, stride = r.offset_width ? r.offset_width : w;
    if (!w || !h || stride < w)
        return;
    const uint8_t *y = plane_bytes(gui, r.base[0], (uint64_t)stride * h);
    const uint8_t *u = plane_bytes(gui, r.base[1], (uint64_t)(stride / 2) * (h / 2));
    const uint8_t *v = plane_bytes(gui, r.base[2], (uint64_t)(stride / 2) * (h / 2));
    if (!y || !u || !v)
        return;
    uint8_t c[3];
    for (unsigned j = 0; j < h; j++)
        for (unsigned i = 0; i < w; i++) {
            // One chroma sample serves 2x2 pixels: at stride 640, pixel (5,3) uses sample 1 * 320
            // + 2 = 322.
            size_t ci = (size_t)(j / 2) * (stride / 2) + i / 2;
            yuv_rgb(y[(size_t)j * stride + i], u[ci], v[ci], c);
            cv.put(l.x + i, l.y + j, c);
        }
}

void draw_rgb565(Canvas &cv, const uint8_t *p, unsigned w, unsigned h, unsigned stride, unsigned x0, unsigned y0,
                 const Key &key, unsigned alpha)
{
    uint8_t c[3];
    for (unsigned j = 0; j < h; j++)
        for (unsigned i = 0; i < w; i++) {
            // stride counts bytes here, and a pixel is stored low byte first.
            const uint8_t *q = p + (size_t)j * stride + (size_t)i * 2;
            rgb565((uint16_t)(q[0] | q[1] << 8), c);
            if (!key.match(c))
                cv.put(x0 + i, y0 + j, c, alpha);
        }
}

// The framebuffer's own layer on the LCD: its pan offset, colour key, alpha.
void draw_fb_gui(Canvas &cv, const GuiFile &gui, const PanelInfo &panel)
{
    if (!gui.data)
        return;
    KeyValues st = read_kv(display_dir() + "/fb0.state");
    unsigned bytes = panel.bpp / 8, stride = panel.width * bytes;
    // yoffset counts lines: on a 480x800 panel at 16 bpp the stride is 960, so yoffset 800 starts
    // at byte 768000 and the file must hold 1536000 bytes.
    uint64_t off = (uint64_t)kv_num(st, "yoffset", 0) * stride, len = (uint64_t)stride * panel.height;
    if (off + len > gui.size)
        return;
    Key key;
    auto ck = st.find("colorkey");
    if (ck != st.end()) {
        int r = 0, g = 0, b = 0;
        if (sscanf(ck->second.c_str(), "%d %d %d", &r, &g, &b) == 3) {
            key.on = true;
            key.key[0] = (unsigned)r;
            key.key[1] = (unsigned)g;
            key.key[2] = (unsigned)b;
            // These masks keep the 5, 6 and 5 bits that an RGB565 pixel has, so key bits that it
            // can't hold don't spoil the match.
            key.mask[0] = 0xf8;
            key.mask[1] = 0xfc;
            key.mask[2] = 0xf8;
        }
    }
    unsigned alpha = kv_num(st, "alpha", 0) ? (unsigned)std::clamp(kv_num(st, "alpha_level", 255), 0L, 255L) : 255u;
    const uint8_t *p = gui.data + off;
    if (bytes == 2) {
        draw_rgb565(cv, p, panel.width, panel.height, stride, 0, 0, key, alpha);
        return;
    }
    for (unsigned j = 0; j < panel.height; j++)
        for (unsigned i = 0; i < panel.width; i++) {
            const uint8_t *q = p + (size_t)j * stride + (size_t)i * 4;
            // 32-bit pixels lie in memory as blue, green, red; the fourth byte is ignored.
            uint8_t c[3] = {q[2], q[1], q[0]};
            if (!key.match(c))
                cv.put(i, j, c, alpha);
        }
}

// Gives the newest record, or the active state if there is none, as before the first sync or after
// clear_vsync_records.
VsyncRecord shown_record(int n)
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    if (!b.disp[n].records.empty())
        return b.disp[n].records.back();
    VsyncRecord r;
    r.display = n;
    r.on = b.disp[n].on;
    r.width = b.disp[n].width;
    r.height = b.disp[n].height;
    for (int i = 0; i < 4; i++)
        r.rdma[i] = b.rdma_active[4 * n + i];
    r.mixer = b.mixer_active[n];
    return r;
}

// Records with equal text count as the same picture, so whatever should lead to a new file when it
// changes has to be in here.
std::string record_key(const VsyncRecord &r)
{
    std::string k = std::to_string(r.on) + ":" + std::to_string(r.width) + "x" + std::to_string(r.height);
    for (int i = 0; i < 4; i++) {
        const RdmaState &d = r.rdma[i];
        char b[160];
        snprintf(b, sizeof b, "|%d %x %x %x %u %u %u %u %u,%u", d.enabled, d.base[0], d.base[1], d.base[2], d.fmt,
                 d.width, d.height, d.offset_width, r.mixer.layer[i].x, r.mixer.layer[i].y);
        k += b;
    }
    return k;
}

std::string file_stamp(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "-";
    return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
           std::to_string(st.st_size);
}

void write_output(int n)
{
    std::string dir = display_dir();
    if (dir.empty())
        return;
    VsyncRecord r = shown_record(n);
    bool any = false;
    for (auto &d : r.rdma)
        any |= d.enabled;
    std::string gui_stamp = n == 0 ? file_stamp(dir + "/fb0.raw") + file_stamp(dir + "/fb0.state") : "";
    // A stamp starts with the file's seconds, so a leading "-" means that fb0.raw is missing. The
    // LCD is drawn without an enabled channel if that file exists; the TV isn't.
    if (!any && (n != 0 || gui_stamp.rfind("-", 0) == 0))
        return;
    std::string key = record_key(r) + gui_stamp;
    {
        Blocks &b = blocks();
        std::lock_guard<std::mutex> g(b.mu);
        if (b.disp[n].last_key == key)
            return;
        b.disp[n].last_key = key;
    }
    unsigned w = 0, h = 0;
    std::vector<uint8_t> px = kstandin::soc::render_display(n, &w, &h);
    mkdir((board::sim::root() + "/board").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    // Written under a temporary name and renamed, so a reader finds the old picture or the
    // complete new one.
    std::string path = dir + (n == 0 ? "/lcd.ppm" : "/tv.ppm"), tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f)
        return;
    fprintf(f, "P6\n%u %u\n255\n", w, h);
    bool ok = fwrite(px.data(), 1, px.size(), f) == px.size();
    // fclose stands first so that it runs even after a short write; it also reports data that
    // couldn't be flushed.
    ok = fclose(f) == 0 && ok;
    if (ok)
        rename(tmp.c_str(), path.c_str());
    else
        unlink(tmp.c_str());
}

}  // namespace

// Draws from a copy of the record, outside the lock. The LCD canvas has the panel's size and the
// TV canvas the recorded size; a display that is off gives a black picture. Both size pointers may
// be null.
std::vector<uint8_t> kstandin::soc::render_display(int n, unsigned *width, unsigned *height)
{
    VsyncRecord r = shown_record(n);
    PanelInfo panel = panel_info();
    Canvas cv;
    cv.w = n == 0 ? panel.width : r.width;
    cv.h = n == 0 ? panel.height : r.height;
    cv.px.assign((size_t)cv.w * cv.h * 3, 0);
    if (r.on) {
        GuiFile gui;
        // Drawn from the bottom up, since layer 0 lies on top.
        for (int layer = 3; layer >= 0; layer--) {
            const RdmaState &d = r.rdma[layer];
            const LayerState &l = r.mixer.layer[layer];
            // With its channel off, the LCD's top layer is the GUI file, using the key and alpha
            // from fb0.state instead of the mixer's.
            if (n == 0 && layer == 0 && !d.enabled) {
                draw_fb_gui(cv, gui, panel);
                continue;
            }
            if (!d.enabled)
                continue;
            if (d.fmt == VIOC_IMG_FMT_YUV420SEP) {
                draw_yuv(cv, gui, d, l);
            } else if (d.fmt == VIOC_IMG_FMT_RGB565) {
                unsigned stride = (d.offset_width ? d.offset_width : d.width) * 2;
                const uint8_t *p = plane_bytes(gui, d.base[0], (uint64_t)stride * d.height);
                Key key;
                key.on = l.key_on;
                for (int i = 0; i < 3; i++) {
                    key.key[i] = l.key[i];
                    key.mask[i] = l.mask[i];
                }
                if (p)
                    draw_rgb565(cv, p, d.width, d.height, stride, l.x, l.y, key, 255);
            }
        }
    }
    if (width)
        *width = cv.w;
    if (height)
        *height = cv.h;
    // px is a member of cv, so without the move the vector would be copied.
    return std::move(cv.px);
}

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

// Like the read-DMA setters below, this changes shadow state and shows after the mixer's next
// applied update. RDMA_SET returns from the function at an unknown base, which block_index has
// logged by then.
extern "C" void VIOC_RDMA_SetImageBase(VIOC_RDMA *p, unsigned int b0, unsigned int b1, unsigned int b2)
{
    // The outer parentheses keep the commas from splitting the macro argument.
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

// Only sets a mark: the copy is made at the sync, so values written between this call and the sync
// go along, and several calls before one sync count as one.
extern "C" void VIOC_WMIX_SetUpdate(VIOC_WMIX *p)
{
    int m = wmix_index(p);
    if (m < 0)
        return;
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    b.update_pending[m] = true;
}

// For display 0 the panel's size is read and stored first, so later records carry it. The inner
// lock ends before the second is taken, as a thread can't lock this mutex twice. An unknown base
// gives 0x0.
extern "C" void VIOC_DISP_GetSize(VIOC_DISP *p, unsigned int *w, unsigned int *h)
{
    int d = disp_index(p);
    if (d == 0) {
        PanelInfo panel = panel_info();
        Blocks &b = blocks();
        std::lock_guard<std::mutex> g(b.mu);
        b.disp[0].width = panel.width;
        b.disp[0].height = panel.height;
    }
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    if (w)
        *w = d < 0 ? 0 : b.disp[d].width;
    if (h)
        *h = d < 0 ? 0 : b.disp[d].height;
}

// Works without a mixer update; syncs go on, and their records say that the display is off.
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

// Makes sure that a generator exists for later steps and drops steps left over. The notification
// cuts short the wait for the next regular sync. n indexes disp directly, so it must be 0 or 1.
void pause_vsync(int n)
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    ensure_generator(b, n);
    b.disp[n].paused = true;
    b.disp[n].steps = 0;
    b.cv.notify_all();
}

// Drops steps not yet given, and a step_vsync still waiting for them returns, as its condition
// includes the end of the pause.
void resume_vsync(int n)
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    b.disp[n].paused = false;
    b.disp[n].steps = 0;
    b.cv.notify_all();
}

// Needs a paused display; on a running one the first wait ends at once. With the count at 10,
// three steps wait for 13, for 30 s at most.
void step_vsync(int n, int count)
{
    Blocks &b = blocks();
    std::unique_lock<std::mutex> g(b.mu);
    ensure_generator(b, n);
    uint64_t target = b.disp[n].count + (uint64_t)count;
    b.disp[n].steps += count;
    b.cv.notify_all();
    b.cv.wait_for(g, std::chrono::seconds(30), [&] { return b.disp[n].count >= target || !b.disp[n].paused; });
    // The last vsync's waiter gets its pass done too.
    b.cv.wait_for(g, std::chrono::milliseconds(50), [&] { return b.disp[n].back(); });
}

uint64_t vsync_count(int n)
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    return b.disp[n].count;
}

// Returns true at once if the count is already reached, and false after the timeout.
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

// Returns the shadow state, which may be ahead of what the display shows; the records have that.
// An unknown channel gives a default state.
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

// A height of 576 switches the TV to 50 Hz. For the LCD, the next VIOC_DISP_GetSize puts the
// panel's size back.
void set_display_size(int n, unsigned w, unsigned h)
{
    Blocks &b = blocks();
    std::lock_guard<std::mutex> g(b.mu);
    b.disp[n].width = w;
    b.disp[n].height = h;
}

// Ends pauses too, and the notification lets an idle generator go on without waiting out its 50
// ms.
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
