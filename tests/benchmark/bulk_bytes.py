#!/usr/bin/env python3
"""Writes BYTES bytes taken from the given files in turn (repeated when they
are short): the bulk data of the boot-cost benchmark's large kernel, from
large binaries of this machine.

  bulk_bytes.py --bytes N -o OUT FILE...
"""
import argparse
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--bytes', type=lambda v: int(v, 0), required=True)
    parser.add_argument('-o', '--output', required=True)
    parser.add_argument('files', nargs='+')
    args = parser.parse_args()
    contents = []
    for path in args.files:
        try:
            with open(path, 'rb') as f:
                data = f.read()
        except OSError as e:
            print('bulk_bytes.py: %s: %s' % (path, e.strerror), file=sys.stderr)
            continue
        if data:
            contents.append(data)
    if not contents:
        print('bulk_bytes.py: no readable bulk file', file=sys.stderr)
        return 1
    left = args.bytes
    with open(args.output, 'wb') as out:
        i = 0
        while left:
            chunk = contents[i % len(contents)][:left]
            out.write(chunk)
            left -= len(chunk)
            i += 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
