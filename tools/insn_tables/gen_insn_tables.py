#!/usr/bin/env python3
"""Generates the instruction decoder's attribute tables from opcode_map.txt.

gen_insn_tables.py OPCODE_MAP OUT_HEADER OUT_SOURCE

The header holds the table slots (which row of the generated arrays serves
which escape, VEX map, XOP map or opcode group), the source the rows. The
decoder's init_insn_attr_table_ptrs turns slots into pointers at run time, so
no initialised data holds an address.

Description syntax (see opcode_map.txt for the rows):
  map NAME                   one, 0f, 0f38, 0f3a, m4, m5, m6, m7, x8, x9, x10
  OPCODES [PREFIXES:] TOKENS one or more opcodes (hex, ranges a-b, lists a,b)
  group N [PREFIX]           the member table of group N (np, 66, f3, f2)
  /R[,/R] TOKENS             members by ModRM.reg (ranges /a-/b)
PREFIXES is a comma list of np, 66, f3, f2 (np when absent). Several lines
for one entry OR their bits. In the escape maps an entry not described for
66, F3 or F2 is the no-prefix entry without its VEX bits (the prefix changes
nothing), or nothing when that entry is valid only with VEX or EVEX.
"""
import sys

MODRM = 1 << 15
FORCE64 = 1 << 16
SECOND_IMM8 = 1 << 17
MEMORY_OFFSET = 1 << 18
HAS_VARIANTS = 1 << 19
VEX_VALID = 1 << 20
VEX_REQUIRED = 1 << 21
EVEX_REQUIRED = 1 << 22
NOT_AFTER_REX2 = 1 << 23
EVEX_SCALABLE = 1 << 25
INVALID_64 = 1 << 26
VEX_BITS = VEX_VALID | VEX_REQUIRED | EVEX_REQUIRED

PREFIX_KINDS = {
    "opsize": 1, "repe": 2, "repne": 3, "lock": 4, "cs": 5, "ds": 6, "es": 7,
    "fs": 8, "gs": 9, "ss": 10, "addrsize": 11, "rex": 12, "vex2": 13,
    "vex3": 14, "evex": 15, "rex2": 16, "xop": 17,
}
IMMEDIATES = {"ib": 1, "iw": 2, "id": 3, "iq": 4, "ap": 5, "iz": 6, "iv": 7}
FLAGS = {
    "m": MODRM, "d64": FORCE64, "ib2": SECOND_IMM8, "mo": MEMORY_OFFSET,
    "v": VEX_VALID, "vo": VEX_REQUIRED, "eo": EVEX_REQUIRED,
    "es": EVEX_SCALABLE, "i64": INVALID_64, "x": 0,
}
VARIANTS = {"np": 0, "66": 1, "f3": 2, "f2": 3}

# Maps and the prefix (pp) tables each has. Maps 0f, 0f38 and 0f3a are the
# escape tables 1-3 and VEX maps 1-3 at once.
MAPS = {
    "one": None,
    "0f": ("escape", 1), "0f38": ("escape", 2), "0f3a": ("escape", 3),
    "m4": ("vex", 4), "m5": ("vex", 5), "m6": ("vex", 6), "m7": ("vex", 7),
    "x8": ("xop", 8), "x9": ("xop", 9), "x10": ("xop", 10),
}
MAP_VARIANTS = {"m7": (0, 2, 3), "x8": (0,), "x9": (0,), "x10": (0,)}

# Groups with a member table, and the variant tables each has.
GROUP_VARIANTS = {g: (0,) for g in list(range(4, 12)) + list(range(13, 19)) + [21] + list(range(24, 32))}
GROUP_VARIANTS.update({10: (0, 3), 11: (0, 2), 15: (0, 2), 16: (0, 1), 17: (0, 1), 18: (0, 1),
                       25: (0, 1), 26: (0, 1), 21: (0, 1, 2, 3), 24: (0, 1, 2)})


def fail(path, lineno, text):
    sys.exit(f"{path}:{lineno}: {text}")


