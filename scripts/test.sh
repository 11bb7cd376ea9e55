#!/usr/bin/env bash
# Installs the dependencies, then configures, builds and runs every test
# twice: a normal optimised build and an AddressSanitizer + UndefinedBehavior-
# Sanitizer build, with a short bounded fuzzing run of the model-file readers
# between them. The sanitizer run skips the full-size (so400m-labelled)
# tests, which the normal run covers. Warnings are errors. Exits non-zero on
# any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

echo "== normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== fuzzing the model-file readers"
bash scripts/fuzz.sh

echo "== sanitizer build (address, undefined)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_WERROR=ON \
  -DVANTOR_SANITIZE=address -DVANTOR_BENCHMARKS=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE so400m
