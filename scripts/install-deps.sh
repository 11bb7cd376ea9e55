#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages.
# Idempotent: packages already present are left alone, and the package lists
# are refreshed at most once per run, only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libtbb-dev libabsl-dev libfmt-dev libspdlog-dev nlohmann-json3-dev
  libssl-dev libzstd-dev capnproto libcapnp-dev libelf-dev
  clang libclang-rt-14-dev
  # the reference generator: numpy, with an optimised BLAS (with the
  # reference BLAS the so400m reference takes minutes instead of seconds)
  python3-numpy libopenblas0-pthread
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
