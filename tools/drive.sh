#!/bin/bash
# Lays a fresh simulated board and runs a recording drive on it.
# Usage: tools/drive.sh [--edition varlo260|qlt580] [--root DIR] [--scenario FILE] [--duration S]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j"$(nproc)"
if [[ -x "$top/build/board/cli/drive" ]]; then
  exec "$top/build/board/cli/drive" "$@"
fi
echo "drive: the drive runner is not built yet" >&2
exit 1
