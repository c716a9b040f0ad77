// The outside streaming server "/nand1/rtsp_server_orvil", as the board
// knows it: the recorder starts it in the background ("... &") when the
// device configuration's network use is 1, then creates the streaming
// segment (shared memory key 1234) that the server would read.  The server
// is not part of the system: this stand-in accepts the start (status 0; the
// board's trace records the line) and reads nothing.  Started in the
// foreground it refuses (status 1): the real server never returns.
#include "sim.h"

namespace {

int rtsp_server(const board::sim::CommandCall &call) { return call.background ? 0 : 1; }

}  // namespace

BOARD_SIM_REGISTER(board::sim::register_command("/nand1/rtsp_server_orvil", rtsp_server));
