#!/usr/bin/env bash
# Sets the stage switches, types both maps and converts a 2 KiB image with
# them: rounding off, data lines reversed, address lines A10 and A0 exchanged.
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

dir=$(make_workdir)
random_image "$dir/src.bin" 2048 11

start_app --dir "$dir"
wait_for_text "Открыть файл"

# Cursor position as tmux counts it, from 0.
cursor_at() { test "$(pane_format '#{cursor_x},#{cursor_y}')" = "$(($1 - 1)),$(($2 - 1))"; }

step "source and target"
name_files src.bin out.bin

step "parameters: rounding off, the permutations stay on"
move_to Down 12
send_keys Enter
wait_for_text "Округление 4-бит (X)  6-бит ( )"
send_keys Down
wait_until "row 2 of the dialog highlighted" -- highlighted 23 15
send_keys Enter
wait_for_text "Округление           ( )"
assert_screen_contains "Перестановка данных  (X)"
assert_screen_contains "Перестановка адресов (X)"
send_keys Escape
wait_for_text_gone "Округление"

step "data-line map: bit order reversed"
move_to Down 13
send_keys Enter
wait_for_text "│ 07│ 06│ 05│ 04│ 03│ 02│ 01│ 00│"
wait_until "the cursor in cell 1 of the input row" -- cursor_at 25 17
assert_pane_format '#{cursor_flag}' 1
send_text "0123"
wait_until "the cursor in cell 5" -- cursor_at 41 17
send_text "4567"
wait_for_text "│ 0 │ 1 │ 2 │ 3 │ 4 │ 5 │ 6 │ 7 │"
send_keys Enter
wait_for_text_gone "│ D7│"
wait_for_text_gone "│ 07│"
assert_pane_format '#{cursor_flag}' 0

step "address-line map: A10 and A0 exchanged"
move_to Down 14
send_keys Enter
wait_for_text "│10│09│08│07│06│05│04│03│02│01│00│"
wait_until "the cursor in cell 1" -- cursor_at 24 18
send_text "00090807060504030201"
wait_until "the cursor in cell 11" -- cursor_at 54 18
send_text "10"
wait_for_text "│00│09│08│07│06│05│04│03│02│01│10│"
send_keys Enter
wait_for_text_gone "│10│09│"
assert_pane_format '#{cursor_flag}' 0

step "conversion"
move_to Down 15
send_keys Enter
converted() {
  [ "$(stat -c %s "$dir/out.bin" 2>/dev/null)" = 2048 ] && [ ! -e "$dir/vr2" ] && screen_lacks "Прогресс"
}
wait_until "the target written and the main screen back" 120 -- converted
[ ! -e "$dir/vr1" ] || fail "vr1 exists though rounding was off"

# Output byte j is input byte p(j) with its bits reversed, where p(j) is j
# with its address bits 10 and 0 exchanged.
python3 - "$dir/src.bin" "$dir/out.bin" <<'EOF' || fail "the target's bytes are not the source's under both maps"
import sys
src = open(sys.argv[1], "rb").read()
out = open(sys.argv[2], "rb").read()
def p(j):
    return (j & 0b01111111110) | ((j >> 10) & 1) | ((j & 1) << 10)
def reverse(b):
    return int(format(b, "08b")[::-1], 2)
expected = bytes(reverse(src[p(j)]) for j in range(2048))
bad = [j for j in range(2048) if out[j] != expected[j]]
if bad:
    j = bad[0]
    print(f"{len(bad)} bytes differ; first at {j}: {out[j]:02x}, expected {expected[j]:02x}", file=sys.stderr)
    sys.exit(1)
EOF

step "exit"
send_keys Down
wait_until "menu row 17 highlighted" -- item_selected 17
send_keys Enter
assert_exit_status 1
assert_terminal_restored
