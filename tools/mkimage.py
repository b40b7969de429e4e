#!/usr/bin/env python3
"""mkimage: wraps a kernel ELF into a boot image.

usage: mkimage KERNEL.elf -o IMAGE [--keep-dir DIR]

Runs the payload tool on the kernel, links the protected-mode image with the
payload, and writes the file: first sector, boot header with every image value
taken from this link, the setup area, then the protected-mode image. The
linked image is kept as IMAGE.elf for the image checker and debuggers, the
setup's link as IMAGE.setup.elf (--help lists every file it writes).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# boot_records (and the generated layout it reads) lie beside this program.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_records  # noqa: E402
from boot_records import HEADER  # noqa: E402
from boot_records import COMPAT_ENTRY, PE_HEADER, PE_SECTION  # noqa: E402
from image_reserve import reserve_bytes, reserve_inputs  # noqa: E402

# Filled in by the build (see tools/CMakeLists.txt).
CONFIG = {
    "mkpayload": "@MKPAYLOAD@",
    "loader_archive": "@LOADER_ARCHIVE@",
    "linker_script": "@LINKER_SCRIPT@",
    "cxx": "@CXX@",
    "nm": "@NM@",
    "objcopy": "@OBJCOPY@",
    "setup_elf": "@SETUP_ELF@",
    "version": "@VERSION@",
}

# The file's layout; the header's own layout comes from the C++ records.
SECTOR = 512
SETUP_SECTORS = boot_records.setup_sectors_minimum  # at least file offsets 0x200 to 0x4fff
FILL_START = PE_HEADER.size          # 0xff fill up to the header, so 0x1ef reads 0xff
SETUP_ENTRY = HEADER.start + HEADER.size  # right after the header
LOAD_ALIGNMENT = boot_records.kernel_segment_alignment  # the kernel's alignment, 2 MiB
HEAP_END_ROOM = boot_records.setup_default_heap_end_room  # default heap_end_offset above the image end
SETUP_SYMBOLS = ("setup_start", "setup_end_signature", "setup_image_end", "setup_compat_slot",
                 "setup_build_id_slot", "setup_build_id_slot_end")


# The roots of the image link: the entries (and all they reach; the EFI
# stub's are called only from outside) and the
# image-information record the boot header points at. They pull their
# members out of the loader's archive; --gc-sections leaves out whatever
# they do not reach.
LINK_ROOTS = ["-Wl,--undefined=" + name
              for name in ("entry32_prepare_long_mode", "entry64_relocate_image", "image_info_block",
                           "efi_pe_entry", "pe32_entry_compat", "handover32_entry", "handover64_entry")]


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


def setup_program(work):
    """The linked setup program: its bytes from setup_start to the end
    signature (written at the same file offsets) and its symbols."""
    elf = CONFIG["setup_elf"]
    ssym = symbols(elf)
    for name in SETUP_SYMBOLS:
        if name not in ssym:
            fail(f"{elf}: the link has no symbol {name}")
    if ssym["setup_start"] != SETUP_ENTRY:
        fail(f"{elf}: setup_start at {ssym['setup_start']:#x}, not {SETUP_ENTRY:#x}")
    path = os.path.join(work, "setup.bin")
    run([CONFIG["objcopy"], "-O", "binary", elf, path], "objcopy of the setup")
    code = open(path, "rb").read()
    if SETUP_ENTRY + len(code) != ssym["setup_end_signature"] + 4:
        fail(f"{elf}: the stored setup ends at {SETUP_ENTRY + len(code):#x}, "
             f"not after the end signature at {ssym['setup_end_signature']:#x}")
    return code, ssym


def setup_sector_count(setup_end):
    """0x27 while the setup fits the first 0x5000 bytes, else its sectors
    after the boot sector, rounded so that the protected-mode image (the PE
    section ".text") starts on a page."""
    per_page = boot_records.pe_section_alignment // SECTOR
    sectors = -(-setup_end // boot_records.pe_section_alignment) * per_page
    return max(SETUP_SECTORS, sectors - 1)


def pe_header(sym, ssym, pm_offset):
    """The PE32+ header and section table (include/pe_image.h), every value
    from the two links: RVA = file offset, as ImageBase is 0 and each
    section's raw data starts at its RVA."""
    r = boot_records
    compat = ssym["setup_compat_slot"]
    data = sym["initialised_data_start"]
    for name, value in (("setup_compat_slot", compat), ("initialised_data_start", data),
                        ("image_end", sym["image_end"])):
        if value % r.pe_section_alignment:
            fail(f"{name} at {value:#x} is not on a {r.pe_section_alignment:#x}-byte page")

    def section(name, start, virtual_size, raw_size, characteristics):
        return PE_SECTION.pack({
            "Name": name.ljust(8, b"\0"), "VirtualSize": virtual_size, "VirtualAddress": start,
            "SizeOfRawData": raw_size, "PointerToRawData": start, "PointerToRelocations": 0,
            "PointerToLinenumbers": 0, "NumberOfRelocations": 0, "NumberOfLinenumbers": 0,
            "Characteristics": characteristics})

    headers = r.pe_headers_bytes
    sections = b"".join([
        section(b".setup", headers, compat - headers, compat - headers,
                r.pe_section_initialised_discardable_read),
        section(b".compat", compat, pm_offset - compat, pm_offset - compat,
                r.pe_section_initialised_discardable_read),
        section(b".text", pm_offset, data, data, r.pe_section_code_execute_read),
        section(b".data", pm_offset + data, sym["image_end"] - data, sym["zero_data_start"] - data,
                r.pe_section_initialised_read_write),
    ])
    return PE_HEADER.pack({
        "dos_signature": r.pe_dos_signature,
        "dos_rest": bytes(PE_HEADER.width("dos_rest")),
        "fixed_value": r.pe_fixed_value,
        "e_lfanew": PE_HEADER.offset("pe_signature"),
        "pe_signature": r.pe_signature_value,
        "Machine": r.pe_machine_x86_64,
        "NumberOfSections": r.pe_section_count,
        "TimeDateStamp": 0,
        "PointerToSymbolTable": 0,
        "NumberOfSymbols": 1,
        "SizeOfOptionalHeader": PE_HEADER.offset("sections") - PE_HEADER.offset("Magic"),
        "Characteristics": r.pe_image_characteristics,
        "Magic": r.pe_magic_pe32_plus,
        "MajorLinkerVersion": 2,
        "MinorLinkerVersion": 20,
        "SizeOfCode": data,
        "SizeOfInitializedData": sym["image_end"] - data,
        "SizeOfUninitializedData": 0,
        "AddressOfEntryPoint": pm_offset + sym["efi_pe_entry"],
        "BaseOfCode": pm_offset,
        "ImageBase": 0,
        "SectionAlignment": r.pe_section_alignment,
        "FileAlignment": r.pe_file_alignment,
        "MajorOperatingSystemVersion": 0,
        "MinorOperatingSystemVersion": 0,
        "MajorImageVersion": 3,
        "MinorImageVersion": 0,
        "MajorSubsystemVersion": 0,
        "MinorSubsystemVersion": 0,
        "Win32VersionValue": 0,
        "SizeOfImage": pm_offset + sym["image_end"],
        "SizeOfHeaders": headers,
        "CheckSum": 0,
        "Subsystem": r.pe_subsystem_efi_application,
        "DllCharacteristics": r.pe_dll_nx_compatible,
        "SizeOfStackReserve": 0,
        "SizeOfStackCommit": 0,
        "SizeOfHeapReserve": 0,
        "SizeOfHeapCommit": 0,
        "LoaderFlags": 0,
        "NumberOfRvaAndSizes": r.pe_data_directory_count,
        "DataDirectory": bytes(PE_HEADER.width("DataDirectory")),
        "sections": sections,
    })


