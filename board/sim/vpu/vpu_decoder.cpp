// The simulated VPU decoder ("vpu_decoder.ko", "/dev/vpu_dec").
//
// The bitstream buffer (5,242,880 bytes) is the start of the "vpu_dec"
// region of physical memory and is what user space maps.  A frame copied to
// the position that request 40 gives is decoded within its push (request
// 41): the picture goes into the next of the output buffers behind the
// bitstream buffer and its frame record to the display multiplexer's
// decoder hook (channel 0), before the request returns.  The multiplexer's
// hook holds the caller back to the display's pace; the driver adds no
// pacing of its own.
//
// On the board the decoder writes YUV 4:2:2 (the channel parameters' output
// type 5) and the platform's scaler converts it into the planar 4:2:0 picture
// the multiplexer's frame record describes; here that conversion is folded
// into the copy out of the H.264 decoder, which produces planar 4:2:0.
//
// Rules of the model: channel parameters (request 11) are needed before a
// start and name H.264 with an output type of 4 or 5; pushes count only
// between a start and a stop; a push whose frame does not lie inside the
// bitstream buffer, or whose data the decoder cannot decode (damaged,
// truncated, a picture without its reference or parameter sets), is answered
// with EIO (EINVAL for a bad size) and hands nothing on.  Stop and clear
// drop the decoder's state (the next picture must be an IDR picture with
// its parameter sets) and move the write position back to 0.  The write
// position moves on behind every frame and wraps to 0 when less than the
// largest frame (1 MiB) is left.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "h264_dec.h"
#include "qv_mux.h"
#include "qv_vpu_ioctl.h"
#include "sim.h"
#include "soc.h"
#include "vpu_sim.h"

namespace board::sim::vpu {

namespace {

constexpr uint32_t kLargestFrame = 0x100000;   // room kept behind the write position
constexpr uint32_t kMaxOutputBuffers = 8;

// The decoder's own words in the tail of the frame record.
struct DecoderFrameTail {
    uint32_t sequence;   // pictures decoded since the driver loaded
    uint32_t bytes;      // size of the frame that gave the picture
};
static_assert(sizeof(DecoderFrameTail) <= sizeof(mux_frame_unit_t::rest), "the tail fits the record");

}  // namespace

class DecEngine {
public:
    DecEngine()
    {
        region_ = soc_region("vpu_dec");
        if (region_ && region_->size > VPU_DEC_BITSTREAM_SIZE)
            bitstream_ = static_cast<uint8_t *>(soc_phys_to_virt(region_->base, VPU_DEC_BITSTREAM_SIZE));
    }
    bool ok() const { return bitstream_ != nullptr; }
    uint8_t *bitstream() { return bitstream_; }

    int set_channel(const cbx_dec_channel_param *p)
    {
        if (p->dec_type != 0)
            return -EINVAL;
        if (p->dec_param.output_type != DEC_OUTPUT_COLOR_YUV420 && p->dec_param.output_type != DEC_OUTPUT_COLOR_YUV422)
            return -EINVAL;
        std::lock_guard<std::mutex> g(mu_);
        channel_ = *p;
        have_channel_ = true;
        return 0;
    }

    int start(const cbx_dec_control *c)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!have_channel_)
            return -EINVAL;
        control_ = *c;
        started_ = true;
        return 0;
    }

    int stop()
    {
        std::lock_guard<std::mutex> g(mu_);
        started_ = false;
        drop_state();
        return 0;
    }

    int clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        drop_state();
        return 0;
    }

    int32_t write_position()
    {
        std::lock_guard<std::mutex> g(mu_);
        return (int32_t)write_idx_;
    }

    int push(int32_t size)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!started_)
            return -EINVAL;
        if (size <= 0 || (uint32_t)size > VPU_DEC_BITSTREAM_SIZE - write_idx_)
            return -EINVAL;
        pushes_++;
        // The frame as it lies in the buffer now (user space may write the
        // next one while this one decodes on the board).
        frame_.assign(bitstream_ + write_idx_, bitstream_ + write_idx_ + size);
        write_idx_ = (write_idx_ + (uint32_t)size + 15u) & ~15u;
        if (write_idx_ > VPU_DEC_BITSTREAM_SIZE - kLargestFrame)
            write_idx_ = 0;
        H264Picture pic;
        switch (dec_.decode(frame_.data(), frame_.size(), &pic)) {
        case H264Decoder::Result::NoPicture:
            return 0;   // parameter sets only
        case H264Decoder::Result::Error:
            errors_++;
            return -EIO;
        case H264Decoder::Result::Picture:
            break;
        }
        if (!hand_on(pic, (uint32_t)size)) {
            errors_++;
            return -EIO;
        }
        return 0;
    }

    std::atomic<int> debug{0};

    DecoderStats stats()
    {
        std::lock_guard<std::mutex> g(mu_);
        DecoderStats s;
        s.pushes = pushes_;
        s.pictures = pictures_;
        s.errors = errors_;
        s.width = last_w_;
        s.height = last_h_;
        return s;
    }

