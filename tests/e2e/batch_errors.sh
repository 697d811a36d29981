#!/usr/bin/env bash
# zelkor convert on wrong input: each case's exit status and the words its
# one line must hold, with the directory unchanged afterwards; then how the
# target is replaced (permissions, links, devices, FIFOs, write errors) and
# that a signal leaves nothing behind.
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

work=$(make_workdir)
cd "$work" || fail "no work directory"
random_image a.bin 2048 1
random_image odd.bin 2049 2
random_image wrong.bin 3000 3
: >empty.bin
printf 'old target\n' >o
ln -s a.bin link-to-a
ln a.bin hard-to-a
mkdir dir
printf 'round = 6\nrounding = 4\n' >unknown.toml
printf '# a comment\n\nround = 5\n' >value.toml
printf 'round = = 6\n' >syntax.toml
printf 'round = 6\ndata = [7, 6, 5, 4, 3, 3, 1, 0]\n' >repeated.toml
printf 'address = [10, 9, 8]\n' >short.toml
printf 'byte-order = "big"\n' >big.toml
printf 'round = 6\n\000\n' >nul.toml
printf 'round = 6  # \033[31m\n' >control.toml
printf 'round = 6\n' >board.toml

# The directory as names, sizes, modes and checksums, hidden files included.
snapshot() {
  find . -mindepth 1 -printf '%P %y %s %m %l\n' | sort
  find . -type f -exec sha1sum {} + | sort
}

