#!/bin/busybox sh
# check-point: judges one replayed point in the log-writes guest, as a
# machine booting after a power cut there would find the disk. Run by
# logreplay with LR_PHASE, LR_ENTRY and LR_KIND set, and by the guest's
# /init with LR_FS, LR_VIA, LR_PHONEFS_OPTIONS, LR_STEP, LR_DISK (the replayed disk), LR_COW,
# LR_SECTORS, LR_RERUN (the phases whose points also get a re-run) and
# LR_RERUN_EVERY (K: every K-th point of those phases, from the first).
#
# The replayed disk stays as the log left it: the check works on a snapshot
# whose writes go to the scratch disk. Mount (the file system recovers: a
# journal replay, f2fs's roll-forward), unmount, fsck until clean (at most
# three passes of repair), mount again (through phonefs when the run went
# through it; both mounts through the exfat-fuse daemon when the run went
# through it) and judge the phase's output with check_copies: every file
# under a photo's name holds that photo's bytes, and every copy reported by
# a line read before this point is there. At the points of LR_RERUN, mondra
# then runs again as the phase ran it, and every photo must be there
# exactly once, with its bytes and time, and no twin.
#
# Exit status 0 when the point passes, 10 when it passes after fsck had to
# repair, 1 when it fails. A failure prints "LR-POINT ...: FAILED: why",
# then the details, indented.
set -u
snapshot=$(dmctl create point 0 "$LR_SECTORS" snapshot "$LR_DISK" "$LR_COW" N 8) || exit 1
here="LR-POINT phase=$LR_PHASE entry=$LR_ENTRY kind=$LR_KIND"
status=0 repaired=0
say() { echo "$here: $*"; }
# Each step of the check on the console: the host sees the guest go on, and
# where it stopped if it hangs.
step() { echo "LR-STEP phase=$LR_PHASE entry=$LR_ENTRY $*"; }
failed() { echo "$here: FAILED: $*"; }

# shellcheck source=tests/powercut/logwrites-lib.sh
. /bin/logwrites-lib.sh
# mount_disk: the snapshot on /mnt, as the run mounted its disk.
mount_disk() {
  if [ "$LR_VIA" = exfat-fuse ]; then
    mount.exfat-fuse "$snapshot" /mnt >/tmp/exfat-fuse.log 2>&1 && grep -q ' /mnt fuseblk' /proc/mounts
  else
    mount -t "$LR_FS" "$snapshot" /mnt
  fi
}
umount_disk() {
  umount /mnt || return 1
  [ "$LR_VIA" != exfat-fuse ] || daemon_gone
}

mount_point() {
  if [ "$LR_VIA" = exfat-fuse ]; then
    mount_disk
  elif [ "$LR_VIA" != direct ]; then
    mount -t "$LR_FS" "$snapshot" /lower || return 1
    mkdir -p /lower/data
    phonefs /lower/data /mnt $LR_PHONEFS_OPTIONS
  else
    mount -t "$LR_FS" "$snapshot" /mnt
  fi
}
# The FUSE daemon lets go of the folder below once it has seen the unmount.
umount_point() {
  step umount
  umount_disk || return 1
  case $LR_VIA in direct | exfat-fuse) return 0 ;; esac
  tries=0
  until umount /lower 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 50 ] || { umount /lower; return 1; }
    sleep 0.1
  done
}

case $LR_FS in
  ext4) repair="e2fsck -f -y" verify="e2fsck -f -n" ;;
  f2fs) repair="fsck.f2fs -f -y" verify="fsck.f2fs -f --dry-run" ;;
  vfat) repair="fsck.fat -a -w" verify="fsck.fat -n" ;;
  exfat) repair="fsck.exfat -y" verify="fsck.exfat -n" ;;
esac

# check_copies MODE OUT [REPORTED]: fails the point with its findings.
judge_copies() {
  check_copies "$1" --src /photos/tree --out "$2" --manifest /photos/manifest.tsv --time-step "$LR_STEP" \
    ${3:+--reported "$3"} >/tmp/check.log 2>&1 && {
    [ "${LR_VERBOSE:-0}" = 1 ] && say "$(head -1 /tmp/check.log)"
    return 0
  }
  failed "$(head -1 /tmp/check.log)"
  tail -n +2 /tmp/check.log | head -12
  return 1
}

judge() {
  step mount
  if ! mount_disk; then
    failed "the file system does not mount"
    [ "$LR_VIA" = exfat-fuse ] && sed 's/^/    exfat-fuse: /' /tmp/exfat-fuse.log
    return 1
  fi
  if ! umount_disk; then
    failed "the file system does not unmount"
    return 1
  fi
  step fsck
  passes=0
  while ! $verify "$snapshot" >/tmp/fsck.log 2>&1; do
    if [ "$passes" -ge 3 ]; then
      failed "the file system stays damaged after $passes repairs"
      sed 's/^/    fsck: /' /tmp/fsck.log | tail -20
      return 1
    fi
    $repair "$snapshot" >/tmp/fsck-repair.log 2>&1
    [ "${LR_VERBOSE:-0}" = 1 ] && sed "s/^/    fsck $passes: /" /tmp/fsck-repair.log
    passes=$((passes + 1))
    repaired=1
  done
  step "mount ${LR_VIA}"
  if ! mount_point; then
    failed "the file system does not mount after fsck"
    return 1
  fi
  # Where the phase's copies go, the lines it may have printed before this
  # point, and how it ran.
  reported=/tmp/reported.txt
  case $LR_PHASE in
    first) out=/mnt/out; cat /reported/first.txt >$reported ;;
    rerun) out=/mnt/out; cat /reported/first.txt /reported/rerun.txt >$reported ;;
    defaults) out=/mnt/src/out; sed 's| out/| /mnt/src/out/|g' /reported/defaults.txt >$reported ;;
    planted) out=/mnt/planted; cat /reported/planted.txt >$reported ;;
    *) failed "unknown phase"; umount_point; return 1 ;;
  esac
  # A folder not yet on the disk holds no copy; reported copies in it are lost.
  mkdir -p "$out"
  step check
  judge_copies cut "$out" $reported || { umount_point; return 1; }
  case ",$LR_RERUN,:$((LR_INDEX % ${LR_RERUN_EVERY:-1}))" in
    *",$LR_PHASE,"*:0)
      step rerun
      if [ "$LR_PHASE" = defaults ]; then
        (cd /mnt/src && mondra) >/tmp/rerun.log 2>&1
      else
        mondra -src /photos/tree -out "$out" >/tmp/rerun.log 2>&1
      fi
      judge_copies rerun "$out" || {
        echo "    the re-run printed $(wc -l </tmp/rerun.log) lines:"
        sed 's/^/    rerun: /' /tmp/rerun.log | head -8
        ls -la /mnt /mnt/src 2>&1 | head -12 | sed 's/^/    ls: /'
        umount_point
        return 1
      }
      ;;
  esac
  umount_point
}

judge || status=1
dmctl remove point || status=1
[ "$status" = 0 ] && [ "$repaired" = 1 ] && status=10
exit "$status"
