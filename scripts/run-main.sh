#!/usr/bin/env bash
# The main job: installs the dependencies, builds vantor, generates a SigLIP
# model folder and its reference archive once (cached under build/models/),
# and runs vantor on it with the stand-in SDK chosen explicitly.
#
#   bash scripts/run-main.sh [tiny|so400m] [build|simulated]
#
# Model (argument, or VANTOR_MAIN_MODEL):
#   tiny     3 layers, hidden 64, a 16 x 16 image: seconds;
#   so400m   the so400m-patch14-384 shape, 27 layers and the head: about
#            two minutes and 11 GB of memory on 8 cores.
# Run (argument, or VANTOR_MAIN_RUN):
#   build      build-only: every layer and the head packaged, no device;
#   simulated  the same, then run on the simulated device ("sim:" device
#              path, the stand-in SDK's configuration image) and checked
#              against the reference archive.
# Defaults: the tiny model on the simulated device.
#
# Any other vantor setting in the environment (README) is passed through.
# Files are written to build/main-run/<model>-<run>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

model=${VANTOR_MAIN_MODEL:-tiny}
run=${VANTOR_MAIN_RUN:-simulated}
for arg in "$@"; do
  case "$arg" in
    tiny | so400m) model=$arg ;;
    build | simulated) run=$arg ;;
    -h | --help)
      awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
      exit 0
      ;;
    *)
      echo "run-main.sh: unknown argument '$arg' (expected tiny, so400m, build or simulated)" >&2
      exit 2
      ;;
  esac
done

bash scripts/install-deps.sh

build=$root/build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target vantor vantor-make-model standin-sdk ipu-sim-configuration

# The model folder and the reference archive (with every expected output),
# generated once; a generation that did not finish leaves nothing behind.
models=$build/models
folder=$models/$model
reference=$models/$model-reference.safetensors
if [ ! -f "$folder/model.safetensors" ] || [ ! -f "$reference" ]; then
  echo "== generating the $model model folder and reference archive (once)"
  mkdir -p "$models"
  rm -rf "$folder.partial" "$reference.partial"
  "$build/ipu-models/vantor-make-model" --preset "$model" --out "$folder.partial" \
    --reference "$reference.partial" --reference-outputs
  rm -rf "$folder"
  mv "$folder.partial" "$folder"
  mv "$reference.partial" "$reference"
fi
layers=$(sed -n 's/.*"num_hidden_layers": *\([0-9]*\).*/\1/p' "$folder/config.json")

out=$build/main-run/$model-$run
mkdir -p "$out"
sdk=$build/standin-sdk
settings=(
  POPLAR_SDK_ENABLED="$sdk"
  IPU_KERNEL_CACHE="${IPU_KERNEL_CACHE:-$build/kernel-cache}"
  IPU_SIGLIP_MODEL="$folder"
  IPU_SIGLIP_REFERENCE="$reference"
  IPU_SIGLIP_LAYER_COUNT="$layers"
  IPU_SIGLIP_FULL_MODEL=
  IPU_SIGLIP_PACKAGE_OUTPUT="$out/app.pkg"
  IPU_SIGLIP_INPUT_OUTPUT="$out/input.bin"
  IPU_MEMORY_PROFILE_OUTPUT="$out/memory.capnp"
)
if [ "$run" = build ]; then
  settings+=(IPU_SIGLIP_BUILD_ONLY=)
else
  settings+=(IPU_DEVICE="sim:main" IPU_CONFIG="$sdk/device-config.ipucfg")
fi

echo "== vantor: $model model, $layers layers and the head, $run"
status=0
env "${settings[@]}" "$build/ipu-runtime/vantor" || status=$?

schema=$root/ipu-package/schema
cat <<EOF

Files written to $out:
  app.pkg        the application package
  input.bin      the packed input (per-invocation inputs, then the constants)
  memory.capnp   the allocator memory profile
Read them with the Cap'n Proto tool:
  capnp decode $schema/package.capnp Application < $out/app.pkg | less
  capnp decode $schema/memory_profile.capnp MemoryProfile < $out/memory.capnp | less
  capnp convert binary:json $schema/package.capnp Application < $out/app.pkg > app.json
EOF
exit "$status"
