#!/bin/bash
# Lays a fresh simulated board and runs a recording drive on it: installs
# what is missing, builds, then tools/drive.py (the recorder, the partner
# doing its start and answering the confirmations, an impact, a manual
# recording, parking with a car passing, driving again, the power-off) with
# progress while it runs and a summary of the recordings at the end.
# Usage: tools/drive.sh [--edition varlo260|qlt580] [--duration S] [--rate R]
#                       [--scenario FILE] [--root DIR] [--check]
# (JOBS=N builds with N jobs; the default is every core.)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what the drive runs: the board CLI, both recorder editions, the partner,
# both front panels.
cmake --build "$top/build" -j"${JOBS:-$(nproc)}" \
  --target board_cli mobrec_app_varlo260 mobrec_app_qlt580 mobrec_partner display_png \
  frontend_varlo260 frontend_qlt580
exec python3 "$top/tools/drive.py" --build "$top/build" "$@"