def compat_table(sym, pm_offset):
    """The .compat table: one record naming the 32-bit compatibility entry,
    then a zero record that ends the table."""
    entry = COMPAT_ENTRY.pack({
        "entry_kind": boot_records.compat_entry_kind_entry_point,
        "entry_length": COMPAT_ENTRY.size,
        "machine_type": boot_records.pe_machine_i386,
        "entry_address": pm_offset + sym["pe32_entry_compat"],
    })
    return entry + bytes(COMPAT_ENTRY.size)


def boot_header(pm_bytes, sym, reserve, ssym, setup_sectors):
    """The boot header's bytes (its fields and offsets: include/boot_parameter_block.h)."""
    return HEADER.pack({
        "setup_sector_count": setup_sectors,
        "root_read_only": boot_records.header_root_read_only,
        "image_paragraphs": pm_bytes // 16,
        "legacy_ram_word": 0,
        "video_mode_request": boot_records.video_mode_request_normal,
        "root_device_word": 0,
        "sector_signature": boot_records.boot_sector_signature,
        # A short jump from the end of the jump to the setup's entry.
        "entry_jump": bytes([0xeb, SETUP_ENTRY - HEADER.end("entry_jump")]),
        "header_magic": boot_records.header_magic_hdrs,
        "boot_protocol_version": boot_records.boot_protocol_version_value,
        "realmode_hook": 0,
        "legacy_load_segment": 0x1000,
        "build_id_offset": ssym["setup_build_id_slot"] - SECTOR,
        "loader_kind": 0,
        "load_flag_bits": boot_records.load_flag_loaded_high,
        "setup_move_bytes": 0x8000,
        "protected_entry": 0x100000,
        "initrd_address": 0,
        "initrd_length": 0,
        "legacy_bootsect_hook": 0,
        "heap_end_offset": ssym["setup_image_end"] + HEAP_END_ROOM,
        "loader_version_ext": 0,
        "loader_kind_ext": 0,
        "cmdline_address": 0,
        "initrd_limit": boot_records.header_initrd_limit,
        "load_alignment": LOAD_ALIGNMENT,
        "relocatable_flag": 1,
        "min_alignment_shift": LOAD_ALIGNMENT.bit_length() - 1,
        "extended_flag_bits": boot_records.extended_flag_capabilities,
        "cmdline_max": boot_records.command_line_max,
        "platform_subtype": 0,
        "platform_subtype_data": 0,
        "payload_start": sym["payload_start"],
        "payload_bytes": sym["payload_end"] - sym["payload_start"],
        "extra_data_head": 0,
        "preferred_load_address": boot_records.kernel_link_physical,
        "reserve_bytes": reserve,
        "firmware_handover_offset": sym["handover32_entry"],
        "info_block_offset": sym["image_info_block"],
    })


