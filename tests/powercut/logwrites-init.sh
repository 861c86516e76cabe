#!/bin/busybox sh
# /init of the log-writes guest: records every block write of mondra's runs
# under device-mapper's log-writes target, then replays the log to every
# flush (and between flushes) and checks what a power cut there would leave.
#
# The kernel command line:
#   lw_fs=ext4|f2fs|vfat|exfat  the file system on the disk
#   lw_via=direct|phonefs|phonefs-nofsyncdir|exfat-fuse
#                               mondra writes to it, or through the FUSE
#                               pass-through tests/phonefs mounted over it
#                               (with -o nofsyncdir: a folder's fsync is
#                               answered by the kernel and reaches no disk),
#                               or (exfat) through the exfat-fuse daemon,
#                               which runs the disk itself (a "fuseblk"
#                               mount; the kernel's exFAT is not loaded)
#   lw_step=<ns>                how finely the file system keeps file times
#   lw_every=A,B                phases replayed at every flush
#   lw_sample=C=N,D=M           phases replayed at N (M) points
#   lw_between=N                points between two flushes
#   lw_rerun=A,B                phases whose points also get a re-run
#   lw_rerun_every=K            ... every K-th of them
#   lw_plant=A,B                MONDRA_PLANT for the recorded runs of mondra
#   lw_verbose=1                a line for every point, and the log's entries
#   lw_probe                    only says it booted, and powers off
#
# The disks, by serial: "work" (the file system, freshly made), "log" (where
# the target writes its log), "replay" (the same fresh file system, which
# the log is replayed onto), "cow" (scratch space for the snapshot each
# check mounts, so a check never changes the replayed disk).
#
# The phases, one after the other on the same disk, each begun by a mark
# "phase:NAME" in the log:
#   first     mondra -src /photos/tree -out /mnt/out
#   rerun     the same again, over the finished output
#   setup     the tree copied onto the disk, and a sync and a flush (not
#             checked)
#   defaults  mondra with its defaults inside that copy: the output lies
#             inside the source
#   planted   a copy that reports each photo without flushing anything
#             (cp, then the line): the checks must catch it
# Lines starting with "LR-" on the console are for the host.
/bin/busybox mount -t devtmpfs dev /dev
exec </dev/console >/dev/console 2>&1
echo
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox --install -s /bin
export PATH=/bin:/sbin

up() { cut -d' ' -f1 /proc/uptime; }

# The host's probe of its accelerator: a guest that gets this far runs.
if grep -q lw_probe /proc/cmdline; then
  echo "LR-PROBE up=$(up)"
  poweroff -f
fi

fail() {
  echo "LR-FAIL $*"
  poweroff -f
  sleep 3600
}

fstype='' via=direct step=1 every='' sample='' between=1 plant=
export LR_RERUN=''
for arg in $(cat /proc/cmdline); do
  case $arg in
    lw_fs=*) fstype=${arg#*=} ;;
    lw_via=*) via=${arg#*=} ;;
    lw_step=*) step=${arg#*=} ;;
    lw_every=*) every=${arg#*=} ;;
    lw_sample=*) sample=${arg#*=} ;;
    lw_between=*) between=${arg#*=} ;;
    lw_verbose=*) export LR_VERBOSE="${arg#*=}" ;;
    lw_rerun=*) export LR_RERUN="${arg#*=}" ;;
    lw_rerun_every=*) export LR_RERUN_EVERY="${arg#*=}" ;;
    lw_plant=*) plant=${arg#*=} ;;
  esac
done

# The pass-through's options: none, or -o nofsyncdir.
export LR_PHONEFS_OPTIONS=
[ "$via" = phonefs-nofsyncdir ] && LR_PHONEFS_OPTIONS="-o nofsyncdir"
order=/modules/order-$fstype
case $via in
  phonefs*) order=/modules/order-phonefs-$fstype ;;
  exfat-fuse) order=/modules/order-exfat-fuse ;;
esac
while read -r module; do
  insmod "/modules/$module.ko" || fail "insmod $module"
done <"$order"

# The disk with that serial.
disk() {
  local tries=0 d
  while [ "$tries" -lt 100 ]; do
    for d in /sys/block/vd*; do
      [ "$(cat "$d/serial" 2>/dev/null)" = "$1" ] && { echo "/dev/${d##*/}"; return 0; }
    done
    tries=$((tries + 1))
    sleep 0.1
  done
  return 1
}
work=$(disk work) || fail "no work disk"
logdisk=$(disk log) || fail "no log disk"
replay=$(disk replay) || fail "no replay disk"
cow=$(disk cow) || fail "no cow disk"
sectors=$(cat "/sys/block/${work#/dev/}/size")
echo "LR-BOOTED up=$(up)"

