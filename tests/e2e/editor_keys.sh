#!/usr/bin/env bash
# Left and Right (and "K" and "M") inside both map editors, through a real
# terminal: forwards passes a cell only when its entry is new, backwards never
# tests and stops at the first cell; then how soon Esc closes a dialog and an
# editor.
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

dir=$(make_workdir)
random_image "$dir/src.bin" 2048 3

# Cursor position in screen columns and rows, from 1.
cursor_at() { test "$(pane_format '#{cursor_x},#{cursor_y}')" = "$(($1 - 1)),$(($2 - 1))"; }
# The editors hide the cursor during the tone of a repeated entry: wait for
# it to show again where it should.
expect_cursor() {
  wait_until "the cursor at ($1, $2) (now $(pane_format '#{cursor_x},#{cursor_y}'), from 0)" -- cursor_at "$1" "$2"
  wait_until "the cursor shown" -- test "$(pane_format '#{cursor_flag}')" = 1
}

start_app --dir "$dir"
wait_for_text "Открыть файл"
send_keys Enter
wait_for_text "─ Открыть файл ─"
send_text "src.bin"
send_keys Enter
wait_for_text "Исходный файл: src.bin"

step "data-line editor: Right passes cell 1 untested and refuses a repeat in cell 2"
for row in 10 12 13; do move_to Down $row; done
send_keys Enter
wait_for_text "│ 07│ 06│ 05│ 04│ 03│ 02│ 01│ 00│"
expect_cursor 25 17
send_keys Right
expect_cursor 29 17
bell_rang && fail "the tone before any repeated entry"
send_keys Right
wait_until "the tone for entry 2 repeating entry 1" -- bell_rang
expect_cursor 29 17
assert_text_at 29 17 "0"

step "data-line editor: Left goes back and stops at cell 1, K and M act as Left and Right"
send_keys Left
expect_cursor 25 17
send_keys Left
send_text "7"  # typed into cell 1 only if Left stayed there
wait_until "7 in cell 1" -- screen_has "│ 7 │ 0 │"
expect_cursor 29 17
send_text "6"
expect_cursor 33 17
send_text "K"
expect_cursor 29 17
send_text "M"  # entry 2 (6) is new: passed
expect_cursor 33 17
send_keys Left
expect_cursor 29 17
send_text "5"  # entry 2 becomes 5
expect_cursor 33 17
send_keys Escape
wait_for_text_gone "├───┼───┼───┼"
send_keys Enter
wait_for_text "│ 77│ 56│ 05│ 04│ 03│ 02│ 01│ 00│"
send_keys Right Right
expect_cursor 33 17
send_text "643210"
wait_for_text "│   │   │ 6 │ 4 │ 3 │ 2 │ 1 │ 0 │"
send_keys Right  # closes the completed map like Enter
wait_for_text_gone "├───┼───┼───┼"

step "address-line editor: Right passes cell 1 untested and refuses a repeat in cell 2"
move_to Down 14
send_keys Enter
wait_for_text "│10│09│08│07│06│05│04│03│02│01│00│"
wait_for_text "│00│00│00│00│00│00│00│00│00│00│00│"
expect_cursor 24 18
send_keys Right
expect_cursor 27 18
send_keys Right
# The bell flag is still up from the data-line editor: where the next digit
# lands tells that the cursor stayed on cell 2.

step "address-line editor: one digit and Left keeps the entry; Left stops at cell 1"
send_text "1"
wait_until "the digit over the cell" -- screen_has "│00│10│00│"
send_keys Left
expect_cursor 24 18
send_text "10"
expect_cursor 27 18
send_text "0"
send_keys Right  # the lone digit is dropped, entry 2 (0) is new: passed
expect_cursor 30 18
send_keys Left
expect_cursor 27 18
send_text "K"
expect_cursor 24 18
send_keys Left
send_text "09"  # typed into cell 1 only if Left stayed there
expect_cursor 27 18
send_text "M"
expect_cursor 30 18
send_keys Escape
wait_for_text_gone "│10│09│"
send_keys Enter
wait_for_text "│09│00│00│00│00│00│00│00│00│00│00│"
send_text "10"
expect_cursor 27 18
send_text "000908070605040302"
wait_for_text "│10│00│09│08│07│06│05│04│03│02│00│"
expect_cursor 54 18
# A repeat of entry 10 in the last cell: refused, so Left goes back to cell
# 10 instead of closing a completed map.
send_text "02"
send_keys Left
expect_cursor 51 18
send_keys Right
expect_cursor 54 18
send_text "01"
wait_for_text "│10│00│09│08│07│06│05│04│03│02│01│"
send_keys Left  # closes the completed map like Enter
wait_for_text_gone "│10│09│"

# From the key leaving tmux to the screen without the window, polled as
# closely as tmux can answer; the terminal's own wait for the rest of an
# escape sequence (25 ms) is part of it.
esc_latency() {
  local text=$1 start elapsed
  start=$(now_ms)
  send_keys Escape
  until screen_lacks "$text"; do
    elapsed=$(($(now_ms) - start))
    [ "$elapsed" -lt 5000 ] || fail "Esc did not close the window showing \"$text\" within 5 s"
  done
  echo $(($(now_ms) - start))
}
# measure NAME OPEN_KEYS_FUNCTION TEXT: five tries, five more when their
# median is high. The fault this catches is a terminal left to wait its
# default second for the rest of an escape sequence, so the bound is half
# of that; how soon Esc closes a window on a quiet machine (the program's
# own wait is 25 ms) is a figure of doc/benchmarks.md, not of a test that a
# loaded CI machine could fail.
escBound=500
measure() {
  local name=$1 open=$2 text=$3 tries=() i t m
  for i in 1 2 3 4 5 6 7 8 9 10; do
    if [ "$i" = 6 ]; then
      m=$(median "${tries[@]}")
      [ "$m" -lt "$escBound" ] && break
    fi
    "$open"
    wait_for_text "$text"
    t=$(esc_latency "$text") || exit 1
    tries+=("$t")
  done
  m=$(median "${tries[@]}")
  step "Esc in the $name: ${tries[*]} ms, median $m ms"
  [ "$m" -lt "$escBound" ] || fail "Esc in the $name took $m ms (median of ${tries[*]})"
}

# Each window closes onto the main screen with its own item highlighted.
open_item() { send_keys Enter; }
for row in 13 12; do move_to Up $row; done
measure "parameters dialog" open_item "Округление"
for row in 10 9; do move_to Up $row; done
measure "open-file window" open_item "─ Открыть файл ─"
for row in 10 12 13; do move_to Down $row; done
measure "data-line editor" open_item "├───┼───┼───┼"
move_to Down 14
measure "address-line editor" open_item "│10│09│"

step "exit"
for row in 15 17; do move_to Down $row; done
send_keys Enter
assert_exit_status 1
assert_terminal_restored
