// The command table: a new command is a row here, and runCommandRow gives
// it every promise the others keep.

#include "batch/commands.h"

#include <cstdio>
#include <cstring>

#include "batch/help.h"
#include "batch/report.h"

namespace {

// 64 bits wide because 2 * GiB is 2^31, one more than a 32-bit int can hold.
constexpr uint64_t KiB = 1024, MiB = KiB * KiB, GiB = KiB * MiB;

// The largest image of the engine: 2^30 words of two bytes. check, split and
// join hold their images whole and take no more; solve lowers it to 2^30
// bytes on 8 data lines.
constexpr uint64_t largestImage = 2 * GiB;

// commandNames lists the names in this order. A row with a mode repeats the name of a plain row
// but has its own parser and limit: solve --blind stops at 1 MiB where plain solve has 2 GiB.
const CommandRow rows[] = {
    {"convert", nullptr, convertHelpText, planConvert, "the address stage holds the image twice", largestImage},
    {"split", nullptr, splitHelpText, planSplit, "the image and its parts are held in memory", largestImage},
    {"join", nullptr, joinHelpText, planJoin, "the parts and the image are held in memory", largestImage},
    {"solve", nullptr, solveHelpText, planSolve, "the solver holds both images", largestImage},
    {"solve", "--blind", blindHelpText, planBlindSolve, "the blind solver holds the image and its tables", 1 * MiB},
    {"check", nullptr, checkHelpText, planCheck, "check holds every dump at once", largestImage},
    {"identify", nullptr, identifyHelpText, planIdentify, "the sets' hashes and invariants are held in memory",
     largestImage},
    {"view", nullptr, viewHelp, planView, "the workbench holds the dump and the reference", largestImage},
};

// Looks past the command's name for the exact word and stops at "--", so "solve -- --blind" is a
// plain solve.
bool hasFlag(int argc, char** argv, const char* flag) {
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--") == 0) return false;
    if (std::strcmp(argv[k], flag) == 0) return true;
  }
  return false;
}

// The mode still counts here: solveCommand with --blind among its arguments runs the blind row. An
// argv[0] other than name gives status 2 without a message.
int runNamed(const char* name, int argc, char** argv) {
  const CommandRow* row = findCommand(argc, argv);
  if (row == nullptr || std::strcmp(row->name, name) != 0) return 2;
  return runCommandRow(*row, argc, argv);
}

}  // namespace

std::span<const CommandRow> commandTable() { return rows; }

std::string commandNames() {
  std::vector<std::string> names;
  // Rows with a mode are passed over, or solve would be named twice.
  for (const CommandRow& row : rows)
    if (row.mode == nullptr) names.emplace_back(row.name);
  return joinedWithAnd(names);
}

const CommandRow* findCommand(int argc, char** argv) {
  if (argc < 1) return nullptr;
  // A plain row is only remembered while the search goes on, so a row whose flag is given wins
  // wherever it stands: for "solve a b --blind" the plain row is kept first, then the blind one is
  // returned.
  const CommandRow* found = nullptr;
  for (const CommandRow& row : rows) {
    if (std::strcmp(row.name, argv[0]) != 0) continue;
    if (row.mode == nullptr && found == nullptr) found = &row;
    if (row.mode != nullptr && hasFlag(argc, argv, row.mode)) return &row;
  }
  return found;
}

int runBatchCommand(int argc, char** argv) {
  if (const CommandRow* row = findCommand(argc, argv)) return runCommandRow(*row, argc, argv);
  const std::string names = commandNames();
  // A leading dash means an option stands where the command belongs. argv[0] is read here, so the
  // caller must pass at least one argument.
  if (argv[0][0] == '-')
    std::fprintf(stderr, "zelkor: unknown option \"%s\"; give a command first: %s (see zelkor --help)\n", argv[0],
                 names.c_str());
  else
    std::fprintf(stderr, "zelkor: unknown command \"%s\"; the commands are %s (see zelkor --help)\n", argv[0],
                 names.c_str());
  return 2;
}

int convertCommand(int argc, char** argv) { return runNamed("convert", argc, argv); }
int solveCommand(int argc, char** argv) { return runNamed("solve", argc, argv); }
int checkCommand(int argc, char** argv) { return runNamed("check", argc, argv); }
int splitCommand(int argc, char** argv) { return runNamed("split", argc, argv); }
int joinCommand(int argc, char** argv) { return runNamed("join", argc, argv); }
int viewCommand(int argc, char** argv) { return runNamed("view", argc, argv); }
int identifyCommand(int argc, char** argv) { return runNamed("identify", argc, argv); }
