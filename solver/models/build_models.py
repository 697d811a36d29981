#!/usr/bin/env python3
"""Builds the byte models of the blind solver, and the corpora kept apart from them.

    build_models.py models [OUTDIR [CPU...]] writes NAME.model (of the CPUs named, or all) and
                                            SOURCES.md (default: this folder)
    build_models.py corpus DIR calib|report writes the images of one set into DIR and DIR/corpus.txt

Everything comes from installed Debian packages (scripts/deps.sh does not
need them; only this script does):
    sdcc sdcc-libraries cc65 gcc-m68k-linux-gnu binutils-m68k-linux-gnu gcc binutils
    seabios bochsbios ipxe-qemu vgabios qemu-system-data cbios sigrok-firmware-fx2lafw
    hdmi2usb-fx2-firmware hatari fuse-emulator-common nettle-dev libpng-dev vim-runtime
    xa65 firmware-linux-free syslinux-common zlib1g-dev libcurl4-doc libcurl4-openssl-dev libzstd-dev openocd
    (libc6-m68k-cross, libgomp1-m68k-cross and the rest come with the m68k compiler)

Every source family is in one of three sets (FAMILIES): training, calibration
and report, so that what the thresholds are tuned on and what the figures
are measured on are code the models never saw, of other families too.

A model is the byte-pair statistics of machine code (or text): P(b) and
P(next byte b | byte a), smoothed, stored as -log2 P in quarter bits, one
character of a 64-letter alphabet each, so a model is a 66-line text file.
"""

import concurrent.futures
import glob
import hashlib
import gzip
import math
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/"
QUARTERS = 4  # quantisation steps per bit; 63 steps cap a cost at 15.75 bits
# The least probability of fill after fill (0 bits once quantised, as the Z80 model has it): a run of erased or
# cleared bytes is no CPU's code, and where one model priced it at 0 bits and
# another at 0.75, a firmware mostly 00 went to the model of the cheap run
# (8051 code to the Z80 model, PowerPC firmware to it too) whatever its code.
FILL_RUN = 0.92

SDCC_LIB = "/usr/share/sdcc/lib/src/"
# What sdcc's C library lacks of a hosted one (FILE, open, exit, ...): the
# held-out programs written for a host compile for the Z80 and 8051 with it.
SDCC_SHIM = os.path.join(HERE, "sdcc-shim")
# The libraries' headers those programs include, taken from the host.
LIBRARY_HEADERS = ("zlib.h", "zconf.h", "zstd.h", "zdict.h", "zstd_errors.h", "curl")
# sdcc 4.2 runs for minutes on some of them (zlib's zpipe.c, zran.c, gzlog.c
# and gznorm.c for the Z80, with --max-allocs-per-node 100 too); the rest
# take under 10 s each.
COMPILE_SECONDS = 60
CC65_SAMPLES = "/usr/share/cc65/samples/"
QEMU = "/usr/share/qemu/"
M68K = "/usr/m68k-linux-gnu/lib/"

