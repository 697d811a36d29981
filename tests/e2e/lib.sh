# The tmux harness of the end-to-end scenarios. A scenario sources it:
#
#   . "$(dirname "$0")/lib.sh"
#   e2e_init "$@"                        # $1: the zelkor binary
#   start_app --term xterm-256color      # the program in a fresh 80 x 25 pane
#   wait_for_text "Открыть файл"
#   send_keys Down                       # tmux key names: Up Down Left Right Enter Escape F1 C-c H ...
#   send_text "имя.bin"                  # literal UTF-8 text
#   wait_until "item 2 highlighted" -- test "$(cell_bg 28 10)" = 7
#   assert_exit_status 1
#   assert_terminal_restored
#
# Every start runs the program from a small launcher in the pane: it records the
# terminal modes before and after, the program's pid and exit status, and then
# becomes an interactive shell on the same terminal, so that a scenario can
# check that the terminal still works for the user afterwards.
#
# Waits poll the pane with a timeout (E2E_TIMEOUT seconds, 15 unless set);
# nothing sleeps for a fixed time. Keys reach the program as the pane's
# terminal sends them: Escape at once followed by a character reads as Alt
# with that character, which the program drops; before typing text after
# Escape, wait for the Escape's effect.
#
# One private tmux server per scenario (its socket in a temporary directory);
# on exit only that server is ended and the directory removed. Works with no
# terminal and no standard input: tmux makes its own pseudo-terminals.

set -u

# Rows are measured in characters, which needs a UTF-8 locale in this shell;
# set for the shell only, so the program still gets the caller's environment.
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then
  LC_ALL=C.UTF-8
  export -n LC_ALL
fi

E2E_TIMEOUT=${E2E_TIMEOUT:-15}
E2E_NAME=$(basename "$0" .sh)
E2E_BINARY=
E2E_TMP=
E2E_SOCKET=
E2E_STATE=     # the launcher's files of the current start
E2E_TARGET=    # the tmux pane of the current start
E2E_STARTS=0
E2E_ECHOES=0

