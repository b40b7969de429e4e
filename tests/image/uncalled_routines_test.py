#!/usr/bin/env python3
"""The image link leaves out what nothing in it calls (--gc-sections): each
routine named here is compiled into the loader (the core link, which keeps
every section, defines it) but only the host tests call it, so the boot
image must not define it.

usage: uncalled_routines_test.py NM IMAGE.elf CORE.elf ROUTINE...
Exit status 0 when every routine is in the core and none in the image."""
import subprocess
import sys


def defined(nm, elf):
    """Names (without their parameter lists) that elf defines."""
    out = subprocess.run([nm, "-C", "--defined-only", elf], check=True, capture_output=True,
                         text=True).stdout
    return {line.split(maxsplit=2)[2].split("(")[0] for line in out.splitlines()
            if len(line.split(maxsplit=2)) == 3}


def main(argv):
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    nm, image, core, routines = argv[1], argv[2], argv[3], argv[4:]
    in_image, in_core = defined(nm, image), defined(nm, core)
    problems = []
    for r in routines:
        if r not in in_core:
            problems.append(f"{core}: defines no {r}: name another routine only the host tests call")
        if r in in_image:
            problems.append(f"{image}: ships {r}, which nothing in the image calls")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
