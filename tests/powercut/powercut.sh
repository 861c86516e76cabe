#!/usr/bin/env bash
# The power-cut rig: cuts a QEMU guest's power while mondra sorts photos onto
# a virtio disk, then boots again and checks what the cut left.
#
#   tests/powercut/powercut.sh --mondra BIN [--fs "ext4 f2fs vfat exfat"]
#       [--cuts N] [--seed S] [--jobs J] [--work DIR] [--accel auto|kvm|tcg]
#
# BIN is a static x86-64 mondra. For each file system the rig formats a disk
# image, boots Debian's kernel with an initramfs of its own (busybox, mondra,
# the file system checkers, a generated tree of photos), and lets the guest
# sort the tree onto the disk (virtio-blk, cache=writeback) with the
# kernel's default writeback timers. A control run syncs before its cut and
# gives the run's length; then N cuts per file system, half of them at a
# random moment of the run (by the clock, or by the share of photos
# reported), half at a random moment of the minute after it, each a SIGKILL
# to qemu. After each cut a second boot mounts the disk (recovery), checks
# it with the file system's fsck until clean (at most three passes), then:
#   - every file under a photo's name must hold exactly the photo's bytes;
#   - every copy whose "已处理" line reached the host before the cut (mondra
#     prints on the guest's second serial port) must be there intact;
#   - after mondra runs again, every photo must be there exactly once under
#     its own name in its month folder, with its bytes and its time, and no
#     "<stem>-<n><ext>" twin.
# The seed (printed) fixes the tree and where each cut falls; --seed replays.
#
# Kernel: linux-image-amd64's current image, fetched with `apt-get download`
# and unpacked with `dpkg -x` into $POWERCUT_CACHE (default
# ~/.cache/mondra-powercut). Exit status 0 when every cut passes, 1 when one
# fails, 2 when the rig itself cannot run.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

mondra=
filesystems="ext4 f2fs vfat exfat"
cuts=8
seed=
# A guest idles through much of its life (the minute after the run), so four
# per core keep the cores busy.
jobs=$((4 * $(nproc 2>/dev/null || echo 1)))
((jobs <= 16)) || jobs=16
work=
accel=auto
photos=400
photo_size=32KiB
after_window=60

usage() {
  sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}
while [[ $# -gt 0 ]]; do
  case $1 in
    --mondra) mondra=$2; shift 2 ;;
    --fs) filesystems=$2; shift 2 ;;
    --cuts) cuts=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --accel) accel=$2; shift 2 ;;
    --photos) photos=$2; shift 2 ;;
    -h | --help) usage ;;
    *) echo "powercut: unknown argument $1" >&2; usage ;;
  esac
done
[[ -n $mondra ]] || usage
mondra=$(realpath "$mondra")
if [[ -z $seed ]]; then seed=$(( $(od -An -N4 -tu4 /dev/urandom) )); fi
[[ -n $work ]] || work=$root/build-powercut
cache=${POWERCUT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/mondra-powercut}

die() { echo "powercut: $*" >&2; exit 2; }
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }

case $(file -b "$mondra") in
  *x86-64*statically\ linked* | *x86-64*static-pie\ linked*) ;;
  *) die "$mondra is not a static x86-64 executable: $(file -b "$mondra")" ;;
esac

echo "powercut: seed $seed (replay: $0 --mondra $mondra --seed $seed --cuts $cuts --fs \"$filesystems\")"
rig_start=$(now)
if [[ -e $work && ! -e $work/.powercut && -n $(ls -A "$work" 2>/dev/null) ]]; then
  die "$work is not empty and not the rig's: give another --work"
fi
rm -rf "$work"
mkdir -p "$work" "$cache"
touch "$work/.powercut"
# Guests still running when the rig stops are cut too.
stop_guests() {
  local pidfile
  for pidfile in "$work"/*/*/pid "$work"/kvm-probe/pid; do
    [[ -f $pidfile ]] && { kill -9 "$(cat "$pidfile")" 2>/dev/null || true; }
  done
  return 0
}
trap stop_guests EXIT

# --- kernel ---------------------------------------------------------------
# shellcheck source=tests/powercut/guest-kit.sh
source "$here/guest-kit.sh"
guest_kernel
echo "powercut: kernel $kernel, $(qemu-system-x86_64 --version | head -1)"

# --- initramfs ------------------------------------------------------------
initramfs=$work/initramfs
mkdir -p "$initramfs"/{bin,sbin,dev,proc,sys,mnt,modules,photos}

