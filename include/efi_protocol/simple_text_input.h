// Our own definition of the simple text-input protocol (ConIn) and its key
// record.
#pragma once

#include "efi_records.h"

// EFI_SIMPLE_TEXT_INPUT_PROTOCOL (ConIn): Reset(this, extended),
// ReadKeyStroke(this, key), and the event WaitForKey.
#define EFI_SIMPLE_TEXT_INPUT_MEMBERS(X) \
  X(Reset, 2)                            \
  X(ReadKeyStroke, 2)
#define EFI_SIMPLE_TEXT_INPUT_TAIL(F) F(N, WaitForKey)
EFI_FUNCTION_RECORDS(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, EFI_NO_FIELDS, EFI_SIMPLE_TEXT_INPUT_MEMBERS,
                     EFI_SIMPLE_TEXT_INPUT_TAIL);
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_X64) == 0x18);
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_IA32) == 0x0c);
CHECK_FIELD(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_X64, ReadKeyStroke, 0x08, 8);
CHECK_FIELD(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_X64, WaitForKey, 0x10, 8);
CHECK_FIELD(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_IA32, ReadKeyStroke, 0x04, 4);
CHECK_FIELD(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_IA32, WaitForKey, 0x08, 4);

struct EFI_WIDTH_PACKED EFI_INPUT_KEY {
  u16 ScanCode;
  u16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);
CHECK_FIELD(EFI_INPUT_KEY, UnicodeChar, 0x02, 2);
