#!/usr/bin/env python3
"""mkimage: wraps a kernel ELF into a boot image.

usage: mkimage KERNEL.elf -o IMAGE [--keep-dir DIR]

Runs the payload tool on the kernel, links the protected-mode image with the
payload, and writes the file: first sector, boot header with every image value
taken from this link, the setup area, then the protected-mode image. The
linked image is kept as IMAGE.elf for the image checker and debuggers.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

# Filled in by the build (see tools/CMakeLists.txt).
CONFIG = {
    "mkpayload": "@MKPAYLOAD@",
    "loader_archive": "@LOADER_ARCHIVE@",
    "linker_script": "@LINKER_SCRIPT@",
    "cxx": "@CXX@",
    "nm": "@NM@",
    "objcopy": "@OBJCOPY@",
    "version": "@VERSION@",
}

SECTOR = 512
SETUP_SECTORS = 0x27                 # setup area: file offsets 0x200 to 0x4fff
HEADER_OFFSET = 0x1f1
HEADER_END = 0x26c
FILL_START = 0x198                   # 0xff fill up to the header, so 0x1ef reads 0xff
SETUP_ENTRY = 0x26c
BUILD_ID_FILE_OFFSET = 0x4500
LOAD_ALIGNMENT = 0x200000
RESERVE_ALIGNMENT = 0x10000

# The setup program does not exist yet: its entry only halts (cli; hlt; jmp $-1).
SETUP_HALT = bytes([0xfa, 0xf4, 0xeb, 0xfd])


def fail(message):
    print(f"mkimage: {message}", file=sys.stderr)
    sys.exit(1)


def run(cmd, what):
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        fail(f"{what} failed")
    return result.stdout


def read_env(path):
    values = {}
    for line in open(path):
        line = line.strip()
        if line and not line.startswith("#") and "=" in line:
            key, value = line.split("=", 1)
            values[key] = int(value, 0)
    return values


def symbols(elf):
    table = {}
    for line in run([CONFIG["nm"], elf], "nm").splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def reserve_bytes(env, sym):
    """Bytes the loader reserves from the aligned load address. The copy of
    the image sits at the top: copy = output + reserve - extent.
    - In-place decompression: the copy's frame must end at least the
      decompression margin above the end of the decompressed data:
        copy + payload_start + frame_bytes >= output + decompressed + margin
    - The kernel's region must end below the copy's code, which runs while
      the segments are placed and zeroed:
        output + region <= copy + code_start
    """
    extent = sym["image_end"]
    payload_offset = sym["payload_start"]
    code_start = sym["payload_end"]
    in_place = env["decompressed_bytes"] + env["decompression_margin"] + extent \
        - payload_offset - env["frame_bytes"]
    below_code = env["kernel_region_bytes"] + extent - code_start
    return align_up(max(in_place, below_code, extent), RESERVE_ALIGNMENT)


def boot_header(pm_bytes, sym, reserve):
    """The 123-byte boot header (file offsets 0x1f1 to 0x26b)."""
    fields = [
        ("<B", SETUP_SECTORS),                      # setup_sector_count
        ("<H", 1),                                  # root_read_only
        ("<I", pm_bytes // 16),                     # image_paragraphs
        ("<H", 0),                                  # legacy_ram_word
        ("<H", 0xffff),                             # video_mode_request
        ("<H", 0),                                  # root_device_word
        ("<H", 0xaa55),                             # sector_signature
        ("<2s", bytes([0xeb, SETUP_ENTRY - 0x202])),  # entry_jump
        ("<4s", b"HdrS"),                           # header_magic
        ("<H", 0x020f),                             # boot_protocol_version
        ("<I", 0),                                  # realmode_hook
        ("<H", 0x1000),                             # legacy_load_segment
        ("<H", BUILD_ID_FILE_OFFSET - 0x200),       # build_id_offset
        ("<B", 0),                                  # loader_kind
        ("<B", 0x01),                               # load_flag_bits
        ("<H", 0x8000),                             # setup_move_bytes
        ("<I", 0x100000),                           # protected_entry
        ("<I", 0),                                  # initrd_address
        ("<I", 0),                                  # initrd_length
        ("<I", 0),                                  # legacy_bootsect_hook
        ("<H", 0x5c00),                             # heap_end_offset
        ("<B", 0),                                  # loader_version_ext
        ("<B", 0),                                  # loader_kind_ext
        ("<I", 0),                                  # cmdline_address
        ("<I", 0x7fffffff),                         # initrd_limit
        ("<I", LOAD_ALIGNMENT),                     # load_alignment
        ("<B", 1),                                  # relocatable_flag
        ("<B", 21),                                 # min_alignment_shift
        ("<H", 0x007f),                             # extended_flag_bits
        ("<I", 0x7ff),                              # cmdline_max
        ("<I", 0),                                  # platform_subtype
        ("<Q", 0),                                  # platform_subtype_data
        ("<I", sym["payload_start"]),               # payload_start
        ("<I", sym["payload_end"] - sym["payload_start"]),  # payload_bytes
        ("<Q", 0),                                  # extra_data_head
        ("<Q", 0x1000000),                          # preferred_load_address
        ("<I", reserve),                            # reserve_bytes
        ("<I", 0),                                  # firmware_handover_offset
        ("<I", sym["image_info_block"]),            # info_block_offset
    ]
    header = b"".join(struct.pack(fmt, value) for fmt, value in fields)
    assert len(header) == HEADER_END - HEADER_OFFSET, len(header)
    return header


def main():
    parser = argparse.ArgumentParser(description="Wraps a kernel ELF into a boot image.")
    parser.add_argument("kernel")
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("--keep-dir", help="keep the intermediate files here")
    args = parser.parse_args()

    if not os.path.isfile(args.kernel):
        fail(f"{args.kernel}: no such file")
    work = args.keep_dir or tempfile.mkdtemp(prefix="mkimage.")
    os.makedirs(work, exist_ok=True)
    try:
        payload = os.path.join(work, "payload.bin")
        env_path = os.path.join(work, "payload.env")
        asm = os.path.join(work, "payload.S")
        result = subprocess.run([CONFIG["mkpayload"], "--asm", asm, args.kernel, payload, env_path],
                                capture_output=True, text=True)
        if result.returncode != 0:
            sys.stderr.write(result.stderr)
            sys.exit(1)
        env = read_env(env_path)

        payload_obj = os.path.join(work, "payload.o")
        run([CONFIG["cxx"], "-c", "-x", "assembler-with-cpp", asm, "-o", payload_obj], "assembling the payload")
        elf = args.output + ".elf"
        run([CONFIG["cxx"], "-nostdlib", "-pie", "-Wl,--no-dynamic-linker", "-Wl,-z,noexecstack",
             "-Wl,--build-id=none", "-Wl,-z,norelro", "-Wl,--no-warn-rwx-segments",
             "-Wl,-T," + CONFIG["linker_script"], "-Wl,--whole-archive", CONFIG["loader_archive"],
             "-Wl,--no-whole-archive", payload_obj, "-o", elf], "linking the protected-mode image")
        sym = symbols(elf)
        for name in ("entry32_prepare_long_mode", "entry64_relocate_image", "payload_start",
                     "payload_end", "zero_data_start", "image_end", "image_info_block"):
            if name not in sym:
                fail(f"{elf}: the link has no symbol {name}")

        pm_path = os.path.join(work, "protected_mode.bin")
        run([CONFIG["objcopy"], "-O", "binary", elf, pm_path], "objcopy")
        pm = open(pm_path, "rb").read()
        # Everything up to the zero-initialised data is stored: that is what
        # the entry copies.
        if len(pm) > sym["zero_data_start"]:
            fail(f"{elf}: stored image of {len(pm):#x} bytes runs past the zero data at {sym['zero_data_start']:#x}")
        pm = pm.ljust(sym["zero_data_start"], b"\0")

        reserve = reserve_bytes(env, sym)
        if reserve >= 1 << 32:
            fail(f"{args.kernel}: the image needs {reserve:#x} bytes reserved, more than 4 GiB")

        image = bytearray(SECTOR * (SETUP_SECTORS + 1))
        image[0:2] = b"MZ"
        image[FILL_START:HEADER_OFFSET] = b"\xff" * (HEADER_OFFSET - FILL_START)
        image[HEADER_OFFSET:HEADER_END] = boot_header(len(pm), sym, reserve)
        image[SETUP_ENTRY:SETUP_ENTRY + len(SETUP_HALT)] = SETUP_HALT
        build_id = f"boot image {CONFIG['version']} ({os.path.basename(args.kernel)})".encode() + b"\0"
        image[BUILD_ID_FILE_OFFSET:BUILD_ID_FILE_OFFSET + len(build_id)] = build_id
        image += pm
        with open(args.output, "wb") as out:
            out.write(image)
    finally:
        if not args.keep_dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
