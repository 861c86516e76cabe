#!/usr/bin/env bash
# Tests the release binaries that scripts/release.sh builds:
# - the end-to-end tests against dist/aarch64/mondra under qemu-aarch64-static
#   (on a phone the binary copies as it does on any Linux machine), and the
#   storage matrix's phone storage and camera cards (scripts/test-storage.sh:
#   no links, no O_TMPFILE, file times refused, exFAT, FAT32), where it takes
#   its fallbacks;
# - every system call the binary made in those tests (traced by qemu) against
#   Android's arm64 app allowlists of every release from 8.0 to 15
#   (scripts/check-syscalls.sh), and that check failing, as it must, on a
#   small program that makes one call outside the 8.0 list;
# - that the tarballs of scripts/release.sh and the package target's both
#   hold the install tree (bin/, share/);
# - the end-to-end tests against dist/x86_64/mondra.
#
#   scripts/test-release.sh [HOST_BUILD_DIR]
#
# HOST_BUILD_DIR (default: build) holds the host build whose e2e_tests binary
# runs the tests; it is configured and built when it has none. Needs
# qemu-user-static, and npm until scripts/release.sh has fetched the
# compiler. When one is missing the script skips with exit status 0, or fails
# when CI=true.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/stage.sh
source "$root/scripts/stage.sh"
host_build=${1:-$root/build}
runner=qemu-aarch64-static

fail() { printf 'test-release: FAILED: %s\n' "$*" >&2; exit 1; }

missing=()
command -v "$runner" >/dev/null || missing+=("$runner (package qemu-user-static)")
[[ -x $root/build-tools/zig-0.11.0/zig ]] || command -v npm >/dev/null ||
  missing+=("npm (package npm), to fetch the compiler")
skip_or_fail_if_missing test-release "qemu or npm is missing" "the release binaries cannot be tested without these"

bash "$root/scripts/release.sh" aarch64 x86_64
arm=$root/dist/aarch64/mondra
x86=$root/dist/x86_64/mondra
work=$root/build-release-aarch64/test
rm -rf "$work"
mkdir -p "$work"

werror=OFF
if [[ ${CI:-} == true ]]; then werror=ON; fi
# The tests are turned on whatever an earlier configure of the build left.
if [[ ! -f $host_build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$host_build" -G Ninja -DMONDRA_TESTS=ON -DMONDRA_WERROR="$werror" >/dev/null
else
  cmake -S "$root" -B "$host_build" -DMONDRA_TESTS=ON >/dev/null
fi
cmake --build "$host_build" --target e2e_tests
e2e=$host_build/tests/e2e_tests
[[ -x $e2e ]] || fail "no end-to-end tests at $e2e"

# The binary must start under the emulator before the suite is worth running.
help_line=$("$runner" "$arm" -help | head -n 1)
if [[ $help_line != "Usage: mondra -src [source_directory] -out [output_directory]" ]]; then
  fail "'$runner $arm -help' printed: $help_line"
fi

runner_path=$(command -v "$runner")
[[ $runner_path$work != *[[:space:]]* ]] || fail "no spaces allowed in $runner_path or $work"

# Runs the end-to-end tests against the aarch64 binary, each of its runs
# traced into its own file in the folder $1.
traced() {
  local traces=$1
  shift
  mkdir -p "$traces"
  chmod 1777 "$traces"  # the runs as nobody trace there too
  MONDRA_BINARY=$arm MONDRA_RUNNER="$runner_path -d strace -D $traces/%d.trace" "$@"
}

echo "== end-to-end tests against $arm under $runner"
traced "$work/traces" "$e2e"
echo "== system calls of $arm in those tests"
"$root/scripts/check-syscalls.sh" "$work"/traces/*.trace

echo "== storage matrix against $arm under $runner: phone storage and camera cards"
traced "$work/storage" bash "$root/scripts/test-storage.sh" "$host_build" phone phone-notimes exfat fat32
storage_traces=("$work"/storage/*.trace)
if [[ -f ${storage_traces[0]} ]]; then
  echo "== system calls of $arm on phone storage and camera cards"
  "$root/scripts/check-syscalls.sh" "${storage_traces[@]}"
else
  echo "test-release: no storage ran (see above), so no calls to check there"
fi

# The check must catch a call outside the list: statx, allowed from 11 only.
echo "== the system-call check catches a call Android 8.0 does not allow"
# Built as the release binary is, so Zig finds its libraries already made.
export ZIG_GLOBAL_CACHE_DIR=$root/build-tools/zig-cache ZIG_LOCAL_CACHE_DIR=$root/build-tools/zig-cache
cmake -S "$root/tests/android-syscalls" -B "$work/statx-call-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-musl.cmake" \
  -DMONDRA_ZIG="$root/build-tools/zig-0.11.0/zig" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-s >/dev/null
cmake --build "$work/statx-call-build"
statx_call=$work/statx-call-build/statx-call
"$runner" -d strace -D "$work/statx-call.trace" "$statx_call" || fail "statx-call failed under $runner"
if verdict=$("$root/scripts/check-syscalls.sh" "$work/statx-call.trace" 2>&1); then
  echo "$verdict"
  fail "the check passed a program that calls statx"
fi
echo "$verdict"
grep -Eq '^ +statx +1 +KILLED on Android 8\.0 8\.1 9 10$' <<<"$verdict" ||
  fail "the check did not name statx as killed on 8.0 to 10"
echo "test-release: the check caught statx, as it must"

# Both ways of packaging give one layout under the one file name
# mondra-<version>-linux-<arch>.tar.gz: the install tree in a folder of the
# tarball's name.
echo "== the tarballs of scripts/release.sh and of the package target: one layout"
version=$(sed -n 's/^project(mondra VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
expected_layout='-rw-r--r-- share/doc/mondra/LICENSE
-rw-r--r-- share/doc/mondra/README.md
-rw-r--r-- share/man/man1/mondra.1
-rwxr-xr-x bin/mondra'
# layout TARBALL: the mode and path of each file under the top folder, which
# must carry the tarball's name.
layout() {
  local top
  top=$(basename "$1" .tar.gz)
  tar -tvzf "$1" | awk -v top="$top/" '
    $1 ~ /^d/ { next }
    index($6, top) != 1 { print "outside " top ": " $6; next }
    { print $1, substr($6, length(top) + 1) }' | sort
}
cmake --build "$host_build" --target package >/dev/null
packages=("$root/dist/mondra-$version-linux-aarch64.tar.gz" "$root/dist/mondra-$version-linux-x86_64.tar.gz"
          "$host_build/mondra-$version-linux-$(uname -m).tar.gz")
for package in "${packages[@]}"; do
  [[ -f $package ]] || fail "no tarball $package"
  got=$(layout "$package")
  [[ $got == "$(sort <<<"$expected_layout")" ]] || fail "$package holds, by mode and path:
$got
where the install tree is:
$expected_layout"
  echo "$package: the install tree"
done

echo "== end-to-end tests against $x86"
MONDRA_BINARY=$x86 "$e2e"
