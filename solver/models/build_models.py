#!/usr/bin/env python3
"""Builds the byte models of the blind solver, and the evaluation corpus.

    build_models.py models [OUTDIR]   writes NAME.model and SOURCES.md (default: this folder)
    build_models.py corpus DIR        writes the evaluation images into DIR and DIR/corpus.txt

Everything comes from installed Debian packages (scripts/deps.sh does not
need them; only this script does):
    sdcc sdcc-libraries cc65 gcc-m68k-linux-gnu binutils-m68k-linux-gnu gcc binutils
    seabios qemu-system-data cbios sigrok-firmware-fx2lafw hdmi2usb-fx2-firmware
    (libc6-m68k-cross comes with the m68k compiler)

The images a model is built from and the images the benchmark evaluates on
are kept apart: C sources are split in two halves by their sorted position
(even to training, odd to evaluation), and every ROM file is in one list only.

A model is the byte-pair statistics of machine code (or text): P(b) and
P(next byte b | byte a), smoothed, stored as -log2 P in quarter bits, one
character of a 64-letter alphabet each, so a model is a 66-line text file.
"""

import glob
import math
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/"
QUARTERS = 4  # quantisation steps per bit; 63 steps cap a cost at 15.75 bits

SDCC_SRC = sorted(glob.glob("/usr/share/sdcc/lib/src/*.c"))
EXTRA_SRC = sorted(glob.glob("/usr/share/doc/zlib1g-dev/examples/*.c") +
                   glob.glob("/usr/share/doc/nettle-dev/examples/*.c"))
C_SOURCES = SDCC_SRC + EXTRA_SRC
TRAIN_SRC = C_SOURCES[0::2]
EVAL_SRC = C_SOURCES[1::2]

CBIOS = "/usr/share/cbios/"
SEABIOS = "/usr/share/seabios/"
QEMU = "/usr/share/qemu/"
FX2 = "/usr/share/sigrok-firmware/"
LICENSES = "/usr/share/common-licenses/"
CC65_SAMPLES = "/usr/share/cc65/samples/"

# ROM and text files used to build models (besides the training half of the C sources).
TRAIN_FILES = {
    "z80": [CBIOS + n for n in ("cbios_main_msx2.rom", "cbios_main_msx2+.rom", "cbios_main_msx1_jp.rom",
                                "cbios_logo_msx2.rom")],
    "x86": [SEABIOS + "bios.bin", SEABIOS + "vgabios-cirrus.bin", QEMU + "kvmvapic.bin"],
    "text": [LICENSES + n for n in ("GPL-3", "LGPL-2.1", "Apache-2.0", "GFDL-1.3")],
    "8051": ["/lib/firmware/opsis-fx2/eeprom.ihx", "/lib/firmware/opsis-fx2/usb-uart.ihx"], "6502": [],
    "68000": ["/usr/m68k-linux-gnu/lib/" + n for n in ("libm.so.6", "libgcc_s.so.2", "libgomp.so.1.0.0", "ld.so.1",
                                                      "libnsl.so.1", "libresolv.so.2")],
}
M68K_EVAL_LIB = "/usr/m68k-linux-gnu/lib/libc.so.6"
TRAIN_CC65_SAMPLES = ["mandelbrot.c", "nachtm.c", "mousedemo.c"]
EVAL_CC65_SAMPLES = ["ascii.c", "fire.c", "plasma.c", "tgidemo.c", "multidemo.c", "gunzip65.c"]

# The evaluation corpus: (cpu, name, file or None for compiled code, size in bytes).
# An image longer than its size is cut at the size, a shorter one padded with 0xFF
# as an EPROM larger than its code is.
EVAL_FILES = [
    ("z80", CBIOS + "cbios_basic.rom", 16384),
    ("z80", CBIOS + "cbios_disk.rom", 16384),
    ("z80", CBIOS + "cbios_sub.rom", 16384),
    ("z80", CBIOS + "cbios_music.rom", 16384),
    ("z80", CBIOS + "cbios_logo_msx1.rom", 8192),
    ("x86", SEABIOS + "vgabios-stdvga.bin", 32768),
    ("x86", SEABIOS + "vgabios-bochs-display.bin", 16384),
    ("x86", QEMU + "sgabios.bin", 4096),
    ("x86", QEMU + "linuxboot_dma.bin", 2048),
    ("x86", QEMU + "qboot.rom", 65536),
    ("8051", FX2 + "fx2lafw-cypress-fx2.fw", 8192),
    ("8051", FX2 + "fx2lafw-hantek-6022be.fw", 16384),
    ("8051", FX2 + "fx2lafw-braintechnology-usb-lps.fw", 8192),
    ("68000", M68K_EVAL_LIB, 8192),
    ("text", LICENSES + "Artistic", 4096),
    ("text", LICENSES + "MPL-2.0", 16384),
    ("text", LICENSES + "GPL-2", 8192),
]
# Compiled evaluation images: the evaluation half of the C sources, per CPU, cut into these sizes.
EVAL_COMPILED = {"z80": [8192], "8051": [4096], "68000": [2048, 4096, 8192, 16384, 65536],
                 "6502": [], "x86": [8192]}


