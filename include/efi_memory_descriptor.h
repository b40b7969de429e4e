// One descriptor of the UEFI memory map (as GetMemoryMap returns it):
// the EFI stub hands the final map to the kernel, and the loader reads it
// through the block's firmware hand-off record. Descriptors lie
// descriptor_size bytes apart, which may exceed this record's size.
#pragma once

#include "types.h"

struct EFI_MEMORY_DESCRIPTOR {
  u32 Type;
  u32 Pad;
  u64 PhysicalStart;
  u64 VirtualStart;
  u64 NumberOfPages;  // 4 KiB pages
  u64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
CHECK_FIELD(EFI_MEMORY_DESCRIPTOR, Type, 0x00, 4);
CHECK_FIELD(EFI_MEMORY_DESCRIPTOR, Pad, 0x04, 4);
CHECK_FIELD(EFI_MEMORY_DESCRIPTOR, PhysicalStart, 0x08, 8);
CHECK_FIELD(EFI_MEMORY_DESCRIPTOR, VirtualStart, 0x10, 8);
CHECK_FIELD(EFI_MEMORY_DESCRIPTOR, NumberOfPages, 0x18, 8);
CHECK_FIELD(EFI_MEMORY_DESCRIPTOR, Attribute, 0x20, 8);

inline constexpr u64 EFI_PAGE_SIZE = 0x1000;

// Memory types (EFI_MEMORY_TYPE).
enum : u32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
};

// Attribute bits.
inline constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr u64 EFI_MEMORY_SP = 0x40000;  // specific-purpose (soft-reserved)
