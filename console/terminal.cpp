// The terminal backend: presents the program's cell buffer with ncursesw on the
// controlling terminal and turns what the terminal sends into DOS key bytes.
//
// Output is lazy: the buffer is sent (only the cells that changed) when the
// program waits for a key or pauses, when it asks (flushScreen), and otherwise
// at most about 30 times a second, during screen writes and during long file
// work alike, so that a long run of screen writes costs little.

#include "console/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/screen.h"
#include "files/bytefile.h"
#include "files/cp866.h"
#include "files/fault.h"
#include "files/run_files.h"

// Plain functions only: the curses macros (move, clear, erase, timeout...)
// would collide with the standard library.
#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace {

using Clock = std::chrono::steady_clock;

// The console's own text for Ctrl-Break; console/ does not know interactive/ and its texts.
constexpr std::string_view ctrlBreakText = "^C\r\n";
constexpr int startFailureStatus = 125;
constexpr const char* unusableTerminalText = "неизвестный тип терминала или терминал, не умеющий ставить курсор";
constexpr int escapeDelayMs = 25;
// A blocked wait for a key wakes this often to look at signal flags that may
// have been raised just before it went to sleep.
constexpr int wakeIntervalMs = 1000;

// DOS colour number to the terminal's colour number.
constexpr std::array<short, 16> terminalColor = {
    0,   // black
    4,   // blue
    2,   // green
    6,   // cyan
    1,   // red
    5,   // magenta
    3,   // brown
    7,   // light grey
    8,   // dark grey
    12,  // light blue
    10,  // light green
    14,  // light cyan
    9,   // light red
    13,  // light magenta
    11,  // yellow
    15,  // white
};

// How light each DOS colour looks, for a terminal without colours: a cell
// whose background is lighter than its text is shown reversed.
constexpr std::array<int, 16> lightness = {0, 19, 100, 119, 51, 70, 101, 170, 85, 113, 185, 213, 136, 164, 236, 255};

enum class Palette { sixteen, eight, mono };

struct ExtendedKey {
  int code;      // curses key code
  uint8_t scan;  // DOS scan code, delivered after a 0 byte
};

constexpr ExtendedKey extendedKeys[] = {
    {KEY_UP, 72},       {KEY_DOWN, 80},     {KEY_LEFT, 75},     {KEY_RIGHT, 77},
    {KEY_HOME, 71},     {KEY_END, 79},      {KEY_PPAGE, 73},    {KEY_NPAGE, 81},
    {KEY_IC, 82},       {KEY_DC, 83},
    {KEY_A1, 71},       // keypad 7
    {KEY_A3, 73},       // keypad 9
    {KEY_C1, 79},       // keypad 1
    {KEY_C3, 81},       // keypad 3
    {KEY_FIND, 71},     // Home on terminals of the VT220 kind
    {KEY_SELECT, 79},   // End on terminals of the VT220 kind
    {KEY_BTAB, 15},     // Shift-Tab
    {KEY_F(1), 59},     {KEY_F(2), 60},     {KEY_F(3), 61},     {KEY_F(4), 62},
    {KEY_F(5), 63},     {KEY_F(6), 64},     {KEY_F(7), 65},     {KEY_F(8), 66},
    {KEY_F(9), 67},     {KEY_F(10), 68},    {KEY_F(11), 133},   {KEY_F(12), 134},
};

struct KeySequence {
  const char* bytes;
  int code;
};