id11=10,9,8,7,6,5,4,3,2,1,0
# status | words that must appear (separated by ";") | arguments
cases=(
  "2|unknown option --frobnicate;--help|--frobnicate a.bin out.bin"
  "2|SOURCE and a TARGET|a.bin"
  "2|unexpected argument \"extra.bin\"|a.bin out.bin extra.bin"
  "2|--byte-order big needs --data-lines 16|--byte-order big a.bin out.bin"
  "2|big.toml:1: byte-order = \"big\" needs --data-lines 16|--maps big.toml a.bin out.bin"
  "2|--data-map;give one entry for each line|--data-map 7,6,x a.bin out.bin"
  "2|--round needs a value|a.bin out.bin --round"
  "2|--round must be 4 or 6|--round 5 a.bin out.bin"
  "2|--data-lines must be 8 or 16|--data-lines 12 a.bin out.bin"
  "2|--byte-order must be little or big|--byte-order middle a.bin out.bin"
  "2|--round is given more than once|--round 4 --round 6 a.bin out.bin"
  "2|--data-map has 3 entries;8 data lines;D7 first|--data-map 7,6,5 a.bin out.bin"
  "2|--data-map names line 3 twice and line 2 not at all|--data-map 7,6,5,4,3,3,1,0 a.bin out.bin"
  "2|--data-map names line 8;0 to 7|--data-map 8,6,5,4,3,2,1,0 a.bin out.bin"
  "2|--data-map;not a digit|--data-map 7,6,x a.bin out.bin"
  "2|--data-map;empty entry|--data-map 7,,6 a.bin out.bin"
  "2|--data-map has 8 entries;16 data lines;D15 first|--data-lines 16 --data-map 7,6,5,4,3,2,1,0 a.bin out.bin"
  "2|--address-map has 2 entries;11 address lines of a.bin;A10 first|--address-map 1,0 a.bin out.bin"
  "2|--address-map names line 1 twice and line 0 not at all|--address-map 10,9,8,7,6,5,4,3,2,1,1 a.bin out.bin"
  "2|--address-map names line 11;0 to 10|--address-map 11,9,8,7,6,5,4,3,2,1,0 a.bin out.bin"
  "2|2^n bytes;wrong.bin has 3000 bytes|--address-map $id11 wrong.bin out.bin"
  "2|2^n bytes;empty.bin has 0 bytes|--address-map $id11 empty.bin out.bin"
  "2|2^n words of two bytes;wrong.bin has 3000 bytes|--data-lines 16 --address-map $id11 wrong.bin out.bin"
  "2|--round 4;address map;--round 6|--round 4 --address-map $id11 a.bin out.bin"
  "2|odd length;odd.bin;2049 bytes|--round 4 odd.bin out.bin"
  "2|odd length;odd.bin|--data-lines 16 odd.bin out.bin"
  "2|cannot be undone;--inverse|--round 6 --inverse a.bin out.bin"
  "2|rounding works on bytes;--data-lines 16|--round 6 --data-lines 16 a.bin out.bin"
  "2|is the source file|a.bin a.bin"
  "2|is the source file|--data-map 7,6,5,4,3,2,1,0 a.bin link-to-a"
  "2|is the source file|--round 6 a.bin hard-to-a"
  "2|the --save-maps file a.bin is the source file a.bin|--round 6 --save-maps a.bin a.bin out.bin"
  "2|unknown.toml:2:;unknown key \"rounding\"|--maps unknown.toml a.bin out.bin"
  "2|value.toml:3:;round must be 4 or 6|--maps value.toml a.bin out.bin"
  "2|syntax.toml:1:|--maps syntax.toml a.bin out.bin"
  "2|repeated.toml:2: data names line 3 twice and line 2 not at all|--maps repeated.toml a.bin out.bin"
  "2|short.toml:1: address has 3 entries;11 address lines|--maps short.toml a.bin out.bin"
  "1|cannot read missing.bin;No such file or directory|--round 6 missing.bin out.bin"
  "1|cannot read dir;Is a directory|--round 6 dir out.bin"
  "1|cannot read missing.toml;No such file or directory|--maps missing.toml a.bin out.bin"
  "1|cannot write nowhere/out.bin;No such file or directory|--round 6 a.bin nowhere/out.bin"
  "1|cannot write dir;Is a directory|--round 6 a.bin dir"
  "1|cannot write nowhere/board.toml;No such file or directory|--round 6 --save-maps nowhere/board.toml a.bin out.bin"
  "1|cannot write /dev/full;No space left on device|--round 6 a.bin /dev/full"
  "2|nul.toml:2:|--maps nul.toml a.bin out.bin"
  "2|control.toml:1:;control characters|--maps control.toml a.bin out.bin"
  "2|--maps needs a file name|--maps  a.bin out.bin"
  "2|--save-maps needs a file name|--round 6 --save-maps  a.bin out.bin"
  "2|the --save-maps file new.bin is the target file new.bin|--round 6 --save-maps new.bin a.bin new.bin"
  "2|the --save-maps file ./new.bin is the target file new.bin|--round 6 --save-maps ./new.bin a.bin new.bin"
  "2|the target file board.toml is the --maps file board.toml|--maps board.toml a.bin board.toml"
  "2|the --save-maps file hard-to-a is the source file a.bin|--round 6 --save-maps hard-to-a a.bin out.bin"
  "2|the --save-maps file dangling is the target file new.bin|--round 6 --save-maps dangling a.bin new.bin"
  "2|standard output can serve one role only;target file;--save-maps file|--round 6 --save-maps - a.bin -"
  "2|standard input can serve one role only;source file;--maps file|--maps - - out.bin"
  "1|cannot write loop41;Too many levels of symbolic links|--round 6 a.bin loop41"
)
# status | words | arguments of zelkor solve
solve_cases=(
  "2|the --save-maps file a.bin is the SCRAMBLED image a.bin|--save-maps a.bin a.bin b.bin"
  "2|the --save-maps file b.bin is the REFERENCE image b.bin|--save-maps b.bin a.bin b.bin"
  "2|the REFERENCE image hard-to-a is the SCRAMBLED image a.bin|a.bin hard-to-a"
  "2|--save-maps needs a file name|--save-maps  a.bin b.bin"
  "2|2^n bytes;/dev/zero has more;not read to its end|--known 0=00 /dev/zero"
  "2|unexpected argument \"c.bin\"|a.bin b.bin c.bin"
  "2|--byte-order big needs --data-lines 16|--byte-order big a.bin b.bin"
  "2|unknown option --frob;see zelkor solve --help|--frob a.bin b.bin"
  "2|REFERENCE or --known bytes;--blind|"
  "2|the --save-maps file a.bin is the SCRAMBLED image a.bin|--blind --save-maps a.bin a.bin"
  "2|b.bin exists; give -f to replace it|--blind --save-maps b.bin a.bin"
  "2|--byte-sum is given more than once|--blind --byte-sum 00 --byte-sum 01 a.bin"
  "2|--blind needs an image of 2^n bytes;/dev/zero has more|--blind /dev/zero"
  "2|--blind needs an image of 2^n bytes;odd.hex has 2049 bytes|--blind odd.hex"
)
# command | status | words | arguments of the other commands
other_cases=(
  "convert|2|--data-map takes one LIST;join them with commas;or quote them|--data-map 7 6 5 4 3 2 1 0 a.bin out.bin"
  "convert|2|--data-xor 0x100;the highest key is 0xFF|--data-xor 0x100 a.bin out.bin"
  "convert|2|xor8.toml:1: data-xor 0x100;the highest key is 0xFF|--maps xor8.toml a.bin out.bin"
  "convert|2|a.bin (2048 bytes) padded to --pad-to has an odd length (2049 bytes)|--data-lines 16 --pad-to 2049 a.bin out.bin"
  "convert|2|--mirror repeats odd.bin (2049 bytes)|--pad-to 1G --mirror odd.bin out.bin"
  "convert|2|o exists; give -f to replace it|--round 6 a.bin o"
  "convert|2|b.bin exists; give -f to replace it|--round 6 --save-maps b.bin a.bin out.bin"
  "split|2|b.bin exists; give -f to replace it|--interleave 1 even.bin b.bin a.bin"
  "split|2|--interleave must be a number of bytes from 1 to 1048576|--interleave 0 a.bin x.bin y.bin"
  "join|2|standard input is named twice as a SOURCE;cannot be read twice|- - out.bin"
  "join|2|the TARGET hard-to-a is the SOURCE 1 a.bin|a.bin a.bin hard-to-a"
  "check|2|check has no -q|-q a.bin"
  "check|2|empty.bin is empty|empty.bin"
  "check|2|o exists; give -f to replace it|--merge o a.bin b.bin odd.bin"
)
printf 'data-xor = 0x100\n' >xor8.toml
"$E2E_BINARY" convert -q --to ihex odd.bin odd.hex || fail "odd.hex could not be written"

