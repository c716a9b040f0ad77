// vpu_sim.h - what the simulated VPU drivers tell tests and benchmarks.
//
// "vpu_manager.ko" serves "/dev/vpu_mgr" (request 10: the clock record);
// "vpu_encoder.ko" serves "/dev/vpu_enc" and its mapped frame queue;
// "vpu_decoder.ko" serves "/dev/vpu_dec" and its mapped bitstream buffer.
#pragma once

#include <cstdint>

#include "qv_vpu_ioctl.h"

namespace board::sim::vpu {

struct EncoderStats {
    uint64_t video_entries = 0;
    uint64_t audio_entries = 0;
    uint64_t dropped_oversize = 0;   // encoded pictures above 524,287 bytes, not queued
};
// Of the loaded encoder (zero when none is loaded).
EncoderStats encoder_stats();

struct DecoderStats {
    uint64_t pushes = 0;      // frames pushed (request 41) and accepted for decoding
    uint64_t pictures = 0;    // pictures handed to the multiplexer's decoder hook
    uint64_t errors = 0;      // pushes answered with the decoder's error result
    int width = 0, height = 0;   // of the last picture
};
// Of the loaded decoder (zero when none is loaded).
DecoderStats decoder_stats();

// The last clock record set on "/dev/vpu_mgr" (type 0xFFFFFFFF before any).
CONTENTS_INFO vpu_clock();

}  // namespace board::sim::vpu
