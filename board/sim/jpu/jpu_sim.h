// jpu_sim.h - the simulated JPU: its register block, its clock, and what
// tests see of them.
//
//   "/dev/mem"        physical memory: mmap at a physical address maps the
//                     simulated physical memory (soc.h's window) or the JPU's
//                     register block (JPU_REG_PHYS_BASE, JPU_REG_SIZE); any
//                     other address is refused (EINVAL).  Nothing of the
//                     host's memory is ever reachable.
//   "/dev/clockctrl"  the clock controller: 113 JPU clock on, 112 off.
//   TCC_JPU_ENC       the JPU kit (tcc_jpu_enc.h), encoding with libjpeg.
//
// All three are built into the simulated kernel (no module to load) and are
// in-process: each program has its own JPU.  Failures are injected with the
// scenario's "fail" lines on "/dev/mem" ("open", "mmap") and
// "/dev/clockctrl" ("open", "CLKCTRL_JPU_ENABLE", ...).
#pragma once

#include <cstddef>
#include <cstdint>

namespace board::sim::jpu {

// The register block as the JPU sees it (a word at a byte offset).
uint32_t reg(uint32_t offset);
// The JPU clock: on after 113, off after 112.
bool clock_on();
// Open kit handles.
int open_handles();
// Back to power-on: clock off, registers reset, kit handles dropped, both
// nodes registered (tests).
void reset();

}  // namespace board::sim::jpu
