/*
 * Picks a random physical region for the kernel and passes random bytes on to it in a
 * configuration table. random_placement_allocate counts the slots of each descriptor in its own
 * copy of the memory map, scales the caller's random value to a slot number, and walks the map
 * again to turn that number into an address. install_random_seed_table merges the firmware's RNG,
 * a firmware variable and an earlier table into one new table. Both allocate through boot
 * services, so they must run before the exit from them.
 */
#include "efi-stub/random_placement.h"

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/memory_map.h"
#include "efi_memory_descriptor.h"
#include "loader/lib/memory.h"
#include "loader/soft_reserved.h"
#include "physical_memory.h"
#include "efi_protocol/rng.h"

namespace {

// The shift by this result stands for a division by the alignment, which holds for powers of two
// alone: 0x200000 gives 21.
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
  if (rng == 0) return EFI_NOT_FOUND;  // a null interface is no protocol
  return call_protocol<EFI_RNG_PROTOCOL_X64, EFI_RNG_PROTOCOL_IA32>(
      rng, [](auto* p) { return p->GetRNG; }, rng, u64{0}, size, buffer);
}

u64 descriptor_slot_count(const EFI_MEMORY_DESCRIPTOR& d, u64 size, u64 align, u64 alloc_min,
                          u64 alloc_max) {
  if (d.Type != EfiConventionalMemory) return 0;
  // Such memory may be taken away at run time, which a running kernel could not survive.
  if (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) return 0;
  if ((d.Attribute & EFI_MEMORY_SP) && honours_soft_reserved_memory()) return 0;
  // A descriptor of no pages, or one that wraps past the top of the address
  // space, holds no slot.
  if (d.NumberOfPages == 0 || d.NumberOfPages > (~d.PhysicalStart >> 12) + 1) return 0;
  // The last byte, not the one after it: a descriptor that reaches the top of the address space
  // would otherwise end at 0.
  u64 end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE - 1;
  if (end > alloc_max) end = alloc_max;
  // Keeps end - size + 1 from wrapping below zero.
  if (end < size) return 0;
  const u64 lowest = d.PhysicalStart > alloc_min ? d.PhysicalStart : alloc_min;
  // Here align_up would wrap round to a low address.
  if (lowest > ~u64{0} - (align - 1)) return 0;
  const u64 first = align_up(lowest, align);
  // Example: 16 MiB to 32 MiB with size 4 MiB and align 2 MiB gives first = 0x1000000 and last =
  // 0x1c00000, so (0xc00000 >> 21) + 1 = 7 slots.
  const u64 last = align_down(end - size + 1, align);
  if (first > last) return 0;
  return ((last - first) >> log2_of(align)) + 1;
}