# The source families, each in one set only: "train" builds the models,
# "calib" is what the thresholds and margins are tuned on, "report" is what
# the benchmark reports. A family is a package, program or library: its ROMs
# and its C sources compiled for any CPU stay in its set, so no code of a
# family is seen by the models and then judged. Each entry: family, set,
# and its parts, (cpu, path or glob) for ROM files taken whole in training
# and cut into images elsewhere, ("c", glob) for C sources compiled for
# every CPU, ("c8", glob) for C compiled for the 8-bit CPUs only (z80,
# 8051, 6502), ("asm-" + cpu, glob) for hand-written assembly of one CPU.
FAMILIES = [
    ("sdcc-libraries", "train", [("c", SDCC_LIB + "*.c"), ("asm-z80", SDCC_LIB + "z80/*.s"),
                                 ("asm-z80", SDCC_LIB + "z180/*.s"), ("asm-z80", SDCC_LIB + "ez80_z80/*.s"),
                                 ("asm-8051", SDCC_LIB + "mcs51/*.asm"),
                                 # sdcc's own build of the library for the 6502, its
                                 # hand-written modules too: a second compiler's code
                                 ("rel-6502", "/usr/share/sdcc/lib/mos6502/mos6502.lib")]),
    ("seabios", "train", [("x86", "/usr/share/seabios/*.bin")]),
    ("bochsbios", "train", [("x86", "/usr/share/bochs/BIOS-bochs-l*")]),
    ("libc6-m68k-cross", "train", [("68000", M68K + n) for n in
                                   ("libc.so.6", "libm.so.6", "ld.so.1", "libnsl.so.1", "libresolv.so.2")]),
    ("base-files", "train", [("text", "/usr/share/common-licenses/*")]),
    # Licences alone are one kind of prose: without text set out in headings
    # and lists the x86 model, full of BIOS messages, won plain documents.
    ("git", "train", [("text", "/usr/share/doc/git/RelNotes/2.[34]*.txt")]),
    # Beside the C64's, every target's library and drivers: their own
    # modules are hand-written for other machines (what the targets share,
    # the runtime and most of the C library, is taken once).
    ("cc65", "train", [("6502-samples", CC65_SAMPLES + "*.c"), ("6502-library", "/usr/share/cc65/lib/*.lib"),
                       ("6502-o65", "/usr/share/cc65/target/*/drv/*/*")]),
    # Hand-written code of other families beside the compilers': with cc65's
    # alone the 6502 model called hand-written programs no_model, and the
    # 8051 model, sdcc's alone, lost FX2 firmware to the Z80 model.
    ("xa65", "train", [("xa-6502", "/usr/share/doc/xa65/examples/pack_eng.a65")]),
    ("firmware-linux-free", "train", [("8051-fw", "/lib/firmware/keyspan_pda/*.fw"),
                                      ("8051", "/lib/firmware/usbdux*_firmware.bin")]),
    ("syslinux-common", "train", [("x86", "/usr/lib/syslinux/memdisk"), ("x86", "/usr/lib/syslinux/mbr/*.bin")]),
    # The only hand-written Z80 ROMs Debian ships: without them the Z80 model
    # knows only compiled code and loses real ROMs to the x86 model.
    ("cbios", "train", [("z80", "/usr/share/cbios/*.rom")]),

    # Past its first pages an iPXE ROM is compressed.
    ("ipxe-qemu", "calib", [("x86", "/usr/lib/ipxe/qemu/pxe-*.rom", 4096)]),
    ("vgabios", "calib", [("x86", "/usr/share/vgabios/vgabios-*.bin")]),
    ("libgomp1-m68k-cross", "calib", [("68000", M68K + "libgomp.so.1.0.0")]),
    ("hatari", "calib", [("text", "/usr/share/doc/hatari/*.txt"), ("graphics", "/usr/share/hatari/hatari-icon.bmp")]),
    ("fuse-emulator-common", "calib", [("graphics", "/usr/share/fuse/keyboard.scr"),
                                       ("graphics", "/usr/share/fuse/fuse.font")]),
    ("crasm", "calib", [("crasm-6502", "/usr/share/doc/crasm/examples/Microchess6502.txt.gz"),
                        ("crasm-6502", "/usr/share/doc/crasm/examples/uchess2.65C02.gz"),
                        ("crasm-6502", "/usr/share/doc/crasm/examples/math16.6502")]),
    ("openmsx-data", "calib", [("table", "/usr/share/openmsx/shaders/HQ2x*.dat")]),
    ("libc-bin", "calib", [("table", "/usr/lib/locale/C.utf8/LC_CTYPE")]),
    # Held-out code of the Z80, 8051 and 6502, without which their models
    # fixed no line (no row in blind.cpp's heldOutFits): programs written
    # for a host, compiled with sdcc's stand-in headers (sdcc-shim/) and
    # cc65's own, and an 8051 firmware. Only for those CPUs: the x86 and
    # 68000 rows were read off the set without them.
    ("zlib1g-dev", "calib", [("c8", "/usr/share/doc/zlib1g-dev/examples/*.c")]),
    ("libcurl4-doc", "calib", [("c8", "/usr/share/doc/libcurl4/examples/*.c")]),
    ("libzstd-dev", "calib", [("c8", "/usr/share/doc/libzstd-dev/examples/*.c")]),
    ("openocd", "calib", [("8051", "/usr/share/openocd/OpenULINK/ulink_firmware.hex")]),

    ("qemu-system-data", "report", [("x86", QEMU + n) for n in ("sgabios.bin", "linuxboot_dma.bin", "qboot.rom",
                                                               "kvmvapic.bin", "pvh.bin", "multiboot_dma.bin")] +
     [("sparc", QEMU + "openbios-sparc32"), ("powerpc", QEMU + "openbios-ppc"),
      ("riscv", QEMU + "opensbi-riscv64-generic-fw_dynamic.bin"), ("hppa", QEMU + "hppa-firmware.img"),
      ("s390", QEMU + "s390-ccw.img"), ("alpha", QEMU + "palcode-clipper"), ("powerpc-mostly-00", QEMU + "slof.bin", (65536, 16384))]),
    ("sigrok-firmware-fx2lafw", "report", [("8051", "/usr/share/sigrok-firmware/fx2lafw-" + n + ".fw") for n in
                                           ("cypress-fx2", "hantek-6022be", "sigrok-fx2-16ch")]),
    # Built on the same FX2 library as sigrok's firmware, so in the same set.
    ("hdmi2usb-fx2-firmware", "report", [("8051", "/lib/firmware/opsis-fx2/*.ihx")]),
    ("libgcc-s2-m68k-cross", "report", [("68000", M68K + "libgcc_s.so.2")]),
    ("libatomic1-m68k-cross", "report", [("68000", M68K + "libatomic.so.1.2.0")]),
    ("acme", "report", [("6502", "/usr/share/doc/acme/examples/*.exp")]),
    ("vim-runtime", "report", [("text", "/usr/share/vim/vim90/doc/[a-c]*.txt"),
                               ("table", "/usr/share/vim/vim90/spell/en.latin1.spl")]),
    ("libgnutls30", "report", [("compressed", "/usr/share/doc/libgnutls30/changelog.gz")]),
]
# The PC Engine's library and drivers are left out: its CPU, a 65C02 with
# instructions and a memory map of its own, is not the 6502 of other boards.
LEFT_OUT = ("/usr/share/cc65/lib/pce.lib", "/usr/share/cc65/target/pce/")
MODEL_CPUS = ("z80", "6502", "68000", "x86", "8051", "text")
# The test's pieces of real code (tests/test_blind_trust.cpp), cut by hand.
TEST_PIECES = [
    ("6502-acme-ddrv128.exp", "acme's `/usr/share/doc/acme/examples/ddrv128.exp` as shipped (hand-written 6502 code, "
     "641 bytes; the test pads it with 0xFF to 2 KiB)"),
    ("powerpc-slof-69632-4k.bin", "qemu-system-data's `/usr/share/qemu/slof.bin`, bytes 69632 to 73727 (PowerPC "
     "firmware, 3568 of its bytes 00)"),
    ("powerpc-slof-65536-4k.bin", "qemu-system-data's `/usr/share/qemu/slof.bin`, bytes 65536 to 69631 (PowerPC "
     "firmware, 3595 of its bytes 00: the first 4 KiB of the report set's piece, whose lines the Z80 model fixed)"),
    ("alpha-palcode-clipper-94208-4k.bin", "qemu-system-data's `/usr/share/qemu/palcode-clipper`, bytes 94208 to "
     "98303 (Alpha firmware)"),
    ("x86-pvh.bin", "qemu-system-data's `/usr/share/qemu/pvh.bin` as shipped (x86 boot code, 1536 bytes; it leads "
     "the next model by less than held-out x86 code did, more than any image of another kind)"),
    ("8051-fx2lafw-sigrok-fx2-8ch.fw", "sigrok-firmware-fx2lafw's `/usr/share/sigrok-firmware/fx2lafw-sigrok-fx2-8ch.fw` "
     "as shipped (8051 firmware, 8120 bytes, 3850 of them 00; the test pads it with 0xFF to 8 KiB)"),
]
# tests/test_cpu_models.cpp's pieces of these models' held-out code (the
# rest of tests/data/cpu/ is build_cross.py's).
CPU_TEST_PIECES = [
    ("8051.bin", "bytes 4096 to 8191 of the calibration image `8051-libzstd-dev-c-0-8k.bin` (libzstd-dev's examples "
     "compiled by sdcc for the 8051, `build_models.py corpus DIR calib`)"),
    ("z80.bin", "bytes 4096 to 8191 of the calibration image `z80-libzstd-dev-c-0-8k.bin` (libzstd-dev's examples "
     "compiled by sdcc for the Z80 and linked, `build_models.py corpus DIR calib`)"),
    ("6502.bin", "bytes 0 to 4095 of the calibration image `6502-zlib1g-dev-c-0-8k.bin` (zlib1g-dev's examples "
     "compiled by cc65 and linked, `build_models.py corpus DIR calib`)"),
]
COMPILED_CPUS = ("z80", "8051", "68000", "x86", "6502")
EIGHT_BIT_CPUS = ("z80", "8051", "6502")
# Images cut from a family outside training: at most this many bytes of a
# file, and at most this many images of one CPU a family.
IMAGE_BYTES = 32768
IMAGES_PER_FAMILY = 4


