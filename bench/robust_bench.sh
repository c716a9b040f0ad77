#!/bin/bash
# The long forms of the recorder's robustness tests, with their figures:
#   - the kill test: the QLT580 recorder killed (SIGKILL) at random moments
#     of its recording, KILL_ROUNDS times (default 100) on one card; every
#     cut file must be repaired or removed as small and no closed file lost
#     or changed;
#   - repeated SIGTERMs during the clean-up, ROUNDS times per edition
#     (default 10): every run must close its file and exit 0.
# Usage: bench/robust_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
kill_rounds=${KILL_ROUNDS:-100}
rounds=${ROUNDS:-10}
out=$(mktemp -d)   # kept when something failed

echo "== kill test: $kill_rounds rounds"
KILL_ROUNDS=$kill_rounds "$build/tests/system/disk/recorder_kill_test" \
  --gtest_filter='RecorderKill.Qlt580RepairsTheRecordingCutByEachKillAndLosesNoClosedFile' >"$out/kill.log" 2>&1 \
  && kill_ok=1 || kill_ok=0
grep -E '^kill rounds: |rounds in ' "$out/kill.log" || true
echo "kill test: $([ $kill_ok = 1 ] && echo passed || echo FAILED)"
[ $kill_ok = 1 ] || { grep -E -A4 'Failure' "$out/kill.log" | head -40; echo "log: $out/kill.log"; }

echo "== repeated SIGTERM during the clean-up: $rounds rounds per edition"
"$build/tests/system/robust/robust_program_test" --gtest_filter='*RepeatedTerms*' \
  --gtest_repeat="$rounds" >"$out/term.log" 2>&1 && term_ok=1 || term_ok=0
passed=$(grep -c '^\[       OK \]' "$out/term.log" || true)
failed=$(grep -c '^\[  FAILED  \] .*RepeatedTerms.*ms)$' "$out/term.log" || true)
echo "repeated SIGTERM: $passed runs closed their file and exited 0, $failed failed"

[ $term_ok = 1 ] || echo "log: $out/term.log"
if [ $kill_ok = 1 ] && [ $term_ok = 1 ]; then rm -rf "$out"; else exit 1; fi
