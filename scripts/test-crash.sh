#!/usr/bin/env bash
# The crash-state stage: mondra runs under strace on real mounts, and
# tests/crash/explorer.cpp replays each run into a model of its storage and
# checks every state a power cut could leave between two of its calls
# (the rules and the checks are written at the top of that file).
#
#   scripts/test-crash.sh [BUILD_DIR]
#
# Storage, by the way mondra flushes it:
#   local  the machine's file system (when it is ext4, xfs, btrfs, f2fs or
#          tmpfs; else an ext4 loop image) and an xfs loop image
#   fat    FAT32 and exFAT through the kernel's drivers, recorded inside a
#          QEMU guest by tests/crash/fat-guest.sh (the host's kernel may
#          have neither), with a static build of mondra (build-static)
#   fuse   tests/phonefs over an ext4 loop image, passing folder flushes on
# Scenarios on each: a first sort; a re-run over a finished output (its
# names not yet flushed, as a run killed before its last flush leaves
# them), and the same with a few new photos; the defaults (run in the source, the output
# inside it); photos of the same name in the same month; a first sort whose
# flushes fail (strace makes every group's syncfs return EIO, or on FUSE
# the fifth copy's sync and the third folder sync of each thread, with one
# flushing thread). Flushes are held back as they start (strace's
# delay injection), so that the copying goes on while they run.
#
# Then phonefs is checked to pass a folder's fsync on to the folder below
# (and not with -o nofsyncdir) and to serve requests on several threads at
# once, and each fault planted in mondra_hooked must be caught by the
# explorer in at least one of a first sort, a re-run and the same names, on
# the machine's file system or on phone storage.
#
# Needs root (mounts), strace, e2fsprogs, xfsprogs, fuse3 with
# libfuse3-dev and pkg-config, and for FAT qemu-system-x86, busybox-static,
# dosfstools and exfatprogs; skips when they are missing, or fails when
# CI=true.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
# shellcheck source=scripts/stage.sh
source "$root/scripts/stage.sh"

if [[ $(id -u) != 0 ]]; then skip_or_fail test-crash "needs root to mount file systems"; fi
export PATH=$PATH:/sbin:/usr/sbin
missing=()
for tool in strace:strace mkfs.ext4:e2fsprogs mkfs.xfs:xfsprogs pkg-config:pkg-config cc:gcc losetup:mount \
            fusermount3:fuse3 qemu-system-x86_64:qemu-system-x86 busybox:busybox-static mkfs.fat:dosfstools \
            mkfs.exfat:exfatprogs; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool%%:*} (package ${tool##*:})")
done
pkg-config --exists fuse3 2>/dev/null || missing+=("fuse3 headers (package libfuse3-dev)")
skip_or_fail_if_missing test-crash "strace or the tools to make and mount the file systems are not installed"
grep -qw fuse /proc/filesystems || modprobe fuse 2>/dev/null || true
grep -qw fuse /proc/filesystems || skip_or_fail test-crash "this kernel has no FUSE"
[[ -c /dev/fuse ]] || mknod -m 0666 /dev/fuse c 10 229 2>/dev/null || true
[[ -e /dev/loop-control ]] || modprobe loop 2>/dev/null || true
[[ -e /dev/loop-control ]] || skip_or_fail test-crash "this kernel has no loop devices"

werror=()
if [[ ${CI:-} == true ]]; then werror=(-Werror); fi
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DMONDRA_TESTS=ON >/dev/null
fi
cmake --build "$build" --target mondra mondra_hooked crash_explorer gen_tree >/dev/null
mondra=$build/mondra
hooked=$build/mondra_hooked
explorer=$build/tests/crash_explorer
gen_tree=$build/bench/gen_tree

start_all=$SECONDS
work=$(mktemp -d /tmp/crash-stage-XXXXXX)
mounts=()
loops=()
daemons=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null ||
      echo "test-crash: could not unmount ${mounts[i]}" >&2
  done
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
  for dev in "${loops[@]}"; do losetup -d "$dev" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

phonefs=$work/phonefs
# shellcheck disable=SC2046  # pkg-config gives words
cc -std=c11 -O2 -Wall -Wextra "${werror[@]}" "$root/tests/phonefs/phonefs.c" \
  $(pkg-config --cflags --libs fuse3) -o "$phonefs"

# mount_loop FS SIZE DIR: a fresh image of FS mounted on DIR.
mount_loop() {
  local fs=$1 size=$2 at=$3 dev
  truncate -s "$size" "$work/$fs-$(basename "$at").img"
  dev=$(losetup -f --show "$work/$fs-$(basename "$at").img")
  loops+=("$dev")
  case $fs in
    ext4) mkfs.ext4 -q -F "$dev" ;;
    xfs) mkfs.xfs -q "$dev" ;;
  esac
  mkdir -p "$at"
  mount -t "$fs" "$dev" "$at"
  mounts+=("$at")
}

