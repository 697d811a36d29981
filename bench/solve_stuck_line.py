#!/usr/bin/env python3
"""zelkor solve against a reference, with dump data lines stuck and bytes worn.

  bench/solve_stuck_line.py ZELKOR
      The case that used to take minutes: a random 64 KiB reference of 16-bit
      words, scrambled by a known wiring, 20 of its bits flipped (a worn
      reference), D5 of the dump forced to 0, then
      `solve --data-lines 16 --max-mismatch auto`; prints the answer and the
      time it took.

  bench/solve_stuck_line.py --table OLD NEW [--keep DIR] [--jobs N] [--kept-only]
      A table of cases (8- and 16-bit words; no, one and two stuck lines, at
      0 and at 1; worn bytes; --max-mismatch auto and a number; random data
      and examples/rom.bin), each solved by both binaries: standard output,
      standard error and the exit status must be the same. Prints a Markdown
      table of the times and exits 1 if any answer differs. --keep DIR keeps
      each binary's results there by the binary's SHA-1, so that an old
      binary's slow cases are run once; with --kept-only the cases OLD has no
      kept result for are left out (an old binary still filling DIR).

The images are made by `ZELKOR convert --inverse` (NEW's with --table) from
seeded random data, so every run builds the same cases.
"""

import argparse
import concurrent.futures
import hashlib
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROM = os.path.join(HERE, "..", "examples", "rom.bin")


def wiring(rng, lines):
    order = list(range(lines))
    rng.shuffle(order)
    return ",".join(map(str, order))


