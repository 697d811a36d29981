#!/usr/bin/env bash
# Conversions that are cut short: Ctrl-C in a long run of the data-line stage
# (which also shows that the screen keeps up while it works), and SIGTERM,
# SIGHUP, SIGQUIT, Ctrl-C, a crash signal and the closing of the terminal
# while a stage waits on a FIFO whose writer stays silent. Every one must end the program at once, give the terminal back and
# leave the directory as it was: the old target unchanged, no "vr1", "vr2" or
# half-written new target. Then a write past the file size limit, which must
# fail as a write (runtime error 101) rather than end the program by SIGXFSZ,
# and a "vr1" of the user's that a run needing that name does not touch.
# Then the batch mode's commands with several targets: a signal or SIGKILL
# at each step of their commit (the program stops itself there, so the
# moment is exact), and a signal while an input is a silent FIFO.
. "$(dirname "$0")/lib.sh"
e2e_init "$@"


# prepare_run SOURCE STAGES: names the source and out.bin as the target,
# switches the stages of STAGES on ("data" or "rounding data"; rounding is
# 6-bit) and the others off, types the data-line map (bits reversed), and
# leaves the highlight on "Перекодировка".
prepare_run() {
  local source=$1 stages=$2
  wait_for_text "Открыть файл"
  name_files "$source" out.bin
  move_to Down 12
  send_keys Enter
  wait_for_text "Округление 4-бит (X)  6-бит ( )"
  if [ "$stages" = "rounding data" ]; then
    send_keys Enter
    wait_for_text "Округление 4-бит ( )  6-бит (X)"
    param_move 15
  else
    param_move 15
    send_keys Enter
    wait_for_text "Округление           ( )"
  fi
  param_move 16
  param_move 17
  send_keys Enter
  wait_for_text "Перестановка адресов ( )"
  assert_screen_contains "Перестановка данных  (X)"
  send_keys Escape
  wait_for_text_gone "Округление"
  move_to Down 13
  send_keys Enter
  wait_for_text "├───┼───┼───┼"
  send_text "01234567"
  wait_for_text "│ 0 │ 1 │ 2 │ 3 │ 4 │ 5 │ 6 │ 7 │"
  send_keys Enter
  wait_for_text_gone "├───┼───┼───┼"
  move_to Down 14
  move_to Down 15
}

listing_changed() { [ "$(dir_listing "$dir")" != "$before" ]; }

# After the end: the terminal given back, the directory as it was before the
# run, the old target byte for byte.
check_left_clean() {
  assert_terminal_restored
  assert_line_mode
  local now
  now=$(dir_listing "$dir")
  [ "$now" = "$before" ] || fail "the directory changed: before [$(echo $before)], after [$(echo $now)]"
  cmp -s "$dir/out.bin" "$E2E_TMP/old-target" || fail "the old target was changed"
}

# The program ends within this many milliseconds of a signal or Ctrl-C (the
# measure includes the poll of the harness and the launcher's stty). The
# faults this catches took seconds (a stage run to its end, keys typed ahead
# read one by one: 9.7 s); the figures themselves (7 to 8 ms) are measured in
# bench/ctrl_c_typed_ahead.sh, so a loaded machine does not fail the test.
limit_ms=1000

step "Ctrl-C in a long run of the data-line stage, with the screen kept up to date"
dir=$(make_workdir)
# Sparse: it reads as zeros and takes no room. Far more than the 300 MB a
# user might convert, so that even a fast build is still at work when Ctrl-C
# comes; the target written until then is a few hundred MB at most.
truncate -s 2000M "$dir/big.bin"
printf 'the old target\n' >"$dir/out.bin"
cp "$dir/out.bin" "$E2E_TMP/old-target"
before=$(dir_listing "$dir")
start_app --dir "$dir"
prepare_run big.bin data
send_keys Enter
wait_for_text "Прогресс: 0%"
wait_until "the new target begun beside the old one" -- listing_changed
# A resize is answered while the stage works: the notice, then the window.
notice_shown() { screen_has "Окно терминала меньше 80 × 25"; }
window_back() { screen_has "Прогресс: 0%"; }
tm resize-window -t "$E2E_TARGET" -x 70 -y 20
shrunk=$(ms_until "the too-small notice during the run" 3 -- notice_shown) || exit 1
tm resize-window -t "$E2E_TARGET" -x 80 -y 25
grown=$(ms_until "the progress window again" 3 -- window_back) || exit 1
step "the screen answered the resizes in $shrunk and $grown ms"
program_exited && fail "the run ended before Ctrl-C"
screen_has "Прогресс" || fail "the run ended before Ctrl-C"
send_keys C-c
elapsed=$(ms_until "the program to end after Ctrl-C" 10 -- program_exited) || exit 1
step "Ctrl-C took $elapsed ms"
[ "$elapsed" -lt "$limit_ms" ] || fail "Ctrl-C took $elapsed ms"
assert_exit_status 255
check_left_clean
wait_until "a line \"^C\" in the shell" -- grep -qx '\^C' <(screen_text)

