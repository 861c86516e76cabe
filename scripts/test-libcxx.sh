#!/usr/bin/env bash
# Builds mondra and its tests with clang 19 and libc++ (as Termux builds it,
# with clang and libc++, there over Android's C library) and runs the unit
# and end-to-end tests, so a fault that only libc++ shows cannot reach a
# phone.
#
#   scripts/test-libcxx.sh
#
# Debian's GoogleTest library is built against libstdc++, so GoogleTest is
# built here from Debian's sources (package googletest, /usr/src/googletest)
# with libc++ first. Builds go to build-libcxx and build-libcxx-gtest.
# Needs clang-19, libc++-19-dev, libc++abi-19-dev and googletest; when one is
# missing the script skips with exit status 0, or fails when CI=true.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/stage.sh
source "$root/scripts/stage.sh"
build=$root/build-libcxx
gtest_build=$root/build-libcxx-gtest
gtest_source=/usr/src/googletest
cxx=clang++-19

missing=()
command -v "$cxx" >/dev/null || missing+=("$cxx (package clang-19)")
[[ -f /usr/lib/llvm-19/include/c++/v1/expected ]] || missing+=("libc++ 19 (packages libc++-19-dev, libc++abi-19-dev)")
[[ -f $gtest_source/CMakeLists.txt ]] || missing+=("GoogleTest sources (package googletest)")
skip_or_fail_if_missing test-libcxx "clang 19, libc++ 19 or the GoogleTest sources are missing" \
  "the libc++ build cannot be made without these"

jobs=$(nproc 2>/dev/null || echo 2)
werror=OFF
if [[ ${CI:-} == true ]]; then werror=ON; fi
libcxx=(-DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS=-stdlib=libc++
        -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DCMAKE_BUILD_TYPE=Release)

if [[ ! -f $gtest_build/install/lib/cmake/GTest/GTestConfig.cmake ]]; then
  echo "== GoogleTest from $gtest_source with libc++"
  cmake -S "$gtest_source" -B "$gtest_build" -G Ninja "${libcxx[@]}" \
    -DCMAKE_C_COMPILER=clang-19 -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -DCMAKE_INSTALL_PREFIX="$gtest_build/install" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$gtest_build" -j "$jobs"
  cmake --install "$gtest_build" >/dev/null
fi

echo "== mondra and its tests with $cxx and libc++ in $build"
cmake -S "$root" -B "$build" -G Ninja "${libcxx[@]}" \
  -DCMAKE_PREFIX_PATH="$gtest_build/install" -DGTest_DIR="$gtest_build/install/lib/cmake/GTest" \
  -DMONDRA_TESTS=ON -DMONDRA_WERROR="$werror" >/dev/null
cmake --build "$build" -j "$jobs"

# Every test binary must use libc++ and nothing of libstdc++.
for binary in "$build/mondra" "$build/tests/unit_tests" "$build/tests/e2e_tests"; do
  libraries=$(ldd "$binary")
  if [[ $libraries != *libc++.so* || $libraries == *libstdc++* ]]; then
    echo "test-libcxx: FAILED: $binary is not linked with libc++ alone:" >&2
    echo "$libraries" >&2
    exit 1
  fi
done

ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"
