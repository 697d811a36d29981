// Help texts of the command line.

#include "batch/help.h"

#include <string_view>

#ifndef ZELKOR_VERSION
// Takes effect only when the build defines no ZELKOR_VERSION. A value from the build has to expand
// to a quoted string literal, because versionText joins it to the literals on either side; a bare
// number would not compile there.
#define ZELKOR_VERSION "unknown"
#endif

namespace {

// A macro is expanded where it is used, so this one may name IMAGE_OPTIONS, defined further down,
// as long as both stand before topLevelHelpText. The backslash after the last text line carries
// the definition on to the blank line below, which ends it: text put there would join the macro,
// and without the blank line the next line of code would be swallowed. The other option and note
// blocks end the same way. Being literals, the blocks are joined to their neighbours at compile
// time, which a const char* could not be.
#define CONVERT_OPTIONS                                                                           \
  "  --round 4|6              round every byte to 4 bits (two results packed into\n" \
  "                           one byte, the first one high) or to 6 bits (in the\n" \
  "                           upper six bits)\n" \
  "  --data-map LIST          reorder the data lines; LIST has one entry per line,\n" \
  "                           D(w-1) first: the source bit carried to that line\n" \
  "  --address-map LIST       reorder the address lines; LIST has n entries,\n" \
  "                           A(n-1) first: for output address j, bit m of the\n" \
  "                           source address read is bit (entry for A(m)) of j;\n" \
  "                           the image must hold exactly 2^n words\n" \
  "  --data-xor HEX           inverted data lines: after the data map every output\n" \
  "                           word is XORed with HEX (bit k set inverts output\n" \
  "                           line Dk)\n" \
  "  --address-xor HEX        inverted address lines: the source address read for\n" \
  "                           output address j is p(j) XOR HEX (bit m set inverts\n" \
  "                           source line Am)\n" \
  "  --maps FILE              take the settings from a settings file; options win\n" \
  "                           over it\n" \
  "  --save-maps FILE         write the settings of this run to FILE\n" \
  "  --inverse                undo a run with the same maps and keys: the inverse\n" \
  "                           maps, address lines first (rounding cannot be\n" \
  "                           undone)\n" \
  "  --data-lines 8|16        width of a data word (default 8); 16: words of two\n" \
  "                           bytes\n" \
  "  --byte-order little|big  byte order of a 16-bit word (default little)\n" \
  "  --pad-to SIZE            extend the source to SIZE bytes (K, M and G allowed)\n" \
  "                           with the --fill byte before the stages run\n" \
  "  --mirror                 with --pad-to: extend it with copies of itself\n" \
  "                           instead\n" \
  IMAGE_OPTIONS                                                                                   \
  "  -f, --force              replace a file that exists (without it, nothing is\n" \
  "                           replaced)\n" \
  "  -q, --quiet              no summary\n" \
  "  -h, --help               this text\n" \

// Reaches the convert, split and join texts, and the top-level text twice, through CONVERT_OPTIONS
// and SPLIT_OPTIONS. Both of those start their descriptions in the same column as this block, so a
// change of layout has to be made in all three. CHECK_OPTIONS starts one column further right and
// only refers to these options. Do not put a // comment between the lines: its trailing backslash
// would extend it over the rest of the block. The namespace around the macros does not confine
// them; their names stay taken to the end of the file.
#define IMAGE_OPTIONS                                                                             \
  "  --from binary|ihex|srec  the format of every image read (default: by the\n" \
  "                           extension: .hex .ihx .ihex Intel HEX, .s19 .s28 .s37\n" \
  "                           .srec .mot S-records, anything else and standard\n" \
  "                           input binary)\n" \
  "  --to binary|ihex|srec    the format of every image written, the same way\n" \
  "  --offset ADDR            the file address of the image's first byte, read and\n" \
  "                           written (default: read from the lowest address\n" \
  "                           given, written at 0)\n" \
  "  --fill HEX               the byte where a HEX or S-record file gives none\n" \
  "                           (default FF)\n" \

// Lists run from the highest line down, so 7,6,5,4,3,2,1,0 is the identity. In the settings
// example, data puts source bit 6 on D7 and source bit 7 on D0, a rotation left by one: 0x81
// becomes 0x03. The address example is the identity for 11 lines and so goes with an image of 2^11
// = 2048 words. The stated stage order matters to the result: rounding depends on which bits are
// the low ones, and a data map applied ahead of it would change that.
#define CONVERT_NOTES                                                                             \
  "SOURCE and TARGET may be \"-\" for standard input and standard output. The stages\n" \
  "run in the order rounding, data lines, address lines; only those named run.\n" \
  "LIST is numbers separated by commas or blanks, e.g. 7,6,5,4,3,2,1,0 (which\n" \
  "changes nothing): the argument order of the bitswap helpers in emulator\n" \
  "sources, so a list copied from one works as it stands.\n" \
  "\n" \
  "Settings file (TOML, comments allowed):\n" \
  "  round = 6\n" \
  "  data = [6, 5, 4, 3, 2, 1, 0, 7]\n" \
  "  address = [10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0]\n" \
  "  # also: data-lines = 8|16, byte-order = \"little\"|\"big\", data-xor = 0x80,\n" \
  "  #       address-xor = 0x400\n" \
  "\n" \
  "An existing target is replaced only with -f, and only by a complete result. A\n" \
  "summary (sizes, CRC32, SHA-1, the 16-bit sum of the bytes, the stages) goes to\n" \
  "standard error. Exit status: 0 done, 1 a file could not be read or written, 2\n" \
  "wrong usage.\n" \

// Has no -f or -h line: checkHelpText adds them after the block, and the top-level text goes
// without. The majority is taken for each bit by itself: 0F, 0F and 8F merge to 0F, because bit 7
// is set in one dump of three. A tie needs an even number of dumps, such as two against two. With
// 256 pixels a row, the byte at offset 0x1234 is drawn in row 0x12, column 0x34 of its dump.
#define CHECK_OPTIONS                                                                            \
  "  --data-lines 8|16         width of a data word (default 8); 16: words of two\n" \
  "                            bytes\n" \
  "  --byte-order little|big   byte order of a 16-bit word (default little)\n" \
  "  --json                    one JSON object on standard output instead of the\n" \
  "                            lines\n" \
  "  --cpu                     which CPU's code each dump holds (read as it is:\n" \
  "                            not scrambled), the runner-up and the margin\n" \
  "  --merge OUT               write the bit-by-bit majority of three or more\n" \
  "                            dumps of one size to OUT (a tie keeps the first\n" \
  "                            dump's bit)\n" \
  "  --picture FILE.png        draw the dumps side by side, one pixel per byte,\n" \
  "                            256 a row (00 black, ff white, ASCII amber, other\n" \
  "                            values blue)\n" \
  "  --from, --to, --offset, --fill  Intel HEX and S-record dumps and --merge\n" \
  "                                  files, as in\n" \
  "                            convert\n" \

// Serves split and join alike, so the wording describes the cut and join reads it backwards. For
// source bytes 0 to 7 and two files, W = 2 sends bytes 0, 1, 4 and 5 to the first file and 2, 3, 6
// and 7 to the second; without --interleave they get 0 to 3 and 4 to 7. With --nibbles the byte A5
// becomes 0A in the high file and 05 in the low one.
#define SPLIT_OPTIONS                                                                             \
  "  --interleave W           deal out groups of W bytes in turn, group g to file\n" \
  "                           g mod k (W = 1 and two files: the even and odd bytes\n" \
  "                           of a 16-bit board); without it, k equal consecutive\n" \
  "                           parts\n" \
  "  --nibbles                the high and the low four bits of every byte, each\n" \
  "                           in the low half of a byte of its own file (4-bit\n" \
  "                           PROMs)\n" \
  IMAGE_OPTIONS                                                                                   \
  "  -f, --force              replace a file that exists (without it, nothing is\n" \
  "                           replaced)\n" \
  "  -q, --quiet              no summary\n" \
  "  -h, --help               this text\n" \

// Appears in the split and join texts but not in the top-level one, which prints CONVERT_NOTES
// alone. The replacement rule and the exit statuses are therefore written twice, and a change of
// either has to be made in both blocks. The rule that all targets are replaced or none matters to
// split; join has a single target.
#define SPLIT_NOTES                                                                               \
  "A target that exists is replaced only with -f. Every target is replaced only by\n" \
  "a complete result, and only when all of them are: a failure leaves every target\n" \
  "as it was. A summary (every file with its size, CRC32, SHA-1 and 16-bit sum)\n" \
  "goes to standard error. Exit status: 0 done, 1 a file could not be read or\n" \
  "written, 2 wrong usage.\n" \

}  // namespace