# start_fifo_run STAGES: a run of STAGES (as for prepare_run) from a FIFO that
# a writer ($writer) holds open without ever writing, so that its first stage
# waits for input for good; returns once the run's first file is made.
start_fifo_run() {
  dir=$(make_workdir)
  mkfifo "$dir/pipe"
  sleep 120 <>"$dir/pipe" &
  writer=$!
  printf 'the old target\n' >"$dir/out.bin"
  cp "$dir/out.bin" "$E2E_TMP/old-target"
  before=$(dir_listing "$dir")
  start_app --dir "$dir"
  prepare_run pipe "$1"
  send_keys Enter
  wait_for_text "Прогресс: 0%"
  wait_until "the run's first output file made" -- listing_changed
}

# One run for each way out, held open by a FIFO that a writer keeps open
# without ever writing: the run's first stage waits for input for good.
# A crash signal (SEGV) ends with 139, or the sanitizer's own status in a
# sanitizer build: any but 0.
for case in TERM:143:data HUP:129:rounding+data QUIT:131:rounding+data INT-KEY:255:data SEGV:any:data; do
  IFS=: read -r how status stages <<<"$case"
  step "$how while the run waits on a silent FIFO ($stages)"
  start_fifo_run "${stages/+/ }"
  if [ "$how" = INT-KEY ]; then
    send_keys C-c
  else
    kill -"$how" "$(app_pid)"
  fi
  elapsed=$(ms_until "the program to end after $how" 10 -- program_exited) || exit 1
  step "$how took $elapsed ms"
  # A sanitizer build's report of a crash takes its own time.
  [ "$status" = any ] || [ "$elapsed" -lt "$limit_ms" ] || fail "$how took $elapsed ms"
  if [ "$status" = any ]; then
    status=$(wait_for_exit) || exit 1
    [ "$status" != 0 ] || fail "exit status 0 after SIG$how"
  else
    assert_exit_status "$status"
  fi
  check_left_clean
  kill "$writer" 2>/dev/null
  wait "$writer" 2>/dev/null
done

step "the terminal closed while the run waits on a silent FIFO"
start_fifo_run "rounding data"
pid=$(app_pid)
tm kill-session -t "$E2E_TARGET"
E2E_TARGET=
# No launcher is left to tell the exit, so time the clean-up, then see the
# process end (a sanitizer build takes a while to give back its memory).
listing_back() { [ "$(dir_listing "$dir")" = "$before" ]; }
elapsed=$(ms_until "the run's files removed after the hang-up" 10 -- listing_back) || exit 1
step "the hang-up took $elapsed ms"
[ "$elapsed" -lt "$limit_ms" ] || fail "the hang-up took $elapsed ms"
program_gone() { ! grep -qs '^State:[[:space:]]*[^Z]' "/proc/$pid/status"; }
wait_until "the program to end with its terminal" -- program_gone
cmp -s "$dir/out.bin" "$E2E_TMP/old-target" || fail "the old target was changed"
kill "$writer" 2>/dev/null
wait "$writer" 2>/dev/null

step "a write past the file size limit is a failed write"
dir=$(make_workdir)
random_image "$dir/src.bin" 65536 4
printf 'the old target\n' >"$dir/out.bin"
cp "$dir/out.bin" "$E2E_TMP/old-target"
before=$(dir_listing "$dir")
start_app --dir "$dir" --file-blocks 16
prepare_run src.bin data
send_keys Enter
assert_exit_status 101
wait_for_text "Runtime error 101 at "
check_left_clean

step "a vr1 of the user's survives a run that needs that name"
dir=$(make_workdir)
random_image "$dir/src.bin" 4096 9
printf 'my own notes\n' >"$dir/vr1"
cp "$dir/vr1" "$E2E_TMP/own-vr1"
printf 'the old target\n' >"$dir/out.bin"
cp "$dir/out.bin" "$E2E_TMP/old-target"
before=$(dir_listing "$dir")
start_app --dir "$dir"
prepare_run src.bin "rounding data"
send_keys Enter
wait_for_text "Файл vr1 уже есть"
assert_screen_lacks "Прогресс"
cmp -s "$dir/vr1" "$E2E_TMP/own-vr1" || fail "the user's vr1 was changed"
[ "$(dir_listing "$dir")" = "$before" ] || fail "the refused run changed the directory: $(dir_listing "$dir" | tr '\n' ' ')"
cmp -s "$dir/out.bin" "$E2E_TMP/old-target" || fail "the refused run changed the target"
move_to Down 17
send_keys Enter
assert_exit_status 1
check_left_clean
cmp -s "$dir/vr1" "$E2E_TMP/own-vr1" || fail "the user's vr1 was changed on the way out"

