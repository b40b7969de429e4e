#!/usr/bin/env python3
"""Runs a command that must refuse its input, and checks that it refuses it
for the expected reason and for no other.

usage: expect_refusal.py --message REGEX [--allow REGEX ...] [--link] -- COMMAND...

Without --link the command is a checker: it must exit with status 1, and every
line it prints (standard output and error) must match --message or an
--allow pattern, at least one line --message. A crash, a traceback or a
usage error therefore fails the test.

With --link the command builds one target whose link must fail: its output
must hold a line matching --message, and every other diagnostic of the
compiler or the linker (a compile error, another linker message) must match
an --allow pattern. A target that builds, or fails in any other way, fails
the test.

Exit status 0 when the refusal was the expected one, 1 otherwise (the
command's output is printed)."""
import argparse
import re
import subprocess
import sys

# Lines of a failed build that report a diagnostic of the compiler or the
# linker; make's own "*** ... Error" lines only repeat that a step failed.
DIAGNOSTIC = re.compile(r"error:|^(\S*/)?ld(\.\w+)?: |undefined reference to|multiple definition of")
# What the compiler driver and the linker add around the diagnostics proper.
FOLLOW_ON = re.compile(r"collect2: error: ld returned \d+ exit status|: in function [`']|warning:")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--message", required=True, help="the expected refusal (a regular expression)")
    parser.add_argument("--allow", action="append", default=[],
                        help="another line the refusal may bring with it")
    parser.add_argument("--link", action="store_true", help="COMMAND builds a target whose link must fail")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")

    result = subprocess.run(command, capture_output=True, text=True)
    lines = [l for l in (result.stdout + result.stderr).splitlines() if l.strip()]
    expected = re.compile(args.message)
    allowed = [re.compile(a) for a in args.allow]
    problems = []

    if args.link:
        if result.returncode == 0:
            problems.append("the build succeeded: the link must refuse it")
        considered = [l for l in lines if DIAGNOSTIC.search(l) and not FOLLOW_ON.search(l)]
    else:
        if result.returncode != 1:
            problems.append(f"exit status {result.returncode}, expected 1")
        considered = lines
    if not any(expected.search(l) for l in considered):
        problems.append(f"no line matches {args.message!r}")
    for l in considered:
        if not expected.search(l) and not any(a.search(l) for a in allowed):
            problems.append(f"another failure: {l}")

    if problems:
        print("\n".join(lines))
        print("---")
        print("\n".join(problems))
        return 1
    print(f"refused as expected: {args.message}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
