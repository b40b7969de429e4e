#!/usr/bin/env bash
# Boots the image that carries the probe kernel in QEMU through the test
# loader (a boot loader that enters the image's 64-bit entry), with the serial
# port on the terminal, and sums up the probe kernel's report.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
image=$build/demo/probe.img
loader=$build/tests/boot/testloader.elf
kernel=$build/tests/probe-kernel/probe_kernel.elf
for f in "$image" "$loader" "$kernel"; do
  [ -f "$f" ] || { echo "demo: $f is missing; run make demo from a clean tree" >&2; exit 1; }
done
echo "demo: booting $image (the probe kernel wrapped by mkimage) in QEMU"
exec python3 "$top/tests/boot/run_boot.py" --demo --loader "$loader" --probe-image "$image" \
  --probe-elf "$kernel" --cmdline "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --work-dir "$build/demo/run"
