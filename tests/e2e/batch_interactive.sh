#!/usr/bin/env bash
# The interactive program and zelkor convert give the same target for the
# same settings: all three stages on a 64 KiB image (6-bit rounding, a data
# map, a scattered address map of 16 lines), then 4-bit rounding with the
# data map alone.
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

dir=$(make_workdir)
random_image "$dir/src.bin" 65536 11

data_typed=61027345
data_list=6,1,0,2,7,3,4,5
address_typed=03150007120901140510021308110604
address_list=3,15,0,7,12,9,1,14,5,10,2,13,8,11,6,4

start_app --dir "$dir"
wait_for_text "Открыть файл"


step "interactive: source, target, 6-bit rounding and both maps"
name_files src.bin out.bin
move_to Down 12
send_keys Enter
wait_for_text "Округление 4-бит (X)  6-бит ( )"
send_keys Enter
wait_for_text "Округление 4-бит ( )  6-бит (X)"
send_keys Escape
wait_for_text_gone "Округление"
move_to Down 13
send_keys Enter
wait_for_text "│ 07│ 06│ 05│ 04│ 03│ 02│ 01│ 00│"
send_text "$data_typed"
wait_for_text "│ 6 │ 1 │ 0 │ 2 │ 7 │ 3 │ 4 │ 5 │"
send_keys Enter
wait_for_text_gone "│ 07│ 06│"
move_to Down 14
send_keys Enter
wait_for_text "│15│14│13│12│11│10│09│08│07│06│05│04│03│02│01│00│"
send_text "$address_typed"
wait_for_text "│03│15│00│07│12│09│01│14│05│10│02│13│08│11│06│04│"
send_keys Enter
wait_for_text_gone "│15│14│13│"

step "interactive: the three stages"
move_to Down 15
send_keys Enter
wait_for_text "Готово: 65536 байт записано в out.bin" 60

step "convert gives the same target"
(cd "$dir" && "$E2E_BINARY" convert -q --round 6 --data-map "$data_list" --address-map "$address_list" \
  src.bin batch.bin) || fail "convert failed"
cmp "$dir/out.bin" "$dir/batch.bin" || fail "the interactive and the batch targets differ (three stages)"

step "interactive: 4-bit rounding and the data map, no address stage"
for row in 14 13 12; do move_to Up $row; done
send_keys Enter
wait_for_text "Округление 4-бит ( )  6-бит (X)"
send_keys Enter
wait_for_text "Округление 4-бит (X)  6-бит ( )"
param_move 15
param_move 16
param_move 17
send_keys Enter
wait_for_text "Перестановка адресов ( )"
send_keys Escape
wait_for_text_gone "Округление"
for row in 13 14 15; do move_to Down $row; done
send_keys Enter
wait_for_text "Готово: 32768 байт записано в out.bin" 60

step "convert gives the same target"
(cd "$dir" && "$E2E_BINARY" convert -q -f --round 4 --data-map "$data_list" src.bin batch.bin) || fail "convert failed"
cmp "$dir/out.bin" "$dir/batch.bin" || fail "the interactive and the batch targets differ (4-bit rounding, data map)"

move_to Down 17
send_keys Enter
assert_exit_status 1
