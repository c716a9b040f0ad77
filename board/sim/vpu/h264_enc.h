// h264_enc.h - one H.264 encoder channel of the simulated VPU (OpenH264).
#pragma once

#include <cstdint>
#include <vector>

class ISVCEncoder;

namespace board::sim::vpu {

struct H264Rate {
    int fps = 30;
    int kbps = 1024;      // target bit rate, kbit/s
    int min_qp = 10;
    int max_qp = 51;
};

class H264Encoder {
public:
    H264Encoder() = default;
    ~H264Encoder();
    H264Encoder(const H264Encoder &) = delete;
    H264Encoder &operator=(const H264Encoder &) = delete;

    // Baseline profile, one slice, four-byte start codes, no frame skipping;
    // key frames only when asked for.
    bool open(int width, int height, const H264Rate &rate);
    void close();
    bool is_open() const { return enc_ != nullptr; }
    int width() const { return w_; }
    int height() const { return h_; }
    bool set_rate(const H264Rate &rate);
    // Encodes one planar YUV 4:2:0 picture of the opened size.  A key frame
    // is an IDR picture headed by its SPS and PPS.  Returns false on an
    // encoder failure or a skipped picture (out is then empty).
    bool encode(const uint8_t *yuv, bool key, std::vector<uint8_t> *out, bool *is_key);

private:
    ISVCEncoder *enc_ = nullptr;
    int w_ = 0, h_ = 0;
    H264Rate rate_;
    long long ts_ms_ = 0;
};

}  // namespace board::sim::vpu
