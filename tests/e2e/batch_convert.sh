#!/usr/bin/env bash
# zelkor convert against an independent computation of the expected bytes:
# every stage combination for n = 1, 11, 16 and 20, 8 and 16 data lines in
# both byte orders, with the summary's sizes and checksums; the same maps
# with --inverse give the source back; --save-maps then --maps gives the same
# output; standard input and output through pipes.
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

work=$(make_workdir)
step "stage combinations, inverse runs, settings files and pipes"
python3 - "$E2E_BINARY" "$work" <<'EOF' || fail "the batch conversion table"
import array, hashlib, os, random, subprocess, sys, zlib

binary, work = sys.argv[1], sys.argv[2]
os.chdir(work)
rng = random.Random(20261223)
failures = []

def fail(what):
    failures.append(what)
    print("  FAIL:", what, file=sys.stderr)

def run(args, stdin=None, input_bytes=None):
    # The table writes its targets again and again: -f replaces them.
    return subprocess.run([binary, "convert", "-f", *args], stdin=stdin, input=input_bytes,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)

# --- The definitions, one bit at a time ----------------------------------

def mapped(value, m):
    # Output bit w-1-k is input bit m[k].
    w = len(m)
    return sum(((value >> m[k]) & 1) << (w - 1 - k) for k in range(w))

def word_table(m):
    if len(m) == 8:
        return [mapped(b, m) for b in range(256)]
    low = [mapped(b, m) for b in range(256)]
    high = [mapped(b << 8, m) for b in range(256)]
    return [low[v & 255] | high[v >> 8] for v in range(65536)]

def source_addresses(m):
    # p(j): bit n-1-k of p(j) is bit m[k] of j. Checked on a sample against
    # the definition, then put together from the single lines.
    n = len(m)
    single = [mapped(1 << i, m) for i in range(n)]
    table = [0]
    for s in single:
        table += [x | s for x in table]
    for j in rng.sample(range(1 << n), min(50, 1 << n)):
        assert table[j] == mapped(j, m)
    return table

def round4(b):
    return min(15, (b >> 4) + ((b >> 3) & 1))

def round6(b):
    return 4 * min(63, (b >> 2) + ((b >> 1) & 1))

def words_of(data, lines, big):
    if lines == 8:
        return list(data)
    a = array.array("H", data)
    if (sys.byteorder == "big") != big:
        a.byteswap()
    return list(a)

def bytes_of(words, lines, big):
    if lines == 8:
        return bytes(words)
    a = array.array("H", words)
    if (sys.byteorder == "big") != big:
        a.byteswap()
    return a.tobytes()

def expected(source, rounding, lines, big, dmap, amap):
    data = source
    if rounding == 4:
        data = bytes(round4(data[i]) * 16 + round4(data[i + 1]) for i in range(0, len(data), 2))
    elif rounding == 6:
        data = bytes(round6(b) for b in data)
    words = words_of(data, lines, big)
    if dmap:
        t = word_table(dmap)
        words = [t[w] for w in words]
    if amap:
        p = source_addresses(amap)
        words = [words[p[j]] for j in range(len(words))]
    return bytes_of(words, lines, big)

def permutation(n):
    m = list(range(n))
    rng.shuffle(m)
    return m

def as_list(m):
    return ",".join(map(str, m))

def summary_ok(err, name, data):
    line = "%s: %d %s, CRC32 %08x, SHA-1 %s" % (name, len(data), "byte" if len(data) == 1 else "bytes",
                                              zlib.crc32(data), hashlib.sha1(data).hexdigest())
    return line in err

# --- The table ----------------------------------------------------------

cases = []
for n in (1, 11, 16, 20):
    for rounding in (0, 4, 6):
        for data in (False, True):
            for address in (False, True):
                if rounding == 4 and address:
                    continue
                cases.append((8, False, n, rounding, data, address))
    for big in (False, True):
        for data in (False, True):
            for address in (False, True):
                cases.append((16, big, n, 0, data, address))

