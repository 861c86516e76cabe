#!/usr/bin/env bash
# The log-replay stage: builds the static mondra (or takes --mondra BIN) and
# runs tests/powercut/logwrites.sh on ext4, f2fs, vfat, exfat, exFAT
# through the exfat-fuse daemon (a "fuseblk" mount: the daemon runs the disk
# itself) and phonefs over each of the four, with folder flushes passed on
# and without: every block write of a first sort, a re-run, the defaults and
# a planted copy recorded under device-mapper's log-writes target, and the
# log replayed to every flush of the first sort and the re-run (and points
# between them), to a sample of points of the others.
#
#   scripts/test-logreplay.sh [--mondra BIN] [more options of logwrites.sh]
#
# Needs what the power-cut stage needs (qemu-system-x86, busybox-static,
# e2fsprogs, f2fs-tools, dosfstools, exfatprogs, file, apt-get for the
# kernel package), exfat-fuse (mount.exfat-fuse and its libfuse2 go into
# the guest) and a static libfuse3 (libfuse3-dev, pkg-config) for the
# pass-through. When one is missing the stage skips with exit status 0, or
# fails when CI=true.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/stage.sh
source "$root/scripts/stage.sh"

missing=()
need() { command -v "$1" >/dev/null || missing+=("$1 (package $2)"); }
need qemu-system-x86_64 qemu-system-x86
need busybox busybox-static
need mkfs.ext4 e2fsprogs
need e2fsck e2fsprogs
need mkfs.f2fs f2fs-tools
need fsck.f2fs f2fs-tools
need mkfs.fat dosfstools
need fsck.fat dosfstools
need mkfs.exfat exfatprogs
need fsck.exfat exfatprogs
need mount.exfat-fuse exfat-fuse
need file file
need dpkg dpkg
need apt-get apt
need pkg-config pkg-config
if command -v pkg-config >/dev/null &&
   ! [[ -f $(pkg-config --variable=libdir fuse3 2>/dev/null)/libfuse3.a ]]; then
  missing+=("libfuse3.a (package libfuse3-dev)")
fi
skip_or_fail_if_missing test-logreplay "qemu, the file system tools, exfat-fuse or libfuse3 are not installed" \
  "the log replay cannot run without these tools"

mondra=
args=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --mondra) mondra=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
if [[ -z $mondra ]]; then
  werror=OFF
  [[ ${CI:-} == true ]] && werror=ON
  cmake -S "$root" -B "$root/build-static" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DMONDRA_STATIC=ON -DMONDRA_TESTS=OFF -DMONDRA_WERROR="$werror" >/dev/null
  cmake --build "$root/build-static" --target mondra
  mondra=$root/build-static/mondra
fi

exec bash "$root/tests/powercut/logwrites.sh" --mondra "$mondra" "${args[@]}"
