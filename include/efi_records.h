// Our own definitions of the UEFI core records the image and its test
// programs use: status codes, the table header, the system table, the boot
// and runtime services tables, the variables the stub reads and writes. The
// protocols have a header each in efi_protocol/. Each comes at both firmware
// layouts: X64 (pointers and UINTN 8 bytes) and IA32 (4 bytes;
// UINT64 members keep 8 bytes and natural alignment). Members that hold a
// pointer or a function are plain UINTN-wide integers here: the stub calls
// them through its firmware-call layer, which knows the width.
//
// Packed with explicit padding, so the layout is the same whatever compiler
// and ABI include it (the host tests, the image, the 32-bit test programs).
#pragma once

#include "efi_guid.h"
#include "efi_width.h"
#include "types.h"

// Packing stops the compiler from adding padding, so a gap that firmware has must be written out
// as a pad member. It matters most for u64 members: the 32-bit System V ABI aligns them to 4
// inside a struct, the 64-bit one to 8, and one declaration would otherwise yield two layouts. A
// packed struct also has alignment 1, so a pointer to a member carries no alignment promise. The
// macro is undefined at the end of the header, which keeps it out of files that include it.
#define EFI_RECORDS_PACKED __attribute__((packed))

// EFI_STATUS: 64-bit here; the error bit is the top bit. On 32-bit firmware
// the status is 32 bits wide with the error bit at 31.
using EFI_STATUS = u64;
// A status from 32-bit firmware has to get its bit 31 moved to bit 63 before it is tested or
// compared here. Merely zero-extended, 0x80000005 has bit 63 clear, so efi_error() would call it a
// success and it would not equal EFI_BUFFER_TOO_SMALL.
inline constexpr EFI_STATUS EFI_ERROR_BIT = 1ull << 63;
// Zero is the one value that means plain success; a nonzero status with the top bit clear is a
// UEFI warning.
inline constexpr EFI_STATUS EFI_SUCCESS = 0;
// The error codes are the top bit plus a small number, so they can be compared as whole values:
// EFI_LOAD_ERROR is 0x8000000000000001. The numbers are fixed by UEFI and are not consecutive
// here, so a new code needs its own number from the specification, not the next one in this list.
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// For calls that fill a caller's buffer, such as GetMemoryMap, this is an expected answer as well
// as a failure: the size argument comes back holding the bytes needed, and the caller allocates
// and calls again.
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
inline constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;

