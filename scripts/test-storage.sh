#!/usr/bin/env bash
# The storage matrix: the end-to-end tests run with their temporary trees
# ($TMPDIR), so the photos and the output both, on the storage photos live
# on:
#
#   btrfs, xfs       loop images, the kernel's drivers
#   exfat            a camera card's exFAT, through exfat-fuse
#   fat32            a camera card's FAT32, through fusefat
#   phone            tests/phonefs: phone shared storage (no hard links, no
#                    O_TMPFILE, no rename flags, chmod ignored, names matched
#                    without regard to case, names with " * : < > ? \ | or
#                    control characters refused, a file's flock ENOSYS)
#   phone-notimes    the same, with file times refused as on many phones
#
# Every file system gets the Storage tests (tests/e2e_storage_test.cpp: sort
# and re-run, same names, output inside the source, killed run and re-run,
# full file system) and as much of the rest of the end-to-end suite as its
# nature allows (POSIX file systems: all of it). On phone storage the two
# runs at once are run again with the folder's lock planted away
# (rename-without-folder-lock), and must then be caught replacing copies.
#
#   scripts/test-storage.sh [BUILD_DIR [FILESYSTEM...]]
#
# BUILD_DIR (default: build) holds the host build; its e2e_tests are built
# when missing. Naming file systems runs only those.
#
# Needs root (mounts), and Debian's btrfs-progs, xfsprogs, exfatprogs,
# exfat-fuse, dosfstools, fusefat, libfuse3-dev and pkg-config. When they
# are missing the script skips with exit status 0, or fails when CI=true. A
# file system the kernel cannot give (no FUSE, no loop devices, no btrfs or
# xfs driver) is skipped with the reason, in CI too. Everything mounted is
# unmounted and detached on exit, also after a failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
if [[ $# -gt 0 ]]; then shift; fi
all=(btrfs xfs exfat fat32 phone phone-notimes)
chosen=("$@")
if ((${#chosen[@]} == 0)); then chosen=("${all[@]}"); fi

# shellcheck source=scripts/stage.sh
source "$root/scripts/stage.sh"

if [[ $(id -u) != 0 ]]; then skip_or_fail test-storage "needs root to mount file systems"; fi
export PATH=$PATH:/sbin:/usr/sbin
missing=()
for tool in mkfs.btrfs:btrfs-progs mkfs.xfs:xfsprogs mkfs.exfat:exfatprogs mount.exfat-fuse:exfat-fuse \
            mkfs.vfat:dosfstools fusefat:fusefat pkg-config:pkg-config cc:gcc losetup:mount; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool%%:*} (package ${tool##*:})")
done
pkg-config --exists fuse3 2>/dev/null || missing+=("fuse3 headers (package libfuse3-dev)")
skip_or_fail_if_missing test-storage "the tools to make and mount the file systems are not installed"
kernel_has() {
  grep -qw "$1" /proc/filesystems || { modprobe "$1" 2>/dev/null && grep -qw "$1" /proc/filesystems; }
}

# Why this kernel cannot give a file system (empty when it can): these are
# skipped with the reason, also in CI. A kernel that has FUSE or loop
# devices but no device node to reach them is a fault of the machine.
declare -A why_not=()
if ! kernel_has fuse; then
  for fs in exfat fat32 phone phone-notimes; do why_not[$fs]="this kernel has no FUSE"; done
elif [[ ! -c /dev/fuse ]]; then
  mknod -m 0666 /dev/fuse c 10 229 2>/dev/null || true
  [[ -c /dev/fuse ]] || skip_or_fail test-storage "the kernel has FUSE but there is no /dev/fuse"
fi
[[ -e /dev/loop-control ]] || modprobe loop 2>/dev/null || true
for fs in btrfs xfs exfat; do
  if [[ ! -e /dev/loop-control ]]; then why_not[$fs]="this kernel has no loop devices"; fi
done
for fs in btrfs xfs; do
  if ! kernel_has "$fs"; then why_not[$fs]="this kernel has no $fs driver"; fi
done

werror=()
if [[ ${CI:-} == true ]]; then werror=(-Werror); fi

work=$(mktemp -d /tmp/storage-matrix-XXXXXX)
mounts=()  # mount points, unmounted last first
loops=()   # loop devices to detach
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null ||
      echo "test-storage: could not unmount ${mounts[i]}" >&2
  done
  for dev in "${loops[@]}"; do losetup -d "$dev" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

e2e=$build/tests/e2e_tests
# The tests are turned on whatever an earlier configure of the build left.
if [[ ! -f $build/CMakeCache.txt ]]; then
  echo "== host build in $build"
  cmake -S "$root" -B "$build" -G Ninja -DMONDRA_TESTS=ON >/dev/null
else
  cmake -S "$root" -B "$build" -DMONDRA_TESTS=ON >/dev/null
fi
cmake --build "$build" --target e2e_tests
phonefs=$work/phonefs
# shellcheck disable=SC2046  # pkg-config gives words
cc -std=c11 -O2 -Wall -Wextra "${werror[@]}" "$root/tests/phonefs/phonefs.c" \
  $(pkg-config --cflags --libs fuse3) -o "$phonefs"

# An image of size $2 for file system $1, attached to a loop device: $dev.
loop_image() {
  truncate -s "$2" "$work/$1.img"
  dev=$(losetup -f --show "$work/$1.img")
  loops+=("$dev")
}

# Mounts file system $1 on $2, small enough to be filled by the full
# file system test.
mount_fs() {
  local fs=$1 at=$2
  mkdir -p "$at"
  case $fs in
    btrfs)
      loop_image btrfs 256M
      mkfs.btrfs -q "$dev" >/dev/null
      mount -t btrfs "$dev" "$at"
      ;;
    xfs)  # 300 MiB is the smallest xfs that mkfs.xfs makes
      loop_image xfs 300M
      mkfs.xfs -q "$dev"
      mount -t xfs "$dev" "$at"
      ;;
    exfat)  # noatime as Android mounts cards: exfat-fuse otherwise sets the access time of whatever is read
      loop_image exfat 64M
      mkfs.exfat "$dev" >/dev/null
      mount.exfat-fuse -o noatime "$dev" "$at" >/dev/null
      ;;
    fat32)  # the smallest FAT32: 1 sector per cluster
      truncate -s 40M "$work/fat32.img"
      mkfs.vfat -F 32 -s 1 "$work/fat32.img" >/dev/null
      fusefat -o rw+ "$work/fat32.img" "$at" >/dev/null 2>&1
      ;;
    phone | phone-notimes)
      mkdir -p "$work/$fs-backing"
      mount -t tmpfs -o size=64m,mode=0755 "$fs-backing" "$work/$fs-backing"
      mounts+=("$work/$fs-backing")
      local times=()
      if [[ $fs == phone-notimes ]]; then times=(-o notimes); fi
      "$phonefs" "$work/$fs-backing" "$at" "${times[@]}"
      ;;
  esac
  mounts+=("$at")
  # The mount must be the FUSE file system or the image, not the folder below.
  mountpoint -q "$at"
}

# The existing end-to-end tests that hold on storage without symbolic links,
# sockets, modes or owners of their own (FAT-like and phone storage), on
# top of the Storage tests.
portable='Storage.*:Sorting.WalkOrderAndPathForms:Sorting.SingleFileAsRoot:Sorting.MoreMonthsThanFoldersKeptOpen'
portable+=':Sorting.NoTemporaryOrPartialFileIsLeft:Sorting.NextNameThatDoesNotFitIsAFailure'
portable+=':Faults.WriteCutShortByTheFileSizeLimit:Faults.WriteCutShortUnderAHiddenName'
portable+=':Faults.FileSizeLimitOfTheShellDoesNotEndTheRun:Faults.HostileExifGivesACleanLineAndTheRunGoesOn'
portable+=':Descriptors.*:CommandLine.ArgumentsGiveExactOutputAndStatus:CommandLine.DefaultsAreFilledInWhenEmpty'
portable+=':CommandLine.OutputRootThatCannotBeMade'

# A camera card that holds a finished output, freshly mounted read-only:
# a re-run there must print what it prints on the writable card, copies whose
# times the card keeps more coarsely than the capture time (2 s on FAT, whole
# seconds through exfat-fuse) being right as they are, and a re-run on the
# writable card, after every copy was read, must change nothing (no change
# time moves).
readonly_rerun() {
  local fs=$1 at=$2 src=$root/tests/fixtures/camera-roll out=$2/card-out
  local mondra=$build/mondra
  "$mondra" -src "$src" -out "$out" >"$work/$fs-first.txt"
  find "$out" -type f -exec cat {} + >/dev/null
  find "$out" -type f -printf '%p %C@ %T@\n' | sort >"$work/$fs-times-before.txt"
  "$mondra" -src "$src" -out "$out" >"$work/$fs-rerun.txt"
  find "$out" -type f -printf '%p %C@ %T@\n' | sort >"$work/$fs-times-after.txt"
  if ! diff -u "$work/$fs-times-before.txt" "$work/$fs-times-after.txt"; then
    echo "test-storage: $fs: a re-run after every copy was read changed copies' times" >&2
    return 1
  fi
  if ! diff -u "$work/$fs-first.txt" "$work/$fs-rerun.txt"; then
    echo "test-storage: $fs: the re-run's lines differ from the first run's" >&2
    return 1
  fi
  umount "$at"
  case $fs in
    exfat) mount.exfat-fuse -o ro,noatime "$dev" "$at" >/dev/null ;;
    fat32) fusefat -o ro "$work/fat32.img" "$at" >/dev/null 2>&1 ;;
  esac
  mountpoint -q "$at"
  "$mondra" -src "$src" -out "$out" >"$work/$fs-readonly.txt"
  if ! diff -u "$work/$fs-rerun.txt" "$work/$fs-readonly.txt"; then
    echo "test-storage: $fs: a re-run on the card mounted read-only gave other lines" >&2
    return 1
  fi
  echo "$fs: re-run after every copy was read and on the card mounted read-only: $(wc -l <"$work/$fs-readonly.txt") lines, the same"
}

