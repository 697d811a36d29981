#!/usr/bin/env bash
# The main screen and menu in a real terminal, the ways out of the program
# (Выход, Ctrl-C, signals) with the terminal given back intact, and the
# terminal's size. Under xterm-256color (16 colours, a screen of the program's
# own) and linux (8 colours, no separate screen, keys the entry lacks).
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

menu_rows=(9 10 12 13 14 15 17)

# The item (1 to 7) shown in black on light grey, or a list of all such.
menu_highlight() {
  local cells=() i
  for i in "${menu_rows[@]}"; do cells+=("29,$i" "50,$i"); done
  local styles
  mapfile -t styles < <(cell_styles "${cells[@]}")
  local found=()
  for i in 0 1 2 3 4 5 6; do
    local first=${styles[$((2 * i))]} last=${styles[$((2 * i + 1))]}
    if [ "${first#* }" = "7 -" ] || [ "${first#* }" = "7 b" ]; then
      [ "$(cut -d" " -f2 <<<"$last")" = 7 ] && found+=($((i + 1)))
    fi
  done
  echo "${found[*]:-none}"
}
highlight_is() { [ "$(menu_highlight)" = "$1" ]; }
expect_highlight() { wait_until "item $1 highlighted (now $(menu_highlight))" -- highlight_is "$1"; }

check_main_screen() {
  local term=$1
  wait_for_text "Кодируемый файл:"
  wait_for_text "Выход"
  assert_text_at 10 2 "█████████"
  assert_text_at 10 6 "█████████"
  assert_text_at 26 8 "┌─────────────────────────┐"
  assert_text_at 28 9 " Открыть файл          "
  assert_text_at 28 10 " Сохранить в файл      "
  assert_text_at 28 12 " Параметры             "
  assert_text_at 28 13 " Перестановка данных   "
  assert_text_at 28 14 " Перестановка адресов  "
  assert_text_at 28 15 " Перекодировка         "
  assert_text_at 28 17 " Выход                 "
  assert_text_at 26 18 "└─────────────────────────┘"
  assert_row_contains 25 "Исходный файл: нет"
  assert_row_contains 25 "Кодируемый файл: нет"
  expect_highlight 1
  assert_pane_format '#{cursor_flag}' 0
  # Yellow title on cyan, white frame on blue, black on light grey below.
  case $term in
    xterm-256color)
      assert_cell_style 10 2 "11 6 -"
      assert_cell_style 26 8 "15 4 -"
      assert_cell_style 30 10 "15 4 -"
      assert_pane_format '#{alternate_on}' 1 ;;
    *)  # eight colours: bright text is bold in its base colour
      assert_cell_style 10 2 "3 6 b"
      assert_cell_style 26 8 "7 4 b"
      assert_cell_style 30 10 "7 4 b" ;;
  esac
  assert_cell_style 29 9 "0 7 -"
  assert_cell_style 2 25 "0 7 -"
}

for term in xterm-256color linux; do
  step "$term: main screen"
  start_app --term "$term"
  check_main_screen "$term"

  step "$term: moving the highlight"
  send_keys Down
  expect_highlight 2
  send_keys Up
  expect_highlight 1
  send_keys Up
  expect_highlight 7
  send_keys Down
  expect_highlight 1
  send_keys P
  expect_highlight 2
  send_keys H
  expect_highlight 1
  send_keys Down Down Down
  expect_highlight 4

  # Keys the menu ignores must come through as whole keys: an escape sequence
  # read as Esc and letters would turn its "P" or "H" into a move.
  step "$term: ignored keys"
  send_keys F1 F2 Left Right Home End PPage NPage IC DC F10 F12 h p Tab S-F1 C-Up M-P
  send_text "Рх"
  send_keys Escape
  send_keys Down
  expect_highlight 5
  send_keys Escape Up
  expect_highlight 4

  step "$term: Выход"
  send_keys Up Up Up
  expect_highlight 1
  send_keys Up
  expect_highlight 7
  send_keys Enter
  assert_exit_status 1
  assert_terminal_restored

  step "$term: Ctrl-C"
  start_app --term "$term"
  wait_for_text "Кодируемый файл:"
  send_keys Down
  expect_highlight 2
  send_keys C-c
  assert_exit_status 255
  assert_terminal_restored
  wait_until "a line \"^C\" in the shell" -- grep -qx '\^C' <(screen_text)
done

step "signals end the program and give the terminal back"
for signal in TERM:143 HUP:129 INT:255 ABRT:134; do
  start_app
  wait_for_text "Кодируемый файл:"
  kill -"${signal%:*}" "$(app_pid)"
  assert_exit_status "${signal#*:}"
  assert_terminal_restored
done
start_app
wait_for_text "Кодируемый файл:"
kill -SEGV "$(app_pid)"
status=$(wait_for_exit) || exit 1
# 139 normally; a sanitizer build reports the fault and exits with its own status.
[ "$status" != 0 ] || fail "exit status 0 after SIGSEGV"
assert_terminal_restored

step "terminal size"
start_app --size 70x20
wait_for_text "Окно терминала меньше 80 × 25"
assert_screen_lacks "Открыть файл"
tm resize-window -t "$E2E_TARGET" -x 100 -y 30
check_main_screen xterm-256color
assert_screen_lacks "Окно терминала"
[ "$(screen_row 26)" = "" ] || fail "row 26 should be empty below the 25 rows"
while IFS= read -r line; do
  [ ${#line} -le 80 ] || fail "a row reaches past column 80: \"$line\""
done < <(screen_text)
send_keys Down
expect_highlight 2
tm resize-window -t "$E2E_TARGET" -x 80 -y 24
wait_for_text "Окно терминала меньше 80 × 25"
tm resize-window -t "$E2E_TARGET" -x 80 -y 25
wait_for_text "Кодируемый файл:"
expect_highlight 2
send_keys Up Up Enter
assert_exit_status 1
assert_terminal_restored

# Standard input and output carry data, so the screen and keys must use the
# terminal itself; exported sizes and a locale that is not UTF-8 must not
# spoil the screen.
step "the terminal apart from the standard streams, the environment"
start_app --stdin /dev/null --stdout "$E2E_TMP/stdout" --env LINES=10 --env COLUMNS=40 --env LC_ALL=C
check_main_screen xterm-256color
send_keys Up
expect_highlight 7
send_keys Enter
assert_exit_status 1
assert_terminal_restored
[ ! -s "$E2E_TMP/stdout" ] || fail "the program wrote to standard output: $(head -c 200 "$E2E_TMP/stdout")"

step "a terminal type without a description"
start_app --term no-such-terminal
assert_exit_status 125
wait_for_text "TERM=no-such-terminal"
assert_terminal_restored
