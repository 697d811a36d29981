#!/usr/bin/env python3
"""How zelkor check's judgement holds on real ROM images it was not tuned on.

For each image of 4 KiB to 1 MiB in the given folders: a second read with
0.1 % of its bits flipped (noise alone: no line may be blamed), a read whose
line D(k) (k at random) loses its ones in every fifth byte on top of that
noise (named as one of the two), the same line gaining ones in a third read
(named the odd one out), the weak read among three, a copy with two address
lines swapped and one with two data lines swapped, both worn in one byte in
200 (rewired; images of 2^n bytes); and two different images of one size (unrelated).

False findings are counted on the clean cases: a line blamed, or the pair
called rewired, unrelated or repeated, on the good image against its noisy
read; a near mirror, shorted address lines or a blank dump in the good image
alone (noise_other, clean_flagged).

Each argument after the binary is a family: a folder (its raw .bin, .rom and
.fw images), a file, or several of them joined by commas under one name as
NAME=PATH,PATH. With
--per-image a line per image gives what was found in it; the totals come
per family and over all.

    bench/check_judgement.py build-bench/zelkor /usr/share/qemu /usr/share/seabios
    bench/check_judgement.py --per-image build-bench/zelkor cbios=/usr/share/cbios \
        fx2lafw=/usr/share/sigrok-firmware ipxe=/usr/lib/ipxe/qemu
"""
import glob
import os
import random
import subprocess
import sys
import tempfile

args = sys.argv[1:]
per_image = "--per-image" in args
args = [a for a in args if a != "--per-image"]
zelkor = os.path.abspath(args[0])


def images_of(path):
    if os.path.isdir(path):
        return sorted(f for f in glob.glob(os.path.join(path, "*")) if f.endswith((".bin", ".rom", ".fw")))
    return [path]


families = []
for arg in args[1:]:
    name, _, paths = arg.rpartition("=")
    found = sorted(set(f for p in paths.split(",") for f in images_of(p)
                       if os.path.isfile(f) and 4096 <= os.path.getsize(f) <= 1 << 20))
    families.append((name or paths, found))
rng = random.Random(24)
blamed = (" is weak in ", " gains ones in ", " loses ones in ", " is stuck at 0 in ", " is stuck at 1 in ")
keys = ("images", "noise_blamed", "noise_scattered", "weak_named", "gain_odd", "weak_odd",
        "noise_other", "clean_flagged", "rewired_addresses", "rewired_data", "rewired_tried", "different_pairs", "different_unrelated")
total = dict.fromkeys(keys, 0)
os.chdir(tempfile.mkdtemp())


def check(*paths):
    return subprocess.run([zelkor, "check", *paths], capture_output=True, text=True).stdout


def write(name, data):
    with open(name, "wb") as f:
        f.write(data)


def judge(path, tally):
    global previous
    with open(path, "rb") as f:
        good = f.read()
    tally["images"] += 1
    write("g.bin", good)
    noisy = bytearray(good)
    for _ in range(len(good) * 8 // 1000):
        noisy[rng.randrange(len(good))] ^= 1 << rng.randrange(8)
    write("n.bin", noisy)
    out = check("g.bin", "n.bin")
    tally["noise_blamed"] += any(b in out for b in blamed)
    tally["noise_scattered"] += "scattered read errors" in out
    tally["noise_other"] += any(r in out for r in (" rewired: ", " are unrelated", " repeated "))
    alone = check("g.bin")
    tally["clean_flagged"] += any(r in alone for r in ("nearly a mirror", " are shorted (", ": blank: "))
    line = rng.randrange(8)
    write("w.bin", bytes(b & ~(1 << line) if i % 5 == 0 else b for i, b in enumerate(noisy)))
    tally["weak_named"] += f"D{line} is weak in w.bin or gains ones in g.bin" in check("g.bin", "w.bin")
    write("x.bin", bytes(b | (1 << line) if i % 5 == 0 else b for i, b in enumerate(good)))
    tally["gain_odd"] += f"D{line} gains ones in x.bin" in check("g.bin", "n.bin", "x.bin")
    tally["weak_odd"] += f"D{line} is weak in w.bin" in check("n.bin", "w.bin", "g.bin")
    # A3 and A9 swapped, and D1 and D6, each copy worn in one byte in 200.
    # A wiring is of a whole chip: 2^n bytes, as the solve takes them.
    if len(good) >= 1024 and len(good) & (len(good) - 1) == 0:
        tally["rewired_tried"] += 1
        moved = bytearray(good[(x & ~0x208) | ((x >> 3) & 1) << 9 | ((x >> 9) & 1) << 3] for x in range(len(good)))
        swapped = bytearray(b & ~0x42 | (b >> 5 & 2) | (b << 5 & 0x40) for b in good)
        for copy in (moved, swapped):
            for k in range(len(copy) // 200):
                copy[(k * 199 + 7) % len(copy)] ^= 0x5a
        write("m.bin", moved)
        write("s.bin", swapped)
        tally["rewired_addresses"] += "m.bin is g.bin rewired: the same bytes" in check("g.bin", "m.bin")
        tally["rewired_data"] += "s.bin is g.bin rewired: as many ones" in check("g.bin", "s.bin")
    # Builds of one source that differ in a few bytes are reads of one chip, not different chips.
    if previous is not None and len(previous) == len(good):
        differing = sum(x != y for x, y in zip(previous, good))
        if differing * 4 >= len(good):
            write("o.bin", previous)
            tally["different_pairs"] += 1
            tally["different_unrelated"] += " are unrelated" in check("g.bin", "o.bin")
    previous = good


for family, files in families:
    tally = dict.fromkeys(keys, 0)
    previous = None
    for path in files:
        before = dict(tally)
        judge(path, tally)
        if per_image:
            changed = {k: tally[k] - before[k] for k in keys if k != "images" and tally[k] != before[k]}
            print(f"{family} {os.path.basename(path)} {os.path.getsize(path)}: {changed}")
    print(family, tally)
    for k in keys:
        total[k] += tally[k]
print("all", total)
