// Multiboot (version 1) records: the header a multiboot program carries in
// its first 8 KiB, and the information record the boot loader hands it in
// EBX (EAX holding multiboot_loader_magic).
#pragma once

#define MULTIBOOT_HEADER_MAGIC 0x1badb002
// Flags of the header: bit 0 page-aligned modules, bit 1 memory information.
#define MULTIBOOT_HEADER_FLAGS 0x00000003
#define MULTIBOOT_LOADER_MAGIC 0x2badb002

#ifndef __ASSEMBLER__

#include "types.h"

namespace multiboot {

inline constexpr u32 loader_magic = MULTIBOOT_LOADER_MAGIC;

// Bits of info.flags that say which fields are valid.
inline constexpr u32 info_memory = 1u << 0;
inline constexpr u32 info_cmdline = 1u << 2;
inline constexpr u32 info_modules = 1u << 3;
inline constexpr u32 info_memory_map = 1u << 6;

struct info {
  u32 flags;
  u32 mem_lower_kib;  // memory from 0, in KiB
  u32 mem_upper_kib;  // memory from 1 MiB, in KiB
  u32 boot_device;
  u32 cmdline;        // physical address of a NUL-terminated string
  u32 mods_count;
  u32 mods_addr;      // array of module records
  u32 symbols[4];
  u32 mmap_length;    // bytes of memory-map records
  u32 mmap_addr;
};
CHECK_FIELD(info, flags, 0, 4);
CHECK_FIELD(info, mem_lower_kib, 4, 4);
CHECK_FIELD(info, mem_upper_kib, 8, 4);
CHECK_FIELD(info, cmdline, 16, 4);
CHECK_FIELD(info, mods_count, 20, 4);
CHECK_FIELD(info, mods_addr, 24, 4);
CHECK_FIELD(info, mmap_length, 44, 4);
CHECK_FIELD(info, mmap_addr, 48, 4);

struct module {
  u32 mod_start;  // first byte
  u32 mod_end;    // one past the last byte
  u32 string;     // the module's command line ("file args")
  u32 reserved;
};
static_assert(sizeof(module) == 16);

// One memory-map record; the next one starts size + 4 bytes further.
struct __attribute__((packed)) mmap_entry {
  u32 size;  // bytes after this field
  u64 base_addr;
  u64 length;
  u32 type;  // 1 = usable RAM
};
static_assert(sizeof(mmap_entry) == 24);

}  // namespace multiboot

#endif
