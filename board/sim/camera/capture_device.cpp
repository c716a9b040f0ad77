// The simulated capture drivers "qv_capture0_drv.ko".."qv_capture3_drv.ko"
// with their sensors "qv_sensor_front_PO2210N_drv.ko" (front) and
// "qv_sensor_rear_HM0435_drv.ko" (rear).
//
// Capture device d appears as "/dev/video<d>" when its driver loads: 0 the
// front camera's main stream, 1 the rear main, 2 the front sub-stream, 3 the
// rear sub-stream.  Each answers the standard format, buffer and streaming
// requests (board numbers) and the private ones (record OSD slots, GPS and
// G-sensor side data, crop, debug, resets, frame rate, firmware update).
//
// While a device streams, its pictures are rendered on demand for the
// simulated encoder (CameraFeed), with the record OSD strips burnt in; capture
// 1 (rear, channel 1) and capture 2 (front sub-stream, channel 2) also hand
// every frame to the display multiplexer's hooks fcn_tcc_live_push1 and
// fcn_tcc_live_push2, in buffers of the "camera1"/"camera2" regions.
//
// Rules of the model: a 0x0 format is refused (EINVAL); a stream start
// repeated on a streaming device succeeds and leaves the stream as it is; a
// buffer request grants as many buffers as the device's reserved region
// holds (0 when one frame does not fit; the scenario line
// "capture_buffers dev=D max=N" leaves fewer); the crop window and the OSD strips
// persist across close and open while the driver is loaded; closing the
// descriptor that owns the buffers stops the stream.  Without its sensor
// driver, or while the scenario unplugs the camera, the device reports a
// 0x0 format and a blue picture.  The rear camera's presence node
// "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0044/check" reads "1" or "0"
// after the scenario's "camera rear=..." lines.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "feeds.h"
#include "qv_capture_ioctl.h"
#include "qv_mux.h"
#include "scene.h"
#include "sim.h"
#include "soc.h"
#include "user_copy.h"

