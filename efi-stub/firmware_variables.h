// Firmware variables the EFI stub reads and writes: the Secure Boot state
// handed to the kernel and the TCG memory-overwrite request.
#pragma once

#include "boot_parameter_block.h"
#include "efi_records.h"
#include "types.h"

// Values of the block's secure_boot_status (0: nobody has looked).
inline constexpr u8 secure_boot_undetermined = 1;
inline constexpr u8 secure_boot_disabled = 2;
inline constexpr u8 secure_boot_enabled = 3;

// GetVariable(name, vendor, attributes, data_size, data) through the runtime
// services, at the firmware's width; attributes may be null. data_size is a
// UINTN in/out variable: on 32-bit firmware its high half is cleared first.
EFI_STATUS read_firmware_variable(const char16_t* name, const EFI_GUID* vendor, u32* attributes,
                                  u64* data_size, void* data);

// The Secure Boot state from "SecureBoot", "SetupMode" and the shim's
// "MokSBStateRT": secure_boot_undetermined, _disabled or _enabled.
u8 query_secure_boot_mode();

// The main flow's step: a status a handover loader put in the block stays;
// only a 0 is replaced by query_secure_boot_mode().
void record_secure_boot_status(boot_parameter_block* block);

// Asks for memory to be cleared on the next reset by setting an existing
// "MemoryOverwriteRequestControl" to 1; creates nothing where the firmware
// has no such variable. Failures are ignored.
void request_memory_overwrite();
