/*
 * Runs the workbench's terminal screen: it reads keys, lets the user change the wiring and writes
 * the results to files. runWorkbench() sets up signals, locale and curses in that order, then
 * Workbench::run() loops over drawing, waiting for a key and handling it. Keys go first to the
 * panel that has the focus and otherwise to the commands for the whole screen. Changes to the
 * wiring go through history and are followed by rebuild(), while a candidate being looked at lives
 * only in preview. endingSignal is the shared way out, and the loops that wait for a key check it.
 */
#include "view/screen.h"

#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "batch/image_files.h"
#include "batch/output_file.h"
#include "batch/settings_file.h"
#include "solver/blind.h"
#include "solver/solve.h"
#include "view/converter.h"
#include "view/disassembly.h"
#include "view/screen_parts.h"
#include "view/workbench.h"

namespace {

// 0 while running, the signal's number after a signal, and -1 after Ctrl-C, which arrives as a key
// in raw mode. The handler does no more than set it, since little else is allowed inside a signal
// handler.
volatile std::sig_atomic_t endingSignal = 0;
void onEndingSignal(int sig) { endingSignal = sig; }

}  // namespace

namespace workbench_screen {

// A key or nothing within 50 ms: ERR, KEY_CODE_YES or OK as get_wch gives.
int Workbench::waitKey(wint_t& key) {
  // The short wait lets the callers look at endingSignal and the running job even when nobody
  // types.
  timeout(50);
  return get_wch(&key);
}

// Gives nothing on Escape or when the workbench is to end, but an empty string when Enter is
// pressed at once. Callers that need to tell the first two apart look at endingSignal.
std::optional<std::string> Workbench::prompt(const std::string& question) {
  std::string typed;
  for (;;) {
    draw();
    put(LINES - 1, 0, std::string(static_cast<std::size_t>(COLS), ' '));
    put(LINES - 1, 0, question + typed);
    curs_set(1);
    refresh();
    wint_t key = 0;
    const int type = waitKey(key);
    if (endingSignal != 0) return std::nullopt;
    if (type == ERR) {
      // A solver job can finish while the question is open, so it is polled here as in the main
      // loop.
      pollJob();
      continue;
    }
    if (type == KEY_CODE_YES) {
      if (key == KEY_BACKSPACE) dropLastUtf8(typed);
      if (key == KEY_ENTER) break;
      continue;
    }
    if (key == 3) {  // Ctrl-C
      endingSignal = -1;
      return std::nullopt;
    }
    if (key == 27) {
      curs_set(0);
      message.clear();
      return std::nullopt;
    }
    if (key == '\n' || key == '\r') break;
    // Depending on the terminal, the Backspace key arrives as one of these characters or as
    // KEY_BACKSPACE above.
    if (key == 127 || key == 8) {
      dropLastUtf8(typed);
      continue;
    }
    // Control characters are dropped, so they cannot get into a file name or a pattern.
    if (key >= 32) appendUtf8(typed, key);
  }
  curs_set(0);
  return typed;
}

// Only y, n and Escape answer; other keys, Enter among them, leave the question standing. False
// also means that the workbench is ending, so callers check endingSignal before they report a
// refusal.
bool Workbench::askYes(const std::string& question) {
  for (;;) {
    draw();
    put(LINES - 1, 0, std::string(static_cast<std::size_t>(COLS), ' '));
    put(LINES - 1, 0, question + " (y/n) ", A_BOLD);
    refresh();
    wint_t key = 0;
    const int type = waitKey(key);
    if (endingSignal != 0) return false;
    if (type == ERR) {
      pollJob();
      continue;
    }
    if (type == KEY_CODE_YES) continue;
    if (key == 3) {
      endingSignal = -1;
      return false;
    }
    if (key == 'y' || key == 'Y') return true;
    if (key == 'n' || key == 'N' || key == 27) return false;
  }
}

void Workbench::goTo() {
  const std::optional<std::string> typed = prompt("Go to address (1234 or 0x4D2): ");
  if (!typed || typed->empty()) return;
  uint64_t a = 0;
  if (!parseAddressText(*typed, a)) {
    message = "\"" + *typed + "\" is no address: give a decimal number or 0x and hexadecimal digits";
    return;
  }
  // The highest address is one less than the size: an image of 2048 bytes ends at 0x7FF.
  if (a >= session.dump.size()) {
    message = "the image ends at 0x" + hexAddress(session.dump.size() - 1, 1);
    return;
  }
  jumpTo(a);
  message.clear();
}

// With fresh set, a pattern is asked for and kept in lastPattern; without it, the kept one is
// searched again from the cursor in the given direction.
void Workbench::search(bool fresh, bool forward) {
  if (fresh) {
    const std::optional<std::string> typed = prompt("Search (hex bytes c3 00 10, or text; \" first for text): ");
    if (!typed) return;
    std::string why;
    if (!searchPattern(*typed, lastPattern, why)) {
      message = why;
      return;
    }
  }
  if (lastPattern.empty()) {
    message = "nothing searched yet: / searches";
    return;
  }
  std::optional<uint64_t> hit;
  if (fresh) {
    // A fresh search starts at the cursor itself.
    std::vector<uint8_t> here(std::min<uint64_t>(lastPattern.size(), session.dump.size() - cursor));
    converter->convert(cursor, here.size(), here.data());
    // findBytes() leaves out its starting address, so a match right at the cursor would be missed
    // without this comparison.
    hit = here == lastPattern ? std::optional<uint64_t>(cursor) : findBytes(*converter, lastPattern, cursor, true);
  } else {
    hit = findBytes(*converter, lastPattern, cursor, forward);
  }
  if (!hit) {
    message = forward ? "not found after here" : "not found before here";
    return;
  }
  jumpTo(*hit);
  message = "found at 0x" + hexAddress(*hit, 1) + "  (n next, N previous)";
}

void Workbench::difference(bool forward) {
  if (!session.reference) {
    message = "no reference given: zelkor view DUMP REFERENCE compares";
    return;
  }
  // The cursor's own byte is not looked at, so pressing the key again moves on to the next
  // difference.
  const std::optional<uint64_t> at = nextDifference(*converter, *session.reference, cursor, forward);
  if (!at) {
    message = forward ? "no difference after here" : "no difference before here";
    return;
  }
  jumpTo(*at);
  message = "differs at 0x" + hexAddress(*at, 1) + ": " + hexAddress(converter->at(*at), 2) + ", the reference has " +
            hexAddress((*session.reference)[*at], 2);
}

// Settles the name before anything is written, for the settings and the image alike. Whenever it
// gives nothing, the caller just returns, as the message is already set or the workbench is
// ending.
std::optional<std::string> Workbench::targetName(const std::string& question) {
  const std::optional<std::string> name = prompt(question);
  if (!name || name->empty()) {
    if (endingSignal == 0) message = "nothing written";
    return std::nullopt;
  }
  if (*name == "-") {
    message = "the screen is standard output here: give a file name; nothing written";
    return std::nullopt;
  }
  const FileIdentity target = outputIdentity(*name);
  // The dump may be the only copy of a dying chip's contents.
  for (const std::string* kept : {&session.dumpPath, &session.referencePath}) {
    // A target that does not exist yet can be neither of the two files, and an empty path names no
    // file to protect.
    if (kept->empty() || !target.exists) continue;
    // The files' identities are compared, not the names as typed. This comes before the question
    // about replacing, so a yes cannot overwrite the dump or the reference.
    if (sameFile(target, outputIdentity(*kept))) {
      message = escapedName(*name) + " is " + (kept == &session.dumpPath ? "the dump" : "the reference") +
                "; it is never replaced: choose another name";
      return std::nullopt;
    }
  }
  if (target.exists && !askYes(escapedName(*name) + " exists. Replace it?")) {
    if (endingSignal == 0) message = "nothing written: " + escapedName(*name) + " is kept";
    return std::nullopt;
  }
  return name;
}

void Workbench::saveSettings() {
  const std::optional<std::string> name = targetName("Save the wiring as (settings file): ");
  if (!name) return;
  const std::string error = writeSettingsFile(*name, history.current());
  if (!error.empty()) {
    message = error;
    return;
  }
  // Only after a write without error, so that leave() goes on asking about a wiring that did not
  // reach the disk.
  history.saved();
  message = "the wiring is saved in " + escapedName(*name);
}

void Workbench::writeImage() {
  const std::optional<std::string> name = targetName("Write the converted image to: ");
  if (!name) return;
  try {
    OutputFile out(*name);
    std::vector<uint8_t> block(std::size_t{1} << 20);
    // Built from the wiring in the history, not from the converter on screen, so a candidate that
    // is only being previewed does not end up in the file.
    const Converter image(session.dump, history.current());
    for (uint64_t at = 0; at < image.size(); at += block.size()) {
      // The last block may be shorter: 2.5 MiB are written as two blocks of 1 MiB and one of half
      // that.
      const auto n = static_cast<std::size_t>(std::min<uint64_t>(block.size(), image.size() - at));
      image.convert(at, n, block.data());
      out.write(block.data(), n);
    }
    // Reached only when all blocks are written; an exception before it skips the commit and is
    // reported as nothing written.
    out.commit();
    message = "the converted image is written to " + escapedName(*name) + " (" + sizeText(image.size()) + ")";
  } catch (const FileError& e) {
    message = std::string(e.what()) + "; nothing written";
  } catch (const std::bad_alloc&) {
    message = "not enough memory to write the image; nothing written";
  }
}

void Workbench::showCommand() {
  drawOverlay({"The command that gives this image (the target name is yours to choose):", "",
               convertCommandLine(history.current(), session.dumpPath, session.readOptions), "",
               "Press any key to go back."});
  wint_t key = 0;
  while (waitKey(key) == ERR && endingSignal == 0) pollJob();
  if (key == 3) endingSignal = -1;
}

void Workbench::showHelp() {
  std::vector<std::string> lines(std::begin(helpLines), std::end(helpLines));
  drawOverlay(lines);
  wint_t key = 0;
  while (waitKey(key) == ERR && endingSignal == 0) pollJob();
  if (key == 3) endingSignal = -1;
}

void Workbench::toggleDisassembly() {
  // Turning the column off comes before the check of the CPU, so it works in any case.
  if (disassemblyOn) {
    disassemblyOn = false;
    message.clear();
    return;
  }
  if (!disassemblyCovers(session.cpu)) {
    std::string covered;
    for (const std::string& c : disassemblyCpus()) covered += (covered.empty() ? "" : ", ") + c;
    message = "no disassembler for --cpu " + session.cpu + "; the column decodes " + covered;
    return;
  }
  disassemblyOn = true;
  message = "disassembly as " + session.cpu + " from the top row on";
}

// True when the workbench may end. Only the q key asks; a signal or Ctrl-C ends the main loop
// without this question.
bool Workbench::leave() {
  if (!history.unsaved()) return true;
  return askYes("The wiring was changed and not saved. Leave anyway?");
}

void Workbench::handleWiring(int type, wint_t key) {
  const int counts[2] = {dataCount(), addressCount()};
  // flat and unflat number the lines of both rows in one sequence, data lines first. With 8 data
  // and 11 address lines, index 0 of the address row is 8 and the total is 19.
  auto flat = [&](PanelLine l) { return l.address ? counts[0] + l.index : l.index; };
  auto unflat = [&](int k) { return k < counts[0] ? PanelLine{false, k} : PanelLine{true, k - counts[0]}; };
  const int total = counts[0] + counts[1];
  if (type == KEY_CODE_YES) {
    // Adding total before taking 1 away keeps the number from going below zero: left from 0 gives
    // 18, the last address line.
    if (key == KEY_LEFT) wiringCursor = unflat((flat(wiringCursor) + total - 1) % total);
    if (key == KEY_RIGHT) wiringCursor = unflat((flat(wiringCursor) + 1) % total);
    if (key == KEY_UP || key == KEY_DOWN) {
      if (counts[1] > 0) {
        const bool toAddress = !wiringCursor.address;
        // With two rows, Up and Down both mean the other row. The index is cut to that row's
        // length: from data index 7 to a row of three address lines it becomes 2.
        wiringCursor = {toAddress, std::min(wiringCursor.index, counts[toAddress ? 1 : 0] - 1)};
      }
    }
    if (key == KEY_ENTER) handleWiring(OK, ' ');
    return;
  }
  if (key == ' ' || key == '\n' || key == '\r') {
    // The first press marks a line and the second exchanges it with the one under the cursor. When
    // the exchange is refused the mark stays, so another partner can be chosen.
    if (!mark) {
      mark = wiringCursor;
      message = history.lineName(wiringCursor) + " marked: choose another line and press Space to exchange them";
      return;
    }
    std::string why;
    const std::string a = history.lineName(*mark), b = history.lineName(wiringCursor);
    if (history.exchange(*mark, wiringCursor, why)) {
      message = a + " and " + b + " exchanged (u undoes)";
      mark.reset();
      rebuild();
    } else {
      message = why;
    }
    return;
  }
  if (key == 27) {
    mark.reset();
    message.clear();
    return;
  }
  if (key == 'i') {
    history.invert(wiringCursor);
    // Read after the change, so the message tells the state the line is in now.
    const bool on = (inversionBit(history.current(), wiringCursor) &
                     (wiringCursor.address ? history.current().addressXor : history.current().dataXor)) != 0;
    message = history.lineName(wiringCursor) + (on ? " inverted" : " no longer inverted");
    rebuild();
  }
}

// Needs at least one candidate, for the indexing and for size() - 1. handle() keeps to this by
// giving the panel the focus only when the list is not empty.
void Workbench::handleCandidates(int type, wint_t key) {
  if (type == KEY_CODE_YES && (key == KEY_UP || key == KEY_DOWN || key == KEY_HOME || key == KEY_END)) {
    if (key == KEY_UP && candidate > 0) --candidate;
    if (key == KEY_DOWN && candidate + 1 < candidates.size()) ++candidate;
    if (key == KEY_HOME) candidate = 0;
    if (key == KEY_END) candidate = candidates.size() - 1;
    // Only the preview changes while moving through the list, so looking at candidates adds no
    // steps to undo.
    preview = withLinesOf(history.current(), candidates[candidate].settings);
    rebuild();
    return;
  }
  if ((type == OK && (key == '\n' || key == '\r')) || (type == KEY_CODE_YES && key == KEY_ENTER)) {
    // False when the candidate equals the wiring already. The preview is dropped before rebuild()
    // either way, so the screen then follows the history again.
    const bool changed = history.take(candidates[candidate].settings);
    preview.reset();
    focus = Focus::image;
    rebuild();
    message = changed ? "candidate " + std::to_string(candidate + 1) + " taken into the wiring (u undoes)"
                      : "candidate " + std::to_string(candidate + 1) + " is the wiring already";
    return;
  }
  if (type == OK && key == 27) {
    preview.reset();
    focus = Focus::image;
    rebuild();
    message = "the wiring is kept";
  }
}

// False when the workbench is to end.
bool Workbench::handle(int type, wint_t key) {
  if (type == KEY_CODE_YES && key == KEY_RESIZE) return true;
  if (type == OK && key == 3) {
    endingSignal = -1;
    return false;
  }
  // On a terminal that is too small the keys do nothing; resizing and Ctrl-C are handled above so
  // that they still work.
  if (COLS < minColumns || LINES < minRows) return true;
  if (type == OK && key == '\t') {
    // The preview belongs to the candidates panel, so it must go before the focus moves on.
    if (focus == Focus::candidates) {
      preview.reset();
      rebuild();
    }
    // Tab goes from the image to the wiring, then to the candidates if there are any, and back to
    // the image.
    focus = focus == Focus::image ? Focus::wiring
            : focus == Focus::wiring ? (candidates.empty() ? Focus::image : Focus::candidates)
                                     : Focus::image;
    if (focus == Focus::candidates) {
      preview = withLinesOf(history.current(), candidates[candidate].settings);
      rebuild();
    }
    mark.reset();
    message = focus == Focus::wiring ? "wiring panel: Left Right choose a line, Space marks and exchanges, i inverts"
              : focus == Focus::candidates ? "candidates: Up Down show each, Enter takes it, Escape keeps the wiring"
                                           : "";
    return true;
  }
  if (focus == Focus::candidates) {
    // The panel takes just these keys; the others fall through, so q, u or s work from here too.
    const bool own = (type == KEY_CODE_YES && (key == KEY_UP || key == KEY_DOWN || key == KEY_HOME || key == KEY_END ||
                                               key == KEY_ENTER)) ||
                     (type == OK && (key == '\n' || key == '\r' || key == 27));
    if (own) {
      handleCandidates(type, key);
      return true;
    }
  }
  if (focus == Focus::wiring) {
    const bool own = (type == KEY_CODE_YES && (key == KEY_LEFT || key == KEY_RIGHT || key == KEY_UP ||
                                               key == KEY_DOWN || key == KEY_ENTER)) ||
                     (type == OK && (key == ' ' || key == '\n' || key == '\r' || key == 27 || key == 'i'));
    if (own) {
      handleWiring(type, key);
      return true;
    }
  }
  const uint64_t bpr = static_cast<uint64_t>(bytesPerRow());
  const uint64_t page = bpr * static_cast<uint64_t>(hexRows());
  // Relies on a dump of at least one byte, as size() - 1 would wrap around on an empty one.
  const uint64_t last = session.dump.size() - 1;
  if (type == KEY_CODE_YES) {
    switch (key) {
      case KEY_UP: cursor = cursor >= bpr ? cursor - bpr : cursor; break;
      case KEY_DOWN: cursor = cursor + bpr <= last ? cursor + bpr : cursor; break;
      case KEY_LEFT: cursor = cursor > 0 ? cursor - 1 : 0; break;
      case KEY_RIGHT: cursor = std::min(last, cursor + 1); break;
      case KEY_PPAGE:
        // In the first page the cursor goes to the top row but keeps its column: with 16 bytes a
        // row, 300 becomes 12. Further down, top moves by the same amount, which keeps the cursor
        // on its screen row.
        cursor = cursor >= page ? cursor - page : cursor % bpr;
        top = top >= page ? top - page : 0;
        break;
      case KEY_NPAGE:
        if (cursor + page <= last) {
          cursor += page;
          top += page;
        } else {
          cursor = last;
        }
        break;
      case KEY_HOME: cursor = 0; break;
      case KEY_END: cursor = last; break;
      case KEY_F(1): showHelp(); break;
      default: break;
    }
    return true;
  }
  switch (key) {
    case 'q':
      if (leave()) return false;
      if (endingSignal == 0) message.clear();
      break;
    case 'u':
      // The mark refers to the wiring as it was, so undo and redo drop it.
      mark.reset();
      message = history.undo() ? "undone (U redoes)" : "nothing to undo";
      rebuild();
      break;
    case 'U':
      mark.reset();
      message = history.redo() ? "redone" : "nothing to redo";
      rebuild();
      break;
    // These arrive here only when the wiring panel does not have the focus, since it takes both
    // keys itself.
    case 'i':
    case ' ':
      message = "Tab goes to the wiring panel, where Space marks and exchanges lines and i inverts one";
      break;
    case 'g': goTo(); break;
    case '/': search(true, true); break;
    case 'n': search(false, true); break;
    case 'N': search(false, false); break;
    case ']': difference(true); break;
    case '[': difference(false); break;
    case 's': saveSettings(); break;
    case 'w': writeImage(); break;
    case 'c': showCommand(); break;
    case '?': showHelp(); break;
    case 'r': startSolve(false); break;
    case 'b': startSolve(true); break;
    case 'd': toggleDisassembly(); break;
    case 27:
      mark.reset();
      message.clear();
      break;
    default: break;
  }
  return true;
}

int Workbench::run() {
  // Depends on the locale that runWorkbench() has set beforehand.
  utf8 = std::string(nl_langinfo(CODESET)) == "UTF-8";
  colours = has_colors();
  if (colours) {
    start_color();
    // Makes -1 usable below as the terminal's own background colour.
    use_default_colors();
    init_pair(pairDiffer, COLOR_WHITE, COLOR_RED);
    init_pair(pairStatus, COLOR_BLACK, COLOR_CYAN);
    init_pair(pairMarked, COLOR_BLACK, COLOR_YELLOW);
    init_pair(pairZero, COLOR_WHITE, COLOR_BLACK);
    init_pair(pairFull, COLOR_BLACK, COLOR_WHITE);
    init_pair(pairText, COLOR_BLACK, COLOR_YELLOW);
    init_pair(pairOther, COLOR_WHITE, COLOR_BLUE);
    init_pair(pairFixed, COLOR_GREEN, -1);
    init_pair(pairUnordered, COLOR_YELLOW, -1);
    init_pair(pairAlike, COLOR_CYAN, -1);
    init_pair(pairTitle, COLOR_CYAN, -1);
  }
  if (session.reference) counter = std::make_unique<DifferenceCounter>(*session.reference);
  rebuild();
  for (;;) {
    draw();
    wint_t key = 0;
    const int type = waitKey(key);
    if (endingSignal != 0) break;
    // The job is polled before the key is handled, so the key acts on the state that includes a
    // result just come in.
    pollJob();
    if (type == ERR) continue;
    if (!handle(type, key) || endingSignal != 0) break;
  }
  if (job && !job->finished) {
    // The solvers cannot be stopped halfway; the process ends around them.
    job->thread.detach();
    static_cast<void>(job.release());
    leftJobRunning = true;
    // The shell's convention of 128 plus the signal: Ctrl-C gives 130 as SIGINT would, SIGTERM
    // gives 143, and leaving with q gives 0.
    return endingSignal == -1 ? 130 : endingSignal > 0 ? 128 + endingSignal : 0;
  }
  if (job) job->thread.join();
  counter.reset();
  return endingSignal == -1 ? 130 : endingSignal > 0 ? 128 + endingSignal : 0;
}

}  // namespace workbench_screen

