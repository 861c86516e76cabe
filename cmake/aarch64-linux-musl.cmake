# Static build for 64-bit Arm Linux and Android phones, with Zig's clang,
# libc++ and musl (see zig-musl.cmake):
#
#   cmake -S . -B build-release-aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-musl.cmake -DMONDRA_ZIG=/path/to/zig \
#     -DMONDRA_STATIC=ON -DMONDRA_TESTS=OFF
#   cmake --build build-release-aarch64 --target mondra
#
# scripts/release.sh does this for both targets.

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MONDRA_MUSL_TARGET aarch64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)

# Lets try_run and ctest start target programs where the emulator is present.
find_program(MONDRA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(MONDRA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MONDRA_QEMU_AARCH64})
endif()
