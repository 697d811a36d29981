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
  "  -q, --quiet              no summary\n"                                                        \
  "  -h, --help               this text\n"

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
  "stages) goes to standard error. Exit status: 0 done, 1 a file could not be read or written,\n" \
  "2 wrong usage.\n"

}  // namespace

const char* topLevelHelpText() {
  return "usage: zelkor                                  the interactive program\n"
         "       zelkor convert [options] SOURCE TARGET  convert an image from the command line\n"
         "       zelkor solve [options] SCRAMBLED [REFERENCE]\n"
         "                                              find the maps that unscramble an image\n"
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
         "  --limit K                 list at most K solutions (default 10)\n"
         "  --save-maps FILE          write the first solution as a settings file for convert --maps\n"
         "\n" CONVERT_NOTES
         "\n"
         "See zelkor convert --help, zelkor solve --help and the manual page zelkor(1).\n";
}

const char* convertHelpText() {
  return "usage: zelkor convert [options] SOURCE TARGET\n"
         "\n"
         "options:\n" CONVERT_OPTIONS "\n" CONVERT_NOTES
         "\n"
         "Examples:\n"
         "  zelkor convert --data-map 6,5,4,3,2,1,0,7 --address-map 0,9,8,7,6,5,4,3,2,1,10 dump.bin rom.bin\n"
         "  zelkor convert --inverse --maps board.toml rom.bin dump.bin\n";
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
