#!/usr/bin/env bash
# zelkor check through the real binary: the help, a dump piped in, the merge
# of three reads replaced whole, and wrong usage leaving nothing behind.
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

data=$(cd "$(dirname "$0")/../data" && pwd) || fail "no tests/data"
work=$(make_workdir)
cd "$work" || fail "no work directory"
random_image a.bin 4096 1
cp a.bin b.bin
cp a.bin c.bin
printf '\x00' | dd of=b.bin bs=1 seek=100 conv=notrunc status=none
printf '\xff' | dd of=c.bin bs=1 seek=200 conv=notrunc status=none

step "help"
out=$("$E2E_BINARY" --help) || fail "--help failed"
grep -qF -- "zelkor check [options] DUMP..." <<<"$out" || fail "--help lacks check"
out=$("$E2E_BINARY" check --help) || fail "check --help failed"
for words in "--merge OUT" "--picture FILE.png" "--json" "--cpu"; do
  grep -qF -- "$words" <<<"$out" || fail "check --help lacks \"$words\""
done

step "a dump on standard input"
out=$("$E2E_BINARY" check - <a.bin) || fail "check - failed"
grep -qF "standard input: 4096 bytes, CRC32 " <<<"$out" || fail "no identity line: $out"

step "the majority of three reads"
printf 'old\n' >merged.bin
"$E2E_BINARY" check -f --merge merged.bin --picture reads.png a.bin b.bin c.bin >out.txt || fail "merge failed"
cmp -s merged.bin a.bin || fail "the merge is not the majority"
head -c 8 reads.png | od -An -tx1 | grep -q "89 50 4e 47 0d 0a 1a 0a" || fail "reads.png is no PNG"
grep -qF "merged.bin: the majority of 3 dumps" out.txt || fail "no merge line: $(cat out.txt)"

step "a count of one reads as one"
head -c 256 /dev/zero >zeros.bin
cp zeros.bin one.bin
printf '\x01' | dd of=one.bin bs=1 seek=5 conv=notrunc status=none
out=$("$E2E_BINARY" check one.bin zeros.bin) || fail "check one.bin zeros.bin failed"
grep -qF "D0 (1 one only in one.bin, 0 only in zeros.bin)" <<<"$out" || fail "the one differing bit: $out"
rm zeros.bin one.bin

step "the read that gains ones is blamed, not the good ones"
# gain.bin: D5 reads 1 in every fourth byte; a.bin and its copy agree.
python3 -c 'import sys; d = bytearray(open("a.bin", "rb").read()); d[::4] = bytes(b | 0x20 for b in d[::4]); sys.stdout.buffer.write(d)' >gain.bin
cp a.bin copy.bin
out=$("$E2E_BINARY" check a.bin copy.bin gain.bin) || fail "check of three reads failed"
first=$(head -1 <<<"$out")
case $first in
  "D5 gains ones in gain.bin: it reads 1 in "*"; the odd one out of 3 reads, the others agree") ;;
  *) fail "the first finding does not blame gain.bin: $out" ;;
esac
grep -qF "is weak in a.bin" <<<"$out" && fail "the good read is called weak: $out"
rm gain.bin copy.bin

step "which code a dump holds"
# a.bin is random: no model fits it; the project's prose is text.
out=$("$E2E_BINARY" check --cpu a.bin "$data/prose.txt") || fail "check --cpu failed"
grep -qF "a.bin: no model fits: " <<<"$out" || fail "random bytes fit a model: $out"
grep -qE "prose.txt: text \([0-9.]+ bits a byte; next [^ ]+, [0-9.]+ bits behind\)" <<<"$out" || fail "prose is not text: $out"

step "wrong usage"
before=$(dir_listing .)
"$E2E_BINARY" check --merge m.bin a.bin b.bin 2>err.txt
status=$?
[ "$status" = 2 ] || fail "--merge with two dumps gave status $status"
grep -qF "three or more" err.txt || fail "no reason: $(cat err.txt)"
"$E2E_BINARY" check a.bin missing.bin >/dev/null 2>err.txt
status=$?
[ "$status" = 1 ] || fail "a missing dump gave status $status"
rm err.txt
[ "$(dir_listing .)" = "$before" ] || fail "wrong usage left files: $(dir_listing .)"
exit 0
