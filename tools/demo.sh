#!/usr/bin/env bash
# Boots the image that carries the probe kernel in QEMU, with the serial port
# on the terminal, and sums up the probe kernel's report.
set -euo pipefail
build=${1:-build}
image=$build/demo/probe.img
if [ ! -f "$image" ]; then
  echo "demo: the boot image is not built yet."
  echo "demo: built so far: the loader core ($build/image/loader_core.elf) and its host tests."
  echo "demo: still missing: the image tool (mkimage), the probe kernel and the protected-mode entries."
  exit 0
fi