def parts_of(family_set):
    """(family, kind, paths, bytes): bytes, where a part gives it, is how much
    of the start of each file is what the kind says."""
    for family, where, parts in FAMILIES:
        if where == family_set:
            for kind, pattern, *first in parts:
                paths = [p for p in sorted(glob.glob(pattern)) if not p.startswith(LEFT_OUT)]
                yield family, kind, paths, (first[0] if first else None)


def run(cmd, cwd, timeout=None):
    try:
        return subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=timeout).returncode == 0
    except subprocess.TimeoutExpired:
        return False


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


def cc65_code(src, tmp, whole, inc=(), at=None):
    """6502 code of one C file by cc65 for the C64: the whole program, or
    only the file's own code, cut out by the linker's map, so that the
    runtime cc65 links into every program stays with cc65's own family.
    What the file calls but does not define is given an address, as a
    linker given the rest of its program would. Given `at`, the file's code
    is linked there (cc65_placed)."""
    obj = os.path.join(tmp, "m.o")
    if not run(["cl65", "-t", "c64", "-O"] + list(inc) + ["-c", "-o", obj, src], tmp):
        return b""
    return cc65_linked(obj, tmp, whole) if at is None else cc65_placed(obj, tmp, at)


def cc65_library(lib):
    """The code of each module of a cc65 library, each linked as cc65_code
    links a file's: the runtime is mostly hand-written assembly, which the
    samples hold only the little of that they call. Modules another
    target's linker script has no room for (segments the C64's lacks) are
    left out."""
    names = subprocess.run(["ar65", "l", lib], capture_output=True, text=True).stdout.split()
    modules = []
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            obj = os.path.join(tmp, "m.o")
            if os.path.exists(obj):
                os.remove(obj)
            if run(["ar65", "x", lib, name], tmp) and os.path.exists(os.path.join(tmp, name)):
                os.replace(os.path.join(tmp, name), obj)
                modules.append(cc65_linked(obj, tmp, whole=False))
    return modules