# start_phonefs BACKING MOUNT [OPTIONS...]: phonefs in the foreground of a
# background job, so that its pid is known; waits for the mount.
start_phonefs() {
  local backing=$1 at=$2
  shift 2
  mkdir -p "$at"
  "$phonefs" "$backing" "$at" -f "$@" 2>>"$work/phonefs.log" &
  daemons+=($!)
  phonefs_pid=$!
  for _ in $(seq 100); do mountpoint -q "$at" && break; sleep 0.05; done
  mountpoint -q "$at" || { echo "test-crash: phonefs did not mount $at" >&2; exit 1; }
  mounts+=("$at")
}

# The places the scenarios run in, with the class of each.
declare -A class_of=()
places=()
host_fs=$(stat -f -c %T "$work")
case $host_fs in
  ext2/ext3 | xfs | btrfs | f2fs | tmpfs)
    mkdir -p "$work/host"
    places+=(host)
    class_of[host]=local
    ;;
  *)
    mount_loop ext4 256M "$work/host"
    places+=(host)
    class_of[host]=local
    host_fs=ext4
    ;;
esac
if grep -qw xfs /proc/filesystems || modprobe xfs 2>/dev/null; then
  mount_loop xfs 300M "$work/xfs"
  places+=(xfs)
  class_of[xfs]=local
else
  echo "test-crash: xfs skipped: this kernel has no xfs driver"
fi
mount_loop ext4 128M "$work/phone-backing"
start_phonefs "$work/phone-backing" "$work/phone"
places+=(phone)
class_of[phone]=fuse
echo "== places: host ($host_fs, local) ${class_of[xfs]:+xfs (local) }phone (phonefs over ext4, fuse)"

calls=openat,open,creat,close,write,pread64,copy_file_range,sendfile,ftruncate,linkat,renameat,renameat2,rename
calls+=,unlinkat,mkdir,mkdirat,utimensat,fsync,fdatasync,syncfs,sync_file_range,fcntl,dup,dup2,dup3

gen() {  # seed count dir [years]
  "$gen_tree" --seed "$1" --count "$2" --size 6KiB --folders 2 --years "${4:-2016-2024}" --png 10 --jfif 5 \
    --out "$3" --manifest "$work/manifest-$RANDOM.tsv" >/dev/null
}

