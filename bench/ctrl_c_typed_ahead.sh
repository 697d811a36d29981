#!/usr/bin/env bash
# How long Ctrl-C takes to end the interactive program when keys typed ahead
# still wait in its queue: 100 Down keys are sent to the menu (which takes
# one every 50 ms), and once the program has read them all, Ctrl-C. The time
# runs from the Ctrl-C sent by tmux to the launcher's record of the exit, so
# it includes the harness's poll (every 5 ms) and the terminal's restoring.
# Usage: bench/ctrl_c_typed_ahead.sh path/to/zelkor [RUNS]
. "$(dirname "$0")/../tests/e2e/lib.sh"
e2e_init "$1"
runs=${2:-10}
downs=()
for _ in $(seq 100); do downs+=(Down); done
times=()
for run in $(seq "$runs"); do
  start_app
  wait_for_text "Открыть файл"
  send_keys "${downs[@]}"
  sleep 0.3
  program_exited && fail "run $run: the program ended before Ctrl-C"
  send_keys C-c
  times+=("$(ms_until "the program to end after Ctrl-C" 20 -- program_exited)") || exit 1
  assert_exit_status 255
done
echo "Ctrl-C behind 100 queued keys, $runs runs: ${times[*]} ms; median $(median "${times[@]}") ms"
