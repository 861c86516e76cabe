# Static build for 64-bit x86 Linux, with Zig's clang, libc++ and musl (see
# zig-musl.cmake):
#
#   cmake -S . -B build-release-x86_64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-linux-musl.cmake -DMONDRA_ZIG=/path/to/zig \
#     -DMONDRA_STATIC=ON -DMONDRA_TESTS=OFF
#   cmake --build build-release-x86_64 --target mondra
#
# scripts/release.sh does this for both targets.

set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MONDRA_MUSL_TARGET x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