EFI_STATUS random_placement_allocate(u64 size, u64 align, u64* out_address, u64 random_value,
                                     u32 memory_type, u64 alloc_min, u64 alloc_max) {
  u64 map = 0;
  EFI_STATUS status = fetch_memory_map_copy(&map, false);
  if (efi_error(status)) return status;
  // The firmware allocates whole 4 KiB pages, so a finer alignment could give an address it cannot
  // allocate.
  if (align < EFI_PAGE_SIZE) align = EFI_PAGE_SIZE;
  // Address 0 is thus never a slot.
  if (alloc_min == 0) alloc_min = align;
  size = align_up(size, EFI_PAGE_SIZE);

  const auto* m = phys_to_pointer<const firmware_memory_map>(map);
  const u64 first_descriptor = map + firmware_memory_map_descriptors;
  // A descriptor size of 0 describes no descriptor.
  const u64 count = m->descriptor_size ? m->map_bytes / m->descriptor_size : 0;
  // Steps by the size the firmware reported, which may be larger than the structure declared here.
  auto descriptor = [&](u64 i) {
    return phys_to_pointer<EFI_MEMORY_DESCRIPTOR>(first_descriptor + i * m->descriptor_size);
  };
  u64 total = 0;
  u64 reliable_total = 0;
  for (u64 i = 0; i < count; ++i) {
    EFI_MEMORY_DESCRIPTOR* d = descriptor(i);
    const u64 n = descriptor_slot_count(*d, size, align, alloc_min, alloc_max);
    d->VirtualStart = n;  // the copy is private: its slot count
    total += n;
    if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) reliable_total += n;
  }
  // Ordinary memory is used only when no more-reliable descriptor has a slot; the second pass must
  // then skip the same descriptors that this total leaves out.
  const bool reliable_only = reliable_total > 0;
  if (reliable_only) total = reliable_total;

  // Scales 32 random bits to 0..total-1 without a division; the 128-bit product cannot overflow.
  // With 10 slots and 0x80000000 the target is 5, and a random value of 0 always picks the first
  // slot.
  u64 target = u64((static_cast<unsigned __int128>(total) * (random_value & 0xffffffffu)) >> 32);
  status = EFI_OUT_OF_RESOURCES;
  for (u64 i = 0; total && i < count; ++i) {
    const EFI_MEMORY_DESCRIPTOR* d = descriptor(i);
    if (reliable_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    // Slots are numbered through the map in descriptor order. With counts 7 and 3, target 8 leaves
    // 1 after the first descriptor and so means the second slot of the second one.
    if (target >= d->VirtualStart) {
      target -= d->VirtualStart;
      continue;
    }
    // Must match the start computed in descriptor_slot_count, or the slot number would lead to a
    // different address than the one counted.
    const u64 lowest = d->PhysicalStart > alloc_min ? d->PhysicalStart : alloc_min;
    u64 address = align_up(lowest, align) + target * align;
    status = efi_allocate_pages(AllocateAddress, memory_type, size / EFI_PAGE_SIZE, &address);
    if (!efi_error(status)) *out_address = address;
    // One attempt only: if the firmware refuses this address, its status goes to the caller and no
    // other slot is tried.
    break;
  }
  efi_free_pool(map);
  return status;
}

namespace {

constexpr u64 rng_seed_rng_bytes = 32;
constexpr u32 rng_seed_previous_max = 512;
constexpr u64 rng_seed_header_bytes = 4;  // seed_length
// "RandomSeed" in UTF-16.
constexpr char16_t random_seed_variable[] = u"RandomSeed";
// Ends in a line feed, so that the next message starts its own line.
constexpr char retaining_previous_seed[] =
    STUB_LOG_WARNING "WARNING: Retaining bootloader-supplied seed only\n";

EFI_STATUS get_rng(u64 rng, const EFI_GUID* algorithm, u64 bytes, u8* buffer) {
  return call_protocol<EFI_RNG_PROTOCOL_X64, EFI_RNG_PROTOCOL_IA32>(
      rng, [](auto* p) { return p->GetRNG; }, rng, algorithm, bytes, buffer);
}

// GetVariable("RandomSeed", rng_seed_table_guid, no attributes, &size,
// buffer); size is a UINTN in/out variable.
EFI_STATUS get_random_seed_variable(u64* size, u8* buffer) {
  limit_to_firmware_uintn(size);
  return call_runtime_service([](auto* rt) { return rt->GetVariable; }, random_seed_variable,
                              &rng_seed_table_guid, u64{0}, size, buffer);
}

// Stops at the largest value, so that an absurd variable size makes the allocation fail instead of
// wrapping to a small buffer.
u64 saturating_add(u64 a, u64 b) { return a + b < a ? ~u64{0} : a + b; }

}  // namespace

