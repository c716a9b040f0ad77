// vpu_sim.h - what the simulated VPU drivers tell tests and benchmarks.
//
// "vpu_manager.ko" serves "/dev/vpu_mgr" (request 10: the clock record);
// "vpu_encoder.ko" serves "/dev/vpu_enc" and its mapped frame queue.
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

// The last clock record set on "/dev/vpu_mgr" (type 0xFFFFFFFF before any).
CONTENTS_INFO vpu_clock();

}  // namespace board::sim::vpu
