#!/usr/bin/env python3
"""Builds the byte models of the CPUs that the Debian cross compilers target,
and the corpus these models are judged on.

    build_cross.py models [OUTDIR [CPU...]]   writes NAME.model (and the lane models) for each CPU
                                              below, or those named (default OUTDIR: this folder)
    build_cross.py corpus DIR calib|report [CPU...]
                                              writes the held-out images of the calibration or the
                                              report set into DIR and DIR/corpus.txt
    build_cross.py tune DIR                   writes images of the training families into DIR and
                                              DIR/corpus.txt, to choose the stride tables' weight on
    build_cross.py sources                    prints this script's section of SOURCES.md

The packages it reads are named by scripts/model_deps.sh; the build of zelkor
needs none of them, the models being embedded.

Training and evaluation are kept apart by source family, not by file: a
model learns from the C libraries its toolchain ships (glibc of the
libc6-*-cross packages, newlib, avr-libc, libgcc) and from sdcc's own
library sources compiled; the corpus is code of other programs only: the
example programs of other Debian packages and gnulib compiled with the same
compilers, picolibc, and firmware that qemu-system-data, u-boot-qemu and
arduino-core-avr ship. No library or program is on both sides; the one
package that is, qemu-system-data, is so through build_models.py's x86
model, which learns from another of its programs.
"""

import glob
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_models  # noqa: E402
from build_models import HERE, fit, model_lines, rel_code, run  # noqa: E402

SDCC_SRC = sorted(glob.glob("/usr/share/sdcc/lib/src/*.c"))
# Each sdcc port's own part of the library: hand-written assembly (its .s
# files), and C with inline assembly where the port has no .s (hc08, s08).
SDCC_PORT = "/usr/share/sdcc/lib/src/"
SDCC_INC = "/usr/share/sdcc/include"

# Example programs of packages no model learns from: the evaluation's C, in
# two halves by package. The calibration half sets which models may fix lines
# and their margins; the report half is judged once, never tuned on. The
# firmware below is all on the report side.
def _examples(*globs):
    return sorted(sum((glob.glob(g) for g in globs), []))


CALIB_SRC = _examples("/usr/share/doc/libxmlsec1-dev/examples/*.c", "/usr/share/doc/libidn2-dev/examples/*.c",
                      "/usr/share/doc/libtasn1-6-dev/examples/*.c") + sorted(glob.glob("/usr/share/gnulib/lib/*.c"))
REPORT_SRC = _examples("/usr/share/doc/liblzma-dev/examples*/*.c", "/usr/share/doc/libpng-dev/examples/*.c",
                       "/usr/share/doc/libexpat1-dev/examples/*.c", "/usr/share/doc/libzip-dev/examples/*.c",
                       "/usr/share/vim/vim90/macros/maze/*.c")
CALIB_PACKAGES = "gnulib (its lib/*.c) and the examples of libxmlsec1-dev, libidn2-dev, libtasn1-6-dev"
REPORT_PACKAGES = "the examples of liblzma-dev, libpng-dev, libexpat1-dev, libzip-dev and vim-runtime"
EVAL_SRC = {"calib": CALIB_SRC, "report": REPORT_SRC}
EVAL_PACKAGES = CALIB_PACKAGES + "; " + REPORT_PACKAGES
# What gnulib's sources expect of the configure step that is not run here.
GNULIB_CONFIG = "".join(f"#define {m}\n" for m in (
    "_GL_ATTRIBUTE_PURE", "_GL_ATTRIBUTE_CONST", "_GL_ATTRIBUTE_MALLOC", "_GL_ATTRIBUTE_FORMAT(x)",
    "_GL_ATTRIBUTE_NODISCARD", "_GL_ATTRIBUTE_MAYBE_UNUSED", "_GL_UNUSED", "_GL_INLINE static inline",
    "_GL_INLINE_HEADER_BEGIN", "_GL_INLINE_HEADER_END", "_GL_EXTERN_INLINE static inline",
    "_GL_ATTRIBUTE_DEALLOC(f, i)", "_GL_ATTRIBUTE_DEALLOC_FREE", "_GL_ATTRIBUTE_RETURNS_NONNULL",
    "_GL_ATTRIBUTE_COLD", "_GL_ATTRIBUTE_ALLOC_SIZE(x)", "_GL_ATTRIBUTE_FALLTHROUGH", "_GL_ARG_NONNULL(x)",
    "_GL_ATTRIBUTE_DEPRECATED", "_GL_ATTRIBUTE_NOTHROW", "_GL_ATTRIBUTE_LEAF", "_GL_ATTRIBUTE_PACKED",
    "_GL_ATTRIBUTE_ALWAYS_INLINE", "_GL_ATTRIBUTE_SENTINEL(p)", "_GL_ASYNC_SAFE", "FALLTHROUGH",
    "_GL_CMP(a, b) (((a) > (b)) - ((a) < (b)))", "_GL_ATTRIBUTE_FORMAT_PRINTF_STANDARD(a, b)"))