def parse_numbers(text, path, lineno, limit, prefix=""):
    out = []
    for item in text.split(","):
        item = item.strip()
        if prefix:
            item = item.replace(prefix, "")
        lo, _, hi = item.partition("-")
        base = 16 if not prefix else 10
        try:
            a = int(lo, base)
            b = int(hi, base) if hi else a
        except ValueError:
            fail(path, lineno, f"bad number list {text!r}")
        if not (0 <= a <= b < limit):
            fail(path, lineno, f"{text!r} out of range")
        out.extend(range(a, b + 1))
    return out


def parse_tokens(tokens, path, lineno):
    bits = 0
    for t in tokens:
        if t in FLAGS:
            bits |= FLAGS[t]
        elif t in IMMEDIATES:
            if bits & (7 << 12):
                fail(path, lineno, "two immediate kinds")
            bits |= IMMEDIATES[t] << 12
        elif t.startswith("g") and t[1:].isdigit():
            bits |= int(t[1:]) << 7
        elif t in ("esc1", "esc2", "esc3"):
            bits |= int(t[3]) << 5
        elif t.startswith("pk:") and t[3:] in PREFIX_KINDS:
            bits |= PREFIX_KINDS[t[3:]]
        else:
            fail(path, lineno, f"unknown token {t!r}")
    return bits


def read_description(path):
    maps = {name: {} for name in MAPS}      # name -> {(variant, opcode): bits}
    groups = {}                              # (group, variant) -> {reg: bits}
    current_map = None
    current_group = None
    with open(path) as f:
        for lineno, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if words[0] == "map":
                if len(words) != 2 or words[1] not in MAPS:
                    fail(path, lineno, "map NAME")
                current_map, current_group = words[1], None
                continue
            if words[0] == "group":
                g = int(words[1])
                v = VARIANTS[words[2]] if len(words) > 2 else 0
                if g not in GROUP_VARIANTS or v not in GROUP_VARIANTS[g]:
                    fail(path, lineno, f"group {g} has no table for variant {v}")
                current_group, current_map = (g, v), None
                groups.setdefault(current_group, {})
                continue
            if words[0].startswith("/"):
                if current_group is None:
                    fail(path, lineno, "member outside a group")
                regs = parse_numbers(words[0], path, lineno, 8, prefix="/")
                bits = parse_tokens(words[1:], path, lineno)
                for r in regs:
                    groups[current_group][r] = groups[current_group].get(r, 0) | bits
                continue
            if current_map is None:
                fail(path, lineno, "opcode outside a map")
            opcodes = parse_numbers(words[0], path, lineno, 256)
            rest = words[1:]
            variants = [0]
            if rest and rest[0].endswith(":"):
                names = rest[0][:-1].split(",")
                if any(n not in VARIANTS for n in names):
                    fail(path, lineno, f"bad prefix list {rest[0]!r}")
                variants = [VARIANTS[n] for n in names]
                rest = rest[1:]
            if current_map == "one" and variants != [0]:
                fail(path, lineno, "the one-byte map has no prefix tables")
            bits = parse_tokens(rest, path, lineno)
            for v in variants:
                if v not in MAP_VARIANTS.get(current_map, (0, 1, 2, 3)):
                    fail(path, lineno, f"map {current_map} has no table for variant {v}")
                for op in opcodes:
                    key = (v, op)
                    maps[current_map][key] = maps[current_map].get(key, 0) | bits
    return maps, groups


def build_map(name, entries):
    """Returns {variant: [256 attributes]} for one map."""
    variants = MAP_VARIANTS.get(name, (0, 1, 2, 3))
    rows = {v: [entries.get((v, op), 0) for op in range(256)] for v in variants}
    if MAPS[name] and MAPS[name][0] == "escape":
        for op in range(256):
            base = rows[0][op]
            for v in (1, 2, 3):
                if (v, op) not in entries:
                    rows[v][op] = 0 if base & (VEX_REQUIRED | EVEX_REQUIRED) else base & ~VEX_BITS
            if any(rows[v][op] != base for v in (1, 2, 3)):
                rows[0][op] |= HAS_VARIANTS
    # A REX2 prefix may not precede rows 7, A and E of the one-byte map and
    # rows 3 and 8 of the 0F map (escapes aside).
    rex2_rows = {"one": (0x7, 0xA, 0xE), "0f": (0x3, 0x8)}.get(name, ())
    for v in rows:
        for op in range(256):
            if op >> 4 in rex2_rows and not rows[v][op] & (3 << 5):
                rows[v][op] |= NOT_AFTER_REX2
    return rows


