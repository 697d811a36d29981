#!/usr/bin/env bash
# zelkor view, the workbench, on the sample of examples/ (a ROM read back with
# D7/D0 and A12/A0 swapped): the first rows are the bytes zelkor convert
# writes for the wiring, an exchange of lines changes them as convert with
# the new maps would, the differences from the reference are counted, the
# solver's candidate is taken from its list, the wiring and the image are
# saved (an existing name only with a yes, the dump never), q and Ctrl-C give
# the terminal back, and the screen follows the terminal's size.
. "$(dirname "$0")/lib.sh"
e2e_init "$@"
zelkor=$E2E_BINARY
root=$(cd "$(dirname "$0")/../.." && pwd)

dir=$(make_workdir)
cp "$root/examples/dump.bin" "$root/examples/rom.bin" "$dir/" || fail "cannot copy examples/"

# start_view SIZE ARGS...: the workbench in a fresh pane of SIZE (COLSxROWS).
start_view() {
  local size=$1
  shift
  local args="" a
  for a in "$@"; do args="$args '$a'"; done
  printf '#!/bin/sh\nexec "%s" view%s\n' "$zelkor" "$args" >"$dir/run-view"
  chmod +x "$dir/run-view"
  E2E_BINARY=$dir/run-view
  start_app --dir "$dir" --size "$size"
  E2E_BINARY=$zelkor
}

# The hex row the workbench shows for bytes ADDRESS.. of FILE: "00000010  xx .. xx  xx .. xx",
# PER bytes with a gap after every eight.
hex_row() {
  local file=$1 address=$2 per=$3
  od -An -v -tx1 -j "$address" -N "$per" "$file" | tr -d '\n' | tr a-f A-F |
    awk -v a="$address" '{ line = sprintf("%08X ", a); for (i = 1; i <= NF; i++) { if ((i - 1) % 8 == 0) line = line " "; line = line $i " " } sub(/ $/, "", line); print line }'
}

assert_rows_are() {
  local file=$1 per=$2 rows=$3 k
  for k in $(seq 0 $((rows - 1))); do
    assert_row_contains $((k + 2)) "$(hex_row "$file" $((k * per)) "$per")"
  done
}

# The wiring panel's cursor goes from D7 with Right; Space marks, Space exchanges.
exchange() {
  local from=$1 to=$2 k
  for k in $(seq "$from"); do send_keys Right; done
  send_keys Space
  wait_for_text "marked"
  for k in $(seq "$to"); do send_keys Right; done
  send_keys Space
}

step "80 x 24: the first rows are the bytes zelkor convert writes, the differences counted"
"$zelkor" convert -q --data-map 0,6,5,4,3,2,1,7 "$dir/dump.bin" "$dir/data-only.bin" || fail "convert failed"
start_view 80x24 --data-map 0,6,5,4,3,2,1,7 dump.bin rom.bin
wait_for_text "3072 bytes differ"
assert_rows_are "$dir/data-only.bin" 16 6
assert_row_contains 19 "D7   D6   D5   D4   D3   D2   D1   D0"
assert_row_contains 20 "0    6    5    4    3    2    1    7"

first=$(cmp -l "$dir/data-only.bin" "$dir/rom.bin" | awk 'NR == 1 { print $1 - 1 }')
# A differing byte is white on red, one that agrees is not (both in the first
# row, after the cursor's byte 0).
same=$(cmp -l "$dir/data-only.bin" "$dir/rom.bin" |
  awk '{ d[$1 - 1] = 1 } END { for (i = 1; i < 16; i++) if (!(i in d)) { print i; exit } }')
[ "$first" -lt 16 ] && [ -n "$same" ] || fail "the sample's first row lacks a byte that agrees or one that differs"
assert_cell_style $((11 + first * 3 + first / 8)) 2 "7 1 b"
assert_cell_style $((11 + same * 3 + same / 8)) 2 "d d -"
send_keys "]"
wait_for_text "differs at 0x$(printf '%X' "$first"):"
send_keys Home

step "an exchange of A12 and A0 gives the rows convert gives with the new maps"
send_keys Tab
wait_for_text "wiring panel:"
# D7 .. D0 are cells 0 .. 7, A12 is cell 8 and A0 cell 20.
exchange 8 12
wait_for_text "A12 and A0 exchanged"
wait_for_text "no byte differs"
"$zelkor" convert -q --data-map 0,6,5,4,3,2,1,7 --address-map 0,11,10,9,8,7,6,5,4,3,2,1,12 \
  "$dir/dump.bin" "$dir/both.bin" || fail "convert failed"
