"""The files a boot scenario boots besides the image, made in its work
folder: damaged copies of the image, an initial RAM disk, raw disks (one with
an MBR signature, one holding the setup tests' boot sector), and the test
loader's word for an unaccepted-memory table."""
import os
import struct
import zlib

from build_files import PROBE_LINK_PHYSICAL, read_header, records

# The parameters the harness writes into the tests' boot sector
# (setup_boot_sector.S lists them) and the flags of its sector_options.
BOOT_SECTOR_PARAMETERS = 0x180
BOOT_SECTOR_PM_SEGMENT = 0x3000
BOOT_SECTOR_HEAP_END = {True: 0x8e00, False: 0xfe00}  # with and without its own stack
BOOT_SECTOR_STACK = 0xfff0
BOOT_SECTOR_OLD_CMDLINE = 0x7e00
BOOT_SECTOR_FLAGS = {'heap': 0x01, 'own-stack': 0x02, 'old-cmdline': 0x04, 'hook': 0x08}


def damaged_image(source, kind, work_dir):
    """A copy of the image whose payload is damaged: "corrupt-checksum" flips
    a bit of the zstd frame's content checksum (the frame ends 4 bytes before
    the payload's end, where the decompressed length follows); "not-zstd"
    overwrites the frame's magic bytes. "reserve-past-4g" asks, in the
    header, for a buffer that ends 2 MiB past 4 GiB from the output address
    of a load at 1 MiB (16 MiB)."""
    data = bytearray(open(source, 'rb').read())
    h = read_header(data)
    payload = h['setup_bytes'] + h['payload_start']
    if kind == 'corrupt-checksum':
        data[payload + h['payload_bytes'] - 4 - 1] ^= 0x01
    elif kind == 'not-zstd':
        data[payload:payload + 4] = b'NOTZ'
    elif kind == 'reserve-past-4g':
        records().HEADER.put(data, 'reserve_bytes', (1 << 32) + (2 << 20) - (16 << 20))
    else:
        raise ValueError(kind)
    path = os.path.join(work_dir, 'image-%s.img' % kind)
    with open(path, 'wb') as f:
        f.write(data)
    return path


def make_initrd(path, size):
    """A deterministic initial RAM disk; returns its CRC-32."""
    block = bytes((i * 131 + 7) & 0xff for i in range(4096))
    with open(path, 'wb') as f:
        left = size
        counter = 0
        while left:
            chunk = (block[counter % 256:] + block[:counter % 256])[:min(left, 4096)]
            f.write(chunk)
            left -= len(chunk)
            counter += 1
    return zlib.crc32(open(path, 'rb').read()) & 0xffffffff


def unaccepted_table(sc, region_bytes):
    """The test loader's unaccepted=... word for the scenario's table and the
    runs of set bits the kernel must be handed (None when the boot halts
    first). The kernel's region: 16 MiB on, kernel_region_bytes long."""
    version, unit, base, bitmap_bytes, where = sc.unaccepted
    runs = []
    if where != 'none':
        if region_bytes is None:
            raise SystemExit('%s: kernel_region_bytes unknown (no payload.env)' % sc.name)
        first = (PROBE_LINK_PHYSICAL - base) // unit
        end = -(-(PROBE_LINK_PHYSICAL + region_bytes - base) // unit)
        runs = [(0, first), (end, end + 8)] if where == 'outside' else [(end - 1, end)]
    word = 'unaccepted=%d,%#x,%#x,%d' % (version, unit, base, bitmap_bytes)
    word += ''.join(',%d-%d' % run for run in runs)
    bits = ','.join('%d-%d' % run for run in runs) or 'none'
    return word, bits


def make_disk(path, signature):
    """A 1 MiB raw disk whose MBR holds signature at 0x1b8 and the boot signature."""
    data = bytearray(1 << 20)
    struct.pack_into('<I', data, 0x1b8, signature)
    data[0x1fe:0x200] = b'\x55\xaa'
    with open(path, 'wb') as f:
        f.write(data)


def boot_sector_disk(path, sc, boot_sector, probe_image, fake_image):
    """A raw disk: the tests' boot sector with its parameters, the probe
    image's boot sector, header and setup, then the stand-in image's
    protected-mode part (the reporter)."""
    image = open(probe_image, 'rb').read()
    setup_sectors = records().HEADER.get(image, 'setup_sector_count') + 1
    fake = open(fake_image, 'rb').read()
    reporter = fake[(records().HEADER.get(fake, 'setup_sector_count') + 1) * 512:]
    reporter += bytes(-len(reporter) % 512)
    sector = bytearray(open(boot_sector, 'rb').read())
    flags = sum(BOOT_SECTOR_FLAGS[o] for o in sc.sector_options if o in BOOT_SECTOR_FLAGS)
    own_stack = 'own-stack' in sc.sector_options
    # 'short': only the boot sector and the first setup sector, the fewest
    # a loader loads.
    loaded = 2 if 'short' in sc.sector_options else setup_sectors
    heap_end = BOOT_SECTOR_HEAP_END[own_stack]
    if 'old-cmdline' in sc.sector_options:
        # A loader keeps its command line out of the heap it hands over (the
        # heap ends 0x200 above heap_end_offset); the video step fills it.
        heap_end = min(heap_end, BOOT_SECTOR_OLD_CMDLINE - 0x200)
    struct.pack_into('<8H', sector, BOOT_SECTOR_PARAMETERS, loaded, len(reporter) // 512,
                     setup_sectors, BOOT_SECTOR_PM_SEGMENT, flags, heap_end,
                     BOOT_SECTOR_STACK, BOOT_SECTOR_OLD_CMDLINE)
    text = (sc.cmdline or '').encode() + b'\0'
    at = BOOT_SECTOR_PARAMETERS + 16
    if at + len(text) > 0x1fe:
        raise SystemExit('%s: command line too long for the boot sector' % sc.name)
    sector[at:at + len(text)] = text
    disk = bytes(sector) + image[:setup_sectors * 512] + reporter
    with open(path, 'wb') as f:
        f.write(disk + bytes((1 << 20) - len(disk)))
