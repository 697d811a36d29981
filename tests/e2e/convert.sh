#!/usr/bin/env bash
# Converts a 4 KiB image through all three stages in a real terminal (6-bit
# rounding, the halves of each byte exchanged, the twelve address lines
# reversed). A stale "vr1" in the directory refuses the run until it is gone;
# then a 3-byte image in 4-bit rounding alone is refused for its odd length.
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

dir=$(make_workdir)
random_image "$dir/src.bin" 4096 5
printf 'stale' >"$dir/vr1"
printf '\x17\x18\x12' >"$dir/odd.bin"

start_app --dir "$dir"
wait_for_text "Открыть файл"


step "source and target"
name_files src.bin out.bin

step "parameters: 6-bit rounding, all three stages on"
move_to Down 12
send_keys Enter
wait_for_text "Округление 4-бит (X)  6-бит ( )"
send_keys Enter
wait_for_text "Округление 4-бит ( )  6-бит (X)"
send_keys Escape
wait_for_text_gone "Округление"

step "data-line map: halves exchanged"
move_to Down 13
send_keys Enter
wait_for_text "│ 07│ 06│ 05│ 04│ 03│ 02│ 01│ 00│"
send_text "32107654"
wait_for_text "│ 3 │ 2 │ 1 │ 0 │ 7 │ 6 │ 5 │ 4 │"
send_keys Enter
wait_for_text_gone "│ 07│ 06│"

step "address-line map: twelve lines reversed"
move_to Down 14
send_keys Enter
wait_for_text "│11│10│09│08│07│06│05│04│03│02│01│00│"
send_text "000102030405060708091011"
wait_for_text "│00│01│02│03│04│05│06│07│08│09│10│11│"
send_keys Enter
wait_for_text_gone "│11│10│"

step "a stale vr1 refuses the run and survives it"
move_to Down 15
send_keys Enter
wait_for_text "Файл vr1 уже есть в текущем каталоге: удалите или переименуйте его"
[ "$(cat "$dir/vr1")" = stale ] || fail "the user's vr1 was touched"
[ ! -e "$dir/out.bin" ] || fail "a refused run wrote the target"

step "conversion through vr1 and vr2"
rm "$dir/vr1"
send_keys Enter
converted() {
  [ "$(stat -c %s "$dir/out.bin" 2>/dev/null)" = 4096 ] && [ ! -e "$dir/vr1" ] && [ ! -e "$dir/vr2" ] &&
    screen_lacks "Прогресс" && screen_has "Кодируемый файл: out.bin"
}
wait_until "the target written, vr1 and vr2 gone, the main screen back" 60 -- converted
wait_for_text "Готово: 4096 байт записано в out.bin"
ls -A "$dir" | grep -q zelkor && fail "a temporary file is left: $(ls -A "$dir")"

# Output byte j is the rounded input byte p(j) with its halves exchanged,
# where p(j) is j with its twelve address bits reversed.
python3 - "$dir/src.bin" "$dir/out.bin" <<'PY' || fail "the target's bytes are not the chain's"
import sys
src = open(sys.argv[1], "rb").read()
out = open(sys.argv[2], "rb").read()
def rounded(b):
    return 4 * min(63, (b >> 2) + ((b >> 1) & 1))
def halves(b):
    return ((b & 0x0F) << 4) | (b >> 4)
def p(j):
    return int(format(j, "012b")[::-1], 2)
expected = bytes(halves(rounded(src[p(j)])) for j in range(4096))
bad = [j for j in range(4096) if out[j] != expected[j]]
if bad:
    j = bad[0]
    print(f"{len(bad)} bytes differ; first at {j}: {out[j]:02x}, expected {expected[j]:02x}", file=sys.stderr)
    sys.exit(1)
PY

step "an odd length in 4-bit rounding is refused before anything is written"
cp "$dir/out.bin" "$dir/out.before"
for row in 14 13 12 10 9; do move_to Up $row; done
send_keys Enter
wait_for_text "─ Открыть файл ─"
# The field starts with the current name.
wait_until "src.bin in the field" -- screen_has "│  src.bin"
send_keys BSpace BSpace BSpace BSpace BSpace BSpace BSpace
wait_until "the field emptied" -- screen_lacks "│  src.bin"
send_text "odd.bin"
send_keys Enter
wait_for_text "Исходный файл: odd.bin"
for row in 10 12; do move_to Down $row; done
send_keys Enter
wait_for_text "Округление 4-бит ( )  6-бит (X)"
send_keys Enter
wait_for_text "Округление 4-бит (X)  6-бит ( )"
convert_with_rounding_alone
wait_for_text "Округление до 4 бит требует чётного размера файла"
cmp -s "$dir/out.bin" "$dir/out.before" || fail "the refused run changed the target"
[ ! -e "$dir/vr1" ] || fail "vr1 was written by rounding alone"

step "Выход ends with status 1"
move_to Down 17
wait_for_text_gone "Округление до 4 бит"
send_keys Enter
assert_exit_status 1
assert_terminal_restored