LIBRARY_MODULES = {}  # cc65_library of each library, made once


def cc65_libraries(libs):
    """cc65_library of each of libs, side by side (one takes the better part of a minute)."""
    with concurrent.futures.ProcessPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        return dict(zip(libs, pool.map(cc65_library, libs)))


def o65_code(path, base=0x8000, unresolved=0xC000):
    """The code of a cc65 driver (an o65 module): its text segment, relocated
    as the loader places it, what it imports given an address as
    cc65_linked gives one; not its header, tables of imports and
    relocations or exports."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:5] != b"\x01\x00o65" or len(data) < 26:
        return b""
    mode = int.from_bytes(data[6:8], "little")
    size = 4 if mode & 0x2000 else 2
    words = [int.from_bytes(data[8 + size * k:8 + size * (k + 1)], "little") for k in range(9)]
    tbase, tlen, dbase, dlen, bbase = words[:5]
    at = 8 + 9 * size
    while data[at] != 0:  # header options
        at += data[at]
    at += 1
    text = bytearray(data[at:at + tlen])
    at += tlen + dlen
    count = int.from_bytes(data[at:at + size], "little")
    at += size
    for _ in range(count):
        at = data.index(0, at) + 1
    # each segment moved to follow the text at base; the zero page stays
    delta = {0: unresolved, 2: base - tbase, 3: base + tlen - dbase, 4: base + tlen + dlen - bbase}
    pos = tbase - 1
    while data[at] != 0:
        while data[at] == 255:
            pos += 254
            at += 1
        pos += data[at]
        kind, segment = data[at + 1] & 0xE0, data[at + 1] & 0x1F
        at += 2
        if segment == 0:
            at += size
        d, k = delta.get(segment, 0), pos - tbase
        if kind == 0x80 and k + 1 < len(text):
            v = (int.from_bytes(text[k:k + 2], "little") + d) & 0xFFFF
            text[k:k + 2] = v.to_bytes(2, "little")
        elif kind == 0x40:
            low = 0 if mode & 0x4000 else data[at]
            at += 0 if mode & 0x4000 else 1
            if k < len(text):
                text[k] = ((text[k] << 8 | low) + d) >> 8 & 0xFF
        elif kind == 0x20 and k < len(text):
            text[k] = (text[k] + d) & 0xFF
        elif kind == 0xC0:
            at += 2
    return bytes(text)


def sdcc_library(lib, tmp):
    """The code of every module of one of sdcc's own libraries (an archive of .rel)."""
    out = os.path.join(tmp, "lib")
    os.makedirs(out, exist_ok=True)
    names = subprocess.run(["ar", "t", lib], capture_output=True, text=True).stdout.split()
    if not run(["ar", "x", lib], out):
        return []
    modules = [rel_code(os.path.join(out, n)) for n in names if os.path.exists(os.path.join(out, n))]
    for n in os.listdir(out):
        os.remove(os.path.join(out, n))
    return modules


def cc65_linked(obj, tmp, whole):
    prg, mapfile, stub = (os.path.join(tmp, n) for n in ("m.prg", "m.map", "stub.s"))
    exports = set()
    for _ in range(3):
        with open(stub, "w") as f:
            f.write(".forceimport __STARTUP__\n" + "".join(f".export {s}\n{s} = $C000\n" for s in sorted(exports)))
        r = subprocess.run(["cl65", "-t", "c64", "-m", mapfile, "-o", prg, obj, stub], cwd=tmp,
                           capture_output=True, text=True)
        if r.returncode == 0:
            break
        missing = set(re.findall(r"Unresolved external '([^']+)'", r.stderr + r.stdout))
        if not missing - exports:
            return b""
        exports |= missing
    else:
        return b""
    with open(prg, "rb") as f:
        image = f.read()
    if whole:
        return image[2:]
    with open(mapfile) as f:
        text = f.read()
    code_start = int(re.search(r"^CODE\s+([0-9A-F]+)", text, re.M).group(1), 16)
    module = re.search(r"^m\.o:\n((?:\s+\S+\s+Offs=.*\n)+)", text, re.M)
    if module is None:
        return b""
    seg = re.search(r"CODE\s+Offs=([0-9A-F]+)\s+Size=([0-9A-F]+)", module.group(1))
    if seg is None:
        return b""
    at = code_start + int(seg.group(1), 16) - 0x0801 + 2
    return image[at:at + int(seg.group(2), 16)]


# A ROM of cc65's code for cc65_placed: the file's code alone in the image,
# everything else in RAM below it (no file), so the image is the code.
CC65_ROM_CONFIG = """MEMORY {{
    ZP:  file = "", start = $0002, size = $00FE, type = rw;
    RAM: file = "", start = $0200, size = $7E00, type = rw;
    ROM: file = %O, start = ${at:04X}, size = ${size:04X}, type = ro;
}}
SEGMENTS {{
    ZEROPAGE: load = ZP, type = zp, optional = yes;
    CODE: load = ROM, type = ro;
    {ram}
}}
"""


