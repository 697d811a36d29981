#!/bin/sh
# Builds zelkor (optimised) into build/ and starts it. JOBS=N sets the
# build's parallel jobs (default: every core). The build shows its progress
# on standard error, so a first build of a minute is not a silent wait.
set -eu
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
scripts/deps.sh
echo "Building zelkor into build/ with $jobs jobs ..." >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DZELKOR_TESTS=OFF -DZELKOR_BENCH=OFF >/dev/null
cmake --build build -j"$jobs" --target zelkor 1>&2
exec build/zelkor "$@"