# explore PLACE SCENARIO BINARY PLANT RERUNS: lays the scenario's tree out,
# records mondra's run there and explores it. The explorer's report is
# left in $work/report-<place>-<scenario>-<plant>.
explore() {
  local place=$1 scenario=$2 binary=$3 plant=$4 reruns=$5
  local name=$place-$scenario-${plant:-none}
  local dir=$work/$place/$name cwd args=(-src src -out out) inject=() pending=()
  rm -rf "$dir"
  mkdir -p "$dir"
  case $scenario in
    first | defaults | failflush) gen 3 20 "$dir/src" ;;
    rerun | rerun-new)
      gen 3 16 "$dir/src"
      (cd "$dir" && "$mondra" -src src -out out >/dev/null)
      # Walked first, so that their flushes run while the copies already
      # there are met.
      if [[ $scenario == rerun-new ]]; then gen 5 4 "$dir/src/Added"; fi
      pending=(--pending-under out)
      ;;
    samename)
      gen 3 12 "$dir/src/a" 2021-2021
      gen 4 12 "$dir/src/b" 2021-2021
      ;;
  esac
  cwd=$dir
  if [[ $scenario == defaults ]]; then
    cwd=$dir/src
    args=()
  fi
  # Flushes are held back as they start, so that copies are written and
  # named while a group's flush runs: a group's syncfs by 20 ms; on FUSE,
  # where a group ends after 2 s rather than at its size, each copy's sync
  # by 2.5 s and each folder's by 40 ms, so that a run lasts several groups
  # however many threads sync the copies: the walk, ahead of the naming by
  # the copies a group may hold, is still going when the first group ends. Where a flush is to fail, it fails instead. The descriptors
  # leave groups of three copies, and on FUSE room for every month folder
  # (so that no folder let go ends a group early).
  local descriptors=112 threads=
  if [[ ${class_of[$place]} == fuse ]]; then
    descriptors=160
    inject=(-e inject=fdatasync:delay_enter=2500000 -e inject=fsync:delay_enter=40000)
    # strace counts per thread: one flushing thread gets every copy's
    # sync and, where several folders wait, their fsyncs.
    if [[ $scenario == failflush ]]; then
      inject=(-e inject=fdatasync:error=EIO:when=5 -e inject=fsync:error=EIO:when=3)
      threads=1
    fi
  else
    inject=(-e inject=syncfs:delay_enter=20000)
    # strace counts calls per thread, and each group's flush has a thread
    # of its own: every group's syncfs fails.
    if [[ $scenario == failflush ]]; then inject=(-e inject=syncfs:error=EIO:when=1); fi
  fi
  rm -rf "$work/before"
  cp -a "$dir" "$work/before"
  (
    cd "$cwd"
    ulimit -n "$descriptors"
    MONDRA_PLANT=$plant MONDRA_FLUSH_THREADS=${threads:-${MONDRA_FLUSH_THREADS:-}} strace -f -qq -y -s 4096 -e raw=write,pread64 -e trace="$calls" "${inject[@]}" \
      -o "$work/trace" "$binary" "${args[@]}" >"$work/stdout"
  )
  local status=0
  "$explorer" --class "${class_of[$place]}" --before "$work/before" --root "$dir" --cwd "$cwd" \
    --trace "$work/trace" --stdout "$work/stdout" "${pending[@]}" --reruns "$reruns" --scratch "$work/scratch" \
    --binary "$mondra" --label "$scenario on $place${plant:+, $plant planted}" -- "${args[@]}" \
    >"$work/report-$name" 2>&1 || status=$?
  rm -rf "$dir"
  return $status
}

scenarios=(first rerun rerun-new defaults samename failflush)
failed=()
declare -A product_holds=()  # place-scenario: the product has no violating state there

echo
echo "== the product: every state of every scenario"
for place in "${places[@]}"; do
  for scenario in "${scenarios[@]}"; do
    status=0
    explore "$place" "$scenario" "$mondra" "" 16 || status=$?
    name=$place-$scenario-none
    if ((status == 0)); then
      head -1 "$work/report-$name"
      product_holds[$place-$scenario]=1
    else
      cat "$work/report-$name"
      failed+=("$scenario on $place")
    fi
  done
done

