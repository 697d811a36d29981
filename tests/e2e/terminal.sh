#!/usr/bin/env bash
# What the terminal backend promises beyond the screen: terminals that cannot
# show it are refused with one clear message, start-up failures name their
# cause, every signal that would end the program gives the terminal back and
# SIGPIPE and SIGXFSZ end nothing, keys typed while the too-small notice shows
# do nothing, and a character that code page 866 cannot hold sounds the tone.
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

# The reason the program gave on standard error for a failed start, as the
# pane shows it after "TERM=...): " (wrapped rows joined).
start_failure_reason() { tm capture-pane -p -J -t "$E2E_TARGET" | sed -n 's/^zelkor: .*(TERM=[^)]*): //p' | head -n 1; }

step "a terminal that cannot place the cursor is refused like an unknown one"
start_app --term no-such-terminal
assert_exit_status 125
wait_for_text "TERM=no-such-terminal"
unknown_reason=$(start_failure_reason)
[ -n "$unknown_reason" ] || fail "no reason given for an unknown terminal"
assert_terminal_restored
# dumb is the one description without cursor addressing that every system has.
for term in dumb; do
  start_app --term "$term"
  assert_exit_status 125
  wait_for_text "TERM=$term"
  [ "$(start_failure_reason)" = "$unknown_reason" ] ||
    fail "TERM=$term: reason \"$(start_failure_reason)\", expected \"$unknown_reason\""
  assert_terminal_restored
done

step "too many open files is named as such"
for limit in 4 5; do
  start_app --open-files "$limit"
  assert_exit_status 125
  wait_until "a reason after TERM=" -- test -n "$(start_failure_reason)"
  [ "$(start_failure_reason)" = "слишком много открытых файлов в программе" ] ||
    fail "open files limited to $limit: reason \"$(start_failure_reason)\""
  assert_terminal_restored
done

step "no controlling terminal"
status=0
setsid -w "$E2E_BINARY" </dev/null >"$E2E_TMP/no-tty.out" 2>"$E2E_TMP/no-tty.err" || status=$?
[ "$status" = 125 ] || fail "without a controlling terminal: exit status $status, expected 125"
grep -qF "у программы нет управляющего терминала" "$E2E_TMP/no-tty.err" ||
  fail "without a controlling terminal the message is: $(cat "$E2E_TMP/no-tty.err")"
[ "$(wc -l <"$E2E_TMP/no-tty.err")" = 1 ] || fail "more than one line on standard error: $(cat "$E2E_TMP/no-tty.err")"

step "terminating signals give the terminal back"
for signal in QUIT:131 USR1:138 USR2:140 ALRM:142 VTALRM:154 PROF:155 XCPU:152; do
  start_app
  wait_for_text "Кодируемый файл:"
  kill -"${signal%:*}" "$(app_pid)"
  assert_exit_status "${signal#*:}"
  assert_terminal_restored
  assert_line_mode
done

step "SIGPIPE and SIGXFSZ do not end the program"
start_app
wait_for_text "Кодируемый файл:"
kill -PIPE "$(app_pid)"
kill -XFSZ "$(app_pid)"
send_keys Down
wait_until "item 2 highlighted after the signals" -- item_selected 10
program_exited && fail "the program ended on SIGPIPE or SIGXFSZ"
send_keys Up Up Enter
assert_exit_status 1
assert_terminal_restored

step "keys typed while the terminal is too small are dropped"
start_app --size 70x20
wait_for_text "Окно терминала меньше 80 × 25"
# Enter would open "Открыть файл", Down would move the highlight. The euro
# sign sounds the tone once the program has read it, and so all before it.
send_keys Down Enter Down
send_text "€"
wait_until "the tone for the character after the keys" -- bell_rang
tm resize-window -t "$E2E_TARGET" -x 80 -y 25
wait_for_text "Кодируемый файл:"
wait_until "item 1 highlighted" -- item_selected 9
assert_screen_lacks "─ Открыть файл ─"
item_selected 10 && fail "a Down typed behind the notice moved the highlight"
# Keys count again once the screen shows.
send_keys Down
wait_until "item 2 highlighted" -- item_selected 10
send_keys Up Up Enter
assert_exit_status 1
assert_terminal_restored

step "a character outside code page 866 sounds the tone and types nothing"
start_app
wait_for_text "Открыть файл"
send_keys Enter
wait_for_text "─ Открыть файл ─"
bell_rang && fail "the bell rang before anything was typed"
send_text "a€b"
wait_until "\"ab\" in the field" -- screen_has "│  ab"
wait_until "the tone" -- bell_rang
assert_screen_lacks "a€b"
send_keys Escape
wait_for_text_gone "─ Открыть файл ─"
send_keys Up Enter
assert_exit_status 1
assert_terminal_restored