# $1: the program to test.
e2e_init() {
  if [ $# -lt 1 ] || [ ! -x "$1" ]; then
    echo "$E2E_NAME: usage: $0 path/to/zelkor (not executable: ${1:-none})" >&2
    exit 2
  fi
  if ! command -v tmux >/dev/null 2>&1; then
    echo "$E2E_NAME: tmux is needed for the end-to-end tests (Debian package tmux)" >&2
    exit 2
  fi
  E2E_BINARY=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
  E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/zelkor-e2e.XXXXXX")
  E2E_SOCKET=$E2E_TMP/tmux.sock
  trap e2e_cleanup EXIT
  # A tmux of the caller's must not be talked to by mistake.
  unset TMUX TMUX_PANE
}

e2e_cleanup() {
  if [ -n "$E2E_SOCKET" ] && [ -S "$E2E_SOCKET" ]; then
    tmux -S "$E2E_SOCKET" kill-server >/dev/null 2>&1
  fi
  if [ -n "$E2E_TMP" ]; then rm -rf "$E2E_TMP"; fi
}

tm() { tmux -u -S "$E2E_SOCKET" -f /dev/null "$@"; }

# A fresh directory under the scenario's temporary one, for the program to work in.
make_workdir() {
  local dir
  dir=$(mktemp -d "$E2E_TMP/work.XXXXXX")
  echo "$dir"
}

# random_image FILE SIZE SEED: SIZE pseudo-random bytes, the same for every SEED.
random_image() {
  python3 -c '
import random, sys
random.seed(int(sys.argv[2]))
sys.stdout.buffer.write(bytes(random.randrange(256) for _ in range(int(sys.argv[1]))))' "$2" "$3" >"$1"
}

# A row is highlighted when its first cell is light grey (the terminal's colour 7).
highlighted() { test "$(cell_bg "$1" "$2")" = 7; }
# The main menu item on screen row $1 is the selected one.
item_selected() { highlighted 28 "$1"; }

# Moves the menu highlight: $1 Up or Down, $2 the menu row highlighted then.
move_to() {
  send_keys "$1"
  wait_until "menu row $2 highlighted" -- item_selected "$2"
}
# Down in the parameters dialog; $1 the screen row highlighted then.
param_move() {
  send_keys Down
  wait_until "row $1 of the dialog highlighted" -- highlighted 23 "$1"
}
# In the parameters dialog, its first row highlighted: both permutations off,
# out of the dialog, and "Перекодировка" started, so that rounding runs alone.
convert_with_rounding_alone() {
  param_move 15
  param_move 16
  send_keys Enter
  wait_for_text "Перестановка данных  ( )"
  param_move 17
  send_keys Enter
  wait_for_text "Перестановка адресов ( )"
  send_keys Escape
  wait_for_text_gone "Округление"
  for row in 13 14 15; do move_to Down $row; done
  send_keys Enter
}
# From the first menu item: names the source $1 and the target $2 in their
# windows; leaves the highlight on "Сохранить в файл".
name_files() {
  send_keys Enter
  wait_for_text "─ Открыть файл ─"
  send_text "$1"
  send_keys Enter
  wait_for_text "Исходный файл: $1"
  move_to Down 10
  send_keys Enter
  wait_for_text "─ Сохранить файл ─"
  send_text "$2"
  send_keys Enter
  wait_for_text "Кодируемый файл: $2"
}

# start_app [--term TERM] [--dir DIR] [--stdin FILE] [--stdout FILE] [--size COLSxROWS]
#           [--env NAME=VALUE]... [--open-files N] [--file-blocks N]
# Starts the program in a new pane (and ends the previous start's pane).
# --dir is its working directory (default: a fresh one, see $E2E_WORKDIR);
# --stdin and --stdout redirect the standard streams, which carry data;
# --env adds to the program's environment; --open-files limits the number of
# descriptors the program may hold, --file-blocks the size of a file it
# writes (in 512-byte blocks).
start_app() {
  local term=xterm-256color dir="" stdin="" stdout="" size=80x25 env=() limit=""
  while [ $# -gt 0 ]; do
    case $1 in
      --term) term=$2; shift 2 ;;
      --open-files) limit="$limit ulimit -n $2;"; shift 2 ;;
      --file-blocks) limit="$limit ulimit -f $2;"; shift 2 ;;
      --env) env+=("$2"); shift 2 ;;
      --dir) dir=$2; shift 2 ;;
      --stdin) stdin=$2; shift 2 ;;
      --stdout) stdout=$2; shift 2 ;;
      --size) size=$2; shift 2 ;;
      *) fail "start_app: unknown option $1" ;;
    esac
  done
  [ -n "$dir" ] || dir=$(make_workdir)
  E2E_WORKDIR=$dir

  if [ -n "$E2E_TARGET" ]; then tm kill-session -t "$E2E_TARGET" >/dev/null 2>&1; fi
  E2E_STARTS=$((E2E_STARTS + 1))
  E2E_STATE=$E2E_TMP/start$E2E_STARTS
  mkdir -p "$E2E_STATE"
  local session=start$E2E_STARTS

  local redirects=""
  [ -n "$stdin" ] && redirects="$redirects <\"\$in\""
  [ -n "$stdout" ] && redirects="$redirects >\"\$out\""
  cat >"$E2E_STATE/launch" <<EOF
#!/bin/sh
# \$1 working directory, \$2 program, \$3 state directory, \$4 TERM, \$5 stdin, \$6 stdout,
# then NAME=VALUE for the environment
cd "\$1" || { echo 97 >"\$3/status"; exit 97; }
stty -g >"\$3/stty.before"
program=\$2 state=\$3 term=\$4
shift 4
in=\$1 out=\$2
shift 2
env TERM="\$term" "\$@" sh -c 'echo \$\$ >"\$1/pid"; $limit exec "\$2"' launch "\$state" "\$program" $redirects
status=\$?
stty -g >"\$state/stty.after"
stty -a >"\$state/stty.after.text"
echo \$status >"\$state/status.tmp" && mv "\$state/status.tmp" "\$state/status"
PS1='shell> ' ENV= exec sh -i
EOF
  chmod +x "$E2E_STATE/launch"

  local cols=${size%x*} rows=${size#*x}
  tm new-session -d -s "$session" -x "$cols" -y "$rows" -c "$dir" \
    "$E2E_STATE/launch" "$dir" "$E2E_BINARY" "$E2E_STATE" "$term" "$stdin" "$stdout" ${env[@]+"${env[@]}"} \; \
    set-option -g status off \; set-option -g remain-on-exit on ||
    fail "start_app: tmux could not start a session"
  E2E_TARGET="=$session:"
}

send_keys() { tm send-keys -t "$E2E_TARGET" "$@" || fail "send_keys $*"; }
send_text() { tm send-keys -t "$E2E_TARGET" -l "$1" || fail "send_text $1"; }