namespace board::sim::camera {

namespace {

// The capture driver's own words in the tail of the frame record handed to
// the multiplexer's hooks (mux_frame_unit_t's `rest`).
struct CaptureFrameTail {
    uint32_t timestamp_sec;    // capture time (board seconds)
    uint32_t timestamp_usec;
    uint32_t sequence;         // frame counter of the stream
};
// unit.rest is filled by a plain memcpy of this struct in push_loop, so its size has to stay
// exactly three 32-bit words and must not outgrow the array it is copied into.
static_assert(sizeof(CaptureFrameTail) == 12, "capture frame tail");
static_assert(sizeof(CaptureFrameTail) <= sizeof(mux_frame_unit_t::rest), "the tail fits the record");

// Fixed properties of one capture device. The hook members are addresses of hook variables, not
// the hooks themselves, so a hook that is set after the driver loads is still found when the next
// frame is pushed.
struct Spec {
    int dev;
    const char *driver;
    SceneKind kind;
    int default_w, default_h;
    const char *region;
    soc_frame_hook_t *live_hook;   // null: no multiplexer channel
    soc_frame_hook_t *jpeg_hook;
    uint32_t channel;
};

// The row index must equal the dev member, because load_capture picks the row by number while node
// names and scenario lines are matched through dev. The channel column matters only where
// live_hook is set, since push_loop is its one reader; the JPEG path sends dev instead.
const Spec kSpecs[4] = {
    {0, "qv_capture0_drv.ko", SceneKind::Front, 1920, 1080, "camera0", nullptr, &fcn_tcc_jpeg_push0, 2},
    {1, "qv_capture1_drv.ko", SceneKind::Rear, 720, 480, "camera1", &fcn_tcc_live_push1, &fcn_tcc_jpeg_push1, 1},
    {2, "qv_capture2_drv.ko", SceneKind::Front, 640, 360, "camera2", &fcn_tcc_live_push2, &fcn_tcc_jpeg_push2, 2},
    {3, "qv_capture3_drv.ko", SceneKind::Rear, 360, 240, "camera3", nullptr, &fcn_tcc_jpeg_push3, 1},
};

const char *const kFrontSensor = "qv_sensor_front_PO2210N_drv.ko";
const char *const kRearSensor = "qv_sensor_rear_HM0435_drv.ko";
// Written by the sensor drivers' load and unload, and read by present_now and draw without a
// common lock, hence atomic. Sensor and capture drivers may therefore come and go in either order.
std::atomic<bool> g_front_sensor{false}, g_rear_sensor{false};

constexpr uint32_t kMaxBuffers = 32;
constexpr size_t kMaxSideData = 256;

// The text is also what injected_fault receives along with the number, so changing a string here
// changes the name faults are looked up by. Unknown requests give an empty string.
std::string request_name_of(unsigned long r)
{
    switch (r) {
    case VIDIOC_G_FMT: return "VIDIOC_G_FMT";
    case VIDIOC_S_FMT: return "VIDIOC_S_FMT";
    case VIDIOC_REQBUFS: return "VIDIOC_REQBUFS";
    case VIDIOC_QUERYBUF: return "VIDIOC_QUERYBUF";
    case VIDIOC_QBUF: return "VIDIOC_QBUF";
    case VIDIOC_STREAMON: return "VIDIOC_STREAMON";
    case VIDIOC_STREAMOFF: return "VIDIOC_STREAMOFF";
    case VIDIOC_USER_JPEG_CAPTURE: return "VIDIOC_USER_JPEG_CAPTURE";
    case VIDIOC_USER_SET_OSD0: return "VIDIOC_USER_SET_OSD0";
    case VIDIOC_USER_SET_OSD1: return "VIDIOC_USER_SET_OSD1";
    case VIDIOC_USER_SET_OSD2: return "VIDIOC_USER_SET_OSD2";
    case VIDIOC_USER_SET_OSD3: return "VIDIOC_USER_SET_OSD3";
    case VIDIOC_USER_SET_GPS_DATA: return "VIDIOC_USER_SET_GPS_DATA";
    case VIDIOC_USER_SET_GSENSOR: return "VIDIOC_USER_SET_GSENSOR";
    case VIDIOC_USER_SET_CROP: return "VIDIOC_USER_SET_CROP";
    case VIDIOC_USER_DEBUG: return "VIDIOC_USER_DEBUG";
    case VIDIOC_USER_SENSOR_RESET: return "VIDIOC_USER_SENSOR_RESET";
    case VIDIOC_USER_GET_FPS: return "VIDIOC_USER_GET_FPS";
    case VIDIOC_SET_CAMERA_FWUP: return "VIDIOC_SET_CAMERA_FWUP";
    case VIDIOC_USER_CAMERA_RESET: return "VIDIOC_USER_CAMERA_RESET";
    default: return "";
    }
}

// Maps the four OSD requests to an index into Capture::osd_. The -1 must not be used as an index;
// callers ask only inside the cases of those four requests.
int osd_slot(unsigned long r)
{
    switch (r) {
    case VIDIOC_USER_SET_OSD0: return 0;
    case VIDIOC_USER_SET_OSD1: return 1;
    case VIDIOC_USER_SET_OSD2: return 2;
    case VIDIOC_USER_SET_OSD3: return 3;
    default: return -1;
    }
}

std::string fourcc(uint32_t f)
{
    std::string s;
    for (int i = 0; i < 4; i++) {
        char c = (char)((f >> (8 * i)) & 0xff);
        s += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return s;
}

// The two classes refer to each other: a file holds its Capture, and Capture takes file pointers
// to tell descriptors apart. The file's methods that call into Capture are therefore defined after
// both.
class Capture;

// One open descriptor of a capture node.
class CaptureFile : public Device {
public:
    explicit CaptureFile(std::shared_ptr<Capture> cap) : cap_(std::move(cap)) {}
    ~CaptureFile() override;
    int ioctl(unsigned long request, void *arg) override;
    std::string request_name(unsigned long request) override { return request_name_of(request); }
    std::string describe_arg(unsigned long request, const void *arg) override;

private:
    // Shared ownership keeps the device object alive for a descriptor that is still open after its
    // driver was unloaded.
    std::shared_ptr<Capture> cap_;
};

class Capture : public CameraFeed {
public:
    explicit Capture(const Spec &spec) : spec_(spec), width_(spec.default_w), height_(spec.default_h) {}
    // The push thread uses this object, and destroying a std::thread that is still joinable ends
    // the program, so it is joined before the members go.
    ~Capture() override { stop_stream_and_join(); }

    const Spec &spec() const { return spec_; }
    std::string node() const { return "/dev/video" + std::to_string(spec_.dev); }

    // CameraFeed
    bool streaming() const override { return streaming_.load(); }
    int frame_rate() const override { return fps_.load(); }
    // Renders the picture for board time t into out, resizing its buffer to the current frame.
    // Returns false, leaving out untouched, when the device is not streaming.
    bool picture(double t, Picture *out) override
    {
        Snapshot s;
        if (!snapshot(&s))
            return false;
        // The number follows from time, not from a count of calls: at 30 frames a second, a stream
        // started at 10.0 and asked for 10.51 gives floor(15.3) = 15. Two calls within one frame
        // period share a number, and a time before the start gives 0.
        uint64_t seq = t > s.start ? (uint64_t)std::floor((t - s.start) * s.fps) : 0;
        out->width = s.renderer->width();
        out->height = s.renderer->height();
        out->sequence = seq;
        out->time = t;
        out->yuv.resize(s.renderer->frame_size());
        draw(s, t, seq, out->yuv.data());
        return true;
    }

    int ioctl(CaptureFile *file, unsigned long request, void *arg);
    // Runs when a descriptor closes. Closing one that does not own the buffers changes nothing;
    // the owner's close stops the stream and frees the buffers, so another descriptor can request
    // them. The thread is moved out and joined after the lock is dropped, as stop_locked requires.
    void release(CaptureFile *file)
    {
        std::thread t;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (owner_ != file)
                return;
            t = stop_locked();
            granted_ = 0;
            queued_.clear();
            owner_ = nullptr;
        }
        if (t.joinable())
            t.join();
    }
    // Unlike release, this leaves the owner and the granted buffers in place, and it works
    // whichever descriptor owns them.
    void stop_stream_and_join()
    {
        std::thread t;
        {
            std::lock_guard<std::mutex> g(mu_);
            t = stop_locked();
        }
        if (t.joinable())
            t.join();
    }

private:
    // What is needed to draw one frame without holding mu_. The shared pointers keep the renderer,
    // world and strips alive even if a request replaces them meanwhile; replacing swaps the
    // pointer and does not alter the object behind it.
    struct Snapshot {
        std::shared_ptr<const SceneRenderer> renderer;
        std::shared_ptr<const World> world;
        std::shared_ptr<const Strip> osd[4];
        double start = 0;
        int fps = 30;
    };

    // Call with mu_ held, because world_locked may rebuild the cached world. The camera counts as
    // present only if its sensor driver is loaded and the scenario has it plugged in at this
    // moment.
    bool present_now() const
    {
        bool front = spec_.kind == SceneKind::Front;
        if (!(front ? g_front_sensor.load() : g_rear_sensor.load()))
            return false;
        WorldState w = world_locked()->at(now_s());
        return front ? w.front_present : w.rear_present;
    }

    // Caches the world built from the scenario. The cache is keyed by the scenario object's
    // address, so it is rebuilt when scenario() returns a different object.
    std::shared_ptr<const World> world_locked() const
    {
        const Scenario *sc = &scenario();
        if (!world_ || world_src_ != sc) {
            world_ = std::make_shared<const World>(*sc);
            world_src_ = sc;
        }
        return world_;
    }

    // Returns false when not streaming. It takes mu_ itself, so it must not be called with the
    // lock held.
    bool snapshot(Snapshot *s)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!streaming_)
            return false;
        // A format or crop change only drops the renderer; it is built here on next use, with the
        // size and window then in force. Without a crop request the default Window is passed.
        if (!renderer_) {
            Window win;
            if (crop_set_)
                win = Window{crop_.x, crop_.y, crop_.w, crop_.h};
            renderer_ = std::make_shared<const SceneRenderer>(spec_.kind, (int)width_, (int)height_, win);
        }
        s->renderer = renderer_;
        s->world = world_locked();
        for (int i = 0; i < 4; i++)
            s->osd[i] = osd_[i];
        s->start = stream_start_;
        s->fps = fps_;
        return true;
    }

