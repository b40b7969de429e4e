#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs into tests/fuzz/<target>/seeds/.

The seeds are kept in the tree; run this again only when a target's input
layout changes. The unpacking seeds are payloads the payload tool makes of
the small ELF kernel written here: pass the tool with --mkpayload.
"""
import argparse
import os
import struct
import subprocess
import tempfile

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(here, target, 'seeds')
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def u16(v): return struct.pack('<H', v)
def u32(v): return struct.pack('<I', v)
def u64(v): return struct.pack('<Q', v)


def small_kernel():
    """An ELF64 kernel the payload tool accepts: one LOAD segment at 16 MiB
    with a 64-bit and a 32-bit relocation against its own text."""
    link_virtual = 0xffffffff81000000
    text = bytes(range(0x40))
    strtab = b'\0start\0'
    shstrtab = b'\0.text\0.rela.text\0.symtab\0.strtab\0.shstrtab\0'
    symbols = bytes(24) + u32(1) + bytes([0x12, 0]) + u16(1) + u64(link_virtual) + u64(0)
    rela = (u64(link_virtual + 0x10) + u64(1 << 32 | 1) + u64(8) +
            u64(link_virtual + 0x20) + u64(1 << 32 | 11) + u64(0))
    text_at = 0x100
    rela_at = text_at + len(text)
    sym_at = rela_at + len(rela)
    str_at = sym_at + len(symbols)
    shstr_at = str_at + len(strtab)
    sh_at = (shstr_at + len(shstrtab) + 7) & ~7

    def section(name, kind, flags, addr, offset, size, link=0, info=0, align=8, entsize=0):
        return (u32(name) + u32(kind) + u64(flags) + u64(addr) + u64(offset) + u64(size) +
                u32(link) + u32(info) + u64(align) + u64(entsize))
    sections = (bytes(64) +
                section(1, 1, 6, link_virtual, text_at, len(text), align=16) +
                section(7, 4, 0x40, 0, rela_at, len(rela), 3, 1, entsize=24) +
                section(18, 2, 0, 0, sym_at, len(symbols), 4, 1, entsize=24) +
                section(26, 3, 0, 0, str_at, len(strtab), align=1) +
                section(34, 3, 0, 0, shstr_at, len(shstrtab), align=1))
    header = (b'\x7fELF' + bytes([2, 1, 1]) + bytes(9) + u16(2) + u16(62) + u32(1) +
              u64(0x1000000) + u64(64) + u64(sh_at) + u32(0) + u16(64) + u16(56) + u16(1) +
              u16(64) + u16(6) + u16(5))
    phdr = (u32(1) + u32(5) + u64(text_at) + u64(link_virtual) + u64(0x1000000) +
            u64(len(text)) + u64(0x200000) + u64(0x200000))
    image = bytearray(sh_at + len(sections))
    for at, b in ((0, header), (64, phdr), (text_at, text), (rela_at, rela), (sym_at, symbols),
                  (str_at, strtab), (shstr_at, shstrtab), (sh_at, sections)):
        image[at:at + len(b)] = b
    return bytes(image)


def sev_blob_seed(control, entries, secrets_vmpl=2, requests=()):
    """The SEV set-up target's input: control byte, XCR0, IA32_XSS, the
    secrets page, the CPUID table's entry count and entries, the blob
    (secrets and table addresses marked to mean the placed pages), then
    CPUID requests (leaf, subleaf) and the hypervisor's fix-up answers."""
    secrets = bytearray(4096)
    secrets[0x148:0x150] = u64(0x100000)
    secrets[0x150:0x158] = u64(0x7f000)
    secrets[0x15c] = secrets_vmpl
    table = b''.join(u32(leaf) + u32(sub) + u64(xcr0) + u64(0) + u32(a) + u32(b) + u32(c) + u32(d) + u64(0)
                     for leaf, sub, xcr0, a, b, c, d in entries)
    table += bytes(64 * 48 - len(table))
    blob = u32(0x45444d41) + u16(2) + u16(0) + u64(0x5e) + u32(0x1000) + u32(0) + u64(0x7a) + u32(0x1000) + u32(0)
    tail = b''.join(u32(leaf) + u32(sub) + bytes(16) for leaf, sub in requests)
    return (bytes([control]) + u64(0x7) + u64(0) + bytes(secrets) + bytes([len(entries)]) + table + blob + tail)