def cc65_placed(obj, tmp, at):
    """A cc65 object's code (as cc65_code cuts it) linked at `at`, as
    z80_linked links the Z80's: the file's own jsr and jmp land in the image
    where the routine called sits. What it calls outside itself, the
    runtime too, is at $C000, a multiple of every image's size (no target),
    as the Z80's is at 0; its zero-page cells where the C64's runtime has
    them, as in cc65_code."""
    code = cc65_linked(obj, tmp, whole=False)
    if not code:
        return b""
    with open(os.path.join(tmp, "m.map")) as f:
        zp = dict(re.findall(r"^(\S+)\s+0000([0-9A-F]{2}) \w*Z", f.read(), re.M))
    dump = subprocess.run(["od65", "--dump-imports", "--dump-segments", obj], capture_output=True, text=True).stdout
    imports = re.findall(r"Address size:\s+0x(\d\d)\s+\(\w+\)\s+Name:\s+\"([^\"]+)\"", dump)
    segments = set(re.findall(r"Name:\s+\"([A-Z_]+)\"\s+Flags", dump)) - {"CODE", "ZEROPAGE", "NULL"}
    stub, cfg, out = (os.path.join(tmp, n) for n in ("place.s", "place.cfg", "place.bin"))
    with open(stub, "w") as f:
        for name, size in sorted({name: size for size, name in imports}.items()):
            if size == "01":
                f.write(f".exportzp {name}\n{name} = ${zp.get(name, '80')}\n")
            else:
                f.write(f".export {name}\n{name} = $C000\n")
    with open(cfg, "w") as f:
        f.write(CC65_ROM_CONFIG.format(at=at, size=0x10000 - at, ram="\n    ".join(
            f"{s}: load = RAM, type = rw, optional = yes;" for s in sorted(segments))))
    if os.path.exists(out):
        os.remove(out)
    if not (run(["ca65", "-o", stub + ".o", stub], tmp) and run(["ld65", "-C", cfg, "-o", out, obj, stub + ".o"], tmp)):
        return b""
    with open(out, "rb") as f:
        placed = f.read()
    return placed if len(placed) == len(code) else b""


def library_headers(tmp):
    """A folder of the headers of the libraries the held-out programs call,
    without the host's C library, which would not compile for a small CPU."""
    shim = os.path.join(tmp, "libs")
    if not os.path.isdir(shim):
        os.makedirs(shim)
        for name in LIBRARY_HEADERS:
            for path in ("/usr/include/" + name, "/usr/include/x86_64-linux-gnu/" + name):
                if os.path.exists(path) and not os.path.exists(os.path.join(shim, name)):
                    os.symlink(path, os.path.join(shim, name))
    return shim


def z80_linked(rel, base, tmp):
    """A Z80 object linked with its code at `base`, its variables in RAM
    above the code: the areas that go to a ROM in the order of the object
    (as rel_code reads it), what it calls outside itself at 0. An image is
    cut from these at multiples of its size, so an absolute call lands in
    it where the routine called sits."""
    areas = re.findall(r"^A (\S+) size ([0-9A-F]+) flags ([0-9A-F]+)", open(rel).read(), re.M)
    at, places = base, []
    for name, size, flags in areas:
        if name in ("_DATA", "_INITIALIZED", "_BSS", "_HEAP") or int(flags, 16) & 8:
            continue  # RAM, or absolute
        places += ["-b", f"{name}=0x{at:04X}"]
        at += int(size, 16)
    ihx = os.path.join(tmp, "l.ihx")
    if os.path.exists(ihx):
        os.remove(ihx)
    run(["sdldz80", "-n", "-i", ihx] + places + ["-b", "_DATA=0xC000", "-b", "_INITIALIZED=0xE000", rel], tmp)
    if at == base or not os.path.exists(ihx):
        return b""
    image = bytearray(at - base)
    with open(ihx) as f:
        for line in f:
            n, addr, kind = int(line[1:3], 16), int(line[3:7], 16), line[7:9]
            if kind == "00":
                for k in range(n):
                    if base <= addr + k < at:
                        image[addr + k - base] = int(line[9 + 2 * k:11 + 2 * k], 16)
    return bytes(image)


def compile_one(cpu, src, tmp, base=None):
    """Machine code for one C file, or b"" when it does not compile for the CPU.
    Z80 and 6502 code given a base is linked there (z80_linked,
    cc65_placed): the code of the held-out images, whose calls the solver
    follows; training reads only byte pairs and takes the objects as they are."""
    hosted = not src.startswith("/usr/share/sdcc")
    inc = ["-I", os.path.dirname(src), "-I", library_headers(tmp)] if hosted else ["-I/usr/share/sdcc/include"]
    obj = os.path.join(tmp, "o")
    for f in glob.glob(obj + "*"):
        os.remove(f)
    if cpu in ("z80", "8051"):
        # 8051 code differs much by memory model, Z80 code by what the
        # compiler optimises for and how it passes arguments: each source
        # once per variant, so that the model is not one setting's.
        variants = ([["-mz80", "--opt-code-size"], ["-mz80", "--opt-code-speed", "--sdcccall", "0"],
                     ["-mz180", "--opt-code-speed"]] if cpu == "z80" else
                    [["-mmcs51", m, "--opt-code-size"] for m in ("--model-small", "--model-medium", "--model-large")] +
                    [["-mmcs51", "--model-large", "--stack-auto", "--opt-code-speed"]])
        code = b""
        for v in variants:
            shim = ["-I", SDCC_SHIM] + inc if hosted else []
            if run(["sdcc"] + v + shim + ["-c", src, "-o", obj + ".rel"], tmp, COMPILE_SECONDS if hosted else None):
                code += (rel_code(obj + ".rel") if base is None or cpu != "z80" else
                         z80_linked(obj + ".rel", base + len(code), tmp))
        return code
    if cpu == "6502":
        # at the image's place in a ROM at $8000, as the Z80's code is linked
        at = None if base is None else 0x8000 + base % 0x4000
        return cc65_code(src, tmp, whole=False, inc=inc if hosted else [], at=at)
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


