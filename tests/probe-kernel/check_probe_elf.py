#!/usr/bin/env python3
"""Checks that the probe kernel is linked as a kernel for the boot protocol:
ELF64 x86-64 executable, entry at physical 16 MiB (the start of its text,
linked at virtual 0xffffffff81000000), at least two PT_LOAD segments on
2 MiB boundaries with virtual = physical + 0xffffffff80000000, a PT_NOTE,
zero-initialised data beyond the stored bytes, and the relocation sections
kept, with 64-bit and 32-bit sign-extended absolute relocations that all lie
below the zero-initialised data. Object files given after the ELF are the
position-independent part: they may hold PC-relative relocations only.

usage: check_probe_elf.py KERNEL.elf [PIC.o ...]
       check_probe_elf.py --self-test KERNEL.elf
Prints every problem and exits 1 when there is any."""
import re
import struct
import sys

KERNEL_MAP = 0xffffffff80000000
LINK_PHYSICAL = 0x1000000
LINK_VIRTUAL = 0xffffffff81000000
ALIGN_2M = 0x200000
PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_NOTE = 1, 2, 3, 4
SHT_SYMTAB, SHT_RELA = 2, 4
SHF_ALLOC = 2
R_X86_64_64, R_X86_64_PC32, R_X86_64_32, R_X86_64_PLT32, R_X86_64_32S = 1, 2, 10, 4, 11
PC_RELATIVE = {R_X86_64_PC32, R_X86_64_PLT32}