// Returns a pointer to a string literal, as the other text functions do: it stays valid for the
// whole run, takes no work at the call, and must be neither freed nor written through.
const char* topLevelHelpText() {
  // The convert, split and check options come from the macros, but the solve options are typed out
  // here in a shorter form than in solveHelpText, so a change to one of them has to be made in
  // both places. For identify and view the text only points to their own help. Keep a blank
  // between a closing quote and a macro name: without it C++ reads the name as a suffix of the
  // literal and does not expand it.
  return "usage: zelkor                                the interactive program\n"
         "       zelkor convert [options] SOURCE TARGET\n"
         "           convert an image from the command line\n"
         "       zelkor solve [options] SCRAMBLED [REFERENCE]\n"
         "           find the maps that unscramble an image\n"
         "       zelkor split [options] SOURCE TARGET...\n"
         "           one image into the images of several chips\n"
         "       zelkor join [options] SOURCE... TARGET\n"
         "           the images of several chips into one\n"
         "       zelkor check [options] DUMP...\n"
         "           diagnose dumps, compare and merge reads\n"
         "       zelkor identify [options] DUMP...\n"
         "           which known ROM a dump is, and how it is wired or split\n"
         "       zelkor view [options] DUMP [REFERENCE]\n"
         "           the workbench: the image shown live as its wiring changes\n"
         "       zelkor --help | --version\n"
         "\n"
         "zelkor convert options:\n" CONVERT_OPTIONS
         "\n"
         "zelkor solve options:\n"
         "  REFERENCE                 a good image of the same content\n"
         "  --known ADDR=HEX          bytes known to stand at ADDR of the converted\n"
         "                            image, e.g. 0x0=f3af (repeatable)\n"
         "  --known-text ADDR=TEXT    the same for text\n"
         "  --data-lines 8|16         as in convert (16: --byte-order too)\n"
         "  --max-mismatch N|auto     allow up to N differing bytes against REFERENCE\n"
         "                            (default 0); auto: the fewest that give a solution\n"
         "  --xor                     solutions may also invert lines (--data-xor,\n"
         "                            --address-xor) (with --blind too: see zelkor solve\n"
         "                            --blind --help)\n"
         "  --limit K                 list at most K solutions (default 10)\n"
         "  --save-maps FILE          write the first solution as a settings file for\n"
         "                            convert --maps\n"
         "  --blind                   no REFERENCE or known bytes needed: rank wirings by\n"
         "                            how much the content looks like code or text\n"
         "                            (zelkor solve --blind --help)\n"
         "  --from, --offset, --fill  how to read HEX and S-record images, as in convert\n"
         "\n"
         "zelkor split and join options:\n" SPLIT_OPTIONS
         "\n"
         "zelkor check options:\n" CHECK_OPTIONS
         "\n" CONVERT_NOTES
         "\n"
         "See zelkor COMMAND --help for each command (convert, split, join, solve, check,\n"
         "identify, view) and the manual page zelkor(1).\n";
}