ln -s new.bin dangling
cp a.bin b.bin
# A chain of 41 links, one more than the kernel follows; 40 are fine.
ln -s real-end loop1
for k in $(seq 2 41); do ln -s "loop$((k - 1))" "loop$k"; done

# check_case COMMAND "STATUS|WORDS|ARGUMENTS": the status, one line from the
# command holding each word, and the directory unchanged.
check_case() {
  local command=$1 want words args err got word
  IFS='|' read -r want words args <<<"$2"
  # An empty argument is written as two blanks in a row.
  local -a argv=()
  IFS=' ' read -r -a argv <<<"${args//  / @EMPTY@ }"
  for k in "${!argv[@]}"; do [ "${argv[$k]}" = @EMPTY@ ] && argv[k]=; done
  err=$("$E2E_BINARY" "$command" "${argv[@]}" 2>&1 </dev/null >/dev/null)
  got=$?
  [ "$got" = "$want" ] || fail "$command $args: status $got, expected $want ($err)"
  [ "$(wc -l <<<"$err")" = 1 ] || fail "$command $args: more than one line: $err"
  [[ $err == "zelkor $command: "* ]] || fail "$command $args: the line does not say who speaks: $err"
  IFS=';' read -r -a needed <<<"$words"
  for word in "${needed[@]}"; do
    grep -qF -- "$word" <<<"$err" || fail "$command $args: \"$word\" missing from: $err"
  done
  [ "$(snapshot)" = "$before" ] || fail "$command $args changed the directory"
}