def build_groups(groups):
    tables = {}
    for g, variants in GROUP_VARIANTS.items():
        for v in variants:
            members = groups.get((g, v), {})
            tables[(g, v)] = [members.get(r, 0) for r in range(8)]
        for r in range(8):
            if any(tables[(g, v)][r] != tables[(g, 0)][r] for v in variants[1:]):
                tables[(g, 0)][r] |= HAS_VARIANTS
    return tables


def emit_rows(rows, width):
    lines = []
    for row in rows:
        cells = [f"0x{x:08x}" for x in row]
        body = ",\n".join("    " + ", ".join(cells[i:i + width]) for i in range(0, len(cells), width))
        lines.append("  {\n" + body + ",\n  },")
    return "\n".join(lines)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    path, out_header, out_source = sys.argv[1:]
    maps, groups = read_description(path)
    primary = build_map("one", maps["one"])[0]

    map_rows = []   # every 256-entry table but the primary one
    escape_slots, vex_slots, xop_slots = [], [], []
    for name, kind in MAPS.items():
        if kind is None:
            continue
        rows = build_map(name, maps[name])
        for v, row in rows.items():
            index = len(map_rows)
            map_rows.append(row)
            family, number = kind
            if family == "escape":
                escape_slots.append((number, v, index))
                vex_slots.append((number, v, index))
            elif family == "vex":
                vex_slots.append((number, v, index))
            else:
                xop_slots.append((number - 8, 0, index))

    group_tables = build_groups(groups)
    group_rows, group_slots = [], []
    for (g, v), row in sorted(group_tables.items()):
        group_slots.append((g, v, len(group_rows)))
        group_rows.append(row)

    def slots(name, items):
        body = "\n".join(f"    {{{a}, {b}, {c}}}," for a, b, c in items)
        return f"inline constexpr insn_table_slot {name}[] = {{\n{body}\n}};\n"

    with open(out_header, "w") as f:
        f.write("// Generated by tools/insn_tables/gen_insn_tables.py from opcode_map.txt.\n")
        f.write("#pragma once\n\n#include \"confidential/insn_decoder.h\"\n\n")
        f.write(f"inline constexpr u32 insn_map_row_count = {len(map_rows)};\n")
        f.write(f"inline constexpr u32 insn_group_row_count = {len(group_rows)};\n")
        f.write("extern const u32 insn_map_rows[insn_map_row_count][256];\n")
        f.write("extern const u32 insn_group_rows[insn_group_row_count][8];\n\n")
        f.write("// {escape, variant, row}\n" + slots("insn_escape_slots", escape_slots))
        f.write("// {map, pp, row}\n" + slots("insn_vex_slots", vex_slots))
        f.write("// {map - 8, 0, row}\n" + slots("insn_xop_slots", xop_slots))
        f.write("// {group, variant, row}\n" + slots("insn_group_slots", group_slots))

    with open(out_source, "w") as f:
        f.write("// Generated by tools/insn_tables/gen_insn_tables.py from opcode_map.txt.\n")
        f.write("#include \"confidential/insn_attr_tables.h\"\n\n")
        f.write("extern const u32 insn_primary_table[256] = {\n")
        f.write(",\n".join("    " + ", ".join(f"0x{x:08x}" for x in primary[i:i + 8])
                           for i in range(0, 256, 8)))
        f.write(",\n};\n\n")
        f.write("extern const u32 insn_map_rows[insn_map_row_count][256] = {\n")
        f.write(emit_rows(map_rows, 8) + "\n};\n\n")
        f.write("extern const u32 insn_group_rows[insn_group_row_count][8] = {\n")
        f.write(emit_rows(group_rows, 8) + "\n};\n")


if __name__ == "__main__":
    main()
