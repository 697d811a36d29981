// Help texts of the command line.

#include "batch/help.h"

#include <string_view>

#ifndef ZELKOR_VERSION
#define ZELKOR_VERSION "unknown"
#endif

namespace {

#define CONVERT_OPTIONS                                                                           \
  "  --round 4|6              round every byte to 4 bits (two results packed into one byte,\n"    \
  "                           the first one high) or to 6 bits (in the upper six bits)\n"         \
  "  --data-map LIST          reorder the data lines; LIST has one entry per line, D(w-1)\n"      \
  "                           first: the source bit carried to that line\n"                        \
  "  --address-map LIST       reorder the address lines; LIST has n entries, A(n-1) first: for\n" \
  "                           output address j, bit m of the source address read is bit\n"        \
  "                           (entry for A(m)) of j; the image must hold exactly 2^n words\n"     \
  "  --data-xor HEX           inverted data lines: after the data map every output word is\n"    \
  "                           XORed with HEX (bit k set inverts output line Dk)\n"               \
  "  --address-xor HEX        inverted address lines: the source address read for output\n"     \
  "                           address j is p(j) XOR HEX (bit m set inverts source line Am)\n"   \
  "  --maps FILE              take the settings from a settings file; options win over it\n"      \
  "  --save-maps FILE         write the settings of this run to FILE\n"                            \
  "  --inverse                undo a run with the same maps and keys: the inverse maps, address\n" \
  "                           lines first (rounding cannot be undone)\n"                           \
  "  --data-lines 8|16        width of a data word (default 8); 16: words of two bytes\n"          \
  "  --byte-order little|big  byte order of a 16-bit word (default little)\n"                      \
  "  --pad-to SIZE            extend the source to SIZE bytes (K and M allowed) with the\n"     \
  "                           --fill byte before the stages run\n"                               \
  "  --mirror                 with --pad-to: extend it with copies of itself instead\n"          \
  IMAGE_OPTIONS                                                                                   \
  "  -q, --quiet              no summary\n"                                                        \
  "  -h, --help               this text\n"

#define IMAGE_OPTIONS                                                                             \
  "  --from binary|ihex|srec  the format of every image read (default: by the extension:\n"      \
  "                           .hex .ihx .ihex Intel HEX, .s19 .s28 .s37 .srec .mot S-records,\n" \
  "                           anything else and standard input binary)\n"                        \
  "  --to binary|ihex|srec    the format of every image written, the same way\n"                  \
  "  --offset ADDR            the file address of the image's first byte, read and written\n"    \
  "                           (default: read from the lowest address given, written at 0)\n"     \
  "  --fill HEX               the byte where a HEX or S-record file gives none (default FF)\n"

#define CONVERT_NOTES                                                                             \
  "SOURCE and TARGET may be \"-\" for standard input and standard output. The stages run in the\n" \
  "order rounding, data lines, address lines; only those named run. LIST is numbers separated\n"  \
  "by commas or blanks, e.g. 7,6,5,4,3,2,1,0 (which changes nothing): the argument order of\n"    \
  "the bitswap helpers in emulator sources, so a list copied from one works as it stands.\n"      \
  "\n"                                                                                            \
  "Settings file (TOML, comments allowed):\n"                                                     \
  "  round = 6\n"                                                                                 \
  "  data = [6, 5, 4, 3, 2, 1, 0, 7]\n"                                                           \
  "  address = [10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0]\n"                                              \
  "  # also: data-lines = 8|16, byte-order = \"little\"|\"big\", data-xor = 0x80,\n"               \
  "  #       address-xor = 0x400\n"                                                             \
  "\n"                                                                                            \
  "The target is replaced only by a complete result. A summary (sizes, CRC32, SHA-1, the\n"       \
  "16-bit sum of the bytes, the stages) goes to standard error. Exit status: 0 done, 1 a file could not be read or written,\n" \
  "2 wrong usage.\n"

#define CHECK_OPTIONS                                                                            \
  "  --data-lines 8|16         width of a data word (default 8); 16: words of two bytes\n"        \
  "  --byte-order little|big   byte order of a 16-bit word (default little)\n"                    \
  "  --json                    one JSON object on standard output instead of the lines\n"        \
  "  --merge OUT               write the bit-by-bit majority of three or more dumps of one\n"    \
  "                            size to OUT (a tie keeps the first dump's bit)\n"                 \
  "  --picture FILE.png        draw the dumps side by side, one pixel per byte, 256 a row\n"      \
  "                            (00 black, ff white, ASCII amber, other values blue)\n"           \
  "  --from, --to, --offset, --fill  Intel HEX and S-record dumps and --merge files, as in\n"    \
  "                            convert\n"

#define SPLIT_OPTIONS                                                                             \
  "  --interleave W           deal out groups of W bytes in turn, group g to file g mod k\n"    \
  "                           (W = 1 and two files: the even and odd bytes of a 16-bit board);\n" \
  "                           without it, k equal consecutive parts\n"                           \
  "  --nibbles                the high and the low four bits of every byte, each in the low\n"  \
  "                           half of a byte of its own file (4-bit PROMs)\n"                    \
  IMAGE_OPTIONS                                                                                   \
  "  -q, --quiet              no summary\n"                                                        \
  "  -h, --help               this text\n"

#define SPLIT_NOTES                                                                               \
  "Every target is replaced only by a complete result, and only when all of them are: a failure\n" \
  "leaves every target as it was. A summary (every file with its size, CRC32, SHA-1 and 16-bit\n" \
  "sum) goes to standard error. Exit status: 0 done, 1 a file could not be read or written, 2\n"  \
  "wrong usage.\n"

}  // namespace

