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
#   scripts/test-logreplay.sh [--mondra BIN] [--hooked BIN] [more options of logwrites.sh]
#
# With --hooked (this build's mondra_hooked), the faults of the rules that
# make names durable where each file is flushed on its own are then planted
# in the recorded runs, each on a guest where leaving its syncs out loses
# reported copies, and each must be caught: each named file's sync below a
# daemon that passes no folder flush on (phonefs-nofsyncdir-ext4), and
# every sync after the renames on exfat-fuse, whose last named file's sync
# (or folder's) carries the names there.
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
hooked=
args=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --mondra) mondra=$2; shift 2 ;;
    --hooked) hooked=$2; shift 2 ;;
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

bash "$root/tests/powercut/logwrites.sh" --mondra "$mondra" "${args[@]}"
[[ -n $hooked ]] || exit 0

echo
echo "== planted faults: each must be caught"
declare -A plants=([phonefs-nofsyncdir-ext4]=fuse-names-without-file-sync
                   [exfat-fuse]=fuse-names-without-file-sync,flush-without-names)
declare -A pids=()
planted=$root/build-logwrites-planted
rm -rf "$planted"
mkdir -p "$planted"
for guest in "${!plants[@]}"; do
  bash "$root/tests/powercut/logwrites.sh" --mondra "$hooked" --plant "${plants[$guest]}" --fs "$guest" --jobs 1 \
    --work "$planted/$guest" >"$planted/$guest.log" 2>&1 &
  pids[$guest]=$!
done
missed=0
for guest in "${!plants[@]}"; do
  if wait "${pids[$guest]}"; then
    echo "test-logreplay: on $guest $(tail -1 "$planted/$guest.log" | sed 's/^logwrites: //')"
  else
    echo "test-logreplay: on $guest the planted ${plants[$guest]} was NOT caught:" >&2
    grep -v '^ *$' "$planted/$guest.log" | tail -20 >&2
    missed=1
  fi
done
exit "$missed"