# Each CPU: how its C is compiled (toolchain prefix or sdcc, flag sets: every
# source once per set, for variety of code), the libraries it learns from
# (file, and for archives every member's .text), and its held-out firmware
# (file, first byte, size).
NEWLIB = "/usr/lib/arm-none-eabi/newlib/"
PICOLIBC = "/usr/lib/picolibc/arm-none-eabi/lib/release/"
UBOOT = "/usr/lib/u-boot/"
QEMU = "/usr/share/qemu/"
ARDUINO = "/usr/share/arduino/hardware/arduino/avr/bootloaders/"


def glibc(triple):
    return [f"/usr/{triple}/lib/libc.so.6", f"/usr/{triple}/lib/libm.so.6"]


CPUS = {
    "arm": {"cc": "arm-none-eabi-", "flags": [["-marm", "-O2"], ["-marm", "-Os", "-mcpu=arm7tdmi"]],
            "train": [NEWLIB + "libc.a", NEWLIB + "libm.a", NEWLIB + "arm/v5te/softfp/libc.a"],
            "eval": [(UBOOT + "qemu_arm/u-boot.bin", 0, 65536), (PICOLIBC + "arm/v5te/softfp/libc.a", 0, 16384)]},
    "thumb": {"cc": "arm-none-eabi-", "flags": [["-mthumb", "-O2", "-mcpu=cortex-m3"], ["-mthumb", "-Os", "-mcpu=arm7tdmi"]],
              "train": [NEWLIB + "thumb/v7-m/nofp/libc.a", NEWLIB + "thumb/v6-m/nofp/libc.a", NEWLIB + "thumb/v7-m/nofp/libm.a"],
              "eval": [(PICOLIBC + "thumb/v7-m/nofp/libc.a", 0, 16384), (PICOLIBC + "thumb/v6-m/nofp/libc.a", 0, 8192),
                       (QEMU + "npcm7xx_bootrom.bin", 0, 1024)]},
    "mips": {"cc": "mips-linux-gnu-", "flags": [["-O2"], ["-Os", "-fno-pic", "-mno-abicalls"]],
             "train": glibc("mips-linux-gnu"), "eval": []},
    "mipsel": {"cc": "mipsel-linux-gnu-", "flags": [["-O2"], ["-Os", "-fno-pic", "-mno-abicalls"]],
               "train": glibc("mipsel-linux-gnu"), "eval": [(UBOOT + "maltael/u-boot.bin", 0, 65536)]},
    "powerpc": {"cc": "powerpc-linux-gnu-", "flags": [["-O2"], ["-Os"]],
                "train": glibc("powerpc-linux-gnu"),
                "eval": [(QEMU + "openbios-ppc", 65536, 16384), (UBOOT + "qemu-ppce500/u-boot.bin", 32768, 65536)]},
    "sh": {"cc": "sh4-linux-gnu-", "flags": [["-O2"], ["-Os"]], "train": glibc("sh4-linux-gnu"), "eval": []},
    "sparc": {"cc": "sparc64-linux-gnu-", "flags": [["-O2"], ["-Os", "-m32"]], "train": glibc("sparc64-linux-gnu"),
              "eval": [(QEMU + "openbios-sparc32", 131072, 16384), (QEMU + "openbios-sparc64", 65536, 16384)]},
    "riscv": {"cc": "riscv64-linux-gnu-", "flags": [["-O2"], ["-Os"]], "train": glibc("riscv64-linux-gnu"),
              "eval": [(QEMU + "opensbi-riscv64-generic-fw_dynamic.bin", 32768, 16384),
                       (UBOOT + "qemu-riscv64/u-boot.bin", 65536, 65536)]},
    "avr": {"cc": "avr-", "flags": [["-mmcu=atmega328p", "-Os"], ["-mmcu=atmega2560", "-O2"]],
            "train": ["/usr/lib/avr/lib/avr5/libm.a"] + sorted(glob.glob("/usr/lib/gcc/avr/*/avr5/libgcc.a")),
            "eval": [(ARDUINO + "stk500v2/stk500boot_v2_mega2560.hex", 0, 8192),
                     (ARDUINO + "atmega/ATmegaBOOT_168_atmega328.hex", 0, 2048)]},
    "h8300": {"cc": "h8300-hms-", "flags": [["-O2"], ["-Os", "-mh"]],
              "train": sorted(glob.glob("/usr/lib/gcc/h8300-hitachi-coff/*/libgcc.a")), "eval": []},
    "hc08": {"cc": "sdcc", "flags": [["-mhc08"], ["-ms08"]], "train": [], "eval": [],
             "port": ("sdas6808", [SDCC_PORT + "hc08/", SDCC_PORT + "s08/"])},
    "stm8": {"cc": "sdcc", "flags": [["-mstm8"], ["-mstm8", "--model-large"]], "train": [], "eval": [],
             "port": ("sdasstm8", [SDCC_PORT + "stm8/"])},
    "sm83": {"cc": "sdcc", "flags": [["-msm83"]], "train": [], "eval": [], "port": ("sdasgb", [SDCC_PORT + "sm83/"])},
}
# A library's members are unlinked: every call and jump of AVR code in them
# reads "call 0", every load of a variable "lds 0", where a ROM's carry
# their targets (the Arduino bootloaders of the report set cost 8.6 and 9.3
# bits a byte under a model of unlinked code alone, 0.6 and 0.2 ahead of the
# next model). So avr-libc's C library is learnt linked, not as members:
# linked whole, each device's with its maths and libgcc, at the bottom of
# the flash of a 32 and a 256 KiB device, and in the upper half of the
# larger one, where the calls and jumps carry the 17th bit of their word
# address (a bootloader's place). Each: device, multilib, address of its
# code. On the calibration set's linked AVR code (AVR_LINKED_EVAL) this
# model leads by 0.1 to 0.45 bits more than one of members alone; the
# members beside the linked copies did worse there (the truth first in 48
# runs of 66 rather than 51).
AVR_LINKED = [("atmega328p", "avr5", 0), ("atmega2560", "avr6", 0), ("atmega2560", "avr6", 0x30000)]
# CPUs whose 16- or 32-bit code is often split over a pair of 8-bit chips, the
# even bytes in one, the odd in the other: each chip gets a model of its own
# stream, NAME-even and NAME-odd, so that it can be descrambled alone. The
# 68000's comes from build_models.py's training code.
LANE_CPUS = ["68000", "mips", "powerpc", "arm"]
# CPUs whose instructions are words, or made of 2-byte words: their models
# get a second table, of each byte after the byte a word before it (in a chip
# that holds two bytes of each 4-byte word, 2 apart), which orders the words
# where the byte pairs see only their boundaries. The weight it gets beside
# the pair table when wirings are ranked (1: as much as a pair; 0.5 and 2
# did no better) was chosen on images of the training families
# (`build_cross.py tune DIR`), never on the corpus.
WORD_BYTES = {"arm": 4, "mips": 4, "mipsel": 4, "powerpc": 4, "sparc": 4, "riscv": 4, "sh": 2, "thumb": 2, "h8300": 2}
STRIDE_WEIGHT = 1.0
M68K_LANES = {"calib": (build_models.M68K + "libgomp.so.1.0.0", (0, 32768, 65536, 98304)),
              "report": (build_models.M68K + "libgcc_s.so.2", (0,))}
