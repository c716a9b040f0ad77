// soc_internal.h - shared by the SoC stand-ins of the kernel side.
#pragma once

#include "../src/internal.h"
#include "g2d_ops.h"

namespace kstandin::socimpl {

// A plane [addr, addr + len) must lie inside one reserved region.
bool plane_ok(uint32_t addr, uint64_t len, std::string *why, const char *what);
// The bytes of a checked plane.
uint8_t *plane(uint32_t addr, uint64_t len);
std::string hex32(uint32_t v);
// Sleeps once if a test asked this engine to stall.
void engine_stall(const char *engine);
// An engine's open and release: a test may refuse the open at the failure
// point `fail_point` (EBUSY); the engine counts its open descriptors, and a
// descriptor's private data points to the count while it is open.
int engine_open(std::atomic<int> &opens, const char *fail_point, struct file *filp);
int engine_release(std::atomic<int> &opens, struct file *filp);

}  // namespace kstandin::socimpl
