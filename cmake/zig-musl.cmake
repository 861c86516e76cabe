# The shared part of the musl toolchain files (aarch64-linux-musl.cmake,
# x86_64-linux-musl.cmake): Zig's C++ compiler, which is clang with libc++
# and musl for the target, and Zig's archiver. Static binaries made with it
# start without any system call that a C library's thread support would add
# (glibc's start-up calls set_robust_list and rseq, which Android's app
# filter kills).
#
# Zig comes from MONDRA_ZIG (a path to the zig program), else from PATH.
# scripts/release.sh fetches the pinned version and passes it.

if(NOT MONDRA_ZIG)
  find_program(MONDRA_ZIG zig)
  if(NOT MONDRA_ZIG)
    message(FATAL_ERROR "zig not found: give -DMONDRA_ZIG=/path/to/zig (scripts/release.sh fetches it)")
  endif()
endif()
# The compiler checks build small projects with this file too, optimized:
# Zig builds the target's C and C++ libraries at the first link, for each
# optimization mode, and the build itself then finds them made.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MONDRA_ZIG)
set(CMAKE_TRY_COMPILE_CONFIGURATION Release)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER "${MONDRA_ZIG}" cc)
set(CMAKE_C_COMPILER_TARGET ${MONDRA_MUSL_TARGET})
set(CMAKE_CXX_COMPILER "${MONDRA_ZIG}" c++)
set(CMAKE_CXX_COMPILER_TARGET ${MONDRA_MUSL_TARGET})
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "\"${MONDRA_ZIG}\" ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "\"${MONDRA_ZIG}\" ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "\"${MONDRA_ZIG}\" ranlib <TARGET>")
endforeach()

# Nothing of the build machine's libraries or headers is used.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
