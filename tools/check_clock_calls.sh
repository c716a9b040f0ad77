#!/bin/bash
# check_clock_calls.sh LIST FILE...
# Fails when an object file or static library among FILE calls (has as an
# undefined symbol) one of the calls named in LIST: the programs reach the
# clock, sleeps and timed waits only through the board's seam.
set -euo pipefail
list=$1
shift
declare -A banned
while read -r sym _; do
  [[ -z "$sym" || "$sym" == \#* ]] && continue
  banned[$sym]=1
done < "$list"
bad=0
checked=0
for f in "$@"; do
  [[ -f "$f" ]] || { echo "check_clock_calls: no file $f"; exit 2; }
  checked=$((checked + 1))
  while read -r where kind sym; do
    sym=${sym%%@*}
    if [[ -n "${banned[$sym]:-}" ]]; then
      echo "direct call of $sym in ${where%:}"
      bad=$((bad + 1))
    fi
  done < <(nm -A -u "$f" 2>/dev/null | sed -E 's/^(.*): +U +/\1: U /')
done
if (( bad > 0 )); then
  echo "$bad direct clock, sleep or timed-wait calls in $checked files: use board.h / board_wait.h"
  exit 1
fi
echo "no direct clock, sleep or timed-wait calls in $checked files"
