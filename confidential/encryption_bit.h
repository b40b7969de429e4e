// Verification that the encryption bit takes effect: a random word written
// through the current mapping must read back the same through new tables.
#pragma once

#include "types.h"

// 8 bytes of initialised data: two u32 words for the 32-bit entry's check,
// one u64 for check_encryption_bit_with_table.
extern "C" u64 encryption_check_word;

// Returns top_table when the check passes or does not apply (no mask or no
// status); halts without a message when the word reads back differently.
u64 check_encryption_bit_with_table(u64 top_table);