    // Needs no lock: it reads the snapshot, the constant spec_ and the atomic sensor flags.
    void draw(const Snapshot &s, double t, uint64_t seq, uint8_t *yuv) const
    {
        WorldState w = s.world->at(t);
        bool front = spec_.kind == SceneKind::Front;
        // A missing sensor driver is turned into an absent camera in this local copy of the state,
        // so render sees both causes the same way.
        if (!(front ? g_front_sensor.load() : g_rear_sensor.load()))
            (front ? w.front_present : w.rear_present) = false;
        s.renderer->render(w, seq, yuv);
        // Strips go on after the scene, in slot order 0 to 3; empty slots are skipped.
        for (auto &strip : s.osd)
            if (strip)
                burn_strip(yuv, s.renderer->width(), s.renderer->height(), *strip);
    }

    // Call with mu_ held, and join the returned thread only after releasing it: push_loop needs
    // mu_ to see stop_, so joining under the lock would deadlock. The returned thread is empty if
    // none was running, so check joinable(). The queued marks are cleared, which means a new
    // STREAMON needs a fresh QBUF first.
    std::thread stop_locked()
    {
        streaming_ = false;
        stop_ = true;
        cv_.notify_all();
        for (size_t i = 0; i < queued_.size(); i++)
            queued_[i] = false;
        return std::move(pusher_);
    }

    // Call with mu_ held and no stream running, as assigning to a pusher_ that is still joinable
    // would end the program. The start time is set before the thread exists because push_loop
    // derives its schedule from it.
    void start_locked()
    {
        streaming_ = true;
        stop_ = false;
        stream_start_ = now_s();
        if (spec_.live_hook)
            pusher_ = std::thread([this] { push_loop(); });
    }

