#!/usr/bin/env bash
# Records mondra's runs on FAT32 and exFAT through the kernel's own drivers,
# inside a QEMU guest (a host's kernel may have neither; FAT through FUSE is
# flushed as FUSE is), for the crash-state explorer's class "fat".
#
#   tests/crash/fat-guest.sh --mondra BIN --gen GEN_TREE --out DIR [--fs "vfat exfat"]
#
# BIN is a static x86-64 mondra. The guest boots Debian's kernel (the
# power-cut rig's, from its cache $POWERCUT_CACHE, default
# ~/.cache/mondra-powercut, fetched there with `apt-get download` when
# missing) with an initramfs of busybox, strace and its libraries, mondra,
# the file system's modules and the scenarios' photo trees. For each file
# system and scenario it lays the tree out on the disk, keeps a copy of it
# (before/), runs mondra under strace as scripts/test-crash.sh does, and
# keeps what the run left (after/), the trace and what mondra printed; then
# the guest writes all of it as a tar stream to its second disk, which
# lands in DIR/<fs>-<scenario>/ with the files root (the run's folder in
# the guest), cwd and args. The guest runs without acceleration (a host's
# /dev/kvm may not run this kernel). Exit status 0 when every run was
# recorded.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mondra= gen_tree= out= filesystems="vfat exfat"
while [[ $# -gt 0 ]]; do
  case $1 in
    --mondra) mondra=$(realpath "$2"); shift 2 ;;
    --gen) gen_tree=$(realpath "$2"); shift 2 ;;
    --out) out=$2; shift 2 ;;
    --fs) filesystems=$2; shift 2 ;;
    *) echo "fat-guest: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $mondra && -n $gen_tree && -n $out ]] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
die() { echo "fat-guest: $*" >&2; exit 2; }

cache=${POWERCUT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/mondra-powercut}
mkdir -p "$cache"
kernel_dir=$(find "$cache" -maxdepth 1 -name 'linux-image-*' -type d 2>/dev/null | sort | tail -1)
if [[ -z $kernel_dir ]]; then
  package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }')
  [[ -n $package ]] || die "apt-cache knows no linux-image-amd64 (run apt-get update)"
  (cd "$cache" && apt-get download "$package" >/dev/null 2>&1) || die "apt-get download $package failed"
  kernel_dir=$cache/$package
  dpkg -x "$cache/${package}"_*.deb "$kernel_dir"
  rm -f "$cache/${package}"_*.deb