# The pane as text, one line a row (trailing blanks dropped).
screen_text() { tm capture-pane -p -t "$E2E_TARGET"; }
# Row y (1-based) of the pane.
screen_row() { screen_text | sed -n "${1}p"; }
# A tmux format of the pane, e.g. pane_format '#{cursor_flag}'.
pane_format() { tm display-message -p -t "$E2E_TARGET" "$1"; }

# cell_styles X,Y ...: for each cell "FG BG ATTRS", colours as the terminal's
# numbers (0-255, or d for the default), ATTRS from b (bold) and r (reverse),
# or - for none.
cell_styles() {
  tm capture-pane -p -e -t "$E2E_TARGET" | perl -CSD -e '
    my %want; my @order;
    for (@ARGV) { my ($x, $y) = split /,/; push @order, "$x,$y"; $want{"$x,$y"} = "d d -"; }
    @ARGV = ();
    my ($fg, $bg, $bold, $rev) = ("d", "d", 0, 0);
    my $y = 0;
    while (my $line = <STDIN>) {
      chomp $line; $y++; my $x = 0;
      while (length $line) {
        if ($line =~ s/^\e\[([0-9;:]*)m//) {
          my @p = split /[;:]/, $1; @p = (0) unless @p;
          while (@p) {
            my $c = shift @p; $c = 0 if $c eq "";
            if ($c == 0) { ($fg, $bg, $bold, $rev) = ("d", "d", 0, 0) }
            elsif ($c == 1) { $bold = 1 } elsif ($c == 22) { $bold = 0 }
            elsif ($c == 7) { $rev = 1 } elsif ($c == 27) { $rev = 0 }
            elsif ($c >= 30 && $c <= 37) { $fg = $c - 30 } elsif ($c >= 90 && $c <= 97) { $fg = $c - 82 }
            elsif ($c >= 40 && $c <= 47) { $bg = $c - 40 } elsif ($c >= 100 && $c <= 107) { $bg = $c - 92 }
            elsif ($c == 39) { $fg = "d" } elsif ($c == 49) { $bg = "d" }
            elsif ($c == 38 || $c == 48) {
              my $mode = shift @p // 0; my $v;
              if ($mode == 5) { $v = shift @p } else { $v = join "/", splice(@p, 0, 3) }
              if ($c == 38) { $fg = $v } else { $bg = $v }
            }
          }
        } elsif ($line =~ s/^\e[^a-zA-Z]*[a-zA-Z]//) {
        } else {
          $line =~ s/^(.)//s; $x++;
          my $a = ($bold ? "b" : "") . ($rev ? "r" : ""); $a = "-" if $a eq "";
          $want{"$x,$y"} = "$fg $bg $a" if exists $want{"$x,$y"};
        }
      }
    }
    print "$want{$_}\n" for @order;
  ' "$@"
}
cell_fg() { cell_styles "$1,$2" | cut -d" " -f1; }
cell_bg() { cell_styles "$1,$2" | cut -d" " -f2; }

now_ms() { local t=${EPOCHREALTIME/./}; echo $((10#$t / 1000)); }

# wait_until DESCRIPTION [TIMEOUT] -- COMMAND...: polls COMMAND until it succeeds.
wait_until() {
  local what=$1 timeout=$E2E_TIMEOUT
  shift
  if [ "$1" != "--" ]; then timeout=$1; shift; fi
  shift
  local deadline=$(($(now_ms) + timeout * 1000))
  until "$@"; do
    if [ "$(now_ms)" -ge "$deadline" ]; then fail "timed out after ${timeout}s waiting for: $what"; fi
    sleep 0.05
  done
}

screen_has() { screen_text | grep -qF -- "$1"; }
screen_lacks() { ! screen_has "$1"; }
wait_for_text() { wait_until "\"$1\" on the screen" "${2:-$E2E_TIMEOUT}" -- screen_has "$1"; }
wait_for_text_gone() { wait_until "\"$1\" gone from the screen" "${2:-$E2E_TIMEOUT}" -- screen_lacks "$1"; }

assert_screen_contains() { screen_has "$1" || fail "expected on the screen: \"$1\""; }
assert_screen_lacks() { screen_lacks "$1" || fail "not expected on the screen: \"$1\""; }
# assert_row_contains Y TEXT
assert_row_contains() {
  screen_row "$1" | grep -qF -- "$2" || fail "expected in row $1: \"$2\"; row is: \"$(screen_row "$1")\""
}
# assert_text_at X Y TEXT: TEXT starts at column X of row Y.
assert_text_at() {
  local row
  row=$(screen_row "$2")
  local got=${row:$(($1 - 1)):${#3}}
  [ "$got" = "$3" ] || fail "expected \"$3\" at ($1, $2); found \"$got\""
}
# assert_cell_style X Y "FG BG ATTRS" (see cell_styles)
assert_cell_style() {
  local got
  got=$(cell_styles "$1,$2")
  [ "$got" = "$3" ] || fail "cell ($1, $2): expected style \"$3\", found \"$got\""
}
assert_pane_format() {
  local got
  got=$(pane_format "$1")
  [ "$got" = "$2" ] || fail "pane $1: expected \"$2\", found \"$got\""
}

program_exited() { [ -f "$E2E_STATE/status" ]; }
# The pid of the running program.
app_pid() {
  wait_until "the program's pid" -- test -s "$E2E_STATE/pid"
  cat "$E2E_STATE/pid"
}
# Waits for the program to end and prints its exit status.
wait_for_exit() {
  wait_until "the program to exit" "${1:-$E2E_TIMEOUT}" -- program_exited
  cat "$E2E_STATE/status"
}
assert_exit_status() {
  local got
  got=$(wait_for_exit) || exit 1
  [ "$got" = "$1" ] || fail "expected exit status $1, got $got"
}

# After the program ended: the terminal modes are those it found, the cursor
# shows, the shell's screen and keypad are back, and the shell in the pane
# echoes what is typed and runs it.
assert_terminal_restored() {
  wait_for_exit >/dev/null || exit 1
  if ! cmp -s "$E2E_STATE/stty.before" "$E2E_STATE/stty.after"; then
    fail "terminal modes changed: before $(cat "$E2E_STATE/stty.before"), after $(cat "$E2E_STATE/stty.after")"
  fi
  assert_pane_format '#{cursor_flag}' 1
  assert_pane_format '#{alternate_on}' 0
  assert_pane_format '#{keypad_cursor_flag}' 0
  E2E_ECHOES=$((E2E_ECHOES + 1))
  local word=typed-back-$E2E_ECHOES
  wait_for_text "shell>"
  send_text "echo $word"
  send_keys Enter
  wait_until "the shell to echo and run \"echo $word\"" -- shell_answered "$word"
}
# After the program ended: the terminal is in line mode with echo, as stty -a
# tells a user.
assert_line_mode() {
  wait_for_exit >/dev/null || exit 1
  local word
  for word in icanon echo; do
    grep -qE "(^|[[:space:]])$word([[:space:];]|\$)" "$E2E_STATE/stty.after.text" ||
      fail "stty -a after the program lacks \"$word\": $(cat "$E2E_STATE/stty.after.text")"
  done
}

# The pane's terminal has rung its bell since the start (tmux keeps a flag).
bell_rang() { test "$(pane_format '#{window_bell_flag}')" = 1; }

# The names in directory $1 (dot files too), one a line, sorted.
dir_listing() { (cd "$1" && LC_ALL=C ls -A); }

# ms_until DESCRIPTION TIMEOUT -- COMMAND...: polls COMMAND closely until it
# succeeds and prints the milliseconds it took (the poll's own cost included).
ms_until() {
  local what=$1 timeout=$2 started
  shift 3
  started=$(now_ms)
  local deadline=$((started + timeout * 1000))
  until "$@"; do
    if [ "$(now_ms)" -ge "$deadline" ]; then fail "timed out after ${timeout}s waiting for: $what"; fi
    sleep 0.005
  done
  echo $(($(now_ms) - started))
}

# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

shell_answered() {
  local screen
  screen=$(screen_text)
  grep -qx -- "shell> echo $1" <<<"$screen" && grep -qx -- "$1" <<<"$screen"
}

# Prints the pane, row by row with numbers, to standard error.
print_screen() {
  local n=0 line
  echo "---- screen of $E2E_TARGET ($(pane_format '#{pane_width}x#{pane_height}'), cursor" \
    "$(pane_format '#{cursor_x},#{cursor_y}') shown=$(pane_format '#{cursor_flag}')) ----" >&2
  while IFS= read -r line; do
    n=$((n + 1))
    printf '%2d|%s\n' "$n" "$line" >&2
  done < <(screen_text)
  echo "----" >&2
}

fail() {
  echo "$E2E_NAME: FAIL: $*" >&2
  if [ -n "$E2E_TARGET" ]; then print_screen; fi
  exit 1
}

# Runs one named case, so that a report says which part of a scenario failed.
step() { echo "$E2E_NAME: $*"; }
