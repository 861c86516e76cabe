#!/usr/bin/env bash
# The power-cut rig at every flush: records every block write of mondra's
# runs in the guest under device-mapper's log-writes target, then replays
# the log to each flush and FUA write (and to points between them) and
# checks what a power cut there would leave.
#
#   tests/powercut/logwrites.sh --mondra BIN
#       [--fs "ext4 f2fs vfat exfat exfat-fuse phonefs-ext4 phonefs-f2fs
#              phonefs-vfat phonefs-exfat phonefs-nofsyncdir-ext4
#              phonefs-nofsyncdir-f2fs phonefs-nofsyncdir-vfat
#              phonefs-nofsyncdir-exfat"]
#       [--photos N] [--years Y1-Y2] [--between N] [--sample N]
#       [--rerun-every K] [--seed S] [--jobs J] [--work DIR]
#       [--accel auto|kvm|tcg] [--phonefs SOURCE] [--plant FAULTS] [--verbose]
#
# BIN is an x86-64 mondra (a dynamic one brings its libraries). One guest
# per file system (phonefs-FS: through the FUSE pass-through tests/phonefs
# over FS, a card's vfat and exFAT too, as a phone's daemon serves them;
# phonefs-nofsyncdir-FS: the same with -o nofsyncdir, where the kernel
# answers a folder's fsync and the disk below never sees it; exfat-fuse:
# the exFAT disk mounted by the exfat-fuse daemon, which opens the block
# device and is the file system itself, a "fuseblk" mount, as a camera card
# is on a machine without the kernel's exFAT; it keeps times to the second)
# boots the rig's kernel, puts the disk under log-writes and runs, one after
# the other on that disk: a first sort of a small tree (--photos, default
# 24, taken in --years, default 2016-2024: a narrower span puts several
# photos in a month folder), a re-run over it, the defaults (the output
# inside the source, on the same disk) and a planted copy that reports each
# photo without flushing. Then it replays the log onto a fresh copy of the
# disk. At each point (on a snapshot, so the replay goes on from the log's
# state): mount (recovery), fsck until clean, and the invariants of
# check_copies: every file under a photo's name holds exactly that photo's
# bytes, and every copy whose line was read before that point is there; at
# every K-th point (--rerun-every, default 2) mondra runs again there and
# must leave every photo exactly once. The first sort and the re-run are
# replayed at every flush and FUA write and --between N (default 3) points
# between two of them; the defaults and the planted copy at --sample N
# (default 16) points.
#
# The planted copy must fail: a check that passes it catches nothing.
# Through phonefs, while tests/phonefs/phonefs.c has no fsyncdir the
# folder flushes never reach the disk below: violations there are
# reported as expected, not failed. So are the reported copies lost (and
# only those) of phonefs-nofsyncdir-vfat, where nothing makes a new
# folder's name durable before FAT's own write-back. --phonefs builds the pass-through from
# another source; --verbose prints every point and the log's entries.
# --plant runs the recorded runs of mondra_hooked with MONDRA_PLANT=FAULTS
# (the re-runs of the checks plant nothing): then a violation is what is
# wanted, and the script fails when there is none.
#
# Each check prints its steps on the guest's console. A guest whose console
# stays silent for 3 minutes (or that runs past 10) has hung: it is booted
# once more on fresh disks, its first console kept as console-hung.log and
# shown in the report; a second hang fails it.
#
# Exit status 0 when every point passes (and the planted copy fails; with
# --plant, when a point fails), 1 when not, 2 when the rig itself cannot
# run.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

mondra=
guests="ext4 f2fs vfat exfat exfat-fuse phonefs-ext4 phonefs-f2fs phonefs-vfat phonefs-exfat
        phonefs-nofsyncdir-ext4 phonefs-nofsyncdir-f2fs phonefs-nofsyncdir-vfat phonefs-nofsyncdir-exfat"
