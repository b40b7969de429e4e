// Intel TDX guest calls: port I/O through TDVMCALL hypercalls and page
// acceptance through the TDX module (TDCALL leaves 0 and 6).
#pragma once

#include "processor.h"
#include "types.h"

// TDCALL leaves.
inline constexpr u64 tdcall_leaf_vp_vmcall = 0;      // TDG.VP.VMCALL: a hypercall to the host
inline constexpr u64 tdcall_leaf_mem_page_accept = 6;  // TDG.MEM.PAGE.ACCEPT

// TDVMCALL: the registers handed to the host (RCX bit n = register n:
// RDX, RBX, RSI, RDI and R8-R15), the standard-call marker in R10 and the
// sub-functions in R11.
inline constexpr u64 tdvmcall_register_mask = 0xffcc;
inline constexpr u64 tdvmcall_standard = 0;
inline constexpr u64 tdvmcall_io_instruction = 30;
inline constexpr u64 tdvmcall_io_in = 0;
inline constexpr u64 tdvmcall_io_out = 1;

// Page-acceptance levels, in RCX's low bits beside the page address.
inline constexpr u64 tdx_page_level_4k = 0;
inline constexpr u64 tdx_page_level_2m = 1;
inline constexpr u64 tdx_page_level_1g = 2;

// CPUID leaf 0x21 subleaf 0 in a TDX guest: "IntelTDX    " in EBX, EDX, ECX.
inline constexpr u32 cpuid_leaf_tdx = 0x21;
inline constexpr u32 tdx_signature_ebx = 0x65746e49;  // "Inte"
inline constexpr u32 tdx_signature_edx = 0x5844546c;  // "lTDX"
inline constexpr u32 tdx_signature_ecx = 0x20202020;  // "    "

// True when CPUID leaf 0x21 answers the TDX signature (the largest basic
// leaf is not checked first).
bool cpuid_reports_tdx();

// Leaf 0 through the all-registers form with RCX = the register mask;
// returns the TDVMCALL status (R10). A failing TDCALL halts.
u64 tdx_vmcall_checked(tdx_register_block* block);
// Halts with its message; entered again while printing it (the console's
// ports are hypercalls too), it halts without a word.
[[noreturn]] void halt_on_tdvmcall_failure();

// The port operations of a TDX guest. Write statuses are not looked at; a
// failed read gives 0xFF.
void tdvmcall_port_write_byte(u8 value, u16 port);
u8 tdvmcall_port_read_byte(u16 port);
void tdvmcall_port_write_word(u16 value, u16 port);

// Accepts [start, end) in the largest pages that fit, stepping down a level
// at the same address when the module refuses one. True when all of it was
// accepted; false at an unaligned or short tail or a refused 4 KiB page.
bool tdx_accept_range(u64 start, u64 end);