# The modules each file system's guest needs, dependencies first, in
# modules/order-<fs>.
for fs in $filesystems; do
  [[ -n ${fs_modules[$fs]:-} ]] || die "unknown file system $fs"
  guest_modules "$initramfs/modules/order-$fs" virtio_pci virtio_blk qemu_fw_cfg ${fs_modules[$fs]}
done

cp /bin/busybox "$initramfs/bin/busybox"
cp "$mondra" "$initramfs/bin/mondra"
install -m 755 "$here/guest-init.sh" "$initramfs/init"
g++ -std=c++20 -O2 -static -o "$initramfs/bin/check_copies" "$here/check_copies.cpp"
guest_tools e2fsck fsck.f2fs fsck.fat fsck.exfat

g++ -std=c++20 -O2 -o "$work/gen_tree" "$root/bench/gen_tree.cpp"
"$work/gen_tree" --seed "$seed" --count "$photos" --size "$photo_size" --folders 4 --years 2016-2024 \
  --png 10 --jfif 0 --nodate 0 --out "$initramfs/photos/tree" --manifest "$initramfs/photos/manifest.tsv" >/dev/null
(cd "$initramfs" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) >"$work/initramfs.cpio"
echo "powercut: initramfs $(du -h "$work/initramfs.cpio" | cut -f1), $photos photos of $photo_size"

# --- guests ---------------------------------------------------------------
qemu_accel() {
  case $accel in
    tcg) echo tcg ;;
    kvm) echo kvm ;;
    auto)
      # The host may offer /dev/kvm that cannot run this kernel: try a boot.
      if [[ -w /dev/kvm ]]; then
        local probe=$work/kvm-probe
        mkdir -p "$probe"
        make_disk ext4 "$probe/disk.img"
        boot kvm run ext4 "$probe"
        if wait_for "$probe" PC-START 20; then echo kvm; else echo tcg; fi
        kill -9 "$(cat "$probe/pid")" 2>/dev/null || true
      else
        echo tcg
      fi
      ;;
  esac
}

boot() {  # accel mode fs dir: starts qemu in the background, pid in dir/pid
  local a=$1 mode=$2 fs=$3 dir=$4 io
  : >"$dir/console-$mode.log"
  if [[ $mode == check ]]; then
    io=(-fw_cfg "name=opt/mondra/reported,file=$dir/reported.txt")
  else
    : >"$dir/report.log"
    io=(-serial "file:$dir/report.log")
  fi
  qemu-system-x86_64 -nodefaults -no-user-config -nographic -no-reboot \
    -M pc -accel "$a" -m 384 -smp 1 \
    -kernel "$kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1 no_timer_check powercut=$mode powercut_fs=$fs powercut_step=${time_step[$fs]}" \
    -drive "file=$dir/disk.img,format=raw,if=none,id=out,cache=writeback" \
    -device virtio-blk-pci,drive=out \
    -serial "file:$dir/console-$mode.log" "${io[@]}" -monitor none \
    >"$dir/qemu-$mode.log" 2>&1 &
  echo $! >"$dir/pid"
  echo "$mode" >"$dir/mode"
}

wait_for() {  # dir marker seconds: until the console shows the marker
  local dir=$1 marker=$2 deadline=$((${EPOCHREALTIME/./} + $3 * 1000000)) mode pid
  read -r mode <"$dir/mode"
  read -r pid <"$dir/pid"
  while ! grep -q "^$marker" "$dir/console-$mode.log"; do
    kill -0 "$pid" 2>/dev/null || return 1
    ((${EPOCHREALTIME/./} < deadline)) || return 1
    sleep 0.02
  done
}

