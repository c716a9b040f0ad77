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
# The whole-program and sound tests keep real time (the simulated card and
# cameras are paced by the clock): on a loaded machine such a test may miss
# its bounds, so a failing test is run again, at most twice
# (MOBREC_TEST_RETRIES=0: no retries); every test that passed only on a
# retry is listed at the end.
"$top/tools/ctest_retry.sh" --output-on-failure --timeout 600 -j"$jobs" "$@"