# Below a daemon that passes no folder flush on, FAT keeps a new folder's
# name only once its own write-back comes: nothing mondra can ask for makes
# it durable sooner. There reported copies lost are expected (and shown);
# a broken copy still fails.
names_not_durable="phonefs-nofsyncdir-vfat"
# FAT gives a renamed file a new entry without its data until the file's
# own entry is written: another file's fsync that writes the same sector
# first leaves an empty file under the new name. mondra syncs each renamed
# file before the folder and before its line, so no reported copy is lost
# or broken there, but a copy not yet reported can be left empty.
renames_not_atomic="phonefs-vfat"
photos=24
years=2016-2024
sample=16
between=3
rerun_every=2
seed=5150
jobs=$(nproc 2>/dev/null || echo 1)
work=
accel=auto
verbose=0
phonefs_source=$root/tests/phonefs/phonefs.c
plant=
# A guest that has not finished by then is stuck: one takes about 150 s on
# a busy core without acceleration.
guest_seconds=600
# ... and one whose console says nothing for this long has hung.
silent_seconds=180

usage() {
  sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}
while [[ $# -gt 0 ]]; do
  case $1 in
    --mondra) mondra=$2; shift 2 ;;
    --fs) guests=$2; shift 2 ;;
    --photos) photos=$2; shift 2 ;;
    --years) years=$2; shift 2 ;;
    --sample) sample=$2; shift 2 ;;
    --between) between=$2; shift 2 ;;
    --rerun-every) rerun_every=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --accel) accel=$2; shift 2 ;;
    --verbose) verbose=1; shift ;;
    --phonefs) phonefs_source=$2; shift 2 ;;
    --plant) plant=$2; shift 2 ;;
    -h | --help) usage ;;
    *) echo "logwrites: unknown argument $1" >&2; usage ;;
  esac
done
[[ -n $mondra ]] || usage
mondra=$(realpath "$mondra")
[[ -n $work ]] || work=$root/build-logwrites
cache=${POWERCUT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/mondra-powercut}

die() { echo "logwrites: $*" >&2; exit 2; }
case $(file -b "$mondra") in
  *x86-64*) ;;
  *) die "$mondra is not an x86-64 executable: $(file -b "$mondra")" ;;
esac

start=$EPOCHREALTIME
if [[ -e $work && ! -e $work/.logwrites && -n $(ls -A "$work" 2>/dev/null) ]]; then
  die "$work is not empty and not the rig's: give another --work"
