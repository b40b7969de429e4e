#!/usr/bin/env python3
"""Boots the probe kernel under QEMU through the direct-boot shim, which
places and relocates it as the loader would, and checks its report and exit
status: relocated at another offset it passes, at the linked offset too, with
5-level paging too; with one kind of relocation left out it fails.

usage: direct_boot_test.py [--workers N] QEMU SHIM.bin KERNEL.elf

Runs N boots at a time (4 by default). Fails when QEMU or its firmware is
missing."""
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "boot"))
import run_boot  # noqa: E402  (find_qemu: QEMU and its firmware)
from qemu import base_command, kernel_options  # noqa: E402

PASS, FAIL = 33, 35
ANY = object()

# name, processor, shim command line, exit status, expected report values
CASES = [
    ("relocated", "qemu64", "phys=0x3000000 virt=0x5000000", PASS, {
        "physical_load_address": "0x0000000003000000",
        "virtual_load_offset": "0x0000000005000000",
        "paging_levels": "4", "reloc_failures": "0", "header_load_flag_bits": "0x03",
        "block_address": "0x0000000000010000", "acpi_rsdp": "valid",
        "extra_data_count": "2", "extra_data_chain": "complete", "extra_data_1": ANY,
        "tsc_from_loader": ANY, "boot_cost_tsc": ANY, "initrd_crc32": "initrd",
        "inherited_map_kernel": "identity", "inherited_map_block": "identity",
        "inherited_map_cmdline": "identity", "entry_cs_long_mode": "yes"}),
    ("linked_offset", "qemu64", "phys=0x1000000", PASS, {
        "physical_load_address": "0x0000000001000000",
        "virtual_load_offset": "0x0000000001000000"}),
    ("five_level_paging", "qemu64,+la57", "phys=0x7e00000 virt=0x3f000000", PASS, {
        "paging_levels": "5", "virtual_load_offset": "0x000000003f000000",
        "inherited_map_kernel": "identity"}),
    ("no_32bit_relocations", "qemu64", "phys=0x3000000 virt=0x5000000 relocate=no32", FAIL, {
        "reloc_abs64_data": "ok", "reloc_abs32s_data": "bad", "reloc_abs32s_text": "bad",
        "probe_failures": "relocation"}),
    ("no_64bit_relocations", "qemu64", "phys=0x3000000 virt=0x5000000 relocate=no64", FAIL, {
        "reloc_abs32s_text": "bad", "probe_failures": "relocation"}),
]


def run(qemu, shim, kernel, initrd, workdir, case):
    name, cpu, cmdline, status, expected = case
    log = os.path.join(workdir, name + ".log")
    command = (base_command(qemu, ["-M", "q35"], "256M", cpu, serial="file:" + log, net=True) +
               kernel_options(shim, cmdline, [kernel, initrd]))
    try:
        result = subprocess.run(command, capture_output=True, timeout=60)
        code = result.returncode
    except subprocess.TimeoutExpired:
        code = "timeout"
    text = open(log, errors="replace").read() if os.path.exists(log) else ""
    report = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
    problems = []
    if code != status:
        problems.append(f"exit status {code}, expected {status}")
    if report.get("probe_verdict") != ("pass" if status == PASS else "fail"):
        problems.append(f"probe_verdict={report.get('probe_verdict')}")
    for key, want in expected.items():
        if key not in report:
            problems.append(f"{key} missing")
        elif want is not ANY and report[key] != want:
            problems.append(f"{key}={report[key]}, expected {want}")
    return name, problems, text


def main(argv):
    workers = 4
    if len(argv) > 2 and argv[1] == "--workers":
        workers = int(argv[2])
        argv = argv[:1] + argv[3:]
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    qemu, shim, kernel = argv[1:]
    qemu = run_boot.find_qemu(qemu)
    if not qemu:
        return 1
    with tempfile.TemporaryDirectory() as workdir:
        initrd = os.path.join(workdir, "initrd.bin")
        data = os.urandom(100000)
        open(initrd, "wb").write(data)
        crc = f"0x{zlib.crc32(data):08x}"
        cases = [(n, e, c, s, {k: (crc if v == "initrd" else v) for k, v in x.items()})
                 for n, e, c, s, x in CASES]
        failed = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            for name, problems, text in pool.map(lambda c: run(qemu, shim, kernel, initrd, workdir, c), cases):
                print(f"{name}: {'ok' if not problems else 'FAILED'}")
                if problems:
                    failed += 1
                    for p in problems:
                        print(f"  {p}")
                    print("  serial output:\n" + "\n".join("    " + l for l in text.splitlines()))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
