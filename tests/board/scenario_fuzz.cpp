// Scenario files are outside input: parsing any text either gives a timeline
// in order or a fault naming a line, never a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    try {
        auto s = board::sim::Scenario::parse(text);
        double last = 0;
        for (auto &e : s.events()) {
            if (!std::isfinite(e.time) || e.time < last || e.name.empty() || e.line <= 0)
                abort();
            last = e.time;
            (void)e.num("x", 1.0);
            (void)s.last(e.name, e.time);
        }
    } catch (const std::runtime_error &e) {
        if (std::string(e.what()).rfind("scenario line ", 0) != 0)
            abort();
    }
    return 0;
}
