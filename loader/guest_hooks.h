// The loader core's hooks into confidential-guest support. On a machine that
// is no confidential guest they change nothing, except that the encryption
// set-up clears the confidential-computing blob address in the block.
#pragma once

#include "boot_parameter_block.h"
#include "types.h"

// The page-table bit that marks encrypted memory (0 = none) and the SEV
// status word (bit 0 SEV, bit 1 SEV-ES, bit 2 SEV-SNP). Kept in initialised
// data: the 32-bit entry writes the status before the image copies itself.
extern u64 memory_encryption_mask;
extern u64 memory_encryption_status;

inline constexpr u64 sev_status_es = 1u << 1;

// 64-bit entry: establishes the encryption mask and status.
extern "C" void setup_sev_guest(boot_parameter_block* block);
// In a TDX guest, routes the port operations through hypercalls.
void tdx_detect_and_hook_io();
// True when the firmware left an unaccepted-memory table.
bool init_unaccepted_table();
// Accepts what is still unaccepted in [start, start + size).
void accept_range_via_bitmap(u64 start, u64 size);

struct saved_register_frame;

// Identity-map builder: maps the confidential-computing blob and its CPUID
// table and verifies the encryption bit of top_table against the tables in
// CR3, before top_table is loaded; returns top_table.
u64 map_snp_tables_and_verify(u64 top_table);
// Returns when SEV-SNP is off or every SEV-SNP feature in use is supported.
void report_unsupported_snp_features();
// Page-fault handler: true when the address lies in the boot GHCB page.
bool is_boot_ghcb_page(u64 address);
// Page-state changes of one 4 KiB page around its encryption-bit change.
void make_page_private(u64 address);
void make_page_shared(u64 address);
// Exception teardown: shuts the boot GHCB down.
void teardown_boot_ghcb();
// The #VC handlers the entry stubs call: CPUID only (first stage), and every
// intercepted instruction through the GHCB (second stage).
extern "C" void early_vc_cpuid_handler(saved_register_frame* frame, u64 exit_code);
extern "C" void vc_emulate_via_ghcb(saved_register_frame* frame, u64 exit_code);
// Fills the instruction decoder's table pointers (the GHCB set-up calls it).
void init_insn_attr_table_ptrs();
