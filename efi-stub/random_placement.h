// Randomness from the firmware and the random choice of the kernel's
// physical region.
#pragma once

#include "efi_memory_descriptor.h"
#include "efi_records.h"
#include "types.h"
#include "efi_protocol/rng.h"

// size bytes from EFI_RNG_PROTOCOL's default algorithm into buffer.
EFI_STATUS get_random_bytes_from_rng(u64 size, u8* buffer);

// Slots (align-aligned starts of a size-byte region) that one descriptor
// offers in [alloc_min, alloc_max]; 0 for anything but usable conventional
// memory. size is a multiple of 4 KiB, align a power of two.
u64 descriptor_slot_count(const EFI_MEMORY_DESCRIPTOR& d, u64 size, u64 align, u64 alloc_min,
                          u64 alloc_max);

// Picks slot (total x low 32 bits of random_value) >> 32 among all slots of
// the memory map (the more-reliable ones only, when they offer any) and
// allocates exactly it; *out_address is written only on success.
EFI_STATUS random_placement_allocate(u64 size, u64 align, u64* out_address, u64 random_value,
                                     u32 memory_type, u64 alloc_min, u64 alloc_max);

// Publishes the kernel's seed table (rng_seed_table_guid) from the firmware's
// RNG, the "RandomSeed" variable and an earlier stage's table.
EFI_STATUS install_random_seed_table();
