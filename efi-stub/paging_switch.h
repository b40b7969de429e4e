// The paging level the kernel is entered with on 64-bit firmware, and the
// protection attributes of memory the stub is about to execute.
//
// efi_setup_5level_paging copies the loader core's paging trampoline into
// two pages below 4 GiB while boot services are up; switch_paging_mode uses
// them after the exit, as the last step before the kernel jump, when the
// firmware's level is not the one wanted. make_range_executable makes a
// range read-only and executable through the memory-attribute protocol, or
// removes read-only and execute-protect through the DXE services.
#pragma once

#include "efi_records.h"
#include "processor.h"
#include "types.h"
#include "x86_arch.h"

// The processor operations of the switch, in one table so that host tests
// see their order. The image fills it at run time (no initialised data may
// hold an address).
struct paging_switch_processor {
  u64 (*read_cr3)();
  u64 (*read_cr4)();
  void (*disable_interrupts)();
  void (*load_gdt)(const descriptor_table_register& gdtr);
  // Near call to the trampoline copy at code with RDI = top_table.
  void (*call_trampoline)(u64 code, u64 top_table);
};
static_assert(sizeof(paging_switch_processor) == 5 * sizeof(void*));

// The processor's own operations (cpu::, the fake processor on the host).
paging_switch_processor processor_paging_switch_operations();

// The GDT loaded for the trampoline and left to the kernel: null, 32-bit
// code at 0x08, 64-bit code at 0x10.
inline constexpr u32 switch_gdt_entries = 3;
inline constexpr u16 switch_gdt_limit = switch_gdt_entries * 8 - 1;
extern "C" const u64 switch_gdt[switch_gdt_entries];

// Flags of the new level-5 table's entry 0: present, writable, user,
// accessed, dirty.
inline constexpr u64 switch_top_entry_flags = 0x67;
// The trampoline loads CR3 in 32-bit mode.
inline constexpr u64 switch_table_limit = 0xffffffffull;
inline constexpr u8 trampoline_page_fill = 0x90;  // NOP

// 32-bit firmware, or no LA57: EFI_SUCCESS, nothing prepared. Else the
// trampoline pages; fails only when they cannot be allocated. Whether the
// code page could be made executable is kept for paging_switch_ready.
EFI_STATUS efi_setup_5level_paging();

// Once the options are parsed, before the exit: when the trampoline's code
// page could not be made executable, its pages are given back (the switch
// must not run from a page that may be execute-protected) and the failure
// is returned if the switch was due; EFI_SUCCESS otherwise.
EFI_STATUS paging_switch_ready();

// After the exit from boot services: switches to 5-level paging (firmware at
// 4 levels, "no5lvl" absent) or to 4-level paging (firmware at 5 levels,
// "no5lvl" given) through the trampoline copy, with interrupts disabled
// (they stay so) and switch_gdt loaded. Nothing when no copy exists or the
// level is the wanted one.
void switch_paging_mode();
void switch_paging_mode_with(const paging_switch_processor& processor);

// Makes the pages holding [start, start + bytes) read-only and executable.
// Memory-attribute protocol: its failure is returned (after a warning).
// DXE services: system and more-reliable memory marked RO or XP is set to
// EFI_MEMORY_WB; failures are warnings and EFI_SUCCESS is returned.
EFI_STATUS make_range_executable(u64 start, u64 bytes);

// Through the memory-attribute protocol only (nothing without it): reads
// the attributes of [base, base + bytes), makes the first code_bytes
// read-only, then clears execute-protect on them when the region had it,
// else sets it on the rest. Each failing call is a warning. No caller yet.
void remap_image_code_readonly(u64 base, u64 bytes, u64 code_bytes);
