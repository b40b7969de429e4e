// What the test loader's files share: start.S's entries, the linker's
// symbols and the routines the compiler may call.
#pragma once

#include "types.h"

extern "C" {
[[noreturn]] void enter_entry32(u32 entry, u32 block, u32 tsc_slot, u32 set_df);
[[noreturn]] void enter_entry64(u32 top_table, u32 cr4, u32 entry, u32 block, u32 tsc_slot,
                                u32 set_df);
extern char loader_image_start[], loader_image_end[];
extern char handoff_page_start[], handoff_page_end[];
[[noreturn]] void loader_main(u32 magic, u32 info_address);

// The compiler may call these for copies and clears.
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
}

// The loader's own command line and the kernel's, at the most.
inline constexpr u32 cmdline_buffer_bytes = 4096;

// A loader address (below 4 GiB) as the image sees it.
inline u32 address_of(const void* p) { return u32(reinterpret_cast<uintptr_t>(p)); }
