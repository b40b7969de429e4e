// Memory acceptance and the unaccepted-memory table's bitmap.
#include "confidential/unaccepted_memory.h"

#include <stdarg.h>

#include "boot_parameter_block.h"
#include "confidential/confidential_state.h"
#include "confidential/sev_guest.h"
#include "confidential/tdx.h"
#include "loader/console.h"
#include "loader/efi_tables.h"
#include "loader/guest_hooks.h"
#include "loader/lib/format.h"
#include "loader/loader_state.h"
#include "physical_memory.h"
#include "unaccepted_memory_table.h"

constinit char fatal_message_buffer[fatal_message_bytes] = {};

namespace {

constexpr u64 all_ones = ~u64{0};

// Word index of a bitmap of size bits, gathered byte by byte: a firmware
// table need not be 8-byte-aligned, and its bitmap may end inside a word.
// Bytes past the last one that holds a bit below size are not read; they
// count as 0.
u64 load_word(const u8* bitmap, u64 size, u64 index) {
  const u64 bytes = size / 8 + (size % 8 != 0);
  const u64 first = index * 8;
  const u64 count = bytes - first < 8 ? bytes - first : 8;
  u64 word = 0;
  for (u64 i = 0; i < count; ++i) word |= u64{bitmap[first + i]} << (8 * i);
  return word;
}

// The lowest bit at or above start and below size whose value is wanted.
u64 find_next(const u8* bitmap, u64 size, u64 start, bool wanted) {
  if (start >= size) return size;
  const u64 flip = wanted ? 0 : all_ones;
  u64 index = start / 64;
  u64 word = (load_word(bitmap, size, index) ^ flip) & (all_ones << (start % 64));
  const u64 last = (size - 1) / 64;
  while (word == 0) {
    if (++index > last) return size;
    word = load_word(bitmap, size, index) ^ flip;
  }
  const u64 bit = index * 64 + static_cast<u64>(__builtin_ctzll(word));
  return bit < size ? bit : size;
}

void change_range(u8* bitmap, u64 first, u64 count, bool set) {
  for (u64 bit = first; bit < first + count;) {
    const u64 byte = bit / 8;
    const u64 offset = bit % 8;
    if (offset == 0 && first + count - bit >= 8) {
      const u64 bytes = (first + count - bit) / 8;
      for (u64 i = 0; i < bytes; ++i) bitmap[byte + i] = set ? 0xff : 0;
      bit += bytes * 8;
      continue;
    }
    const u8 mask = static_cast<u8>(1u << offset);
    bitmap[byte] = static_cast<u8>(set ? bitmap[byte] | mask : bitmap[byte] & ~mask);
    ++bit;
  }
}

// The recorded table's geometry. Every unit index and address is 64-bit:
// with 2 MiB units a 32-bit product wraps from the 2048th unit on.
struct table_view {
  u8* bitmap;
  u64 base;
  u32 unit_shift;
  u64 bits;          // units the bitmap describes
  u64 coverage_end;  // base + bits * unit

  u64 unit() const { return u64{1} << unit_shift; }
  u64 unit_address(u64 index) const { return base + (index << unit_shift); }
};

table_view recorded_table() {
  auto* table = phys_to_pointer<unaccepted_memory_table>(confidential_zeroed.unaccepted_memory_table_address);
  table_view v;
  v.bitmap =
      phys_to_pointer(confidential_zeroed.unaccepted_memory_table_address + unaccepted_table_bitmap_offset);
  v.base = table->base_address;
  v.unit_shift = static_cast<u32>(__builtin_ctz(table->unit_bytes));
  v.bits = table->bitmap_bytes > all_ones / 8 ? all_ones : table->bitmap_bytes * 8;
  // Only units that end inside the address space describe memory: the
  // others are ignored, so that no unit's end wraps to a low address.
  const u64 room_units = (all_ones - v.base) >> v.unit_shift;
  if (v.bits > room_units) v.bits = room_units;
  v.coverage_end = v.unit_address(v.bits);
  return v;
}

}  // namespace

void bitmap_set_range(u8* bitmap, u64 first, u64 count) { change_range(bitmap, first, count, true); }

void bitmap_clear_range(u8* bitmap, u64 first, u64 count) {
  change_range(bitmap, first, count, false);
}

u64 bitmap_find_next_set(const u8* bitmap, u64 size, u64 start) {
  return find_next(bitmap, size, start, true);
}

u64 bitmap_find_next_clear(const u8* bitmap, u64 size, u64 start) {
  return find_next(bitmap, size, start, false);
}

