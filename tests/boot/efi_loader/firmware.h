// The firmware as the EFI test loader found it, at the width it is built
// for (x64 or IA32), and the calls every part of the loader makes to it.
#pragma once

#include "efi_records.h"
#include "types.h"

// The record of this build's width: NATIVE(EFI_SYSTEM_TABLE) is
// EFI_SYSTEM_TABLE_X64 on x64; NATIVE_LOWER(name) for the lower-case
// records.
#if defined(__x86_64__)
#define NATIVE(name) name##_X64
#define NATIVE_LOWER(name) name##_x64
#else
#define NATIVE(name) name##_IA32
#define NATIVE_LOWER(name) name##_ia32
#endif

using SYSTEM_TABLE = NATIVE(EFI_SYSTEM_TABLE);
using BOOT_SERVICES = NATIVE(EFI_BOOT_SERVICES);
using RUNTIME_SERVICES = NATIVE(EFI_RUNTIME_SERVICES);
static_assert(sizeof(SYSTEM_TABLE::BootServices) == sizeof(void*));

// The Windows target's default convention is UEFI's on both widths.
using uintn = std::uintptr_t;
using status_t = uintn;
constexpr status_t error_bit = uintn{1} << (8 * sizeof(uintn) - 1);
constexpr status_t invalid_parameter = error_bit | 2;
constexpr status_t unsupported = error_bit | 3;
constexpr status_t buffer_too_small = error_bit | 5;
constexpr status_t access_denied = error_bit | 15;

// The function at address, as type F.
template <typename F>
F member(uintn address) {
  return reinterpret_cast<F>(address);
}

// The firmware's own tables, set once at the entry.
struct firmware_tables {
  SYSTEM_TABLE* system;
  const BOOT_SERVICES* services;
  const RUNTIME_SERVICES* runtime;
};
extern firmware_tables firmware;

// bytes of zeroed loader data, from the firmware's AllocatePages.
u64 allocate(u64 bytes);

// InstallProtocolInterface of interface under guid on *handle (0: a new
// handle); a refusal fails the loader with failure.
void install_protocol(uintn* handle, const EFI_GUID* guid, const void* interface, const char* failure);
