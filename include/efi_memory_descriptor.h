// One descriptor of the UEFI memory map (as GetMemoryMap returns it):
// the EFI stub hands the final map to the kernel, and the loader reads it
// through the block's firmware hand-off record. Descriptors lie
// descriptor_size bytes apart, which may exceed this record's size.
#pragma once

#include "efi_guid.h"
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
inline constexpr u64 EFI_MEMORY_WB = 0x8;       // write-back cacheable
inline constexpr u64 EFI_MEMORY_XP = 0x4000;    // execute-protected
inline constexpr u64 EFI_MEMORY_RO = 0x20000;   // read-only
inline constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr u64 EFI_MEMORY_SP = 0x40000;  // specific-purpose (soft-reserved)
inline constexpr u64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;

// The EFI stub's copy of the firmware's memory map, as the kernel finds it
// under firmware_memory_map_guid: a header, then the descriptors as
// GetMemoryMap wrote them.
struct firmware_memory_map {
  u64 map_bytes;        // before GetMemoryMap: room; after: bytes returned
  u64 descriptor_size;  // stride of descriptors
  u32 descriptor_version;
  u32 pad_14;
  u64 memory_map_key;
  u64 buffer_bytes;  // room at descriptors
  // buffer_bytes of descriptors follow at 0x28
};
static_assert(sizeof(firmware_memory_map) == 0x28);
CHECK_FIELD(firmware_memory_map, map_bytes, 0x00, 8);
CHECK_FIELD(firmware_memory_map, descriptor_size, 0x08, 8);
CHECK_FIELD(firmware_memory_map, descriptor_version, 0x10, 4);
CHECK_FIELD(firmware_memory_map, pad_14, 0x14, 4);
CHECK_FIELD(firmware_memory_map, memory_map_key, 0x18, 8);
CHECK_FIELD(firmware_memory_map, buffer_bytes, 0x20, 8);
inline constexpr u64 firmware_memory_map_descriptors = 0x28;

// 800f683f-d08b-423a-a293-965c3c6fe2b4: the final map, published for the kernel.
inline constexpr EFI_GUID firmware_memory_map_guid =
    make_efi_guid(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4);
