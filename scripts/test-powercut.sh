#!/usr/bin/env bash
# The power-cut stage: builds the static mondra (or takes --mondra BIN) and
# runs tests/powercut/powercut.sh with 8 cuts on each of ext4, f2fs, vfat and
# exfat, half during the run and half in the minute after it.
#
#   scripts/test-powercut.sh [--mondra BIN] [more options of powercut.sh]
#
# POWERCUT_SEED replays a run (the rig prints its seed); POWERCUT_CUTS sets
# the cuts per file system. Needs qemu-system-x86, busybox-static,
# e2fsprogs, f2fs-tools, dosfstools, exfatprogs, file, xz-utils (optional:
# faster boots), and apt-get for the
# kernel package. When one is missing the stage skips with exit status 0, or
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
need file file
need dpkg dpkg
need apt-get apt
skip_or_fail_if_missing test-powercut "qemu or the file system tools are not installed" \
  "the power-cut rig cannot run without these tools"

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

seed=()
[[ -n ${POWERCUT_SEED:-} ]] && seed=(--seed "$POWERCUT_SEED")
exec bash "$root/tests/powercut/powercut.sh" --mondra "$mondra" --cuts "${POWERCUT_CUTS:-8}" "${seed[@]}" "${args[@]}"