fi
rm -rf "$work"
mkdir -p "$work" "$cache"
touch "$work/.logwrites"
stop_guests() {
  local pidfile
  for pidfile in "$work"/*/qemu.pid; do
    [[ -f $pidfile ]] && { kill -9 "$(cat "$pidfile")" 2>/dev/null || true; }
  done
  return 0
}
trap stop_guests EXIT
trap "exit 130" INT TERM

# shellcheck source=tests/powercut/guest-kit.sh
source "$here/guest-kit.sh"
guest_kernel
echo "logwrites: kernel $kernel, $(qemu-system-x86_64 --version | head -1)"

# --- initramfs ------------------------------------------------------------
initramfs=$work/initramfs
mkdir -p "$initramfs"/{bin,sbin,dev,proc,sys,etc,tmp,mnt,modules,photos}
# guest_fs GUEST: the file system on a guest's disk.
guest_fs() { if [[ $1 == exfat-fuse ]]; then echo exfat; else echo "${1##*-}"; fi; }
for guest in $guests; do
  fs=$(guest_fs "$guest")
  [[ -n ${fs_modules[$fs]:-} ]] || die "unknown file system $fs"
  [[ $guest == "$fs" || $guest == exfat-fuse || $guest == phonefs-"$fs" || $guest == phonefs-nofsyncdir-"$fs" ]] ||
    die "unknown guest $guest"
  kernel_fs=${fs_modules[$fs]} extra=() order=order-$fs
  [[ $guest == phonefs-* ]] && extra=(fuse) order=order-phonefs-$fs
  # exfat-fuse is the file system itself: the kernel's exFAT stays out.
  [[ $guest == exfat-fuse ]] && kernel_fs='' extra=(fuse) order=order-exfat-fuse
  [[ -e $initramfs/modules/$order ]] && continue
  guest_modules "$initramfs/modules/$order" virtio_pci virtio_blk $kernel_fs \
    dm_mod dm_log_writes dm_snapshot "${extra[@]}"
done
cp /bin/busybox "$initramfs/bin/busybox"
cp "$mondra" "$initramfs/bin/mondra"
# A dynamic mondra (mondra_hooked) brings its libraries along.
for lib in $(ldd "$mondra" 2>/dev/null | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }'); do
  mkdir -p "$initramfs$(dirname "$lib")"
  cp -L "$lib" "$initramfs$lib"
done
install -m 755 "$here/logwrites-init.sh" "$initramfs/init"
install -m 755 "$here/logwrites-point.sh" "$initramfs/bin/check-point"
install -m 644 "$here/logwrites-lib.sh" "$initramfs/bin/logwrites-lib.sh"
g++ -std=c++20 -O2 -static -o "$initramfs/bin/check_copies" "$here/check_copies.cpp"
g++ -std=c++20 -O2 -static -o "$initramfs/bin/logreplay" "$here/logreplay.cpp"
cc -std=c11 -O2 -static -o "$initramfs/bin/dmctl" "$here/dmctl.c"
if [[ $guests == *phonefs-* ]]; then
  # The static libfuse warns that it may dlopen modules: phonefs loads none.
  # shellcheck disable=SC2046  # pkg-config gives words
  cc -std=c11 -O2 -static -o "$initramfs/bin/phonefs" "$phonefs_source" \
    $(pkg-config --cflags fuse3) $(pkg-config --libs --static fuse3) 2>&1 | { grep -v "dlopen\|fuse_get_module" || true; }
  [[ -x $initramfs/bin/phonefs ]] || die "cannot build a static phonefs"
fi
guest_tools e2fsck fsck.f2fs fsck.fat fsck.exfat
[[ " $guests " == *" exfat-fuse "* ]] && guest_tools mount.exfat-fuse

g++ -std=c++20 -O2 -o "$work/gen_tree" "$root/bench/gen_tree.cpp"
"$work/gen_tree" --seed "$seed" --count "$photos" --size 32KiB --folders 2 --years "$years" \
  --png 10 --jfif 0 --nodate 0 --out "$initramfs/photos/tree" --manifest "$initramfs/photos/manifest.tsv" >/dev/null
(cd "$initramfs" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) >"$work/initramfs.cpio"
echo "logwrites: initramfs $(du -h "$work/initramfs.cpio" | cut -f1), $photos photos of 32KiB"

# KVM when a guest boots with it within 20 s (a host may offer a /dev/kvm
# that cannot run this kernel), else TCG.
guest_accel=$accel
if [[ $accel == auto ]]; then
  guest_accel=tcg
  if [[ -w /dev/kvm ]] && timeout --foreground --signal=KILL 20 qemu-system-x86_64 -nodefaults -no-user-config -nographic \
       -no-reboot -M pc -accel kvm -m 256 -kernel "$kernel" -initrd "$work/initramfs.cpio" \
       -append "console=ttyS0 quiet panic=-1 lw_probe" -serial "file:$work/probe.log" -monitor none \
       >/dev/null 2>&1 && grep -q '^LR-PROBE' "$work/probe.log"; then
    guest_accel=kvm
  fi
fi

# --- guests ---------------------------------------------------------------
one_guest() {  # guest
  local guest=$1 fs via=direct dir=$work/$1 pid status step t0=$EPOCHREALTIME attempt
  fs=$(guest_fs "$guest")
  case $guest in
    phonefs-nofsyncdir-*) via=phonefs-nofsyncdir ;;
    phonefs-*) via=phonefs ;;
    exfat-fuse) via=exfat-fuse ;;
  esac
  step=${time_step[$fs]}
  # exfat-fuse keeps a file's times in whole seconds.
  [[ $via == exfat-fuse ]] && step=1000000000
  mkdir -p "$dir"
  # A guest that stops making progress (it happened once in a mount of a
  # replayed point, the guest idle and qemu with it) is booted once more on
  # fresh disks; its console is kept. A second hang fails the guest.
  for attempt in 1 2; do
    make_disk "$fs" "$dir/work.img"
    cp --sparse=always "$dir/work.img" "$dir/replay.img"
    rm -f "$dir/log.img" "$dir/cow.img"
    truncate -s 1G "$dir/log.img"
    truncate -s 256M "$dir/cow.img"
    local drives=() d
    for d in work log replay cow; do
      drives+=(-drive "file=$dir/$d.img,format=raw,if=none,id=$d,cache=unsafe"
               -device "virtio-blk-pci,drive=$d,serial=$d")
    done
    # (In a subshell: the shell would report the killed job.)
    (timeout --foreground --signal=KILL "$guest_seconds" qemu-system-x86_64 -nodefaults -no-user-config -nographic -no-reboot \
      -M pc -accel "$guest_accel" -m 512 -smp 1 \
      -kernel "$kernel" -initrd "$work/initramfs.cpio" \
      -append "console=ttyS0 quiet panic=-1 no_timer_check lw_fs=$fs lw_via=$via lw_step=$step lw_every=first,rerun lw_sample=defaults=$sample,planted=$sample lw_between=$between lw_rerun=first,rerun,defaults lw_rerun_every=$rerun_every lw_verbose=$verbose${plant:+ lw_plant=$plant}" \
      "${drives[@]}" -serial "file:$dir/console.log" -monitor none -pidfile "$dir/qemu.pid" >"$dir/qemu.log" 2>&1; exit $?) &
    pid=$!
    # Every check prints its steps: a console silent for that long is a hang.
    local size last=-1 silent=0
    rm -f "$dir/silent"
    while kill -0 "$pid" 2>/dev/null; do
      sleep 5
      size=$(stat -c %s "$dir/console.log" 2>/dev/null || echo 0)
      if [[ $size != "$last" ]]; then last=$size silent=0; else silent=$((silent + 5)); fi
      if ((silent >= silent_seconds)) && [[ -f $dir/qemu.pid ]]; then
        touch "$dir/silent"
        kill -9 "$(cat "$dir/qemu.pid")" 2>/dev/null || true
      fi
    done
    status=0
    wait "$pid" || status=$?
    rm -f "$dir/qemu.pid"
    # 137: killed by the timeout.
    if ((status == 137 || status == 124)) || [[ -e $dir/silent ]]; then status=hung; fi
    if [[ $status == hung && $attempt == 1 ]] && ! grep -q '^LR-DONE' "$dir/console.log"; then
      mv "$dir/console.log" "$dir/console-hung.log"
      echo "hung at: $(grep -a '^LR-' "$dir/console-hung.log" | tail -1 | tr -d '\r')" >"$dir/retried"
      continue
    fi
    break
  done
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f\n", b - a }' >"$dir/seconds"
  grep -q '^LR-DONE' "$dir/console.log" || echo "qemu status $status" >"$dir/broken"
  # The disks are of no further use once the guest is done.
  rm -f "$dir"/*.img
}

echo "logwrites: accelerator $guest_accel, $jobs guests at a time ($guests)"
running=0
for guest in $guests; do
  if ((running >= jobs)); then wait -n || true; running=$((running - 1)); fi
  one_guest "$guest" &
  running=$((running + 1))
done
wait || true

# --- report ---------------------------------------------------------------
failed=0 caught=0
declare -A guest_failed=()
# failed_points_match CONSOLE PHASE PATTERN: whether every point of the
# phase that failed did so in the copies' check, with counts that match
# the pattern (a damaged file system, a failed re-run or a misplaced copy
# never do).
failed_points_match() {
  ! grep -a "^LR-POINT phase=$2 .*FAILED" "$1" |
    grep -v "FAILED: check cut: .*$3 misplaced 0, repeated 0," | grep -q .
}
fsyncdir=yes
grep -q '\.fsyncdir *=' "$phonefs_source" || fsyncdir=no
row='%-24s %-9s %8s %7s %7s %7s %8s %9s %10s  %s\n'
printf "\n$row" guest phase entries flushes fua points repaired violations seconds verdict
for guest in $guests; do
  dir=$work/$guest
  seconds=$(cat "$dir/seconds" 2>/dev/null || echo -)
  if [[ -e $dir/retried ]]; then
    echo "        $guest hung and was booted again ($(cat "$dir/retried"); its console: $dir/console-hung.log):"
    grep -a 'blocked for more\|^LR-STEP\|^LR-POINT' "$dir/console-hung.log" | tail -4 | sed 's/^/        /'
  fi
  if [[ -e $dir/broken ]] || ! grep -q '^LR-PHASE' "$dir/console.log"; then
    printf "$row" "$guest" - - - - - - - "$seconds" "FAILED: the guest did not finish ($(cat "$dir/broken" 2>/dev/null))"
    grep -h '^LR-FAIL\|^logreplay:' "$dir/console.log" | sed 's/^/        /' || true
    tail -5 "$dir/console.log" | sed 's/^/        /'
    failed=1
    continue
  fi
  while read -r line; do
    declare -A f=()
    for kv in ${line#LR-PHASE }; do f[${kv%%=*}]=${kv#*=}; done
    verdict=ok
    if [[ ${f[name]} == planted ]]; then
      # Caught by the copies' check, not by something else going wrong.
      if grep -q '^LR-POINT phase=planted .*FAILED: check cut: .* lost [1-9]' "$dir/console.log"; then
        verdict="ok (the planted copy was caught)"
      else
        verdict="FAILED: the planted copy was not caught"; failed=1
      fi
    elif [[ -n $plant ]]; then
      verdict="-"
      ((f[violations] > 0)) && { verdict="the planted $plant was caught"; caught=1; }
    elif ((f[violations] > 0)); then
      if [[ $guest == phonefs-* && $fsyncdir == no ]]; then verdict="expected: phonefs has no fsyncdir"
      elif [[ " $names_not_durable " == *" $guest "* ]] &&
           failed_points_match "$dir/console.log" "${f[name]}" 'broken 0, .* lost [1-9][0-9]*, twins 0,'; then
        verdict="expected: reported copies lost, none broken"
      elif [[ " $renames_not_atomic " == *" $guest "* ]] &&
           failed_points_match "$dir/console.log" "${f[name]}" 'broken [1-9][0-9]*, .* lost 0, twins 0,'; then
        verdict="known: unreported copies left empty, none reported lost"
      else verdict=FAILED; failed=1; guest_failed[$guest]=1; fi
    fi
    printf "$row" "$guest" "${f[name]}" "${f[entries]}" "${f[flushes]}" "${f[fua]}" "${f[points]}" \
      "${f[repaired]}" "${f[violations]}" "$seconds" "$verdict"
    seconds=
  done < <(grep '^LR-PHASE' "$dir/console.log" | tr -d '\r')
  grep -q '^LR-RUN .*status=[^0]' "$dir/console.log" && {
    echo "        mondra failed:"; grep '^LR-RUN' "$dir/console.log" | sed 's/^/        /'; failed=1; }
done
echo
# The first failed points of each guest, with their details (of guests
# whose findings are expected, with --verbose only).
for guest in $guests; do
  if ((!verbose)) && [[ -z ${guest_failed[$guest]:-} && " $names_not_durable $renames_not_atomic " == *" $guest "* ]]; then
    continue
  fi
  awk -v guest="$guest" '
    /^LR-/ { show = /^LR-POINT .*FAILED/ && !/phase=planted/ && ++shown <= 4 }
    show { print "logwrites: " guest ": " $0 }' "$work/$guest/console.log" 2>/dev/null | head -60
done
echo "logwrites: $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }') s in all"
if [[ -n $plant ]] && ((!caught)); then
  echo "logwrites: FAILED: no point caught the planted $plant"
  exit 1
fi
if ((failed)); then
  echo "logwrites: FAILED (consoles in $work/*/console.log)"
  exit 1
fi
if [[ -n $plant ]]; then
  echo "logwrites: the planted $plant was caught"
else
  echo "logwrites: every point passed"
fi