step "the error table (${#cases[@]} cases, ${#solve_cases[@]} of solve)"
before=$(snapshot)
for case in "${cases[@]}"; do check_case convert "$case"; done
for case in "${solve_cases[@]}"; do check_case solve "$case"; done
for case in "${other_cases[@]}"; do check_case "${case%%|*}" "${case#*|}"; done

step "a file named twice to join is read twice: a mirror"
"$E2E_BINARY" join -q a.bin a.bin twice.bin || fail "join a.bin a.bin failed"
cat a.bin a.bin | cmp -s - twice.bin || fail "join a.bin a.bin is not the image twice"
rm -f twice.bin

step "standard input read as the settings file is refused before it is read"
printf 'keep' >keep.bin
before=$(snapshot)
err=$(cat board.toml | "$E2E_BINARY" convert --maps - - keep.bin 2>&1)
[ $? = 2 ] || fail "--maps - with SOURCE -: not status 2 ($err)"
[ "$(cat keep.bin)" = keep ] || fail "--maps - with SOURCE -: keep.bin changed"
err=$("$E2E_BINARY" convert --round 6 - a.bin <a.bin 2>&1)
[ $? = 2 ] && grep -qF "the target file a.bin is the source file standard input" <<<"$err" ||
  fail "a target that standard input is open on: $err"
err=$(cat a.bin | "$E2E_BINARY" solve - /dev/stdin 2>&1)
[ $? = 2 ] && grep -qF "the REFERENCE image /dev/stdin is the SCRAMBLED image standard input" <<<"$err" ||
  fail "solve - /dev/stdin: $err"
[ "$(snapshot)" = "$before" ] || fail "a refused run changed the directory"

step "every help line fits 80 columns"
for command in "" convert split join solve "solve --blind" check identify view; do
  # shellcheck disable=SC2086
  long=$("$E2E_BINARY" $command --help | awk 'length > 80')
  [ -z "$long" ] || fail "zelkor $command --help has lines past 80 columns: $long"
done

step "help, version, results and summaries that cannot be written are status 1"
for args in "--help" "--version" "convert --help" "solve --help" "solve a.bin b.bin" "convert -q a.bin -" "check a.bin"; do
  # shellcheck disable=SC2086
  err=$("$E2E_BINARY" $args 2>&1 >/dev/full)
  got=$?
  [ "$got" = 1 ] || fail "zelkor $args >/dev/full: status $got ($err)"
  grep -qF "cannot write standard output: No space left on device" <<<"$err" || fail "zelkor $args >/dev/full: $err"
  [ "$(grep -c 'cannot write standard output' <<<"$err")" = 1 ] || fail "zelkor $args >/dev/full said it twice: $err"
done
"$E2E_BINARY" convert --round 6 a.bin /dev/null 2>/dev/full
[ $? = 1 ] || fail "a summary that cannot be written: not status 1"
"$E2E_BINARY" solve --save-maps /dev/full --known 0=00 a.bin >/dev/null 2>&1
[ $? = 1 ] || fail "a settings file that cannot be written: not status 1"

step "errors found only at the end of standard input leave the target alone"
for args in "--round 4" "--data-lines 16" "--address-map $id11"; do
  # shellcheck disable=SC2086
  err=$(cat odd.bin | "$E2E_BINARY" convert -f $args - o 2>&1)
  [ $? = 2 ] || fail "convert $args from a pipe of 2049 bytes: not status 2 ($err)"
  grep -qF "standard input" <<<"$err" || fail "convert $args: the message does not name standard input: $err"
  [ "$(snapshot)" = "$before" ] || fail "convert $args from a pipe changed the directory"
