#!/usr/bin/env bash
# Builds mondra and runs every test: the unit and end-to-end tests, the same
# again under AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz smoke
# run, the release binaries (the end-to-end tests against the aarch64 one
# under qemu, with its system calls checked against Android's app filter),
# the unit and end-to-end tests built with clang and libc++, a smoke run of
# the benchmark script, and the power-cut rig: random cuts, then every flush
# of a run replayed.
#
# Stages whose tools this machine lacks (clang's libFuzzer, qemu, npm,
# libc++) are skipped with a reason; with CI=true they must run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
werror=OFF
[ "${CI:-}" = true ] && werror=ON

stage() { printf '\n=== %s ===\n' "$*"; }

stage "include directions"; bash scripts/check-includes.sh

stage "build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMONDRA_WERROR="$werror" >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

stage "end-to-end tests on btrfs, xfs, exFAT, FAT32 and phone storage" && bash scripts/test-storage.sh "$PWD/build"

stage "build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMONDRA_SANITIZE=ON \
  -DMONDRA_WERROR="$werror" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

stage "fuzz smoke run"
bash fuzz/smoke.sh

stage "release binaries: end-to-end tests under qemu and Android's system-call filter"
bash scripts/test-release.sh "$PWD/build"

stage "build and test with clang 19 and libc++"
bash scripts/test-libcxx.sh

stage "benchmark smoke run"
bash bench/run.sh --smoke --mondra "$PWD/build/mondra" --gen "$PWD/build/bench/gen_tree"

stage "power cuts under qemu"; bash scripts/test-powercut.sh

stage "every flush replayed under qemu: ext4, f2fs, vfat, exFAT and phone storage"; bash scripts/test-logreplay.sh

stage "all tests passed"
