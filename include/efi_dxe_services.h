// Our own definition of the PI DXE services table (PI, volume 2) and the
// GCD memory-space descriptor its GetMemorySpaceDescriptor fills.
#pragma once

#include "efi_records.h"

inline constexpr EFI_GUID DXE_SERVICES_TABLE_GUID =
    make_efi_guid(0x05ad34ba, 0x6f02, 0x4214, 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9);
// "DXE_SERV" read as a little-endian u64.
inline constexpr u64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;

// The PI DXE services table (PI, volume 2): the header, then
// the global coherency domain, dispatcher and firmware-volume services.
#define EFI_DXE_SERVICES_FIELDS(F) \
  F(HDR, Hdr)                      \
  F(N, AddMemorySpace)             \
  F(N, AllocateMemorySpace)        \
  F(N, FreeMemorySpace)            \
  F(N, RemoveMemorySpace)          \
  F(N, GetMemorySpaceDescriptor)   \
  F(N, SetMemorySpaceAttributes)   \
  F(N, GetMemorySpaceMap)          \
  F(N, AddIoSpace)                 \
  F(N, AllocateIoSpace)            \
  F(N, FreeIoSpace)                \
  F(N, RemoveIoSpace)              \
  F(N, GetIoSpaceDescriptor)       \
  F(N, GetIoSpaceMap)              \
  F(N, Dispatch)                   \
  F(N, Schedule)                   \
  F(N, Trust)                      \
  F(N, ProcessFirmwareVolume)      \
  F(N, SetMemorySpaceCapabilities)
EFI_WIDTH_RECORDS(EFI_DXE_SERVICES, EFI_DXE_SERVICES_FIELDS);
static_assert(sizeof(EFI_DXE_SERVICES_X64) == 0x18 + 18 * 8);
static_assert(sizeof(EFI_DXE_SERVICES_IA32) == 0x18 + 18 * 4);
CHECK_FIELD(EFI_DXE_SERVICES_X64, GetMemorySpaceDescriptor, 0x38, 8);
CHECK_FIELD(EFI_DXE_SERVICES_X64, SetMemorySpaceAttributes, 0x40, 8);
CHECK_FIELD(EFI_DXE_SERVICES_X64, SetMemorySpaceCapabilities, 0xa0, 8);
CHECK_FIELD(EFI_DXE_SERVICES_IA32, GetMemorySpaceDescriptor, 0x28, 4);
CHECK_FIELD(EFI_DXE_SERVICES_IA32, SetMemorySpaceAttributes, 0x2c, 4);
CHECK_FIELD(EFI_DXE_SERVICES_IA32, SetMemorySpaceCapabilities, 0x5c, 4);

// EFI_GCD_MEMORY_SPACE_DESCRIPTOR, as GetMemorySpaceDescriptor(base, &d)
// fills it: UINT64 fields, the EFI_GCD_MEMORY_TYPE enum, two handles (UINTN
// wide; on IA32 the record keeps the 8-byte alignment of its UINT64s).
#define EFI_GCD_MEMORY_SPACE_DESCRIPTOR_FIELDS(F) \
  F(U64, BaseAddress)                             \
  F(U64, Length)                                  \
  F(U64, Capabilities)                            \
  F(U64, Attributes)                              \
  F(U32, GcdMemoryType)                           \
  F(PAD_X64, Pad24)                               \
  F(N, ImageHandle)                               \
  F(N, DeviceHandle)                              \
  F(PAD_IA32, Pad2c)
EFI_WIDTH_RECORDS(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, EFI_GCD_MEMORY_SPACE_DESCRIPTOR_FIELDS);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_X64) == 0x38);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_IA32) == 0x30);
CHECK_FIELD(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_X64, BaseAddress, 0x00, 8);
CHECK_FIELD(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_X64, Length, 0x08, 8);
CHECK_FIELD(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_X64, Capabilities, 0x10, 8);
CHECK_FIELD(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_X64, Attributes, 0x18, 8);
CHECK_FIELD(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_X64, GcdMemoryType, 0x20, 4);
CHECK_FIELD(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_X64, ImageHandle, 0x28, 8);
CHECK_FIELD(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_X64, DeviceHandle, 0x30, 8);
CHECK_FIELD(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_IA32, Attributes, 0x18, 8);
CHECK_FIELD(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_IA32, GcdMemoryType, 0x20, 4);
CHECK_FIELD(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_IA32, ImageHandle, 0x24, 4);
CHECK_FIELD(EFI_GCD_MEMORY_SPACE_DESCRIPTOR_IA32, DeviceHandle, 0x28, 4);

// EFI_GCD_MEMORY_TYPE values the stub treats as memory.
inline constexpr u32 EfiGcdMemoryTypeSystemMemory = 2;
inline constexpr u32 EfiGcdMemoryTypeMoreReliable = 5;