done

step "an unknown command"
err=$("$E2E_BINARY" frobnicate 2>&1)
[ $? = 2 ] || fail "zelkor frobnicate: not status 2"
for name in convert split join solve check identify view; do
  grep -qE "the commands are .*\b$name\b" <<<"$err" || fail "zelkor frobnicate does not name $name: $err"
done
err=$("$E2E_BINARY" --frob 2>&1)
[ $? = 2 ] || fail "zelkor --frob: not status 2"
grep -qF 'unknown option "--frob"' <<<"$err" || fail "zelkor --frob: $err"

step "permission bits of a replaced file are kept; a new file gets the umask's"
chmod 640 o
"$E2E_BINARY" convert -q -f --round 6 a.bin o || fail "replacing o failed"
[ "$(stat -c %a o)" = 640 ] || fail "o lost its mode: $(stat -c %a o)"
cmp -s o a.bin && fail "o was not converted"
(umask 027 && "$E2E_BINARY" convert -q -f --round 6 a.bin new.bin) || fail "writing new.bin failed"
[ "$(stat -c %a new.bin)" = 640 ] || fail "new.bin has mode $(stat -c %a new.bin) under umask 027"
cmp -s o new.bin || fail "the two 6-bit roundings differ"

step "a link is followed: the file it names is replaced, the link stays"
mkdir real
printf 'x' >real/t.bin
ln -s real/t.bin via-link
"$E2E_BINARY" convert -q -f --round 6 a.bin via-link || fail "writing through a link failed"
[ -L via-link ] || fail "the link was replaced by a file"
cmp -s real/t.bin new.bin || fail "the file behind the link does not hold the result"
ls -A real | grep -q zelkor && fail "a temporary file was left beside real/t.bin"

step "devices and FIFOs are written directly"
"$E2E_BINARY" convert -q -f --round 6 a.bin /dev/null || fail "writing /dev/null failed"
mkfifo pipe
cat pipe >from-pipe &
reader=$!
"$E2E_BINARY" convert -q -f --round 6 a.bin pipe || fail "writing a FIFO failed"
wait "$reader"
cmp -s from-pipe new.bin || fail "the FIFO did not carry the result"

step "a read-only target is not replaced (as root it is, as cp does)"
# The user must reach the source and the target's directory, or the refusal
# would come from somewhere else.
open_dir=$(mktemp -d /tmp/zelkor-ro.XXXXXX)
chmod 755 "$open_dir"
cp a.bin "$open_dir/a.bin" && chmod 644 "$open_dir/a.bin"
mkdir "$open_dir/locked" && printf 'keep' >"$open_dir/locked/ro.bin"
chmod 444 "$open_dir/locked/ro.bin" && chmod 777 "$open_dir/locked"
if [ "$(id -u)" = 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); else as_user=(); fi
err=$("${as_user[@]}" "$E2E_BINARY" convert -f --round 6 "$open_dir/a.bin" "$open_dir/locked/ro.bin" 2>&1)
[ $? = 1 ] || fail "a read-only target: not status 1 ($err)"
grep -qF "locked/ro.bin" <<<"$err" || fail "a read-only target: the message does not name it: $err"
grep -qF "Permission denied" <<<"$err" || fail "a read-only target: $err"
[ "$(cat "$open_dir/locked/ro.bin")" = keep ] || fail "the read-only target changed"
[ "$(find "$open_dir/locked" -mindepth 1 | wc -l)" = 1 ] || fail "a refused run left a file beside the target"
if [ "$(id -u)" = 0 ]; then
  "$E2E_BINARY" convert -q -f --round 6 "$open_dir/a.bin" "$open_dir/locked/ro.bin" || fail "root could not replace a read-only target"
  printf keep | cmp -s - "$open_dir/locked/ro.bin" && fail "root's run left the read-only target as it was"
  [ "$(stat -c %a "$open_dir/locked/ro.bin")" = 444 ] || fail "the replaced read-only target lost its mode"
