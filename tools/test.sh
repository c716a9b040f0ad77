#!/bin/bash
# Installs what is missing, builds both back ends and runs every test:
# the unit tests and the whole-program tests on the simulated board, in
# both editions.  Usage: tools/test.sh [ctest arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
jobs=$(nproc)
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j"$jobs"
cd "$top/build"
ctest --output-on-failure -j"$jobs" "$@"
