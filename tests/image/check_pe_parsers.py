#!/usr/bin/env python3
"""Independent PE parsers read the boot image as the links made it: binutils'
objdump (pei-x86-64), sbsigntool's sbverify and python3-pefile (Debian's
/usr/bin/python3) must agree on the entry point, the image size and the four
sections, and report no problem.

usage: check_pe_parsers.py TOOLS_DIR IMAGE [--nm CMD]"""
import argparse
import re
import subprocess
import sys

SECTOR = 512
PEFILE = r'''
import json, sys, pefile
pe = pefile.PE(sys.argv[1])
print(json.dumps({
    "machine": pe.FILE_HEADER.Machine,
    "entry": pe.OPTIONAL_HEADER.AddressOfEntryPoint,
    "size_of_image": pe.OPTIONAL_HEADER.SizeOfImage,
    "base_of_code": pe.OPTIONAL_HEADER.BaseOfCode,
    "subsystem": pe.OPTIONAL_HEADER.Subsystem,
    "sections": [[s.Name.rstrip(b"\0").decode(), s.VirtualAddress, s.Misc_VirtualSize,
                  s.PointerToRawData, s.SizeOfRawData] for s in pe.sections],
    "warnings": pe.get_warnings(),
}))
'''


def main():
    p = argparse.ArgumentParser()
    p.add_argument("tools_dir")
    p.add_argument("image")
    p.add_argument("--nm", default="nm")
    a = p.parse_args()
    sys.path.insert(0, a.tools_dir)
    import boot_records
    from boot_records import COMPAT_ENTRY, HEADER
    HEADERS = boot_records.pe_headers_bytes
    data = open(a.image, "rb").read()
    sym, ssym = {}, {}
    for path, table in ((a.image + ".elf", sym), (a.image + ".setup.elf", ssym)):
        for line in subprocess.run([a.nm, path], check=True, capture_output=True, text=True).stdout.splitlines():
            parts = line.split()
            if len(parts) == 3:
                table[parts[2]] = int(parts[0], 16)
    base = (HEADER.get(data, "setup_sector_count") + 1) * SECTOR
    compat = ssym["setup_compat_slot"]
    data_start = sym["initialised_data_start"]
    entry = base + sym["efi_pe_entry"]
    size_of_image = base + sym["image_end"]
    # name, RVA (= file offset), virtual size, stored bytes
    sections = [
        (".setup", HEADERS, compat - HEADERS, compat - HEADERS),
        (".compat", compat, base - compat, base - compat),
        (".text", base, data_start, data_start),
        (".data", base + data_start, sym["image_end"] - data_start, sym["zero_data_start"] - data_start),
    ]
    problems = []

    def check(condition, message):
        if not condition:
            problems.append(message)

    # objdump -x
    out = subprocess.run(["objdump", "-x", a.image], capture_output=True, text=True)
    text = out.stdout
    check(out.returncode == 0 and "file format pei-x86-64" in text, f"objdump: not pei-x86-64:\n{out.stderr}")
    m = re.search(r"start address (0x[0-9a-f]+)", text)
    check(m and int(m.group(1), 16) == entry, f"objdump: start address {m and m.group(1)}, not {entry:#x}")
    m = re.search(r"SizeOfImage\s+([0-9a-f]+)", text)
    check(m and int(m.group(1), 16) == size_of_image, f"objdump: SizeOfImage {m and m.group(1)}, not {size_of_image:#x}")
    for name, rva, _, stored in sections:
        m = re.search(r"^\s*\d+\s+%s\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)" % re.escape(name),
                      text, re.M)
        check(m and (int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16)) == (stored, rva, rva),
              f"objdump: section {name} {m and m.groups()}, not size {stored:#x} at {rva:#x}")

    # sbverify --list: a PE it can parse, unsigned
    out = subprocess.run(["sbverify", "--list", a.image], capture_output=True, text=True)
    check(out.returncode == 0 and "No signature table present" in out.stdout + out.stderr,
          f"sbverify --list: exit {out.returncode}: {out.stdout}{out.stderr}")

    # pefile
    out = subprocess.run(["/usr/bin/python3", "-c", PEFILE, a.image], capture_output=True, text=True)
    if out.returncode != 0:
        problems.append(f"pefile: {out.stderr}")
    else:
        import json
        pe = json.loads(out.stdout)
        check(pe["machine"] == 0x8664, f"pefile: machine {pe['machine']:#x}")
        check(pe["entry"] == entry, f"pefile: entry {pe['entry']:#x}, not {entry:#x}")
        check(pe["size_of_image"] == size_of_image, f"pefile: SizeOfImage {pe['size_of_image']:#x}")
        check(pe["base_of_code"] == base, f"pefile: BaseOfCode {pe['base_of_code']:#x}, not {base:#x}")
        check(pe["subsystem"] == 10, f"pefile: subsystem {pe['subsystem']}")
        check([s[:3] + s[4:] for s in pe["sections"]] == [list(s) for s in sections] and
              all(s[1] == s[3] for s in pe["sections"]),
              f"pefile: sections {pe['sections']}, not {sections}")
        check(not pe["warnings"], f"pefile: warnings {pe['warnings']}")

    # The .compat record and the handover entries, read by hand.
    record = [COMPAT_ENTRY.get(data, f, base=compat)
              for f in ("entry_kind", "entry_length", "machine_type", "entry_address")]
    check(record == [1, 8, 0x14c, base + sym["pe32_entry_compat"]], f".compat record {record}")
    handover = HEADER.get(data, "firmware_handover_offset")
    check(handover == sym["handover32_entry"] and sym["handover64_entry"] == handover + 0x200,
          f"firmware_handover_offset {handover:#x}")
    check(HEADER.get(data, "header_magic") == boot_records.header_magic_hdrs and
          data[boot_records.BLOCK.offset("sanitize_sentinel")] == 0xff, "boot header magic or byte 0x1ef")

    for message in problems:
        print(f"{a.image}: {message}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