def assembled(cpu, src, tmp):
    """Hand-written assembly of the sdcc runtime, assembled: the code of its T records."""
    obj = os.path.join(tmp, "a.rel")
    if os.path.exists(obj):
        os.remove(obj)
    assembler = "sdasz80" if cpu == "z80" else "sdas8051"
    if not run([assembler, "-plosgff", obj, src], tmp) or not os.path.exists(obj):
        return b""
    return rel_code(obj)


def crasm_code(path, tmp):
    """A hand-written 6502 program shipped as source (gzipped or not), assembled."""
    src, srec, out = (os.path.join(tmp, n) for n in ("c.asm", "c.srec", "c.bin"))
    with (gzip.open(path) if path.endswith(".gz") else open(path, "rb")) as f, open(src, "wb") as g:
        g.write(f.read())
    if not run(["crasm", "-o", srec, src], tmp):
        return b""
    if not run(["objcopy", "-I", "srec", "-O", "binary", srec, out], tmp):
        return b""
    with open(out, "rb") as f:
        return f.read()


def xa_code(path, tmp):
    """A hand-written 6502 program assembled by xa, its includes beside it."""
    out = os.path.join(tmp, "x.bin")
    if not run(["xa", "-I", os.path.dirname(path), "-o", out, path], tmp) or not os.path.exists(out):
        return b""
    with open(out, "rb") as f:
        return f.read()


def linux_fw(path):
    """A firmware file of the kernel's own format (ihex2fw): records of a
    32-bit address, a 16-bit length and the bytes, each padded to 4, laid
    out as the loader writes them, gaps erased."""
    with open(path, "rb") as f:
        data = f.read()
    image, at = bytearray(), 0
    while at + 6 <= len(data):
        addr, length = int.from_bytes(data[at:at + 4], "big"), int.from_bytes(data[at + 4:at + 6], "big")
        if length == 0:
            break
        if addr + length > len(image):
            image += b"\xff" * (addr + length - len(image))
        image[addr:addr + length] = data[at + 6:at + 6 + length]
        at += (6 + length + 3) & ~3
    return bytes(image)


def unseen(modules, seen):
    """The modules not taken before, joined: what libraries share (cc65's
    targets the runtime, sdcc's the C library) weighs once."""
    out = b""
    for m in modules:
        h = hashlib.sha1(m).digest()
        if len(m) and h not in seen:
            seen.add(h)
            out += m
    return out


def code_of(kind, cpu, path, tmp, seen=None):
    """The bytes one part gives a CPU: a ROM file, C compiled, or assembly."""
    seen = set() if seen is None else seen
    if kind in ("c", "c8"):
        return compile_one(cpu, path, tmp) if cpu in (COMPILED_CPUS if kind == "c" else EIGHT_BIT_CPUS) else b""
    if kind.startswith("asm-"):
        return assembled(cpu, path, tmp) if kind == "asm-" + cpu else b""
    if kind == "6502-samples":
        return cc65_code(path, tmp, whole=True) if cpu == "6502" else b""
    if kind == "crasm-6502":
        return crasm_code(path, tmp) if cpu == "6502" else b""
    if kind == "6502-library":
        if cpu != "6502":
            return b""
        if path not in LIBRARY_MODULES:
            LIBRARY_MODULES.update(cc65_libraries([p for _, k, ps, _ in parts_of("train") if k == kind for p in ps]))
        return unseen(LIBRARY_MODULES[path], seen)
    if kind == "6502-o65":
        return unseen([o65_code(path)], seen) if cpu == "6502" else b""
    if kind == "rel-6502":
        return unseen(sdcc_library(path, tmp), seen) if cpu == "6502" else b""
    if kind == "xa-6502":
        return xa_code(path, tmp) if cpu == "6502" else b""
    if kind == "8051-fw":
        return linux_fw(path) if cpu == "8051" else b""
    return text_of(path) if kind == cpu else b""


def text_of(path):
    if path.endswith((".ihx", ".hex")):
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
        data = f.read()
    return data


