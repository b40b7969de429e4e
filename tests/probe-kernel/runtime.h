// The probe kernel's position-independent runtime: the serial report writer,
// the exit through isa-debug-exit, the exception table and its report, and
// the kernel's own page tables. These files are built with -fPIE and refer to
// everything RIP-relative, so they run the same at the physical placement
// (before the kernel's own page tables exist) and at the virtual address.
#pragma once

#include "probe_kernel.h"
#include "types.h"

#pragma GCC visibility push(hidden)

extern "C" {
// Linker-script and assembly symbols.
extern char probe_text_start[];
extern char probe_bss_start[];
extern char probe_bss_end[];
extern char probe_exception_stubs[];
extern probe::entry_state probe_entry_state;
extern u64 probe_abs64_data[];

// Called by the entry on the kernel's own stack: programs the serial port,
// installs the exception table, builds the kernel's page tables and loads
// them. Returns the distance from the physical to the virtual placement.
u64 probe_early_setup();
}

namespace probe {

// Serial report on COM1, one key=value per line.
void console_init();
void put_char(char c);
void put_text(const char* text);
void put_hex(u64 value, unsigned digits = 16);
void put_decimal(u64 value);
void put_key(const char* key);        // "key="
void put_key_index(const char* prefix, u32 index);  // "prefix<index>="
void end_line();
void put_line_hex(const char* key, u64 value, unsigned digits = 16);
void put_line_decimal(const char* key, u64 value);
void put_line_text(const char* key, const char* value);

// Writes value to the isa-debug-exit port, then halts for good (a machine
// without the device stops here).
[[noreturn]] void probe_exit(u8 exit_value);

// Points the exception vectors 0-31 at the stubs where the code runs now.
void install_exception_table();

// The physical load address and the distance to the virtual placement, as the
// early set-up found them.
u64 physical_load_address();
u64 virtual_delta();
int paging_levels();

// After the switch to virtual addresses: lets the page-table pool be reached
// at its virtual address.
void page_tables_at_virtual_address();

// Makes [start, start + bytes) reachable at its physical address in the
// kernel's own tables (the first 4 GiB are mapped from the start); false when
// it lies beyond the processor's physical address width or the pool is empty.
bool ensure_identity_mapped(u64 start, u64 bytes);

// The report's first lines.
void report_begin();

// Compares the absolute references of relocation_tables.S with where their
// targets are, reports every mismatch and one line per kind; true when all
// match.
bool report_relocation_checks();

// Ends the report with the verdict fail: the rest of the kernel's absolute
// references cannot be trusted.
[[noreturn]] void stop_after_relocation_failure();

// Where the kernel's text starts in the address space the code runs in.
u64 running_text_address();

// Highest physical address width the processor reports (CPUID 0x80000008).
unsigned physical_address_bits();

}  // namespace probe

#pragma GCC visibility pop
