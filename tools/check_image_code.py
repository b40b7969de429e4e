#!/usr/bin/env python3
"""Checks linked boot-environment code: no x87 (but the FPU probe's FNINIT, FNSTSW
and FNSTCW), MMX, SSE or AVX instruction,
no undefined symbol, no dynamic relocation, GOT or PLT.

usage: check_image_code.py FILE.elf [--code16] [--objdump CMD] [--nm CMD] [--readelf CMD]
(--code16: the code is the 16-bit setup's, disassembled as real-mode code)
Prints every offending line and exits 1 when anything is found."""
import re
import subprocess
import sys

VECTOR_REGISTER = re.compile(r"%(x|y|z)mm\d+|%mm\d|%st(\(\d\))?\b|%k[0-7]\b")
FORBIDDEN_MNEMONIC = re.compile(
    r"^(f[a-z0-9]+|emms|ldmxcsr|stmxcsr|vld.*|vst.*|v[a-z0-9]+ps|v[a-z0-9]+pd|xsave.*|xrstor.*)$")
# The FPU presence probe (loader/cpu_features.cpp) initialises the FPU and
# stores its status and control words; these do no floating-point arithmetic.
ALLOWED_X87_CONTROL = {"fninit", "fnstsw", "fnstcw"}


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def main(argv):
    args = {"--objdump": "objdump", "--nm": "nm", "--readelf": "readelf"}
    files = []
    machine = []
    it = iter(argv[1:])
    for a in it:
        if a == "--code16":
            machine = ["-m", "i8086"]
        elif a in args:
            args[a] = next(it)
        else:
            files.append(a)
    if len(files) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    elf = files[0]
    problems = []

    for line in run([args["--objdump"], "-d", "--no-show-raw-insn", "-M", "att"] + machine + [elf]).splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if not m:
            continue
        mnemonic, operands = m.group(2), m.group(3)
        if mnemonic.startswith("(") or mnemonic.startswith("."):
            continue
        if mnemonic in ALLOWED_X87_CONTROL and not VECTOR_REGISTER.search(operands):
            continue
        if FORBIDDEN_MNEMONIC.match(mnemonic) or VECTOR_REGISTER.search(operands):
            problems.append(f"{elf}: floating-point or vector instruction at 0x{m.group(1)}: {mnemonic} {operands}")

    for line in run([args["--nm"], "-u", elf]).splitlines():
        if line.strip():
            problems.append(f"{elf}: undefined symbol {line.split()[-1]}")

    relocs = run([args["--readelf"], "-r", "-S", "-d", elf])
    if re.search(r"Relocation section '\.rela\.dyn'", relocs) or "(RELA)" in relocs:
        problems.append(f"{elf}: run-time relocations present")
    for section in (".got", ".got.plt", ".plt", ".dynamic", ".interp"):
        m = re.search(r"\]\s+" + re.escape(section) + r"\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", relocs)
        if m and int(m.group(1), 16) != 0:
            problems.append(f"{elf}: non-empty {section} section")

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