fi
rm -rf "$open_dir"

step "a terminal is neither read nor written as an image"
real_binary=$E2E_BINARY
for args in "convert --round 6 - out.bin|standard input is a terminal" "convert --round 6 a.bin -|standard output is a terminal" \
  "solve --known 0=00 -|standard input is a terminal" "solve a.bin -|standard input is a terminal"; do
  printf '#!/bin/sh\nexec "%s" %s\n' "$real_binary" "${args%%|*}" >"$E2E_TMP/convert-on-terminal"
  chmod +x "$E2E_TMP/convert-on-terminal"
  E2E_BINARY=$E2E_TMP/convert-on-terminal
  start_app --dir "$work"
  assert_exit_status 2
  wait_for_text "${args#*|}"
  E2E_BINARY=$real_binary
done
[ -e out.bin ] && fail "a refused run wrote out.bin"

step "every terminating signal leaves the target as it was and no file behind"
for sig in INT TERM HUP QUIT USR1 USR2 ALRM VTALRM PROF XCPU; do
  rm -f slow
  mkfifo slow
  printf 'old' >victim.bin
  # The source is a FIFO held open: the run waits for more after the first block.
  (exec 3>slow; head -c 300000 a.bin a.bin a.bin a.bin a.bin a.bin a.bin a.bin >&3 2>/dev/null;
   head -c 300000 /dev/zero >&3; exec sleep 20) &
  feeder=$!
  # A background job starts with SIGINT and SIGQUIT ignored, which the program respects.
  env --default-signal=INT,QUIT "$E2E_BINARY" convert -q -f --round 6 slow victim.bin &
  pid=$!
  wait_until "a temporary file beside victim.bin" -- bash -c 'ls -A | grep -q "^\.victim\.bin\.zelkor-"'
  kill -s "$sig" "$pid"
  { wait "$pid"; } 2>/dev/null
  status=$?
  kill "$feeder" 2>/dev/null
  wait "$feeder" 2>/dev/null
  want=$((128 + $(kill -l "$sig")))
  [ "$status" = "$want" ] || fail "after SIG$sig the status is $status, expected $want"
  [ "$(cat victim.bin)" = old ] || fail "SIG$sig: the target changed"
  ls -A | grep -q zelkor && fail "SIG$sig left a temporary file: $(ls -A | grep zelkor)"
done

step "a signal while split, join or check --merge wait on a silent FIFO leaves every old target"
for run in "split -f -q slow t1.bin t2.bin" "join -f -q a.bin slow t1.bin" \
  "check -f --merge t1.bin --picture t2.bin a.bin slow b.bin"; do
  rm -f slow fed
  mkfifo slow
  printf 'old1' >t1.bin
  printf 'old2' >t2.bin
  # The feeder's open returns once the command opened the FIFO, its signals long handled.
  (exec 3>slow; head -c 1000 a.bin >&3; : >fed; exec sleep 20) &
  feeder=$!
  # shellcheck disable=SC2086
  env --default-signal=INT,QUIT "$E2E_BINARY" $run &
  pid=$!
  wait_until "the FIFO fed" -- test -e fed
  kill -s TERM "$pid"
  { wait "$pid"; } 2>/dev/null
  status=$?
  kill "$feeder" 2>/dev/null
  wait "$feeder" 2>/dev/null
  [ "$status" = 143 ] || fail "$run: after SIGTERM the status is $status"
  [ "$(cat t1.bin)" = old1 ] && [ "$(cat t2.bin)" = old2 ] || fail "$run: a target changed"
  ls -A | grep -q zelkor && fail "$run left a temporary file: $(ls -A | grep zelkor)"
done
rm -f slow fed t1.bin t2.bin

