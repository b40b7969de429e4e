// Architectural registers and bits of x86-64 that the image's programs use,
// named as the Intel SDM names them (volume 3A unless stated). The assembly
// gets the same values from the generated boot_layout.h (tools/records/).
#pragma once

#include "types.h"

// CR0 (2.5 "Control Registers").
inline constexpr u64 cr0_pe = u64{1} << 0;   // Protection Enable
inline constexpr u64 cr0_mp = u64{1} << 1;   // Monitor Coprocessor
inline constexpr u64 cr0_et = u64{1} << 4;   // Extension Type
inline constexpr u64 cr0_ne = u64{1} << 5;   // Numeric Error
inline constexpr u64 cr0_wp = u64{1} << 16;  // Write Protect
inline constexpr u64 cr0_am = u64{1} << 18;  // Alignment Mask
inline constexpr u32 cr0_pg_bit = 31;
inline constexpr u64 cr0_pg = u64{1} << cr0_pg_bit;  // Paging
// What the 32-bit entry loads to turn paging on and enter long mode.
inline constexpr u64 cr0_long_mode = cr0_pg | cr0_am | cr0_wp | cr0_ne | cr0_et | cr0_mp | cr0_pe;

// CR4 (2.5).
inline constexpr u64 cr4_pae = u64{1} << 5;    // Physical Address Extension
inline constexpr u64 cr4_mce = u64{1} << 6;    // Machine-Check Enable
inline constexpr u32 cr4_la57_bit = 12;
inline constexpr u64 cr4_la57 = u64{1} << cr4_la57_bit;  // 57-bit linear addresses (5-level paging)
// The bits the 64-bit entry keeps of what its caller left in CR4.
inline constexpr u64 cr4_kept_at_entry64 = cr4_pae | cr4_mce | cr4_la57;

// Model-specific registers (volume 4).
inline constexpr u32 msr_ia32_misc_enable = 0x1a0;                  // IA32_MISC_ENABLE
inline constexpr u64 misc_enable_xd_bit_disable = u64{1} << 34;     // XD Bit Disable
inline constexpr u32 msr_ia32_efer = 0xc0000080;                    // IA32_EFER
inline constexpr u32 efer_lme_bit = 8;
inline constexpr u64 efer_lme = u64{1} << efer_lme_bit;             // IA-32e Mode Enable
inline constexpr u64 efer_lma = u64{1} << 10;                       // IA-32e Mode Active

// CPUID (volume 2A, CPUID): leaf 1 EDX.
inline constexpr u32 cpuid_1_edx_fpu = u32{1} << 0;    // FPU: x87 on chip
inline constexpr u32 cpuid_1_edx_pse = u32{1} << 3;    // PSE: Page Size Extension
inline constexpr u32 cpuid_1_edx_msr = u32{1} << 5;    // MSR: RDMSR and WRMSR
inline constexpr u32 cpuid_1_edx_pae = u32{1} << 6;    // PAE: Physical Address Extension
inline constexpr u32 cpuid_1_edx_cx8 = u32{1} << 8;    // CX8: CMPXCHG8B
inline constexpr u32 cpuid_1_edx_pge = u32{1} << 13;   // PGE: Page Global Bit
inline constexpr u32 cpuid_1_edx_cmov = u32{1} << 15;  // CMOV: conditional moves
inline constexpr u32 cpuid_1_edx_fxsr = u32{1} << 24;  // FXSR: FXSAVE and FXRSTOR
inline constexpr u32 cpuid_1_edx_sse = u32{1} << 25;   // SSE
inline constexpr u32 cpuid_1_edx_sse2 = u32{1} << 26;  // SSE2
// The leaf-1 EDX features a processor must have to run the kernel.
inline constexpr u32 cpuid_1_edx_kernel_needs = cpuid_1_edx_fpu | cpuid_1_edx_pse | cpuid_1_edx_msr |
                                                cpuid_1_edx_pae | cpuid_1_edx_cx8 | cpuid_1_edx_pge |
                                                cpuid_1_edx_cmov | cpuid_1_edx_fxsr | cpuid_1_edx_sse |
                                                cpuid_1_edx_sse2;
// Leaf 7 subleaf 0 ECX.
inline constexpr u32 cpuid_7_ecx_la57 = u32{1} << 16;  // LA57: 5-level paging
// Leaf 0x80000001 EDX.
inline constexpr u32 cpuid_80000001_edx_lm = u32{1} << 29;  // Intel 64 Architecture (long mode)

