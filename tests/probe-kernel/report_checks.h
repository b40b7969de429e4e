// Checks behind the probe kernel's report that are plain logic over bytes:
// CRC-32 of the initial RAM disk, the ACPI root pointer's signature and
// checksums, the escaping of the command line, the bounded walk of the
// extra-data chain, the digest of the block's bytes that sanitizing clears,
// GUID text and the comparison of two UEFI memory maps.
#pragma once

#include "boot_parameter_block.h"
#include "types.h"

namespace probe {

// CRC-32 as zlib computes it (reflected polynomial 0xedb88320): pass 0 to
// start, the previous result to continue.
u32 crc32_extend(u32 crc, const u8* data, u64 length);

enum class rsdp_status { valid, bad_signature, bad_checksum, bad_extended_checksum };

// Checks 36 bytes at an ACPI RSDP: "RSD PTR ", the 8-bit sum of the first
// 20 bytes, and for revision 2 or later the sum of the first 36 bytes.
rsdp_status check_rsdp(const u8* rsdp);
const char* rsdp_status_name(rsdp_status s);

// Writes a command-line byte as the report shows it: printable ASCII as it
// is, anything else and the backslash as \xNN. Returns the characters written
// (1 or 4) into out, which holds at least 4.
unsigned escape_report_byte(u8 c, char* out);

// Walks the extra-data chain from head, at most max_records records. read
// copies a record's 16-byte header and returns false when it cannot; visit
// sees each record in chain order.
struct chain_walk {
  u32 records;
  bool complete;  // reached a 0 next_record within the bound, every header read
};
using record_reader = bool (*)(u64 address, extra_data_record* header, void* context);
using record_visitor = void (*)(u32 index, u64 address, const extra_data_record& header,
                                void* context);
chain_walk walk_extra_data_chain(u64 head, u32 max_records, record_reader read,
                                 record_visitor visit, void* context);

// The ranges of the boot parameter block that survive sanitizing (offset,
// length), written down from the boot protocol's table independently of the
// loader's copy: after sanitizing, every other byte is zero.
struct block_range {
  u16 offset;
  u16 length;
};
inline constexpr u32 kept_block_range_count = 20;
inline constexpr block_range kept_block_ranges[kept_block_range_count] = {
    {0x000, 0x40},  {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10}, {0x080, 0x10},
    {0x090, 0x10},  {0x0a0, 0x10}, {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x04},
    {0x1e4, 0x04},  {0x1e8, 0x01}, {0x1e9, 0x01}, {0x1ea, 0x01}, {0x290, 0x40},
    {0x1ec, 0x01},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x04},
};

// The one range outside the kept ones that the loader writes after
// sanitizing: acpi_root_pointer (the extraction driver stores the root
// pointer it found). Its other amendments (load flags, extended load flags,
// the console cursor, cc_blob_location) lie in kept ranges, and the
// randomization writes only the load flags.
inline constexpr block_range amended_unkept_range = {0x070, 0x08};

// Nonzero bytes of a 4096-byte block outside the kept ranges and
// amended_unkept_range, and the offset of the first one (valid when
// nonzero_bytes is not 0).
struct unkept_digest {
  u32 nonzero_bytes;
  u32 first_offset;
};
unkept_digest digest_unkept_bytes(const u8* block);

// Writes the 16 bytes of a GUID in EFI_GUID memory order as the 36
// characters of its text form (the first three fields little-endian), lower
// case, no NUL.
inline constexpr u32 guid_text_chars = 36;
void format_guid(const u8* guid, char* out);

// True when two arrays of UEFI memory descriptors hold the same descriptors:
// the same count and, descriptor by descriptor, the same first
// descriptor_record_bytes (type to attribute); strides may differ, and bytes
// past the record are not compared. A stride below the record is never equal.
inline constexpr u64 descriptor_record_bytes = 40;
bool same_descriptors(const u8* a, u64 a_count, u64 a_stride, const u8* b, u64 b_count,
                      u64 b_stride);

}  // namespace probe
