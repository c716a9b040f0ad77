// h264_dec.h - the picture decoder of the simulated VPU decoder (OpenH264).
#pragma once

#include <cstddef>
#include <cstdint>

class ISVCDecoder;

namespace board::sim::vpu {

// One decoded picture: planes inside the decoder's own memory, valid until
// the next call.
struct H264Picture {
    int width = 0, height = 0;
    const uint8_t *plane[3] = {nullptr, nullptr, nullptr};   // Y, U, V (4:2:0)
    int stride[2] = {0, 0};                                   // Y, chroma
};

class H264Decoder {
public:
    enum class Result { Picture, NoPicture, Error };

    H264Decoder() = default;
    ~H264Decoder();
    H264Decoder(const H264Decoder &) = delete;
    H264Decoder &operator=(const H264Decoder &) = delete;

    // A fresh decoder: the next picture needs its parameter sets and an IDR
    // picture.  Concealment is off: a damaged picture is an error, not a
    // guess.
    bool reset();
    // Decodes one access unit (Annex B, any start codes).
    Result decode(const uint8_t *data, size_t size, H264Picture *out);

private:
    ISVCDecoder *dec_ = nullptr;
};

}  // namespace board::sim::vpu
