#include "efi-stub/random_placement.h"

#include "efi-stub/firmware_calls.h"
#include "efi-stub/memory_map.h"
#include "efi_memory_descriptor.h"
#include "loader/soft_reserved.h"
#include "physical_memory.h"

namespace {

int log2_of(u64 power_of_two) {
  int k = 0;
  while ((u64{1} << k) < power_of_two) ++k;
  return k;
}

}  // namespace

EFI_STATUS get_random_bytes_from_rng(u64 size, u8* buffer) {
  u64 rng = 0;
  const EFI_STATUS status = efi_locate_protocol(&EFI_RNG_PROTOCOL_GUID, &rng);
  if (efi_error(status)) return status;
  return call_protocol<EFI_RNG_PROTOCOL_X64, EFI_RNG_PROTOCOL_IA32>(
      rng, [](auto* p) { return p->GetRNG; }, rng, u64{0}, size, buffer);
}

u64 descriptor_slot_count(const EFI_MEMORY_DESCRIPTOR& d, u64 size, u64 align, u64 alloc_min,
                          u64 alloc_max) {
  if (d.Type != EfiConventionalMemory) return 0;
  if (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) return 0;
  if ((d.Attribute & EFI_MEMORY_SP) && honours_soft_reserved_memory()) return 0;
  // A descriptor of no pages, or one that wraps past the top of the address
  // space, holds no slot.
  if (d.NumberOfPages == 0 || d.NumberOfPages > (~d.PhysicalStart >> 12) + 1) return 0;
  u64 end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE - 1;
  if (end > alloc_max) end = alloc_max;
  if (end < size) return 0;
  const u64 lowest = d.PhysicalStart > alloc_min ? d.PhysicalStart : alloc_min;
  if (lowest > ~u64{0} - (align - 1)) return 0;
  const u64 first = align_up(lowest, align);
  const u64 last = align_down(end - size + 1, align);
  if (first > last) return 0;
  return ((last - first) >> log2_of(align)) + 1;
}

EFI_STATUS random_placement_allocate(u64 size, u64 align, u64* out_address, u64 random_value,
                                     u32 memory_type, u64 alloc_min, u64 alloc_max) {
  u64 map = 0;
  EFI_STATUS status = fetch_memory_map_copy(&map, false);
  if (efi_error(status)) return status;
  if (align < EFI_PAGE_SIZE) align = EFI_PAGE_SIZE;
  if (alloc_min == 0) alloc_min = align;
  size = align_up(size, EFI_PAGE_SIZE);

  const auto* m = phys_to_pointer<const firmware_memory_map>(map);
  const u64 first_descriptor = map + firmware_memory_map_descriptors;
  auto descriptor = [&](u64 offset) {
    return phys_to_pointer<EFI_MEMORY_DESCRIPTOR>(first_descriptor + offset);
  };
  u64 total = 0;
  u64 reliable_total = 0;
  for (u64 offset = 0; offset < m->map_bytes; offset += m->descriptor_size) {
    EFI_MEMORY_DESCRIPTOR* d = descriptor(offset);
    const u64 n = descriptor_slot_count(*d, size, align, alloc_min, alloc_max);
    d->VirtualStart = n;  // the copy is private: its slot count
    total += n;
    if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) reliable_total += n;
  }
  const bool reliable_only = reliable_total > 0;
  if (reliable_only) total = reliable_total;

  u64 target = u64((static_cast<unsigned __int128>(total) * (random_value & 0xffffffffu)) >> 32);
  status = EFI_OUT_OF_RESOURCES;
  for (u64 offset = 0; total && offset < m->map_bytes; offset += m->descriptor_size) {
    const EFI_MEMORY_DESCRIPTOR* d = descriptor(offset);
    if (reliable_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    if (target >= d->VirtualStart) {
      target -= d->VirtualStart;
      continue;
    }
    const u64 lowest = d->PhysicalStart > alloc_min ? d->PhysicalStart : alloc_min;
    u64 address = align_up(lowest, align) + target * align;
    status = efi_allocate_pages(AllocateAddress, memory_type, size / EFI_PAGE_SIZE, &address);
    if (!efi_error(status)) *out_address = address;
    break;
  }
  efi_free_pool(map);
  return status;
}

EFI_STATUS install_random_seed_table() { return EFI_UNSUPPORTED; }
