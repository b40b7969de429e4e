// Checks behind the probe kernel's report that are plain logic over bytes:
// CRC-32 of the initial RAM disk, the ACPI root pointer's signature and
// checksums, the escaping of the command line and the bounded walk of the
// extra-data chain.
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

}  // namespace probe
