#!/usr/bin/env bash
# zelkor split and join against slicing in Python: interleaving of 1, 2 and
# 4 bytes over 2 and 4 chips, consecutive parts, nibbles, and each join giving
# the source back; the summary's sizes and sums of every file; sizes that do
# not divide refused with status 2 and nothing written; standard output among
# the targets; a target that cannot be written leaves every target as it
# was; without the summary, the same parts, on an image of several blocks
# too. Then convert --pad-to.
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

work=$(make_workdir)
step "split and join, convert --pad-to"
python3 - "$E2E_BINARY" "$work" <<'PY' || fail "the split and join table"
import hashlib, os, random, subprocess, sys, zlib

binary, work = sys.argv[1], sys.argv[2]
os.chdir(work)
rng = random.Random(20261225)
failures = []

def fail(what):
    failures.append(what)
    print("  FAIL:", what, file=sys.stderr)

# The tables write their targets again and again: -f replaces them.
def zelkor(command, *args):
    return subprocess.run([binary, command, "-f", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)

def write(name, data):
    with open(name, "wb") as f:
        f.write(data)

def read(name):
    with open(name, "rb") as f:
        return f.read()

def summary(name, data):
    return "%s: %d %s, CRC32 %08x, SHA-1 %s, sum %04x" % (
        name, len(data), "byte" if len(data) == 1 else "bytes", zlib.crc32(data), hashlib.sha1(data).hexdigest(),
        sum(data) & 0xFFFF)

def interleave(data, k, w):
    groups = [data[i:i + w] for i in range(0, len(data), w)]
    return [b"".join(groups[p::k]) for p in range(k)]

image = bytes(rng.randrange(256) for _ in range(3 * 4096))
write("src.bin", image)

cases = []
for w in (1, 2, 4):
    for k in (2, 4):
        cases.append((["--interleave", str(w)], interleave(image, k, w)))
for k in (2, 4):
    n = len(image) // k
    cases.append(([], [image[i * n:(i + 1) * n] for i in range(k)]))
cases.append((["--nibbles"], [bytes(b >> 4 for b in image), bytes(b & 15 for b in image)]))

for options, parts in cases:
    names = ["part%d.bin" % i for i in range(len(parts))]
    r = zelkor("split", *options, "src.bin", *names)
    err = r.stderr.decode()
    if r.returncode != 0:
        fail("split %s: %s" % (options, err))
        continue
    for name, part in zip(names, parts):
        if read(name) != part:
            fail("split %s: %s differs" % (options, name))
        if "target  " + summary(name, part) not in err:
            fail("split %s: summary of %s in %r" % (options, name, err))
    if "source  " + summary("src.bin", image) not in err:
        fail("split %s: summary of the source" % options)
    # Without the summary the parts are written a block at a time.
    r = zelkor("split", "-q", *options, "src.bin", *names)
    if r.returncode != 0 or any(read(name) != part for name, part in zip(names, parts)):
        fail("split -q %s: %s" % (options, r.stderr.decode()))
    r = zelkor("join", *options, *names, "joined.bin")
    if r.returncode != 0 or read("joined.bin") != image:
        fail("join %s: %s" % (options, r.stderr.decode()))
    if "target  " + summary("joined.bin", image) not in r.stderr.decode():
        fail("join %s: summary" % options)
    for name in names:
        os.remove(name)

# Many blocks of 256 KiB a part and a short last one, without the summary.
large = rng.randbytes(5 * 1024 * 1024 + 16)
write("large.bin", large)
for options, parts in [(["--interleave", "1"], [large[p::4] for p in range(4)]),
                       (["--interleave", "4"], interleave(large, 2, 4)),
                       ([], [large[:len(large) // 2], large[len(large) // 2:]]),
                       (["--nibbles"], [large.translate(bytes(b >> 4 for b in range(256))),
                                        large.translate(bytes(b & 15 for b in range(256)))])]:
    names = ["large%d.bin" % i for i in range(len(parts))]
    r = zelkor("split", "-q", *options, "large.bin", *names)
    if r.returncode != 0 or any(read(name) != part for name, part in zip(names, parts)):
        fail("split -q %s of 5 MiB: %s" % (options, r.stderr.decode()))
    for name in names:
        os.remove(name)

r = zelkor("split", "-q", "src.bin", "a.bin", "b.bin")
if r.returncode != 0 or r.stderr:
    fail("split -q: %d %r" % (r.returncode, r.stderr))
r = zelkor("join", "-q", "a.bin", "src.bin", "cat.bin")
if r.returncode != 0 or read("cat.bin") != image[:len(image) // 2] + image:
    fail("join of sources of two sizes one after the other")

# Standard output among split's targets takes its part as it is written; the
# files are put in place around it, alone or together.
for names in (["-", "b.bin"], ["x.bin", "-", "y.bin"]):
    for name in names:
        if name != "-" and os.path.exists(name):
            os.remove(name)
    with open("out.bin", "wb") as out:
        r = subprocess.run([binary, "split", "-q", "src.bin", *names], stdout=out, stderr=subprocess.PIPE)
    n = len(image) // len(names)
    got = [read("out.bin" if name == "-" else name) for name in names]
    if r.returncode != 0 or got != [image[i * n:(i + 1) * n] for i in range(len(names))]:
        fail("split to %s: %d %r" % (names, r.returncode, r.stderr.decode()))

# Wrong usage: status 2, the reason, nothing written.
def listing():
    return sorted(os.listdir("."))
write("odd.bin", image[:4097])
for args, words in (
        (["split", "--interleave", "2", "odd.bin", "x.bin", "y.bin"], "odd.bin has 4097 bytes, which does not divide"),
        (["split", "odd.bin", "x.bin", "y.bin", "z.bin", "w.bin"], "does not divide into 4 equal parts"),
        (["split", "--interleave", "4", "src.bin", "x.bin", "y.bin", "z.bin", "w.bin", "v.bin"], "does not divide"),
        (["join", "--interleave", "1", "src.bin", "odd.bin", "x.bin"], "one size, but src.bin has 12288 bytes and odd.bin 4097"),
        (["join", "--nibbles", "odd.bin", "src.bin", "x.bin"], "one size"),
        (["split", "--nibbles", "src.bin", "x.bin", "y.bin", "z.bin"], "--nibbles needs a SOURCE, a HIGH and a LOW"),
        (["split", "src.bin", "x.bin"], "two or more TARGETs"),
        (["join", "src.bin", "x.bin"], "two or more SOURCEs"),
        (["split", "--interleave", "0", "src.bin", "x.bin", "y.bin"], "--interleave must be"),
        (["split", "--interleave", "1", "--nibbles", "src.bin", "x.bin", "y.bin"], "cannot go together"),
        (["split", "--bogus", "src.bin", "x.bin", "y.bin"], "unknown option --bogus; see zelkor split --help"),
        (["join", "--interleave", "1", "--interleave", "2", "a.bin", "b.bin", "x.bin"], "--interleave is given more than once"),
        (["split", "src.bin", "src.bin", "y.bin"], "the TARGET 1 src.bin is the SOURCE src.bin"),
        (["split", "src.bin", "y.bin", "./y.bin"], "the TARGET 2 ./y.bin is the TARGET 1 y.bin"),
        (["join", "src.bin", "odd.bin", "odd.bin"], "the TARGET odd.bin is the SOURCE 2 odd.bin")):
    before = listing()
    r = zelkor(*args)
    if r.returncode != 2 or words not in r.stderr.decode() or listing() != before:
        fail("%s: %d %r" % (" ".join(args), r.returncode, r.stderr.decode()))

# A target that cannot be written: status 1, and the others keep what they held.
write("keep.bin", b"old")
os.mkdir("locked")
os.chmod("locked", 0o555)
# As root, permission bits count only for another user.
as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
os.chmod(".", 0o777)
os.chmod("keep.bin", 0o666)
r = subprocess.run([*as_user, binary, "split", "-f", "src.bin", "keep.bin", "locked/b.bin"],
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
if r.returncode != 1 or "locked/b.bin" not in r.stderr.decode() or read("keep.bin") != b"old":
    fail("an unwritable second target: %d %r" % (r.returncode, r.stderr.decode()))
if [n for n in os.listdir(".") if n.startswith(".")] or os.listdir("locked"):
    fail("temporary files left: %s" % os.listdir("."))

# convert --pad-to with the fill byte or copies of the source, before the stages.
small = image[:1000]
write("small.bin", small)
for args, expected in ((["--pad-to", "4096"], small + b"\xff" * 3096),
                       (["--pad-to", "4K", "--fill", "00"], small + b"\x00" * 3096),
                       (["--pad-to", "3000", "--mirror"], small * 3),
                       (["--pad-to", "1000"], small)):
    r = zelkor("convert", *args, "small.bin", "padded.bin")
    if r.returncode != 0 or read("padded.bin") != expected:
        fail("convert %s: %s" % (args, r.stderr.decode()))
    elif "source  " + summary("small.bin", small) not in r.stderr.decode() or \
            "target  " + summary("padded.bin", expected) not in r.stderr.decode():
        fail("convert %s: summary %r" % (args, r.stderr.decode()))
# Padding makes a 2^n image for the address stage: a 32 KiB program in a 64 KiB chip, mirrored.
prog = bytes(rng.randrange(256) for _ in range(32768))
write("prog.bin", prog)
amap = list(range(16))  # A15 takes line 0 ... A0 takes line 15: the address bits reversed
r = zelkor("convert", "-q", "--pad-to", "64K", "--mirror", "--address-map", ",".join(map(str, amap)), "prog.bin", "chip.bin")
whole = prog * 2
rev = lambda j: int("{:016b}".format(j)[::-1], 2)
if r.returncode != 0 or read("chip.bin") != bytes(whole[rev(j)] for j in range(65536)):
    fail("--pad-to 64K --mirror with an address map: %s" % r.stderr.decode())
for args, words in ((["--pad-to", "999"], "small.bin has 1000 bytes, more than --pad-to 999 bytes"),
                    (["--pad-to", "2500", "--mirror"], "must be a multiple of its size"),
                    (["--mirror"], "give --pad-to too"),
                    (["--pad-to", "12Q"], "--pad-to must be a size")):
    before = listing()
    r = zelkor("convert", *args, "small.bin", "new.bin")
    if r.returncode != 2 or words not in r.stderr.decode() or listing() != before:
        fail("convert %s: %d %r" % (args, r.returncode, r.stderr.decode()))

if failures:
    sys.exit(1)
PY

step "help"
out=$("$E2E_BINARY" --help) || fail "--help failed"
for words in "zelkor split [options] SOURCE TARGET..." "zelkor join [options] SOURCE... TARGET" \
  "--interleave W" "--from binary|ihex|srec" "--pad-to SIZE"; do
  grep -qF -- "$words" <<<"$out" || fail "--help lacks \"$words\""
done
out=$("$E2E_BINARY" split --help) || fail "split --help failed"
grep -qF "zelkor split --interleave 1 game.bin even.bin odd.bin" <<<"$out" || fail "split --help lacks its example"
out=$("$E2E_BINARY" join --help) || fail "join --help failed"
grep -qF "zelkor join --nibbles high.bin low.bin colour.bin" <<<"$out" || fail "join --help lacks its example"
exit 0
