#!/usr/bin/env bash
# Runs one test program inside a Debian 12 kernel under QEMU, as root in a small
# initramfs, and exits with the program's own exit status.
#
#   scripts/kernel_guest.sh WORK_DIR PROGRAM [ARGUMENT...]
#
# The guest is built from Debian packages only: the kernel image that
# linux-image-amd64 depends on (fetched once with apt-get download into WORK_DIR,
# only vmlinuz and the USB and HID modules kept), the host's busybox-static, and the
# program with the shared libraries it loads (copied from the host, which is Debian
# 12 as well). No disk image, no network: the guest loads the USB core, usbhid and
# vhci_hcd, runs the program, prints the kernel's USB and HID messages and powers
# off. The verdict is the line "kernel-guest: exit N" on the serial console; no line
# (a hang, a panic, QEMU's time bound) is a failure.
#
# Environment: KERNEL_GUEST_SECONDS bounds the whole boot (default 540);
# KERNEL_GUEST_CPUS is the guest's CPU count (default 1). KVM is used when
# /dev/kvm can be opened, QEMU's TCG otherwise.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 WORK_DIR PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
work=$(realpath -m "$1")
program=$(realpath "$2")
shift 2

fail() { echo "kernel-guest: $*" >&2; exit 1; }

# Without QEMU the tier cannot run (exit 77: CTest's skip); with it, everything
# else missing is a failure.
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "kernel-guest: qemu-system-x86_64 is missing (scripts/bootstrap.sh installs qemu-system-x86)" >&2
  exit 77
fi
busybox=/bin/busybox
[[ -x "$busybox" ]] && ! ldd "$busybox" >/dev/null 2>&1 || fail "$busybox is not busybox-static (scripts/bootstrap.sh installs it)"
mkdir -p "$work"

# --- the kernel: vmlinuz and the modules of the USB and HID stacks ----------------
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null |
                 awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
[[ -n "$kernel_package" ]] || fail "apt-cache names no kernel image for linux-image-amd64"
kernel_root=$work/$kernel_package
if [[ ! -e "$kernel_root/.complete" ]]; then
  rm -rf "$kernel_root"
  mkdir -p "$kernel_root"
  if ! ls "$work"/"${kernel_package}"_*.deb >/dev/null 2>&1; then
    (cd "$work" && flock /tmp/apt.lock apt-get download -qq "$kernel_package" 2>&1 | grep -v unsandboxed) || true
  fi
  deb=$(ls "$work"/"${kernel_package}"_*.deb 2>/dev/null) || fail "apt-get download $kernel_package failed"
  dpkg-deb --fsys-tarfile "$deb" |
    tar -x -C "$kernel_root" --wildcards './boot/vmlinuz-*' \
        './lib/modules/*/kernel/drivers/usb/*' './lib/modules/*/kernel/drivers/hid/*'
  rm -f "$deb"
  touch "$kernel_root/.complete"
fi
vmlinuz=$(ls "$kernel_root"/boot/vmlinuz-*)
modules_dir=$(ls -d "$kernel_root"/lib/modules/*)

# Every module the wanted ones need, each after its own dependencies (read from
# the modules themselves: the package carries no modules.dep).
declare -A loaded=()
order=()
add_module() {
  local name=$1 file dep
  [[ -n "${loaded[$name]:-}" ]] && return
  file=$(find "$modules_dir" \( -name "$name.ko" -o -name "${name//_/-}.ko" -o -name "${name//-/_}.ko" \) | head -n1)
  [[ -n "$file" ]] || fail "the kernel has no module $name"
  loaded[$name]=1
  for dep in $(grep -a -o -m1 'depends=[a-z0-9_,-]*' "$file" | cut -d= -f2 | tr ',' ' '); do add_module "$dep"; done
  order+=("$file")
}
for wanted in vhci-hcd usbhid hid-generic; do add_module "$wanted"; done

# --- the initramfs ----------------------------------------------------------------
root=$work/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,run,modules,usr/lib,usr/lib64}
ln -s usr/lib "$root/lib"  # merged /usr, as on the host
ln -s usr/lib64 "$root/lib64"
cp "$busybox" "$root/bin/busybox"
for applet in sh mount insmod dmesg grep cat echo poweroff sleep cut tail; do
  ln -s busybox "$root/bin/$applet"
done
: >"$root/modules/order"
for path in "${order[@]}"; do
  name=$(basename "$path")
  cp "$path" "$root/modules/$name"
  options=""
  [[ "$name" == vhci-hcd.ko* ]] && options="vhci_num_controllers=1"  # one controller: buses 1 and 2
  echo "$name $options" >>"$root/modules/order"
done

# The program and every shared library it loads, at the paths the host has them
# (so its RUNPATH and the loader's own path hold unchanged).
copy_at_same_path() {
  mkdir -p "$root$(dirname "$1")"
  cp -L "$1" "$root$1"
}
copy_at_same_path "$program"
while read -r library; do
  copy_at_same_path "$library"
done < <(ldd "$program" | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }')

{
  printf '%q ' "$program" "$@"
  echo
} >"$root/command"

cat >"$root/init" <<'EOF'
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
while read -r module options; do
  insmod /modules/$module $options || echo "kernel-guest: insmod $module failed"
done </modules/order
echo "kernel-guest: modules loaded at $(cut -d' ' -f1 /proc/uptime) s of uptime"
cd /tmp
HOME=/tmp sh /command
status=$?
echo "kernel-guest: the kernel's USB and HID messages"
dmesg | grep -E 'usb [0-9]|vhci|hid-generic|usbhid' | tail -n 40
echo "kernel-guest: done at $(cut -d' ' -f1 /proc/uptime) s of uptime"
echo "kernel-guest: exit $status"
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1 >"$work/initramfs.gz")

# --- the boot -----------------------------------------------------------------------
accel=tcg
if [[ -r /dev/kvm && -w /dev/kvm ]]; then accel=kvm; fi
log=$work/console.log
started=$(date +%s%N)
set +e
timeout --kill-after=10 "${KERNEL_GUEST_SECONDS:-540}" \
  qemu-system-x86_64 -accel "$accel" -m 512 -smp "${KERNEL_GUEST_CPUS:-1}" -nographic -nodefaults \
    -serial stdio -no-reboot -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 panic=-1 loglevel=4 mitigations=off" </dev/null 2>&1 | tee "$log"
qemu_status=${PIPESTATUS[0]}
set -e
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
echo "kernel-guest: $kernel_package on $accel, $((elapsed_ms / 1000)).$(printf %03d $((elapsed_ms % 1000))) s wall, QEMU status $qemu_status"

verdict=$(grep -a -o 'kernel-guest: exit [0-9]*' "$log" | tail -n1 | awk '{ print $3 }' || true)
[[ -n "$verdict" ]] || fail "the guest gave no verdict (QEMU status $qemu_status; 124 is the time bound)"
exit "$verdict"