fi
kernel=$(ls "$kernel_dir"/boot/vmlinuz-*)
# The uncompressed kernel (as the power-cut rig keeps it in the cache) boots
# straight into its PVH entry, without the firmware and the decompressor.
if [[ ! -s $kernel_dir/vmlinux ]] && command -v xz >/dev/null; then
  for offset in $(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$kernel" | cut -d: -f1); do
    tail -c +$((offset + 1)) "$kernel" | xz -dc --single-stream >"$kernel_dir/vmlinux.part" 2>/dev/null || true
    if [[ $(head -c 4 "$kernel_dir/vmlinux.part" | od -An -tx1 | tr -d ' ') == 7f454c46 ]]; then
      mv "$kernel_dir/vmlinux.part" "$kernel_dir/vmlinux"
      break
    fi
  done
  rm -f "$kernel_dir/vmlinux.part"
fi
[[ -s $kernel_dir/vmlinux ]] && kernel=$kernel_dir/vmlinux
modules=$(ls -d "$kernel_dir"/lib/modules/*)

work=$(mktemp -d /tmp/fat-guest-XXXXXX)
trap 'rm -rf "$work"' EXIT
initramfs=$work/initramfs
mkdir -p "$initramfs"/{bin,dev,proc,sys,mnt,modules,photos,usr/bin}

# The modules, dependencies first.
declare -A module_file loaded
while IFS= read -r ko; do
  name=$(basename "$ko" .ko)
  module_file[${name//-/_}]=$ko
done < <(find "$modules/kernel" -name '*.ko')
load_module() {  # name
  local name=${1//-/_} dep
  [[ -n ${loaded[$name]:-} ]] && return
  loaded[$name]=1
  if grep -q "^CONFIG_${name^^}=y" "$kernel_dir"/boot/config-* 2>/dev/null; then return; fi
  [[ -n ${module_file[$name]:-} ]] || die "the kernel has no module $name"
  for dep in $(tr '\0' '\n' <"${module_file[$name]}" | sed -n 's/^depends=//p' | tr ',' ' '); do
    load_module "$dep"
  done
  cp "${module_file[$name]}" "$initramfs/modules/$name.ko"
  echo "$name" >>"$initramfs/modules/order"
}
for m in virtio_pci virtio_blk nls_cp437 nls_ascii nls_utf8 fat vfat exfat; do load_module "$m"; done

cp /bin/busybox "$initramfs/bin/busybox"
cp "$mondra" "$initramfs/bin/mondra"
cp "$(command -v strace)" "$initramfs/usr/bin/strace"
for lib in $(ldd "$(command -v strace)" | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }'); do
  mkdir -p "$initramfs$(dirname "$lib")"
  cp -L "$lib" "$initramfs$lib"
done

gen() {  # seed count dir [years]
  "$gen_tree" --seed "$1" --count "$2" --size 6KiB --folders 2 --years "${4:-2016-2024}" --png 10 --jfif 5 \
    --out "$3" --manifest "$work/manifest-$RANDOM.tsv" >/dev/null
}
scenarios="first rerun defaults samename failflush"
gen 3 20 "$initramfs/photos/first/src"
gen 3 20 "$initramfs/photos/defaults/src"
gen 3 20 "$initramfs/photos/failflush/src"
gen 3 16 "$initramfs/photos/rerun/src"
gen 3 12 "$initramfs/photos/samename/src/a" 2021-2021
gen 4 12 "$initramfs/photos/samename/src/b" 2021-2021

calls=openat,open,creat,close,write,pread64,copy_file_range,sendfile,ftruncate,linkat,renameat,renameat2,rename
calls+=,unlinkat,mkdir,mkdirat,utimensat,fsync,fdatasync,syncfs,sync_file_range,fcntl,dup,dup2,dup3
cat >"$initramfs/init" <<EOF
#!/bin/busybox sh
/bin/busybox mount -t devtmpfs dev /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
fs=\$(sed -n 's/.*crash_fs=\([a-z]*\).*/\1/p' /proc/cmdline)
while read -r module; do insmod "/modules/\$module.ko" 2>/dev/null; done </modules/order
while [ ! -b /dev/vdb ]; do sleep 0.1; done
mount -t "\$fs" /dev/vda /mnt || { echo "FG-FAIL mount \$fs"; poweroff -f; }
mkdir -p /record
for scenario in $scenarios; do
  dir=/mnt/\$scenario keep=/record/\$fs-\$scenario
  mkdir -p "\$keep"
  cp -r /photos/\$scenario "\$dir"
  cwd=\$dir args="-src src -out out"
  [ "\$scenario" = defaults ] && cwd=\$dir/src args=
  [ "\$scenario" = rerun ] && (cd "\$dir" && mondra -src src -out out >/dev/null)
  inject="-e inject=syncfs:delay_enter=20000"
  [ "\$scenario" = failflush ] && inject="-e inject=syncfs:error=EIO:when=1"
  sync
  cp -r "\$dir" "\$keep/before"
  (cd "\$cwd" && ulimit -n 112 && strace -f -qq -y -s 4096 -e raw=write,pread64 -e trace=$calls \$inject \\
    -o "\$keep/trace" mondra \$args >"\$keep/stdout")
  echo "FG-RUN \$fs \$scenario status=\$?"
  cp -r "\$dir" "\$keep/after"
  echo "\$dir" >"\$keep/root"
  echo "\$cwd" >"\$keep/cwd"
  echo "\$args" >"\$keep/args"
done
tar -cf /dev/vdb -C /record .
sync
echo "FG-DONE"
poweroff -f
EOF
chmod 755 "$initramfs/init"
(cd "$initramfs" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) >"$work/initramfs.cpio"

mkdir -p "$out"
for fs in $filesystems; do
  truncate -s 128M "$work/disk.img"
  case $fs in
    vfat) mkfs.fat -F 32 "$work/disk.img" >/dev/null ;;
    exfat) mkfs.exfat "$work/disk.img" >/dev/null ;;
    *) die "unknown file system $fs" ;;
  esac
  truncate -s 0 "$work/record.img"
  truncate -s 64M "$work/record.img"
  timeout 600 qemu-system-x86_64 -nodefaults -no-user-config -nographic -no-reboot \
    -M pc -accel tcg -m 512 -smp 2 -kernel "$kernel" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1 crash_fs=$fs" \
    -drive "file=$work/disk.img,format=raw,if=virtio" -drive "file=$work/record.img,format=raw,if=virtio" \
    -serial "file:$work/console-$fs.log" -monitor none >"$work/qemu-$fs.log" 2>&1 || true
  if ! grep -q '^FG-DONE' "$work/console-$fs.log"; then
    tail -30 "$work/console-$fs.log" >&2
    die "the $fs guest did not finish"
  fi
  grep '^FG-RUN' "$work/console-$fs.log"
  tar -xf "$work/record.img" -C "$out"
done
