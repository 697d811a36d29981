#!/usr/bin/env bash
# Intel HEX and S-records with srec_cat (Debian's srecord) as the other side:
# files zelkor writes read back by srec_cat byte for byte, and files srec_cat
# writes (line lengths, address widths, offsets, gaps, records out of order)
# read by zelkor; every bad input refused with its file and line, status 1,
# and nothing written. Also solve and split reading and writing them, and
# real firmware from a Debian package.
. "$(dirname "$0")/lib.sh"
e2e_init "$@"
command -v srec_cat >/dev/null || fail "srec_cat is missing: install the Debian package srecord (scripts/deps.sh)"

work=$(make_workdir)
step "both directions against srec_cat, gaps and fill, bad input"
python3 - "$E2E_BINARY" "$work" <<'PY' || fail "the format table"
import os, random, subprocess, sys

binary, work = sys.argv[1], sys.argv[2]
os.chdir(work)
rng = random.Random(20261224)
failures = []

def fail(what):
    failures.append(what)
    print("  FAIL:", what, file=sys.stderr)

# The tables write their targets again and again: -f replaces them.
def zelkor(command, *args):
    return subprocess.run([binary, command, "-f", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)

def srec_cat(*args):
    r = subprocess.run(["srec_cat", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.returncode, r.stderr.decode()

def write(name, data):
    with open(name, "wb") as f:
        f.write(data)

def read(name):
    with open(name, "rb") as f:
        return f.read()

def listing():
    return sorted(os.listdir("."))

SREC = {"ihex": "-intel", "srec": "-motorola"}
EXT = {"ihex": "hex", "srec": "s37"}

# zelkor writes, srec_cat reads.
for size in (1, 15, 16, 100, 70000, 262144):
    image = bytes(rng.randrange(256) for _ in range(size))
    write("img.bin", image)
    for fmt in ("ihex", "srec"):
        for offset in (0, 0x8000, 0x1FFF8, 0x1000000):
            out = "out." + EXT[fmt]
            r = zelkor("convert", "-q", "--offset", hex(offset), "img.bin", out)
            if r.returncode != 0:
                fail("zelkor writing %s of %d at %#x: %s" % (fmt, size, offset, r.stderr.decode()))
                continue
            code, err = srec_cat(out, SREC[fmt], "-offset", "-%#x" % offset, "-o", "back.bin", "-binary")
            if code != 0 or err:
                fail("srec_cat reading zelkor's %s (%d at %#x): %s" % (fmt, size, offset, err))
            elif read("back.bin") != image:
                fail("srec_cat read zelkor's %s (%d at %#x) differently" % (fmt, size, offset))
            # zelkor's own file back through zelkor, named by --from on a neutral name.
            os.replace(out, "out.dat")
            r = zelkor("convert", "-q", "--from", fmt, "out.dat", "again.bin")
            if r.returncode != 0 or read("again.bin") != image:
                fail("zelkor reading its own %s (%d at %#x): %s" % (fmt, size, offset, r.stderr.decode()))

# srec_cat writes, zelkor reads.
image = bytes(rng.randrange(256) for _ in range(100000))
write("img.bin", image)
variants = [("ihex", ["-intel"]), ("ihex", ["-intel", "-Line_Length", "20"]),
            ("ihex", ["-intel", "-Line_Length", "76"]), ("srec", ["-motorola"]),
            ("srec", ["-motorola", "-address-length", "3"]), ("srec", ["-motorola", "-address-length", "4"]),
            ("srec", ["-motorola", "-Line_Length", "30"])]
for fmt, args in variants:
    for offset in (0, 0x123, 0x20000):
        name = "theirs." + EXT[fmt]
        code, err = srec_cat("img.bin", "-binary", "-offset", hex(offset), "-o", name, *args)
        if code != 0:
            fail("srec_cat writing %s: %s" % (args, err))
            continue
        r = zelkor("convert", "-q", name, "mine.bin")
        if r.returncode != 0 or read("mine.bin") != image:
            fail("zelkor reading srec_cat's %s at %#x: %s" % (" ".join(args), offset, r.stderr.decode()))
        r = zelkor("convert", "-q", "--offset", "0", name, "mine.bin")
        if offset and (r.returncode != 0 or read("mine.bin") != b"\xff" * offset + image):
            fail("zelkor reading srec_cat's %s at %#x with --offset 0" % (" ".join(args), offset))

# Gaps: pieces of the image with holes between them, filled by --fill.
code, err = srec_cat("img.bin", "-binary", "-crop", "0", "100", "img.bin", "-binary", "-crop", "300", "1000",
                     "img.bin", "-binary", "-crop", "70000", "70001", "-o", "gaps.hex", "-intel")
def with_gaps(fill):
    expected = bytearray([fill] * 70001)
    expected[0:100] = image[0:100]
    expected[300:1000] = image[300:1000]
    expected[70000] = image[70000]
    return bytes(expected)
r = zelkor("convert", "-q", "--fill", "5A", "gaps.hex", "gaps.bin")
if code != 0 or r.returncode != 0 or read("gaps.bin") != with_gaps(0x5A):
    fail("gaps filled with 5A: %s" % r.stderr.decode())
r = zelkor("convert", "-q", "gaps.hex", "gaps.bin")
if r.returncode != 0 or read("gaps.bin") != with_gaps(0xFF):
    fail("gaps filled with the default FF")

# Records in any order: S-records carry their whole address, so the data lines are shuffled.
code, err = srec_cat("img.bin", "-binary", "-o", "ordered.srec", "-motorola")
lines = read("ordered.srec").decode().splitlines()
data = [l for l in lines if l[:2] in ("S1", "S2", "S3")]
rng.shuffle(data)
write("shuffled.srec", ("\n".join([lines[0]] + data + [lines[-1]]) + "\n").encode())
r = zelkor("convert", "-q", "shuffled.srec", "mine.bin")
if r.returncode != 0 or read("mine.bin") != image:
    fail("shuffled S-records: %s" % r.stderr.decode())

# Converting between the two text formats with a data map in between; --offset
# places both the file read and the file written.
srec_cat("img.bin", "-binary", "-offset", "0x8000", "-o", "theirs.s37", "-motorola")
r = zelkor("convert", "-q", "--data-map", "0,1,2,3,4,5,6,7", "--to", "srec", "--offset", "0x8000", "theirs.s37", "swapped.txt")
code, err = srec_cat("swapped.txt", "-motorola", "-offset", "-0x8000", "-o", "swapped.bin", "-binary")
rev = bytes(int("{:08b}".format(b)[::-1], 2) for b in image)
if r.returncode != 0 or code != 0 or read("swapped.bin") != rev:
    fail("S-records to S-records through a data map: %s %s" % (r.stderr.decode(), err))

# Bad input: status 1, the file and line named, no target and no temporary file.
good = ":10000000" + "00" * 16 + "F0"
cases = [
    ("bad checksum", [good, ":0100100042AE", ":00000001FF"], "bad.hex:2: bad checksum 0xAE"),
    ("malformed", [good, "hello", ":00000001FF"], "bad.hex:2: malformed line"),
    ("short record", [good, ":0400000001F9", ":00000001FF"], "bad.hex:2: malformed line"),
    ("unknown type", [good, "", ":0000000AF6"], "bad.hex:3: unknown record type 0x0A"),
    ("clash", [good, ":0100050001F9"], "bad.hex:2: address 0x0005 was given 0x00"),
]
for what, text, words in cases:
    for previous in (None, b"old target"):
        before = listing()
        if previous is not None:
            write("target.bin", previous)
        write("bad.hex", ("\n".join(text) + "\n").encode())
        r = zelkor("convert", "bad.hex", "target.bin")
        err = r.stderr.decode()
        if r.returncode != 1:
            fail("%s: status %d" % (what, r.returncode))
        if words not in err or not err.startswith("zelkor convert: "):
            fail("%s: message %r" % (what, err))
        if previous is None and os.path.exists("target.bin"):
            fail("%s: a target was written" % what)
        if previous is not None and read("target.bin") != previous:
            fail("%s: the old target changed" % what)
        if previous is not None:
            os.remove("target.bin")
        os.remove("bad.hex")
        if listing() != sorted(set(before) - {"bad.hex", "target.bin"}):
            fail("%s: left %s" % (what, sorted(set(listing()) - set(before))))
write("bad.s19", b"S1040000FFFC\nS104000142B8\nS4030000FC\n")
r = zelkor("convert", "bad.s19", "target.bin")
if r.returncode != 1 or "bad.s19:3: unknown record type S4" not in r.stderr.decode() or os.path.exists("target.bin"):
    fail("S4 record: %d %s" % (r.returncode, r.stderr.decode()))
for args, words in ((["--from", "hex"], "--from must be binary, ihex or srec"),
                    (["--fill", "100"], "--fill must be one byte"),
                    (["--offset", "0x100000000"], "--offset must be an address below 4 GiB"),
                    (["--to", "ihex", "--offset", "0xFFFFFFF0"], "give a lower --offset")):
    r = zelkor("convert", *args, "img.bin", "target.hex")
    if r.returncode != 2 or words not in r.stderr.decode() or os.path.exists("target.hex"):
        fail("%s: %d %s" % (args, r.returncode, r.stderr.decode()))

# Edge records, each read by zelkor and by srec_cat: "same" where both read it (zelkor's image byte
# for byte srec_cat's, and zelkor's warning if it gives one), else zelkor refuses it on its line,
# and the row says what srec_cat does with it and so why zelkor differs.
def ih(kind, address, data):
    b = [len(data), address >> 8 & 255, address & 255, kind] + list(data)
    return ":" + "".join("%02X" % x for x in b) + "%02X" % (-sum(b) & 255)

def sr(kind, width, address, data):
    b = [width + len(data) + 1] + [address >> (8 * i) & 255 for i in reversed(range(width))] + list(data)
    return "S%d" % kind + "".join("%02X" % x for x in b) + "%02X" % (~sum(b) & 255)

def same(low, warning=None):
    return ("same", low, warning)

def refused(line, words, theirs):
    # theirs: what srec_cat says when it refuses it too, None where it reads it.
    return ("refused", line, words, theirs)

END, S9 = ih(1, 0, []), sr(9, 2, 0, [])
edges = [
    ("a segment base is the segment times 16", "hex",
     [ih(0, 0, [0x41]), ih(2, 0, [0, 1]), ih(0, 0, [0x42]), END], same(0)),
    ("a segment record wraps within its segment", "hex", [ih(2, 0, [0x10, 0]), ih(0, 0xFFFF, [1, 2]), END],
     same(0x10000)),
    ("a linear record runs on past 64 KiB", "hex", [ih(4, 0, [0, 1]), ih(0, 0xFFFF, [1, 2]), END], same(0x1FFFF)),
    ("without a base record past 0xFFFF", "hex", [ih(0, 0xFFFF, [1, 2]), END], same(0xFFFF)),
    ("the last base record counts", "hex", [ih(2, 0, [0x10, 0]), ih(4, 0, [0, 2]), ih(0, 0, [1]), END], same(0x20000)),
    ("the last address", "hex", [ih(4, 0, [0xFF, 0xFF]), ih(0, 0xFFFE, [1, 2]), END], same(0xFFFFFFFE)),
    ("no end record", "hex", [ih(0, 0, [1, 2])], same(0, "edge.hex:1: warning: the file has no end record")),
    ("a DOS end of file after the end", "hex", [ih(0, 0, [1]), END, "\x1a"], same(0)),
    ("an empty data record", "hex", [ih(0, 0x100, []), ih(0, 0, [1]), END], same(0)),
    ("past 4 GiB (srec_cat wraps to 0)", "hex", [ih(4, 0, [0xFF, 0xFF]), ih(0, 0xFFFF, [1, 2]), END],
     refused(2, "runs past 0xFFFFFFFF", None)),
    ("a record after the end (srec_cat drops it unsaid)", "hex", [ih(0, 0, [1]), END, ih(0, 1, [2])],
     refused(3, "after the end-of-file record of line 2", None)),
    ("an end record with data", "hex", [ih(0, 0, [1]), ih(1, 0, [5])],
     refused(2, "end-of-file record has no data bytes", "EOF data length field must be zero")),
    ("only an end record", "hex", [END], refused(1, "no data records", "file contains no data")),
    ("an empty file", "hex", [], refused(1, "no data records", "file contains no data")),
    ("only empty data records (srec_cat writes nothing)", "hex", [ih(0, 0x10, []), END],
     refused(2, "no data records", None)),
    ("a base record with an address", "hex", [ih(4, 0x10, [0, 1]), ih(0, 0, [1]), END],
     refused(1, "address field of a record of type 0x04", "address field must be zero")),
    ("a start record of 3 bytes", "hex", [ih(3, 0, [0, 0, 0]), ih(0, 0, [1]), END],
     refused(1, "type 0x03 has 4 data bytes, not 3", "length field must be 4")),
    ("records after S9", "s19", [sr(1, 2, 0, [1]), S9, sr(1, 2, 1, [2])],
     same(0, "edge.s19:3: warning: records after the end record of line 2 are read on")),
    ("records after S8", "s19", [sr(1, 2, 0, [1]), sr(8, 3, 0, []), sr(1, 2, 1, [2])],
     same(0, "edge.s19:3: warning: records after the end record of line 2")),
    ("records after S7", "s19", [sr(1, 2, 0, [1]), sr(7, 4, 0, []), sr(2, 3, 1, [2])],
     same(0, "edge.s19:3: warning: records after the end record of line 2")),
    ("an S5 count", "s19", [sr(1, 2, 0, [1]), sr(5, 2, 1, []), sr(1, 2, 1, [2]), sr(5, 2, 2, []), S9], same(0)),
    ("an empty data record counts", "s19", [sr(1, 2, 0, [1]), sr(1, 2, 5, []), sr(5, 2, 2, []), S9], same(0)),
    ("an S5 count too high", "s19", [sr(1, 2, 0, [1]), sr(1, 2, 1, [2]), sr(5, 2, 3, []), S9],
     refused(3, "the count record says 3 data records, the file has 2", "data record count mismatch")),
    ("an S6 count too low", "s19", [sr(1, 2, 0, [1]), sr(1, 2, 1, [2]), sr(6, 3, 1, []), S9],
     refused(3, "says 1 data record, the file has 2", "data record count mismatch")),
    ("S9 with data (srec_cat ignores it)", "s19", [sr(1, 2, 0, [1]), sr(9, 2, 0, [7])],
     refused(2, "end record S9 has no data bytes", None)),
    ("only a header (srec_cat writes nothing)", "s19", [sr(0, 2, 0, [0x41]), S9], refused(2, "no data records", None)),
    ("S1 runs on past 0xFFFF", "s19", [sr(1, 2, 0xFFFF, [1, 2]), S9], same(0xFFFF)),
    ("S3 past 4 GiB (srec_cat wraps to 0)", "s19", [sr(3, 4, 0xFFFFFFFF, [1, 2]), S9],
     refused(1, "runs past 0xFFFFFFFF", None)),
]
for what, ext, lines, expected in edges:
    name = "edge." + ext
    fmt = "-intel" if ext == "hex" else "-motorola"
    write(name, "".join(l + "\n" for l in lines).encode())
    for old in ("mine.bin", "ref.bin"):
        if os.path.exists(old):
            os.remove(old)
    if expected[0] == "same":
        low, warning = expected[1], expected[2]
        code, err = srec_cat(name, fmt, "-offset", "-%#x" % low, "-o", "ref.bin", "-binary")
        r = zelkor("convert", "-q", "--offset", hex(low), "--fill", "00", name, "mine.bin")
        said = r.stderr.decode()
        if code != 0:
            fail("%s: srec_cat refuses it: %s" % (what, err))
        elif r.returncode != 0 or read("mine.bin") != read("ref.bin"):
            fail("%s: zelkor read it unlike srec_cat: %d %s" % (what, r.returncode, said))
        if (warning is None and said) or (warning is not None and warning not in said):
            fail("%s: zelkor said %r" % (what, said))
    else:
        line, words, theirs = expected[1], expected[2], expected[3]
        code, err = srec_cat(name, fmt, "-o", "ref.bin", "-binary")
        if theirs is None and code != 0:
            fail("%s: srec_cat refuses it now: %s" % (what, err))
        if theirs is not None and (code != 1 or theirs not in err):
            fail("%s: srec_cat: %d %s" % (what, code, err))
        r = zelkor("convert", "-q", name, "mine.bin")
        said = r.stderr.decode()
        where = "zelkor convert: %s:%d: " % (name, line)
        if r.returncode != 1 or not said.startswith(where) or words not in said or os.path.exists("mine.bin"):
            fail("%s: zelkor: %d %s" % (what, r.returncode, said))
    os.remove(name)

# Past 0xFFFF records zelkor's count is an S6, which srec_cat checks too.
image = rng.randbytes(16 * 0x10000 + 5)
write("img.bin", image)
r = zelkor("convert", "-q", "img.bin", "many.s28")
code, err = srec_cat("many.s28", "-motorola", "-o", "back.bin", "-binary")
if r.returncode != 0 or code != 0 or err or read("back.bin") != image or b"\nS604010001" not in read("many.s28"):
    fail("an S6 count: %s %s" % (r.stderr.decode(), err))

# A stream that is not the format stops at its first line, however long it would run.
for fmt in ("ihex", "srec"):
    try:
        r = subprocess.run([binary, "convert", "-q", "--from", fmt, "/dev/zero", "zero.bin"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        if r.returncode != 1 or "/dev/zero:1: malformed line: longer than any record" not in r.stderr.decode():
            fail("/dev/zero as %s: %d %s" % (fmt, r.returncode, r.stderr.decode()))
    except subprocess.TimeoutExpired:
        fail("/dev/zero as %s read on for 20 s" % fmt)

# solve reads the same files; split writes them.
chip = bytes(rng.randrange(256) for _ in range(4096))
write("chip.bin", chip)
srec_cat("chip.bin", "-binary", "-offset", "0x4000", "-o", "chip.hex", "-intel")
r = zelkor("solve", "chip.hex", "chip.bin")
if r.returncode != 0 or "--address-map 11,10,9,8,7,6,5,4,3,2,1,0" not in r.stdout.decode():
    fail("solve on an Intel HEX file: %s %s" % (r.stdout.decode(), r.stderr.decode()))
r = zelkor("split", "-q", "--interleave", "1", "--offset", "0x4000", "chip.hex", "even.hex", "odd.s19")
code1, _ = srec_cat("even.hex", "-intel", "-offset", "-0x4000", "-o", "even.bin", "-binary")
code2, _ = srec_cat("odd.s19", "-motorola", "-offset", "-0x4000", "-o", "odd.bin", "-binary")
if r.returncode != 0 or code1 or code2 or read("even.bin") != chip[0::2] or read("odd.bin") != chip[1::2]:
    fail("split from Intel HEX into Intel HEX and S-records: %s" % r.stderr.decode())

if failures:
    sys.exit(1)
PY

# Firmware nobody here wrote: the FX2 (8051) images of Debian's hdmi2usb-fx2-firmware, as SDCC
# wrote them (small records, not in address order), and the same passed through GNU objcopy's
# S-record and Intel HEX writers; zelkor must read each as srec_cat reads the original.
step "real firmware from a Debian package, through srec_cat and objcopy"
firmware=(/lib/firmware/opsis-fx2/*.ihx)
[ -f "${firmware[0]}" ] || fail "no FX2 firmware: install the Debian package hdmi2usb-fx2-firmware (scripts/deps.sh)"
for ihx in "${firmware[@]}"; do
  name=$(basename "$ihx" .ihx)
  srec_cat "$ihx" -intel -o "$work/$name.ref" -binary 2>/dev/null || fail "srec_cat cannot read $ihx"
  objcopy -I ihex -O srec "$ihx" "$work/$name.srec" || fail "objcopy -O srec $ihx"
  objcopy -I ihex -O ihex "$ihx" "$work/$name.hex" || fail "objcopy -O ihex $ihx"
  for copy in "$ihx" "$work/$name.srec" "$work/$name.hex"; do
    # srec_cat's binary output starts at address 0, with zeros below the first record.
    "$E2E_BINARY" convert -q -f --offset 0 --fill 00 "$copy" "$work/$name.bin" || fail "zelkor cannot read $copy"
    cmp -s "$work/$name.bin" "$work/$name.ref" || fail "zelkor read $copy unlike srec_cat"
  done
  # And zelkor's own S-records of it, read back by srec_cat.
  "$E2E_BINARY" convert -q --offset 0 --fill 00 "$ihx" "$work/$name.s19" || fail "zelkor cannot write $name.s19"
  srec_cat "$work/$name.s19" -motorola -o "$work/$name.back" -binary || fail "srec_cat cannot read $name.s19"
  cmp -s "$work/$name.back" "$work/$name.ref" || fail "srec_cat read zelkor's $name.s19 unlike the original"
done
exit 0
