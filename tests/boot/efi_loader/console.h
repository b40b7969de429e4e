// What the EFI test loader says and how it ends QEMU. Its own lines go to
// the debug console (port 0xe9, "efiloader: ..."); the lines that must sit
// among the firmware's, the stub's and the kernel's go to COM1.
#pragma once

#include "firmware.h"

void put(const char* s);
void put_hex(u64 v, int digits);
void put_uintn(uintn v);  // all of a UINTN's hex digits
// A UTF-16 name, '?' for what is not ASCII.
void put_name(const u16* name);
// " status=" and the status.
void put_status(status_t status);

void com1_put(const char* s);
void com1_put_hex(u64 v, int digits);
void com1_put_decimal(u32 v);

// isa-debug-exit values: QEMU's status is 2 x value + 1.
constexpr u8 exit_recorded = 0x31;   // QEMU status 99
constexpr u8 entry_returned = 0x32;  // QEMU status 101
constexpr u8 loader_failed = 0x33;   // QEMU status 103

[[noreturn]] void end_qemu(u8 value);
// "efiloader: failed: WHAT", then QEMU ends with loader_failed.
[[noreturn]] void fail(const char* what);