def pair_counts(pieces, stride=1):
    """Counts of each byte and of each byte `stride` after another, with the
    fill a ROM holds beside its code added, and the byte histogram smoothed
    and floored: what a model's table is made of."""
    uni = [0] * 256
    pair = [[0] * 256 for _ in range(256)]
    total = 0
    for p in pieces:
        for b in p:
            uni[b] += 1
        for a, b in zip(p, p[stride:]):
            pair[a][b] += 1
        total += len(p)
    # ROMs are bigger than their code or text: the rest is erased (0xFF) or
    # cleared (0x00). Text without it paid 15.75 bits for each byte of fill,
    # and a padded document went to a model of code.
    fill = total // 20
    for v in (0x00, 0xFF):
        uni[v] += fill
        pair[v][v] += fill
    total += 2 * fill
    # A little of random bytes in every probability, so that code unlike the
    # training's costs a bounded amount rather than the quantisation's cap.
    pu = [0.98 * (uni[b] + 0.5) / (total + 128.0) + COST_FLOOR for b in range(256)]
    return pair, pu, total


COST_FLOOR = 0.02 / 256
PAIR_BETA = 8.0  # how many bytes' worth of the histogram each row of pairs leans on
# The 6502's rows lean on it far more: its operands are each program's own
# zero-page cells and addresses, so pairs seen once in cc65's code told a
# hand-written program little, and crasm's programs (calibration) cost more
# under the 6502 model than their best wrong wiring under 68000-odd's. 256
# was chosen among 8, 64, 256, 512 and 1024 on the calibration sets: from
# 512 on it took compiled code of other CPUs (build_cross.py's calibration
# hc08, stm8 and sm83) from the models that had it.
PAIR_BETAS = {"6502": 256.0}


def cost_char(p):
    return ALPHABET[min(63, max(0, int(round(-math.log2(p) * QUARTERS))))]


def row_probabilities(pair, pu, a, beta=PAIR_BETA):
    row = sum(pair[a])
    return [0.98 * (pair[a][b] + beta * pu[b]) / (row + beta) + COST_FLOOR for b in range(256)]


def model_lines(name, pieces):
    pair, pu, total = pair_counts(pieces)
    lines = ["zelkor-model 1 " + name, "unigram " + "".join(cost_char(pu[b]) for b in range(256))]
    for a in range(256):
        p = row_probabilities(pair, pu, a, PAIR_BETAS.get(name, PAIR_BETA))
        if a in (0x00, 0xFF) and p[a] < FILL_RUN:
            rest = 1.0 - p[a]
            p = [FILL_RUN if b == a else p[b] * (1.0 - FILL_RUN) / rest for b in range(256)]
        lines.append("".join(cost_char(v) for v in p))
    return lines, total


def build_models(outdir, cpus=MODEL_CPUS):
    """The models of cpus (the others' files and sections of SOURCES.md kept
    as they are) and SOURCES.md."""
    sources_path = os.path.join(outdir, "SOURCES.md")
    sections = []
    if os.path.exists(sources_path):
        with open(sources_path) as f:
            sections = re.split(r"(?m)^(?=## )", f.read())[1:]
    sources_md = ["# Sources of the blind solver's models", "",
                  "Built by `build_models.py models` from installed Debian packages. Every source family (a",
                  "package, program or library) is in one set only: training (the models), calibration (what the",
                  "thresholds and margins are tuned on: `build_models.py corpus DIR calib`) or report (what",
                  "doc/benchmarks.md reports: `build_models.py corpus DIR report`). C sources are compiled for",
                  "each CPU (`c8`: the Z80, 8051 and 6502 only; programs written for a host get sdcc's stand-in",
                  "headers of `sdcc-shim/` and their libraries' headers from the host); a 6502 image of C holds only",
                  "its own file's code, not the cc65 runtime linked to it; a Z80 or 6502 image of C is linked where the",
                  "image holds it (its calls land on the routines they call; what it calls outside itself, the 6502's",
                  "runtime too, is at 0 or $C000, a multiple of the image's size). A held-out",
                  "family's C is compiled in order until its images are full; sdcc is given 60 s a file (it runs for",
                  "minutes on some of zlib's). Of cc65's libraries and drivers (every target's but the PC Engine's) and",
                  "sdcc's 6502 library, a module the same as one taken before is not taken again.", "",
                  "## The families and their sets", ""]
    for family, where, parts in FAMILIES:
        described = [f"{part[0]} `{part[1]}`" + ("" if len(part) < 3 else f" (its first {part[2]} bytes)"
                                                if isinstance(part[2], int) else f" ({part[2][1]} bytes from {part[2][0]})")
                     for part in parts]
        sources_md.append(f"- {family}: {where}: " + ", ".join(described))
    sources_md.append("")
    with tempfile.TemporaryDirectory() as tmp:
        for cpu in MODEL_CPUS:
            if cpu not in cpus:
                sources_md += [sec.rstrip("\n") + "\n" for sec in sections if sec.startswith(f"## {cpu}:")]
                continue
            pieces, used, seen = [], [], set()
            for family, kind, paths, first in parts_of("train"):
                for path in paths:
                    code = code_of(kind, cpu, path, tmp, seen)[:first]
                    if len(code) >= 16:
                        pieces.append(code)
                        used.append((family, path))
            lines, total = model_lines(cpu, pieces)
            with open(os.path.join(outdir, cpu + ".model"), "w") as f:
                f.write("\n".join(lines) + "\n")
            sources_md.append(f"## {cpu}: {total} bytes from {len(used)} files")
            sources_md.append("")
            for family in sorted({f for f, _ in used}):
                names = [os.path.basename(p) for f, p in used if f == family]
                sources_md.append(f"- {family}: " + ", ".join(names))
            sources_md.append("")
            print(cpu, total, "bytes,", len(used), "files", file=sys.stderr)
    sources_md += ["## The pieces in tests/data/blind/", "",
                   "Real code the tests scramble, none of it any model's training (the families are in the report",
                   "set above):", ""] + [f"- {name}: {what}" for name, what in TEST_PIECES] + [""]
    sources_md += ["## The pieces in tests/data/cpu/ of these models", ""] + \
        [f"- {name}: {what}" for name, what in CPU_TEST_PIECES] + [""]
    # Sections of other models' scripts are kept as they are, after these.
    mine = tuple(f"## {cpu}:" for cpu in MODEL_CPUS) + ("## The families", "## The evaluation corpus",
                                                          "## The pieces in tests/data/blind/",
                                                          "## The pieces in tests/data/cpu/ of these models")
    kept = [sec.rstrip("\n") for sec in sections if not sec.startswith(mine)]
    with open(sources_path, "w") as f:
        f.write("\n".join(sources_md + [sec + "\n" for sec in kept]))


