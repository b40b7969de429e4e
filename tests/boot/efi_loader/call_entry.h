// The jump into the image with the stack alignment an entry must cope with.
#pragma once

#include "firmware.h"

// Calls entry(a, b, c) with the stack pointer at stack mod 16 when it
// starts: System V arguments on x64 with system_v, else UEFI's; on IA32 on
// the stack.
uintn call_entry(bool system_v, uintn entry, uintn a, uintn b, uintn c, int stack);