// Paging (4.5 "4-Level Paging and 5-Level Paging"): the linear-address bits
// each level translates start at these shifts.
inline constexpr u32 page_shift = 12;    // offset in a 4 KiB page
inline constexpr u32 level2_shift = 21;  // page-directory entry: 2 MiB
inline constexpr u32 level3_shift = 30;  // page-directory-pointer entry: 1 GiB
inline constexpr u32 level4_shift = 39;  // PML4 entry: 512 GiB
inline constexpr u32 level5_shift = 48;  // PML5 entry: 256 TiB

// The widest physical address an entry can hold (4.5: MAXPHYADDR is at most 52).
inline constexpr u32 max_physical_address_bits = 52;

// Page-fault error code (4.7 "Page-Fault Exceptions").
inline constexpr u64 page_fault_present = u64{1} << 0;       // P: a protection violation
inline constexpr u64 page_fault_user = u64{1} << 2;          // U/S: a user-mode access
inline constexpr u64 page_fault_reserved_bit = u64{1} << 3;  // RSVD: a reserved bit set

// Paging-structure entry bits (4.5, tables 4-14 to 4-20).
inline constexpr u64 pte_present = u64{1} << 0;   // P: Present
inline constexpr u64 pte_writable = u64{1} << 1;  // R/W: Read/write
inline constexpr u64 pte_user = u64{1} << 2;      // U/S: User/supervisor
inline constexpr u64 pte_accessed = u64{1} << 5;  // A: Accessed
inline constexpr u64 pte_dirty = u64{1} << 6;     // D: Dirty
inline constexpr u64 pte_large = u64{1} << 7;     // PS: Page size (2 MiB or 1 GiB leaf)
inline constexpr u64 pte_global = u64{1} << 8;    // G: Global

// Segment descriptors (3.4.5 "Segment Descriptors"): the access byte (bits
// 40-47) and the flags nibble (bits 52-55) around the split base and limit.
inline constexpr u8 descriptor_accessed = 0x01;          // type bit 0: A
inline constexpr u8 descriptor_type_data_rw = 0x02;      // read/write data
inline constexpr u8 descriptor_type_code_rx = 0x0a;      // execute/read code
inline constexpr u8 descriptor_type_tss32_free = 0x09;   // available 32-bit TSS (3.5)
inline constexpr u8 descriptor_code_or_data = 0x10;      // S: not a system descriptor
inline constexpr u8 descriptor_present = 0x80;           // P
inline constexpr u8 descriptor_flag_long = 0x2;          // L: 64-bit code
inline constexpr u8 descriptor_flag_default32 = 0x4;     // D/B: 32-bit operands
inline constexpr u8 descriptor_flag_granularity = 0x8;   // G: limit in 4 KiB units

constexpr u64 segment_descriptor(u32 base, u32 limit, u8 access, u8 flags) {
  return (u64{limit} & 0xffff) | (u64{base} & 0xffffff) << 16 | u64{access} << 40 |
         (u64{limit} >> 16 & 0xf) << 48 | u64{flags} << 52 | (u64{base} >> 24) << 56;
}

// Flat 4 GiB segments: base 0, limit 0xfffff pages.
inline constexpr u32 flat_limit_pages = 0xfffff;
inline constexpr u8 code_access = descriptor_present | descriptor_code_or_data | descriptor_type_code_rx;
inline constexpr u8 data_access = descriptor_present | descriptor_code_or_data | descriptor_type_data_rw;
inline constexpr u64 flat_code32_descriptor = segment_descriptor(
    0, flat_limit_pages, code_access, descriptor_flag_granularity | descriptor_flag_default32);
inline constexpr u64 flat_code64_descriptor = segment_descriptor(
    0, flat_limit_pages, code_access, descriptor_flag_granularity | descriptor_flag_long);
inline constexpr u64 flat_data_descriptor = segment_descriptor(
    0, flat_limit_pages, data_access, descriptor_flag_granularity | descriptor_flag_default32);
// The same with the accessed bit already set, so loading them writes nothing
// back into the table.
inline constexpr u64 descriptor_accessed_bit = u64{descriptor_accessed} << 40;
inline constexpr u64 flat_code32_descriptor_accessed = flat_code32_descriptor | descriptor_accessed_bit;
inline constexpr u64 flat_code64_descriptor_accessed = flat_code64_descriptor | descriptor_accessed_bit;
inline constexpr u64 flat_data_descriptor_accessed = flat_data_descriptor | descriptor_accessed_bit;
// An available 32-bit TSS descriptor with its base and limit filled in later.
inline constexpr u8 tss_access = descriptor_present | descriptor_type_tss32_free;
inline constexpr u64 tss32_descriptor(u32 base, u32 limit, u8 flags) {
  return segment_descriptor(base, limit, tss_access, flags);
}
