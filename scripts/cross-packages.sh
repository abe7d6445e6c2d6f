#!/usr/bin/env bash
# Installs, from Debian (12) and as root, what cross-building for the device
# targets and running them under emulation needs: Debian's cross compilers,
# the target's libraries through multiarch, and qemu-user.
#   bash scripts/cross-packages.sh [arm64] [armhf]     (default: both)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

ARCHES=("$@")
[[ ${#ARCHES[@]} -gt 0 ]] || ARCHES=(arm64 armhf)

# libstdc++6:ARCH: the run time that the emulated programs load, as on a Debian board.
PACKAGES=(qemu-user)
for arch in "${ARCHES[@]}"; do
  case "$arch" in
    arm64) PACKAGES+=(g++-aarch64-linux-gnu libssl-dev:arm64 libhiredis-dev:arm64 libstdc++6:arm64) ;;
    armhf) PACKAGES+=(g++-arm-linux-gnueabihf libssl-dev:armhf libstdc++6:armhf) ;;
    *) echo "cross-packages: no target $arch (have: arm64, armhf)" >&2; exit 2 ;;
  esac
done

fresh=0
for arch in "${ARCHES[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    fresh=1
  fi
done
# The index must know the new architectures before their packages can be found.
if [[ $fresh == 1 ]]; then apt-get update </dev/null; fi
apt-get install -y --no-install-recommends "${PACKAGES[@]}" </dev/null

# An arm64 node for test/install.test.js, which loads the packed arm64 addon in
# it under qemu: Debian's nodejs:arm64 would replace this machine's node, so its
# packages are unpacked into a private root instead, handed to qemu with -L.
if [[ " ${ARCHES[*]} " == *" arm64 "* ]]; then
  NODE_ROOT=${TANDEM_ARM64_NODE_ROOT:-/opt/tandem5-vorel/node-arm64}
  debs=$(mktemp -d)
  trap 'rm -rf "$debs"' EXIT
  (cd "$debs" && chown _apt . 2>/dev/null || true
   apt-get download nodejs:arm64 libnode108:arm64 libicu72:arm64 libuv1:arm64 libc-ares2:arm64 \
     libnghttp2-14:arm64 libbrotli1:arm64 zlib1g:arm64 node-cjs-module-lexer node-acorn node-undici </dev/null)
  rm -rf "$NODE_ROOT"
  mkdir -p "$NODE_ROOT"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$NODE_ROOT"; done
  echo "arm64 node: $NODE_ROOT/usr/bin/node (run it as qemu-aarch64 -L $NODE_ROOT $NODE_ROOT/usr/bin/node)"
fi