private:
    void drop_state()
    {
        dec_.reset();
        write_idx_ = 0;
    }

    // Copies the picture into the next output buffer and hands its record
    // to the multiplexer.  The copy is the scaler's conversion of the board
    // (see above); the multiplexer's pace is kept by its hook.
    bool hand_on(const H264Picture &pic, uint32_t bytes)
    {
        uint32_t w = (uint32_t)pic.width, h = (uint32_t)pic.height;
        uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
        uint64_t size = (uint64_t)w * h + 2ull * cw * ch;
        uint64_t area = region_->size - VPU_DEC_BITSTREAM_SIZE;
        uint64_t count = std::min<uint64_t>(kMaxOutputBuffers, area / std::max<uint64_t>(size, 1));
        if (count < 2)
            return false;   // larger than the decoder's output memory
        uint32_t idx = out_next_ % (uint32_t)count;
        out_next_ = idx + 1;
        uint32_t phys = region_->base + VPU_DEC_BITSTREAM_SIZE + idx * (uint32_t)size;
        uint8_t *mem = static_cast<uint8_t *>(soc_phys_to_virt(phys, (size_t)size));
        if (!mem)
            return false;
        for (uint32_t r = 0; r < h; r++)
            memcpy(mem + (size_t)r * w, pic.plane[0] + (size_t)r * pic.stride[0], w);
        uint8_t *u = mem + (size_t)w * h, *v = u + (size_t)cw * ch;
        for (uint32_t r = 0; r < ch; r++) {
            memcpy(u + (size_t)r * cw, pic.plane[1] + (size_t)r * pic.stride[1], cw);
            memcpy(v + (size_t)r * cw, pic.plane[2] + (size_t)r * pic.stride[1], cw);
        }
        pictures_++;
        last_w_ = (int)w;
        last_h_ = (int)h;
        mux_frame_unit_t unit;
        memset(&unit, 0, sizeof unit);
        unit.ch = QV_MUX_CH_DECODER;
        unit.used = 1;
        unit.idx = (int32_t)idx;
        unit.buf[0] = phys;
        unit.buf[1] = phys + w * h;
        unit.buf[2] = phys + w * h + cw * ch;
        unit.width = w;
        unit.height = h;
        DecoderFrameTail tail{(uint32_t)pictures_, bytes};
        memcpy(unit.rest, &tail, sizeof tail);
        if (debug.load())
            fprintf(stderr, "vpu_dec: picture %llu %ux%u (%u bytes)\n", (unsigned long long)pictures_, w, h, bytes);
        // From the request's task context: the multiplexer's throttle may sleep.
        soc_push_frame_from_task(&fcn_tcc_dec_push, &unit);
        return true;
    }

    const soc_region_t *region_ = nullptr;
    uint8_t *bitstream_ = nullptr;
    std::mutex mu_;   // requests; a push holds it until the hook returns
    cbx_dec_channel_param channel_{};
    cbx_dec_control control_{};
    bool have_channel_ = false, started_ = false;
    uint32_t write_idx_ = 0;
    uint32_t out_next_ = 0;
    H264Decoder dec_;
    std::vector<uint8_t> frame_;
    uint64_t pushes_ = 0, pictures_ = 0, errors_ = 0;
    int last_w_ = 0, last_h_ = 0;
};

namespace {

std::mutex g_mu;
std::shared_ptr<DecEngine> g_engine;

std::string describe_control(const cbx_dec_control *c)
{
    char buf[200];
    snprintf(buf, sizeof buf, "src %dx%d win (%d, %d, %d, %d) rate %d; dst win (%d, %d, %d, %d) display %d rate %d",
             c->src.dim.width, c->src.dim.height, c->src.win.x, c->src.win.y, c->src.win.width, c->src.win.height,
             c->src.bs_rate, c->dst.win.x, c->dst.win.y, c->dst.win.width, c->dst.win.height, c->dst.is_display,
             c->dst.display_rate);
    return buf;
}

class DecFile : public Device {
public:
    explicit DecFile(std::shared_ptr<DecEngine> e) : e_(std::move(e)) {}