// Sequences that xterm, VT terminals and the Linux console send, whether the
// terminfo entry in use names them or not; an entry's own bindings win.
constexpr KeySequence commonSequences[] = {
    {"\033[A", KEY_UP},     {"\033OA", KEY_UP},
    {"\033[B", KEY_DOWN},   {"\033OB", KEY_DOWN},
    {"\033[C", KEY_RIGHT},  {"\033OC", KEY_RIGHT},
    {"\033[D", KEY_LEFT},   {"\033OD", KEY_LEFT},
    {"\033[H", KEY_HOME},   {"\033OH", KEY_HOME},   {"\033[1~", KEY_HOME},  {"\033[7~", KEY_HOME},
    {"\033[F", KEY_END},    {"\033OF", KEY_END},    {"\033[4~", KEY_END},   {"\033[8~", KEY_END},
    {"\033[2~", KEY_IC},    {"\033[3~", KEY_DC},
    {"\033[5~", KEY_PPAGE}, {"\033[6~", KEY_NPAGE},
    {"\033OM", KEY_ENTER},  // keypad Enter in application mode
    {"\033[Z", KEY_BTAB},
    {"\033OP", KEY_F(1)},   {"\033[11~", KEY_F(1)}, {"\033[[A", KEY_F(1)},
    {"\033OQ", KEY_F(2)},   {"\033[12~", KEY_F(2)}, {"\033[[B", KEY_F(2)},
    {"\033OR", KEY_F(3)},   {"\033[13~", KEY_F(3)}, {"\033[[C", KEY_F(3)},
    {"\033OS", KEY_F(4)},   {"\033[14~", KEY_F(4)}, {"\033[[D", KEY_F(4)},
    {"\033[15~", KEY_F(5)}, {"\033[[E", KEY_F(5)},
    {"\033[17~", KEY_F(6)}, {"\033[18~", KEY_F(7)}, {"\033[19~", KEY_F(8)},
    {"\033[20~", KEY_F(9)}, {"\033[21~", KEY_F(10)},
    {"\033[23~", KEY_F(11)}, {"\033[24~", KEY_F(12)},
};

struct Terminal {
  bool started = false;
  bool quitting = false;
  int ttyFd = -1;
  FILE* output = nullptr;
  FILE* input = nullptr;
  SCREEN* screen = nullptr;
  Palette palette = Palette::mono;
  // Colour pair for each (foreground, background) of terminal colours, 0 while
  // not yet allocated.
  std::array<short, 256> pairs{};
  short nextPair = 1;
  // What the terminal shows, so that only changed cells are sent.
  std::array<Cell, screenColumns * screenRows> sent{};
  bool sentValid = false;
  uint64_t sentRevision = 0;
  int cursorState = -1;  // curs_set value last sent
  bool tooSmall = false;
  // Whether the terminal keeps the program's screen apart from the shell's.
  bool separateScreen = false;
  // Decoded key bytes not yet read; an extended key takes two.
  std::deque<uint8_t> keys;
  bool breakPending = false;
};

Terminal term;

// Written by signal handlers, read by the program at its next console call.
volatile sig_atomic_t interruptRequested = 0;
volatile sig_atomic_t terminateSignal = 0;

// What a crash handler sends to the terminal, prepared at start-up so that
// the handler needs neither allocation nor curses.
volatile sig_atomic_t emergencyFd = -1;
char emergencyReset[512];
std::size_t emergencyResetLength = 0;
termios foundModes{};
bool haveFoundModes = false;

constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Signals whose default would end the program with the terminal left in raw
// mode: each ends it through the same way out as SIGTERM.
constexpr int terminatingSignals[] = {SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
                                      SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};
struct sigaction previousCrashAction[std::size(crashSignals)];

