// touch.h - the simulated touch screen "/dev/input/event0".
//
// An input-event device: each touch is reported as ABS_X, ABS_Y (in the
// GUI's coordinates, 800 x 480), BTN_TOUCH 1 (pressed) or 0 (released) and
// SYN_REPORT, in struct input_event records.  Fed by the scenario's lines
//     TIME  touch  press|release|tap  X  Y
// (from the first open on, at their board times) and by inject() (the GUI
// layer's socket).  Reads never block (EAGAIN when nothing is queued);
// poll answers POLLIN while something is.
#pragma once

#include <cstdint>

namespace board::sim::touch {

constexpr const char *kNode = "/dev/input/event0";

// Queues a press (type 3) or release (type 4) at x, y for every open
// descriptor of the node; false when none is open.
bool inject(int32_t type, int x, int y);

}  // namespace board::sim::touch
