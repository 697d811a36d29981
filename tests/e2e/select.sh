#!/usr/bin/env bash
# Choosing a source and a target in a real terminal: a read-only image under a
# Cyrillic name in a subdirectory, a refused name asked again, a new target
# that is only tested, and both base names in the status bar.
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

screen_row_has() { screen_row "$1" | grep -qF -- "$2"; }
screen_row_lacks() { ! screen_row_has "$1" "$2"; }

workdir=$(make_workdir)
mkdir "$workdir/dumps"
head -c 2048 /dev/urandom >"$workdir/dumps/прошивка.bin"
chmod 0444 "$workdir/dumps/прошивка.bin"
cp "$workdir/dumps/прошивка.bin" "$E2E_TMP/original.bin"

start_app --dir "$workdir"
wait_for_text "Открыть файл"

step "a name in a missing directory is refused and the field comes back empty"
send_keys Enter
wait_for_text "─ Открыть файл ─"
send_text "nodir/x.bin"
wait_until "the typed name in the field" -- screen_row_has 12 "nodir/x.bin"
send_keys Enter
wait_until "the field emptied" -- screen_row_lacks 12 "nodir"
assert_text_at 14 10 "┌─────────────────── Открыть файл ───────────────────┐"
assert_row_contains 25 "нет"

step "a read-only source opens and shows its base name"
send_text "dumps/прошивка.bin"
send_keys Enter
wait_for_text_gone "─ Открыть файл ─"
wait_until "the source's base name in the status bar" -- screen_row_has 25 "прошивка.bin"
assert_row_contains 25 "Исходный файл:"
screen_row 25 | grep -qF "dumps/" && fail "the status bar shows the directory of the source"

step "a new target passes and leaves no file"
send_keys Down
send_keys Enter
wait_for_text "─ Сохранить файл ─"
send_text "out.bin"
send_keys Enter
wait_for_text_gone "─ Сохранить файл ─"
wait_until "the target's base name in the status bar" -- screen_row_has 25 "out.bin"
assert_row_contains 25 "прошивка.bin"
[ -e "$workdir/out.bin" ] && fail "the target test left out.bin behind"
cmp -s "$workdir/dumps/прошивка.bin" "$E2E_TMP/original.bin" || fail "the source was changed"

step "the program still ends as usual"
send_keys Down Down Down Down Down
send_keys Enter
assert_exit_status 1
