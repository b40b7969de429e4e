#!/usr/bin/env python3
"""Checks a boot image against the link it came from.

usage: check_image.py IMAGE [--elf IMAGE.elf] [--setup-elf IMAGE.setup.elf] [--env payload.env]
                      [--nm CMD] [--readelf CMD] [--objcopy CMD] [--objdump CMD]

Verifies the boot header's values (the fixed ones against values of its own,
the others against the link map or the image's own layout; every field is
one or the other), the entries at image offsets 0 and 0x200, the loader's GDT bytes,
the image-information record, the setup program against its link (its bytes
at their file offsets, the sector count, the build string's slot, the heap
end, the zero .compat slot, nothing but the first sectors run before its
signature check), the absence of run-time relocations, that the
stored image holds everything the entry copies, and that reserve_bytes leaves
room for in-place decompression (tools/image_reserve.py). Prints every problem, each opened by the
header field or the part it concerns, and exits 1 when there is one."""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

# boot_records (and the generated layout it reads) lie beside this program.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_records  # noqa: E402
from boot_records import COMPAT_ENTRY, HEADER, PE_HEADER, PE_SECTION, Record  # noqa: E402
from image_reserve import reserve_bytes, reserve_inputs  # noqa: E402

BOOT_GDT = bytes.fromhex(
    "2f00000000000000" "ffff0000009acf00" "ffff0000009aaf00" "ffff00000092cf00"
    "0000000000898000" "0000000000000000")
SECTOR = 512
FILL_START = PE_HEADER.size
HANDOVER64_DISTANCE = boot_records.handover64_entry_distance
INFO = Record("info_block")
FIRST_SECTORS_END = boot_records.setup_first_sectors_end  # loaded by every loader
SETUP_IMAGE_END_LIMIT = boot_records.setup_image_end_limit
COMPAT_SLOT_BYTES = boot_records.setup_compat_slot_bytes

# Header fields whose value is the same in every image, each written out
# here as the header's definition gives it (not taken from the records or
# the expressions the image tool writes them with).
FIXED_FIELDS = {
    "root_read_only": 1,
    "legacy_ram_word": 0,
    "video_mode_request": 0xffff,
    "root_device_word": 0,
    "sector_signature": 0xaa55,
    "entry_jump": b"\xeb\x6a",  # short jump from 0x202 to the setup at 0x26c
    "header_magic": 0x53726448,  # "HdrS"
    "boot_protocol_version": 0x020f,
    "realmode_hook": 0,
    "legacy_load_segment": 0x1000,
    "loader_kind": 0,
    "load_flag_bits": 0x01,  # loaded at 1 MiB
    "setup_move_bytes": 0x8000,
    "protected_entry": 0x100000,
    "initrd_address": 0,
    "initrd_length": 0,
    "legacy_bootsect_hook": 0,
    "loader_version_ext": 0,
    "loader_kind_ext": 0,
    "cmdline_address": 0,
    "initrd_limit": 0x7fffffff,
    "load_alignment": 0x200000,
    "relocatable_flag": 1,
    "min_alignment_shift": 0x15,  # 2 MiB
    "extended_flag_bits": 0x007f,
    "cmdline_max": 0x7ff,
    "platform_subtype": 0,
    "platform_subtype_data": 0,
    "extra_data_head": 0,
    "preferred_load_address": 0x1000000,  # the kernel's link address, 16 MiB
}
# Header fields checked against the links or the file's own layout.
LINKED_FIELDS = {"setup_sector_count", "image_paragraphs", "build_id_offset", "heap_end_offset",
                 "payload_start", "payload_bytes", "reserve_bytes", "firmware_handover_offset",
                 "info_block_offset"}
# The protected-mode image starts at 0x5000 while the setup fits below, else
# at the first page boundary after the setup; heap_end_offset lies 0x200
# above the setup's image end.
SETUP_ENTRY = 0x26c  # right after the header
PROTECTED_MODE_OFFSET = 0x5000
PAGE = 0x1000
HEAP_END_ABOVE_IMAGE_END = 0x200


def read_env(path):
    env = {}
    for line in open(path):
        if "=" in line and not line.startswith("#"):
            k, v = line.strip().split("=", 1)
            env[k] = int(v, 0)
    return env


