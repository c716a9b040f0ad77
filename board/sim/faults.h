// faults.h - failures a scenario injects into simulated devices.
//
// Scenario lines (scenario.h):
//
//     TIME  fail  NODE  REQUEST  [skip=K] [times=N] [errno=NAME]
//
// From TIME on, the next N matching calls on NODE fail with errno NAME
// (default times=1, errno=EIO; times=0 fails every call from then on);
// with skip=K the first K matching calls from TIME on still succeed (e.g.
// "fail /dev/video0 open skip=1": the second open fails).
// REQUEST is "open", a request number (decimal or 0x hex) or a request's
// name as the trace shows it ("VIDIOC_REQBUFS", "TCC_LCDC_SET_OUTPUT").
// Device models ask before they answer; the count is kept per program.
#pragma once

#include <string>

namespace board::sim {

// An errno value to fail this call with, or 0.
int injected_fault(const std::string &node, unsigned long request, const std::string &request_name);
int injected_open_fault(const std::string &node);
// What the next matching call would get (an errno value or 0), without
// counting it: for readiness (a descriptor whose next read fails is ready).
int pending_fault(const std::string &node, unsigned long request, const std::string &request_name);

}  // namespace board::sim
