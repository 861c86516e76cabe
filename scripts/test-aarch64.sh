#!/usr/bin/env bash
# Builds mondra for 64-bit Arm Linux, statically linked, and runs the host's
# end-to-end tests against that binary under qemu-aarch64-static.
#
#   scripts/test-aarch64.sh [HOST_BUILD_DIR [GTEST_ARGS...]]
#
# HOST_BUILD_DIR (default: build) holds the host build whose e2e_tests binary
# runs the tests; it is configured and built when it has none. The aarch64
# build goes to build-aarch64 (or $MONDRA_AARCH64_BUILD). Further arguments
# go to e2e_tests, e.g. --gtest_filter='*Month*'.
#
# Needs Debian's g++-aarch64-linux-gnu, qemu-user-static and file. When one is
# missing the script skips with exit status 0, or fails when CI=true.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host_build=${1:-$root/build}
if [[ $# -gt 0 ]]; then shift; fi
cross_build=${MONDRA_AARCH64_BUILD:-$root/build-aarch64}
runner=qemu-aarch64-static

missing=()
command -v aarch64-linux-gnu-g++ >/dev/null || missing+=("aarch64-linux-gnu-g++ (package g++-aarch64-linux-gnu)")
command -v "$runner" >/dev/null || missing+=("$runner (package qemu-user-static)")
command -v file >/dev/null || missing+=("file (package file)")
if ((${#missing[@]} > 0)); then
  for tool in "${missing[@]}"; do
    echo "test-aarch64: missing $tool" >&2
  done
  if [[ ${CI:-} == true ]]; then
    echo "test-aarch64: FAILED: the aarch64 tests cannot run without these tools" >&2
    exit 1
  fi
  echo "test-aarch64: skipped: the aarch64 cross compiler or qemu is not installed"
  exit 0
fi

werror=OFF
if [[ ${CI:-} == true ]]; then werror=ON; fi

echo "== aarch64 static build in $cross_build"
cmake -S "$root" -B "$cross_build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DMONDRA_STATIC=ON -DMONDRA_TESTS=OFF -DMONDRA_WERROR="$werror" >/dev/null
cmake --build "$cross_build" --target mondra

binary=$cross_build/mondra
description=$(file -b "$binary")
echo "$binary: $description"
if [[ $description != *"ARM aarch64"* || $description != *"statically linked"* ]]; then
  echo "test-aarch64: FAILED: $binary is not a static aarch64 executable" >&2
  exit 1
fi

# The binary must start under the emulator before the suite is worth running.
help_text=$("$runner" "$binary" -help)
help_line=${help_text%%$'\n'*}
if [[ $help_line != "Usage: mondra -src [source_directory] -out [output_directory]" ]]; then
  echo "test-aarch64: FAILED: '$runner $binary -help' printed: $help_line" >&2
  exit 1
fi

e2e=$host_build/tests/e2e_tests
if [[ ! -f $host_build/CMakeCache.txt ]]; then
  echo "== host build in $host_build"
  cmake -S "$root" -B "$host_build" -G Ninja -DMONDRA_TESTS=ON -DMONDRA_WERROR="$werror" >/dev/null
fi
cmake --build "$host_build" --target e2e_tests
if [[ ! -x $e2e ]]; then
  echo "test-aarch64: FAILED: no end-to-end tests at $e2e" >&2
  exit 1
fi

# The runner by its full path: the tests start it with execv.
runner_path=$(command -v "$runner")
echo "== end-to-end tests against $binary under $runner_path"
MONDRA_BINARY=$binary MONDRA_RUNNER=$runner_path "$e2e" "$@"