def fit(data, size):
    data = data[:size]
    return data + b"\xff" * (size - len(data))


def image_size(length):
    return min(IMAGE_BYTES, max(2048, 1 << max(0, (length - 1).bit_length())))


def busiest_window(data):
    """Where an image's worth of a longer file holds the least fill (its
    commonest value), at a multiple of 4 KiB: a ROM's code may sit at its
    top, a firmware's in its middle."""
    best, best_fill = 0, None
    for at in range(0, len(data) - IMAGE_BYTES + 1, 4096):
        window = data[at:at + IMAGE_BYTES]
        fill = max(window.count(v) for v in set(window))
        if best_fill is None or fill < best_fill:
            best, best_fill = at, fill
    return best


def build_corpus(outdir, family_set):
    """The images of one set's families: each ROM file once (its middle where
    it is longer than an image), the C of a family compiled for each CPU and
    cut into 8 KiB images; at most IMAGES_PER_FAMILY of one family and CPU."""
    os.makedirs(outdir, exist_ok=True)
    listing = []
    with tempfile.TemporaryDirectory() as tmp:
        for family, kind, paths, first in parts_of(family_set):
            if kind in ("c", "c8"):
                for cpu in COMPILED_CPUS if kind == "c" else EIGHT_BIT_CPUS:
                    # Sources in order until the images are full: the rest
                    # would be cut away, and sdcc takes seconds a file.
                    blob = b""
                    for p in paths:
                        if len(blob) >= IMAGES_PER_FAMILY * 8192:
                            break
                        blob += compile_one(cpu, p, tmp, base=len(blob))
                    for k, at in enumerate(range(0, len(blob), 8192)):
                        part = blob[at:at + 8192]
                        if k == IMAGES_PER_FAMILY or len(part) < 512:
                            break
                        size = image_size(len(part))
                        name = f"{cpu}-{family}-c-{at}-{size // 1024}k.bin"
                        with open(os.path.join(outdir, name), "wb") as f:
                            f.write(fit(part, size))
                        listing.append(f"{name} {cpu} {family} {family_set} compiled C, bytes {at}+")
                continue
            taken = 0
            for path in paths:
                cpu = "6502" if kind in ("6502-samples", "crasm-6502") else kind
                data = code_of(kind, cpu, path, tmp) if cpu == "6502" else text_of(path)
                if isinstance(first, tuple):  # (offset, bytes): a piece of a known kind
                    data = data[first[0]:first[0] + first[1]]
                else:
                    data = data[:first]
                if path.endswith(".gz"):
                    data = data[:IMAGE_BYTES]  # compressed bytes as they are
                if len(data) < 256 or taken == IMAGES_PER_FAMILY:
                    continue
                at = 0 if len(data) <= IMAGE_BYTES else busiest_window(data)
                size = image_size(len(data) - at)
                name = f"{cpu}-{family}-{os.path.basename(path)}-{at}-{size // 1024}k.bin"
                with open(os.path.join(outdir, name), "wb") as f:
                    f.write(fit(data[at:], size))
                origin = first[0] if isinstance(first, tuple) else 0
                listing.append(f"{name} {cpu} {family} {family_set} {path} bytes {origin + at}+")
                taken += 1
    with open(os.path.join(outdir, "corpus.txt"), "w") as f:
        f.write("\n".join(listing) + "\n")
    print("\n".join(listing), file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "models":
        build_models(sys.argv[2] if len(sys.argv) > 2 else HERE, tuple(sys.argv[3:]) or MODEL_CPUS)
    elif len(sys.argv) == 4 and sys.argv[1] == "corpus" and sys.argv[3] in ("calib", "report"):
        build_corpus(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