step "Ctrl-C behind 100 keys typed ahead ends the program at once"
dir=$(make_workdir)
before=$(dir_listing "$dir")
start_app --dir "$dir"
wait_for_text "Открыть файл"
downs=()
for _ in $(seq 100); do downs+=(Down); done
# The menu takes one key every 50 ms: after a moment all 100 have been read
# from the terminal and wait in the program's queue when Ctrl-C comes.
send_keys "${downs[@]}"
sleep 0.3
program_exited && fail "the program ended before Ctrl-C"
send_keys C-c
elapsed=$(ms_until "the program to end after Ctrl-C" 10 -- program_exited) || exit 1
step "Ctrl-C behind 100 keys took $elapsed ms"
[ "$elapsed" -lt "$limit_ms" ] || fail "Ctrl-C behind 100 keys took $elapsed ms"
assert_exit_status 255
assert_terminal_restored
[ "$(dir_listing "$dir")" = "$before" ] || fail "the directory changed"

step "a source that stands for standard input is refused while that is the terminal"
dir=$(make_workdir)
printf 'the old target\n' >"$dir/out.bin"
cp "$dir/out.bin" "$E2E_TMP/old-target"
before=$(dir_listing "$dir")
start_app --dir "$dir"
wait_for_text "Открыть файл"
send_keys Enter
wait_for_text "─ Открыть файл ─"
# A name that begins with an extended key is empty to the file system.
send_keys Left Enter
wait_for_text_gone "─ Открыть файл ─"
move_to Down 10
send_keys Enter
wait_for_text "─ Сохранить файл ─"
send_text out.bin
send_keys Enter
wait_for_text "Кодируемый файл: out.bin"
move_to Down 12
send_keys Enter
wait_for_text "Округление 4-бит (X)  6-бит ( )"
# Rounding alone, which needs no map.
convert_with_rounding_alone
wait_for_text "Стандартный ввод - терминал: нечего читать"
assert_screen_lacks "Готово"
cmp -s "$dir/out.bin" "$E2E_TMP/old-target" || fail "the refused run changed the target"
[ "$(dir_listing "$dir")" = "$before" ] || fail "the refused run changed the directory"
move_to Down 17
send_keys Enter
assert_exit_status 1

# The batch mode from here on: no terminal is needed.
stopped() { grep -qs '^State:[[:space:]]*T' "/proc/$1/status"; }

step "a signal or SIGKILL at each step of split's commit leaves every old target or every new one, and nothing else"
dir=$(make_workdir)
random_image "$dir/old.bin" 4000 11
random_image "$dir/new.bin" 4000 12
# TARGETS:STEP:N:SIGNAL:OUTCOME. The program stops itself the N-th time it
# reaches STEP; the signal is taken as it goes on. 100 targets are more than
# the 64 run files there once was room for.
for case in 2:rename:2:TERM:old 4:rename:3:HUP:old 100:rename:100:TERM:old 4:backup:2:INT:old \
  4:journal:1:TERM:old 100:committed:1:TERM:new 2:rename:2:KILL:old 4:rename:4:KILL:old 100:rename:65:KILL:old \
  4:backup:3:KILL:old 100:committed:1:KILL:new; do
  IFS=: read -r n at count sig outcome <<<"$case"
  rm -rf "$dir/t" "$dir/ref"
  mkdir "$dir/t" "$dir/ref"
  targets=() refs=()
  for k in $(seq "$n"); do
    targets+=("$dir/t/p$k.bin")
    refs+=("$dir/ref/p$k.bin")
  done
  "$E2E_BINARY" split -q "$dir/old.bin" "${targets[@]}" || fail "$case: the first split failed"
  "$E2E_BINARY" split -q "$dir/$outcome.bin" "${refs[@]}" || fail "$case: the reference split failed"
  # A background job starts with SIGINT ignored, which the program respects.
  ZELKOR_TEST_STOP_AT=$at:$count env --default-signal=INT "$E2E_BINARY" split -q -f "$dir/new.bin" "${targets[@]}" &
  pid=$!
  wait_until "split stopped at $at $count" -- stopped "$pid"
  kill -s "$sig" "$pid"
  kill -s CONT "$pid" 2>/dev/null
  { wait "$pid"; } 2>/dev/null
  status=$?
  [ "$status" = $((128 + $(kill -l "$sig"))) ] || fail "$case: status $status"
  if [ "$sig" = KILL ]; then
    # The next run in the directory, on a target of its own, puts it right.
    err=$("$E2E_BINARY" convert -q --round 6 "$dir/old.bin" "$dir/t/other.bin" 2>&1) || fail "$case: the next run: $err"
    rm -f "$dir/t/other.bin"
    if [ "$at" = rename ]; then
      grep -qF "their old files are put back: $dir/t/p1.bin" <<<"$err" || fail "$case: the next run said: $err"
    fi
  fi
  [ "$(dir_listing "$dir/t")" = "$(dir_listing "$dir/ref")" ] ||
    fail "$case: files left: $(dir_listing "$dir/t" | grep zelkor | head -3 | tr '\n' ' ')"
  (cd "$dir/ref" && md5sum -- *) | (cd "$dir/t" && md5sum --quiet -c -) >/dev/null ||
    fail "$case: the targets are not every $outcome one"
