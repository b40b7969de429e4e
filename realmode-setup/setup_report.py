#!/usr/bin/env python3
"""Prints the setup program's size, the room left, and its deepest stack use
from the compiler's call graphs (-fcallgraph-info=su); fails when that use
does not fit the setup's 1 KiB stack.

usage: setup_report.py SETUP.elf OBJECT_DIR --tools BUILD/tools [--nm NM]"""
import argparse
import glob
import os
import re
import subprocess
import sys

# What the assembly routines push themselves (start.S): the caller's
# registers and two 44-byte register blocks, and the switch's nothing.
ASSEMBLY_FRAMES = {"bios_interrupt_call": 4 + 2 + 2 + 32 + 44, "protected_mode_switch": 0}

# Calls through function pointers, which the call graphs do not show: the
# video adapters' probe and set routines (video_adapter_table).
INDIRECT_CALLS = {
    "_Z14adapters_probei": {"_Z17vga_adapter_probev", "_Z14vbe_modes_listv", "_Z15bios_modes_listv"},
    "_Z14video_mode_sett": {"_Z14vga_mode_applyPK16video_mode_entry",
                            "_Z14vbe_mode_applyPK16video_mode_entry",
                            "_Z15bios_mode_applyPK16video_mode_entry"},
}

NODE = re.compile(r'node: \{ title: "([^"]+)" label: "[^"]*?(?:\\n[^"]*?)*?(?:\\n(\d+) bytes[^"]*)?"')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')


def demangle(names):
    # File-local functions carry their source file: "FILE:NAME".
    names = [n.rsplit(":", 1)[-1] for n in names]
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    return [n.replace("(anonymous namespace)::", "").split("(")[0] for n in out.split("\n")[:len(names)]]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("elf")
    p.add_argument("object_dir")
    p.add_argument("--nm", default="nm")
    p.add_argument("--tools", required=True, help="the build's tools/ (the generated layout)")
    a = p.parse_args()
    sys.path.insert(0, a.tools)
    import boot_records
    stack_bytes = boot_records.stack_bytes
    compat_slot = boot_records.setup_compat_slot_offset
    image_end_limit = boot_records.setup_image_end_limit

    sym = {}
    for line in subprocess.run([a.nm, a.elf], check=True, capture_output=True, text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            sym[parts[2]] = int(parts[0], 16)
    code_end = sym["setup_code_end"]

    frames, calls = dict(ASSEMBLY_FRAMES), {}
    for path in glob.glob(os.path.join(a.object_dir, "**", "*.ci"), recursive=True):
        text = open(path).read()
        for name, size in NODE.findall(text):
            if size:
                frames[name] = int(size)
        for source, target in EDGE.findall(text):
            calls.setdefault(source, set()).add(target)

    for source, targets in INDIRECT_CALLS.items():
        calls.setdefault(source, set()).update(targets)

    memo = {}

    def deepest(name, active):
        if name in memo:
            return memo[name]
        if name in active:  # console_put_char calls itself once for CR
            return 0, [name]
        active.add(name)
        best, path = 0, []
        for callee in calls.get(name, ()):
            depth, callee_path = deepest(callee, active)
            if depth > best:
                best, path = depth, callee_path
        active.discard(name)
        memo[name] = (frames.get(name, 0) + best, [name] + path)
        return memo[name]

    # 4 bytes for the call into setup_main.
    use, path = deepest("setup_main", set())
    use += 4
    print(f"setup: code and data up to {code_end:#x}, {compat_slot - code_end:#x} bytes left below the "
          f".compat slot at {compat_slot:#x}; image end {sym['setup_image_end']:#x}, "
          f"{image_end_limit - sym['setup_image_end']:#x} bytes left below {image_end_limit:#x}")
    print(f"setup: deepest stack use {use} of {stack_bytes} bytes (and the BIOS's own): "
          + " > ".join(demangle(path)))
    if use > stack_bytes:
        print(f"setup: the stack use of {use} bytes does not fit the {stack_bytes}-byte stack", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