runs = 0
for number, (lines, big, n, rounding, data, address) in enumerate(cases):
    size = (1 << n) * (lines // 8)
    source = bytes(rng.getrandbits(8) for _ in range(size))
    with open("src.bin", "wb") as f:
        f.write(source)
    dmap = permutation(lines) if data else None
    amap = permutation(n) if address else None
    # The line orders that matter most for the tiles, now and then.
    if address and number % 5 == 0:
        amap = list(range(n))           # every line reversed
    args = []
    if rounding:
        args += ["--round", str(rounding)]
    if lines == 16:
        args += ["--data-lines", "16", "--byte-order", "big" if big else "little"]
    if dmap:
        args += ["--data-map", as_list(dmap)]
    if amap:
        args += ["--address-map", as_list(amap)]
    what = "%d lines%s n=%d round=%d data=%s address=%s" % (
        lines, " big" if big else "", n, rounding, as_list(dmap) if dmap else "-", as_list(amap) if amap else "-")
    want = expected(source, rounding, lines, big, dmap, amap)

    result = run(args + ["src.bin", "out.bin"])
    runs += 1
    got = open("out.bin", "rb").read() if os.path.exists("out.bin") else None
    err = result.stderr.decode("utf-8", "replace")
    if result.returncode != 0 or got != want:
        fail("%s: status %d, %s; %s" % (what, result.returncode,
             "output differs" if got != want else "output right", err.strip()))
        continue
    if not (summary_ok(err, "src.bin", source) and summary_ok(err, "out.bin", want)):
        fail("%s: summary lacks the sizes and checksums: %s" % (what, err))

    # Undo with the same maps.
    if not rounding and (dmap or amap):
        back = run(["--inverse", "-q"] + args + ["out.bin", "back.bin"])
        runs += 1
        if back.returncode != 0 or open("back.bin", "rb").read() != source:
            fail("%s: --inverse does not give the source back (%s)" % (what, back.stderr.decode()))

    # The settings of the run through a file, for the middle sizes.
    if n == 11:
        saved = run(["-q", "--save-maps", "board.toml"] + args + ["src.bin", "first.bin"])
        again = run(["-q", "--maps", "board.toml", "src.bin", "second.bin"])
        runs += 2
        if saved.returncode != 0 or again.returncode != 0 or \
                open("first.bin", "rb").read() != want or open("second.bin", "rb").read() != want:
            fail("%s: --save-maps then --maps (%s%s)" % (what, saved.stderr.decode(), again.stderr.decode()))

    # Standard input and output through pipes.
    if n == 16:
        piped = run(["-q"] + args + ["-", "-"], input_bytes=source)
        runs += 1
        if piped.returncode != 0 or piped.stdout != want or piped.stderr:
            fail("%s: through pipes: status %d, %d bytes, %s" % (what, piped.returncode, len(piped.stdout),
                                                               piped.stderr.decode()))

    for name in ("out.bin", "back.bin", "first.bin", "second.bin"):
        if os.path.exists(name):
            os.remove(name)

left = sorted(set(os.listdir(".")) - {"src.bin", "board.toml"})
if left:
    fail("files left behind: %s" % left)
print("  %d cases, %d runs of the binary" % (len(cases), runs))
sys.exit(1 if failures else 0)
EOF

step "the summary names standard streams and the stages; --quiet says nothing"
random_image "$work/a.bin" 2048 5
err=$("$E2E_BINARY" convert --round 6 --data-map 6,5,4,3,2,1,0,7 --address-map 0,9,8,7,6,5,4,3,2,1,10 \
  - - <"$work/a.bin" 2>&1 >/dev/null) || fail "the run failed: $err"
for words in "source  standard input: 2048 bytes" "target  standard output: 2048 bytes" \
  "stages  rounding 6-bit, then data lines 6,5,4,3,2,1,0,7, then address lines 0,9,8,7,6,5,4,3,2,1,10"; do
  grep -qF -- "$words" <<<"$err" || fail "summary lacks \"$words\": $err"
done
err=$("$E2E_BINARY" convert -q --data-map 0,1,2,3,4,5,6,7 "$work/a.bin" "$work/b.bin" 2>&1) || fail "quiet run failed"
[ -z "$err" ] || fail "--quiet still wrote: $err"
err=$("$E2E_BINARY" convert -f --inverse --data-map 0,1,2,3,4,5,6,7 --address-map 0,1,2,3,4,5,6,7,8,9,10 \
  "$work/a.bin" "$work/b.bin" 2>&1) || fail "inverse run failed"
grep -qF "stages  inverse of address lines 0,1,2,3,4,5,6,7,8,9,10, then inverse of data lines 0,1,2,3,4,5,6,7" \
  <<<"$err" || fail "summary of an inverse run: $err"

step "options on the command line win over the settings file"
printf '# the board\nround = 6\ndata = [0, 1, 2, 3, 4, 5, 6, 7]\n' >"$work/board.toml"
"$E2E_BINARY" convert -q --maps "$work/board.toml" --data-map 3,2,1,0,7,6,5,4 "$work/a.bin" "$work/mixed.bin" ||
  fail "the run with --maps and --data-map failed"
"$E2E_BINARY" convert -q --round 6 --data-map 3,2,1,0,7,6,5,4 "$work/a.bin" "$work/plain.bin" || fail "plain run failed"
cmp -s "$work/mixed.bin" "$work/plain.bin" || fail "--data-map did not win over the file's data"
"$E2E_BINARY" convert -q -f --maps "$work/board.toml" --round 4 "$work/a.bin" "$work/mixed.bin" || fail "--round 4 run failed"
"$E2E_BINARY" convert -q -f --round 4 --data-map 0,1,2,3,4,5,6,7 "$work/a.bin" "$work/plain.bin" || fail "plain run failed"
cmp -s "$work/mixed.bin" "$work/plain.bin" || fail "--round did not win over the file's round"

step "help and version"
out=$("$E2E_BINARY" --help) || fail "--help failed"
for words in "zelkor convert [options] SOURCE TARGET" "zelkor solve" "--address-map LIST" "--max-mismatch N" \
  "bitswap"; do
  grep -qF -- "$words" <<<"$out" || fail "--help lacks \"$words\""
done
out=$("$E2E_BINARY" -h) || fail "-h failed"
grep -qF "zelkor convert" <<<"$out" || fail "-h lacks the commands"
out=$("$E2E_BINARY" convert --help) || fail "convert --help failed"
grep -qF -- "--byte-order little|big" <<<"$out" || fail "convert --help lacks the options"
out=$("$E2E_BINARY" --version) || fail "--version failed"
[[ $out =~ ^zelkor\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed \"$out\""
exit 0
