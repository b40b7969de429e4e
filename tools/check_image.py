#!/usr/bin/env python3
"""Checks a boot image against the link it came from.

usage: check_image.py IMAGE [--elf IMAGE.elf] [--env payload.env] [--nm CMD] [--readelf CMD]

Verifies the boot header's image values against the link map, the entries at
image offsets 0 and 0x200, the loader's GDT bytes, the image-information
record, the absence of run-time relocations, that the stored image holds
everything the entry copies, and that reserve_bytes leaves room for in-place
decompression. Prints every problem and exits 1 when there is one."""
import argparse
import struct
import subprocess
import sys

BOOT_GDT = bytes.fromhex(
    "2f00000000000000" "ffff0000009acf00" "ffff0000009aaf00" "ffff00000092cf00"
    "0000000000898000" "0000000000000000")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("image")
    p.add_argument("--elf")
    p.add_argument("--env", help="the payload tool's constants, for the reserve check")
    p.add_argument("--nm", default="nm")
    p.add_argument("--readelf", default="readelf")
    a = p.parse_args()
    elf = a.elf or a.image + ".elf"
    data = open(a.image, "rb").read()
    problems = []

    def check(condition, message):
        if not condition:
            problems.append(f"{a.image}: {message}")

    sym = {}
    for line in subprocess.run([a.nm, elf], check=True, capture_output=True, text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            sym[parts[2]] = int(parts[0], 16)

    def u(fmt, off):
        return struct.unpack_from("<" + fmt, data, off)[0]

    setup_sectors = u("B", 0x1f1)
    pm_offset = (setup_sectors + 1) * 512
    pm = data[pm_offset:]
    check(data[0x1ef] == 0xff, "offset 0x1ef must read 0xff")
    check(data[0x198:0x1f1] == b"\xff" * (0x1f1 - 0x198), "0xff fill from 0x198 to the header")
    check(u("H", 0x1fe) == 0xaa55, "sector signature")
    check(data[0x200:0x202] == bytes([0xeb, 0x6a]), "entry jump to the setup at 0x26c")
    check(data[0x202:0x206] == b"HdrS", "header magic")
    check(u("H", 0x206) == 0x020f, "protocol version")
    check(u("I", 0x1f4) * 16 == len(pm), f"image_paragraphs {u('I', 0x1f4):#x} vs stored {len(pm):#x} bytes")
    check(sym.get("entry32_prepare_long_mode") == 0, "32-bit entry at image offset 0")
    check(sym.get("entry64_relocate_image") == 0x200, "64-bit entry at image offset 0x200")
    check(u("I", 0x248) == sym.get("payload_start"), "payload_start against the link")
    check(u("I", 0x24c) == sym.get("payload_end", 0) - sym.get("payload_start", 0), "payload_bytes against the link")
    check(u("I", 0x268) == sym.get("image_info_block"), "info_block_offset against the link")
    check(u("I", 0x230) == 0x200000 and u("B", 0x234) == 1 and u("B", 0x235) == 21, "alignment fields")
    check(len(pm) == sym.get("zero_data_start"), f"stored image {len(pm):#x} must end where the zero data start")

    gdt = sym.get("boot_gdt")
    check(gdt is not None and pm[gdt:gdt + len(BOOT_GDT)] == BOOT_GDT, "boot_gdt bytes")
    desc = sym.get("boot_gdt_descriptor")
    if desc is not None and gdt is not None:
        check(u("H", pm_offset + desc) == 0x2f and u("Q", pm_offset + desc + 2) == gdt - desc,
              "boot_gdt_descriptor: limit 0x2f, base the distance to boot_gdt")
    info = u("I", 0x268)
    check(pm[info:info + 16] == b"QvRm" + struct.pack("<III", 0x10, 0x10, 0x8000000a), "info_block")

    relocs = subprocess.run([a.readelf, "-r", "-d", elf], check=True, capture_output=True, text=True).stdout
    check("There are no relocations in this file." in relocs and "Dynamic section" not in relocs,
          "run-time relocations or a dynamic section in the link")

    reserve = u("I", 0x260)
    extent = sym.get("image_end", 0)
    check(reserve >= extent, f"reserve_bytes {reserve:#x} below the image extent {extent:#x}")
    if a.env:
        env = {}
        for line in open(a.env):
            if "=" in line and not line.startswith("#"):
                k, v = line.strip().split("=", 1)
                env[k] = int(v, 0)
        copy = reserve - extent  # relative to output
        frame_end = copy + sym["payload_start"] + env["frame_bytes"]
        check(frame_end >= env["decompressed_bytes"] + env["decompression_margin"],
              "reserve_bytes leaves no in-place decompression margin")
        check(env["kernel_region_bytes"] <= copy + sym["payload_end"],
              "the kernel region would reach the copy's code")

    for message in problems:
        print(message)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