cut_power() {  # dir
  local pid
  pid=$(cat "$1/pid")
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# One guest life: run (or control), the cut, the check boot. Writes
# dir/result: fs name phase cut_at run_length fsck_repair fsck_verify
# cut_status rerun_status broken twins (times in seconds from the run's
# start; run_length "-" when the cut came first).
one_cut() {  # fs name phase fraction run_seconds dir
  local fs=$1 name=$2 phase=$3 fraction=$4 run_seconds=$5 dir=$6
  local mode=run start end= target= t log
  [[ $phase == control ]] && mode=control
  mkdir -p "$dir"
  log=$dir/console-$mode.log
  # A boot that never reaches mondra is the rig's trouble, not a cut: boot
  # once more.
  local attempt
  for attempt in 1 2 3; do
    cp --sparse=always "$work/disk-$fs.img" "$dir/disk.img"
    boot "$guest_accel" "$mode" "$fs" "$dir"
    wait_for "$dir" PC-START 300 && break
    cut_power "$dir"
    cp "$log" "$dir/console-$mode-failed-boot-$attempt.log"
    if ((attempt == 3)); then
      echo "$fs $name $phase - - - - - - - - - -" >"$dir/result"
      return
    fi
  done
  start=${EPOCHREALTIME/./}
  case $phase in
    control) wait_for "$dir" PC-SYNCED 900 || true; target=${EPOCHREALTIME/./} ;;
    during) target=$((start + 10#${fraction/./} * 10#${run_seconds/./})) ;;
    progress)
      # Cut once that share of the photos has been reported: a run slowed by
      # a busy host is still cut midway.
      local lines=$((10#${fraction/./} * photos / 10000))
      while (($(grep -c '^已处理' "$dir/report.log") < lines)); do
        kill -0 "$(<"$dir/pid")" 2>/dev/null || break
        grep -q '^PC-END' "$log" && break
        sleep 0.01
      done
      target=${EPOCHREALTIME/./} ;;
    after)
      wait_for "$dir" PC-END 900 || true
      end=${EPOCHREALTIME/./}
      target=$((end + 10#${fraction/./} * after_window * 100)) ;;
  esac
  t=${EPOCHREALTIME/./}
  ((t >= target)) || sleep "$(micros_to_seconds $((target - t)) 6)"
  t=${EPOCHREALTIME/./}
  cut_power "$dir"
  # The run's length as the host saw it end, else by the guest's clock when
  # it ended before the cut.
  local cut_at run_length=-
  cut_at=$(micros_to_seconds $((t - start)))
  if [[ -n $end ]]; then
    run_length=$(micros_to_seconds $((end - start)))
  elif grep -q '^PC-END' "$log"; then
    run_length=$(awk '/^PC-START/ { s = substr($NF, 4) } /^PC-END/ { printf "%.2f", substr($NF, 4) - s }' "$log")
  fi
  # Only whole lines count as reported.
  { echo "# reported before the cut"; head -n "$(wc -l <"$dir/report.log")" "$dir/report.log" | tr -d '\r'; } \
    >"$dir/reported.txt"

  for attempt in 1 2 3; do
    boot "$guest_accel" check "$fs" "$dir"
    if wait_for "$dir" PC-BOOTED 300; then
      wait_for "$dir" PC-DONE 900 || true
      cut_power "$dir"
      break
    fi
    cut_power "$dir"
    cp "$dir/console-check.log" "$dir/console-check-failed-boot-$attempt.log"
  done
  local clog=$dir/console-check.log repair verify cut_status rerun_status broken lost twins
  repair=$(sed -n 's/^PC-FSCK repair=\([0-9]*\).*/\1/p' "$clog")
  verify=$(sed -n 's/^PC-FSCK .*verify=\([0-9]*\).*/\1/p' "$clog")
  cut_status=$(sed -n 's/^PC-CUT status=\([0-9]*\).*/\1/p' "$clog")
  rerun_status=$(sed -n 's/^PC-RERUN-CHECK status=\([0-9]*\).*/\1/p' "$clog")
  broken=$(sed -n 's/^check cut: .* broken \([0-9]*\),.*/\1/p' "$clog")
  lost=$(sed -n 's/^check cut: .* lost \([0-9]*\),.*/\1/p' "$clog")
  twins=$(sed -n 's/^check rerun: .* twins \([0-9]*\),.*/\1/p' "$clog")
  # A disk that passed is of no further use.
  [[ ${cut_status:-} == 0 && ${rerun_status:-} == 0 && ${verify:-} == 0 ]] && rm -f "$dir/disk.img"
  echo "$fs $name $phase $cut_at $run_length ${repair:--} ${verify:--} ${cut_status:--} ${rerun_status:--}" \
    "${broken:--} ${lost:--} ${twins:--} $(grep -c '^已处理' "$dir/reported.txt")" >"$dir/result"
}

micros_to_seconds() {  # micros [digits]
  if [[ ${2:-2} == 6 ]]; then printf '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000))
  else printf '%d.%02d' $(($1 / 1000000)) $(($1 % 1000000 / 10000)); fi
}

guest_accel=$(qemu_accel)
echo "powercut: accelerator $guest_accel, $jobs guests at a time, $cuts cuts per file system ($filesystems)"
for fs in $filesystems; do make_disk "$fs" "$work/disk-$fs.img"; done

run_pool() {  # lines of "fs name phase fraction run_seconds" on stdin
  local running=0 fs name phase fraction run_seconds
  while read -r fs name phase fraction run_seconds; do
    if ((running >= jobs)); then wait -n || true; running=$((running - 1)); fi
    one_cut "$fs" "$name" "$phase" "$fraction" "$run_seconds" "$work/$fs/$name" &
    running=$((running + 1))
  done
  wait || true
}

# Control runs: nothing may break after a sync, and they time the run.
for fs in $filesystems; do echo "$fs control control 0 0"; done | run_pool
declare -A run_seconds
for fs in $filesystems; do
  read -r _ _ _ _ run_length _ <"$work/$fs/control/result"
  [[ $run_length == - ]] && die "$fs: the control run did not finish: see $work/$fs/control"
  run_seconds[$fs]=$run_length
  echo "powercut: $fs: the run takes ${run_length} s"
done

# The cuts, at fractions drawn from the seed: half in the minute after the
# run; a quarter at that fraction of the control run's length; a quarter
# once that fraction of the photos has been reported.
RANDOM=$seed
plan=$work/plan
: >"$plan"
for fs in $filesystems; do
  for ((k = 1; k <= cuts; k++)); do
    case $((k % 4)) in
      1) phase=during ;;
      3) phase=progress ;;
      *) phase=after ;;
    esac
    fraction=$(awk -v r=$RANDOM 'BEGIN { printf "%.4f", r / 32768 }')
    echo "$fs cut$k $phase $fraction ${run_seconds[$fs]}" >>"$plan"
  done