// Async-signal-safe: write(2) and tcsetattr only.
void restoreTerminalFromSignal() {
  const int fd = emergencyFd;
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < emergencyResetLength) {
    const ssize_t n = write(fd, emergencyReset + done, emergencyResetLength - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (haveFoundModes) tcsetattr(fd, TCSANOW, &foundModes);
}

void onInterrupt(int) { interruptRequested = 1; }

void onTerminate(int sig) {
  if (terminateSignal != 0) {
    // Asked a second time: the program has not reached a console call since,
    // so leave at once the way a crash does.
    removeRunFilesNow();
    restoreTerminalFromSignal();
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  terminateSignal = sig;
}

void onCrash(int sig, siginfo_t* info, void*) {
  removeRunFilesNow();
  restoreTerminalFromSignal();
  emergencyFd = -1;
  for (std::size_t i = 0; i < std::size(crashSignals); ++i) {
    if (crashSignals[i] != sig) continue;
    struct sigaction previous = previousCrashAction[i];
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
    sigaction(sig, &previous, nullptr);
  }
  // A fault repeats by itself when the faulting instruction runs again, now
  // under the previous action; a signal that was sent has to be sent again.
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

// A handler for a signal that ends the program, unless the program was
// started with the signal ignored (nohup), which is kept.
void catchSignal(int sig, void (*handler)(int)) {
  struct sigaction current{};
  sigaction(sig, nullptr, &current);
  if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) return;
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns and the flag is seen
  sigaction(sig, &action, nullptr);
}

void installSignalHandlers() {
  catchSignal(SIGINT, onInterrupt);
  for (const int sig : terminatingSignals) catchSignal(sig, onTerminate);
  // A write past the file size limit or into a pipe without reader fails
  // (EFBIG, EPIPE) instead of ending the program, and the files layer reports
  // it like any failed write.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  // A stack overflow can only be reported on a stack of its own; keep one
  // that is already there (the sanitizers install theirs).
  static std::array<char, 64 * 1024> alternateStack;
  stack_t existing{};
  if (sigaltstack(nullptr, &existing) == 0 && (existing.ss_flags & SS_DISABLE)) {
    stack_t ours{};
    ours.ss_sp = alternateStack.data();
    ours.ss_size = alternateStack.size();
    sigaltstack(&ours, nullptr);
  }
  for (std::size_t i = 0; i < std::size(crashSignals); ++i) {
    struct sigaction action{};
    action.sa_sigaction = onCrash;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(crashSignals[i], &action, &previousCrashAction[i]);
  }
}

// Appends a terminfo string without its padding marks ("$<5>"), which only
// tputs understands.
void appendResetString(const char* name) {
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<char*>(-1)) return;
  for (std::size_t i = 0; s[i] != '\0'; ++i) {
    if (s[i] == '$' && s[i + 1] == '<') {
      const char* close = std::strchr(s + i, '>');
      if (close != nullptr) {
        i = static_cast<std::size_t>(close - s);
        continue;
      }
    }
    if (emergencyResetLength + 1 >= sizeof emergencyReset) return;
    emergencyReset[emergencyResetLength++] = s[i];
  }
}

void prepareEmergencyReset() {
  emergencyResetLength = 0;
  appendResetString("sgr0");    // plain attributes
  appendResetString("cnorm");   // cursor visible
  appendResetString("rmkx");    // keypad back to normal mode
  appendResetString("rmcup");   // the shell's screen back
}

// Non-ASCII cells come out blank unless the character type is UTF-8.
void chooseUtf8Locale() {
  std::setlocale(LC_ALL, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "en_US.UTF-8");
}

// The system's reason for a failed start, in the language of the message.
std::string startFailureReason(int hostErrno) {
  switch (hostErrno) {
    case ENXIO:
    case ENODEV:
    case ENOTTY:
      return "у программы нет управляющего терминала";
    case ENOENT:
      return "нет устройства /dev/tty";
    case EACCES:
    case EPERM:
      return "нет доступа к /dev/tty";
    case EMFILE:
      return "слишком много открытых файлов в программе";
    case ENFILE:
      return "слишком много открытых файлов в системе";
    case ENOMEM:
      return "не хватает памяти";
    case EIO:
      return "ошибка ввода-вывода терминала";
  }
  const char* name = strerrorname_np(hostErrno);
  return std::string("ошибка системы ") + (name != nullptr ? name : std::to_string(hostErrno).c_str());
}

[[noreturn]] void failToStart(const std::string& reason) {
  const char* name = std::getenv("TERM");
  std::fprintf(stderr, "zelkor: не удаётся вывести экран на терминал (TERM=%s): %s\n",
               name != nullptr ? name : "не задан", reason.c_str());
  std::fflush(stderr);
  // Nothing of the program is open yet; skipping the exit handlers also keeps
  // the leak checker quiet about what curses keeps of a failed newterm.
  _exit(startFailureStatus);
}

void defineCommonKeys() {
  for (const KeySequence& k : commonSequences)
    if (key_defined(k.bytes) == 0) define_key(k.bytes, k.code);
}

void chooseColors() {
  if (!has_colors()) {
    term.palette = Palette::mono;
    return;
  }
  start_color();
  term.palette = COLORS >= 16 ? Palette::sixteen : Palette::eight;
}

short pairFor(short fg, short bg) {
  const int index = fg * 16 + bg;
  if (term.pairs[index] != 0) return term.pairs[index];
  if (term.nextPair >= COLOR_PAIRS || init_pair(term.nextPair, fg, bg) == ERR) return 0;
  term.pairs[index] = term.nextPair++;
  return term.pairs[index];
}

void styleOf(const Cell& cell, attr_t& attrs, short& pair) {
  const int fg = cell.fg & 15;
  const int bg = cell.bg & 15;
  switch (term.palette) {
    case Palette::sixteen:
      attrs = A_NORMAL;
      pair = pairFor(terminalColor[fg], terminalColor[bg]);
      return;
    case Palette::eight:
      // Bright text is bold in the base colour; a bright background has no
      // such stand-in and shows as its base colour.
      attrs = fg >= 8 ? A_BOLD : A_NORMAL;
      pair = pairFor(terminalColor[fg & 7], terminalColor[bg & 7]);
      return;
    case Palette::mono:
      pair = 0;
      if (lightness[bg] > lightness[fg])
        attrs = A_REVERSE;
      else
        attrs = fg >= 8 ? A_BOLD : A_NORMAL;
      return;
  }
}

void drawCell(int index, const Cell& cell) {
  attr_t attrs = A_NORMAL;
  short pair = 0;
  styleOf(cell, attrs, pair);
  const wchar_t text[2] = {static_cast<wchar_t>(cp866ToUnicode[cell.ch]), L'\0'};
  cchar_t shown;
  setcchar(&shown, text, attrs, pair, nullptr);
  // The bottom-right cell answers ERR as the cursor cannot move on; it is drawn.
  mvwadd_wch(stdscr, index / screenColumns, index % screenColumns, &shown);
}

void showTooSmallNotice(int rows, int columns) {
  werase(stdscr);
  const std::string size = "сейчас " + std::to_string(columns) + " × " + std::to_string(rows);
  mvwaddstr(stdscr, 0, 0, "Окно терминала меньше 80 × 25.");
  mvwaddstr(stdscr, 1, 0, "Увеличьте его.");
  mvwaddstr(stdscr, 2, 0, size.c_str());
  term.cursorState = -1;
  curs_set(0);
}

// Brings the terminal up to date with the cell buffer.
void present() {
  const int rows = getmaxy(stdscr);
  const int columns = getmaxx(stdscr);
  if (rows < screenRows || columns < screenColumns) {
    if (!term.tooSmall) showTooSmallNotice(rows, columns);
    term.tooSmall = true;
    term.sentValid = false;
    wrefresh(stdscr);
    noteScreenPresented();
    return;
  }
  if (term.tooSmall) {
    term.tooSmall = false;
    werase(stdscr);
  }
  const ScreenBuffer& buffer = screenBuffer();
  if (!term.sentValid || buffer.revision != term.sentRevision) {
    for (int i = 0; i < screenColumns * screenRows; ++i) {
      const Cell& cell = buffer.cells[i];
      if (term.sentValid && cell == term.sent[i]) continue;
      drawCell(i, cell);
      term.sent[i] = cell;
    }
    term.sentValid = true;
    term.sentRevision = buffer.revision;
  }
  const int cursorState = buffer.cursorVisible ? 1 : 0;
  if (cursorState != term.cursorState) {
    curs_set(cursorState);
    term.cursorState = cursorState;
  }
  const int x = buffer.cursorX < 1 ? 1 : buffer.cursorX > screenColumns ? screenColumns : buffer.cursorX;
  const int y = buffer.cursorY < 1 ? 1 : buffer.cursorY > screenRows ? screenRows : buffer.cursorY;
  wmove(stdscr, y - 1, x - 1);
  wrefresh(stdscr);
  noteScreenPresented();
}

void repaintAfterResize() {
  wclear(stdscr);
  term.sentValid = false;
  term.tooSmall = false;
  term.cursorState = -1;
  present();
}

// While the terminal is too small the user sees only the notice, so a key
// must not act on a window that cannot be seen.
void pushKey(uint8_t key) {
  if (!term.tooSmall) term.keys.push_back(key);
}

void pushExtended(uint8_t scan) {
  pushKey(0);
  pushKey(scan);
}

void takeKeyCode(int code) {
  switch (code) {
    case KEY_RESIZE:
      repaintAfterResize();
      return;
    case KEY_ENTER:
      pushKey(13);
      return;
    case KEY_BACKSPACE:
      pushKey(8);
      return;
    case KEY_BREAK:
      term.breakPending = true;
      return;
  }
  for (const ExtendedKey& k : extendedKeys) {
    if (k.code == code) {
      pushExtended(k.scan);
      return;
    }
  }
  // Any other key (modified arrows, mouse, keys beyond F12) means nothing here.
}

// The next event only if the terminal has already sent it.
int readAtOnce(wint_t& c) {
  wtimeout(stdscr, 0);
  return wget_wch(stdscr, &c);
}

// Swallows the rest of an escape sequence curses did not know, so that it
// does not turn into Esc and a row of letters and digits.
void dropUnknownSequence(wint_t introducer) {
  wint_t c = 0;
  if (introducer == L'[') {
    int kind = readAtOnce(c);
    if (kind == OK && c == L'[') {  // Linux console function keys: ESC [ [ letter
      readAtOnce(c);
      return;
    }
    // Parameters and intermediates (0x20..0x3F) up to the final byte.
    while (kind == OK && c >= 0x20 && c <= 0x3F) kind = readAtOnce(c);
    return;
  }
  if (introducer == L'O') {
    int kind = readAtOnce(c);
    while (kind == OK && c >= 0x30 && c <= 0x3F) kind = readAtOnce(c);
  }
  // ESC and any other character (Alt with a key): both are dropped.
}

void takeChar(wint_t c);

// Esc alone is a key; Esc with more already behind it is the start of a
// sequence curses did not recognise.
void takeEscape() {
  wint_t next = 0;
  const int kind = readAtOnce(next);
  if (kind == ERR) {
    pushKey(27);
    return;
  }
  if (kind == KEY_CODE_YES) {  // Esc, then quickly a key curses knows
    pushKey(27);
    takeKeyCode(static_cast<int>(next));
    return;
  }
  if (next == 27) {
    pushKey(27);
    takeEscape();
    return;
  }
  dropUnknownSequence(next);
}

void takeChar(wint_t c) {
  switch (c) {
    case 3:  // Ctrl-C, the Ctrl-Break of this console
      term.breakPending = true;
      return;
    case 10:
    case 13:
      pushKey(13);
      return;
    case 8:
    case 127:
      pushKey(8);
      return;
    case 27:
      takeEscape();
      return;
    case 0:  // would read as the start of an extended key
      return;
  }
  if (c < 0x20) {
    pushKey(static_cast<uint8_t>(c));
    return;
  }
  if (const std::optional<uint8_t> b = unicodeToCp866(static_cast<char32_t>(c)))
    pushKey(*b);
  else
    beep();  // a character the code page cannot hold cannot be typed
}

void takeEvent(int kind, wint_t c) {
  if (kind == KEY_CODE_YES)
    takeKeyCode(static_cast<int>(c));
  else
    takeChar(c);
}

bool terminalHungUp() {
  pollfd p{term.ttyFd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void restoreTerminal();

[[noreturn]] void endBySignal(int sig) {
  term.quitting = true;
  removeRunFilesNow();
  restoreTerminal();
  std::exit(128 + sig);
}

// Takes what the terminal has sent into the key queue, waiting up to
// timeoutMs for the first of it.
void readTerminal(int timeoutMs) {
  const Clock::time_point start = Clock::now();
  wtimeout(stdscr, timeoutMs);
  wint_t c = 0;
  errno = 0;
  int kind = wget_wch(stdscr, &c);
  if (kind == ERR) {
    // A read that fails at once with no signal behind it: the terminal is gone.
    if (timeoutMs > 0 && errno != EINTR && Clock::now() - start < std::chrono::milliseconds(timeoutMs / 2) &&
        terminalHungUp())
      endBySignal(SIGHUP);
    return;
  }
  while (kind != ERR) {
    takeEvent(kind, c);
    kind = readAtOnce(c);
  }
}

[[noreturn]] void ctrlBreak() {
  term.breakPending = false;
  interruptRequested = 0;
  term.keys.clear();
  flushinp();
  quitProgram(255, ctrlBreakText);
}

// Acts on what signals and the keyboard asked for since the last call.
void checkBreakAndSignals() {
  if (terminateSignal != 0) endBySignal(terminateSignal);
  if (interruptRequested != 0) term.breakPending = true;
  if (term.breakPending) ctrlBreak();
}

void ensureStarted() {
  if (!term.started) startConsole();
}

// What the terminal needs while the program does long work that reads no
// keys: the signals and a Ctrl-C acted on, a resize answered, the screen
// brought up to date. Keys other than Ctrl-C stay queued.
void serviceDuringWork() {
  checkBreakAndSignals();
  readTerminal(0);
  checkBreakAndSignals();
  present();
}

// The files layer calls this while a read or write waits and at every buffer
// refill or flush; the signal flags cost nothing to look at, the rest waits
// for the refresh interval.
void serviceDuringFileWork() {
  if (!term.started || term.quitting) return;
  checkBreakAndSignals();
  if (screenRefreshDue()) serviceDuringWork();
}

// Whether the terminal's description can show a full screen (defined at the
// end, after term.h).
std::optional<std::string> terminalUnusable(int fd);

// Keys typed ahead queue up, and the program takes one at a time (the menu
// one every 50 ms): whatever the terminal has sent is taken in at every
// console call, so that a Ctrl-C behind them acts at once rather than after
// them, and never behind a key that would have ended the program otherwise.
void takeTypedAhead() {
  readTerminal(0);
  checkBreakAndSignals();
}

void waitForInput() {
  while (term.keys.empty()) {
    checkBreakAndSignals();
    readTerminal(wakeIntervalMs);
  }
  checkBreakAndSignals();
}

void restoreTerminal() {
  if (!term.started) return;
  term.started = false;
  // Leave the last screen on terminals that have no separate program screen.
  present();
  emergencyFd = -1;
  curs_set(1);
  endwin();
  // Without a screen of its own the program's last screen stays, and the
  // cursor stands on its bottom row: keep that row from being overwritten.
  if (!term.separateScreen) {
    std::fputs("\n", term.output);
    std::fflush(term.output);
  }
  delscreen(term.screen);
  term.screen = nullptr;
  if (haveFoundModes) tcsetattr(term.ttyFd, TCSADRAIN, &foundModes);
  std::fclose(term.output);  // closes ttyFd
  std::fclose(term.input);
  term.output = nullptr;
  term.input = nullptr;
  term.ttyFd = -1;
}

}  // namespace

void startConsole() {
  if (term.started) return;
  installSignalHandlers();
  // Exported sizes would override the terminal's real one.
  unsetenv("LINES");
  unsetenv("COLUMNS");
  chooseUtf8Locale();

  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) failToStart(startFailureReason(errno));
  haveFoundModes = tcgetattr(fd, &foundModes) == 0;
  const int inputFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (inputFd < 0) failToStart(startFailureReason(errno));
  if (const std::optional<std::string> problem = terminalUnusable(fd)) failToStart(*problem);
  FILE* output = fdopen(fd, "w");
  FILE* input = fdopen(inputFd, "r");
  if (output == nullptr || input == nullptr) failToStart(startFailureReason(errno));
  errno = 0;
  SCREEN* screen = newterm(nullptr, output, input);
  if (screen == nullptr) {
    const int e = errno;
    std::fclose(output);
    std::fclose(input);
    failToStart(e == EMFILE || e == ENFILE || e == ENOMEM ? startFailureReason(e) : unusableTerminalText);
  }
  set_term(screen);
  term.ttyFd = fd;
  term.output = output;
  term.input = input;
  term.screen = screen;

  raw();  // Ctrl-C arrives as byte 3
  noecho();
  nonl();  // Enter arrives as 13
  keypad(stdscr, TRUE);
  meta(stdscr, TRUE);
  intrflush(stdscr, FALSE);
  set_escdelay(escapeDelayMs);
  defineCommonKeys();
  chooseColors();
  prepareEmergencyReset();
  emergencyFd = fd;
  const char* enterScreen = tigetstr("smcup");
  term.separateScreen = enterScreen != nullptr && enterScreen != reinterpret_cast<char*>(-1) && *enterScreen != '\0';

  term.started = true;
  term.quitting = false;
  term.sentValid = false;
  term.cursorState = -1;
  setFileServiceHook(serviceDuringFileWork);
  wclear(stdscr);
  present();
}

uint8_t readKey() {
  ensureStarted();
  checkBreakAndSignals();
  present();
  takeTypedAhead();
  waitForInput();
  const uint8_t key = term.keys.front();
  term.keys.pop_front();
  return key;
}

bool keyPressed() {
  ensureStarted();
  checkBreakAndSignals();
  present();
  takeTypedAhead();
  return !term.keys.empty();
}

void waitForKey() {
  ensureStarted();
  checkBreakAndSignals();
  present();
  takeTypedAhead();
  waitForInput();
}

void delayMs(int ms) {
  ensureStarted();
  checkBreakAndSignals();
  present();
  takeTypedAhead();
  if (ms <= 0) return;
  // The pause watches the terminal, so that a Ctrl-C typed during it acts at
  // once; a signal cuts it short too.
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{term.ttyFd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left) + 1);
    if (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) endBySignal(SIGHUP);
    if (n > 0) {
      takeTypedAhead();
    } else {
      checkBreakAndSignals();
    }
  }
}

