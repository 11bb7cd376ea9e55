#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test twice: a normal
# optimised build (GCC) and an AddressSanitizer + UndefinedBehaviorSanitizer
# build (clang), with a bounded fuzzing run of the model-file readers and of
# the kernel-object reader and linker in between. The sanitizer run skips the
# full-size (so400m-labelled) tests, which the normal run covers. Warnings
# are errors. Exits non-zero on any failure.
#
# Made to fit a 2-core machine: the test programs compile in unity batches
# with precompiled headers and without debug information (line tables in
# the sanitizer build), and the sanitizer and fuzzing builds run at the
# lowest priority beside the normal tests, on the time those leave idle.
# Each phase's wall time is printed at its end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
started=$SECONDS
phase_started=$SECONDS
phase() {
  echo "== $1 (after $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s)"
  phase_started=$SECONDS
}
phase_done() {
  echo "== $1 took $(((SECONDS - phase_started) / 60)) min $(((SECONDS - phase_started) % 60)) s"
}

phase "normal build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_WERROR=ON \
  -DVANTOR_DEBUG_INFO=none -DVANTOR_UNITY_BATCH=8
cmake --build build -j "$jobs"
phase_done "normal build"

# The sanitizer build uses clang (it compiles sanitized code several times
# faster than GCC) at -O1, the optimisation the sanitizers are made for. A
# folder configured with another compiler is started afresh.
if [ -f build-asan/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' build-asan/CMakeCache.txt; then
  rm -rf build-asan
fi
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DVANTOR_WERROR=ON \
  -DVANTOR_SANITIZE=address -DVANTOR_BENCHMARKS=OFF -DVANTOR_FULL_SIZE_TESTS=OFF \
  -DVANTOR_DEBUG_INFO=lines -DVANTOR_UNITY_BATCH=8
background_log=build-asan/background-build.log
echo "== sanitizer and fuzzing builds start in the background ($background_log)"
(
  nice -n 19 cmake --build build-asan -j "$jobs" &&
    nice -n 19 bash scripts/fuzz.sh build
) > "$background_log" 2>&1 &
background=$!

phase "normal tests"
normal_status=0
ctest --test-dir build --output-on-failure -j "$jobs" || normal_status=$?
phase_done "normal tests"

phase "waiting for the sanitizer and fuzzing builds"
if ! wait "$background"; then
  tail -n 100 "$background_log"
  echo "the sanitizer or fuzzing build failed ($background_log)"
  exit 1
fi
phase_done "the rest of the sanitizer and fuzzing builds"
[ "$normal_status" -eq 0 ] || exit "$normal_status"

phase "fuzzing"
bash scripts/fuzz.sh run
phase_done "fuzzing"

phase "sanitizer tests (address, undefined)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE so400m
phase_done "sanitizer tests"
echo "== all passed in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
