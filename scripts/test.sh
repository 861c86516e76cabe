#!/usr/bin/env bash
# Builds mondra and runs every test: the unit and end-to-end tests, the same
# again under AddressSanitizer and UndefinedBehaviorSanitizer and under
# ThreadSanitizer, the fuzz smoke
# run, the release binaries (the end-to-end tests against the aarch64 one
# under qemu, with its system calls checked against Android's app filter),
# the unit and end-to-end tests built with clang and libc++, the crash-state
# explorer over traced runs, a smoke run of the benchmark script, and the
# power-cut rig: random cuts, then every flush of a run replayed.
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

# Each build turns the tests on, whatever an earlier configure of the same
# directory left (the README's first command configures build/ without them),
# and a test run that finds no tests fails.
stage "build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMONDRA_TESTS=ON \
  -DMONDRA_WERROR="$werror" >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

stage "end-to-end tests on btrfs, xfs, exFAT, FAT32 and phone storage" && bash scripts/test-storage.sh "$PWD/build"

stage "crash states of traced runs on the machine's file system, xfs and phone storage, and the planted faults"
bash scripts/test-crash.sh "$PWD/build"

stage "build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMONDRA_SANITIZE=ON -DMONDRA_TESTS=ON \
  -DMONDRA_WERROR="$werror" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs"

stage "build and test under ThreadSanitizer (the flush's thread)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMONDRA_SANITIZE_THREAD=ON -DMONDRA_TESTS=ON \
  -DMONDRA_WERROR="$werror" >/dev/null
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:exitcode=66 ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$jobs"

stage "fuzz smoke run"
bash fuzz/smoke.sh

stage "release binaries: end-to-end tests under qemu and Android's system-call filter"
bash scripts/test-release.sh "$PWD/build"

stage "build and test with clang 19 and libc++"
bash scripts/test-libcxx.sh

stage "benchmark smoke run"
bash bench/run.sh --smoke --mondra "$PWD/build/mondra" --gen "$PWD/build/bench/gen_tree"

stage "power cuts under qemu"; bash scripts/test-powercut.sh

stage "every flush replayed under qemu: ext4, f2fs, vfat, exFAT and phone storage, and the planted faults"; bash scripts/test-logreplay.sh --hooked "$PWD/build/mondra_hooked"

stage "all tests passed"
