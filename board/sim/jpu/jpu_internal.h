// jpu_internal.h - shared by the simulated JPU's devices and its kit.
#pragma once

#include <cstdint>

namespace board::sim::jpu {

// The register block's memory (a memory file, mapped through "/dev/mem").
int reg_fd();
volatile uint32_t *regs();
void reset_registers();
void set_clock(bool on);
void drop_handles();

}  // namespace board::sim::jpu