int runWorkbench(ViewSession& session) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    // A signal that the parent set to be ignored stays ignored, as nohup does with SIGHUP.
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
  // Writing to a closed pipe then fails with an error instead of killing the process with the
  // terminal still in curses mode.
  std::signal(SIGPIPE, SIG_IGN);
  std::setlocale(LC_ALL, "");
  // The locale must be settled before initscr(), as curses takes its character encoding from it.
  // Without UTF-8 the character type alone is switched to C.UTF-8, and where that is missing the
  // user's own stays.
  if (std::string(nl_langinfo(CODESET)) != "UTF-8" && std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
    std::setlocale(LC_CTYPE, "");
  // Curses waits this many milliseconds after an Escape to see whether a function key's sequence
  // follows; the short time makes Escape alone answer quickly.
  set_escdelay(25);
  initscr();
  // Ctrl-C now comes in as key 3 instead of raising SIGINT, which is why the key loops test for
  // it.
  raw();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  auto bench = std::make_unique<workbench_screen::Workbench>(session);
  const int status = bench->run();
  const bool abandoned = bench->leftJobRunning;
  // With a solver still running, the workbench is left alone because the detached thread may still
  // use it.
  if (!abandoned) bench.reset();
  endwin();
  std::fflush(stdout);
  if (endingSignal > 0) {
    // With the terminal restored, the signal is raised again under its default action, so the
    // parent process sees that it ended this one.
    std::signal(endingSignal, SIG_DFL);
    std::raise(endingSignal);
  }
  // Skips destructors and exit handlers, which could pull data from under the detached thread. It
  // does not flush stdio either, so stdout is flushed above.
  if (abandoned) std::_Exit(status);
  return status;
}