done

step "a signal in the commit of convert --save-maps or check --merge --picture leaves both old files or both new"
for case in "rename:2:old|convert -f --round 6 --save-maps s.toml a.bin t.bin|t.bin s.toml" \
  "committed:1:new|convert -f --round 6 --save-maps s.toml a.bin t.bin|t.bin s.toml" \
  "rename:2:old|check -f --merge m.bin --picture m.png a.bin b.bin c.bin|m.bin m.png" \
  "committed:1:new|check -f --merge m.bin --picture m.png a.bin b.bin c.bin|m.bin m.png"; do
  IFS='|' read -r how command outputs <<<"$case"
  IFS=: read -r at count outcome <<<"$how"
  read -ra args <<<"$command"
  dir=$(make_workdir)
  ref=$(make_workdir)
  random_image "$dir/a.bin" 4096 21
  random_image "$dir/b.bin" 4096 22
  random_image "$dir/c.bin" 4096 23
  cp "$dir/a.bin" "$dir/b.bin" "$dir/c.bin" "$ref/"
  for f in $outputs; do printf 'old %s' "$f" >"$dir/$f"; done
  (cd "$ref" && "$E2E_BINARY" "${args[@]}" >/dev/null 2>&1) || fail "$command: the reference run failed"
  (cd "$dir" && ZELKOR_TEST_STOP_AT=$at:$count exec "$E2E_BINARY" "${args[@]}" >/dev/null 2>&1) &
  pid=$!
  wait_until "${args[0]} stopped at $at $count" -- stopped "$pid"
  kill -s TERM "$pid"
  kill -s CONT "$pid"
  { wait "$pid"; } 2>/dev/null
  status=$?
  [ "$status" = 143 ] || fail "$command stopped at $at: status $status"
  [ "$(dir_listing "$dir")" = "$(dir_listing "$ref")" ] ||
    fail "$command stopped at $at left: $(dir_listing "$dir" | tr '\n' ' ')"
  for f in $outputs; do
    if [ "$outcome" = old ]; then
      [ "$(cat "$dir/$f")" = "old $f" ] || fail "$command stopped at $at: $f is not the old one"
    else
      cmp -s "$dir/$f" "$ref/$f" || fail "$command stopped at $at: $f is not the new one"
    fi
  done
done

step "a signal while split, join or check --merge waits on a silent FIFO leaves every old target and no other file"
dir=$(make_workdir)
mkfifo "$dir/pipe"
sleep 120 <>"$dir/pipe" &
writer=$!
for case in "TERM|split -f pipe a.bin b.bin" "HUP|join -f a.bin pipe c.bin" "INT|check -f --merge m.bin --picture m.png a.bin pipe b.bin"; do
  sig=${case%%|*}
  read -ra args <<<"${case#*|}"
  for f in a.bin b.bin c.bin m.bin m.png; do printf 'old %s' "$f" >"$dir/$f"; done
  before=$(dir_listing "$dir")
  (cd "$dir" && exec env --default-signal=INT "$E2E_BINARY" "${args[@]}") &
  pid=$!
  reading() { ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "$dir/pipe"; }
  wait_until "${args[0]} reading the FIFO" -- reading
  kill -s "$sig" "$pid"
  { wait "$pid"; } 2>/dev/null
  status=$?
  [ "$status" = $((128 + $(kill -l "$sig"))) ] || fail "${args[0]} after SIG$sig: status $status"
  [ "$(dir_listing "$dir")" = "$before" ] || fail "${args[0]} after SIG$sig left: $(dir_listing "$dir" | tr '\n' ' ')"
  for f in a.bin b.bin c.bin m.bin m.png; do
    [ "$(cat "$dir/$f")" = "old $f" ] || fail "${args[0]} after SIG$sig changed $f"
  done
done
kill "$writer" 2>/dev/null
wait "$writer" 2>/dev/null
exit 0