cmp -s "$dir/both.bin" "$dir/rom.bin" || fail "the sample's wiring does not give its ROM"
assert_rows_are "$dir/rom.bin" 16 6
send_keys u
wait_for_text "3072 bytes differ"
assert_rows_are "$dir/data-only.bin" 16 3
send_keys U
wait_for_text "no byte differs"

step "c shows the convert command, / finds text, ? lists the keys"
# The command wraps at the screen's width; joined, it is one line.
joined_has() { screen_text | tr -d '\n' | grep -qF -- "$1"; }
send_keys c
wait_until "the convert command" -- joined_has \
  "zelkor convert --data-map 0,6,5,4,3,2,1,7 --address-map 0,11,10,9,8,7,6,5,4,3,2,1,12 dump.bin converted.bin"
send_keys Escape
wait_for_text "no byte differs"
send_keys /
wait_for_text "Search (hex bytes"
send_text "COPYRIGHT"
send_keys Enter
wait_for_text "found at 0x1400"
assert_screen_contains "COPYRIGHT 1987 Z"
send_keys g
wait_for_text "Go to address"
send_text "0"
send_keys Enter
send_keys "?"
wait_for_text "Keys of zelkor view"
assert_screen_contains "Ctrl-C     leave at once"
send_keys Space
wait_for_text "no byte differs"

step "the settings and the image saved, an existing name only with a yes, the dump never"
send_keys s
wait_for_text "Save the wiring as"
send_text "board.toml"
send_keys Enter
wait_for_text "the wiring is saved in board.toml"
"$zelkor" convert -q --maps "$dir/board.toml" "$dir/dump.bin" "$dir/from-maps.bin" || fail "convert --maps failed"
cmp -s "$dir/from-maps.bin" "$dir/rom.bin" || fail "the saved settings do not give the ROM"
echo keep >"$dir/taken.bin"
send_keys w
wait_for_text "Write the converted image to"
send_text "taken.bin"
send_keys Enter
wait_for_text "taken.bin exists. Replace it? (y/n)"
send_keys n
wait_for_text "nothing written: taken.bin is kept"
[ "$(cat "$dir/taken.bin")" = keep ] || fail "taken.bin was changed without a yes"
send_keys w
wait_for_text "Write the converted image to"
send_text "taken.bin"
send_keys Enter
wait_for_text "taken.bin exists. Replace it? (y/n)"
send_keys y
wait_for_text "the converted image is written to taken.bin (8192 bytes)"
cmp -s "$dir/taken.bin" "$dir/rom.bin" || fail "the written image is not the ROM"
cp "$dir/dump.bin" "$dir/dump.copy"
send_keys w
wait_for_text "Write the converted image to"
send_text "dump.bin"
send_keys Enter
wait_for_text "dump.bin is the dump; it is never replaced"
cmp -s "$dir/dump.bin" "$dir/dump.copy" || fail "the dump was changed"
[ -z "$(find "$dir" -name '.*' -newer "$dir/dump.copy")" ] || fail "a temporary file was left: $(ls -A "$dir")"

step "q after a save leaves at once; the terminal is restored"
send_keys q
assert_exit_status 0
assert_terminal_restored

step "a candidate of the solver taken from its list"
start_view 80x24 dump.bin rom.bin
wait_for_text "bytes differ"
send_keys r
wait_for_text "1 solution against the reference"
wait_for_text "[candidate 1]"
wait_for_text "no byte differs"
send_keys Enter
wait_for_text "candidate 1 taken into the wiring"
assert_rows_are "$dir/rom.bin" 16 4
assert_screen_contains "solve: 1 solution"
assert_screen_contains "         0    6    5    4    3    2    1    7"

step "q asks when the wiring was changed and not saved"
send_keys q
wait_for_text "The wiring was changed and not saved. Leave anyway? (y/n)"
send_keys n
wait_for_text_gone "Leave anyway?"
program_exited && fail "the workbench ended after a no"
send_keys q
wait_for_text "Leave anyway?"
send_keys y
assert_exit_status 0
assert_terminal_restored