const char* convertHelpText() {
  // In the first example the address map exchanges A10 and A0 and leaves the other lines alone:
  // output address 1 is read from source address 0x400, and dump.bin must hold 2048 words. In the
  // last one a 16 KiB prog.bin would be laid down four times to fill 64 KiB, and with the offset
  // its records would cover 0x8000 to 0x17FFF. A doubled backslash before \n prints as one, so the
  // wrapped examples can be pasted into a shell as they stand.
  return "usage: zelkor convert [options] SOURCE TARGET\n"
         "\n"
         "options:\n" CONVERT_OPTIONS "\n" CONVERT_NOTES
         "\n"
         "Examples:\n"
         "  zelkor convert --data-map 6,5,4,3,2,1,0,7 --address-map \\\n"
         "      0,9,8,7,6,5,4,3,2,1,10 dump.bin rom.bin\n"
         "  zelkor convert --inverse --maps board.toml rom.bin dump.bin\n"
         "  zelkor convert --pad-to 64K --mirror --to ihex --offset 0x8000 prog.bin \\\n"
         "      prog.hex\n" ;
}

const char* splitHelpText() {
  // --nibbles has a usage line of its own because it takes exactly two targets, the high half
  // first; each is as long as SOURCE, since every byte gives one byte to both. The size rule keeps
  // the groups whole and the targets equally long: --interleave 2 with four targets needs a
  // multiple of 8 bytes, so 64 KiB gives four files of 16 KiB.
  return "usage: zelkor split [options] SOURCE TARGET...\n"
         "       zelkor split --nibbles [options] SOURCE HIGH LOW\n"
         "\n"
         "Cuts SOURCE into two or more TARGETs: k equal consecutive parts, or with\n"
         "--interleave W groups of W bytes dealt out in turn. SOURCE's size must be a\n"
         "multiple of k times W.\n"
         "\n"
         "options:\n" SPLIT_OPTIONS "\n" SPLIT_NOTES
         "\n"
         "Examples:\n"
         "  zelkor split --interleave 1 game.bin even.bin odd.bin\n"
         "  zelkor split --interleave 2 --to ihex prog.bin hi.hex lo.hex\n"
         "  zelkor split rom1m.bin low512k.bin high512k.bin\n"
         "  zelkor split --nibbles colour.bin high.bin low.bin\n" ;
}

