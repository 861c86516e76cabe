#!/bin/busybox sh
# /init of the power-cut guest. The kernel command line says what to do:
#
#   powercut=run      mount the disk, sort the photos onto it, then idle, so
#                     the host can cut the power during the run or after it
#   powercut=control  the same, then sync: a cut after that must lose nothing
#   powercut=check    after a cut: mount (the file system recovers), check
#                     the file system, judge what the cut left (the lines
#                     the host received come in through fw_cfg), run mondra
#                     again and judge the result, then power off
#
# with powercut_fs=ext4|f2fs|vfat|exfat and powercut_step=<ns> (how finely
# the file system keeps file times). Lines starting with "PC-" on the
# console are for the host.
/bin/busybox mount -t devtmpfs dev /dev
exec </dev/console >/dev/console 2>&1
echo  # the firmware leaves the cursor mid-line
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox --install -s /bin
export PATH=/bin:/sbin

# Seconds since the guest booted, for the markers.
up() { cut -d' ' -f1 /proc/uptime; }

fail() {
  echo "PC-FAIL $*"
  poweroff -f
  sleep 3600
}

mode= fstype= step=1
for arg in $(cat /proc/cmdline); do
  case $arg in
    powercut=*) mode=${arg#*=} ;;
    powercut_fs=*) fstype=${arg#*=} ;;
    powercut_step=*) step=${arg#*=} ;;
  esac
done

while read -r module; do
  insmod "/modules/$module.ko" || fail "insmod $module"
done <"/modules/order-$fstype"

tries=0
while [ ! -b /dev/vda ]; do
  tries=$((tries + 1))
  [ "$tries" -gt 100 ] && fail "no /dev/vda"
  sleep 0.1
done
mkdir -p /mnt
echo "PC-BOOTED up=$(up)"

case $mode in
  run | control)
    mount -t "$fstype" /dev/vda /mnt || fail "mount $fstype"
    # mondra's lines go to the second serial port: what reaches the host
    # before the cut was reported to the user.
    stty -F /dev/ttyS1 raw -echo 115200
    echo "PC-START up=$(up)"
    mondra -src /photos/tree -out /mnt/out >/dev/ttyS1 2>&1
    echo "PC-END status=$? up=$(up)"
    if [ "$mode" = control ]; then
      sync
      echo "PC-SYNCED up=$(up)"
    fi
    # Idle with the kernel's own writeback timers until the host cuts.
    while :; do sleep 3600; done
    ;;
  check)
    # Mounting first lets the file system recover the way it does when a
    # machine boots after a cut (journal replay, f2fs roll-forward).
    mount -t "$fstype" /dev/vda /mnt || fail "mount after the cut"
    umount /mnt || fail "umount after recovery"
    case $fstype in
      ext4) repair="e2fsck -f -y" verify="e2fsck -f -n" ;;
      f2fs) repair="fsck.f2fs -f -y" verify="fsck.f2fs -f --dry-run" ;;
      vfat) repair="fsck.fat -a -w" verify="fsck.fat -n" ;;
      exfat) repair="fsck.exfat -y" verify="fsck.exfat -n" ;;
    esac
    # A FAT check can need more than one pass to leave a clean file system.
    passes=0 repaired=
    while :; do
      $repair /dev/vda >>/fsck-repair.log 2>&1
      status=$?
      [ -n "$repaired" ] || repaired=$status
      passes=$((passes + 1))
      $verify /dev/vda >/fsck-verify.log 2>&1
      verified=$?
      [ "$verified" = 0 ] || [ "$passes" -ge 3 ] && break
    done
    echo "PC-FSCK repair=$repaired verify=$verified passes=$passes up=$(up)"
    if [ "$repaired" != 0 ] || [ "$verified" != 0 ]; then
      sed 's/^/  fsck: /' /fsck-repair.log | tail -40
      sed 's/^/  fsck -n: /' /fsck-verify.log | tail -40
    fi
    mount -t "$fstype" /dev/vda /mnt || fail "mount after fsck"
    mkdir -p /mnt/out
    judge="--src /photos/tree --out /mnt/out --manifest /photos/manifest.tsv --time-step $step"
    cat /sys/firmware/qemu_fw_cfg/by_name/opt/mondra/reported/raw >/reported.txt || fail "no list of reported copies"
    check_copies cut $judge --reported /reported.txt >/check-cut.log 2>&1
    echo "PC-CUT status=$? up=$(up)"
    cat /check-cut.log
    mondra -src /photos/tree -out /mnt/out >/rerun.log 2>&1
    echo "PC-RERUN status=$? reported=$(grep -c '^已处理' /rerun.log) up=$(up)"
    check_copies rerun $judge >/check-rerun.log 2>&1
    echo "PC-RERUN-CHECK status=$? up=$(up)"
    cat /check-rerun.log
    umount /mnt || echo "PC-FAIL umount"
    echo "PC-DONE up=$(up)"
    poweroff -f
    ;;
  *)
    fail "unknown mode '$mode'"
    ;;
esac