[[noreturn]] void fatal_error_formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_to_buffer(fatal_message_buffer, fatal_message_bytes, format, args);
  va_end(args);
  u64 length = 0;
  while (fatal_message_buffer[length] != 0) ++length;
  if (length != 0 && fatal_message_buffer[length - 1] == '\n') fatal_message_buffer[length - 1] = 0;
  halt_with_error(fatal_message_buffer);
}

void accept_memory_range(u64 start, u64 end) {
  if (!confidential_zeroed.tdx_platform_probed) {
    confidential_zeroed.tdx_platform_probed = 1;
    confidential_zeroed.tdx_platform_detected = cpuid_reports_tdx() ? 1 : 0;
  }
  if (confidential_zeroed.tdx_platform_detected) {
    if (!tdx_accept_range(start, end)) fatal_error_formatted("TDX: Failed to accept memory\n");
    return;
  }
  if (snp_guest_detect_cached()) {
    snp_accept_range(start, end);
    return;
  }
  halt_with_error("Cannot accept memory: unknown platform\n");
}

bool init_unaccepted_table() {
  const auto* block = phys_to_pointer<boot_parameter_block>(loader_data.boot_parameter_block_address);
  if (efi_firmware_type(block) == efi_firmware_none) return false;
  u64 array = 0;
  u32 count = 0;
  if (locate_config_table_array(block, &array, &count) != 0) {
    emit_warning_message("EFI config table not found.");
    return false;
  }
  const u64 address = efi_find_config_table(block, array, count, unaccepted_memory_table_guid);
  if (address == 0) return false;
  const auto* table = phys_to_pointer<unaccepted_memory_table>(address);
  if (table->table_version != unaccepted_table_version)
    halt_with_error("Unknown version of unaccepted memory table\n");
  // Every bitmap operation divides by the unit or indexes by it.
  if (!unaccepted_table_unit_valid(table->unit_bytes))
    halt_with_error("Bad unit size in unaccepted memory table");
  confidential_zeroed.unaccepted_memory_table_address = address;
  return true;
}

void record_unaccepted_range(u64 start, u64 end) {
  // A range in the final map when none was there before boot services
  // ended: there is no table to mark, so everything is accepted now.
  if (confidential_zeroed.unaccepted_memory_table_address == 0) {
    accept_memory_range(start, end);
    return;
  }
  const table_view t = recorded_table();
  const u64 unit = t.unit();
  if (end - start < 2 * unit) {
    accept_memory_range(start, end);
    return;
  }
  // Units are counted from the base: rounding to them, rather than to
  // multiples of the unit, keeps a table whose base is not unit-aligned from
  // marking memory the range does not hold.
  if (const u64 to_unit = (t.base - start) & (unit - 1)) {
    accept_memory_range(start, start + to_unit);
    start += to_unit;
  }
  if (const u64 past_unit = (end - t.base) & (unit - 1)) {
    accept_memory_range(end - past_unit, end);
    end -= past_unit;
  }
  if (start < t.base) {
    accept_memory_range(start, end < t.base ? end : t.base);
    if (end <= t.base) return;
    start = t.base;
  }
  if (end > t.coverage_end) {
    accept_memory_range(start > t.coverage_end ? start : t.coverage_end, end);
    if (start >= t.coverage_end) return;
    end = t.coverage_end;
  }
  const u64 first = (start - t.base) >> t.unit_shift;
  bitmap_set_range(t.bitmap, first, ((end - t.base) >> t.unit_shift) - first);
}

void accept_range_via_bitmap(u64 start, u64 size) {
  if (confidential_zeroed.unaccepted_memory_table_address == 0 || size == 0) return;
  const table_view t = recorded_table();
  const u64 end = start + size;
  if (end < t.base) return;
  const u64 first_unit = ((start > t.base ? start : t.base) - t.base) >> t.unit_shift;
  // Partial units at both ends count.
  const u64 offset_end = end - t.base;
  u64 limit = (offset_end >> t.unit_shift) + ((offset_end & (t.unit() - 1)) != 0 ? 1 : 0);
  if (limit > t.bits) limit = t.bits;
  for (u64 first = first_unit;;) {
    const u64 i = bitmap_find_next_set(t.bitmap, limit, first);
    if (i >= limit) break;
    const u64 j = bitmap_find_next_clear(t.bitmap, limit, i + 1);
    accept_memory_range(t.unit_address(i), t.unit_address(j));
    bitmap_clear_range(t.bitmap, i, j - i);
    first = j + 1;
  }
}