failed=()
summary=()
start_all=$SECONDS
for fs in "${chosen[@]}"; do
  filter=$portable
  full_reason="no space left on device"
  case $fs in
    btrfs | xfs)
      # On a file system that shares blocks, copy_file_range makes the large
      # copy at once, and that test's watcher then stops the run on a later
      # small copy instead: a limit of the test, not of mondra.
      filter='*-Faults.EntriesThatChangeWhileTheWalkIsUnderWay'
      ;;
    fat32)
      # fusefat answers a full file system and a name that is too long with
      # EPERM; mondra reports what it is told.
      full_reason="operation not permitted"
      filter+='-Sorting.NextNameThatDoesNotFitIsAFailure'
      ;;
    phone-notimes)
      # The other tests expect file times to be set.
      filter='Storage.*:CommandLine.ArgumentsGiveExactOutputAndStatus:CommandLine.DefaultsAreFilledInWhenEmpty'
      filter+=':CommandLine.OutputRootThatCannotBeMade'
      ;;
    exfat | phone) ;;
    *)
      echo "test-storage: unknown file system $fs (known: ${all[*]})" >&2
      exit 2
      ;;
  esac
  if [[ -n ${why_not[$fs]:-} ]]; then
    echo "test-storage: $fs skipped: ${why_not[$fs]}"
    summary+=("$fs: skipped, ${why_not[$fs]}")
    continue
  fi
  at=$work/$fs
  mount_fs "$fs" "$at"
  echo "== $fs on $at ($(findmnt -n -o FSTYPE "$at")): $filter"
  log=$work/$fs.log
  start=$SECONDS
  status=0
  TMPDIR=$at MONDRA_TEST_FILL_TMPDIR=1 MONDRA_TEST_FULL_REASON=$full_reason \
    "$e2e" --gtest_filter="$filter" >"$log" 2>&1 || status=$?
  grep -E '^\[  (PASSED|FAILED|SKIPPED) ' "$log" || true
  if [[ $fs == exfat || $fs == fat32 ]] && ! readonly_rerun "$fs" "$at"; then status=1; fi
  # Phone storage has neither links nor a rename that refuses to replace:
  # only the folder's lock keeps two runs apart there. With the lock planted
  # away, the two runs at once must be caught replacing each other's copies.
  # (Only where that test ran: it needs this build's mondra_hooked, which a
  # run against another binary, such as a release one, does not have.)
  if [[ $fs == phone ]] && grep -q '^\[       OK \] Storage.TwoRunsAtOnceNeverReplaceACopy' "$log"; then
    planted_log=$work/$fs-planted.log
    if TMPDIR=$at MONDRA_PLANT=rename-without-folder-lock \
         "$e2e" --gtest_filter=Storage.TwoRunsAtOnceNeverReplaceACopy >"$planted_log" 2>&1; then
      echo "test-storage: $fs: two runs at once without the folder lock passed: the test catches nothing" >&2
      status=1
    elif grep -q 'lines name a file that does not hold their photo\|photos have no copy' "$planted_log"; then
      echo "$fs: two runs at once without the folder lock caught: $(grep -o '[0-9]* of [0-9]* lines name a file that does not hold their photo' "$planted_log" | head -1)"
    else
      echo "test-storage: $fs: two runs at once without the folder lock failed otherwise:" >&2
      sed -n '/Failure/,+4p' "$planted_log" | head -20 >&2
      status=1
    fi
  fi
  if ((status != 0)); then
    echo "--- $fs: failures"
    sed -n '/^\[ RUN /h; /Failure\|exception/,/^\[  FAILED /p' "$log" | head -n 400
    failed+=("$fs")
    summary+=("$fs: FAILED after $((SECONDS - start)) s")
  else
    summary+=("$fs: passed in $((SECONDS - start)) s")
  fi
done

echo
echo "== storage matrix ($((SECONDS - start_all)) s)"
printf '  %s\n' "${summary[@]}"
if ((${#failed[@]} > 0)); then
  echo "test-storage: FAILED on: ${failed[*]}" >&2
  exit 1
fi