echo
echo "== FAT32 and exFAT, recorded in a guest"
werror_flag=OFF
if [[ ${CI:-} == true ]]; then werror_flag=ON; fi
cmake -S "$root" -B "$root/build-static" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMONDRA_STATIC=ON -DMONDRA_TESTS=OFF -DMONDRA_WERROR="$werror_flag" >/dev/null
cmake --build "$root/build-static" --target mondra >/dev/null
if bash "$root/tests/crash/fat-guest.sh" --mondra "$root/build-static/mondra" --gen "$gen_tree" \
     --out "$work/fat" --fs "vfat exfat" >"$work/fat-guest.log" 2>&1; then
  for record in "$work"/fat/*; do
    read -r guest_root <"$record/root"
    read -r guest_cwd <"$record/cwd"
    read -r -a guest_args <"$record/args" || true
    name=$(basename "$record")
    pending=()
    if [[ $name == *-rerun ]]; then pending=(--pending-under out); fi
    status=0
    "$explorer" --class fat --before "$record/before" --root "$guest_root" --read-root "$record/after" \
      --cwd "$guest_cwd" --trace "$record/trace" --stdout "$record/stdout" "${pending[@]}" --reruns 16 \
      --scratch "$work/scratch" --binary "$mondra" --label "${name#*-} on ${name%%-*}" -- "${guest_args[@]}" \
      >"$work/report-$name" 2>&1 || status=$?
    if ((status == 0)); then
      head -1 "$work/report-$name"
    else
      cat "$work/report-$name"
      failed+=("${name#*-} on ${name%%-*}")
    fi
  done
else
  cat "$work/fat-guest.log"
  failed+=("the FAT guest")
fi

echo
echo "== phonefs"
# A folder's fsync reaches the folder below, and does not with -o nofsyncdir.
fsyncdir_reaches() {  # mount pid: whether a folder fsync makes the daemon fsync
  local at=$1 pid=$2 log=$work/daemon.strace tracer
  mkdir -p "$at/synced"
  strace -f -qq -p "$pid" -e trace=fsync,fdatasync -o "$log" &
  tracer=$!
  sleep 0.3
  sync "$at/synced"
  sleep 0.2
  kill "$tracer"
  wait "$tracer" 2>/dev/null || true
  grep -q 'fsync(' "$log"
}
if fsyncdir_reaches "$work/phone" "$phonefs_pid"; then
  echo "phonefs: a folder's fsync reaches the folder below"
else
  echo "phonefs: a folder's fsync does not reach the folder below" >&2
  failed+=("phonefs fsyncdir")
fi
mkdir -p "$work/phone-backing/plain"
start_phonefs "$work/phone-backing/plain" "$work/phone-plain" -o nofsyncdir
if fsyncdir_reaches "$work/phone-plain" "$phonefs_pid"; then
  echo "phonefs -o nofsyncdir: a folder's fsync still reaches the daemon" >&2
  failed+=("phonefs nofsyncdir")
else
  echo "phonefs -o nofsyncdir: a folder's fsync is answered by the kernel alone"
fi
# Several threads: with eight processes syncing files at once, the daemon
# must be seen inside two requests at the same time, on two threads.
log=$work/threads.strace
strace -f -qq -p "${daemons[0]}" -e trace=fdatasync,fsync -o "$log" &
tracer=$!
sleep 0.3
writers=()
for i in $(seq 8); do
  (for round in $(seq 10); do echo "$round" >"$work/phone/thread-$i"; sync "$work/phone/thread-$i"; done) &
  writers+=($!)
done
wait "${writers[@]}"
sleep 0.2
kill "$tracer"
wait "$tracer" 2>/dev/null || true
threads=$(awk '{ print $1 }' "$log" | sort -u | wc -l)
overlaps=$(grep -c 'unfinished' "$log" || true)
if ((threads >= 2 && overlaps >= 1)); then
  echo "phonefs: requests served on $threads threads, $overlaps times two at once"
else
  echo "phonefs: requests were not served on several threads at once ($threads threads, $overlaps overlaps)" >&2
  failed+=("phonefs threads")
fi

echo
# In the scenarios that between them catch every fault, on the machine's
# file system and on phone storage, and only where the product holds: a
# violation there is the fault's.
echo "== planted faults: each must be caught"
faults=(line-before-name-flush flush-without-names found-line-at-once name-before-bytes-flush
        fuse-line-before-folder-flush fuse-name-without-copy-sync folders-not-synced)
for fault in "${faults[@]}"; do
  caught=()
  for place in host phone; do
    for scenario in first rerun samename; do
      [[ -n ${product_holds[$place-$scenario]:-} ]] || continue
      if explore "$place" "$scenario" "$hooked" "$fault" 2; then continue; fi
      report=$work/report-$place-$scenario-$fault
      if ! grep -q '^crash: ' "$report"; then
        cat "$report"
        failed+=("$fault: the explorer could not replay $scenario on $place")
        continue
      fi
      kinds=$(sed -n 's/^  \([a-z][^:]*\): [0-9]*$/\1/p' "$report" | paste -sd ';' | sed 's/;/; /g')
      caught+=("$scenario on $place ($kinds)")
    done
  done
  if ((${#caught[@]} == 0)); then
    echo "$fault: NOT CAUGHT"
    failed+=("$fault not caught")
  else
    echo "$fault: caught in ${#caught[@]} scenarios:"
    printf '    %s\n' "${caught[@]}"
  fi
done

echo
echo "== crash states ($((SECONDS - start_all)) s)"
if ((${#failed[@]} > 0)); then
  printf 'test-crash: FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "test-crash: every state of every scenario holds, and every planted fault is caught"