void toneOn(int) {
  if (term.started) beep();
}

void toneOff() {}

void setCursorShape(int start, int) {
  ScreenBuffer& buffer = screenBuffer();
  const bool visible = start != 32;
  if (buffer.cursorVisible == visible) return;
  buffer.cursorVisible = visible;
  ++buffer.revision;
}

int currentTextMode() {
  if (term.started && !has_colors()) return 7;
  return 3;
}

void backendScreenChanged() {
  if (!term.started || term.quitting) return;
  serviceDuringWork();
}

void flushScreen() {
  if (!term.started || term.quitting) return;
  present();
}

namespace {
// The files layer's fatal errors end the program through this console.
[[maybe_unused]] const bool fatalExitInstalled = (setFatalExit(quitProgram), true);
}  // namespace

void quitProgram(int status, std::string_view message) {
  term.quitting = true;
  removeRunFilesNow();
  if (!message.empty()) writeText(message);
  restoreTerminal();
  if (!message.empty()) {
    std::string shown = cp866ToUtf8(message, false);
    for (std::size_t at = shown.find("\r\n"); at != std::string::npos; at = shown.find("\r\n", at))
      shown.erase(at, 1);
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
  }
  std::exit(status);
}

// term.h makes a macro of every capability name (columns, lines...), so it
// comes after everything else.
#include <term.h>

namespace {

// Whether the terminal description can show a full screen: a hard-copy or
// generic type, or one without cursor addressing (TERM=dumb), cannot. Looked
// up before newterm, which would already change the terminal's modes.
std::optional<std::string> terminalUnusable(int fd) {
  int found = 0;
  if (setupterm(nullptr, fd, &found) != OK) {
    // The description may exist and be out of reach: curses says only that
    // it found none, so try for a descriptor of our own.
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0 && (errno == EMFILE || errno == ENFILE)) return startFailureReason(errno);
    if (probe >= 0) close(probe);
    return std::string(unusableTerminalText);
  }
  const char* cup = tigetstr("cup");
  const bool usable = cup != nullptr && cup != reinterpret_cast<char*>(-1) && *cup != '\0' &&
                      tigetflag("hc") <= 0 && tigetflag("gn") <= 0;
  del_curterm(cur_term);
  if (usable) return std::nullopt;
  return std::string(unusableTerminalText);
}

}  // namespace