const char* joinHelpText() {
  // The last name is the target and the ones before it are sources, in the order split wrote them;
  // two of them exchanged still give a file of the right size, but with the wrong content. In the
  // four-chip example, byte 6 of board32.bin comes from u3.hex, since 6 mod 4 is 2, and is that
  // file's byte 1. Equal sizes are asked for only with --interleave and --nibbles; joined one
  // after the other, the sources may differ in length.
  return "usage: zelkor join [options] SOURCE... TARGET\n"
         "       zelkor join --nibbles [options] HIGH LOW TARGET\n"
         "\n"
         "The exact inverse of zelkor split with the same options: two or more SOURCEs\n"
         "one after the other, or with --interleave W their groups of W bytes in turn\n"
         "(the sources must then have one size, as with --nibbles).\n"
         "\n"
         "options:\n" SPLIT_OPTIONS "\n" SPLIT_NOTES
         "\n"
         "Examples:\n"
         "  zelkor join --interleave 1 even.bin odd.bin game.bin\n"
         "  zelkor join --interleave 1 u1.hex u2.hex u3.hex u4.hex board32.bin\n"
         "  zelkor join --nibbles high.bin low.bin colour.bin\n" ;
}

const char* checkHelpText() {
  // The -f and -h lines follow the macro here because -f covers only the --merge and --picture
  // files; a new option that writes a file would have to be named there too. Status 0 means that
  // the dumps were read, not that they are good, so a script has to look at the findings, for
  // which --json is the form to parse. Too few dumps for --merge counts as wrong usage, status 2,
  // and not as a finding.
  return "usage: zelkor check [options] DUMP...\n"
         "\n"
         "Says what is wrong with each dump (stuck or tied data lines, address lines that\n"
         "change nothing, fill, the share of text) and how each two dumps stand to each\n"
         "other (identical, differing on some lines, a half, quarter, even or odd part,\n"
         "inverted, bit-reversed, repeated, rewired, unrelated); merges repeated reads by\n"
         "majority and draws the dumps; with --cpu, which CPU's code each dump holds.\n"
         "\n"
         "options:\n" CHECK_OPTIONS
         "  -f, --force               replace a --merge or --picture file that exists\n"
         "  -h, --help                this text\n"
         "\n"
         "DUMP may be \"-\" for standard input (once). Standard output: one finding a line,\n"
         "the most serious first, or one JSON object with --json (its keys are in\n"
         "zelkor(1)). Outputs are replaced only by complete files. Exit status: 0 the\n"
         "dumps were read (whatever was found), 1 a dump could not be read or an output\n"
         "written, 2 wrong usage (--merge with fewer than three dumps or dumps of\n"
         "different sizes, among others).\n"
         "\n"
         "Examples:\n"
         "  zelkor check dump.bin\n"
         "  zelkor check --json read1.bin read2.bin\n"
         "  zelkor check --cpu rom.bin\n"
         "  zelkor check --merge good.bin --picture reads.png read1.bin read2.bin \\\n"
         "      read3.bin\n" ;
}

