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

# Until the drive runner exists: lay a fresh root and run what is built of
# the system on it (the recorder first: the run ends when it ends).
edition=varlo260 root="$top/build/drive-root" scenario="" duration=60
while (($#)); do
  case "$1" in
    --edition) edition=$2; shift 2 ;;
    --root) root=$2; shift 2 ;;
    --scenario) scenario=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    *) echo "usage: $0 [--edition varlo260|qlt580] [--root DIR] [--scenario FILE] [--duration S]" >&2; exit 2 ;;
  esac
done
board="$top/build/board/cli/board"
rm -rf "$root"
"$board" init "$root"
progs=()
for p in "$top/build/$edition/mobrec_app" "$top/build/frontend/src/frontend" \
         "$top/build/mobrec_app/partner/mobrec_partner"; do
  if [[ -x "$p" ]]; then
    ((${#progs[@]})) && progs+=(":::")
    progs+=("$p")
  fi
done
if ((${#progs[@]} == 0)); then
  echo "drive: laid $root; no program of the system is built yet"
  exit 0
fi
args=(run "$root" --timeout "$duration")
[[ -n "$scenario" ]] && args+=(--scenario "$scenario")
status=0
"$board" "${args[@]}" -- "${progs[@]}" || status=$?
((status == 124)) && status=0   # the drive's time is up
echo "drive: recordings on the card ($root/mnt/SD0):"
find "$root/mnt/SD0" -name '*.avi' -printf '  %P  %s bytes\n' | sort
echo "drive: trace: $root/trace.log"
exit "$status"
