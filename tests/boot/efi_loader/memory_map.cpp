#include "memory_map.h"

#include "console.h"
#include "efi_memory_descriptor.h"
#include "freestanding.h"
#include "recording_table.h"
#include "unaccepted_memory_table.h"

namespace {

// The range the recording table's GetMemoryMap reports as unaccepted.
u64 unaccepted_start = 0;
u64 unaccepted_end = 0;
constexpr u32 unaccepted_memory_type = 15;
constexpr u64 unaccepted_alignment = 2 << 20;

// Moves [from, end) up by distance bytes (overlapping: from the top down).
void memmove_up(u8* from, u8* end, std::size_t distance) {
  for (u8* p = end; p-- > from;) p[distance] = *p;
}

// The descriptor holding the unaccepted range split in up to three: before
// it, the range as type 15, after it. The buffer has room for two more.
void split_unaccepted(u8* map, uintn* size, uintn stride) {
  const uintn count = *size / stride;
  for (uintn i = 0; i < count; ++i) {
    u8* at = map + i * stride;
    auto d = read<EFI_MEMORY_DESCRIPTOR>(at);
    const u64 end = d.PhysicalStart + d.NumberOfPages * 4096;
    if (d.PhysicalStart > unaccepted_start || end < unaccepted_end) continue;
    // Room for the pieces: the later descriptors move up by two.
    memmove_up(at + stride, map + *size, 2 * stride);
    EFI_MEMORY_DESCRIPTOR before = d, range = d, after = d;
    before.NumberOfPages = (unaccepted_start - d.PhysicalStart) / 4096;
    range.Type = unaccepted_memory_type;
    range.PhysicalStart = unaccepted_start;
    range.NumberOfPages = (unaccepted_end - unaccepted_start) / 4096;
    after.PhysicalStart = unaccepted_end;
    after.NumberOfPages = (end - unaccepted_end) / 4096;
    uintn written = 0;
    const EFI_MEMORY_DESCRIPTOR pieces[3] = {before, range, after};
    for (const auto& piece : pieces) {
      if (!piece.NumberOfPages) continue;
      memcpy(at + written * stride, &piece, sizeof piece);
      written += 1;
    }
    // Pieces left out close up the gap.
    if (written < 3) {
      u8* from = at + 3 * stride;
      u8* to = at + written * stride;
      const uintn tail = map + *size + 2 * stride - from;
      for (uintn b = 0; b < tail; ++b) to[b] = from[b];
    }
    *size += (written - 1) * stride;
    return;
  }
  fail("unaccepted range not in the memory map");
}

// The firmware's own unaccepted-memory table, of the given version: from
// one unit below the range's unit on, two bytes of bitmap (a span the stub
// would not make), all clear.
void install_unaccepted_table(u32 version) {
  const u64 bitmap_bytes = 2;
  u64 address = 0;
  const auto allocate_pool = member<status_t (*)(u32, uintn, u64*)>(firmware.services->AllocatePool);
  if (allocate_pool(9 /* EfiACPIReclaimMemory */, uintn(sizeof(unaccepted_memory_table) + bitmap_bytes),
                    &address) & error_bit)
    fail("AllocatePool");
  auto* table = reinterpret_cast<unaccepted_memory_table*>(uintn(address));
  table->table_version = version;
  table->unit_bytes = unaccepted_table_default_unit;
  table->base_address = (unaccepted_start & ~(unaccepted_alignment - 1)) - unaccepted_alignment;
  table->bitmap_bytes = bitmap_bytes;
  memset(reinterpret_cast<u8*>(table) + unaccepted_table_bitmap_offset, 0, uintn(bitmap_bytes));
  if (following_install_configuration_table(&unaccepted_memory_table_guid, uintn(address)) & error_bit)
    fail("InstallConfigurationTable(unaccepted memory)");
  put("efiloader: unaccepted table version ");
  put_hex(version, 2);
  put(" at ");
  put_hex(address, 16);
  put("\n");
}

// Descriptors appended to the map: one page each, alternately reserved and
// unusable (so no two merge), from an address above this machine's memory.
uintn extra_descriptors = 0;
uintn extra_growth = 0;
constexpr u64 extra_base = 0xfe00000000;
constexpr u32 extra_types[2] = {0 /* EfiReservedMemoryType */, 8 /* EfiUnusableMemory */};

// The firmware's map with the unaccepted range split out and the extra
// descriptors appended. A call answered EFI_BUFFER_TOO_SMALL (a size probe)
// grows the extra descriptors by extra_growth: the map then grows between
// any two sizings.
status_t recording_get_memory_map(uintn* size, u8* map, uintn* key, uintn* descriptor_size,
                                  u32* version) {
  const uintn room = *size;
  const status_t status = member<status_t (*)(uintn*, u8*, uintn*, uintn*, u32*)>(
      firmware.services->GetMemoryMap)(size, map, key, descriptor_size, version);
  if (status != 0 && status != buffer_too_small) return status;
  const uintn stride = *descriptor_size;
  const uintn split = unaccepted_end ? 2 : 0;
  if (status == buffer_too_small || room < *size + (split + extra_descriptors) * stride) {
    extra_descriptors += extra_growth;
    *size += (split + extra_descriptors) * stride;
    return buffer_too_small;
  }
  if (split) split_unaccepted(map, size, stride);
  for (uintn k = 0; k < extra_descriptors; ++k) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = extra_types[k & 1];
    d.PhysicalStart = extra_base + u64{k} * 4096;
    d.NumberOfPages = 1;
    memset(map + *size, 0, stride);
    memcpy(map + *size, &d, sizeof d);
    *size += stride;
  }
  return 0;
}

}  // namespace

void reserve_unaccepted(const options& o) {
  const u64 offset = o.unaccepted_offset_kib * 1024;
  const u64 bytes = o.unaccepted_kib * 1024;
  const u64 area = allocate(bytes + offset + unaccepted_alignment);
  unaccepted_start = ((area + unaccepted_alignment - 1) & ~(unaccepted_alignment - 1)) + offset;
  unaccepted_end = unaccepted_start + bytes;
  put("efiloader: unaccepted ");
  put_hex(unaccepted_start, 16);
  put("-");
  put_hex(unaccepted_end, 16);
  put("\n");
  if (o.unaccepted_table >= 0) install_unaccepted_table(u32(o.unaccepted_table));
}

void set_up_memory_map(const options& o) {
  extra_descriptors = o.extra_descriptors;
  extra_growth = o.extra_growth;
  if (o.unaccepted_kib || o.extra_descriptors || o.extra_growth)
    record_memory_map(reinterpret_cast<uintn>(&recording_get_memory_map));
}
