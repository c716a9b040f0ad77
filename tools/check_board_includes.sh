#!/bin/bash
# The board (the seam, the simulated devices, their interfaces) must not
# depend on the programs that run on it: no file under board/ names a
# header or an include path of mobrec_app/.  With a build directory, the
# compiler's dependency lists of every board object are checked as well
# (a header reached through any include path counts).
#   tools/check_board_includes.sh [BUILD_DIR]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bad=0
# Include paths in the build files, and include lines in the sources.
if grep -rnE '^[^#]*(mobrec_app/|MOBREC_APP_DIR|MOBREC_INCLUDE_DIRS)' "$top/board" --include=CMakeLists.txt --include='*.cmake'; then
  bad=1
fi
if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^">]*mobrec_app' "$top/board"; then
  bad=1
fi
if [[ $# -ge 1 && -d "$1/board" ]]; then
  n=0
  while IFS= read -r -d '' d; do
    n=$((n + 1))
    if grep -q "$top/mobrec_app/" "$d"; then
      echo "$d: $(grep -o "$top/mobrec_app/[^ ]*" "$d" | head -3 | tr '\n' ' ')"
      bad=1
    fi
  done < <(find "$1/board" -name '*.o.d' -print0)
  if [[ $n -eq 0 ]]; then
    echo "no dependency lists under $1/board (build first)"
    bad=1
  fi
fi
if [[ $bad -ne 0 ]]; then
  echo "board/ depends on mobrec_app/ (above)"
  exit 1
fi
echo "board/ includes nothing of mobrec_app/"