# Sizes the compiled evaluation code of each CPU is cut into, in order: the
# calibration half three times over, for lines enough to bound a model's
# wrong fixes near 0.5 %.
EVAL_SIZES = {"calib": [16384, 8192, 4096, 4096] * 3, "report": [16384, 8192, 4096, 4096]}

# Headers of the evaluation programs' libraries, without the host's own C
# library: a cross compiler finds its own first.
HOST_HEADERS = ["lzma.h", "lzma", "expat.h", "expat_external.h", "expat_config.h", "idn2.h", "libtasn1.h", "png.h",
                "pngconf.h", "pnglibconf.h", "zip.h", "zipconf.h", "zlib.h", "zconf.h", "xmlsec", "libxml2", "libxslt"]


def header_shim(tmp):
    shim = os.path.join(tmp, "shim")
    if not os.path.isdir(shim):
        os.makedirs(shim)
        for name in HOST_HEADERS:
            for path in glob.glob("/usr/include/" + name) + glob.glob("/usr/include/x86_64-linux-gnu/" + name):
                if not os.path.exists(os.path.join(shim, name)):
                    os.symlink(path, os.path.join(shim, name))
        with open(os.path.join(shim, "config.h"), "w") as f:
            f.write(GNULIB_CONFIG)
        # libxml2's headers are included as <libxml/...>.
        if os.path.isdir("/usr/include/libxml2/libxml"):
            os.symlink("/usr/include/libxml2/libxml", os.path.join(shim, "libxml"))
    return shim


def tool(cpu, name):
    return CPUS[cpu]["cc"] + name


