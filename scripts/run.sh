#!/bin/sh
# Builds zelkor (optimised) into build/ and starts it.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DZELKOR_TESTS=OFF -DZELKOR_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target zelkor >/dev/null
exec build/zelkor "$@"