def run(cmd, cwd):
    return subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def rel_code(path):
    """Code bytes of an sdcc relocatable object: the data of its T records."""
    out = bytearray()
    skip = 2
    with open(path) as f:
        for line in f:
            if line.startswith("X") or line.startswith("D") or line.startswith("Q"):
                skip = int(line[2]) if len(line) > 2 and line[2].isdigit() else 2
            if line.startswith("T "):
                out += bytes(int(x, 16) for x in line.split()[1 + skip:])
    return bytes(out)


def compile_one(cpu, src, tmp):
    """Machine code for one C file, or b"" when it does not compile for the CPU."""
    inc = ["-I/usr/share/sdcc/include"] if src.startswith("/usr/share/sdcc") else []
    obj = os.path.join(tmp, "o")
    for f in glob.glob(obj + "*"):
        os.remove(f)
    if cpu in ("z80", "8051"):
        # 8051 code differs much by memory model: each source once per model.
        variants = [["-mz80"]] if cpu == "z80" else [["-mmcs51", m] for m in
                                                     ("--model-small", "--model-medium", "--model-large")]
        code = b""
        for v in variants:
            if run(["sdcc"] + v + ["--opt-code-size", "-c", src, "-o", obj + ".rel"], tmp):
                code += rel_code(obj + ".rel")
        return code
    if cpu == "6502":
        with open(os.path.join(tmp, "stub.c"), "w") as f:
            f.write("int main(void) { return 0; }\n")
        files = [src] if src.endswith(tuple(EVAL_CC65_SAMPLES + TRAIN_CC65_SAMPLES)) else [src, "stub.c"]
        if not run(["cl65", "-t", "c64", "-O", "-o", obj + ".prg"] + files, tmp):
            return b""
        with open(obj + ".prg", "rb") as f:
            return f.read()[2:]  # the load address
    if cpu == "68000":
        cc, objcopy, flags = "m68k-linux-gnu-gcc", "m68k-linux-gnu-objcopy", ["-m68000", "-O2"]
    else:
        cc, objcopy, flags = "gcc", "objcopy", ["-m16", "-Os", "-ffreestanding", "-fno-pic", "-fno-stack-protector"]
    if not run([cc] + flags + inc + ["-w", "-c", src, "-o", obj + ".o"], tmp):
        return b""
    if not run([objcopy, "-O", "binary", "-j", ".text", obj + ".o", obj + ".bin"], tmp):
        return b""
    with open(obj + ".bin", "rb") as f:
        return f.read()


def compiled(cpu, sources, tmp):
    pieces, used = [], []
    for src in sources:
        code = compile_one(cpu, src, tmp)
        if len(code) >= 16:
            pieces.append(code)
            used.append(src)
    return pieces, used


def text_of(path):
    if path.endswith(".ihx"):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "code.bin")
            subprocess.run(["objcopy", "-I", "ihex", "-O", "binary", path, out], check=True)
            with open(out, "rb") as f:
                return f.read()
    if path.startswith("/usr/m68k-linux-gnu/"):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "text.bin")
            subprocess.run(["m68k-linux-gnu-objcopy", "-O", "binary", "-j", ".text", path, out], check=True)
            with open(out, "rb") as f:
                return f.read()
    with open(path, "rb") as f:
        return f.read()


def model_lines(name, pieces):
    uni = [0] * 256
    pair = [[0] * 256 for _ in range(256)]
    total = 0
    for p in pieces:
        for b in p:
            uni[b] += 1
        for a, b in zip(p, p[1:]):
            pair[a][b] += 1
        total += len(p)
    if name != "text":
        # ROMs are bigger than their code: the rest is erased (0xFF) or cleared (0x00).
        fill = total // 20
        for v in (0x00, 0xFF):
            uni[v] += fill
            pair[v][v] += fill
        total += 2 * fill
    # A little of random bytes in every probability, so that code unlike the
    # training's costs a bounded amount rather than the quantisation's cap.
    floor = 0.02 / 256
    pu = [0.98 * (uni[b] + 0.5) / (total + 128.0) + floor for b in range(256)]

    def q(p):
        return ALPHABET[min(63, max(0, int(round(-math.log2(p) * QUARTERS))))]

    lines = ["zelkor-model 1 " + name, "unigram " + "".join(q(pu[b]) for b in range(256))]
    beta = 8.0
    for a in range(256):
        row = sum(pair[a])
        lines.append("".join(q(0.98 * (pair[a][b] + beta * pu[b]) / (row + beta) + floor) for b in range(256)))
    return lines, total


