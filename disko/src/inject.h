// inject.h - the outside-event socket, shared with its partner command.
#pragma once

#include <cstdint>
#include <string>

namespace disko::detail {

constexpr const char *kInjectDir = "/board/disko";
constexpr const char *kInjectSocket = "/board/disko/panel.sock";

// The socket's host path.
std::string inject_socket_path();
// Answers one request line ("ok" or "error ...").
std::string handle_inject_line(const std::string &line);
// A touch from outside: to the touch screen's device when there is one,
// else straight to the input thread.
void touch_inject(int32_t type, int16_t x, int16_t y);

}  // namespace disko::detail