step "the file size limit and a closed pipe make the write fail, with status 1"
random_image big.bin 2097152 4
printf 'old' >victim.bin
err=$(ulimit -f 1024; "$E2E_BINARY" convert -q -f --round 6 big.bin victim.bin 2>&1)
[ $? = 1 ] || fail "over the file size limit: not status 1 ($err)"
grep -qF "cannot write victim.bin: File too large" <<<"$err" || fail "over the file size limit: $err"
[ "$(cat victim.bin)" = old ] || fail "over the file size limit: the target changed"
ls -A | grep -q zelkor && fail "the file size limit left a temporary file: $(ls -A | grep zelkor)"
"$E2E_BINARY" convert -q -f --round 6 big.bin - 2>pipe-err.txt | head -c 1 >/dev/null
status=${PIPESTATUS[0]}
[ "$status" = 1 ] || fail "into a closed pipe: status $status ($(cat pipe-err.txt))"
grep -qF "cannot write standard output: Broken pipe" pipe-err.txt || fail "into a closed pipe: $(cat pipe-err.txt)"
rm -f pipe-err.txt

step "a temporary file of a writer that is gone is removed by the next run, one of a live writer kept"
gone=$(sh -c 'echo $$')
stale=.victim.bin.zelkor-$gone-Ab12Cd
live=.victim.bin.zelkor-$$-Zz9Yy8
printf 'half' >"$stale"
printf 'half' >"$live"
err=$("$E2E_BINARY" convert -q -f --round 6 a.bin victim.bin 2>&1)
[ $? = 0 ] || fail "the run after a killed one failed: $err"
[ -e "$stale" ] && fail "the stale $stale was kept"
[ -e "$live" ] || fail "the temporary file of a running process was removed"
grep -qF "zelkor convert: removed $stale, left by an earlier run that did not finish" <<<"$err" ||
  fail "the removal was not reported: $err"
rm -f "$live"

step "names are shown with their control characters escaped"
odd=$'red\e[31m.bin'
err=$("$E2E_BINARY" convert --round 6 a.bin "$odd" 2>&1)
[ $? = 0 ] || fail "writing $odd failed: $err"
grep -qF 'target  red\x1b[31m.bin:' <<<"$err" || fail "the summary does not escape the name: $err"
[[ $err == *$'\e'* ]] && fail "the summary holds a raw ESC: $err"
err=$("$E2E_BINARY" convert --round 6 "missing"$'\e'"[2J" out.bin 2>&1)
grep -qF 'cannot read missing\x1b[2J' <<<"$err" || fail "the message does not escape the name: $err"
rm -f "$odd"

step "forty links are followed, as the kernel follows them"
"$E2E_BINARY" convert -q -f --round 6 a.bin loop40 || fail "writing through 40 links failed"
[ -L loop40 ] && [ -L loop1 ] || fail "a link of the chain was replaced"
cmp -s real-end new.bin || fail "the end of the chain does not hold the result"

step "links and owners in directories shared with another user"
if [ "$(id -u)" != 0 ]; then
  echo "$E2E_NAME: skipped: a second user can only be made by root"
  exit 0
fi
user=zelkor$$
for attempt in 1 2 3 4 5; do
  # Another test may hold the lock on /etc/passwd for a moment.
  useradd -M -U -s /usr/sbin/nologin "$user" 2>/dev/null && break
  sleep 1
done
id "$user" >/dev/null 2>&1 || fail "useradd $user failed"
shared=$(mktemp -d /tmp/zelkor-shared.XXXXXX)
trap 'rm -rf "$shared"; userdel "$user" >/dev/null 2>&1; e2e_cleanup' EXIT
chmod 755 "$shared"
uid=$(id -u "$user")
gid=$(id -g "$user")
as_other=(setpriv --reuid="$uid" --regid="$gid" --init-groups)
cp a.bin "$shared/a.bin"
chmod 644 "$shared/a.bin"
mkdir -m 1777 "$shared/sticky"
printf 'secret' >"$shared/secret"
chmod 600 "$shared/secret"