def smbios_seed(control, table, table_address=0x000f0000):
    """The SMBIOS target's input: control byte (bit 0: look for type 1),
    a 2.x entry point with both checksums right, then the table."""
    eps = bytearray(b'_SM_' + bytes([0, 0x1f, 2, 8]) + u16(0x100) + bytes(6) + b'_DMI_' + bytes([0]) +
                    u16(len(table)) + u32(table_address) + u16(3) + bytes([0x28]))
    eps[0x15] = -sum(eps[0x10:0x1f]) & 0xff
    eps[4] = -sum(eps[:0x1f]) & 0xff
    return bytes([control]) + bytes(eps) + table


def smbios_structure(kind, formatted, strings):
    body = bytes([kind, 4 + len(formatted)]) + u16(0x1234) + bytes(formatted)
    text = b''.join(s + b'\0' for s in strings) or b'\0'
    return body + text + b'\0'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--mkpayload', help='the payload tool, for the unpacking seeds')
    args = parser.parse_args()

    put('cmdline', 'earlyprintk', b'\x00\x03earlyprintk=serial,ttyS1,115200 console=tty0 quiet')
    put('cmdline', 'own-option', b'\x0b\x00root=/dev/sda1 ro a=1 a=2 a\tb=3\x01')
    put('tokens', 'memmap', b'\x00\x04exactmemmap=100M@16M,10M$0x2000000 "quoted arg=x y" mem=2G')
    put('tokens', 'int-list', b'\x28\x011-3,5,0x10,-4,077 hugepagesz=1G hugepages=2')
    put('serial_console', 'forms', b'\x00earlyprintk=serial,0x2f8,9600 console=uart8250,io,0x3f8,115200n8')
    put('serial_console', 'read-back', b'\x0cconsole=uart,io,0x2e8 earlyprintk=ttyS0')
    put('kaslr_options', 'options', b'\x00memmap=64M$0x10000000,32M!0x20000000 mem=3G hugepagesz=1G hugepages=3 -- x')
    put('kaslr_options', 'exactmap', b'\x01memmap=exactmap,1G memmap=1M#2M memmap=1M#3M memmap=1M#4M,1M#5M mem=nopentium')
    put('format', 'conversions', b'%d %5.3s %-8x %#lx %p %c %lc %ls %.*s %+i %hhu %llo %%')
    put('format', 'utf16', b'[%ls|%10ls|%.3ls|%-6lc]')

    # The DXE walk of make_range_executable: the range (u64 start, doubled,
    # u32 bytes), then per GetMemorySpaceDescriptor call a status byte and a
    # descriptor (base, length, attributes, type byte), per
    # SetMemorySpaceAttributes call a status byte.
    def gcd(base, length, attributes, kind):
        return b'\x00' + u64(base) + u64(length) + u64(attributes) + bytes([kind])
    xp, ro, wb = 0x4000, 0x20000, 0x8
    put('gcd_walk', 'memory-then-mmio', u64(0x1ff800 << 1) + u32(0x2000) +
        gcd(0x100000, 0x101000, xp | wb, 2) + b'\x00' + gcd(0x201000, 0x1000, xp, 3))
    put('gcd_walk', 'three-clipped', u64(0x10800 << 1) + u32(0x4000) + gcd(0, 0x12000, ro, 2) + b'\x00' +
        gcd(0x12000, 0x1000, xp | ro, 5) + b'\x00' + gcd(0x13000, 0x10000, xp, 2) + b'\x00')
    put('gcd_walk', 'zero-length', u64(0x1000 << 1) + u32(0x2000) + gcd(0x1000, 0, xp, 2) +
        gcd(0x1000, 0, xp, 2))
    put('gcd_walk', 'set-fails', u64(0x1000 << 1) + u32(0x2000) + gcd(0x1000, 0x1000, xp, 2) + b'\x01' +
        gcd(0x2000, 0x1000, xp, 2) + b'\x00')

    system = smbios_structure(1, [1, 2, 0, 0], [b'Apple Inc.', b'MacBookPro11,3'])
    put('smbios', 'system', smbios_seed(1, smbios_structure(0, [1, 0], [b'vendor', b'bios']) + system +
                                        smbios_structure(127, [], [])))
    put('smbios', 'end-first', smbios_seed(1, smbios_structure(127, [], []) + system))
    put('smbios', 'other-type', smbios_seed(6, smbios_structure(3, [], []) + system[:-3]))

    block = bytearray(4096)
    block[0x06] = 80      # display: columns
    block[0x0e] = 25      # display: lines
    block[0x1ef] = 1      # sanitize sentinel
    for i in range(0x200, 0x400):
        block[i] = i & 0xff
    put('block_console', 'screen', bytes([40]) + b'line one\nline two\n\n\nand a long line ' * 2 + bytes(block))

    put('identity_map', 'ranges', bytes([0x08]) + bytes([1]) + u64(0x1000000) + u64(0x2400000) +
        bytes([0]) + u64(0x7fe00000) + u64(0x1000) + bytes([0x02]) + u64(0x12345678) + u64(0))
    put('identity_map', 'five-levels', bytes([0x05]) + bytes([1]) + u64(0xfffe00000000) + u64(0x400000) +
        bytes([0x03]) + u64(0x100000000000) + u64(0))

    put('efi_tables', 'sixty-four-bit', bytes([0x00, 3]) + bytes([0]) + u64(0xa000) + bytes([1]) + u64(0xb000) +
        bytes([2]) + u64(0xc000) + bytes([0, 1, 2]) + u64(0x1) + u64(0x2) + u64(0x3) + u32(0) +
        bytes([2, 0, 2, 24]) + bytes(24) + bytes([4, 8]) + bytes(8))
    put('efi_tables', 'thirty-two-bit', bytes([0x01, 2]) + bytes([0]) + u32(0xa000) + bytes([1]) + u32(0xb000))

    def legacy_entry(base, length, kind, last):
        return bytes([0]) + u32(base >> 4) + bytes([0]) + u32(length >> 4) + bytes([kind, 1 if last else 0])
    put('kaslr_placement', 'legacy-map', bytes([0x00, 36]) + u16(16) + bytes([0]) + bytes([1]) + bytes([0]) +
        u32(0x3000000 >> 4) + bytes([0]) + u32(0x800000 >> 4) + bytes(7) + bytes([0]) + bytes([3]) +
        legacy_entry(0, 0x9f000, 1, False) + legacy_entry(0x100000, 0x7ff00000, 1, False) +
        legacy_entry(0x100000000, 0x40000000, 1, True) +
        bytes([2, 0, 5, 24]) + u32(5) + u32(0) + u64(0x200000) + u64(0x20000000) + bytes([3, 8]) + bytes(8))
    descriptor = lambda kind, base, pages, attr: bytes([kind]) + bytes([0]) + u32(base >> 4) + bytes([0]) + u32(pages) + bytes([attr])
    put('kaslr_placement', 'uefi-map', bytes([0x01, 10]) + u16(16) + bytes([0]) + bytes(8) + bytes([0]) +
        bytes([0]) + bytes([3]) + bytes([0]) + descriptor(7, 0x1000000, 0x20000, 0) +
        descriptor(15, 0x40000000, 0x10000, 0) + descriptor(7, 0x80000000, 0x1000, 2) + bytes([0]))

    put('acpi_search', 'ebda-and-bios', bytes([0x00, 0xc0, 3, 1]) + u16(0x10) + bytes([2, 0, 0]) + u16(0x1000) +
        bytes([0, 0, 0]) + u16(0x1fff) + bytes([0, 0, 0]))
    put('acpi_search', 'uefi', bytes([0x20, 0x00, 0, 0, 2, 0]) + u64(0x7fe0000) + bytes([1]) + u64(0x7fe1000))

    srat_entry = bytes([0x03]) + u16(0) + u32(0) + u64(0x100000000) + u64(0x40000000) + u32(0) + u32(1) + bytes(8)
    srat_entry = srat_entry[:1] + srat_entry[3:]
    put('srat', 'xsdt', bytes([0x03]) + u16(0) + bytes([2]) + bytes([0x03]) + bytes(38) + bytes([0x03]) + bytes(38) +
        bytes([0, 0]) + bytes([3, 1, 1]) + u64(0x5000) + bytes([0]) + bytes([0]) + bytes([2, 0]))
    put('srat', 'rsdt', bytes([0x07]) + u16(0) + bytes([1]) + bytes([0x03]) + bytes(38) + bytes([2, 0, 0]) +
        bytes([1, 0, 0]) + bytes([1, 1]))

    cpuid_entries = [(0, 0, 1, 0xd, 0x68747541, 0x444d4163, 0x69746e65),
                     (1, 0, 1, 0x00a00f11, 0x00200800, 0x7ed8320b, 0x178bfbff),
                     (7, 0, 1, 0, 0x219c91a9, 0x00400004, 0),
                     (0xd, 0, 3, 0x7, 0x340, 0x340, 0), (0xd, 1, 3, 0xf, 0x340, 0, 0),
                     (0xd, 2, 1, 0x100, 0x240, 0, 0),
                     (0x80000000, 0, 1, 0x80000021, 0, 0, 0), (0x8000001f, 0, 1, 0x1b, 0x33, 0, 0),
                     (0x8000001e, 0, 1, 0, 0x100, 0, 0)]
    requests = [(0, 0), (1, 0), (7, 0), (0xd, 0), (0xd, 1), (0xb, 1), (0x8000001e, 0), (0x80000030, 0)]
    put('sev_blob', 'snp-type7', sev_blob_seed(0x18, cpuid_entries, requests=requests))
    put('sev_blob', 'snp-config-table-svsm', sev_blob_seed(0x3c, cpuid_entries, requests=requests))
    put('sev_blob', 'sev-es-blob', sev_blob_seed(0x11, cpuid_entries))

    kernel = small_kernel()
    put('payload_elf', 'small-kernel', kernel)

    # Decoder: a mode byte (bit 0: 64-bit), then the instruction.
    for name, mode, code in (('cpuid', 1, '0fa2'), ('call-rel16', 1, '66e83412'), ('rep-insw', 1, 'f3666d'),
                             ('vex3', 1, 'c4e2791800'), ('evex', 1, '62f17c48104001'), ('xop', 1, '8fe878c0c005'),
                             ('forced-prefix', 1, '0f0b78656e0fa2'), ('rex-dropped', 1, '48666834124840b801020304'),
                             ('mov-imm64', 1, '48b80102030405060708'), ('addr16', 0, '678b063412'),
                             ('far-call', 0, '9a010203040506'), ('les', 0, 'c44508')):
        put('insn_decoder', name, bytes([mode]) + bytes.fromhex(code))

    # #VC handler: exit selector (0 CPUID, 1 IOIO, 2 RDTSC, 3 RDTSCP; bit 7
    # Secure TSC), RAX, RCX, RDX, DF, answer info 1 and 2, answer RAX RBX
    # RCX RDX, their valid bits, then the instruction.
    def vc(selector, code, rax=0, rcx=0, rdx=0x3f8, df=0, info_1=0, info_2=0, valid=0xf):
        return (bytes([selector]) + u64(rax) + u64(rcx) + u64(rdx) + bytes([df, info_1]) + u64(info_2) +
                u64(0xdeadbeef00000011) + u64(0x22) + u64(0x33) + u64(0x44) + bytes([valid]) + bytes.fromhex(code))
    put('vc_handler', 'cpuid', vc(0, '0fa2', rax=0xd, rcx=1))
    put('vc_handler', 'in-al-dx', vc(1, 'ec', rax=0x1122334455667788, valid=1))
    put('vc_handler', 'rep-outsb', vc(1, 'f36e', rcx=5000))
    put('vc_handler', 'rep-insd-down', vc(1, 'f36d', rcx=600, df=1))
    put('vc_handler', 'rdtscp', vc(3, '0f01f9'))
    put('vc_handler', 'gp-event', vc(1, '66ef', info_1=1, info_2=0x80000b0d))

    # The unaccepted-memory table: control, then the unit (a shift of 4 KiB),
    # the base (in MiB), the bitmap's length, the region and the recorded
    # range (4 KiB steps from the base, bytes), the bitmap; control bits 0-2
    # take a raw version, unit and base instead.
    def unaccepted(control, unit, base, bitmap, region, record, version=1):
        head = bytes([control]) + (u32(version) if control & 1 else b'')
        head += u32(unit) if control & 2 else bytes([unit])
        head += u64(base) if control & 4 else u16(base)
        return (head + bytes([len(bitmap)]) + u16(region[0]) + u32(region[1]) + u16(record[0]) +
                u32(record[1]) + bitmap)
    put('unaccepted_memory', 'two-mib-units',
        unaccepted(0, 9, 64, bytes([0xf3, 0x0f, 0, 0xff, 0, 0, 0, 0x80]), (0x1000, 0x600000),
                   (0x300, 0xb00000)))
    put('unaccepted_memory', 'four-kib-units',
        unaccepted(0, 0, 1, bytes([0xff, 0x0f, 0xf0]), (0x10, 0x20000), (0, 0x4000)))
    put('unaccepted_memory', 'version-2',
        unaccepted(1, 9, 0, bytes(8), (0, 0x200000), (0, 0x400000), version=2))
    put('unaccepted_memory', 'unit-3', unaccepted(2, 3, 0, bytes(8), (0, 0x200000), (0, 0x400000)))
    # The EFI stub's load options: QEMU's UTF-16 text with its NUL, and a
    # whole EFI_LOAD_OPTION (attributes, path length, description, a file
    # node and the end node, then the command line as OptionalData).
    text = 'console=ttyS0 "a b"\n'.encode('utf-16-le') + b'\0\0'
    put('load_options', 'qemu-append', text)
    paths = bytes([4, 4, 8, 0]) + 'a'.encode('utf-16-le') + bytes([0x7f, 0xff, 4, 0])
    put('load_options', 'load-option',
        u32(1) + u16(len(paths)) + 'Boot'.encode('utf-16-le') + b'\0\0' + paths + 'root=/dev/vda'.encode('utf-16-le'))
    # The "initrd=" file road: control byte, the load options' u16 length
    # and bytes, then the firmware's answers in call order: per Open a
    # status byte, per GetInfo a size kind (0 u16, 1 u32, 2 all ones minus
    # a u16, 3 u64) and the size, per AllocatePages and per Read a byte (6: a
    # short read of 1 + u16), per ConvertTextToDevicePath a choice (0 none),
    # a u16 unit count and the node's name, per LocateDevicePath a byte.
    def initrd_seed(control, options, answers):
        return bytes([control]) + u16(len(options)) + options + answers
    def utf16z(text): return text.encode('utf-16-le') + b'\0\0'
    def small_file(size, read=b'\0'): return b'\0' + bytes([0]) + u16(size) + b'\0' + read
    put('initrd_files', 'two-files',
        initrd_seed(0, utf16z('initrd=\\a.img initrd=/b.img'), small_file(3000) + small_file(5000)))
    put('initrd_files', 'device-path-node',
        initrd_seed(2, utf16z('initrd=PciRoot(0)/x initrd=y'),
                    bytes([1]) + u16(300) + ('k' * 300).encode('utf-16-le') + b'\0' + small_file(100) +
                    bytes([0]) + small_file(200)))
    paths = bytes([4, 4, 9, 0, ord('p'), 0, ord('q'), 0, 0, 0x7f, 0xff, 4, 0])
    put('initrd_files', 'odd-load-option',
        initrd_seed(0, u32(1) + u16(len(paths)) + utf16z('initrd=no') + paths +
                    'quiet initrd=a'.encode('utf-16-le'), small_file(10)))
    put('initrd_files', 'second-size-wraps',
        initrd_seed(0, utf16z('initrd=a initrd=b'),
                    small_file(3000) + b'\0' + bytes([2]) + u16(1999) + b'\0\0'))
    put('initrd_files', 'chunks-and-short-reads',
        initrd_seed(0, utf16z('initrd=big'),
                    b'\0' + bytes([1]) + u32(0x180000) + bytes([15, 0, 6]) + u16(1000) + bytes([0])))
    put('initrd_files', 'nochunk-soft-above-hard',
        initrd_seed(1 | 32, utf16z('initrd=a'), b'\0' + bytes([1]) + u32(0x150000) + b'\0\0'))
    # TPM event logs: control (bit 0 TCG 1.2, bit 1 a final-events table),
    # the last entry's offset, the log's length, the log, then the table.
    def log_header_event(algorithms):
        data = b'Spec ID Event03\0' + u32(0) + bytes([0, 2, 0, 2]) + u32(len(algorithms))
        data += b''.join(u16(a) + u16(n) for a, n in algorithms) + bytes([0])
        return u32(0) + u32(3) + bytes(20) + u32(len(data)) + data

    def event2(pcr, kind, digests, data):
        return (u32(pcr) + u32(kind) + u32(len(digests)) +
                b''.join(u16(a) + bytes([a & 0xff]) * n for a, n in digests) + u32(len(data)) + data)
    algorithms = [(0x0004, 20), (0x000b, 32)]
    first = log_header_event(algorithms)
    events = [event2(9, 6, algorithms, b'Tesso initrd\0'), event2(9, 6, algorithms[::-1], bytes(7))]
    log = first + b''.join(events)
    finals = u64(1) + u64(2) + event2(5, 7, algorithms, b'Exit Boot Services') + event2(5, 7, algorithms, b'')
    put('event_log', 'crypto-agile', bytes([0x02]) + u16(len(log) - len(events[-1])) + u16(len(log)) + log + finals)
    log1 = b''.join(u32(pcr) + u32(13) + bytes([pcr]) * 20 + u32(n) + bytes(n) for pcr, n in ((0, 10), (9, 5)))
    put('event_log', 'tcg-1.2', bytes([0x01]) + u16(len(log1) - 37) + u16(len(log1)) + log1)
    if args.mkpayload:
        with tempfile.TemporaryDirectory() as tmp:
            elf = os.path.join(tmp, 'k.elf')
            with open(elf, 'wb') as f:
                f.write(kernel)
            payload = os.path.join(tmp, 'p.bin')
            env = os.path.join(tmp, 'p.env')
            subprocess.run([args.mkpayload, elf, payload, env], check=True)
            values = {}
            for line in open(env):
                if '=' in line and not line.startswith('#'):
                    key, value = line.strip().split('=', 1)
                    values[key] = int(value, 0)
            data = open(payload, 'rb').read()
            head = u32(values['decompressed_bytes']) + u32(values['relocation_limit'])
            put('unpack', 'relocated', head + bytes([2]) + data)
            put('unpack', 'linked-address', head + bytes([1]) + data)
            broken = bytearray(data)
            broken[len(broken) // 2] ^= 0x40
            put('unpack', 'corrupt-frame', head + bytes([2]) + bytes(broken))


if __name__ == '__main__':
    main()
