// Where the running image lies in memory: image offset 0 (the 32-bit entry,
// `_head`) and the end of its last page (zero-initialised data, page-table
// area and the page after it included). In host tests a fake chooses them.
#pragma once

#include "types.h"
#include "x86_arch.h"

// The 64-bit entry's image offset (the 32-bit entry is at 0).
inline constexpr u32 entry64_image_offset = 0x200;

// The selectors of boot_gdt (loader/entries.S).
inline constexpr u16 boot_code32_selector = 0x08;
inline constexpr u16 boot_code64_selector = 0x10;
inline constexpr u16 boot_data_selector = 0x18;
inline constexpr u16 boot_tss_selector = 0x20;
// Null, the three flat segments, and the 16-byte TSS descriptor.
inline constexpr u32 boot_gdt_bytes = boot_tss_selector + 16;
inline constexpr u16 boot_gdt_limit = boot_gdt_bytes - 1;
// The TSS descriptor's low half; its base and limit stay 0.
inline constexpr u64 boot_tss_descriptor = tss32_descriptor(0, 0, descriptor_flag_granularity);

u64 running_image_start();
u64 running_image_end();
