"""What the boot harnesses read of the build's files: the records' layout
generated from the C++ records, the payload tool's payload.env, the boot
header of an image, the probe kernel's entry and a setup ELF's symbols."""
import os
import subprocess
import sys

# The physical address the probe kernel is linked at.
PROBE_LINK_PHYSICAL = 0x1000000
# The build's tools/ folder, where the records' layout generated from the C++
# records lies (boot_records.py and boot_layout.py).
RECORDS_DIR = os.environ.get('BOOT_RECORDS_DIR') or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), '..', '..', 'build', 'tools')
_records = None


def records():
    """The boot_records module of the build (imported on first use)."""
    global _records
    if _records is None:
        if not os.path.isfile(os.path.join(RECORDS_DIR, 'boot_records.py')):
            raise SystemExit('no boot_records.py in %s: build first, or set BOOT_RECORDS_DIR '
                             'to the build\'s tools/ folder' % RECORDS_DIR)
        sys.path.insert(0, os.path.abspath(RECORDS_DIR))
        import boot_records
        _records = boot_records
    return _records


def read_header(data):
    """The fields of the boot header the harness needs."""
    header = records().HEADER
    setup_sectors = header.get(data, 'setup_sector_count')
    payload_start = header.get(data, 'payload_start')
    payload_bytes = header.get(data, 'payload_bytes')
    return {'setup_bytes': (setup_sectors + 1) * 512, 'payload_start': payload_start,
            'payload_bytes': payload_bytes}


def read_env(path):
    """key=value lines (the payload tool's payload.env); numbers parsed."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith('#') and '=' in line:
                key, value = line.split('=', 1)
                try:
                    values[key] = int(value, 0)
                except ValueError:
                    values[key] = value
    return values


def payload_constants(args, image):
    """The payload.env of the image under test: --payload-env, else the one
    beside the image (where the build puts it); empty when there is none."""
    path = args.payload_env or os.path.join(os.path.dirname(os.path.abspath(image)),
                                            'payload.env')
    return read_env(path) if os.path.isfile(path) else {}


def kernel_region_bytes(args, image):
    """kernel_region_bytes of the image under test (payload_constants), None
    when unknown."""
    return payload_constants(args, image).get('kernel_region_bytes')


def elf_entry(path):
    with open(path, 'rb') as f:
        head = f.read(64)
    if head[:4] != b'\x7fELF' or head[4] != 2:
        raise SystemExit('%s: not an ELF64 file' % path)
    return records().Record('elf64_header').get(head, 'e_entry')


def elf_symbols(path):
    table = {}
    out = subprocess.run(['nm', path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table