def build_models(outdir):
    sources_md = ["# Sources of the blind solver's models", "",
                  "Built by `build_models.py models` from installed Debian packages. C sources are compiled",
                  "for each CPU (the training half: every other file of the sorted list); the evaluation",
                  "corpus (`build_models.py corpus`) uses the other half and other ROM files only.", ""]
    with tempfile.TemporaryDirectory() as tmp:
        for cpu in ("z80", "6502", "68000", "x86", "8051", "text"):
            pieces, used = [], []
            if cpu == "6502":
                p, u = compiled(cpu, [CC65_SAMPLES + s for s in TRAIN_CC65_SAMPLES] + TRAIN_SRC, tmp)
                pieces += p
                used += u
            elif cpu != "text":
                p, u = compiled(cpu, TRAIN_SRC, tmp)
                pieces += p
                used += u
            for f in TRAIN_FILES[cpu]:
                pieces.append(text_of(f))
                used.append(f)
            lines, total = model_lines(cpu, pieces)
            with open(os.path.join(outdir, cpu + ".model"), "w") as f:
                f.write("\n".join(lines) + "\n")
            sources_md.append(f"## {cpu}: {total} bytes from {len(used)} files")
            sources_md.append("")
            roms = [u for u in used if not u.endswith(".c")]
            cs = [os.path.basename(u) for u in used if u.endswith(".c")]
            for r in roms:
                sources_md.append(f"- {r}")
            if cs:
                sources_md.append("- compiled C: " + ", ".join(cs))
            sources_md.append("")
            print(cpu, total, "bytes,", len(used), "files", file=sys.stderr)
    sources_md += ["## The evaluation corpus, kept apart", "",
                   "`build_models.py corpus DIR` cuts it from these (see EVAL_FILES and EVAL_COMPILED):", ""]
    sources_md += [f"- {cpu}: {path} ({size // 1024} KiB)" for cpu, path, size in EVAL_FILES]
    sources_md += [f"- 68000: pieces of the code of {M68K_EVAL_LIB} (2, 16 and 64 KiB)",
                   "- 6502: cc65 samples built for the C64: " + ", ".join(EVAL_CC65_SAMPLES) +
                   " (they link cc65's own runtime, as the 6502 training programs do: that part is shared)",
                   "- z80, 8051, 68000, x86: the evaluation half of the C sources, compiled: " +
                   ", ".join(os.path.basename(c) for c in EVAL_SRC), ""]
    with open(os.path.join(outdir, "SOURCES.md"), "w") as f:
        f.write("\n".join(sources_md))


def fit(data, size):
    data = data[:size]
    return data + b"\xff" * (size - len(data))


def build_corpus(outdir):
    os.makedirs(outdir, exist_ok=True)
    listing = []
    for cpu, path, size in EVAL_FILES:
        name = f"{cpu}-{os.path.basename(path)}-{size // 1024}k.bin"
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(fit(text_of(path), size))
        listing.append(f"{name} {cpu} {path}")
    # Pieces from the middle of the m68k C library's code, of several sizes.
    libc = text_of(M68K_EVAL_LIB)
    for at, size in ((200000, 16384), (400000, 65536), (700000, 2048)):
        name = f"68000-libc.so.6-{at}-{size // 1024}k.bin"
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(libc[at:at + size])
        listing.append(f"{name} 68000 {M68K_EVAL_LIB} .text bytes {at}+")
    with tempfile.TemporaryDirectory() as tmp:
        for cpu, sizes in EVAL_COMPILED.items():
            if cpu == "6502":
                pieces, used = compiled(cpu, [CC65_SAMPLES + s for s in EVAL_CC65_SAMPLES], tmp)
                for code, src in zip(pieces, used):
                    size = 1 << max(11, (len(code) - 1).bit_length())
                    size = min(size, 65536)
                    name = f"6502-{os.path.basename(src)[:-2]}-{size // 1024}k.bin"
                    with open(os.path.join(outdir, name), "wb") as f:
                        f.write(fit(code, size))
                    listing.append(f"{name} 6502 cc65 -t c64 -O {src}")
                continue
            pieces, used = compiled(cpu, EVAL_SRC, tmp)
            blob = b"".join(pieces)
            at = 0
            for size in sizes:
                part = blob[at:at + size]
                at += size
                if len(part) < size // 2:
                    break
                name = f"{cpu}-compiled-{at - size}-{size // 1024}k.bin"
                with open(os.path.join(outdir, name), "wb") as f:
                    f.write(fit(part, size))
                listing.append(f"{name} {cpu} compiled evaluation half of the C sources, bytes {at - size}+")
    with open(os.path.join(outdir, "corpus.txt"), "w") as f:
        f.write("\n".join(listing) + "\n")
    print("\n".join(listing), file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "models":
        build_models(sys.argv[2] if len(sys.argv) > 2 else HERE)
    elif len(sys.argv) == 3 and sys.argv[1] == "corpus":
        build_corpus(sys.argv[2])
    else:
        sys.exit(__doc__)
