// Fuzz target of the NMEA parser: the input is a sequence of sentences (one
// a line) parsed into one record, as the GPS thread does; the record must
// stay within its lists and its coordinates within the earth's range.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nmea_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    gps_data_t g;
    memset(&g, 0, sizeof g);
    std::string all(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (at <= all.size()) {
        size_t end = all.find('\n', at);
        std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        nmea_parse(line.c_str(), &g);
        // The satellite-view handler, which the table does not reach, on
        // the line's comma-separated fields.
        std::string copy = line.substr(0, 200);
        char *fields[201];
        int count = 0;
        fields[count++] = &copy[0];
        for (size_t i = 0; i < copy.size(); ++i)
            if (copy[i] == ',') {
                copy[i] = '\0';
                fields[count++] = &copy[i + 1];
            }
        processGPGSV(count, fields, &g);
        if (g.fix.latitude < -90 || g.fix.latitude > 90 || g.fix.longitude < -180 || g.fix.longitude > 180 ||
            std::isnan(g.fix.latitude) || std::isnan(g.fix.longitude))
            abort();
        if (g.satellites_used < 0 || g.satellites < 0 || g.satellites > MAXCHANNELS)
            abort();
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return 0;
}
