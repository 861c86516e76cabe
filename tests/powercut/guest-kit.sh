# shellcheck shell=bash
# Sourced by the rig's scripts: the guest's kernel, what its initramfs takes
# from the host, and its disks. The caller defines die() and sets cache
# (where the kernel package is kept) and initramfs (the tree being packed).

# guest_kernel: fetches Debian's linux-image-amd64 into $cache once, and
# sets kernel (the image to boot), kernel_dir and modules.
guest_kernel() {
  kernel_dir=$(find "$cache" -maxdepth 1 -name 'linux-image-*' -type d 2>/dev/null | sort | tail -1)
  if [[ -z $kernel_dir ]]; then
    local package
    package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }')
    [[ -n $package ]] || die "apt-cache knows no linux-image-amd64 (run apt-get update)"
    (cd "$cache" && apt-get download "$package" >/dev/null 2>&1) || die "apt-get download $package failed"
    kernel_dir=$cache/$package
    dpkg -x "$cache/${package}"_*.deb "$kernel_dir"
    rm -f "$cache/${package}"_*.deb
  fi
  local vmlinuz offset
  vmlinuz=$(ls "$kernel_dir"/boot/vmlinuz-*)
  # The uncompressed kernel boots straight into its PVH entry: without
  # acceleration that saves the firmware's and the decompressor's 6 s a boot.
  if [[ ! -s $kernel_dir/vmlinux ]] && command -v xz >/dev/null; then
    for offset in $(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | cut -d: -f1); do
      tail -c +$((offset + 1)) "$vmlinuz" | xz -dc --single-stream >"$kernel_dir/vmlinux.part" 2>/dev/null || true
      if [[ $(head -c 4 "$kernel_dir/vmlinux.part" | od -An -tx1 | tr -d ' ') == 7f454c46 ]]; then
        mv "$kernel_dir/vmlinux.part" "$kernel_dir/vmlinux"
        break
      fi
    done
    rm -f "$kernel_dir/vmlinux.part"
  fi
  kernel=$vmlinuz
  [[ -s $kernel_dir/vmlinux ]] && kernel=$kernel_dir/vmlinux
  modules=$(ls -d "$kernel_dir"/lib/modules/*)
}

# crc32c and crc32 are what ext4 and f2fs ask the crypto layer for; FAT
# names go through cp437 and ascii, exFAT's through utf8.
declare -A fs_modules=([ext4]="crc32c_generic ext4" [f2fs]="crc32_generic f2fs"
                       [vfat]="nls_cp437 nls_ascii fat vfat" [exfat]="nls_utf8 exfat")

# guest_modules ORDER_FILE NAME...: copies the modules and what they depend
# on into $initramfs/modules, and lists them in ORDER_FILE, dependencies
# first, for the guest to insmod in that order. Modules built into the
# kernel are left out.
declare -A module_file=()
guest_modules() {
  local order=$1 ko name
  shift
  if ((${#module_file[@]} == 0)); then
    while IFS= read -r ko; do
      name=$(basename "$ko" .ko)
      module_file[${name//-/_}]=$ko
    done < <(find "$modules/kernel" -name '*.ko')
  fi
  declare -A loaded=()
  for name in "$@"; do guest_module "$name" "$order"; done
}
guest_module() {  # name order_file; sees the caller's `loaded`
  local name=${1//-/_} dep
  [[ -n ${loaded[$name]:-} ]] && return
  loaded[$name]=1
  if grep -q "^CONFIG_${name^^}=y" "$kernel_dir"/boot/config-* 2>/dev/null; then return; fi
  [[ -n ${module_file[$name]:-} ]] || die "the kernel has no module $name"
  for dep in $(tr '\0' '\n' <"${module_file[$name]}" | sed -n 's/^depends=//p' | tr ',' ' '); do
    guest_module "$dep" "$2"
  done
  cp "${module_file[$name]}" "$initramfs/modules/$name.ko"
  echo "$name" >>"$2"
}

# guest_tools TOOL...: copies each tool from the host's PATH into
# $initramfs/sbin, with the shared libraries it loads.
guest_tools() {
  local tool path lib
  for tool in "$@"; do
    path=$(command -v "$tool") || die "no $tool on this machine"
    cp "$path" "$initramfs/sbin/$tool"
    for lib in $(ldd "$path" | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }'); do
      mkdir -p "$initramfs$(dirname "$lib")"
      cp -L "$lib" "$initramfs$lib"
    done
  done
}

# How finely each file system keeps file times, in nanoseconds.
declare -A time_step=([ext4]=1 [f2fs]=1 [vfat]=2000000000 [exfat]=10000000)

# make_disk FS IMAGE: a fresh 256 MiB file system in IMAGE.
make_disk() {
  truncate -s 256M "$2"
  case $1 in
    ext4) mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$2" ;;
    f2fs) mkfs.f2fs -q -f "$2" >/dev/null ;;
    vfat) mkfs.fat -F 32 "$2" >/dev/null ;;
    exfat) mkfs.exfat "$2" >/dev/null ;;
    *) die "unknown file system $1" ;;
  esac
}