const char* topLevelHelpText() {
  return "usage: zelkor                                  the interactive program\n"
         "       zelkor convert [options] SOURCE TARGET  convert an image from the command line\n"
         "       zelkor solve [options] SCRAMBLED [REFERENCE]\n"
         "                                              find the maps that unscramble an image\n"
         "       zelkor split [options] SOURCE TARGET...\n"
         "                                              one image into the images of several chips\n"
         "       zelkor join [options] SOURCE... TARGET\n"
         "                                              the images of several chips into one\n"
         "       zelkor check [options] DUMP...          diagnose dumps, compare and merge reads\n"
         "       zelkor --help | --version\n"
         "\n"
         "zelkor convert options:\n" CONVERT_OPTIONS
         "\n"
         "zelkor solve options:\n"
         "  REFERENCE                 a good image of the same content\n"
         "  --known ADDR=HEX          bytes known to stand at ADDR of the converted image,\n"
         "                            e.g. 0x0=f3af (repeatable)\n"
         "  --known-text ADDR=TEXT    the same for text\n"
         "  --data-lines 8|16         as in convert (16: --byte-order too)\n"
         "  --max-mismatch N|auto     allow up to N differing bytes against REFERENCE (default 0);\n"
         "                            auto: the fewest that give a solution\n"
         "  --xor                     solutions may also invert lines (--data-xor, --address-xor)\n"
         "                            (with --blind too: see zelkor solve --blind --help)\n"
         "  --limit K                 list at most K solutions (default 10)\n"
         "  --save-maps FILE          write the first solution as a settings file for convert --maps\n"
         "  --blind                   no REFERENCE or known bytes needed: rank wirings by how much the\n"
         "                            content looks like code or text (zelkor solve --blind --help)\n"
         "  --from, --offset, --fill  how to read HEX and S-record images, as in convert\n"
         "\n"
         "zelkor split and join options:\n" SPLIT_OPTIONS
         "\n"
         "zelkor check options:\n" CHECK_OPTIONS
         "\n" CONVERT_NOTES
         "\n"
         "See zelkor COMMAND --help for each command (convert, split, join, solve, check) and the\n"
         "manual page zelkor(1).\n";
}

const char* convertHelpText() {
  return "usage: zelkor convert [options] SOURCE TARGET\n"
         "\n"
         "options:\n" CONVERT_OPTIONS "\n" CONVERT_NOTES
         "\n"
         "Examples:\n"
         "  zelkor convert --data-map 6,5,4,3,2,1,0,7 --address-map 0,9,8,7,6,5,4,3,2,1,10 dump.bin rom.bin\n"
         "  zelkor convert --inverse --maps board.toml rom.bin dump.bin\n"
         "  zelkor convert --pad-to 64K --mirror --to ihex --offset 0x8000 prog.bin prog.hex\n";
}

