#!/bin/bash
# Runs ctest in the current build directory with the given arguments; the
# tests that fail are run again, at most MOBREC_TEST_RETRIES times (default
# 2; 0 runs the suite once, without retries).  Every test that passed only
# on a retry is listed at the end: each is a fault to mend (a test must not
# need a retry).  The exit status is ctest's for the tests still failing.
#   tools/ctest_retry.sh [ctest arguments...]
set -uo pipefail
retries=${MOBREC_TEST_RETRIES:-2}
failed_log=Testing/Temporary/LastTestsFailed.log
rm -f "$failed_log"
ctest "$@"
rc=$?
[[ $rc -eq 0 || $retries -le 0 || ! -s $failed_log ]] && exit $rc
first=$(sed 's/^[0-9]*://' "$failed_log" | sort)
for ((i = 1; i <= retries; i++)); do
  echo "== retry $i of $retries: $(echo "$first" | wc -l) test(s) failed first"
  ctest "$@" --rerun-failed
  rc=$?
  [[ $rc -eq 0 ]] && break
done
still=""
[[ $rc -ne 0 && -s $failed_log ]] && still=$(sed 's/^[0-9]*://' "$failed_log" | sort)
flaky=$(comm -23 <(echo "$first") <(echo "$still" | sed '/^$/d'))
if [[ -n $flaky ]]; then
  echo "== passed only on a retry (each needs mending):"
  echo "$flaky" | sed 's/^/   /'
fi
if [[ -n $still ]]; then
  echo "== failed on every try:"
  echo "$still" | sed 's/^/   /'
fi
exit $rc
