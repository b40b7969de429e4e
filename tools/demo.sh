#!/usr/bin/env bash
# Boots the image that carries the probe kernel in QEMU through QEMU's own
# -kernel on SeaBIOS (a BIOS boot loader: the image's 16-bit setup runs, then
# its 32-bit entry), with the serial port on the terminal, and sums up the
# probe kernel's report. DEMO_LOADER=test boots it through the test loader
# (the 64-bit entry) instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
image=$build/demo/probe.img
loader=$build/tests/boot/testloader.elf
kernel=$build/tests/probe-kernel/probe_kernel.elf
fake=$build/tests/boot/fake_image.img
for f in "$image" "$loader" "$kernel" "$fake"; do
  [ -f "$f" ] || { echo "demo: $f is missing; run make demo from a clean tree" >&2; exit 1; }
done
case ${DEMO_LOADER:-qemu-kernel} in
  test) echo "demo: booting $image (the probe kernel wrapped by mkimage) through the test loader"
        boot_loader=test ;;
  *)    echo "demo: booting $image (the probe kernel wrapped by mkimage) through QEMU's -kernel"
        boot_loader=qemu-kernel ;;
esac
exec python3 "$top/tests/boot/run_boot.py" --demo --boot-loader "$boot_loader" --loader "$loader" \
  --probe-image "$image" --probe-elf "$kernel" --fake-image "$fake" \
  --cmdline "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --work-dir "$build/demo/run"