    // Hands every frame to the multiplexer's hook while streaming.
    void push_loop()
    {
        pthread_setname_np(pthread_self(), "sim-capture");  // the simulated board's, apart in a benchmark
        const soc_region_t *region = soc_region(spec_.region);
        uint64_t n = 0;
        for (;;) {
            double due, start;
            {
                std::unique_lock<std::mutex> g(mu_);
                start = stream_start_;
                due = start + (double)n / std::max(1, fps_.load());
                for (;;) {
                    if (stop_)
                        return;
                    double wait = due - now_s();
                    if (wait <= 0)
                        break;
                    cv_.wait_for(g, host_span(std::chrono::duration<double>(std::min(wait, 0.1))));
                }
            }
            double now = now_s();
            int fps = std::max(1, fps_.load());
            if (now - due > 3.0 / fps) {   // behind: drop to the current frame
                n = (uint64_t)std::floor((now - start) * fps);
                continue;
            }
            if (__atomic_load_n(spec_.live_hook, __ATOMIC_ACQUIRE) && region) {
                Snapshot s;
                uint32_t buffers;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    buffers = granted_;
                }
                if (buffers > 0 && snapshot(&s)) {
                    size_t size = s.renderer->frame_size();
                    uint32_t idx = (uint32_t)(n % buffers);
                    uint32_t phys = region->base + idx * (uint32_t)size;
                    uint8_t *mem = static_cast<uint8_t *>(soc_phys_to_virt(phys, size));
                    if (mem && (uint64_t)(idx + 1) * size <= region->size) {
                        draw(s, due, n, mem);
                        mux_frame_unit_t unit;
                        memset(&unit, 0, sizeof unit);
                        uint32_t w = (uint32_t)s.renderer->width(), h = (uint32_t)s.renderer->height();
                        unit.ch = (int32_t)spec_.channel;
                        unit.used = 1;
                        unit.idx = (int32_t)idx;
                        unit.buf[0] = phys;
                        unit.buf[1] = phys + w * h;
                        unit.buf[2] = phys + w * h + w * h / 4;
                        unit.width = w;
                        unit.height = h;
                        CaptureFrameTail tail;
                        tail.timestamp_sec = (uint32_t)due;
                        tail.timestamp_usec = (uint32_t)((due - std::floor(due)) * 1e6);
                        tail.sequence = (uint32_t)n;
                        memcpy(unit.rest, &tail, sizeof tail);
                        soc_push_frame(spec_.live_hook, &unit);
                    }
                }
            }
            n++;
        }
    }

    int set_format(v4l2_format32_t *fmt);
    int request_buffers(CaptureFile *file, v4l2_requestbuffers32_t *rb);

    // A reference into the constant kSpecs table, which outlives the captures built from it.
    const Spec &spec_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    uint32_t width_, height_;
    camera_frame_t crop_{};
    // False until the first accepted crop request; until then crop_ holds zeros and is not used.
    bool crop_set_ = false;
    int debug_ = 0;
    std::atomic<int> fps_{30};
    uint32_t fwup_[2] = {0, 0};
    // Buffers handed out by the last REQBUFS; valid indexes are below it, and queued_ has one
    // entry for each.
    uint32_t granted_ = 0;
    std::vector<bool> queued_;
    // The descriptor holding the buffers, or null. It is only compared, not dereferenced, and
    // release clears it before that descriptor is gone.
    CaptureFile *owner_ = nullptr;
    // Written under mu_, but atomic so that the feed can ask without taking the lock.
    std::atomic<bool> streaming_{false};
    bool stop_ = false;
    // Board time in seconds at STREAMON, the zero point for sequence numbers and due times.
    double stream_start_ = 0;
    std::thread pusher_;
    // Null means that size or crop changed and snapshot has to build a new one.
    std::shared_ptr<const SceneRenderer> renderer_;
    std::shared_ptr<const Strip> osd_[4];
    // Mutable so that present_now, which is const, can fill the cache.
    mutable std::shared_ptr<const World> world_;
    mutable const Scenario *world_src_ = nullptr;
};

CaptureFile::~CaptureFile() { cap_->release(this); }

int CaptureFile::ioctl(unsigned long request, void *arg) { return cap_->ioctl(this, request, arg); }