const char* solveHelpText() {
  return "usage: zelkor solve [options] SCRAMBLED [REFERENCE]\n"
         "\n"
         "Finds the data map and the address map that turn SCRAMBLED into REFERENCE, or\n"
         "into an image holding the known bytes, and prints each solution as options for\n"
         "zelkor convert.\n"
         "\n"
         "options:\n"
         "  REFERENCE                 a good image of the same content (e.g. a dump from\n"
         "                            an unscrambled board)\n"
         "  --known ADDR=HEX          bytes known to stand at ADDR of the converted\n"
         "                            image, e.g. 0x0=f3af or 0xfffc=00e0 (repeatable)\n"
         "  --known-text ADDR=TEXT    the same for text, e.g. 0x100=COPYRIGHT\n"
         "                            (repeatable)\n"
         "  --data-lines 8|16         width of a data word (default 8); 16: words of two\n"
         "                            bytes\n"
         "  --byte-order little|big   byte order of a 16-bit word (default little)\n"
         "  --max-mismatch N|auto     allow up to N differing bytes against REFERENCE\n"
         "                            (default 0); auto: the fewest that give a solution\n"
         "                            (a worn reference)\n"
         "  --xor                     the wiring may also invert lines: solutions may\n"
         "                            need --data-xor and --address-xor\n"
         "  --limit K                 list at most K solutions (default 10)\n"
         "  --save-maps FILE          write the first solution as a settings file for\n"
         "                            convert --maps\n"
         "  --from, --offset, --fill  how to read HEX and S-record images, as in zelkor\n"
         "                            convert\n"
         "  -f, --force               replace a --save-maps file that exists\n"
         "  -h, --help                this text\n"
         "  --blind                   no REFERENCE, no known bytes needed: rank wirings\n"
         "                            by how much the content looks like code or text\n"
         "                            (zelkor solve --blind --help)\n"
         "\n"
         "Give a REFERENCE or known bytes, not both. ADDR is decimal or 0x hexadecimal, a\n"
         "byte address of the converted image. SCRAMBLED must hold 2^n words (n from 1 to\n"
         "30). SCRAMBLED or REFERENCE may be \"-\" for standard input (one of them, not a\n"
         "terminal).\n"
         "\n"
         "Standard output: \"solutions: N\" (\"solutions: more than K\" past the limit), then\n"
         "one line per solution, ready to paste after zelkor convert; with --max-mismatch\n"
         "each ends with \"# N bytes differ\". Standard error: what fixed the lines, which\n"
         "lines of the converted image the data cannot tell apart, a dump line found\n"
         "stuck or inverted (left out of the comparison, and said in each solution's note\n"
         "after #), and when nothing fits, the fewest differing bytes seen and a cause\n"
         "other than the wiring where one explains it: the two chips of a pair swapped,\n"
         "the dump inverted (both: try --xor), or one image the other repeated (a smaller\n"
         "chip in a larger socket), with the command to run. On a terminal a long search\n"
         "shows its progress there. Exit status: 0 a solution exists, 1\n"
         "none does (or a file could not be read or written), 2 wrong usage.\n"
         "\n"
         "Examples:\n"
         "  zelkor solve dump.bin good.bin\n"
         "  zelkor solve --max-mismatch 4 --save-maps board.toml dump.bin worn.bin\n"
         "  zelkor solve --max-mismatch auto dump.bin other-revision.bin\n"
         "  zelkor solve --xor dump.bin good.bin\n"
         "  zelkor solve --known 0xfffc=00e0 --known-text 0x1000=COPYRIGHT dump.bin\n" ;
}

