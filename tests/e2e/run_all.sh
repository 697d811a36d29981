#!/usr/bin/env bash
# Runs every end-to-end scenario of this folder against the program given as $1
# and reports each; fails when any scenario fails.
set -u

if [ $# -lt 1 ]; then
  echo "usage: $0 path/to/zelkor" >&2
  exit 2
fi
binary=$1
here=$(cd "$(dirname "$0")" && pwd)

passed=0
failed=()
for scenario in "$here"/*.sh; do
  name=$(basename "$scenario" .sh)
  case $name in lib | run_all) continue ;; esac
  started=${EPOCHREALTIME/./}
  if bash "$scenario" "$binary"; then
    result=PASS
    passed=$((passed + 1))
  else
    result=FAIL
    failed+=("$name")
  fi
  ended=${EPOCHREALTIME/./}
  echo "e2e: $result $name ($(( (10#$ended - 10#$started) / 1000 )) ms)"
done

echo "e2e: $passed passed, ${#failed[@]} failed${failed[*]:+: ${failed[*]}}"
[ ${#failed[@]} -eq 0 ]
