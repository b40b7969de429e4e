// The unaccepted-memory table the firmware publishes: init_unaccepted_table
// over a fuzzed table (version, unit, base, bitmap) named by an "EL64"
// hand-off, then accept_range_via_bitmap for a fuzzed kernel region and
// record_unaccepted_range for a fuzzed range, in a simulated TDX guest whose
// module accepts every page. The table is consistent with its memory: it
// is allocated to its exact size, 0x18 + bitmap_bytes bytes, so a read past
// its end is an ASan finding. A refused table or a range the module cannot
// accept halts.
// Properties: the region's marked units are accepted and cleared, nothing
// else is accepted or changed; a recorded range is covered by what was
// accepted and the units marked in it, and no bit outside it changes.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "boot_parameter_block.h"
#include "confidential/confidential_state.h"
#include "confidential/unaccepted_memory.h"
#include "fakes/fake_processor.h"
#include "fakes/fake_tdx_module.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_block.h"
#include "fuzz/fuzz_memory.h"
#include "loader/console.h"
#include "loader/efi_tables.h"
#include "loader/guest_hooks.h"
#include "loader/loader_state.h"
#include "physical_memory.h"
#include "port_io.h"
#include "unaccepted_memory_table.h"

namespace {

using u128 = unsigned __int128;
using ranges = std::vector<std::pair<u128, u128>>;

constexpr u64 max_bitmap_bytes = 64;
constexpr u64 max_range_bytes = 0x2000000;  // 32 MiB

// Joins intervals into sorted, disjoint runs.
ranges joined(ranges r) {
  std::sort(r.begin(), r.end());
  ranges out;
  for (const auto& [a, b] : r) {
    if (a == b) continue;
    if (!out.empty() && a <= out.back().second)
      out.back().second = std::max(out.back().second, b);
    else
      out.push_back({a, b});
  }
  return out;
}

ranges accepted(const fake_tdx_module& module) {
  ranges r;
  for (const auto& [address, bytes] : module.accepted) r.push_back({address, u128{address} + bytes});
  return joined(r);
}

bool bit(const std::vector<u8>& bitmap, u64 i) { return bitmap[i / 8] >> (i % 8) & 1; }

struct geometry {
  u64 base, unit, bits;
  u128 unit_start(u64 i) const { return u128{base} + u128{i} * unit; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  confidential_state_guard confidential_reset;
  loader_state_guard loader_reset;
  fuzz_input in{data, size};
  const u8 control = in.take<u8>();
  unaccepted_memory_table header{};
  header.table_version = control & 1 ? in.take<u32>() : 1;
  header.unit_bytes = control & 2 ? in.take<u32>() : u32{0x1000} << (in.take<u8>() % 12);
  header.base_address = control & 4 ? in.take<u64>() : u64{in.take<u16>()} << 20;
  header.bitmap_bytes = in.take<u8>() % (max_bitmap_bytes + 1);
  const u64 region_start = control & 8 ? in.take<u64>() : header.base_address + (u64{in.take<u16>()} << 12);
  const u64 region_bytes = (in.take<u32>() % max_range_bytes) & ~u64(control & 16 ? 0 : 0xfff);
  const u64 record_start = control & 32 ? in.take<u64>() : header.base_address + (u64{in.take<u16>()} << 12);
  const u64 record_bytes = (in.take<u32>() % max_range_bytes) & ~u64(control & 64 ? 0 : 0xfff);
  std::vector<u8> bitmap = in.take_bytes(header.bitmap_bytes);
  bitmap.resize(header.bitmap_bytes, 0);

  fuzz_memory_reset();
  reset_fake_cpu();
  loader_data.boot_port_io = {port_read_byte, port_write_byte, port_write_word};
  fake_tdx_module module;
  module.install();

  std::vector<u8> table(sizeof header + bitmap.size());
  std::memcpy(table.data(), &header, sizeof header);
  if (!bitmap.empty()) std::memcpy(table.data() + sizeof header, bitmap.data(), bitmap.size());
  const u64 table_address = fuzz_memory_place(table.data(), table.size());
  u8* placed_bitmap = fuzz_memory_pointer(table_address) + unaccepted_table_bitmap_offset;
  efi_config_table_64 entry{};
  std::memcpy(entry.VendorGuid, &unaccepted_memory_table_guid, sizeof(EFI_GUID));
  entry.VendorTable = table_address;
  efi_system_table_64 system_table{};
  system_table.NumberOfTableEntries = 1;
  system_table.ConfigurationTable = fuzz_memory_place(&entry, sizeof entry);
  boot_parameter_block& block = fuzz_loader_block();
  block.firmware_handoff.loader_signature = handoff_signature_64;
  fuzz_block_system_table(block, fuzz_memory_place(&system_table, sizeof system_table));

  bool found = false;
  try {
    found = init_unaccepted_table();
  } catch (const cpu_halted&) {
    FUZZ_ASSERT(header.table_version != 1 || !unaccepted_table_unit_valid(header.unit_bytes));
    return 0;
  }
  FUZZ_ASSERT(found && confidential_zeroed.unaccepted_memory_table_address == table_address);
  // Units that would end beyond the address space are not used.
  const geometry g{header.base_address, header.unit_bytes,
                   std::min<u64>(header.bitmap_bytes * 8, (~header.base_address) / header.unit_bytes)};
  auto current = [&] { return std::vector<u8>(placed_bitmap, placed_bitmap + bitmap.size()); };

  // The kernel's region (its end kept in the address space).
  const u64 start = region_start, end = region_start + std::min(region_bytes, ~region_start);
  std::vector<u8> before = current();
  try {
    accept_range_via_bitmap(start, end - start);
  } catch (const cpu_halted&) {
    return 0;  // a marked unit the module cannot take as pages
  }
  std::vector<u8> after = current();
  ranges expected;
  for (u64 i = 0; i < header.bitmap_bytes * 8; ++i) {
    const bool touches = i < g.bits && end > start && g.unit_start(i) < end && g.unit_start(i + 1) > start;
    if (touches && bit(before, i)) {
      expected.push_back({g.unit_start(i), g.unit_start(i + 1)});
      FUZZ_ASSERT(!bit(after, i));
    } else {
      FUZZ_ASSERT(bit(after, i) == bit(before, i));
    }
  }
  FUZZ_ASSERT(accepted(module) == joined(expected));

  // A range of the final memory map recorded in the bitmap.
  module.accepted.clear();
  const u64 from = record_start, to = record_start + std::min(record_bytes, ~record_start);
  before = current();
  try {
    record_unaccepted_range(from, to);
  } catch (const cpu_halted&) {
    return 0;
  }
  after = current();
  ranges covered = accepted(module);
  for (const auto& [a, b] : covered) FUZZ_ASSERT(a >= from && b <= to);
  for (u64 i = 0; i < header.bitmap_bytes * 8; ++i) {
    const bool inside = i < g.bits && g.unit_start(i) >= from && g.unit_start(i + 1) <= to;
    if (!inside) FUZZ_ASSERT(bit(after, i) == bit(before, i));
    if (inside && bit(after, i)) covered.push_back({g.unit_start(i), g.unit_start(i + 1)});
  }
  if (from < to) FUZZ_ASSERT(joined(covered) == (ranges{{from, to}}));
  return 0;
}
