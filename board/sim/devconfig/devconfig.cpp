// The standard board's device configuration, laid by "board init".
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>

#include "sim.h"

// Registers a layout step that writes an embedded byte array unchanged into a configuration file
// under the given root.
extern const unsigned char kDevConfigData[];
extern const size_t kDevConfigSize;

namespace {

void lay_devconfig(const std::string &host_root)
{
    // Taking an error code keeps create_directories from throwing; a missing directory then shows
    // up as the failed fopen below.
    std::error_code ec;
    std::filesystem::create_directories(host_root + "/etc", ec);
    std::string file = host_root + "/etc/DEV_TRS7740_FHD4D1.cfg";
    // Mode wb empties an existing file, so local edits are replaced.
    FILE *f = fopen(file.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "board: cannot write %s\n", file.c_str());
        return;
    }
    if (fwrite(kDevConfigData, 1, kDevConfigSize, f) != kDevConfigSize)
        fprintf(stderr, "board: short write of %s\n", file.c_str());
    fclose(f);
}

}  // namespace

BOARD_SIM_REGISTER(::board::sim::register_layout_step("devconfig", lay_devconfig));