    int ioctl(unsigned long request, void *arg) override
    {
        switch (request) {
        case DEC_SET_CHANNEL_PARAM:
            if (!arg)
                return -EFAULT;
            return e_->set_channel(static_cast<const cbx_dec_channel_param *>(arg));
        case V_DECODER_BUFFER_QUARY:
            if (!arg)
                return -EFAULT;
            static_cast<dec_quary_t *>(arg)->write_idx = e_->write_position();
            return 0;
        case V_DECODER_STREAM_PUSH:
            if (!arg)
                return -EFAULT;
            return e_->push(*static_cast<const int32_t *>(arg));
        case VDEC_START:
            if (!arg)
                return -EFAULT;
            return e_->start(static_cast<const cbx_dec_control *>(arg));
        case VDEC_STOP:
            if (!arg)
                return -EFAULT;
            return e_->stop();
        case VDEC_CLEAR:
            return e_->clear();
        case VDEC_DEBUG:
            if (!arg)
                return -EFAULT;
            e_->debug = *static_cast<const int32_t *>(arg) == 1;
            return 0;
        default:
            return -ENOTTY;
        }
    }

    void *mmap(size_t length, int, int, off_t offset, int *err) override
    {
        if (offset != 0 || length == 0 || length > VPU_DEC_BITSTREAM_SIZE) {
            *err = EINVAL;
            return nullptr;
        }
        return e_->bitstream();
    }
    int munmap(void *, size_t) override { return 0; }   // the driver keeps its memory

    std::string request_name(unsigned long request) override
    {
        switch (request) {
        case DEC_SET_CHANNEL_PARAM: return "DEC_SET_CHANNEL_PARAM";
        case V_DECODER_BUFFER_QUARY: return "V_DECODER_BUFFER_QUARY";
        case V_DECODER_STREAM_PUSH: return "V_DECODER_STREAM_PUSH";
        case VDEC_START: return "VDEC_START";
        case VDEC_STOP: return "VDEC_STOP";
        case VDEC_CLEAR: return "VDEC_CLEAR";
        case VDEC_DEBUG: return "VDEC_DEBUG";
        default: return "";
        }
    }

    std::string describe_arg(unsigned long request, const void *arg) override
    {
        if (request == VDEC_CLEAR)
            return "";
        if (!arg)
            return "NULL";
        char buf[200];
        switch (request) {
        case DEC_SET_CHANNEL_PARAM: {
            auto *p = static_cast<const cbx_dec_channel_param *>(arg);
            snprintf(buf, sizeof buf, "type=%d ch=%d output=%d scaler %d>%d mode=%d", p->dec_type, p->channel,
                     p->dec_param.output_type, p->scl_param.src_fmt, p->scl_param.dst_fmt, p->scl_param.scale_mode);
            return buf;
        }
        case VDEC_START:
        case VDEC_STOP:
            return describe_control(static_cast<const cbx_dec_control *>(arg));
        case V_DECODER_STREAM_PUSH:
        case VDEC_DEBUG:
            return std::to_string(*static_cast<const int32_t *>(arg));
        default:
            return "";
        }
    }

private:
    std::shared_ptr<DecEngine> e_;
};

int load_decoder(const std::string &)
{
    auto e = std::make_shared<DecEngine>();
    if (!e->ok())
        return -ENOMEM;
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_engine = e;
    }
    add_node("/dev/vpu_dec", [e](int, int *) { return std::make_unique<DecFile>(e); });
    return 0;
}

void unload_decoder()
{
    remove_node("/dev/vpu_dec");
    std::lock_guard<std::mutex> g(g_mu);
    g_engine.reset();
}

}  // namespace

DecoderStats decoder_stats()
{
    std::shared_ptr<DecEngine> e;
    {
        std::lock_guard<std::mutex> g(g_mu);
        e = g_engine;
    }
    return e ? e->stats() : DecoderStats();
}

}  // namespace board::sim::vpu

BOARD_SIM_REGISTER(board::sim::register_driver(
    {"vpu_decoder.ko", board::sim::vpu::load_decoder, board::sim::vpu::unload_decoder}));
