/*
 * Byte-level checks and formatters that work on memory the caller supplies and answer through
 * return values or output buffers. The checksum, digest and comparison functions run straight over
 * plain buffers, while the chain walk reaches its records solely through the caller's two
 * callbacks. Nothing is kept between calls: the only shared data is the CRC table, a constant
 * built at compile time.
 */
#include "report_checks.h"

#include <array>

namespace probe {
namespace {

// Entry i is the CRC register after eight single-bit steps from i, so crc32_extend can take a
// whole byte per lookup. For i = 128, seven shifts bring the set bit down to 1 and the eighth step
// yields 0xedb88320.
constexpr std::array<u32, 256> make_crc32_table() {
  std::array<u32, 256> table{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<u32, 256> crc32_table = make_crc32_table();

// Wraps modulo 256, so a table whose checksum byte balances the rest sums to 0, as 0xf0 + 0x10
// does.
u8 byte_sum(const u8* p, unsigned n) {
  u8 sum = 0;
  for (unsigned i = 0; i < n; ++i) sum = u8(sum + p[i]);
  return sum;
}

}  // namespace

u32 crc32_extend(u32 crc, const u8* data, u64 length) {
  // Undoes the inversion made on return by the previous call, which is what lets a result be
  // continued; a zero length gives crc back unchanged.
  crc = ~crc;
  for (u64 i = 0; i < length; ++i) crc = crc32_table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

rsdp_status check_rsdp(const u8* rsdp) {
  static constexpr char signature[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
  for (unsigned i = 0; i < 8; ++i)
    if (rsdp[i] != u8(signature[i])) return rsdp_status::bad_signature;
  if (byte_sum(rsdp, 20) != 0) return rsdp_status::bad_checksum;
  const u8 revision = rsdp[15];
  // Below revision 2 nothing past byte 19 is read.
  if (revision >= 2 && byte_sum(rsdp, 36) != 0) return rsdp_status::bad_extended_checksum;
  return rsdp_status::valid;
}

const char* rsdp_status_name(rsdp_status s) {
  switch (s) {
    case rsdp_status::valid: return "valid";
    case rsdp_status::bad_signature: return "bad_signature";
    case rsdp_status::bad_checksum: return "bad_checksum";
    case rsdp_status::bad_extended_checksum: return "bad_extended_checksum";
  }
  return "unknown";
}

unsigned escape_report_byte(u8 c, char* out) {
  // The backslash is escaped too, so that a literal \x0a in the input comes out as \x5cx0a and
  // cannot be taken for an escaped newline.
  if (c >= 0x20 && c < 0x7f && c != '\\') {
    out[0] = char(c);
    return 1;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out[0] = '\\';
  out[1] = 'x';
  out[2] = hex[c >> 4];
  out[3] = hex[c & 15];
  return 4;
}

unkept_digest digest_unkept_bytes(const u8* block) {
  auto inside = [](u32 offset, const block_range& r) {
    // The lower bound is tested first because the unsigned subtraction would wrap below it. The
    // range {0x1f1, 0x7b} covers 0x1f1 to 0x26b.
    return offset >= r.offset && offset - r.offset < r.length;
  };
  unkept_digest digest{0, 0};
  for (u32 offset = 0; offset < sizeof(boot_parameter_block); ++offset) {
    if (block[offset] == 0 || inside(offset, amended_unkept_range)) continue;
    bool kept = false;
    for (const block_range& r : kept_block_ranges) kept = kept || inside(offset, r);
    if (kept) continue;
    if (digest.nonzero_bytes++ == 0) digest.first_offset = offset;
  }
  return digest;
}

chain_walk walk_extra_data_chain(u64 head, u32 max_records, record_reader read,
                                 record_visitor visit, void* context) {
  chain_walk walk{0, false};
  u64 address = head;
  while (address != 0) {
    // Tested before the read, so a chain that loops back stops after max_records visits with
    // complete still false. A chain of exactly max_records ending in 0 leaves the loop first and
    // counts as complete.
    if (walk.records == max_records) return walk;
    extra_data_record header;
    if (!read(address, &header, context)) return walk;
    visit(walk.records, address, header, context);
    ++walk.records;
    address = header.next_record;
  }
  walk.complete = true;
  return walk;
}

void format_guid(const u8* guid, char* out) {
  static constexpr char hex[] = "0123456789abcdef";
  // Byte order of the text: Data1 (4 bytes), Data2, Data3 (2 each) reversed,
  // then Data4 as stored; dashes after the 4th, 6th, 8th and 10th byte.
  static constexpr u8 order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  u32 at = 0;
  for (u32 i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    // Stored bytes 33 22 11 00 at the start come out as 00112233.
    const u8 b = guid[order[i]];
    out[at++] = hex[b >> 4];
    out[at++] = hex[b & 15];
  }
}

bool same_descriptors(const u8* a, u64 a_count, u64 a_stride, const u8* b, u64 b_count,
                      u64 b_stride) {
  if (a_count != b_count) return false;
  // Strides matter only when there is a descriptor to read: two empty arrays are equal even with
  // stride 0.
  if (a_count != 0 && (a_stride < descriptor_record_bytes || b_stride < descriptor_record_bytes))
    return false;
  for (u64 i = 0; i < a_count; ++i)
    for (u64 j = 0; j < descriptor_record_bytes; ++j)
      if (a[i * a_stride + j] != b[i * b_stride + j]) return false;
  return true;
}

}  // namespace probe