// Tests the top bit alone, so a warning counts as no error. That differs from comparing with
// EFI_SUCCESS: status 1 gives false here, though it is not EFI_SUCCESS.
constexpr bool efi_error(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

// "IBI SYST" read as a little-endian u64.
inline constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;

struct EFI_RECORDS_PACKED EFI_TABLE_HEADER {
  u64 Signature;
  // UEFI puts the major version in the high 16 bits and the minor version, times ten, in the low
  // ones: 2.10 is 0x00020064. A service added in a later revision exists only if this value is
  // high enough.
  u32 Revision;
  // Counts the bytes of the whole table, this header included, so it is larger than 24 for a table
  // with members after the header.
  u32 HeaderSize;
  // Taken over HeaderSize bytes with this field itself counted as zero. Code that replaces a
  // pointer in a table therefore has to set the field to zero, recompute the sum and store it, or
  // the table no longer verifies.
  u32 CRC32;
  u32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
CHECK_FIELD(EFI_TABLE_HEADER, Signature, 0x00, 8);
CHECK_FIELD(EFI_TABLE_HEADER, Revision, 0x08, 4);
CHECK_FIELD(EFI_TABLE_HEADER, HeaderSize, 0x0c, 4);
CHECK_FIELD(EFI_TABLE_HEADER, CRC32, 0x10, 4);
CHECK_FIELD(EFI_TABLE_HEADER, Reserved, 0x14, 4);

// EFI_SYSTEM_TABLE.
#define EFI_SYSTEM_TABLE_FIELDS(F)                   \
  F(HDR, Hdr)                                        \
  F(N, FirmwareVendor) /* UTF-16 string */           \
  F(U32, FirmwareRevision)                           \
  F(PAD_X64, pad_24)                                 \
  F(N, ConsoleInHandle)                              \
  F(N, ConIn)                                        \
  F(N, ConsoleOutHandle)                             \
  F(N, ConOut) /* EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL */ \
  F(N, StandardErrorHandle)                          \
  F(N, StdErr)                                       \
  F(N, RuntimeServices)                              \
  F(N, BootServices)                                 \
  F(N, NumberOfTableEntries)                         \
  F(N, ConfigurationTable)
EFI_WIDTH_RECORDS(EFI_SYSTEM_TABLE, EFI_SYSTEM_TABLE_FIELDS);
static_assert(sizeof(EFI_SYSTEM_TABLE_X64) == 0x78);
CHECK_FIELD(EFI_SYSTEM_TABLE_X64, Hdr, 0x00, 24);
CHECK_FIELD(EFI_SYSTEM_TABLE_X64, FirmwareVendor, 0x18, 8);
CHECK_FIELD(EFI_SYSTEM_TABLE_X64, FirmwareRevision, 0x20, 4);
CHECK_FIELD(EFI_SYSTEM_TABLE_X64, ConsoleInHandle, 0x28, 8);
CHECK_FIELD(EFI_SYSTEM_TABLE_X64, ConIn, 0x30, 8);
CHECK_FIELD(EFI_SYSTEM_TABLE_X64, ConsoleOutHandle, 0x38, 8);
CHECK_FIELD(EFI_SYSTEM_TABLE_X64, ConOut, 0x40, 8);
CHECK_FIELD(EFI_SYSTEM_TABLE_X64, StandardErrorHandle, 0x48, 8);
CHECK_FIELD(EFI_SYSTEM_TABLE_X64, StdErr, 0x50, 8);
CHECK_FIELD(EFI_SYSTEM_TABLE_X64, RuntimeServices, 0x58, 8);
CHECK_FIELD(EFI_SYSTEM_TABLE_X64, BootServices, 0x60, 8);
CHECK_FIELD(EFI_SYSTEM_TABLE_X64, NumberOfTableEntries, 0x68, 8);
CHECK_FIELD(EFI_SYSTEM_TABLE_X64, ConfigurationTable, 0x70, 8);

static_assert(sizeof(EFI_SYSTEM_TABLE_IA32) == 0x48);
CHECK_FIELD(EFI_SYSTEM_TABLE_IA32, Hdr, 0x00, 24);
CHECK_FIELD(EFI_SYSTEM_TABLE_IA32, FirmwareVendor, 0x18, 4);
CHECK_FIELD(EFI_SYSTEM_TABLE_IA32, FirmwareRevision, 0x1c, 4);
CHECK_FIELD(EFI_SYSTEM_TABLE_IA32, ConsoleInHandle, 0x20, 4);
CHECK_FIELD(EFI_SYSTEM_TABLE_IA32, ConIn, 0x24, 4);
CHECK_FIELD(EFI_SYSTEM_TABLE_IA32, ConsoleOutHandle, 0x28, 4);
CHECK_FIELD(EFI_SYSTEM_TABLE_IA32, ConOut, 0x2c, 4);
CHECK_FIELD(EFI_SYSTEM_TABLE_IA32, StandardErrorHandle, 0x30, 4);
CHECK_FIELD(EFI_SYSTEM_TABLE_IA32, StdErr, 0x34, 4);
CHECK_FIELD(EFI_SYSTEM_TABLE_IA32, RuntimeServices, 0x38, 4);
CHECK_FIELD(EFI_SYSTEM_TABLE_IA32, BootServices, 0x3c, 4);
CHECK_FIELD(EFI_SYSTEM_TABLE_IA32, NumberOfTableEntries, 0x40, 4);
CHECK_FIELD(EFI_SYSTEM_TABLE_IA32, ConfigurationTable, 0x44, 4);

// EFI_BOOT_SERVICES: the header, then one function pointer per service in
// this order. The member list (name, number of parameters; the two
// variadic services count their fixed ones) is written once and expanded at
// both widths.
#define EFI_BOOT_SERVICES_MEMBERS(X) \
  X(RaiseTPL, 1)                        \
  X(RestoreTPL, 1)                      \
  X(AllocatePages, 4)                   \
  X(FreePages, 2)                       \
  X(GetMemoryMap, 5)                    \
  X(AllocatePool, 3)                    \
  X(FreePool, 1)                        \
  X(CreateEvent, 5)                     \
  X(SetTimer, 3)                        \
  X(WaitForEvent, 3)                    \
  X(SignalEvent, 1)                     \
  X(CloseEvent, 1)                      \
  X(CheckEvent, 1)                      \
  X(InstallProtocolInterface, 4)        \
  X(ReinstallProtocolInterface, 4)      \
  X(UninstallProtocolInterface, 3)      \
  X(HandleProtocol, 3)                  \
  X(Reserved, 0)                        \
  X(RegisterProtocolNotify, 3)          \
  X(LocateHandle, 5)                    \
  X(LocateDevicePath, 3)                \
  X(InstallConfigurationTable, 2)       \
  X(LoadImage, 6)                       \
  X(StartImage, 3)                      \
  X(Exit, 4)                            \
  X(UnloadImage, 1)                     \
  X(ExitBootServices, 2)                \
  X(GetNextMonotonicCount, 1)           \
  X(Stall, 1)                           \
  X(SetWatchdogTimer, 4)                \
  X(ConnectController, 4)               \
  X(DisconnectController, 3)            \
  X(OpenProtocol, 6)                    \
  X(CloseProtocol, 4)                   \
  X(OpenProtocolInformation, 4)         \
  X(ProtocolsPerHandle, 3)              \
  X(LocateHandleBuffer, 5)              \
  X(LocateProtocol, 3)                  \
  X(InstallMultipleProtocolInterfaces, 2) \
  X(UninstallMultipleProtocolInterfaces, 2) \
  X(CalculateCrc32, 3)                  \
  X(CopyMem, 3)                         \
  X(SetMem, 3)                          \
  X(CreateEventEx, 6)

EFI_FUNCTION_RECORDS(EFI_BOOT_SERVICES, EFI_TABLE_HEADER_FIELD, EFI_BOOT_SERVICES_MEMBERS,
                     EFI_NO_FIELDS);
static_assert(sizeof(EFI_BOOT_SERVICES_X64) == 0x178);
static_assert(sizeof(EFI_BOOT_SERVICES_IA32) == 0xc8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, Hdr, 0x00, 24);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, Hdr, 0x00, 24);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, RaiseTPL, 0x18, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, RestoreTPL, 0x20, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, AllocatePages, 0x28, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, FreePages, 0x30, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, GetMemoryMap, 0x38, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, AllocatePool, 0x40, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, FreePool, 0x48, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, CreateEvent, 0x50, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, SetTimer, 0x58, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, WaitForEvent, 0x60, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, SignalEvent, 0x68, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, CloseEvent, 0x70, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, CheckEvent, 0x78, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, InstallProtocolInterface, 0x80, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, ReinstallProtocolInterface, 0x88, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, UninstallProtocolInterface, 0x90, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, HandleProtocol, 0x98, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, Reserved, 0xa0, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, RegisterProtocolNotify, 0xa8, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, LocateHandle, 0xb0, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, LocateDevicePath, 0xb8, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, InstallConfigurationTable, 0xc0, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, LoadImage, 0xc8, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, StartImage, 0xd0, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, Exit, 0xd8, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, UnloadImage, 0xe0, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, ExitBootServices, 0xe8, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, GetNextMonotonicCount, 0xf0, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, Stall, 0xf8, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, SetWatchdogTimer, 0x100, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, ConnectController, 0x108, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, DisconnectController, 0x110, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, OpenProtocol, 0x118, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, CloseProtocol, 0x120, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, OpenProtocolInformation, 0x128, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, ProtocolsPerHandle, 0x130, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, LocateHandleBuffer, 0x138, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, LocateProtocol, 0x140, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, InstallMultipleProtocolInterfaces, 0x148, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, UninstallMultipleProtocolInterfaces, 0x150, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, CalculateCrc32, 0x158, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, CopyMem, 0x160, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, SetMem, 0x168, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_X64, CreateEventEx, 0x170, 8);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, RaiseTPL, 0x18, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, RestoreTPL, 0x1c, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, AllocatePages, 0x20, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, FreePages, 0x24, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, GetMemoryMap, 0x28, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, AllocatePool, 0x2c, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, FreePool, 0x30, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, CreateEvent, 0x34, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, SetTimer, 0x38, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, WaitForEvent, 0x3c, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, SignalEvent, 0x40, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, CloseEvent, 0x44, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, CheckEvent, 0x48, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, InstallProtocolInterface, 0x4c, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, ReinstallProtocolInterface, 0x50, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, UninstallProtocolInterface, 0x54, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, HandleProtocol, 0x58, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, Reserved, 0x5c, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, RegisterProtocolNotify, 0x60, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, LocateHandle, 0x64, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, LocateDevicePath, 0x68, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, InstallConfigurationTable, 0x6c, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, LoadImage, 0x70, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, StartImage, 0x74, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, Exit, 0x78, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, UnloadImage, 0x7c, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, ExitBootServices, 0x80, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, GetNextMonotonicCount, 0x84, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, Stall, 0x88, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, SetWatchdogTimer, 0x8c, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, ConnectController, 0x90, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, DisconnectController, 0x94, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, OpenProtocol, 0x98, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, CloseProtocol, 0x9c, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, OpenProtocolInformation, 0xa0, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, ProtocolsPerHandle, 0xa4, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, LocateHandleBuffer, 0xa8, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, LocateProtocol, 0xac, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, InstallMultipleProtocolInterfaces, 0xb0, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, UninstallMultipleProtocolInterfaces, 0xb4, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, CalculateCrc32, 0xb8, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, CopyMem, 0xbc, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, SetMem, 0xc0, 4);
CHECK_FIELD(EFI_BOOT_SERVICES_IA32, CreateEventEx, 0xc4, 4);

