// The stub's main routine, reached from every entry in 64-bit mode, and its
// way back to the firmware.
#pragma once

#include "efi_records.h"
#include "payload_format.h"
#include "types.h"

// (image handle, system table, boot parameter block or 0); never returns.
// Makes the block and command line when none was given, reads the stub's
// options, places the kernel at a random region of the firmware's memory,
// leaves boot services and enters the kernel; failures before the exit go
// back to the firmware through Exit.
extern "C" [[noreturn]] void efi_stub_entry(u64 image_handle, u64 system_table, u64 block);

// The firmware's Exit(handle, status, 0, null); halts if Exit returns. On
// 32-bit firmware the status is narrowed to 32 bits.
[[noreturn]] void exit_to_firmware(u64 image_handle, EFI_STATUS status);

// The error routine of the decompression: prints the warning and returns.
void report_decompression_failure(const char* message);

// Jumps to entry with RSI = block on the current stack (efi-stub/entries.S);
// host tests link a fake.
extern "C" [[noreturn]] void efi_enter_kernel(u64 entry, u64 block);

inline constexpr u64 stub_region_alignment = kernel_segment_alignment;
inline constexpr u64 stub_region_minimum = 0x1000000;
