#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test libTolvexSKF.
set -euo pipefail

packages=(
  build-essential g++ cmake make pkg-config
  libssl-dev openssl
  libusb-1.0-0-dev
  libgtest-dev
  nlohmann-json3-dev
  umockdev libumockdev-dev libglib2.0-dev
  valgrind
  # the PKCS#11 module: its header, and the clients its tests run
  libp11-kit-dev p11-kit opensc gnutls-bin libengine-pkcs11-openssl
  openssh-client openssh-server libnss3-tools xxd python3
  doxygen man-db
  clang-14 libclang-rt-14-dev libfuzzer-14-dev
  # the real-kernel tier: its guest (the kernel image itself is fetched by
  # scripts/kernel_guest.sh with apt-get download, never installed)
  qemu-system-x86 busybox-static
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "bootstrap: installing ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
