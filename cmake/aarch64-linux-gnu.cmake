# Cross build for 64-bit Arm Linux with Debian's cross compiler
# (apt-get install g++-aarch64-linux-gnu). Use it with static linking, so the
# binary runs under qemu-aarch64-static and on an arm64 phone alike:
#
#   cmake -S . -B build-aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DMONDRA_STATIC=ON -DMONDRA_TESTS=OFF
#   cmake --build build-aarch64 --target mondra

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(MONDRA_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${MONDRA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MONDRA_CROSS_TRIPLE}-g++)

# Libraries and headers come from the target's root only; programs that run
# during the build come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MONDRA_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets ctest and try_run start target binaries where the emulator is present.
find_program(MONDRA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(MONDRA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MONDRA_QEMU_AARCH64})
endif()
