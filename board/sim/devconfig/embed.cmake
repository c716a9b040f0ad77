# Writes the bytes of IN as a C++ array into OUT (run at build time).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "#include <cstddef>\n"
  "extern const unsigned char kDevConfigData[] = {${bytes}};\n"
  "extern const size_t kDevConfigSize = ${size};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