// Turns a request's argument into text. It reads the caller's memory through copy_from_caller, so
// a wrong pointer yields the words "bad pointer", and it does not touch the device's state.
std::string CaptureFile::describe_arg(unsigned long r, const void *arg)
{
    char buf[256];
    switch (r) {
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT: {
        v4l2_format32_t f;
        if (!copy_from_caller(&f, arg, sizeof f))
            return "bad pointer";
        // For G_FMT only the type is input; the other fields are the driver's to fill in, so they
        // are not printed.
        if (r == VIDIOC_G_FMT)
            snprintf(buf, sizeof buf, "type=%u", f.type);
        else
            snprintf(buf, sizeof buf, "type=%u %ux%u %s field=%u sizeimage=%u", f.type, f.fmt.pix.width,
                     f.fmt.pix.height, fourcc(f.fmt.pix.pixelformat).c_str(), f.fmt.pix.field, f.fmt.pix.sizeimage);
        return buf;
    }
    case VIDIOC_REQBUFS: {
        v4l2_requestbuffers32_t b;
        if (!copy_from_caller(&b, arg, sizeof b))
            return "bad pointer";
        snprintf(buf, sizeof buf, "count=%u type=%u memory=%u", b.count, b.type, b.memory);
        return buf;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
        v4l2_buffer32_t b;
        if (!copy_from_caller(&b, arg, sizeof b))
            return "bad pointer";
        snprintf(buf, sizeof buf, "index=%u type=%u memory=%u", b.index, b.type, b.memory);
        return buf;
    }
    case VIDIOC_USER_SET_OSD0:
    case VIDIOC_USER_SET_OSD1:
    case VIDIOC_USER_SET_OSD2:
    case VIDIOC_USER_SET_OSD3: {
        camera_osd_t o;
        if (!copy_from_caller(&o, arg, sizeof o))
            return "bad pointer";
        snprintf(buf, sizeof buf, "slot=%d enable=%u at %u,%u %ux%u", osd_slot(r), o.enable, o.off_x, o.off_y, o.width,
                 o.height);
        return buf;
    }
    case VIDIOC_USER_SET_GPS_DATA:
    case VIDIOC_USER_SET_GSENSOR: {
        camera_data_t d;
        if (!copy_from_caller(&d, arg, sizeof d))
            return "bad pointer";
        std::string s = "enable=" + std::to_string(d.enable) + " length=" + std::to_string(d.length);
        // The length comes from the caller, so it is limited before memory is allocated for it.
        // Longer or unreadable data is left out while length and enable are still shown.
        if (d.length <= kMaxSideData) {
            std::vector<uint8_t> bytes(d.length);
            if (copy_from_caller(bytes.data(), d.data, d.length))
                s += " data=" + hex_bytes(bytes.data(), bytes.size());
        }
        return s;
    }
    case VIDIOC_USER_SET_CROP: {
        camera_frame_t c;
        if (!copy_from_caller(&c, arg, sizeof c))
            return "bad pointer";
        snprintf(buf, sizeof buf, "x=%u y=%u w=%u h=%u", c.x, c.y, c.w, c.h);
        return buf;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
    case VIDIOC_USER_JPEG_CAPTURE:
    case VIDIOC_USER_DEBUG:
    case VIDIOC_USER_SENSOR_RESET:
    case VIDIOC_USER_GET_FPS:
    case VIDIOC_USER_CAMERA_RESET: {
        int32_t v;
        if (!copy_from_caller(&v, arg, sizeof v))
            return "bad pointer";
        return std::to_string(v);
    }
    case VIDIOC_SET_CAMERA_FWUP: {
        uint32_t v[2];
        if (!copy_from_caller(v, arg, sizeof v))
            return "bad pointer";
        snprintf(buf, sizeof buf, "%u %u", v[0], v[1]);
        return buf;
    }
    default:
        return "";
    }
}

// Call with mu_ held. On success the size in force is written back into fmt, which may differ from
// the one asked for. Presence of the camera plays no part here, unlike in G_FMT.
int Capture::set_format(v4l2_format32_t *fmt)
{
    if (fmt->type != QV_V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return -EINVAL;
    // Chroma is halved in both directions, so odd sizes are rounded down to even ones: 641x481
    // becomes 640x480, and a width of 1 becomes 0 and is refused.
    uint32_t w = fmt->fmt.pix.width & ~1u, h = fmt->fmt.pix.height & ~1u;
    if (w == 0 || h == 0 || w > 1920 || h > 1088)
        return -EINVAL;
    // Setting the current size again succeeds, even while streaming. A different size needs the
    // stream stopped and the buffers freed, by REQBUFS with count 0 or by the owner's close.
    if (streaming_ && (w != width_ || h != height_))
        return -EBUSY;
    if (!streaming_ && (w != width_ || h != height_)) {
        if (owner_ && granted_ > 0)
            return -EBUSY;   // buffers of the old size are still allocated
        width_ = w;
        height_ = h;
        renderer_.reset();
    }
    fmt->fmt.pix.width = w;
    fmt->fmt.pix.height = h;
    fmt->fmt.pix.pixelformat = QV_V4L2_PIX_FMT_YVU420;
    fmt->fmt.pix.bytesperline = w;
    fmt->fmt.pix.sizeimage = w * h * 3 / 2;
    return 0;
}

// Call with mu_ held. The caller's count is replaced by the number granted, which can be smaller,
// and a grant of 0 still returns success, so callers have to look at the count.
int Capture::request_buffers(CaptureFile *file, v4l2_requestbuffers32_t *rb)
{
    if (rb->type != QV_V4L2_BUF_TYPE_VIDEO_CAPTURE || rb->memory != QV_V4L2_MEMORY_MMAP)
        return -EINVAL;
    if (owner_ && owner_ != file)
        return -EBUSY;
    // Comes before the count of 0 is handled, so buffers cannot be freed under a running stream.
    if (streaming_) {
        rb->count = granted_;   // a repeated start: the buffers stay as they are
        return 0;
    }
    if (rb->count == 0) {
        granted_ = 0;
        queued_.clear();
        owner_ = nullptr;
        return 0;
    }
    const soc_region_t *region = soc_region(spec_.region);
    size_t frame = (size_t)width_ * height_ * 3 / 2;
    // Whole frames that fit the region, at most kMaxBuffers. For 720x480 a frame takes 518400
    // bytes, so a region of 2000000 would hold 3, and a request for 5 gets 3.
    uint32_t fit = region && frame ? (uint32_t)std::min<size_t>(region->size / frame, kMaxBuffers) : 0;
    // "capture_buffers dev=D max=N": the scenario leaves only N buffers.
    for (const ScenarioEvent &e : scenario().events()) {
        // Stopping at the first future event relies on the events being in time order.
        if (e.time > now_s())
            break;
        // Several such lines combine to the smallest value, so a later, larger max does not give
        // buffers back. A missing or negative max counts as 0.
        if (e.name == "capture_buffers" && (int)e.num("dev", -1) == spec_.dev)
            fit = std::min<uint32_t>(fit, (uint32_t)std::max(0.0, e.num("max", 0)));
    }
    granted_ = std::min(rb->count, fit);
    queued_.assign(granted_, false);
    // A grant of nothing leaves the device unowned, so another descriptor may try.
    owner_ = granted_ ? file : nullptr;
    rb->count = granted_;
    return 0;
}

// Carries out one request in stages: injected fault, copy in, work under mu_, then thread join,
// JPEG hook and copy out after unlocking. Returns 0 or a negative errno. A new request needs an
// entry in the size switch, in the main switch and in request_name_of.
int Capture::ioctl(CaptureFile *file, unsigned long request, void *arg)
{
    std::string name = request_name_of(request);
    if (int e = injected_fault(node(), request, name))
        return -e;

    // Copy the argument in as the driver would; write it back when answered.
    size_t size = 0;
    switch (request) {
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT: size = sizeof(v4l2_format32_t); break;
    case VIDIOC_REQBUFS: size = sizeof(v4l2_requestbuffers32_t); break;
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: size = sizeof(v4l2_buffer32_t); break;
    case VIDIOC_USER_SET_OSD0:
    case VIDIOC_USER_SET_OSD1:
    case VIDIOC_USER_SET_OSD2:
    case VIDIOC_USER_SET_OSD3: size = sizeof(camera_osd_t); break;
    case VIDIOC_USER_SET_GPS_DATA:
    case VIDIOC_USER_SET_GSENSOR: size = sizeof(camera_data_t); break;
    case VIDIOC_USER_SET_CROP: size = sizeof(camera_frame_t); break;
    case VIDIOC_SET_CAMERA_FWUP: size = 8; break;
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
    case VIDIOC_USER_JPEG_CAPTURE:
    case VIDIOC_USER_DEBUG:
    case VIDIOC_USER_SENSOR_RESET:
    case VIDIOC_USER_GET_FPS:
    case VIDIOC_USER_CAMERA_RESET: size = 4; break;
    default: return -ENOTTY;
    }
    // Aligned for the structs it is reinterpreted as. Every size chosen above must fit into these
    // 256 bytes.
    alignas(8) uint8_t in[256];
    memset(in, 0, sizeof in);
    if (!copy_from_caller(in, arg, size))
        return -EFAULT;

    int r = 0;
    bool write_back = false;
    // Lives outside the locked block so that STREAMOFF can pass the thread out and have it joined
    // once mu_ is free.
    std::thread to_join;
    {
        std::lock_guard<std::mutex> g(mu_);
        switch (request) {
        case VIDIOC_G_FMT: {
            auto *f = reinterpret_cast<v4l2_format32_t *>(in);
            if (f->type != QV_V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                r = -EINVAL;
                break;
            }
            // An absent camera makes width and height 0, and the line and image sizes computed
            // from them follow. The configured size is kept in width_ and height_ and shows again
            // when the camera returns.
            bool present = present_now();
            memset(&f->fmt, 0, sizeof f->fmt);
            f->fmt.pix.width = present ? width_ : 0;
            f->fmt.pix.height = present ? height_ : 0;
            f->fmt.pix.pixelformat = QV_V4L2_PIX_FMT_YVU420;
            f->fmt.pix.field = QV_V4L2_FIELD_INTERLACED;
            f->fmt.pix.bytesperline = f->fmt.pix.width;
            f->fmt.pix.sizeimage = f->fmt.pix.width * f->fmt.pix.height * 3 / 2;
            write_back = true;
            break;
        }
        case VIDIOC_S_FMT:
            r = set_format(reinterpret_cast<v4l2_format32_t *>(in));
            write_back = r == 0;
            break;
        case VIDIOC_REQBUFS:
            r = request_buffers(file, reinterpret_cast<v4l2_requestbuffers32_t *>(in));
            write_back = r == 0;
            break;
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF: {
            auto *b = reinterpret_cast<v4l2_buffer32_t *>(in);
            // With no buffers granted every index is refused. Any descriptor may query a buffer,
            // but only the owner may queue one.
            if (b->type != QV_V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= granted_) {
                r = -EINVAL;
                break;
            }
            uint32_t frame = width_ * height_ * 3 / 2;
            if (request == VIDIOC_QBUF) {
                if (owner_ != file) {
                    r = -EBUSY;
                    break;
                }
                queued_[b->index] = true;
            }
            b->memory = QV_V4L2_MEMORY_MMAP;
            b->length = frame;
            // Offsets are rounded up to 4096-byte pages, as mmap takes page-aligned offsets: a
            // 640x360 frame of 345600 bytes becomes 348160, so index 2 lies at 696320.
            b->m_offset = b->index * ((frame + 4095) & ~4095u);
            b->flags = queued_[b->index] ? 0x2u : 0u;   // V4L2_BUF_FLAG_QUEUED
            write_back = true;
            break;
        }
        case VIDIOC_STREAMON: {
            if (*reinterpret_cast<int32_t *>(in) != (int32_t)QV_V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                r = -EINVAL;
                break;
            }
            if (streaming_)
                break;   // already streaming: nothing changes
            // Without any buffers the request itself is invalid; with another descriptor's buffers
            // the device is busy.
            if (owner_ != file) {
                r = owner_ ? -EBUSY : -EINVAL;
                break;
            }
            bool any = false;
            for (bool q : queued_)
                any = any || q;
            if (!any) {
                r = -EINVAL;
                break;
            }
            start_locked();
            break;
        }
        case VIDIOC_STREAMOFF:
            if (*reinterpret_cast<int32_t *>(in) != (int32_t)QV_V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                r = -EINVAL;
                break;
            }
            // On a stopped device the request succeeds from any descriptor, and it still clears
            // the queued marks.
            if (streaming_ && owner_ != file) {
                r = -EBUSY;
                break;
            }
            to_join = stop_locked();
            break;
        case VIDIOC_USER_JPEG_CAPTURE:
            break;   // handled below, outside the lock
        case VIDIOC_USER_SET_OSD0:
        case VIDIOC_USER_SET_OSD1:
        case VIDIOC_USER_SET_OSD2:
        case VIDIOC_USER_SET_OSD3: {
            auto *o = reinterpret_cast<camera_osd_t *>(in);
            int slot = osd_slot(request);
            // Switching a slot off looks at no other field, so the size and data pointer may be
            // anything.
            if (!o->enable) {
                osd_[slot].reset();
                break;
            }
            if (o->width == 0 || o->height == 0 || o->width > 4096 || o->height > 1088 || o->off_x > 4096 ||
                o->off_y > 4096) {
                r = -EINVAL;
                break;
            }
            // The strip is filled in completely before it replaces the old one, so a failed copy
            // leaves the slot as it was, and a frame being drawn keeps its own reference to the
            // old strip.
            auto strip = std::make_shared<Strip>();
            strip->x = (int)o->off_x;
            strip->y = (int)o->off_y;
            strip->width = (int)o->width;
            strip->height = (int)o->height;
            // Luma plus two chroma planes with halves rounded down: 640x32 needs 20480 + 2 * 320 *
            // 16 = 30720 bytes. The limits checked above keep this size bounded.
            size_t n = (size_t)o->width * o->height + 2 * (size_t)(o->width / 2) * (o->height / 2);
            strip->yuv.resize(n);
            if (!copy_from_caller(strip->yuv.data(), o->data, n)) {
                r = -EFAULT;
                break;
            }
            osd_[slot] = std::move(strip);
            break;
        }
        case VIDIOC_USER_SET_GPS_DATA:
        case VIDIOC_USER_SET_GSENSOR: {
            auto *d = reinterpret_cast<camera_data_t *>(in);
            if (d->length > kMaxSideData) {
                r = -EINVAL;
                break;
            }
            std::vector<uint8_t> bytes(d->length);
            if (!copy_from_caller(bytes.data(), d->data, d->length)) {
                r = -EFAULT;
                break;
            }
            // With enable 0 the data is still checked and copied, but the earlier record is left
            // alone.
            if (d->enable)
                set_sensor_record(spec_.dev, request == VIDIOC_USER_SET_GPS_DATA ? "gps" : "gsensor", bytes.data(),
                                  bytes.size());
            break;
        }
        case VIDIOC_USER_SET_CROP: {
            auto *c = reinterpret_cast<camera_frame_t *>(in);
            int sw = SceneRenderer::sensor_width(spec_.kind), sh = SceneRenderer::sensor_height(spec_.kind);
            if (c->w == 0 || c->h == 0 || c->x + c->w > sw || c->y + c->h > sh) {
                r = -EINVAL;
                break;
            }
            crop_ = *c;
            crop_set_ = true;
            // Dropping the renderer puts the window into effect: the next snapshot builds one with
            // it, also in the middle of a stream.
            renderer_.reset();
            break;
        }
        case VIDIOC_USER_DEBUG:
            debug_ = *reinterpret_cast<int32_t *>(in);
            break;
        case VIDIOC_USER_SENSOR_RESET:
        case VIDIOC_USER_CAMERA_RESET:
            break;
        case VIDIOC_USER_GET_FPS:
            *reinterpret_cast<int32_t *>(in) = fps_;
            write_back = true;
            break;
        case VIDIOC_SET_CAMERA_FWUP:
            memcpy(fwup_, in, sizeof fwup_);
            break;
        }
    }
    if (to_join.joinable())
        to_join.join();
    if (request == VIDIOC_USER_JPEG_CAPTURE && r == 0) {
        // One frame to the JPEG hook of this device; no module sets it here.
        mux_frame_unit_t unit;
        memset(&unit, 0, sizeof unit);
        unit.ch = spec_.dev;
        // Called with mu_ free, so a hook that comes back to this device does not block on it. The
        // record carries just the device number and no picture address.
        soc_push_frame(spec_.jpeg_hook, &unit);
    }
    // Failing here does not undo the request: a format or buffer grant made above stays in force.
    if (r == 0 && write_back && !copy_to_caller(arg, in, size))
        return -EFAULT;
    return r;
}

// ---------------------------------------------------------------- drivers

const char *const kRearPresenceNode = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0044/check";

// Guards g_caps, g_presence_world, g_presence_src and g_retired. It is separate from the captures'
// own mu_.
std::mutex g_mu;
std::shared_ptr<Capture> g_caps[4];
std::shared_ptr<const World> g_presence_world;
const Scenario *g_presence_src = nullptr;
// Allocated and not deleted, so the captures in it are not destroyed during static destruction at
// program exit, when other threads may still run.
std::vector<std::shared_ptr<Capture>> *g_retired = new std::vector<std::shared_ptr<Capture>>;

int load_capture(int d)
{
    auto cap = std::make_shared<Capture>(kSpecs[d]);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_caps[d] = cap;
    }
    // The node's opener holds only a weak reference, so the registered node does not keep the
    // capture alive; an open that finds it gone fails with ENODEV.
    std::weak_ptr<Capture> weak = cap;
    add_node(cap->node(), [weak](int, int *err) -> std::unique_ptr<Device> {
        auto c = weak.lock();
        if (!c) {
            *err = ENODEV;
            return nullptr;
        }
        if (int e = injected_open_fault(c->node())) {
            *err = e;
            return nullptr;
        }
        return std::make_unique<CaptureFile>(c);
    });
    // The feed is published as a bare pointer without ownership, so unload_capture has to withdraw
    // it and keep the object.
    publish_camera_feed(d, cap.get());
    return 0;
}

// The order matters: first the node goes, so nobody new can open it, then the feed is withdrawn,
// and then the stream is stopped. The stop happens without g_mu held, since it waits for the push
// thread.
void unload_capture(int d)
{
    std::shared_ptr<Capture> cap;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Moving the pointer out leaves the slot null, so a second unload finds nothing and
        // returns.
        cap = std::move(g_caps[d]);
    }
    if (!cap)
        return;
    remove_node(cap->node());
    publish_camera_feed(d, nullptr);
    cap->stop_stream_and_join();
    // The encoder may still hold the feed it read a moment ago: keep the
    // object for the program's life.
    std::lock_guard<std::mutex> g(g_mu);
    g_retired->push_back(std::move(cap));
}

