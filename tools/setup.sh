#!/usr/bin/env bash
# Prepares a fresh Debian 12 machine for building and testing: Debian packages,
# a deb-src entry for the archive, and the zstd source fetched into the build tree.
# Idempotent: a second run only checks, and it checks what is there (the
# packages' state, the unpacked source files), not a record of an earlier run.
# BUILD_DIR names the build folder (make passes its BUILD).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
deps=$build/_deps

packages=(
  build-essential cmake g++ binutils make python3 gcc-multilib
  libgtest-dev libgmock-dev libbenchmark-dev
  libzstd-dev zstd dpkg-dev
  qemu-system-x86 seabios ipxe-qemu
  clang lld libclang-rt-14-dev
  libzydis-dev libcapstone-dev
  ovmf ovmf-ia32 sbsigntool python3-pefile systemd-boot-efi
  grub-common grub-efi-amd64-bin grub-efi-ia32-bin mtools openssl
  swtpm swtpm-tools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else
    echo "setup: needs root; run: $*" >&2; exit 1
  fi
}

apt_updated=
apt_update_once() {
  [ -n "$apt_updated" ] && return 0
  as_root apt-get update -qq
  apt_updated=1
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root: apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  apt_update_once
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The zstd source comes from Debian's own source package.
zstd_dir=$deps/zstd
# The files the build compiles from the source package (cmake/zstd.cmake).
zstd_present() {
  local f
  for f in lib/zstd.h lib/zstd_errors.h lib/common/zstd_internal.h \
           lib/decompress/zstd_decompress.c lib/decompress/huf_decompress_amd64.S; do
    [ -f "$zstd_dir/$f" ] || return 1
  done
}
if ! zstd_present; then
  has_src() {
    grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
  }
  if ! has_src; then
    echo "setup: adding a deb-src entry for the archive"
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && sed -n 's/^Types:.*deb\b.*/Types: deb-src/; p' "$f" >>"$tmp" && echo >>"$tmp"
    done
    if [ -s "$tmp" ]; then
      as_root cp "$tmp" /etc/apt/sources.list.d/project-deb-src.sources
    elif [ -f /etc/apt/sources.list ]; then
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$tmp"
      as_root cp "$tmp" /etc/apt/sources.list.d/project-deb-src.list
    fi
    rm -f "$tmp"
    apt_updated=
  fi
  apt_update_once
  versions=$(apt-cache showsrc libzstd 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | uniq)
  [ -n "$versions" ] || { echo "setup: no source package for libzstd" >&2; exit 1; }
  rm -rf "$deps/zstd-src" && mkdir -p "$deps/zstd-src"
  fetched=
  for v in $versions; do
    # The newest version may have no source served (security updates): try the next.
    if (cd "$deps/zstd-src" && apt-get source -qq --download-only "libzstd=$v" >/dev/null 2>&1); then
      fetched=$v; break
    fi
    rm -f "$deps/zstd-src"/*
  done
  [ -n "$fetched" ] || { echo "setup: could not download the libzstd source" >&2; exit 1; }
  (cd "$deps/zstd-src" && dpkg-source --no-check -x ./*.dsc unpacked >/dev/null)
  rm -rf "$zstd_dir" && mv "$deps/zstd-src/unpacked" "$zstd_dir"
  rm -rf "$deps/zstd-src"
  echo "$fetched" >"$deps/zstd.stamp"
  echo "setup: zstd $fetched source in $zstd_dir"
fi
