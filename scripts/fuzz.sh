#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and Undefined-
# BehaviorSanitizer in their own build folder, then fuzzes each for a bounded
# time, the two side by side:
#   - the model readers (config.json and safetensors), seeded from
#     fuzz/models/corpus;
#   - the kernel-object reader and the tile-image linker, seeded with the
#     device kernel sources compiled by the stand-in SDK and with hand-made
#     objects (written by vantor-fuzz-elf-seeds).
# Exits non-zero when a fuzzer finds a crash, a sanitizer report or a broken
# promise; the failing input is left under build-fuzz/artifacts/.
#
#   bash scripts/fuzz.sh [build|run]   only build, or only fuzz what was built
#   VANTOR_FUZZ_SECONDS                fuzzing time of each target (default 45)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${VANTOR_FUZZ_SECONDS:-45}
step=${1:-all}

if [ "$step" != run ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    -DVANTOR_SANITIZE=address -DVANTOR_FUZZ=ON -DVANTOR_BENCHMARKS=OFF -DVANTOR_DEBUG_INFO=lines
  cmake --build build-fuzz --target vantor-fuzz-models vantor-fuzz-elf vantor-fuzz-elf-seeds
fi
[ "$step" != build ] || exit 0

mkdir -p build-fuzz/corpus/models build-fuzz/corpus/elf build-fuzz/artifacts
build-fuzz/fuzz/vantor-fuzz-elf-seeds device build-fuzz/seeds/elf

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== fuzzing the model readers and the kernel-object reader and linker for ${seconds} s"
build-fuzz/fuzz/vantor-fuzz-models \
  -max_total_time="$seconds" -timeout=10 -max_len=4096 -print_final_stats=1 \
  -dict=fuzz/models/models.dict -artifact_prefix=build-fuzz/artifacts/ \
  build-fuzz/corpus/models fuzz/models/corpus > build-fuzz/fuzz-models.log 2>&1 &
models=$!
build-fuzz/fuzz/vantor-fuzz-elf \
  -max_total_time="$seconds" -timeout=10 -max_len=16384 -print_final_stats=1 \
  -artifact_prefix=build-fuzz/artifacts/ \
  build-fuzz/corpus/elf build-fuzz/seeds/elf > build-fuzz/fuzz-elf.log 2>&1 &
elf=$!

status=0
for target in models:$models elf:$elf; do
  name=${target%%:*}
  log=build-fuzz/fuzz-$name.log
  echo "-- $log"
  if wait "${target##*:}"; then
    grep -a -E '^(#[0-9]+ +DONE|stat::)' "$log" || true
  else
    status=1
    tail -n 60 "$log"
  fi
done
exit "$status"