def make_case(zelkor, work, name, good, width, stuck, worn, seed):
    """The dump and reference files of one case: good scrambled by a random
    wiring, worn bits flipped in the reference, stuck lines forced in the dump."""
    rng = random.Random(seed)
    n = (len(good) // (width // 8)).bit_length() - 1
    ref_path = os.path.join(work, name + ".ref.bin")
    dump_path = os.path.join(work, name + ".dump.bin")
    good_path = os.path.join(work, name + ".good.bin")
    with open(good_path, "wb") as f:
        f.write(good)
    subprocess.run([zelkor, "convert", "-q", "-f", "--inverse", "--data-lines", str(width),
                    "--data-map", wiring(rng, width), "--address-map", wiring(rng, n),
                    good_path, dump_path], check=True)
    ref = bytearray(good)
    for _ in range(worn):
        ref[rng.randrange(len(ref))] ^= 1 << rng.randrange(8)
    with open(ref_path, "wb") as f:
        f.write(ref)
    dump = bytearray(open(dump_path, "rb").read())
    for line, value in stuck:
        first, bit = (0, line) if line < 8 else (1, line - 8)
        for k in range(first, len(dump), width // 8):
            dump[k] = dump[k] | (1 << bit) if value else dump[k] & ~(1 << bit) & 0xFF
    with open(dump_path, "wb") as f:
        f.write(dump)
    os.remove(good_path)
    return dump_path, ref_path


def solve_args(width, budget, dump, ref):
    args = ["solve", "--max-mismatch", str(budget)]
    if width == 16:
        args += ["--data-lines", "16"]
    return args + [dump, ref]


def fixture(zelkor):
    rng = random.Random(16)
    good = bytes(rng.getrandbits(8) for _ in range(65536))
    with tempfile.TemporaryDirectory() as work:
        dump, ref = make_case(zelkor, work, "stuck16", good, 16, [(5, 0)], 20, 1)
        args = [zelkor] + solve_args(16, "auto", dump, ref)
        print("$ zelkor " + " ".join(args[1:]).replace(work + "/", ""), flush=True)
        start = time.monotonic()
        done = subprocess.run(args)
        print(f"{time.monotonic() - start:.2f} s, status {done.returncode}")


def cases():
    """(name, data, width, stuck, worn, budget, seed) of every case."""
    rng = random.Random(2024)
    random64 = bytes(rng.getrandbits(8) for _ in range(65536))
    rom = open(ROM, "rb").read()
    stucks = {
        "none": lambda r, w: [],
        "one0": lambda r, w: [(r.randrange(w), 0)],
        "one1": lambda r, w: [(r.randrange(w), 1)],
        "two0": lambda r, w: [(line, 0) for line in r.sample(range(w), 2)],
        "two01": lambda r, w: list(zip(r.sample(range(w), 2), (0, 1))),
    }
    out = []
    seed = 0
    for data_name, data, worns in (("random64k", random64, (0, 16, 400)), ("rom8k", rom, (0, 40))):
        for width in (8, 16):
            for stuck_name, stuck in stucks.items():
                for worn in worns:
                    for budget in ("auto", 2 * worn + 10):
                        seed += 1
                        r = random.Random(seed)
                        name = f"{data_name}-w{width}-{stuck_name}-worn{worn}-mm{budget}"
                        out.append((name, data, width, stuck(r, width), worn, budget, seed))
    return out


def sha1(path):
    return hashlib.sha1(open(path, "rb").read()).hexdigest()[:12]


def run_one(zelkor, keep, case_name, args):
    """(stdout, stderr, status, seconds) of one solve, from keep when there."""
    stem = os.path.join(keep, sha1(zelkor), case_name) if keep else None
    if stem and os.path.exists(stem + ".status"):
        parts = [open(stem + suffix, "rb").read() for suffix in (".out", ".err", ".status", ".seconds")]
        return parts[0], parts[1], int(parts[2]), float(parts[3])
    start = time.monotonic()
    done = subprocess.run([zelkor] + args, capture_output=True)
    seconds = time.monotonic() - start
    if stem:
        os.makedirs(os.path.dirname(stem), exist_ok=True)
        for suffix, data in ((".out", done.stdout), (".err", done.stderr),
                             (".status", str(done.returncode).encode()), (".seconds", f"{seconds:.3f}".encode())):
            open(stem + suffix, "wb").write(data)
    return done.stdout, done.stderr, done.returncode, seconds


def kept(zelkor, keep, case_name):
    return os.path.exists(os.path.join(keep, sha1(zelkor), case_name) + ".status")


def table(old, new, keep, jobs, kept_only=False):
    with tempfile.TemporaryDirectory() as work:
        prepared = []
        for name, data, width, stuck, worn, budget, seed in cases():
            if kept_only and not kept(old, keep, name):
                continue
            dump, ref = make_case(new, work, name, data, width, stuck, worn, seed)
            # the file names as given, the same for both binaries
            prepared.append((name, solve_args(width, budget, os.path.basename(dump), os.path.basename(ref))))
        here = os.getcwd()
        os.chdir(work)
        try:
            with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
                results = {}
                for name, args in prepared:
                    results[(name, "old")] = pool.submit(run_one, old, keep, name, args)
                    # one binary given twice (to fill --keep): each case run once
                    results[(name, "new")] = (results[(name, "old")] if sha1(old) == sha1(new)
                                              else pool.submit(run_one, new, keep, name, args))
                rows, differing = [], 0
                for name, args in prepared:
                    a, b = results[(name, "old")].result(), results[(name, "new")].result()
                    same = a[:3] == b[:3]
                    differing += not same
                    rows.append(f"| {name} | {a[2]} | {a[3]:.2f} | {b[3]:.2f} | {'same' if same else 'DIFFERS'} |")
                    print(rows[-1], file=sys.stderr, flush=True)
        finally:
            os.chdir(here)
    print("| case | status | old s | new s | answer |")
    print("| --- | --- | --- | --- | --- |")
    print("\n".join(rows))
    return 1 if differing else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--table", action="store_true")
    parser.add_argument("--keep")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--kept-only", action="store_true")
    parser.add_argument("binaries", nargs="+")
    a = parser.parse_args()
    binaries = [os.path.abspath(b) for b in a.binaries]
    if not a.table:
        fixture(binaries[0])
        return 0
    if len(binaries) != 2:
        parser.error("--table takes OLD and NEW")
    if a.kept_only and not a.keep:
        parser.error("--kept-only needs --keep")
    return table(binaries[0], binaries[1], os.path.abspath(a.keep) if a.keep else None, a.jobs, a.kept_only)


if __name__ == "__main__":
    sys.exit(main())