// Puts a placeholder file for each of the six drivers under the host root. Files that exist are
// left as they are, and a file that cannot be created is passed over silently.
void lay_driver_files(const std::string &host_root)
{
    std::string dir = host_root + "/nand1/driver_files";
    std::vector<std::string> names = {kFrontSensor, kRearSensor};
    for (auto &s : kSpecs)
        names.push_back(s.driver);
    for (auto &n : names) {
        std::string path = dir + "/" + n;
        if (access(path.c_str(), F_OK) == 0)
            continue;
        // Parents first (the core layout normally made them).
        for (size_t i = 1; i <= dir.size(); i++)
            if (i == dir.size() || dir[i] == '/')
                mkdir(dir.substr(0, i).c_str(), 0755);
        FILE *f = fopen(path.c_str(), "w");
        if (f) {
            fputs("simulated kernel module\n", f);
            fclose(f);
        }
    }
}

}  // namespace

// Ties the drivers to their load and unload functions; d is captured by value because the lambdas
// outlive the loop. The sensor drivers merely flip their flag, so the next picture or G_FMT
// already shows the change.
BOARD_SIM_REGISTER({
    for (int d = 0; d < 4; d++)
        register_driver({kSpecs[d].driver, [d](const std::string &) { return load_capture(d); },
                         [d] { unload_capture(d); }});
    register_driver({kFrontSensor, [](const std::string &) { g_front_sensor = true; return 0; },
                     [] { g_front_sensor = false; }});
    register_driver({kRearSensor, [](const std::string &) { g_rear_sensor = true; return 0; },
                     [] { g_rear_sensor = false; }});
    register_layout_step("camera", lay_driver_files);
    // The rear camera's presence as the board reports it ("1" connected).
    add_live_node(kRearPresenceNode, {[] {
                      // This answer depends on the scenario alone and not on the rear sensor
                      // driver, unlike present_now. The world is cached as in
                      // Capture::world_locked, and the local reference lets it be evaluated after
                      // g_mu is released.
                      std::shared_ptr<const World> w;
                      {
                          std::lock_guard<std::mutex> g(g_mu);
                          if (!g_presence_world || g_presence_src != &scenario()) {
                              g_presence_world = std::make_shared<const World>(scenario());
                              g_presence_src = &scenario();
                          }
                          w = g_presence_world;
                      }
                      return std::string(w->at(now_s()).rear_present ? "1\n" : "0\n");
                  },
                  nullptr});
});

}  // namespace board::sim::camera