// CreateEvent type and SetTimer kind.
inline constexpr u32 EVT_TIMER = 0x80000000u;
inline constexpr u32 TimerRelative = 2;
// LocateHandleBuffer search type.
inline constexpr u32 ByProtocol = 2;

// EFI_RUNTIME_SERVICES: the header, then one function pointer per service.
#define EFI_RUNTIME_SERVICES_MEMBERS(X) \
  X(GetTime, 2)                         \
  X(SetTime, 1)                         \
  X(GetWakeupTime, 3)                   \
  X(SetWakeupTime, 2)                   \
  X(SetVirtualAddressMap, 4)            \
  X(ConvertPointer, 2)                  \
  X(GetVariable, 5)                     \
  X(GetNextVariableName, 3)             \
  X(SetVariable, 5)                     \
  X(GetNextHighMonotonicCount, 1)       \
  X(ResetSystem, 4)                     \
  X(UpdateCapsule, 3)                   \
  X(QueryCapsuleCapabilities, 4)        \
  X(QueryVariableInfo, 4)
EFI_FUNCTION_RECORDS(EFI_RUNTIME_SERVICES, EFI_TABLE_HEADER_FIELD, EFI_RUNTIME_SERVICES_MEMBERS,
                     EFI_NO_FIELDS);
static_assert(sizeof(EFI_RUNTIME_SERVICES_X64) == 0x88);
static_assert(sizeof(EFI_RUNTIME_SERVICES_IA32) == 0x50);
CHECK_FIELD(EFI_RUNTIME_SERVICES_X64, GetVariable, 0x48, 8);
CHECK_FIELD(EFI_RUNTIME_SERVICES_X64, SetVariable, 0x58, 8);
CHECK_FIELD(EFI_RUNTIME_SERVICES_IA32, GetVariable, 0x30, 4);
CHECK_FIELD(EFI_RUNTIME_SERVICES_IA32, SetVariable, 0x38, 4);

// The kernel's seed table and the vendor GUID of the "RandomSeed" variable.
inline constexpr EFI_GUID rng_seed_table_guid =
    make_efi_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);
// Firmware variables: the attribute bits of GetVariable and SetVariable and
// the vendor GUIDs of the variables the stub reads and writes.
inline constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;
// "SecureBoot", "SetupMode".
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE =
    make_efi_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
// "MokSBStateRT", the shim's run-time copy of its validation state.
inline constexpr EFI_GUID mok_state_vendor_guid =
    make_efi_guid(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);
// "MemoryOverwriteRequestControl" (TCG Platform Reset Attack Mitigation).
inline constexpr EFI_GUID MEMORY_ONLY_RESET_CONTROL_GUID =
    make_efi_guid(0xe20939be, 0x32d4, 0x41be, 0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29);

#undef EFI_RECORDS_PACKED