done
run_pool <"$plan"

# --- report ---------------------------------------------------------------
# A cut fails when the file system stays damaged after its fsck, when a file
# under a photo's name holds other bytes, when a reported copy is not intact,
# or when the re-run does not leave every photo exactly once.
failed=0
row='%-6s %-8s %-7s %8s %9s %8s %6s %5s %5s %5s %6s  %s\n'
printf "\n$row" fs cut phase "cut at" "after end" reported broken lost fsck fsck2 twins verdict
for fs in $filesystems; do
  for dir in "$work/$fs"/control "$work/$fs"/cut*; do
    read -r _ name phase cut_at run_length repair verify cut_status rerun_status broken lost twins reported \
      <"$dir/result" || true
    after_end=-
    [[ $run_length != - && $cut_at != - ]] && after_end=$(awk -v c="$cut_at" -v r="$run_length" 'BEGIN { printf "%+.2fs", c - r }')
    verdict=ok
    if [[ $cut_status != 0 || $rerun_status != 0 || $verify != 0 ]]; then verdict=FAILED; failed=1; fi
    printf "$row" "$fs" "$name" "$phase" "${cut_at}s" "$after_end" "$reported" "$broken" "$lost" "$repair" "$verify" \
      "$twins" "$verdict"
    if [[ $verdict != ok ]]; then
      if [[ -f $dir/console-check.log ]]; then
        for kind in cut rerun; do
          sed -n "/^check $kind:/,/^PC-/p" "$dir/console-check.log" | grep -v '^PC-' | head -6 | sed 's/^/        /' || true
        done
      else
        echo "        the guest never reached mondra: see $dir"
      fi
      grep -h '^PC-FAIL' "$dir"/console-*.log 2>/dev/null | sed 's/^/        /' || true
    fi
  done
done
echo
for fs in $filesystems; do
  awk -v fs="$fs" '
    { cuts++
      if ($7 != 0 || $8 != 0 || $9 != 0) failed++
      if ($10 > 0) { breaking++; broken += $10 }
      if ($11 > 0) { losing++; lost += $11 }
      twins += $12; if ($6 != 0) repaired++ }
    END { printf "powercut: %s: %d cuts, %d failed; %d left %d broken copies under photos'"'"' names; " \
                 "%d lost %d reported copies; %d twins after the re-runs; fsck repaired after %d\n",
                 fs, cuts, failed, breaking, broken, losing, lost, twins, repaired }' "$work/$fs"/cut*/result
done
echo "powercut: seed $seed, $(elapsed "$rig_start" "$(now)") s in all"
if ((failed)); then
  echo "powercut: FAILED (replay: $0 --mondra $mondra --seed $seed --cuts $cuts --fs \"$filesystems\")"
  exit 1
fi
echo "powercut: every cut passed"