const char* blindHelpText() {
  // Words are single bytes here, so the size limits are plain powers of two: 2^8 = 256 bytes up to
  // 2^20 = 1 MiB. On the score: a model that needs 5.5 bits a byte for the converted image gives 8
  // - 5.5 = 2.5, while random bytes cost about 8 and score near 0. --byte-sum keeps the low eight
  // bits of the total, so 80, 90 and F0 sum to 00. An address map only moves bytes about and
  // leaves that sum as it is; only the data wiring can change it.
  return "usage: zelkor solve --blind [options] SCRAMBLED\n"
         "\n"
         "Finds the data map and the address map of SCRAMBLED from its content alone,\n"
         "with no reference: every wiring is scored by how much the converted image looks\n"
         "like real machine code of a CPU (or text), and the best are printed as options\n"
         "for zelkor convert.\n"
         "\n"
         "options:\n"
         "  --cpu NAME                the model to score with: auto (the default: the one\n"
         "                            that fits best), z80, 6502, 68000, x86, 8051, text,\n"
         "                            arm (A32), thumb, mips (big-endian), mipsel,\n"
         "                            powerpc, sh, sparc, riscv, avr, h8300, hc08, stm8,\n"
         "                            sm83; NAME-even and NAME-odd (NAME 68000, mips,\n"
         "                            powerpc or arm): the even or odd bytes, one chip\n"
         "                            of a pair\n"
         "  --known ADDR=HEX          bytes known to stand at ADDR of the converted\n"
         "                            image, e.g. 0xfffc=00e0 (repeatable); a hard\n"
         "                            constraint\n"
         "  --known-text ADDR=TEXT    the same for text, e.g. 0x100=COPYRIGHT\n"
         "                            (repeatable)\n"
         "  --byte-sum HEX            the 8-bit sum of all bytes of the good image, e.g.\n"
         "                            00 where a ROM carries a checksum byte; a hard\n"
         "                            constraint\n"
         "  --xor                     the wiring may also invert lines: candidates may\n"
         "                            need --data-xor and --address-xor; an inversion the\n"
         "                            content cannot decide (a top line) is reported, not\n"
         "                            guessed\n"
         "  --limit K                 list at most K candidates (default 10); a smaller\n"
         "                            limit lists the start of a larger one's list\n"
         "  --json                    standard output is one JSON object: verdict,\n"
         "                            model, candidates, fixed, unordered, alike and\n"
         "                            undecided_inversions (see the manual page)\n"
         "  --save-maps FILE          write the first candidate as a settings file for\n"
         "                            convert --maps\n"
         "  --from, --offset, --fill  how to read HEX and S-record images, as in convert\n"
         "  -f, --force               replace a --save-maps file that exists\n"
         "  -h, --help                this text\n"
         "\n"
         "SCRAMBLED must hold 2^n bytes, n from 8 to 20 (256 bytes to 1 MiB), of 8 data\n"
         "lines.\n"
         "\n"
         "Standard output: \"candidates: N\", then one line per candidate: the first,\n"
         "every other ordering of the lines left unordered and every undecided\n"
         "inversion, best first, then the other wirings found, best first;\n"
         "ready to paste after zelkor convert and ending with \"# score S\": S is how many\n"
         "bits a byte the model saves on the converted image against random bytes (8\n"
         "minus its cost in bits a byte under the model of byte pairs); higher is better.\n"
         "Standard error: the model and how well the others fit, which lines the content\n"
         "fixes, and which it cannot order or tell apart; where no model explains the\n"
         "image as code of its CPU, no line is called fixed. Exit status: 0 a candidate\n"
         "exists, 1 nothing looks like any model (random bytes, all fill) or no wiring\n"
         "meets the constraints (or a file could not be read or written), 2 wrong usage.\n"
         "\n"
         "Examples:\n"
         "  zelkor solve --blind dump.bin\n"
         "  zelkor solve --blind --cpu 6502 --byte-sum 00 --save-maps board.toml dump.bin\n" ;
}