def check_setup(data, ssym, setup_elf, objcopy, check, check_field):
    """The setup area: the linked setup at its file offsets (the build
    string's slot and the .compat slot are the tools' to fill), followed by
    the protected-mode image at (1 + setup_sector_count) x 512."""
    names = ("setup_start", "setup_end_signature", "setup_image_end", "setup_compat_slot",
             "setup_build_id_slot", "setup_build_id_slot_end")
    missing = [n for n in names if n not in ssym]
    if missing:
        check(False, f"{setup_elf}: no symbol {missing}")
        return
    setup_entry = SETUP_ENTRY
    setup_end = ssym["setup_end_signature"] + 4
    check(ssym["setup_start"] == setup_entry, f"setup_start at {ssym['setup_start']:#x}, not {setup_entry:#x}")
    check(ssym["setup_image_end"] <= SETUP_IMAGE_END_LIMIT,
          f"setup_image_end {ssym['setup_image_end']:#x} above {SETUP_IMAGE_END_LIMIT:#x}")
    pm_offset = max(PROTECTED_MODE_OFFSET, (setup_end + PAGE - 1) // PAGE * PAGE)
    check_field("setup_sector_count", pm_offset // 512 - 1,
                f"the setup's end {setup_end:#x} (protected-mode image at {pm_offset:#x}) gives")
    check_field("build_id_offset", ssym["setup_build_id_slot"] - 0x200, "0x200 below the setup's build string slot:")
    check_field("heap_end_offset", ssym["setup_image_end"] + HEAP_END_ABOVE_IMAGE_END,
                f"setup_image_end + {HEAP_END_ABOVE_IMAGE_END:#x} is")
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "setup.bin")
        subprocess.run([objcopy, "-O", "binary", setup_elf, path], check=True)
        linked = bytearray(open(path, "rb").read())
    stored = bytearray(data[setup_entry:setup_entry + len(linked)])
    slot, slot_end = ssym["setup_build_id_slot"], ssym["setup_build_id_slot_end"]
    compat = ssym["setup_compat_slot"]
    for start, end in ((slot, slot_end), (compat, compat + COMPAT_SLOT_BYTES)):
        linked[start - setup_entry:end - setup_entry] = stored[start - setup_entry:end - setup_entry]
    check(stored == linked, f"the setup area from {setup_entry:#x} to {setup_end:#x} differs from {setup_elf}")
    check(struct.unpack_from("<I", data, ssym["setup_end_signature"])[0] == boot_records.setup_end_signature_value,
          f"no setup end signature at {ssym['setup_end_signature']:#x}")


def check_setup_entry(ssym, setup_elf, objdump, check):
    """What runs before the end signature is checked lies in the sectors that
    every loader loads: each jump and call of the section .setup_start (but
    those of the path past a good check, from setup_signature_checked up to
    setup_start_halt) lands inside that section, which ends there."""
    names = ("setup_signature_checked", "setup_start_halt", "setup_signature_check_end")
    if any(n not in ssym for n in names):
        check(False, f"{setup_elf}: no symbol {[n for n in names if n not in ssym]}")
        return
    start, end = ssym["setup_start"], ssym["setup_signature_check_end"]
    check(end <= FIRST_SECTORS_END,
          f"the setup's signature check ends at {end:#x}, past the first sectors' end {FIRST_SECTORS_END:#x}")
    listing = subprocess.run([objdump, "-d", "-M", "att", "-m", "i8086", "--no-show-raw-insn",
                              "-j", ".setup_start", setup_elf], check=True, capture_output=True, text=True).stdout
    for line in listing.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(\S*)", line)
        if not m or not re.match(r"^(j|call|lcall|loop)", m.group(2)):
            continue
        at = int(m.group(1), 16)
        if ssym["setup_signature_checked"] <= at < ssym["setup_start_halt"]:
            continue
        target = int(m.group(3), 16) if re.fullmatch(r"[0-9a-f]+", m.group(3)) else None
        check(target is not None and start <= target < end,
              f"the code before the setup's signature check goes from {at:#x} to {m.group(3)}, "
              f"outside {start:#x}-{end:#x}")