def elf_code(data):
    """The bytes of every executable section of an ELF file, in section order."""
    if data[:4] != b"\x7fELF":
        return b""
    wide, big = data[4] == 2, data[5] == 2
    end = ">" if big else "<"
    if wide:
        shoff, = struct.unpack_from(end + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(end + "HH", data, 0x3A)
    else:
        shoff, = struct.unpack_from(end + "I", data, 0x20)
        shentsize, shnum = struct.unpack_from(end + "HH", data, 0x2E)
    out = bytearray()
    for k in range(shnum):
        at = shoff + k * shentsize
        if wide:
            _, kind, flags, _, offset, size = struct.unpack_from(end + "IIQQQQ", data, at)
        else:
            _, kind, flags, _, offset, size = struct.unpack_from(end + "IIIIII", data, at)
        if kind == 1 and flags & 4:  # program bits, executable
            out += data[offset:offset + size]
    return bytes(out)


def section_text(cpu, path, tmp):
    """The code of an object, executable or shared library, b"" if it has none."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] == b"\x7fELF":
        return elf_code(data)
    out = os.path.join(tmp, "text.bin")  # COFF of the H8/300 toolchain
    if os.path.exists(out):
        os.remove(out)
    if not run([tool(cpu, "objcopy"), "-O", "binary", "-j", ".text", path, out], tmp) or not os.path.exists(out):
        return b""
    with open(out, "rb") as f:
        return f.read()


def archive_texts(cpu, path, tmp):
    """The code of every member of a static library, in the archive's order."""
    with open(path, "rb") as f:
        data = f.read()
    pieces = []
    at = 8
    while at + 60 <= len(data):
        name, size = data[at:at + 16].strip(), int(data[at + 48:at + 58])
        member = data[at + 60:at + 60 + size]
        at += 60 + size + (size & 1)
        if name in (b"/", b"//", b"/SYM64/"):
            continue
        code = elf_code(member)
        if not code and member[:4] != b"\x7fELF":
            with open(os.path.join(tmp, "member.o"), "wb") as f:
                f.write(member)
            code = section_text(cpu, os.path.join(tmp, "member.o"), tmp)
        if len(code) >= 16:
            pieces.append(code)
    return pieces


def file_code(cpu, path, tmp):
    """Code pieces of a library or firmware file."""
    if path.endswith(".a"):
        return archive_texts(cpu, path, tmp)
    if path.endswith(".hex"):
        out = os.path.join(tmp, "hex.bin")
        subprocess.run(["objcopy", "-I", "ihex", "-O", "binary", path, out], check=True)
        with open(out, "rb") as f:
            data = f.read()
        return [data.lstrip(b"\xff")]  # a bootloader sits at the top of the flash
    if path.endswith((".so.6", ".elf")):
        return [section_text(cpu, path, tmp)]
    with open(path, "rb") as f:
        return [f.read()]


def compile_one(cpu, src, flags, tmp, evaluation):
    obj = os.path.join(tmp, "o")
    for f in glob.glob(obj + "*"):
        os.remove(f)
    cc = CPUS[cpu]["cc"]
    shim = ["-idirafter", header_shim(tmp)] if evaluation else []
    if cpu == "h8300":  # gcc 3.4 knows no C99 by default
        flags = flags + ["-std=gnu99"]
    if cc == "sdcc":
        inc = ["-I" + SDCC_INC] + (["-I" + header_shim(tmp)] if evaluation else [])
        if not run(["sdcc"] + flags + inc + ["--opt-code-size", "-c", src, "-o", obj + ".rel"], tmp):
            return b""
        return rel_code(obj + ".rel")
    # The toolchains without a C library of their own take sdcc's headers.
    inc = ["-isystem", SDCC_INC] if cpu in ("h8300",) or (src.startswith("/usr/share/sdcc") and cpu != "avr") else []
    if not run([cc + "gcc"] + flags + inc + shim + ["-w", "-c", src, "-o", obj + ".o"], tmp):
        return b""
    return section_text(cpu, obj + ".o", tmp)


def compiled(cpu, sources, tmp, evaluation, enough=None):
    """Code of the sources, each once per flag set, until `enough` bytes."""
    pieces, used, total = [], [], 0
    for src in sources:
        for flags in CPUS[cpu]["flags"]:
            code = compile_one(cpu, src, flags, tmp, evaluation)
            if len(code) >= 16:
                pieces.append(code)
                used.append(src)
                total += len(code)
        if enough and total >= enough:
            break
    return pieces, used


def assembled(assembler, src, tmp):
    """The code of one file of hand-written sdcc assembly: its T records."""
    obj = os.path.join(tmp, "a.rel")
    if os.path.exists(obj):
        os.remove(obj)
    if not run([assembler, "-plosgff", obj, src], tmp) or not os.path.exists(obj):
        return b""
    return rel_code(obj)


def port_code(cpu, tmp):
    """The code of the sdcc port's own library sources, file by file."""
    assembler, folders = CPUS[cpu]["port"]
    pieces = []
    for folder in folders:
        for src in sorted(glob.glob(folder + "*.s")):
            pieces.append(assembled(assembler, src, tmp))
        pieces += compiled(cpu, sorted(glob.glob(folder + "*.c")), tmp, False)[0]
    return [p for p in pieces if len(p) >= 16]


def avr_linked(mcu, multilib, at, tmp):
    """avr-libc's libc.a of a multilib linked whole for one device, its maths
    library and libgcc linked as they are needed: the code of the program.
    What no member defines (main, the I/O a program gives) is left 0."""
    elf = os.path.join(tmp, "linked.elf")
    libgcc = sorted(glob.glob(f"/usr/lib/gcc/avr/*/{multilib}/libgcc.a"))
    lib = f"/usr/lib/avr/lib/{multilib}/"
    if not run(["avr-gcc", "-mmcu=" + mcu, "-nostdlib", "-nostartfiles", "-Wl,--whole-archive", lib + "libc.a",
                "-Wl,--no-whole-archive", lib + "libm.a"] + libgcc +
               ["-Wl,--unresolved-symbols=ignore-all", "-Wl,-e,0", f"-Wl,-Ttext={at:#x}", "-o", elf], tmp):
        return b""
    with open(elf, "rb") as f:
        return elf_code(f.read())


def training(cpu, tmp):
    pieces, used = compiled(cpu, SDCC_SRC, tmp, False)
    files = []
    for path in CPUS[cpu]["train"]:
        got = file_code(cpu, path, tmp)
        pieces += got
        files.append((path, sum(len(p) for p in got)))
    if "port" in CPUS[cpu]:
        got = port_code(cpu, tmp)
        pieces += got
        files.append((", ".join(CPUS[cpu]["port"][1]), sum(len(p) for p in got)))
    for mcu, multilib, at in AVR_LINKED if cpu == "avr" else []:
        got = avr_linked(mcu, multilib, at, tmp)
        if len(got) >= 16:
            pieces.append(got)
        files.append((f"libc.a of {multilib} linked for {mcu} at {at:#x}", len(got)))
    return pieces, sorted(set(used)), files


def stride_lines(pieces, stride, weight):
    """The stride section of a model: -log2 P(b | the byte `stride` before),
    smoothed toward the byte histogram and floored as model_lines does."""
    pair, pu, _ = build_models.pair_counts(pieces, stride)
    lines = [f"stride {stride} {weight:g}"]
    for a in range(256):
        lines.append("".join(build_models.cost_char(v) for v in build_models.row_probabilities(pair, pu, a)))
    return lines


def write_model(outdir, name, pieces, stride=0):
    lines, total = model_lines(name, pieces)
    if stride:
        lines += stride_lines(pieces, stride, STRIDE_WEIGHT)
    with open(os.path.join(outdir, name + ".model"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return total


def write_lanes(outdir, cpu, pieces):
    # A lane of 4-byte words holds two bytes of each: the same place of the next word is 2 on.
    stride = WORD_BYTES.get(cpu, 0) // 2
    for lane, half in enumerate(("even", "odd")):
        write_model(outdir, f"{cpu}-{half}", [p[lane::2] for p in pieces], stride if stride >= 2 else 0)


def m68k_training(tmp):
    """The code build_models.py's 68000 model learns from, piece for piece:
    its training families only, so that libgomp and libgcc_s, the lanes'
    calibration and report code, stay out of the lane models as they stay
    out of the 68000 model."""
    pieces = []
    for _, kind, paths, first in build_models.parts_of("train"):
        for path in paths:
            code = build_models.code_of(kind, "68000", path, tmp)[:first]
            if len(code) >= 16:
                pieces.append(code)
    return pieces


def make_models(outdir, only):
    with tempfile.TemporaryDirectory() as tmp:
        if not only or "68000" in only:
            write_lanes(outdir, "68000", m68k_training(tmp))
        for cpu in CPUS:
            if only and cpu not in only:
                continue
            pieces, used, files = training(cpu, tmp)
            total = write_model(outdir, cpu, pieces, WORD_BYTES.get(cpu, 0))
            if cpu in LANE_CPUS:
                write_lanes(outdir, cpu, pieces)
            print(cpu, total, "bytes:", len(used), "C files compiled,", ", ".join(f"{p} {n}" for p, n in files),
                  file=sys.stderr)


def sources_between(pieces, used, start, end):
    """The sources whose code lies in bytes start to end of the pieces laid end to end."""
    names, at = [], 0
    for code, src in zip(pieces, used):
        if at < end and at + len(code) > start and src not in names:
            names.append(src)
        at += len(code)
    return names


def write_lane_images(outdir, cpu, what, code, origin):
    """The even and odd bytes of 32 KiB of code, each a 16 KiB image."""
    if len(code) < 32768:
        return []
    lines = []
    for lane, half in enumerate(("even", "odd")):
        name = f"{cpu}-{half}-{what}-16k.bin"
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(code[lane::2])
        lines.append(f"{name} {cpu}-{half} {half} bytes of 32 KiB of {origin}")
    return lines


# Linked AVR code of the calibration families: their C files (EVAL_SRC) in
# order, compiled with one flag set and linked together without a C library
# (the calls out of them left 0), placed as AVR_LINKED places the
# training's: at the bottom of a 32 KiB device and in the upper half of a
# 256 KiB one. Each: flag set, address, the most code.
AVR_LINKED_EVAL = [(0, 0, 28672), (1, 0x30000, 65536)]


def avr_linked_eval(sources, tmp):
    """The linked programs of AVR_LINKED_EVAL, each with the C files in it."""
    programs = []
    for flag_set, at, most in AVR_LINKED_EVAL:
        flags = CPUS["avr"]["flags"][flag_set]
        objects, used, total = [], [], 0
        for k, src in enumerate(sources):
            code = compile_one("avr", src, flags, tmp, True)
            if len(code) < 16 or total + len(code) > most:
                continue
            obj = os.path.join(tmp, f"linked-{k}.o")
            os.replace(os.path.join(tmp, "o.o"), obj)
            objects.append(obj)
            used.append(src)
            total += len(code)
        elf = os.path.join(tmp, "linked.elf")
        # Each example program has its main: the first is the one called.
        if run(["avr-gcc"] + flags + ["-nostdlib", "-nostartfiles"] + objects +
               ["-Wl,--allow-multiple-definition", "-Wl,--unresolved-symbols=ignore-all", "-Wl,-e,0",
                f"-Wl,-Ttext={at:#x}", "-o", elf], tmp):
            with open(elf, "rb") as f:
                programs.append((f"{flags[0][6:]}-{at:#x}", elf_code(f.read()), used))
        for obj in objects:
            os.remove(obj)
    return programs


def build_corpus(outdir, half, only):
    os.makedirs(outdir, exist_ok=True)
    listing = []
    sizes = EVAL_SIZES[half]
    with tempfile.TemporaryDirectory() as tmp:
        for cpu, plan in CPUS.items():
            if only and cpu not in only:
                continue
            for path, at, size in plan["eval"] if half == "report" else []:
                code = b"".join(file_code(cpu, path, tmp))[at:at + size]
                if len(code) < size // 2:
                    print("too short:", path, len(code), file=sys.stderr)
                    continue
                name = f"{cpu}-{os.path.basename(os.path.dirname(path)) if path.startswith((UBOOT, PICOLIBC)) else ''}" \
                       f"{os.path.basename(path)}-{at}-{size // 1024}k.bin".replace("/", "_")
                with open(os.path.join(outdir, name), "wb") as f:
                    f.write(fit(code, size))
                listing.append(f"{name} {cpu} {path} bytes {at}+")
            pieces, used = compiled(cpu, EVAL_SRC[half], tmp, True, sum(sizes))
            blob = b"".join(pieces)
            start = 0
            for size in sizes:
                part = blob[start:start + size]
                if len(part) < size:
                    continue
                name = f"{cpu}-examples-{start}-{size // 1024}k.bin"
                with open(os.path.join(outdir, name), "wb") as f:
                    f.write(part)
                listing.append(f"{name} {cpu} compiled: " + " ".join(sources_between(pieces, used, start, start + size)))
                start += size
            print(cpu, len(blob), "bytes of compiled examples from", len(set(used)), "files", file=sys.stderr)
            for what, code, linked_used in avr_linked_eval(EVAL_SRC[half], tmp) if cpu == "avr" and half == "calib" else []:
                start = 0
                for size in sizes:
                    if start + size > len(code):
                        break
                    name = f"avr-linked-{what}-{start}-{size // 1024}k.bin"
                    with open(os.path.join(outdir, name), "wb") as f:
                        f.write(code[start:start + size])
                    listing.append(f"{name} avr linked: " + " ".join(linked_used))
                    start += size
            if cpu in LANE_CPUS:
                for at in range(0, len(blob) - 32767 if half == "calib" else 1, 32768):
                    listing += write_lane_images(outdir, cpu, f"examples-{at}" if at else "examples", blob[at:at + 32768],
                                                 "compiled: " + " ".join(sources_between(pieces, used, at, at + 32768)))
                for path, at, _ in plan["eval"][:1] if half == "report" else []:
                    listing += write_lane_images(outdir, cpu, "firmware", b"".join(file_code(cpu, path, tmp))[at:at + 32768],
                                                 f"{path} bytes {at}+")
        # The 68000's lanes: code of build_models.py's calibration and report
        # families, which no model learns from.
        if not only or "68000" in only:
            lib, ats = M68K_LANES[half]
            code = build_models.text_of(lib)
            for at in ats:
                listing += write_lane_images(outdir, "68000", f"{os.path.basename(lib)}-{at}", code[at:at + 32768],
                                             f"{lib} .text bytes {at}+")
    with open(os.path.join(outdir, "corpus.txt"), "a" if only else "w") as f:
        f.write("\n".join(listing) + "\n")
    print("\n".join(listing), file=sys.stderr)


def build_tuning(outdir):
    """Images of the training families for choosing the stride tables' weights:
    the maths library each word CPU's model learns from (glibc's libm.so.6,
    newlib's libm.a for arm), cut into 16 and 4 KiB, and the lanes of its C
    library; never the corpus."""
    os.makedirs(outdir, exist_ok=True)
    listing = []
    with tempfile.TemporaryDirectory() as tmp:
        for cpu in WORD_BYTES:
            path = next((p for p in CPUS[cpu]["train"] if "libm" in p), CPUS[cpu]["train"][-1])
            code = b"".join(file_code(cpu, path, tmp))
            for at, size in ((16384, 16384), (65536, 16384), (40960, 4096), (98304, 4096)):
                if len(code) < at + size:
                    continue
                name = f"{cpu}-tune-{at}-{size // 1024}k.bin"
                with open(os.path.join(outdir, name), "wb") as f:
                    f.write(fit(code[at:at + size], size))
                listing.append(f"{name} {cpu} {path} bytes {at}+")
            if cpu in LANE_CPUS:
                lib = CPUS[cpu]["train"][0]
                libc = b"".join(file_code(cpu, lib, tmp))
                for at in (131072, 262144, 393216):
                    listing += write_lane_images(outdir, cpu, f"tune-{at}", libc[at:at + 32768], f"{lib} bytes {at}+")
    with open(os.path.join(outdir, "corpus.txt"), "w") as f:
        f.write("\n".join(listing) + "\n")


def sources_section():
    """The section of SOURCES.md that says what each model learnt from and what judges it."""
    out = ["## Models of build_cross.py", "",
           "Built by `build_cross.py models` (packages: scripts/model_deps.sh); `build_cross.py sources`",
           "prints this section, which build_models.py does not write. Every model learns from",
           "the C library sources of sdcc-libraries (`/usr/share/sdcc/lib/src/*.c`, all of them, compiled",
           "with the CPU's compiler and each of its flag sets) and from the compiled libraries below; it is",
           "judged (`build_cross.py corpus DIR calib|report`, bench/bench_blind.cpp) only on the families",
           "below it, none of which any model of this folder learns from. They are split by family into a",
           "calibration set, on which it was decided which models may fix lines and above what margin, and a",
           "report set, judged once after that:",
           "", f"- calibration: compiled C of {CALIB_PACKAGES}, compiled for the CPU",
           "  with the same flag sets, cut into pieces of " + ", ".join(f"{s // 1024}" for s in EVAL_SIZES["calib"]) + " KiB;",
           "  the lanes (below) of each 32 KiB of it; the 68000's lanes of " + M68K_LANES["calib"][0] + " (.text bytes",
           "  " + ", ".join(f"{a}+" for a in M68K_LANES["calib"][1]) + ", build_models.py's calibration family)",
           f"- report: compiled C of {REPORT_PACKAGES}, cut into pieces of",
           "  " + ", ".join(f"{s // 1024}" for s in EVAL_SIZES["report"]) + " KiB, and the firmware named per CPU below, cut at the byte and size given;",
           "  the lanes of the first 32 KiB of the compiled C and of the first firmware file; the 68000's",
           "  lanes of " + M68K_LANES["report"][0] + " (build_models.py's report family)",
           "- calibration, linked AVR code: the calibration C compiled for the AVR and linked together without",
           "  a C library (the first main the one called, calls out of it left 0), in sorted order until",
           "  " + ", ".join(f"{most // 1024} KiB with flag set {k + 1} at {at:#x}" for k, at, most in AVR_LINKED_EVAL) + ",",
           "  cut as the compiled C is (avr-linked-*.bin)",
           "- the H8/300, HC08, STM8 and SM83 are on the calibration side only (5, 12, 9 and 6 pieces): the",
           "  report packages' examples compile to under 4 KiB for them (they want a C library sdcc and the",
           "  H8/300 toolchain lack), and those models stay uncalibrated; only the report side holds firmware", "",
           "| model | compiler, flag sets | trains on (besides sdcc's library) | report set's firmware (besides the compiled examples) |",
           "| --- | --- | --- | --- |"]
    for cpu, plan in CPUS.items():
        flags = "; ".join(" ".join(f) for f in plan["flags"])
        cc = plan["cc"] if plan["cc"] == "sdcc" else plan["cc"] + "gcc"
        train = list(plan["train"])
        if "port" in plan:
            train += [f"{folder}*.s ({plan['port'][0]}) and *.c" for folder in plan["port"][1]]
        if cpu == "avr":
            train += [f"/usr/lib/avr/lib/{lib}/libc.a linked whole for {mcu} at {at:#x}" for mcu, lib, at in AVR_LINKED]
        train = "<br>".join(train) or "nothing else"
        held = "<br>".join(f"{p} (bytes {at}+, {size // 1024 if size >= 1024 else size} {'KiB' if size >= 1024 else 'bytes'})"
                           for p, at, size in plan["eval"]) or "nothing else"
        out.append(f"| {cpu} | {cc}: {flags} | {train} | {held} |")
    out += ["", "Families kept apart: glibc (libc6-*-cross), newlib (libnewlib-arm-none-eabi), avr-libc, libgcc and",
            "sdcc-libraries train; gnulib and the examples of libxmlsec1-dev, libidn2-dev and libtasn1-6-dev",
            "calibrate; picolibc, u-boot-qemu, qemu-system-data's firmware, arduino-core-avr's bootloaders",
            "and the other examples report. The libraries are taken whole: every",
            "executable section of every member of an archive, of a shared library its executable sections;",
            "avr-libc's libc.a is learnt linked (every member, its calls and loads filled in by the linker, as",
            "in a ROM), not member by member; sdcc's port folders are assembled or compiled file by file.",
            "qemu-system-data is in build_models.py's report set too, so none of its files trains any model.", "",
            '### The stride tables',
            '',
            'The models of CPUs whose instructions are words (arm, mips, mipsel, powerpc, sparc, riscv: 4 bytes)',
            'or made of 2-byte words (sh, thumb, h8300) and the lanes of the 32-bit ones (arm-, mips-,',
            'powerpc-even/odd: 2) carry a second table after the pairs (`stride S W`, then 256 rows): each byte',
            'after the byte S before it, learnt from the same training code as the pair table. It ranks the',
            'wirings under its model (weight W beside the pairs); the choice of the model and the fit test use',
            'the pair table alone. W = 1 was chosen among 0.5, 1 and 2 (0.5 and 1 for the 2-byte words) on',
            'images of the training families only (`build_cross.py tune DIR`: the maths library each model',
            "learns from, glibc's libm.so.6, newlib's libm.a, libgcc for the H8/300, cut into 16 and 4 KiB, and",
            'the lanes of 32 KiB of the C library), never on the corpus.', "",
            "### The even and odd bytes", "",
            "NAME-even and NAME-odd (" + ", ".join(LANE_CPUS) + ") learn from the even and the odd bytes of",
            "their CPU's training code above (the 68000's: the code of build_models.py's 68000 model, piece",
            "for piece: sdcc's library sources compiled for it and libc6-m68k-cross's libraries, its training",
            "families, never libgomp or libgcc_s, which judge its lanes) and are judged on the even and odd",
            "bytes of 32 KiB pieces of the held-out code named above.", "",
            "### The test images, tests/data/cpu/", "",
            "4 KiB each, code compiled here from the free sources above, none of it a model's training:",
            "",
            "- NAME.bin: bytes 28672 to 32767 of NAME's compiled examples as the corpus was before its split",
            "  (every example package above in sorted order, then gnulib: the piece NAME-examples-28672-4k.bin;",
            "  its corpus.txt named the C files in it), but stm8.bin: the first",
            "  4 KiB of stm8-examples-0-16k.bin (the later pieces are rijndael's tables, which look random).",
            "- avr-linked.bin: the calibration set's avr-linked-atmega2560-0x30000-28672-4k.bin (linked AVR",
            "  code of the calibration C, above).",
            "- mips-, powerpc-, arm-even.bin and -odd.bin: the last 4 KiB of NAME-even/odd-examples-16k.bin",
            "  (the even or odd bytes of bytes 24576 to 32767 of the compiled examples).",
            "- 68000-even.bin and 68000-odd.bin: the even and odd bytes of the first 8 KiB of the code of",
            "  gnulib's lib/*.c in sorted order (allocator.c, arcfour.c, atexit.c, ...), compiled by",
            "  `m68k-linux-gnu-gcc -m68000 -O2 -c` with the gnulib shim of this script and sdcc's headers.", "",
            "Left out: the 6809, 6800/6801/6803, 68HC11, 8048 and TMS9900, which no Debian 12 compiler",
            "targets; a signal of how well an image decodes as their instructions (libcapstone-dev decodes",
            "the 6800 family) would live outside the solver's library and is not built yet."]
    return "\n".join(out)


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "models":
        out = sys.argv[2] if len(sys.argv) > 2 else HERE
        make_models(out, sys.argv[3:])
    elif len(sys.argv) >= 4 and sys.argv[1] == "corpus" and sys.argv[3] in EVAL_SRC:
        build_corpus(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) == 3 and sys.argv[1] == "tune":
        build_tuning(sys.argv[2])
    elif len(sys.argv) == 2 and sys.argv[1] == "sources":
        print(sources_section())
    else:
        sys.exit(__doc__)