"${as_other[@]}" ln -s ../secret "$shared/sticky/planted" || fail "the other user cannot make a link"
err=$("$E2E_BINARY" convert -f --round 6 "$shared/a.bin" "$shared/sticky/planted" 2>&1)
[ $? = 1 ] || fail "another user's link in a sticky directory: not status 1 ($err)"
grep -qF "sticky world-writable directory" <<<"$err" || fail "another user's link: $err"
[ "$(cat "$shared/secret")" = secret ] || fail "root replaced a file through another user's link"
[ -L "$shared/sticky/planted" ] || fail "the planted link was replaced"
{ ls -A "$shared"; ls -A "$shared/sticky"; } | grep -q '\.zelkor-' && fail "a refused link left a temporary file"

chown "$user" "$shared/sticky"
"$E2E_BINARY" convert -q -f --round 6 "$shared/a.bin" "$shared/sticky/planted" ||
  fail "the link of the directory's owner was not followed"
cmp -s "$shared/secret" new.bin || fail "the file behind the owner's link does not hold the result"
chown root "$shared/sticky"
printf 'secret' >"$shared/secret"
ln -s ../secret "$shared/sticky/mine"
"$E2E_BINARY" convert -q -f --round 6 "$shared/a.bin" "$shared/sticky/mine" || fail "root's own link was not followed"
cmp -s "$shared/secret" new.bin || fail "the file behind root's own link does not hold the result"

step "the owner and group of a replaced file are kept, or the change is named"
printf 'theirs' >"$shared/theirs.bin"
chown "$user:$user" "$shared/theirs.bin"
chmod 664 "$shared/theirs.bin"
err=$("$E2E_BINARY" convert -q -f --round 6 "$shared/a.bin" "$shared/theirs.bin" 2>&1) || fail "replacing theirs.bin: $err"
[ -z "$err" ] || fail "keeping the owner said: $err"
[ "$(stat -c '%U:%G %a' "$shared/theirs.bin")" = "$user:$user 664" ] ||
  fail "theirs.bin is now $(stat -c '%U:%G %a' "$shared/theirs.bin")"
cmp -s "$shared/theirs.bin" new.bin || fail "theirs.bin was not converted"

mkdir -m 2775 "$shared/group"
chgrp "$gid" "$shared/group"
printf 'ours' >"$shared/group/ours.bin"
chgrp "$gid" "$shared/group/ours.bin"
chmod 664 "$shared/group/ours.bin"
err=$("${as_other[@]}" "$E2E_BINARY" convert -q -f --round 6 "$shared/a.bin" "$shared/group/ours.bin" 2>&1) ||
  fail "the group's member could not replace ours.bin: $err"
grep -qF "warning: $shared/group/ours.bin changes owner 0 to $uid" <<<"$err" || fail "the owner's change was not named: $err"
grep -qE "changes (.*, )?group" <<<"$err" && fail "the group was not kept: $err"
[ "$(stat -c '%u:%g' "$shared/group/ours.bin")" = "$uid:$gid" ] ||
  fail "ours.bin is now $(stat -c '%u:%g' "$shared/group/ours.bin")"

step "in a sticky directory a file the rename may not replace is refused before converting"
printf 'roots' >"$shared/sticky/roots.bin"
chmod 666 "$shared/sticky/roots.bin"
err=$("${as_other[@]}" "$E2E_BINARY" convert -f --round 6 "$shared/a.bin" "$shared/sticky/roots.bin" 2>&1)
[ $? = 1 ] || fail "another user's file in a sticky directory: not status 1 ($err)"
grep -qF "cannot replace $shared/sticky/roots.bin: the directory is sticky" <<<"$err" || fail "sticky refusal: $err"
[ "$(cat "$shared/sticky/roots.bin")" = roots ] || fail "the refused target changed"
ls -A "$shared/sticky" | grep -q '\.zelkor-' && fail "the refused run left a temporary file"
exit 0
