#!/usr/bin/env bash
# Peak memory (maximum resident set, from GNU time) of writing a random
# image as Intel HEX and reading that file back, by zelkor convert and by
# srec_cat (Debian's srecord) on the same files, beside the image's size.
#
#   bench/formats_memory.sh [ZELKOR] [SIZE...]
#
# ZELKOR defaults to build-release/zelkor, the sizes to 1M and 1G (head -c
# suffixes). 1 GiB needs about 4 GB of disk in TMPDIR (else /tmp) and some
# minutes, most of them srec_cat's. Prints a Markdown table.
set -euo pipefail
zelkor=${1:-build-release/zelkor}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1M 1G)
command -v srec_cat >/dev/null || { echo "srec_cat is missing: install srecord" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: install time" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/zelkor-formats-memory.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Peak resident memory of a command in MiB, its output thrown away.
peak() {
  /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  awk '{ printf "%.1f", $1 / 1024 }' "$work/peak"
}

echo "| image | zelkor writes .hex | srec_cat writes .hex | zelkor reads .hex | srec_cat reads .hex | .hex file |"
echo "| --- | --- | --- | --- | --- | --- |"
for size in "${sizes[@]}"; do
  head -c "$size" /dev/urandom >"$work/image.bin"
  bytes=$(stat -c %s "$work/image.bin")
  write=$(peak "$zelkor" convert -q "$work/image.bin" "$work/image.hex")
  theirWrite=$(peak srec_cat "$work/image.bin" -binary -o "$work/theirs.hex" -intel)
  rm -f "$work/theirs.hex"
  read=$(peak "$zelkor" convert -q "$work/image.hex" "$work/back.bin")
  cmp -s "$work/image.bin" "$work/back.bin" || { echo "zelkor read $size back differently" >&2; exit 1; }
  rm -f "$work/back.bin"
  theirRead=$(peak srec_cat "$work/image.hex" -intel -o "$work/back.bin" -binary)
  cmp -s "$work/image.bin" "$work/back.bin" || { echo "srec_cat read $size back differently" >&2; exit 1; }
  text=$(stat -c %s "$work/image.hex")
  rm -f "$work/back.bin" "$work/image.hex"
  awk -v b="$bytes" -v t="$text" -v w="$write" -v tw="$theirWrite" -v r="$read" -v tr="$theirRead" 'BEGIN {
    printf "| %.1f MiB | %s MiB | %s MiB | %s MiB | %s MiB | %.1f MiB |\n", b / 1048576, w, tw, r, tr, t / 1048576 }'
done
