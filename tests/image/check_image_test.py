#!/usr/bin/env python3
"""Proves that the image checker catches a boot header value written wrong:
for each header field it checks, a copy of a good image with only that field
changed must fail the check with a message naming the field.

usage: check_image_test.py TOOLS_DIR IMAGE --env payload.env"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

# Each row: a header field and the wrong value written there, from the right one.
ROWS = [
    ("setup_sector_count", lambda v: v + 1),
    ("heap_end_offset", lambda v: v - 0x200),
    ("root_read_only", lambda v: v ^ 1),
    ("image_paragraphs", lambda v: v - 1),
    ("video_mode_request", lambda v: v ^ 1),
    ("sector_signature", lambda v: v ^ 0x100),
    ("entry_jump", lambda v: bytes([v[0], v[1] + 2])),
    ("header_magic", lambda v: v ^ 0x20),
    ("boot_protocol_version", lambda v: v - 1),
    ("build_id_offset", lambda v: 0x4f00),
    ("load_flag_bits", lambda v: v ^ 0x02),
    ("initrd_limit", lambda v: v >> 1),
    ("load_alignment", lambda v: v << 1),
    ("relocatable_flag", lambda v: 0),
    ("min_alignment_shift", lambda v: v + 1),
    ("extended_flag_bits", lambda v: v ^ 0x80),
    ("cmdline_max", lambda v: v + 1),
    ("payload_start", lambda v: v + 8),
    ("payload_bytes", lambda v: v - 8),
    ("extra_data_head", lambda v: 0x1000),
    ("preferred_load_address", lambda v: v + 0x200000),
    ("reserve_bytes", lambda v: v - 0x10000),
    ("info_block_offset", lambda v: v + 16),
    ("firmware_handover_offset", lambda v: v + 0x200),
    # Fields the image holds as 0 or a fixed value that no link gives.
    ("legacy_ram_word", lambda v: v ^ 1),
    ("root_device_word", lambda v: v ^ 0x301),
    ("realmode_hook", lambda v: 0x10000010),
    ("legacy_load_segment", lambda v: v + 0x10),
    ("loader_kind", lambda v: 0xff),
    ("setup_move_bytes", lambda v: v >> 1),
    ("protected_entry", lambda v: v << 1),
    ("initrd_address", lambda v: 0x1000),
    ("initrd_length", lambda v: 0x1000),
    ("legacy_bootsect_hook", lambda v: 0x7c0),
    ("loader_version_ext", lambda v: 1),
    ("loader_kind_ext", lambda v: 1),
    ("cmdline_address", lambda v: 0x20000),
    ("platform_subtype", lambda v: 1),
    ("platform_subtype_data", lambda v: 1 << 40),
]

# PE32+ header fields written wrong; the message names "PE <field>".
PE_ROWS = [
    ("Machine", lambda v: 0xaa64),
    ("AddressOfEntryPoint", lambda v: v + 1),
    ("BaseOfCode", lambda v: v + 0x1000),
    ("SizeOfImage", lambda v: v - 0x1000),
    ("SizeOfCode", lambda v: v + 0x200),
    ("NumberOfRvaAndSizes", lambda v: v + 1),
    ("Subsystem", lambda v: 11),
]


def section_file_offset(elf, name):
    """(address, file offset) of an ELF32 section."""
    shoff, = struct.unpack_from("<I", elf, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x2e)
    headers = [struct.unpack_from("<IIIIII", elf, shoff + i * shentsize) for i in range(shnum)]
    strings = headers[shstrndx][4]
    for h in headers:
        if elf[strings + h[0]:].split(b"\0", 1)[0] == name:
            return h[3], h[4]
    raise SystemExit(f"no section {name!r}")


def entry_call_outside(image, good, sym, work, run):
    elf = bytearray(open(image + ".setup.elf", "rb").read())
    listing = subprocess.run(["objdump", "-d", "-m", "i8086", "-j", ".setup_start", image + ".setup.elf"],
                             check=True, capture_output=True, text=True).stdout
    at = next(int(line.split(":")[0], 16) for line in listing.splitlines() if "<setup_stack_top>" in line
              and "call" in line)
    address, offset = section_file_offset(elf, b".setup_start")
    # calll rel32 in 16-bit code: 66 e8, then the displacement from its end.
    struct.pack_into("<i", elf, offset + at - address + 2, sym["setup_main"] - (at + 6))
    path = os.path.join(work, "entry-call.setup.elf")
    with open(path, "wb") as f:
        f.write(elf)
    result = run(image, setup_elf=path)
    named = any(line.startswith(f"{image}: the code before the setup's signature check goes from {at:#x}")
                for line in result.stdout.splitlines())
    if result.returncode == 1 and named:
        return []
    return [f"entry call redirected to setup_main: exit {result.returncode}, output:\n{result.stdout}{result.stderr}"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("tools_dir")
    p.add_argument("image")
    p.add_argument("--env", required=True)
    a = p.parse_args()
    sys.path.insert(0, a.tools_dir)
    from boot_records import HEADER, PE_HEADER

    checker = os.path.join(a.tools_dir, "check_image.py")
    good = open(a.image, "rb").read()

    def run(path, setup_elf=a.image + ".setup.elf"):
        return subprocess.run([sys.executable, checker, path, "--elf", a.image + ".elf",
                               "--setup-elf", setup_elf, "--env", a.env],
                              capture_output=True, text=True)

    failures = []
    result = run(a.image)
    if result.returncode != 0:
        failures.append(f"the good image fails the check:\n{result.stdout}{result.stderr}")
    with tempfile.TemporaryDirectory() as work:
        for name, wrong in ROWS:
            data = bytearray(good)
            HEADER.put(data, name, wrong(HEADER.get(data, name)))
            path = os.path.join(work, f"{name}.img")
            with open(path, "wb") as f:
                f.write(data)
            result = run(path)
            named = any(line.startswith(f"{path}: {name} ") for line in result.stdout.splitlines())
            if result.returncode != 1 or not named:
                failures.append(f"{name} written wrong: exit {result.returncode}, "
                                f"{'' if named else 'no message naming it, '}output:\n{result.stdout}{result.stderr}")
        # The setup area: a changed byte of its code, its end signature.
        sym = {}
        for line in subprocess.run(["nm", a.image + ".setup.elf"], check=True, capture_output=True,
                                   text=True).stdout.splitlines():
            parts = line.split()
            if len(parts) == 3:
                sym[parts[2]] = int(parts[0], 16)
        for what, offset, message in (("setup code", sym["setup_start"] + 1, "the setup area"),
                                      ("end signature", sym["setup_end_signature"], "no setup end signature")):
            data = bytearray(good)
            data[offset] ^= 0x01
            path = os.path.join(work, what.replace(" ", "_") + ".img")
            with open(path, "wb") as f:
                f.write(data)
            result = run(path)
            named = any(line.startswith(f"{path}: {message}") for line in result.stdout.splitlines())
            if result.returncode != 1 or not named:
                failures.append(f"{what} changed: exit {result.returncode}, output:\n{result.stdout}{result.stderr}")
        # A setup whose entry calls into .text before its signature check:
        # the call to setup_stack_top redirected to setup_main.
        failures += entry_call_outside(a.image, good, sym, work, run)
        for name, wrong in PE_ROWS:
            data = bytearray(good)
            PE_HEADER.put(data, name, wrong(PE_HEADER.get(data, name)))
            path = os.path.join(work, f"pe-{name}.img")
            with open(path, "wb") as f:
                f.write(data)
            result = run(path)
            named = any(line.startswith(f"{path}: PE {name} ") for line in result.stdout.splitlines())
            if result.returncode != 1 or not named:
                failures.append(f"PE {name} written wrong: exit {result.returncode}, "
                                f"{'' if named else 'no message naming it, '}output:\n{result.stdout}{result.stderr}")
    for failure in failures:
        print(failure)
    print(f"{len(ROWS) + len(PE_ROWS)} wrong header values and 3 setup changes, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