def expected_pe(sym, ssym, pm_offset):
    """Every field of the PE32+ header and of its four sections as the links
    make them: RVA = file offset, ".setup" from the end of the headers to
    the .compat slot, ".compat" up to the protected-mode image, ".text" its
    code and read-only data, ".data" the rest of its extent (only the
    initialised part stored)."""
    r = boot_records
    data = sym.get("initialised_data_start", 0)
    end = sym.get("image_end", 0)
    compat = ssym.get("setup_compat_slot", 0)
    headers = r.pe_headers_bytes
    fields = {
        "dos_signature": r.pe_dos_signature, "dos_rest": bytes(PE_HEADER.width("dos_rest")),
        "fixed_value": r.pe_fixed_value, "e_lfanew": PE_HEADER.offset("pe_signature"),
        "pe_signature": r.pe_signature_value, "Machine": r.pe_machine_x86_64,
        "NumberOfSections": r.pe_section_count, "TimeDateStamp": 0, "PointerToSymbolTable": 0,
        "NumberOfSymbols": 1, "SizeOfOptionalHeader": PE_HEADER.offset("sections") - PE_HEADER.offset("Magic"),
        "Characteristics": r.pe_image_characteristics, "Magic": r.pe_magic_pe32_plus,
        "MajorLinkerVersion": 2, "MinorLinkerVersion": 20, "SizeOfCode": data,
        "SizeOfInitializedData": end - data, "SizeOfUninitializedData": 0,
        "AddressOfEntryPoint": pm_offset + sym.get("efi_pe_entry", -pm_offset - 1),
        "BaseOfCode": pm_offset, "ImageBase": 0, "SectionAlignment": r.pe_section_alignment,
        "FileAlignment": r.pe_file_alignment, "MajorOperatingSystemVersion": 0,
        "MinorOperatingSystemVersion": 0, "MajorImageVersion": 3, "MinorImageVersion": 0,
        "MajorSubsystemVersion": 0, "MinorSubsystemVersion": 0, "Win32VersionValue": 0,
        "SizeOfImage": pm_offset + end, "SizeOfHeaders": headers, "CheckSum": 0,
        "Subsystem": r.pe_subsystem_efi_application, "DllCharacteristics": r.pe_dll_nx_compatible,
        "SizeOfStackReserve": 0, "SizeOfStackCommit": 0, "SizeOfHeapReserve": 0,
        "SizeOfHeapCommit": 0, "LoaderFlags": 0, "NumberOfRvaAndSizes": r.pe_data_directory_count,
        "DataDirectory": bytes(PE_HEADER.width("DataDirectory")),
    }
    sections = [
        (b".setup", headers, compat - headers, compat - headers, r.pe_section_initialised_discardable_read),
        (b".compat", compat, pm_offset - compat, pm_offset - compat, r.pe_section_initialised_discardable_read),
        (b".text", pm_offset, data, data, r.pe_section_code_execute_read),
        (b".data", pm_offset + data, end - data, sym.get("zero_data_start", 0) - data,
         r.pe_section_initialised_read_write),
    ]
    return fields, sections


