/*
 * Copies the command line, module records and memory map out of the boot loader's records into the
 * caller's multiboot_inputs. Missing modules, too many modules or no memory information end in
 * fail; a map that is too long is only cut, with a warning.
 */
#include "multiboot_info.h"

#include "console.h"

namespace {

void copy_string(char* dst, u32 bytes, const char* src, const char* what) {
  u32 i = 0;
  for (; src[i]; ++i) {
    // Keeps the last place for the NUL: with bytes = 4, "abc" fits and "abcd" fails at i = 3.
    if (i + 1 == bytes) fail(what);
    dst[i] = src[i];
  }
  dst[i] = 0;
}

}  // namespace

void read_multiboot_info(const multiboot::info* info, multiboot_inputs* out) {
  if (info->flags & multiboot::info_cmdline)
    copy_string(out->cmdline, sizeof out->cmdline,
                reinterpret_cast<const char*>(uintptr_t(info->cmdline)),
                "the loader's command line is too long");
  if ((info->flags & multiboot::info_modules) == 0 || info->mods_count == 0)
    fail("no boot image: pass it as the first module (-initrd \"IMAGE[,INITRD]\")");
  // Must come before the copy loop, since modules has just max_modules places.
  if (info->mods_count > max_modules) fail("more than two modules (the boot image and an initrd)");
  const auto* mods = reinterpret_cast<const multiboot::module*>(uintptr_t(info->mods_addr));
  out->module_count = info->mods_count;
  for (u32 i = 0; i < out->module_count; ++i) out->modules[i] = mods[i];

  if (info->flags & multiboot::info_memory_map) {
    u32 at = info->mmap_addr;
    const u32 end = info->mmap_addr + info->mmap_length;
    while (at < end) {
      const auto* e = reinterpret_cast<const multiboot::mmap_entry*>(uintptr_t(at));
      // The count doubles as the write index, so it has to start at zero.
      if (out->memory_map_count == max_map_entries) {
        say("loader: warning: memory map cut to 128 entries\n");
        break;
      }
      out->memory_map[out->memory_map_count++] = memory_map_entry{e->base_addr, e->length, e->type};
      // size leaves out its own four bytes: a record with size 20 puts the next one 24 bytes on.
      at += e->size + 4;
    }
  } else if (info->flags & multiboot::info_memory) {
    // Widened before the shift, as 4 GiB in KiB (0x400000) would shift out of 32 bits.
    out->memory_map[0] = memory_map_entry{0, u64(info->mem_lower_kib) << 10, AddressRangeMemory};
    out->memory_map[1] = memory_map_entry{0x100000, u64(info->mem_upper_kib) << 10, AddressRangeMemory};
    out->memory_map_count = 2;
  } else {
    fail("the multiboot information has no memory map");
  }
}
