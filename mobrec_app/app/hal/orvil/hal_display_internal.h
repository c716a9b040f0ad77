// hal_display_internal.h - what the display module's files share: the
// multiplexer's layout record and the request helpers.  The display-mode
// request (hal_display_mode.cpp) is a file of its own, so that a program
// can put its own variant in place of it.
#pragma once

#include <cstdint>

#include "hal_display.h"

namespace orvil_display {

// What a request returns when it was not sent.
constexpr int kRefused = -0x7fff0000;
// The function's result: -1 for a refused request, else `ok`.
inline int sent(int r, int ok) { return r == kRefused ? -1 : ok; }

extern mux_disp_t s_mux_disp;   // the layout, kept between calls
const char *src_name();
// A request on the multiplexer: its result, or kRefused (not sent, message
// printed) when the multiplexer is not open.
int mux_request(const char *func, unsigned long request, void *arg);
int mux_int(const char *func, unsigned long request, int value);
int mux_size(const char *func, unsigned long request, int x, int y, int w, int h);
// The layout table: FULL/PIP and the two channels (rear: the rear camera's
// channel id); other values leave the layout as it is.
void set_layout(int change_mode, int rear);
// The rear camera's channel id where the sensor type decides it.
int rear_channel_by_sensor();
void set_pip(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
int send_layout(const char *func);

}  // namespace orvil_display