// The three literals are joined at compile time; with the fallback above the text reads "zelkor
// unknown".
const char* versionText() { return "zelkor " ZELKOR_VERSION "\n"; }

// Looks through the raw arguments for -h or --help as a whole word, so a bundle such as -qh does
// not count. It does not know which options take a value: a -h right after --maps is a request for
// help as well. The answer is only yes or no; which command's text to print is left to the caller.
bool helpAsked(int argc, char** argv) {
  // Starts at 1 because argv[0] is the program's name; a bare call therefore gives false.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // What follows "--" is an operand even if it looks like an option: in "zelkor split -- -h a b"
    // the -h is a file name. Arguments are taken from left to right, so a -h that stands before
    // the "--" has already returned true.
    if (arg == "--") return false;
    if (arg == "-h" || arg == "--help") return true;
  }
  return false;
}

const char* identifyHelpText() {
  // Typed out in full, with no shared macro, so a change to a common option such as --json or -q
  // has to be made here by hand. The auto limit of one byte in 32 allows 1024 differing bytes in a
  // 32 KiB dump. Byte counts can rule a member out because rewired address lines only move bytes,
  // and rewired data lines rename values without changing how often each occurs. With several
  // dumps, a single one left unidentified is enough for status 1.
  return "usage: zelkor identify [options] DUMP...\n"
         "Looks each DUMP up in ROM sets: which member it is, and how it was read.\n"
         "\n"
         "  --set PATH             a set (repeatable): a folder (searched through: its\n"
         "                         zip archives are sets, its .xml files DATs, every\n"
         "                         other file an image), a zip archive, a DAT (datafile,\n"
         "                         machine list or software list), an Intel HEX or\n"
         "                         S-record file, or an image\n"
         "  --index FILE           keep the sets' hashes and invariants in FILE (made\n"
         "                         when missing, brought up to date by size and time of\n"
         "                         each file); without --set the sets it was made from\n"
         "  --max-mismatch N|auto  also find worn reads: up to N bytes differ (auto: one\n"
         "                         in 32)\n"
         "  --json                 the findings as one JSON object\n"
         "  -q, --quiet            nothing on standard output: the exit status alone\n"
         "  -h, --help             this text\n"
         "\n"
         "Besides the dump itself it looks up the dump inverted, bit-reversed,\n"
         "byte-swapped in 16- and 32-bit words, nibble-swapped, its high and low\n"
         "nibbles, its halves, quarters and 2- and 4-way interleaves of bytes and 16-bit\n"
         "words, one copy of a repeated dump, the dump after a 16- or 512-byte header,\n"
         "and the dump as such a part of a member. Members with content whose byte\n"
         "counts fit are tried as other wirings; the line printed for one is what\n"
         "zelkor convert takes to turn the dump into the member.\n"
         "\n"
         "Exit status: 0 every dump identified; 1 some not, or a file could not be read;\n"
         "2 wrong usage.\n";
}