class Elf:
    def __init__(self, data, name):
        self.data, self.name = data, name
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            raise ValueError(f"{name}: not a little-endian ELF64 file")
        (self.e_type, self.e_machine, _, self.e_entry, self.e_phoff, self.e_shoff, _, _,
         self.e_phentsize, self.e_phnum, self.e_shentsize, self.e_shnum,
         self.e_shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
        self.phdrs = [dict(zip(("type", "flags", "offset", "vaddr", "paddr", "filesz", "memsz", "align"),
                               struct.unpack_from("<IIQQQQQQ", data, self.e_phoff + i * self.e_phentsize)))
                      for i in range(self.e_phnum)]
        self.shdrs = [dict(zip(("name", "type", "flags", "addr", "offset", "size", "link", "info",
                                "addralign", "entsize"),
                               struct.unpack_from("<IIQQQQIIQQ", data, self.e_shoff + i * self.e_shentsize)))
                      for i in range(self.e_shnum)]
        strtab = self.shdrs[self.e_shstrndx] if self.e_shnum else None
        for s in self.shdrs:
            s["label"] = self.string(strtab, s["name"]) if strtab else ""

    def string(self, table, offset):
        start = table["offset"] + offset
        return self.data[start:self.data.index(b"\0", start)].decode()

    def symbols(self):
        out = {}
        for s in self.shdrs:
            if s["type"] != SHT_SYMTAB:
                continue
            names = self.shdrs[s["link"]]
            for i in range(s["size"] // 24):
                st_name, _, _, _, value, _ = struct.unpack_from("<IBBHQQ", self.data, s["offset"] + i * 24)
                out[self.string(names, st_name)] = value
        return out

    def relocations(self):
        """(section the relocations apply to, r_offset, type) of every SHT_RELA section."""
        for s in self.shdrs:
            if s["type"] != SHT_RELA:
                continue
            target = self.shdrs[s["info"]] if s["info"] < len(self.shdrs) else None
            for i in range(s["size"] // 24):
                r_offset, r_info, _ = struct.unpack_from("<QQq", self.data, s["offset"] + i * 24)
                yield target, r_offset, r_info & 0xffffffff


def check_kernel(elf):
    problems = []
    say = lambda text: problems.append(f"{elf.name}: {text}")
    if elf.e_type != 2 or elf.e_machine != 62:
        say(f"not an x86-64 executable (type {elf.e_type}, machine {elf.e_machine})")
    symbols = elf.symbols()
    if elf.e_entry != LINK_PHYSICAL:
        say(f"entry address 0x{elf.e_entry:x} is not the physical start of the text 0x{LINK_PHYSICAL:x}")
    for name in ("probe_entry", "probe_text_start"):
        if symbols.get(name) != LINK_VIRTUAL:
            say(f"{name} is not linked at 0x{LINK_VIRTUAL:x}")

    loads = [p for p in elf.phdrs if p["type"] == PT_LOAD]
    if len(loads) < 2:
        say(f"{len(loads)} PT_LOAD segments, at least 2 expected")
    for i, p in enumerate(loads, 1):
        where = f"LOAD segment {i} at 0x{p['paddr']:x}"
        if p["align"] % ALIGN_2M or p["paddr"] % ALIGN_2M or (p["offset"] - p["vaddr"]) % ALIGN_2M:
            say(f"{where} is not 2 MiB-aligned (align 0x{p['align']:x}, offset 0x{p['offset']:x})")
        if p["vaddr"] - p["paddr"] != KERNEL_MAP:
            say(f"{where}: virtual 0x{p['vaddr']:x} is not physical + 0x{KERNEL_MAP:x}")
    if loads and loads[0]["paddr"] != LINK_PHYSICAL:
        say(f"first LOAD segment at 0x{loads[0]['paddr']:x}, not 0x{LINK_PHYSICAL:x}")
    if not any(p["memsz"] > p["filesz"] for p in loads):
        say("no LOAD segment has zero-initialised data beyond its stored bytes")
    if not any(p["type"] == PT_NOTE for p in elf.phdrs):
        say("no PT_NOTE segment")
    if any(p["type"] in (PT_DYNAMIC, PT_INTERP) for p in elf.phdrs):
        say("dynamic linking segments present")

    bss_start = symbols.get("probe_bss_start", 0)
    kinds = set()
    for target, offset, kind in elf.relocations():
        if target is None or not target["flags"] & SHF_ALLOC:
            continue
        kinds.add(kind)
        if kind in (R_X86_64_64, R_X86_64_32S, R_X86_64_32) and not LINK_VIRTUAL <= offset < bss_start:
            say(f"absolute relocation at 0x{offset:x} lies outside the text and initialised data")
    if not kinds:
        say("no relocation sections kept (link with --emit-relocs)")
    for kind, label in ((R_X86_64_64, "64-bit"), (R_X86_64_32S, "32-bit sign-extended")):
        if kinds and kind not in kinds:
            say(f"no {label} absolute relocations")
    return problems


def check_position_independent(obj):
    problems = []
    for target, offset, kind in obj.relocations():
        if target is None or not target["flags"] & SHF_ALLOC or target["label"].startswith(".eh_frame"):
            continue
        if kind not in PC_RELATIVE:
            problems.append(f"{obj.name}: relocation type {kind} at {target['label']}+0x{offset:x} "
                            "is not PC-relative")
    return problems


def self_test(path):
    """Each damaged copy of a good kernel must be refused."""
    good = open(path, "rb").read()
    base = Elf(good, path)
    if check_kernel(base):
        print(f"{path}: self-test needs a kernel that passes")
        return 1

    phdr_offsets = {"type": (0, "<I"), "paddr": (24, "<Q"), "memsz": (40, "<Q"), "align": (48, "<Q")}
    loads = [i for i, p in enumerate(base.phdrs) if p["type"] == PT_LOAD]

    def second_load(field, value_of):
        def damage(data):
            i = loads[1]
            offset, form = phdr_offsets[field]
            struct.pack_into(form, data, base.e_phoff + i * base.e_phentsize + offset, value_of(base.phdrs[i]))
        return damage

    def every_load_memsz_is_filesz(data):
        for i, p in enumerate(base.phdrs):
            if p["type"] == PT_LOAD:
                struct.pack_into("<Q", data, base.e_phoff + i * base.e_phentsize + phdr_offsets["memsz"][0],
                                 p["filesz"])

    def no_note(data):
        for i, p in enumerate(base.phdrs):
            if p["type"] == PT_NOTE:
                struct.pack_into("<I", data, base.e_phoff + i * base.e_phentsize, 0)

    def virtual_entry(data):
        struct.pack_into("<Q", data, 24, LINK_VIRTUAL)

    def relocations_dropped(data):
        for i, s in enumerate(base.shdrs):
            if s["type"] == SHT_RELA:
                struct.pack_into("<I", data, base.e_shoff + i * base.e_shentsize + 4, 1)

    # Each damage, and the problem it must be reported as.
    cases = {
        "second LOAD aligned to 4 KiB": (second_load("align", lambda p: 0x1000),
                                         "LOAD segment 2 at 0x[0-9a-f]+ is not 2 MiB-aligned \\(align 0x1000,"),
        "second LOAD moved by 4 KiB": (second_load("paddr", lambda p: p["paddr"] + 0x1000),
                                       "LOAD segment 2 at 0x[0-9a-f]+ is not 2 MiB-aligned"),
        "one LOAD only": (second_load("type", lambda p: 0), "1 PT_LOAD segments, at least 2 expected"),
        "no zero-initialised data": (every_load_memsz_is_filesz,
                                     "no LOAD segment has zero-initialised data beyond its stored bytes"),
        "no PT_NOTE": (no_note, "no PT_NOTE segment"),
        "virtual entry address": (virtual_entry, "entry address 0x%x is not the physical start" % LINK_VIRTUAL),
        "relocation sections dropped": (relocations_dropped, "no relocation sections kept"),
    }
    failed = 0
    for label, (damage, expected) in cases.items():
        data = bytearray(good)
        damage(data)
        problems = check_kernel(Elf(bytes(data), path))
        if not any(re.search(expected, p) for p in problems):
            print(f"self-test: damage not reported as expected: {label} (wanted {expected!r}, got {problems})")
            failed += 1
    return 1 if failed else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    if len(argv) < 2 or argv[1].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    problems = check_kernel(Elf(open(argv[1], "rb").read(), argv[1]))
    for obj in argv[2:]:
        problems += check_position_independent(Elf(open(obj, "rb").read(), obj))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
