#!/usr/bin/env python3
"""Makes the sample images the README's examples run on.

rom.bin is an 8 KiB image of the project's own making, laid out as a small
program ROM is: code at the bottom, tables, text, erased (0xFF) space and the
vectors at the top. dump.bin is what a board reads back when its D7 and D0
are swapped and its A12 and A0 are swapped: byte j of the dump is byte p(j)
of the ROM with bits 7 and 0 exchanged, p exchanging address bits 12 and 0.
Run it from anywhere; it writes next to itself.
"""
import math
import os

SIZE = 8192


def code(length):
    # A fixed walk over a few common 8-bit opcodes with their operands.
    ops = [(0x3E, 1), (0x21, 2), (0xCD, 2), (0xC9, 0), (0x77, 0), (0x23, 0), (0x10, 1),
           (0xFE, 1), (0x20, 1), (0xC3, 2), (0x7E, 0), (0xB7, 0), (0x28, 1), (0x11, 2)]
    state = 12345
    out = bytearray()
    while len(out) < length:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        op, operands = ops[(state >> 16) % len(ops)]
        out.append(op)
        for k in range(operands):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            out.append(((state >> 16) & 0x1F) if k == 1 else (state >> 16) & 0xFF)
    return out[:length]


def rom():
    image = bytearray([0xFF] * SIZE)
    image[0x0000:0x0C00] = code(0x0C00)
    image[0x1000:0x1100] = bytes(int(127.5 + 127.5 * math.sin(2 * math.pi * i / 256)) for i in range(256))
    image[0x1100:0x1200] = bytes((i * i) >> 8 for i in range(256))
    text = b"COPYRIGHT 1987 ZELKOR EXAMPLE ROM\0INSERT COIN\0GAME OVER\0HIGH SCORE\0PLAYER 1\0PLAYER 2\0"
    image[0x1400:0x1400 + len(text)] = text
    image[0x1FFC:0x2000] = bytes([0x00, 0x10, 0x00, 0x10])
    return bytes(image)


def scrambled(image):
    def swap_bits(value, a, b):
        if ((value >> a) ^ (value >> b)) & 1:
            value ^= (1 << a) | (1 << b)
        return value
    return bytes(swap_bits(image[swap_bits(j, 12, 0)], 7, 0) for j in range(SIZE))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    good = rom()
    with open(os.path.join(here, "rom.bin"), "wb") as f:
        f.write(good)
    with open(os.path.join(here, "dump.bin"), "wb") as f:
        f.write(scrambled(good))


if __name__ == "__main__":
    main()
