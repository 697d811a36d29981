#!/usr/bin/env bash
# Every README example marked "runs in examples/" run as it stands in a copy
# of examples/: each "$ " line is a command, the lines after it what it
# prints (standard output and standard error together), exactly.
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(make_workdir)
cp -r "$root/examples/." "$work/" || fail "cannot copy examples/"
bin=$(mktemp -d "$E2E_TMP/bin.XXXXXX")
ln -s "$(cd "$(dirname "$E2E_BINARY")" && pwd)/$(basename "$E2E_BINARY")" "$bin/zelkor"

examples=0
check() {  # command, expected output
  local got
  got=$(cd "$work" && PATH="$bin:$PATH" bash -c "$1" 2>&1)
  [ "$got" = "$2" ] || fail "README example \"$1\" printed:
$got
instead of:
$2"
  examples=$((examples + 1))
}

step "the README's examples print what the README shows"
marked=0 inside=0 command="" expected=""
while IFS= read -r line; do
  if [ "$line" = "<!-- runs in examples/ -->" ]; then marked=1; continue; fi
  if [ "$marked" = 1 ] && [ "$line" = '```' ] && [ "$inside" = 0 ]; then inside=1; continue; fi
  if [ "$inside" = 1 ]; then
    if [ "$line" = '```' ] || [ "${line:0:2}" = '$ ' ]; then
      [ -n "$command" ] && check "$command" "$expected"
      command="" expected=""
      if [ "$line" = '```' ]; then inside=0 marked=0; continue; fi
      command=${line:2}
      continue
    fi
    expected+=${expected:+$'\n'}$line
  fi
done <"$root/README.md"
[ "$examples" -ge 5 ] || fail "only $examples README examples were found"
