// The loader's random source for the placement of the kernel (and a seed
// ingredient for the EFI stub).
#pragma once

#include "types.h"

// Multiplier of the final 128-bit fold.
inline constexpr u64 random_fold_multiplier = 0x5d6008cbf3848dd3;
inline constexpr int rdrand_attempts = 10;
// Read-backs of the i8254 before its count is taken as it stands: a machine
// without a timer answers every read with the null-count bit set.
inline constexpr int i8254_readback_attempts = 100;

// i8254 ports and the read-back command that latches counter 0's count and
// status (8254 data sheet, read-back command).
inline constexpr u16 i8254_counter0_port = 0x40;
inline constexpr u16 i8254_command_port = 0x43;
inline constexpr u8 i8254_readback_counter0 = 0xc2;
inline constexpr u8 i8254_status_null_count = 0x40;

// A random 64-bit value: a hash of the build banner and the boot parameter
// block, mixed with RDRAND and the time-stamp counter where the processor has
// them, else with the i8254 count. label names the purpose; it does not enter
// the result. Needs loader_data.boot_parameter_block_address.
u64 mix_random_long(const char* label);