step "a dump with two lines stuck at 0: the solve names both and leaves them out"
python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); open(sys.argv[2],"wb").write(bytes(b & 0xD7 for b in d))' \
  "$dir/dump.bin" "$dir/stuck.bin"
start_view 80x24 stuck.bin rom.bin
wait_for_text "bytes differ"
send_keys r
wait_for_text "dump D3 D5 stuck, left out"
send_keys q
assert_exit_status 0

step "b with a CPU named whose model the code does not fit: nothing fixed, and why"
python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); open(sys.argv[2],"wb").write(d + bytes(2048 - len(d)))' \
  "$root/tests/data/blind/6502-acme-ddrv128.exp" "$dir/hand.bin"
"$zelkor" convert -q --inverse --data-map 3,7,1,6,0,5,2,4 --address-map 2,10,0,9,4,6,1,8,3,7,5 \
  "$dir/hand.bin" "$dir/hand-dump.bin" || fail "scrambling the 6502 example"
start_view 80x24 --cpu 6502 hand-dump.bin
wait_for_text "zelkor view  hand-dump.bin"
send_keys b
wait_for_text "blind (6502): nothing fixed (no model fits)"
send_keys q
assert_exit_status 0

step "132 x 43: wider rows; a smaller terminal redraws, one too small is told so"
start_view 132x43 --cpu x86 dump.bin
wait_for_text "zelkor view  dump.bin  8192 bytes"
assert_rows_are "$dir/dump.bin" 24 8
tm resize-window -t "$E2E_TARGET" -x 80 -y 24
wait_until "16 bytes a row after the resize" -- screen_has "$(hex_row "$dir/dump.bin" 16 16)"
assert_rows_are "$dir/dump.bin" 16 8
tm resize-window -t "$E2E_TARGET" -x 70 -y 20
wait_for_text "The terminal is 70 x 20; zelkor view needs at least 80 x 24"
tm resize-window -t "$E2E_TARGET" -x 132 -y 43
wait_until "24 bytes a row again" -- screen_has "$(hex_row "$dir/dump.bin" 24 24)"

step "d: the disassembly column where capstone decodes the CPU, none where it does not"
send_keys d
wait_for_text "disassembly as x86"
# 10 fe is adc dh, bh; b7 85 mov bh, 0x85.
assert_row_contains 2 "adc dh, bh; mov bh, 0x85"
send_keys d
wait_until "the column gone" -- screen_lacks "adc dh, bh"

step "Ctrl-C leaves at once, even with a change unsaved; the terminal is restored"
send_keys Tab
wait_for_text "wiring panel:"
send_keys i
wait_for_text "D7 inverted"
send_keys C-c
assert_exit_status 130
assert_terminal_restored
assert_line_mode

step "a terminating signal gives the terminal back too"
start_view 80x24 dump.bin
wait_for_text "zelkor view  dump.bin"
kill -TERM "$(app_pid)"
assert_exit_status 143
assert_terminal_restored

step "bad input is said before the screen starts"
check_refused() {
  local want=$1 message=$2
  shift 2
  local status=0
  (cd "$dir" && "$zelkor" view "$@") </dev/null >"$E2E_TMP/out" 2>"$E2E_TMP/err" || status=$?
  [ "$status" = "$want" ] || fail "zelkor view $*: status $status, expected $want ($(cat "$E2E_TMP/err"))"
  grep -qF -- "$message" "$E2E_TMP/err" || fail "zelkor view $*: the message is: $(cat "$E2E_TMP/err")"
}
head -c 4096 "$dir/rom.bin" >"$dir/half.bin"
check_refused 1 "no-such.bin" no-such.bin
check_refused 2 "a reference must have the dump's size" dump.bin half.bin
check_refused 2 "--address-map has 3 entries; it needs one for each of the 13 address lines" --address-map 2,1,0 dump.bin
check_refused 2 "--data-map names line 3 twice and line 7 not at all" --data-map 3,6,5,4,3,2,1,0 dump.bin
check_refused 2 "needs a DUMP" 
check_refused 2 "the workbench needs a terminal" dump.bin

step "no disassembly column for a CPU capstone does not decode"
start_view 80x24 --cpu z80 dump.bin
wait_for_text "zelkor view  dump.bin"
send_keys d
wait_for_text "no disassembler for --cpu z80"
send_keys q
assert_exit_status 0