const char* splitHelpText() {
  return "usage: zelkor split [options] SOURCE TARGET...\n"
         "       zelkor split --nibbles [options] SOURCE HIGH LOW\n"
         "\n"
         "Cuts SOURCE into two or more TARGETs: k equal consecutive parts, or with --interleave W\n"
         "groups of W bytes dealt out in turn. SOURCE's size must be a multiple of k times W.\n"
         "\n"
         "options:\n" SPLIT_OPTIONS "\n" SPLIT_NOTES
         "\n"
         "Examples:\n"
         "  zelkor split --interleave 1 game.bin even.bin odd.bin\n"
         "  zelkor split --interleave 2 --to ihex prog.bin hi.hex lo.hex\n"
         "  zelkor split rom1m.bin low512k.bin high512k.bin\n"
         "  zelkor split --nibbles colour.bin high.bin low.bin\n";
}

const char* joinHelpText() {
  return "usage: zelkor join [options] SOURCE... TARGET\n"
         "       zelkor join --nibbles [options] HIGH LOW TARGET\n"
         "\n"
         "The exact inverse of zelkor split with the same options: two or more SOURCEs one after\n"
         "the other, or with --interleave W their groups of W bytes in turn (the sources must then\n"
         "have one size, as with --nibbles).\n"
         "\n"
         "options:\n" SPLIT_OPTIONS "\n" SPLIT_NOTES
         "\n"
         "Examples:\n"
         "  zelkor join --interleave 1 even.bin odd.bin game.bin\n"
         "  zelkor join --interleave 1 u1.hex u2.hex u3.hex u4.hex board32.bin\n"
         "  zelkor join --nibbles high.bin low.bin colour.bin\n";
}

const char* checkHelpText() {
  return "usage: zelkor check [options] DUMP...\n"
         "\n"
         "Says what is wrong with each dump (stuck or tied data lines, address lines that change\n"
         "nothing, fill, the share of text) and how each two dumps stand to each other (identical,\n"
         "differing on some lines, a half, quarter, even or odd part, inverted, bit-reversed);\n"
         "merges repeated reads by majority and draws the dumps.\n"
         "\n"
         "options:\n" CHECK_OPTIONS
         "  -h, --help                this text\n"
         "\n"
         "DUMP may be \"-\" for standard input (once). Standard output: one finding a line, the\n"
         "most serious first, or one JSON object with --json (its keys are in zelkor(1)).\n"
         "Outputs are replaced only by complete files. Exit status: 0 the dumps were read\n"
         "(whatever was found), 1 a dump could not be read or an output written, 2 wrong usage\n"
         "(--merge with fewer than three dumps or dumps of different sizes, among others).\n"
         "\n"
         "Examples:\n"
         "  zelkor check dump.bin\n"
         "  zelkor check --json read1.bin read2.bin\n"
         "  zelkor check --merge good.bin --picture reads.png read1.bin read2.bin read3.bin\n";
}

const char* versionText() { return "zelkor " ZELKOR_VERSION "\n"; }

bool helpAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "-h" || arg == "--help") return true;
  }
  return false;
}

const char* identifyHelpText() {
  return "usage: zelkor identify [options] DUMP...\n"
         "Looks each DUMP up in ROM sets: which member it is, and how it was read.\n"
         "\n"
         "  --set PATH               a set (repeatable): a folder (searched through: its zip archives\n"
         "                           are sets, its .xml files DATs, every other file an image), a zip\n"
         "                           archive, a DAT (datafile, machine list or software list), an\n"
         "                           Intel HEX or S-record file, or an image\n"
         "  --index FILE             keep the sets' hashes and invariants in FILE (made when missing,\n"
         "                           brought up to date by size and time of each file); without --set\n"
         "                           the sets it was last made from\n"
         "  --max-mismatch N|auto    also find worn reads: up to N bytes differ (auto: one in 32)\n"
         "  --json                   the findings as one JSON object\n"
         "  -q, --quiet              nothing on standard output: the exit status alone\n"
         "  -h, --help               this text\n"
         "\n"
         "Besides the dump itself it looks up the dump inverted, bit-reversed, byte-swapped in\n"
         "16- and 32-bit words, nibble-swapped, its high and low nibbles, its halves, quarters and\n"
         "2- and 4-way interleaves of bytes and 16-bit words, one copy of a repeated dump, the dump\n"
         "after a 16- or 512-byte header, and the dump as such a part of a member. Members with\n"
         "content whose byte counts fit are tried as other wirings; the line printed for one is what\n"
         "zelkor convert takes to turn the dump into the member.\n"
         "\n"
         "Exit status: 0 every dump identified; 1 some not, or a file could not be read; 2 wrong\n"
         "usage.\n";
}
