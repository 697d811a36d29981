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
  "2|SOURCE and a TARGET|a.bin out.bin extra.bin"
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
  "2|--save-maps;source or the target|--round 6 --save-maps a.bin a.bin out.bin"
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
)

step "the error table (${#cases[@]} cases)"
before=$(snapshot)
for case in "${cases[@]}"; do
  IFS='|' read -r want words args <<<"$case"
  # shellcheck disable=SC2086
  err=$("$E2E_BINARY" convert $args 2>&1 </dev/null >/dev/null)
  got=$?
  [ "$got" = "$want" ] || fail "convert $args: status $got, expected $want ($err)"
  [ "$(wc -l <<<"$err")" = 1 ] || fail "convert $args: more than one line: $err"
  [[ $err == "zelkor convert: "* ]] || fail "convert $args: the line does not say who speaks: $err"
  IFS=';' read -r -a needed <<<"$words"
  for word in "${needed[@]}"; do
    grep -qF -- "$word" <<<"$err" || fail "convert $args: \"$word\" missing from: $err"
  done
  [ "$(snapshot)" = "$before" ] || fail "convert $args changed the directory"
done

step "errors found only at the end of standard input leave the target alone"
for args in "--round 4" "--data-lines 16" "--address-map $id11"; do
  # shellcheck disable=SC2086
  err=$(cat odd.bin | "$E2E_BINARY" convert $args - o 2>&1)
  [ $? = 2 ] || fail "convert $args from a pipe of 2049 bytes: not status 2 ($err)"
  grep -qF "standard input" <<<"$err" || fail "convert $args: the message does not name standard input: $err"
  [ "$(snapshot)" = "$before" ] || fail "convert $args from a pipe changed the directory"
done

step "an unknown command"
err=$("$E2E_BINARY" frobnicate 2>&1)
[ $? = 2 ] || fail "zelkor frobnicate: not status 2"
grep -qF "convert, solve, split and join" <<<"$err" || fail "zelkor frobnicate: $err"

step "permission bits of a replaced file are kept; a new file gets the umask's"
chmod 640 o
"$E2E_BINARY" convert -q --round 6 a.bin o || fail "replacing o failed"
[ "$(stat -c %a o)" = 640 ] || fail "o lost its mode: $(stat -c %a o)"
cmp -s o a.bin && fail "o was not converted"
(umask 027 && "$E2E_BINARY" convert -q --round 6 a.bin new.bin) || fail "writing new.bin failed"
[ "$(stat -c %a new.bin)" = 640 ] || fail "new.bin has mode $(stat -c %a new.bin) under umask 027"
cmp -s o new.bin || fail "the two 6-bit roundings differ"

step "a link is followed: the file it names is replaced, the link stays"
mkdir real
printf 'x' >real/t.bin
ln -s real/t.bin via-link
"$E2E_BINARY" convert -q --round 6 a.bin via-link || fail "writing through a link failed"
[ -L via-link ] || fail "the link was replaced by a file"
cmp -s real/t.bin new.bin || fail "the file behind the link does not hold the result"
ls -A real | grep -q zelkor && fail "a temporary file was left beside real/t.bin"

step "devices and FIFOs are written directly"
"$E2E_BINARY" convert -q --round 6 a.bin /dev/null || fail "writing /dev/null failed"
mkfifo pipe
cat pipe >from-pipe &
reader=$!
"$E2E_BINARY" convert -q --round 6 a.bin pipe || fail "writing a FIFO failed"
wait "$reader"
cmp -s from-pipe new.bin || fail "the FIFO did not carry the result"

step "a read-only target is not replaced"
if [ "$(id -u)" = 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); else as_user=(); fi
mkdir locked && printf 'keep' >locked/ro.bin && chmod 444 locked/ro.bin && chmod 777 locked
err=$("${as_user[@]}" "$E2E_BINARY" convert --round 6 a.bin locked/ro.bin 2>&1)
[ $? = 1 ] || fail "a read-only target: not status 1 ($err)"
grep -qF "Permission denied" <<<"$err" || fail "a read-only target: $err"
[ "$(cat locked/ro.bin)" = keep ] || fail "the read-only target changed"

step "a terminal is neither read nor written as an image"
real_binary=$E2E_BINARY
for args in "--round 6 - out.bin|standard input is a terminal" "--round 6 a.bin -|standard output is a terminal"; do
  printf '#!/bin/sh\nexec "%s" convert %s\n' "$real_binary" "${args%%|*}" >"$E2E_TMP/convert-on-terminal"
  chmod +x "$E2E_TMP/convert-on-terminal"
  E2E_BINARY=$E2E_TMP/convert-on-terminal
  start_app --dir "$work"
  assert_exit_status 2
  wait_for_text "${args#*|}"
  E2E_BINARY=$real_binary
done
[ -e out.bin ] && fail "a refused run wrote out.bin"

step "SIGINT, SIGTERM and SIGHUP leave the target as it was and no file behind"
for sig in INT TERM HUP; do
  rm -f slow
  mkfifo slow
  printf 'old' >victim.bin
  # The source is a FIFO held open: the run waits for more after the first block.
  (exec 3>slow; head -c 300000 a.bin a.bin a.bin a.bin a.bin a.bin a.bin a.bin >&3 2>/dev/null;
   head -c 300000 /dev/zero >&3; exec sleep 20) &
  feeder=$!
  # A background job starts with SIGINT ignored, which the program respects.
  env --default-signal=INT "$E2E_BINARY" convert -q --round 6 slow victim.bin &
  pid=$!
  wait_until "a temporary file beside victim.bin" -- bash -c 'ls -A | grep -q "^\.victim\.bin\.zelkor-"'
  kill -s "$sig" "$pid"
  { wait "$pid"; } 2>/dev/null
  status=$?
  kill "$feeder" 2>/dev/null
  wait "$feeder" 2>/dev/null
  case $sig in INT) want=130 ;; TERM) want=143 ;; HUP) want=129 ;; esac
  [ "$status" = "$want" ] || fail "after SIG$sig the status is $status, expected $want"
  [ "$(cat victim.bin)" = old ] || fail "SIG$sig: the target changed"
  ls -A | grep -q zelkor && fail "SIG$sig left a temporary file: $(ls -A | grep zelkor)"
done
exit 0
