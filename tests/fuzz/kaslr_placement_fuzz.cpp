// The randomization's memory maps and slot search: a fuzzed legacy map in the
// block, or a fuzzed UEFI map through the hand-off record (descriptor size
// and byte count of the loader's choosing, the map allocated to exactly that
// many bytes), fuzzed avoided ranges, immovable ranges and an extra-data
// chain (records of any length, each allocated to its exact size). Property
// of every slot area found: its slots are 2 MiB-aligned, at or above the
// minimum, end at or below the limit, lie inside one usable region (and one
// immovable range when there are any) and overlap no avoided range, record
// or indirect record's target.
#include <cstring>
#include <vector>

#include "boot_parameter_block.h"
#include "efi_memory_descriptor.h"
#include "fakes/fake_processor.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_block.h"
#include "fuzz/fuzz_memory.h"
#include "loader/acpi.h"
#include "loader/kaslr.h"
#include "loader/kaslr_slots.h"
#include "loader/loader_state.h"
#include "physical_memory.h"

namespace {

constexpr u64 MiB = 0x100000;

// Addresses mostly in the first 64 GiB, on 4 KiB, so that ranges meet.
u64 take_address(fuzz_input& in) {
  const u8 form = in.take<u8>();
  if (form >= 0xf0) return in.take<u64>();
  return u64{in.take<u32>()} << 4;
}

bool overlaps(u64 a, u64 a_end, u64 b, u64 b_bytes) {
  const u64 b_end = saturated_add(b, b_bytes);
  return b < a_end && a < b_end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  loader_state_guard loader_reset;
  fuzz_input in{data, size};
  const u8 control = in.take<u8>();
  const u64 needed = (1 + in.take<u8>() % 64) * 2 * MiB;
  const u64 minimum = align_up(u64{in.take<u16>()} * MiB, 2 * MiB);

  fuzz_memory_reset();
  reset_fake_cpu();
  reset_slot_search();
  boot_parameter_block& block = fuzz_loader_block();
  loader_data.memory_limit = control & 0x40 ? take_address(in) : memory_limit_4level;
  loader_data.gib_pages_to_keep = in.take<u8>() % 4;

  for (phys_range& r : avoid_table)
    if (in.take<u8>() & 1) r = {take_address(in), take_address(in)};
  loader_data.immovable_range_count = in.take<u8>() % 4;
  for (u32 i = 0; i < loader_data.immovable_range_count; ++i)
    immovable_range_table[i] = {take_address(in), take_address(in)};

  struct region {
    u64 start, bytes;
  };
  std::vector<region> usable;
  if (control & 1) {
    // The UEFI map.
    block.firmware_handoff.loader_signature = control & 2 ? handoff_signature_32 : handoff_signature_64;
    const u32 stride = control & 4 ? in.take<u16>() % 128 : sizeof(EFI_MEMORY_DESCRIPTOR) + 8 * (in.take<u8>() % 3);
    const u32 count = in.take<u8>() % 24;
    const u32 bytes = count * stride + in.take<u8>() % 8;
    std::vector<u8> map(bytes);
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
    bool reliable_only = false;
    for (u32 i = 0; stride >= sizeof(EFI_MEMORY_DESCRIPTOR) && i < count; ++i) {
      EFI_MEMORY_DESCRIPTOR d{};
      d.Type = in.take<u8>() % 16;
      d.PhysicalStart = take_address(in);
      d.NumberOfPages = in.take<u8>() >= 0xf8 ? in.take<u64>() : in.take<u32>() % 0x100000;
      const u8 attributes = in.take<u8>();
      d.Attribute = (attributes & 1 ? EFI_MEMORY_MORE_RELIABLE : 0) | (attributes & 2 ? EFI_MEMORY_SP : 0);
      std::memcpy(map.data() + u64{i} * stride, &d, sizeof(d));
      descriptors.push_back(d);
      reliable_only |= (d.Attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
    }
    for (const auto& d : descriptors) {
      if ((d.Type & ~u32{8}) != EfiConventionalMemory || (d.Attribute & EFI_MEMORY_SP)) continue;
      if (reliable_only && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
      if (d.NumberOfPages > ~u64{0} / EFI_PAGE_SIZE) continue;
      usable.push_back({d.PhysicalStart, d.NumberOfPages * EFI_PAGE_SIZE});
    }
    const u64 address = fuzz_memory_place(map.data(), map.size());
    block.firmware_handoff.descriptor_size = stride;
    block.firmware_handoff.memory_map_bytes = bytes;
    block.firmware_handoff.memory_map_low = static_cast<u32>(address);
    block.firmware_handoff.memory_map_high = static_cast<u32>(address >> 32);
  } else {
    block.legacy_map_count = in.take<u8>();
    for (u32 i = 0; i < legacy_map_capacity && in.remaining() > 8; ++i) {
      memory_map_entry& e = block.legacy_memory_map[i];
      e.base_address = take_address(in);
      e.length = take_address(in);
      e.range_type = in.take<u8>() % 4;
      if (i < block.legacy_map_count && e.range_type == AddressRangeMemory) usable.push_back({e.base_address, e.length});
      if (in.take<u8>() & 1) break;
    }
  }
  std::vector<u64> records;
  block.header_copy.extra_data_head = fuzz_extra_data_chain(in, 6, &records);

  scan_usable_memory(minimum, needed);

  FUZZ_ASSERT(loader_data.slot_area_count <= slot_area_capacity);
  u64 total = 0;
  for (u32 i = 0; i < loader_data.slot_area_count; ++i) {
    const slot_area& area = slot_area_table[i];
    FUZZ_ASSERT(area.slot_count >= 1);
    total += area.slot_count;
    FUZZ_ASSERT(area.area_start % (2 * MiB) == 0);
    FUZZ_ASSERT(area.area_start >= minimum);
    u64 end = 0;
    FUZZ_ASSERT(checked_add(area.area_start, (area.slot_count - 1) * 2 * MiB, &end) && checked_add(end, needed, &end));
    FUZZ_ASSERT(end <= loader_data.memory_limit);
    bool in_region = false;
    for (const region& r : usable) in_region |= range_inside(area.area_start, end - area.area_start, r.start, r.bytes);
    FUZZ_ASSERT(in_region);
    if (loader_data.immovable_range_count != 0) {
      bool in_immovable = false;
      for (u32 k = 0; k < loader_data.immovable_range_count; ++k)
        in_immovable |= area.area_start >= immovable_range_table[k].start &&
                        end <= saturated_add(immovable_range_table[k].start, immovable_range_table[k].bytes);
      FUZZ_ASSERT(in_immovable);
    }
    for (const phys_range& r : avoid_table) FUZZ_ASSERT(!overlaps(area.area_start, end, r.start, r.bytes));
    for (u64 address : records) {
      const auto& record = *reinterpret_cast<const extra_data_record*>(fuzz_memory_pointer(address));
      FUZZ_ASSERT(!overlaps(area.area_start, end, address, sizeof(record) + u64{record.body_length}));
      if (record.record_type == extra_type_indirect && record_body_covers<indirect_record>(record)) {
        const auto& indirect = *reinterpret_cast<const indirect_record*>(&record);
        if (indirect.inner_type != indirect_inner_type_ignore)
          FUZZ_ASSERT(!overlaps(area.area_start, end, indirect.target_address, indirect.target_length));
      }
    }
  }
  FUZZ_ASSERT(total == loader_data.total_slot_count);
  return 0;
}
