// soc_internal.h - shared by the SoC stand-ins of the kernel side.
#pragma once

#include "../src/internal.h"

namespace kstandin::socimpl {

// A plane [addr, addr + len) must lie inside one reserved region.
bool plane_ok(uint32_t addr, uint64_t len, std::string *why, const char *what);
// The bytes of a checked plane.
uint8_t *plane(uint32_t addr, uint64_t len);
std::string hex32(uint32_t v);
// Sleeps once if a test asked this engine to stall.
void engine_stall(const char *engine);

}  // namespace kstandin::socimpl
