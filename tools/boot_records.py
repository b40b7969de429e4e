"""The records of include/ for the Python tools: fields read and written by
name at the offsets and widths the C++ compiler gave them (boot_layout.py,
written by the build's record_layout program), and the constants shared with
C++. Integer fields are little-endian unsigned numbers; arrays and nested
records are byte strings of exactly their width.

    BLOCK.get(data, 'acpi_root_pointer')     block offset 0x70
    HEADER.put(image, 'reserve_bytes', n)    file (and block) offset 0x260
"""
import struct

import boot_layout
from boot_layout import *  # noqa: F401,F403  (the shared constants)

_NUMBER_FORMATS = {1: '<B', 2: '<H', 4: '<I', 8: '<Q'}


class Record:
    """The fields of one record, or of one field's sub-record (prefix), at
    offsets from the start of the outer record."""

    def __init__(self, name, prefix=''):
        size, fields = boot_layout.RECORDS[name]
        self.name = name + ('.' + prefix if prefix else '')
        if prefix:
            self.start, self.size, _ = fields[prefix]
            head = prefix + '.'
            self._fields = {k[len(head):]: v for k, v in fields.items() if k.startswith(head)}
        else:
            self.start, self.size = 0, size
            self._fields = dict(fields)

    def names(self):
        """Field names in layout order."""
        return sorted(self._fields, key=lambda k: self._fields[k][0])

    def offset(self, field):
        return self._field(field)[0]

    def width(self, field):
        return self._field(field)[1]

    def end(self, field):
        offset, width, _ = self._field(field)
        return offset + width

    def get(self, data, field, base=0):
        offset, width, number = self._field(field)
        if number:
            return struct.unpack_from(_NUMBER_FORMATS[width], data, base + offset)[0]
        return bytes(data[base + offset:base + offset + width])

    def put(self, buf, field, value, base=0):
        offset, width, _ = self._field(field)
        buf[base + offset:base + offset + width] = self.encode(field, value)

    def encode(self, field, value):
        _, width, number = self._field(field)
        if number:
            if not 0 <= value < 1 << (8 * width):
                raise ValueError(f'{self.name}.{field}: {value:#x} does not fit in {width} bytes')
            return struct.pack(_NUMBER_FORMATS[width], value)
        value = bytes(value)
        if len(value) != width:
            raise ValueError(f'{self.name}.{field}: {len(value)} bytes for a {width}-byte field')
        return value

    def pack(self, values):
        """The record's bytes with every field taken from values, which must
        name each field exactly once (a field added to the C++ record makes
        the caller say what goes there)."""
        missing = [k for k in self.names() if k not in values]
        unknown = [k for k in values if k not in self._fields]
        if missing or unknown:
            raise ValueError(f'{self.name}: no value for {missing}, no field {unknown}')
        buf = bytearray(self.size)
        for field, value in values.items():
            self.put(buf, field, value, base=-self.start)
        return bytes(buf)

    def _field(self, field):
        try:
            return self._fields[field]
        except KeyError:
            raise KeyError(f'{self.name} has no field {field}') from None


BLOCK = Record('boot_parameter_block')
# The boot header: file offsets, which are also its offsets in the block.
HEADER = Record('boot_parameter_block', 'header_copy')
# The PE32+ header, its section records and the .compat table's record
# (include/pe_image.h): file offsets from 0.
PE_HEADER = Record('pe_image_header')
PE_SECTION = Record('pe_section_header')
COMPAT_ENTRY = Record('compat_entry')