HELP_EPILOG = """\
written beside IMAGE:
  IMAGE.elf           the linked protected-mode image with its symbols, for
                      check_image.py and debuggers
  IMAGE.setup.elf     a copy of the 16-bit setup program's link, for
                      check_image.py

written into DIR with --keep-dir (else into a temporary folder, then removed):
  payload.bin         the compressed kernel (the payload tool's output)
  payload.env         its link constants, decompression margin and layout
  payload.S           the assembly placing the payload in the image
  payload.o           that assembly, assembled
  protected_mode.bin  the stored bytes of the protected-mode image
  setup.bin           the stored bytes of the setup program
"""


def main():
    parser = argparse.ArgumentParser(
        prog="mkimage", description="Wraps a kernel ELF into a boot image: first sector, boot header,\n"
        "setup area and protected-mode image; the file is also a PE32+ EFI application.",
        epilog=HELP_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kernel", metavar="KERNEL.elf",
                        help="the kernel: an ELF64 x86-64 executable linked at 16 MiB "
                        "(0xffffffff81000000) with its relocations kept (--emit-relocs)")
    parser.add_argument("-o", "--output", required=True, metavar="IMAGE",
                        help="the boot image to write")
    parser.add_argument("--keep-dir", metavar="DIR",
                        help="keep the intermediate files in DIR (made if missing)")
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
             "-Wl,-T," + CONFIG["linker_script"], payload_obj, CONFIG["loader_archive"],
             *LINK_ROOTS, "-Wl,--gc-sections", "-o", elf], "linking the protected-mode image")
        sym = symbols(elf)
        for name in ("entry32_prepare_long_mode", "entry64_relocate_image", "payload_start",
                     "payload_end", "zero_data_start", "image_end", "image_info_block",
                     "initialised_data_start", "efi_pe_entry", "pe32_entry_compat",
                     "handover32_entry", "handover64_entry"):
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

        reserve = reserve_bytes(**reserve_inputs(env, sym))
        if reserve >= 1 << 32:
            fail(f"{args.kernel}: the image needs {reserve:#x} bytes reserved, more than 4 GiB")

        setup_code, ssym = setup_program(work)
        setup_end = SETUP_ENTRY + len(setup_code)
        setup_sectors = setup_sector_count(setup_end)
        image = bytearray(SECTOR * (setup_sectors + 1))
        pm_offset = SECTOR * (setup_sectors + 1)
        image[0:PE_HEADER.size] = pe_header(sym, ssym, pm_offset)
        image[FILL_START:HEADER.start] = b"\xff" * (HEADER.start - FILL_START)
        image[HEADER.start:HEADER.start + HEADER.size] = boot_header(len(pm), sym, reserve, ssym,
                                                                      setup_sectors)
        image[SETUP_ENTRY:setup_end] = setup_code
        compat = compat_table(sym, pm_offset)
        slot = ssym["setup_compat_slot"]
        if any(image[slot:slot + len(compat)]):
            fail(f"{CONFIG['setup_elf']}: the .compat slot at {slot:#x} is not {len(compat)} zero bytes")
        image[slot:slot + len(compat)] = compat
        build_id = f"boot image {CONFIG['version']} ({os.path.basename(args.kernel)})".encode() + b"\0"
        slot, slot_end = ssym["setup_build_id_slot"], ssym["setup_build_id_slot_end"]
        if len(build_id) > slot_end - slot:
            fail(f"{args.kernel}: the build string of {len(build_id)} bytes does not fit the "
                 f"setup's {slot_end - slot}-byte slot")
        image[slot:slot + len(build_id)] = build_id
        image += pm
        # The setup's link beside the image, for the image checker.
        shutil.copyfile(CONFIG["setup_elf"], args.output + ".setup.elf")
        with open(args.output, "wb") as out:
            out.write(image)
    finally:
        if not args.keep_dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
