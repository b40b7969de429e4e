#!/usr/bin/env python3
"""Cuts 32-bit functions out of an object compiled with -m32
-ffunction-sections into flat code the assembly includes (.incbin): one
NAME.bin per function. Refuses an object with any relocation: the code must
run at whatever address it lands, with no call out and no data.

usage: code32_blobs.py OBJCOPY READELF OBJECT OUT_DIR NAME..."""
import os
import subprocess
import sys


def main():
    objcopy, readelf, obj, out_dir, *names = sys.argv[1:]
    relocs = subprocess.run([readelf, "-r", obj], check=True, capture_output=True, text=True).stdout
    if "There are no relocations in this file." not in relocs:
        print(f"{obj}: 32-bit code with relocations:\n{relocs}", file=sys.stderr)
        return 1
    os.makedirs(out_dir, exist_ok=True)
    for name in names:
        out = os.path.join(out_dir, name + ".bin")
        subprocess.run([objcopy, "-O", "binary", "-j", ".text." + name, obj, out], check=True)
        if os.path.getsize(out) == 0:
            print(f"{obj}: no code for {name}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