def check_pe(data, sym, ssym, pm_offset, check):
    """The PE32+ header, its section table and the .compat table against the
    links; the two handover entries 0x200 bytes apart."""
    fields, sections = expected_pe(sym, ssym, pm_offset)
    for name, value in fields.items():
        found = PE_HEADER.get(data, name)
        check(found == value, f"PE {name} {found:#x}, not {value:#x}" if isinstance(value, int)
              else f"PE {name} is not {len(value)} zero bytes")
    base = PE_HEADER.offset("sections")
    for i, (name, start, virtual_size, raw_size, characteristics) in enumerate(sections):
        at = base + i * PE_SECTION.size
        expected = {"Name": name.ljust(8, b"\0"), "VirtualSize": virtual_size, "VirtualAddress": start,
                    "SizeOfRawData": raw_size, "PointerToRawData": start, "PointerToRelocations": 0,
                    "PointerToLinenumbers": 0, "NumberOfRelocations": 0, "NumberOfLinenumbers": 0,
                    "Characteristics": characteristics}
        for field_name, value in expected.items():
            found = PE_SECTION.get(data, field_name, base=at)
            check(found == value, f"PE section {name.decode()} {field_name} {found!r}, not {value!r}")
        check(start % boot_records.pe_section_alignment == 0 and raw_size % boot_records.pe_file_alignment == 0,
              f"PE section {name.decode()} at {start:#x} ({raw_size:#x} bytes) not aligned")
    slot = ssym.get("setup_compat_slot", 0)
    compat = {"entry_kind": boot_records.compat_entry_kind_entry_point, "entry_length": COMPAT_ENTRY.size,
              "machine_type": boot_records.pe_machine_i386,
              "entry_address": pm_offset + sym.get("pe32_entry_compat", -pm_offset - 1)}
    for name, value in compat.items():
        found = COMPAT_ENTRY.get(data, name, base=slot)
        check(found == value, f".compat {name} {found:#x}, not {value:#x}")
    end = slot + COMPAT_ENTRY.size
    check(data[end:end + COMPAT_ENTRY.size] == bytes(COMPAT_ENTRY.size), ".compat table not ended by a zero record")
    # The stub's state in initialised data, as the image stores it: a
    # handover clears the zero-initialised data, which must not silence the
    # console or lose the firmware width; the far pointer into the 32-bit
    # trampoline holds its distance until mixed mode relocates it.
    pm = data[pm_offset:]
    for name, width, value in (("stub_log_level", 4, 5), ("firmware_is_64bit", 1, 1)):
        at = sym.get(name)
        check(at is not None and sym["initialised_data_start"] <= at < sym["zero_data_start"] and
              int.from_bytes(pm[at:at + width], "little") == value,
              f"{name} must be {value} in the initialised data")
    pointer, trampoline = sym.get("firmware32_call_pointer"), sym.get("firmware32_call_trampoline")
    check(pointer is not None and trampoline is not None and
          pm[pointer:pointer + 6] == ((trampoline - pointer) % (1 << 32)).to_bytes(4, "little") + bytes(2),
          "firmware32_call_pointer must hold the distance to firmware32_call_trampoline and selector 0")
    tables = sym.get("mixed_mode_page_tables")
    check(tables is not None and tables % boot_records.page_bytes == 0 and
          tables + 6 * boot_records.page_bytes == sym["zero_data_end"],
          "mixed_mode_page_tables must be the last six pages of the zero-initialised data")
    h32, h64 = sym.get("handover32_entry"), sym.get("handover64_entry")
    check(h32 is not None and h64 == h32 + HANDOVER64_DISTANCE,
          f"handover64_entry must lie {HANDOVER64_DISTANCE:#x} bytes after handover32_entry")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("image")
    p.add_argument("--elf")
    p.add_argument("--setup-elf", help="the setup program's link (default IMAGE.setup.elf)")
    p.add_argument("--env", help="the payload tool's constants, for the reserve check")
    p.add_argument("--nm", default="nm")
    p.add_argument("--readelf", default="readelf")
    p.add_argument("--objcopy", default="objcopy")
    p.add_argument("--objdump", default="objdump")
    a = p.parse_args()
    elf = a.elf or a.image + ".elf"
    data = open(a.image, "rb").read()
    problems = []

    def check(condition, message):
        if not condition:
            problems.append(f"{a.image}: {message}")

    def symbols(path):
        table = {}
        for line in subprocess.run([a.nm, path], check=True, capture_output=True, text=True).stdout.splitlines():
            parts = line.split()
            if len(parts) == 3:
                table[parts[2]] = int(parts[0], 16)
        return table

    sym = symbols(elf)
    setup_elf = a.setup_elf or a.image + ".setup.elf"
    ssym = symbols(setup_elf)

    def field(name):
        return HEADER.get(data, name)

    def check_field(name, expected, what):
        value = field(name)
        check(value == expected, f"{name} {value:#x}, not {what} {expected:#x}" if isinstance(value, int)
              else f"{name} {value.hex()}, not {what} {expected.hex()}")

    if len(data) < HEADER.start + HEADER.size:
        print(f"{a.image}: {len(data)} bytes, too short for a boot header")
        return 1
    pm_offset = (field("setup_sector_count") + 1) * SECTOR
    pm = data[pm_offset:]
    check_setup(data, ssym, setup_elf, a.objcopy, check, check_field)
    check_setup_entry(ssym, setup_elf, a.objdump, check)
    check(data[FILL_START:HEADER.start] == b"\xff" * (HEADER.start - FILL_START),
          f"the 0xff fill from {FILL_START:#x} to the header (offset "
          f"{boot_records.BLOCK.offset('sanitize_sentinel'):#x}, a copied block's sanitize_sentinel, "
          "must read 0xff)")
    for name, value in FIXED_FIELDS.items():
        check_field(name, value, "the image value")
    unchecked = set(HEADER.names()) - set(FIXED_FIELDS) - LINKED_FIELDS
    check(not unchecked, f"header fields without a check: {sorted(unchecked)}")
    build_id = field("build_id_offset") + SECTOR
    check(0 < build_id < pm_offset and data[build_id] != 0 and 0 in data[build_id:pm_offset],
          f"build_id_offset {field('build_id_offset'):#x}: no build string inside the setup area")
    check(field("image_paragraphs") * 16 == len(pm),
          f"image_paragraphs {field('image_paragraphs'):#x}, not the stored {len(pm):#x} bytes / 16")
    check_field("payload_start", sym.get("payload_start", -1), "the link's payload_start")
    check_field("payload_bytes", sym.get("payload_end", 0) - sym.get("payload_start", 0),
                "the link's payload length")
    check_field("info_block_offset", sym.get("image_info_block", -1), "the link's image_info_block")
    check_field("firmware_handover_offset", sym.get("handover32_entry", -1), "the link's handover32_entry")
    check_pe(data, sym, ssym, pm_offset, check)
    check(sym.get("entry32_prepare_long_mode") == 0, "32-bit entry at image offset 0")
    check(sym.get("entry64_relocate_image") == boot_records.entry64_image_offset,
          f"64-bit entry at image offset {boot_records.entry64_image_offset:#x}")
    check(len(pm) == sym.get("zero_data_start"), f"stored image {len(pm):#x} must end where the zero data start")

    gdt = sym.get("boot_gdt")
    check(gdt is not None and pm[gdt:gdt + len(BOOT_GDT)] == BOOT_GDT, "boot_gdt bytes")
    desc = sym.get("boot_gdt_descriptor")
    if desc is not None and gdt is not None:
        check(struct.unpack_from("<H", pm, desc)[0] == 0x2f and struct.unpack_from("<Q", pm, desc + 2)[0] == gdt - desc,
              "boot_gdt_descriptor: limit 0x2f, base the distance to boot_gdt")
    info = field("info_block_offset")
    expected_info = INFO.pack({"info_magic": boot_records.info_magic_value, "header_bytes": INFO.size,
                               "total_bytes": INFO.size,
                               "highest_extra_type": boot_records.highest_extra_type_value})
    check(pm[info:info + INFO.size] == expected_info, "info_block")

    relocs = subprocess.run([a.readelf, "-r", "-d", elf], check=True, capture_output=True, text=True).stdout
    check("There are no relocations in this file." in relocs and "Dynamic section" not in relocs,
          "run-time relocations or a dynamic section in the link")

    reserve = field("reserve_bytes")
    extent = sym.get("image_end", 0)
    check(reserve >= extent, f"reserve_bytes {reserve:#x} below the image extent {extent:#x}")
    if a.env:
        env = read_env(a.env)
        inputs = reserve_inputs(env, sym)
        check_field("reserve_bytes", reserve_bytes(**inputs), "the reserve formula's")
        # The conditions the formula stands for, as the loader meets them.
        copy = reserve - extent  # relative to output
        check(copy + inputs["payload_start"] + inputs["frame_bytes"]
              >= inputs["decompressed_bytes"] + inputs["decompression_margin"],
              f"reserve_bytes {reserve:#x} leaves no in-place decompression margin")
        check(inputs["kernel_region_bytes"] <= copy + inputs["payload_end"],
              f"reserve_bytes {reserve:#x}: the kernel region would reach the copy's code")

    for message in problems:
        print(message)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