EFI_STATUS install_random_seed_table() {
  u64 rng = 0;
  const EFI_STATUS locate = efi_locate_protocol(&EFI_RNG_PROTOCOL_GUID, &rng);
  const bool have_rng = !efi_error(locate) && rng != 0;
  u64 variable_bytes = 0;
  // A size query: with no room offered, the call fails but reports the bytes needed. The count
  // stays 0 if there is no such variable.
  get_random_seed_variable(&variable_bytes, nullptr);
  if (!have_rng && variable_bytes == 0) return locate;

  const u64 previous = lookup_system_config_table(rng_seed_table_guid);
  u32 previous_bytes = 0;
  if (previous) {
    copy_bytes(&previous_bytes, phys_to_pointer<const u8>(previous), 4);
    // An implausible length makes the earlier table count as empty, so none of its bytes are read.
    if (previous_bytes > rng_seed_previous_max) previous_bytes = 0;
  }
  u64 room = rng_seed_header_bytes;
  room = saturating_add(room, have_rng ? rng_seed_rng_bytes : 0);
  room = saturating_add(room, variable_bytes);
  room = saturating_add(room, previous_bytes);
  u64 table = 0;
  // The kernel reads the table after boot services end; this memory type is not handed out as free
  // memory at that point.
  EFI_STATUS status = efi_allocate_pool(EfiACPIReclaimMemory, room, &table);
  if (efi_error(status)) {
    stub_log_message(STUB_LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    if (previous) stub_log_message(retaining_previous_seed);
    return status;
  }
  u8* seed = phys_to_pointer<u8>(table) + rng_seed_header_bytes;
  u64 filled = 0;
  if (have_rng) {
    status = get_rng(rng, &EFI_RNG_ALGORITHM_RAW, rng_seed_rng_bytes, seed);
    // Raw output is optional for an RNG driver; a null algorithm selects the driver's default.
    if (status == EFI_UNSUPPORTED) status = get_rng(rng, nullptr, rng_seed_rng_bytes, seed);
    if (status == EFI_SUCCESS) filled = rng_seed_rng_bytes;
  }
  if (variable_bytes) {
    u64 read_bytes = variable_bytes;
    // Written right behind the RNG's bytes, or at the start when the RNG gave none, so the seed
    // has no gap.
    EFI_STATUS read = get_random_seed_variable(&read_bytes, seed + filled);
    EFI_STATUS erased = read;
    // Setting the variable with size 0 deletes it, so the next boot cannot be given the same seed.
    if (!efi_error(read))
      erased = call_runtime_service([](auto* rt) { return rt->SetVariable; }, random_seed_variable,
                                    &rng_seed_table_guid, u32{0}, u64{0}, u64{0});
    if (!efi_error(read) && !efi_error(erased) && read_bytes <= variable_bytes) {
      filled += read_bytes;
    } else {
      // Bytes that stay in the variable must not be handed on.
      fill_bytes(seed + filled, 0, variable_bytes);
      status = efi_error(read) ? read : erased;
    }
  }
  // The earlier seed is added only to fresh bytes. With none, the earlier table stays installed as
  // it is.
  if (filled != 0) {
    if (previous_bytes) {
      copy_bytes(seed + filled, phys_to_pointer<const u8>(previous) + rng_seed_header_bytes,
                 previous_bytes);
      filled += previous_bytes;
    }
    const u32 length = u32(filled);
    copy_bytes(phys_to_pointer<u8>(table), &length, 4);
    status = efi_install_configuration_table(&rng_seed_table_guid, table);
    // The new table has replaced the earlier one under the same GUID, so only now may the old
    // bytes be wiped and their pool freed.
    if (!efi_error(status)) {
      if (previous_bytes) {
        fill_bytes(phys_to_pointer<u8>(previous) + rng_seed_header_bytes, 0, previous_bytes);
        efi_free_pool(previous);
      }
      return EFI_SUCCESS;
    }
  }
  if (!efi_error(status)) status = EFI_NOT_FOUND;  // no bytes from any source
  // Seed bytes may already be in the buffer; they are cleared before the pool goes back to the
  // firmware.
  fill_bytes(phys_to_pointer<u8>(table), 0, room);
  efi_free_pool(table);
  stub_log_message(STUB_LOG_WARNING
                   "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  if (previous) stub_log_message(retaining_previous_seed);
  return status;
}
