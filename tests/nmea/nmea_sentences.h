// Sentences shared by the table and the peer comparison.
#pragma once

#include <cstdio>
#include <string>

namespace nmeatest {

// "$BODY*HH\n": the body with its checksum and the line end the GPS thread
// leaves at the end of a line.
inline std::string ck(const std::string &body)
{
    unsigned sum = 0;
    for (char c : body)
        sum ^= (unsigned char)c;
    char hh[4];
    snprintf(hh, sizeof hh, "%02X", sum);
    return "$" + body + "*" + hh + "\n";
}
// Without a checksum.
inline std::string bare(const std::string &body) { return "$" + body + "\n"; }
// With a wrong one.
inline std::string bad(const std::string &body)
{
    std::string s = ck(body);
    s[s.size() - 2] = s[s.size() - 2] == '0' ? '1' : '0';
    return s;
}

}  // namespace nmeatest
