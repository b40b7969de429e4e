// What the test loader takes from the multiboot information QEMU hands it:
// its own command line, the modules (the boot image, then an initial RAM
// disk) and the memory map.
#pragma once

#include "boot_parameter_block.h"
#include "loader.h"
#include "multiboot.h"

inline constexpr u32 max_modules = 2;
inline constexpr u32 max_map_entries = 128;

struct multiboot_inputs {
  char cmdline[cmdline_buffer_bytes];
  multiboot::module modules[max_modules];
  u32 module_count;
  memory_map_entry memory_map[max_map_entries];
  u32 memory_map_count;
};

// Fills *out (zeroed) from info; fails without a module or a memory map.
void read_multiboot_info(const multiboot::info* info, multiboot_inputs* out);
