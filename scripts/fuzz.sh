#!/usr/bin/env bash
# Builds the libFuzzer target of the model readers (config.json and
# safetensors) with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# its own build folder, then fuzzes for a bounded time. Exits non-zero when
# the fuzzer finds a crash, a sanitizer report or a broken reader promise;
# the failing input is left under build-fuzz/artifacts/.
#
#   VANTOR_FUZZ_SECONDS  total fuzzing time (default 45)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${VANTOR_FUZZ_SECONDS:-45}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DVANTOR_SANITIZE=address -DVANTOR_FUZZ=ON -DVANTOR_BENCHMARKS=OFF
cmake --build build-fuzz --target vantor-fuzz-models

corpus=build-fuzz/corpus/models
mkdir -p "$corpus" build-fuzz/artifacts
echo "== fuzzing the model readers for ${seconds} s"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build-fuzz/ipu-models/vantor-fuzz-models \
  -max_total_time="$seconds" -timeout=10 -max_len=4096 -print_final_stats=1 \
  -dict=ipu-models/fuzz/models.dict -artifact_prefix=build-fuzz/artifacts/ \
  "$corpus" ipu-models/fuzz/corpus