# --- record -----------------------------------------------------------------
lw=$(dmctl create lw 0 "$sectors" log-writes "$work" "$logdisk") || fail "log-writes target"
mark() { dmctl message lw mark "$1" || fail "mark $1"; }

mkdir -p /mnt /lower /lines /reported
ln -sf /proc/mounts /etc/mtab

# shellcheck source=tests/powercut/logwrites-lib.sh
. /bin/logwrites-lib.sh

if [ "$via" = exfat-fuse ]; then
  mount.exfat-fuse "$lw" /mnt >/tmp/exfat-fuse.log 2>&1 || fail "mount.exfat-fuse: $(cat /tmp/exfat-fuse.log)"
  grep -q ' /mnt fuseblk' /proc/mounts || fail "exfat-fuse is not mounted on /mnt"
elif [ "$via" != direct ]; then
  mount -t "$fstype" "$lw" /lower || fail "mount $fstype"
  mkdir -p /lower/data
  sync && sync "$lw"
  # shellcheck disable=SC2086  # none or two words
  phonefs /lower/data /mnt $LR_PHONEFS_OPTIONS || fail "phonefs"
  grep -q ' /mnt fuse' /proc/mounts || fail "phonefs is not mounted on /mnt"
else
  mount -t "$fstype" "$lw" /mnt || fail "mount $fstype"
fi

# run PHASE COMMAND...: mondra (or the planted copy) with its lines marked
# in the log as they are read.
run() {
  local phase=$1
  shift
  mark "phase:$phase"
  { "$@"; echo "$?" >"/status-$phase"; } 2>&1 | dmctl lines lw "$phase" "/lines/$phase.txt"
  echo "LR-RUN phase=$phase status=$(cat "/status-$phase") lines=$(wc -l <"/lines/$phase.txt") up=$(up)"
}

# Reports each photo as soon as cp returned, flushing nothing.
planted_copy() {
  local path month rest tab
  tab=$(printf '\t')
  while IFS=$tab read -r path month rest; do
    case $path in '#'*) continue ;; esac
    mkdir -p "/mnt/planted/$month"
    cp "/photos/tree/$path" "/mnt/planted/$month/" || return 1
    echo "已处理: /photos/tree/$path -> /mnt/planted/$month/${path##*/}"
  done </photos/manifest.tsv
}

# The recorded runs, with the faults planted in them (mondra_hooked).
recorded() { MONDRA_PLANT=$plant mondra "$@"; }

echo "LR-START up=$(up)"
run first recorded -src /photos/tree -out /mnt/out
run rerun recorded -src /photos/tree -out /mnt/out
mark phase:setup
# A sync writes, but on FAT only a flush of the device makes it durable:
# the fsync of the device node sends one.
{ cp -r /photos/tree /mnt/src && sync && sync "$lw"; } || fail "copy the tree onto the disk"
(cd /mnt/src && run defaults recorded)
run planted planted_copy
if [ "$via" = exfat-fuse ]; then
  umount /mnt || fail "umount exfat-fuse"
  daemon_gone || fail "the exfat-fuse daemon does not exit"
elif [ "$via" != direct ]; then
  umount /mnt || fail "umount phonefs"
  # The daemon lets go of the folder below once it has seen the unmount.
  tries=0
  until umount /lower 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 50 ] || fail "umount $fstype"
    sleep 0.1
  done
else
  umount /mnt || fail "umount $fstype"
fi
status=$(dmctl status lw) || fail "log-writes status"
case $status in *logging_disabled*) fail "the log ran out of room: $status" ;; esac
dmctl remove lw || fail "remove the log-writes target"
echo "LR-RECORDED $status up=$(up)"

# --- replay -----------------------------------------------------------------
[ "${LR_VERBOSE:-0}" = 1 ] && logreplay --log "$logdisk" --list | sed 's/^/LR-ENTRY /'
export LR_FS="$fstype" LR_VIA="$via" LR_STEP="$step" LR_DISK="$replay" LR_COW="$cow" LR_SECTORS="$sectors"
logreplay --log "$logdisk" --target "$replay" --lines /lines --reported /reported --check check-point \
  --every "$every" --sample "$sample" --between "$between"
echo "LR-DONE status=$? up=$(up)"
poweroff -f
