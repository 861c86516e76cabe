#!/bin/busybox sh
# check-point: judges one replayed point in the log-writes guest, as a
# machine booting after a power cut there would find the disk. Run by
# logreplay with LR_PHASE, LR_ENTRY and LR_KIND set, and by the guest's
# /init with LR_FS, LR_VIA, LR_STEP, LR_DISK (the replayed disk), LR_COW and
# LR_SECTORS.
#
# The replayed disk stays as the log left it: the check works on a snapshot
# whose writes go to the scratch disk. Mount (the file system recovers: a
# journal replay, f2fs's roll-forward), unmount, fsck until clean (at most
# three passes of repair), mount again and judge the phase's output with
# check_copies: every file under a photo's name holds that photo's bytes,
# and every copy reported by a line read before this point is there.
#
# Exit status 0 when the point passes, 10 when it passes after fsck had to
# repair, 1 when it fails. A failure prints "LR-POINT ...: FAILED: why",
# then the details, indented.
set -u
snapshot=$(dmctl create point 0 "$LR_SECTORS" snapshot "$LR_DISK" "$LR_COW" N 8) || exit 1
here="LR-POINT phase=$LR_PHASE entry=$LR_ENTRY kind=$LR_KIND"
status=0 repaired=0
say() { echo "$here: $*"; }
failed() { echo "$here: FAILED: $*"; }

mount_point() {
  if [ "$LR_VIA" = phonefs ]; then
    mount -t "$LR_FS" "$snapshot" /lower && mount --bind /lower/data /mnt
  else
    mount -t "$LR_FS" "$snapshot" /mnt
  fi
}
umount_point() {
  umount /mnt
  [ "$LR_VIA" = phonefs ] && umount /lower
  return 0
}

case $LR_FS in
  ext4) repair="e2fsck -f -y" verify="e2fsck -f -n" ;;
  f2fs) repair="fsck.f2fs -f -y" verify="fsck.f2fs -f --dry-run" ;;
  vfat) repair="fsck.fat -a -w" verify="fsck.fat -n" ;;
  exfat) repair="fsck.exfat -y" verify="fsck.exfat -n" ;;
esac

judge() {
  if ! mount -t "$LR_FS" "$snapshot" /mnt; then
    failed "the file system does not mount"
    return 1
  fi
  umount /mnt
  local passes=0
  while ! $verify "$snapshot" >/tmp/fsck.log 2>&1; do
    if [ "$passes" -ge 3 ]; then
      failed "the file system stays damaged after $passes repairs"
      sed 's/^/    fsck: /' /tmp/fsck.log | tail -20
      return 1
    fi
    [ "$passes" = 0 ] && sed 's/^/    fsck found: /' /tmp/fsck.log | tail -8
    $repair "$snapshot" >/tmp/fsck-repair.log 2>&1
    passes=$((passes + 1))
    repaired=1
  done
  if ! mount_point; then
    failed "the file system does not mount after fsck"
    return 1
  fi
  local out reported=/tmp/reported.txt
  case $LR_PHASE in
    first) out=/mnt/out; cat /reported/first.txt >$reported ;;
    rerun) out=/mnt/out; cat /reported/first.txt /reported/rerun.txt >$reported ;;
    defaults) mkdir -p /mnt/src && cd /mnt/src; out=out; cat /reported/defaults.txt >$reported ;;
    planted) out=/mnt/planted; cat /reported/planted.txt >$reported ;;
    *) failed "unknown phase"; umount_point; return 1 ;;
  esac
  # A folder not yet on the disk holds no copy; reported copies in it are lost.
  mkdir -p "$out"
  check_copies cut --src /photos/tree --out "$out" --manifest /photos/manifest.tsv --time-step "$LR_STEP" \
    --reported $reported >/tmp/check.log 2>&1
  local checked=$?
  cd /
  if [ "$checked" != 0 ]; then
    failed "$(head -1 /tmp/check.log)"
    tail -n +2 /tmp/check.log | head -12
  elif [ "${LR_VERBOSE:-0}" = 1 ]; then
    say "$(head -1 /tmp/check.log)"
  fi
  umount_point
  return "$checked"
}

judge || status=1
dmctl remove point || status=1
[ "$status" = 0 ] && [ "$repaired" = 1 ] && status=10
exit "$status"
