// m3_frame.h - the frames of the M3 micro-controller link on "/dev/ttyTCC2".
//
//   command (to the micro-controller), 4 bytes: 0x32, command, value, sum
//   report (from it), 7 bytes: 'C', five bytes of contents, sum of bytes 0-5
#pragma once

#include <cstddef>
#include <cstdint>

namespace fe::m3 {

constexpr uint8_t kStart = 0x32;
constexpr uint8_t kReportId = 'C';
constexpr size_t kCommandSize = 4;
constexpr size_t kReportSize = 7;

enum Command : uint8_t { HEARTBEAT = 1, STARTED = 2, POWER = 3 };

inline void make_command(uint8_t out[kCommandSize], uint8_t command, uint8_t value)
{
    out[0] = kStart;
    out[1] = command;
    out[2] = value;
    out[3] = (uint8_t)(out[0] + out[1] + out[2]);
}

enum class ReportCheck { ok, bad_id, bad_checksum };

inline ReportCheck check_report(const uint8_t r[kReportSize])
{
    if (r[0] != kReportId)
        return ReportCheck::bad_id;
    unsigned sum = 0;
    for (size_t i = 0; i < 6; i++)
        sum += r[i];
    return (uint8_t)sum == r[6] ? ReportCheck::ok : ReportCheck::bad_checksum;
}

}  // namespace fe::m3
