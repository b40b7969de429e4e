/*
 * Picks a random physical address and a random virtual address for the kernel, unless "nokaslr" is
 * given. pick_kaslr_load_addresses resets the shared search state in loader_data and avoid_table,
 * fills in the ranges to avoid, and lets the command line lower the memory limit. It then feeds
 * the firmware or legacy memory map to the slot search, which records areas in slot_area_table,
 * and draws one slot from them. That order matters, because the scan reads the limits and avoided
 * ranges as it goes. The virtual address is drawn separately, even when no physical region was
 * found.
 */
#include "loader/kaslr.h"

#include "boot_parameter_block.h"
#include "checked_arithmetic.h"
#include "efi_memory_descriptor.h"
#include "loader/acpi.h"
#include "loader/console.h"
#include "loader/efi_tables.h"
#include "loader/heap.h"
#include "loader/kaslr_slots.h"
#include "loader/lib/cmdline.h"
#include "loader/lib/memory.h"
#include "loader/lib/string.h"
#include "loader/loader_state.h"
#include "loader/page_tables.h"
#include "loader/random_source.h"
#include "loader/soft_reserved.h"
#include "physical_memory.h"

namespace {

constexpr const char no_region_message[] = "Physical KASLR disabled: no suitable memory region!";

boot_parameter_block* the_block() {
  return phys_to_pointer<boot_parameter_block>(loader_data.boot_parameter_block_address);
}

// The items of one "memmap" value, comma-separated, left to right.
void parse_memmap_value(char* value) {
  // The count is shared by all "memmap" words of the line, and only avoid_table entries 4 to 7 are
  // there to hold ranges.
  if (loader_data.memmap_range_count >= memmap_range_capacity) return;
  for (char* item = value; item && *item;) {
    char* next = find_char(item, ',');
    if (next) *next++ = 0;

    // A prefix match on eight bytes; the remaining items of this value are dropped with it.
    if (string_compare_bounded(item, "exactmap", 8) == 0) return;
    char* end = nullptr;
    const u64 size = parse_size_with_suffix(item, &end);
    if (end == item) return;

    bool size_only = true;
    // For example, "16M$0x10000000" stores {0x10000000, 0x1000000} as a range to avoid and leaves
    // the memory limit alone.
    if (*end == '#' || *end == '$' || *end == '!') {
      const u64 start = parse_size_with_suffix(end + 1, nullptr);
      // A start of 0 reads as the size-only form.
      if (start != 0) {
        avoid_table[avoid_first_memmap + loader_data.memmap_range_count++] = {start, size};
        size_only = false;
      }
    } else if (*end == '@') {
      // The '@' form names usable memory, so it is neither avoided nor taken as a limit.
      size_only = false;
    }
    // A bare size such as "4G" caps memory at 0x100000000. The limit only ever goes down, so the
    // smallest one given wins.
    if (size_only && size != 0 && size < loader_data.memory_limit) loader_data.memory_limit = size;

    // More items follow but no entry is left for them. The flag makes the caller give up the
    // physical choice, since a range that is not listed could not be avoided.
    if (next && *next && loader_data.memmap_range_count == memmap_range_capacity) {
      loader_data.memmap_overflow = 1;
      return;
    }
    item = next;
  }
}

// Order on the command line matters: a "hugepages" count is taken only while the latest
// "hugepagesz" was 1G. "hugepagesz=1G hugepages=4" keeps four pages, while "hugepagesz=2M
// hugepages=4" leaves the count as it was.
void parse_hugepages_option(const char* param, const char* value) {
  if (!value) return;
  if (string_compare(param, "hugepagesz") == 0) {
    if (parse_size_with_suffix(value, nullptr) == gib_page_bytes) {
      if (loader_data.gib_hugepage_size_set)
        emit_warning_message("Repeatedly set hugeTLB page size of 1G!\n");
      loader_data.gib_hugepage_size_set = 1;
    } else {
      loader_data.gib_hugepage_size_set = 0;
    }
  } else if (string_compare(param, "hugepages") == 0) {
    if (loader_data.gib_hugepage_size_set)
      loader_data.gib_pages_to_keep = parse_unsigned_number(value, nullptr, 0);
  }
}

// The UEFI memory map in place. Only conventional and unaccepted memory is
// used; soft-reserved memory only when the stub was told to ignore soft
// reservation; and when any descriptor is more reliable, only those.
void scan_uefi_map(const firmware_handoff& handoff, u64 minimum, u64 needed) {
  const u32 stride = handoff.descriptor_size;
  // A stride of 0 (which would divide by zero) or one too short to hold a
  // descriptor describes no memory.
  if (stride < sizeof(EFI_MEMORY_DESCRIPTOR)) return;
  // Rounds down, so a partial descriptor at the end is not read.
  const u32 count = handoff.memory_map_bytes / stride;
  const u64 map = join_halves(handoff.memory_map_low, handoff.memory_map_high);
  auto descriptor = [&](u32 i) {
    EFI_MEMORY_DESCRIPTOR d;
    // Steps by the firmware's stride, which may exceed the structure's size, and copies the bytes
    // so that the map needs no particular alignment.
    __builtin_memcpy(&d, phys_to_pointer<const u8>(map + u64{i} * stride), sizeof(d));
    return d;
  };

  // A separate first pass, because one more reliable descriptor anywhere in the map rules out
  // ordinary ones that come before it.
  bool reliable_only = false;
  for (u32 i = 0; i < count && !reliable_only; ++i)
    reliable_only = descriptor(i).Attribute & EFI_MEMORY_MORE_RELIABLE;

  const bool honour_sp = honours_soft_reserved_memory();
  for (u32 i = 0; i < count; ++i) {
    const EFI_MEMORY_DESCRIPTOR d = descriptor(i);
    // Clearing bit 3 folds unaccepted memory (15) onto conventional memory (7), so one comparison
    // accepts both.
    if ((d.Type & ~u32{8}) != EfiConventionalMemory) continue;
    if (honour_sp && (d.Attribute & EFI_MEMORY_SP)) continue;
    if (reliable_only && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    // A page count whose byte size does not fit describes nothing usable.
    u64 bytes = 0;
    if (!checked_multiply(d.NumberOfPages, EFI_PAGE_SIZE, &bytes)) continue;
    const phys_range region{d.PhysicalStart, bytes};
    // True means the slot area table is full, so further regions could add nothing.
    if (scan_region_within_immovable(&region, minimum, needed)) return;
  }
}

void scan_legacy_map(const boot_parameter_block& block, u64 minimum, u64 needed) {
  // The block holds 128 entries, whatever the count claims.
  const u32 count =
      block.legacy_map_count < legacy_map_capacity ? block.legacy_map_count : legacy_map_capacity;
  for (u32 i = 0; i < count; ++i) {
    const memory_map_entry& entry = block.legacy_memory_map[i];
    if (entry.range_type != AddressRangeMemory) continue;
    const phys_range region{entry.base_address, entry.length};
    if (scan_region_within_immovable(&region, minimum, needed)) return;
  }
}

// One slot of all areas, each with the same weight.
u64 choose_physical_slot() {
  // Also keeps the remainder below from dividing by zero.
  if (loader_data.total_slot_count == 0) return 0;
  // With areas of 3 and 5 slots, a draw of 4 skips the first area, becomes 1, and gives the second
  // area's start plus 2 MiB.
  u64 r = mix_random_long("Physical") % loader_data.total_slot_count;
  for (u32 i = 0; i < loader_data.slot_area_count; ++i) {
    if (r < slot_area_table[i].slot_count) return slot_area_table[i].area_start + r * slot_bytes;
    r -= slot_area_table[i].slot_count;
  }
  return 0;
}

}  // namespace

// Works on a heap copy because split_next_param writes into the text it splits.
void parse_placement_options(u64 line) {
  const char* text = phys_to_pointer<const char>(line);
  const u64 length = string_length_bounded(text, command_line_max);
  loader_data.tmp_cmdline = static_cast<char*>(loader_heap_alloc(static_cast<s32>(length + 1)));
  if (!loader_data.tmp_cmdline) halt_with_error("Failed to allocate space for tmp_cmdline");
  copy_bytes(loader_data.tmp_cmdline, text, length);
  loader_data.tmp_cmdline[length] = 0;

  char* args = skip_blank_chars(loader_data.tmp_cmdline);
  while (*args) {
    char* param = nullptr;
    char* value = nullptr;
    args = split_next_param(args, &param, &value);

    // Words after a bare "--" are not kernel options.
    if (!value && string_compare(param, "--") == 0) break;
    if (string_compare(param, "memmap") == 0) {
      if (value) parse_memmap_value(value);
    } else if (find_substring(param, "hugepages")) {
      parse_hugepages_option(param, value);
    } else if (string_compare(param, "mem") == 0 && value) {
      // Not a size: parsed as a number it would give 0 and end the loop below.
      if (string_compare(value, "nopentium") == 0) continue;
      const u64 size = parse_size_with_suffix(value, nullptr);
      // mem=0, or a value that is no number, ends the parse.
      if (size == 0) break;
      if (size < loader_data.memory_limit) loader_data.memory_limit = size;
    }
  }

  // Both the normal end of the loop and its breaks arrive here, so the copy is released on each
  // path.
  loader_heap_release(loader_data.tmp_cmdline);
  loader_data.tmp_cmdline = nullptr;
}

void scan_usable_memory(u64 minimum, u64 needed) {
  const boot_parameter_block& block = *the_block();
  if (efi_firmware_type(&block) != efi_firmware_none) {
    // The legacy map is not consulted on this source, even when it yields
    // nothing.
    scan_uefi_map(block.firmware_handoff, minimum, needed);
    return;
  }
  scan_legacy_map(block, minimum, needed);
}

void pick_kaslr_load_addresses(u64 input, u64* output, u64 needed, u64* virt) {
  // A missing command line (-1) counts as no "nokaslr".
  if (find_option_flag("nokaslr") > 0) {
    emit_warning_message("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }

  boot_parameter_block& block = *the_block();
  block.header_copy.load_flag_bits |= load_flag_randomized;
  // Must come before the setup below: it clears avoid_table and sets the memory limit to 0, which
  // no option could then lower.
  reset_slot_search();
  loader_data.memmap_range_count = 0;
  loader_data.memmap_overflow = 0;
  loader_data.gib_hugepage_size_set = 0;
  loader_data.memory_limit = loader_paging.five_level_paging ? memory_limit_5level : memory_limit_4level;

  const boot_header& header = block.header_copy;
  // One range from the compressed payload to the end of the default output buffer. It relies on
  // *output still holding the default address.
  avoid_table[avoid_reserved_buffer] = {input, *output + header.reserve_bytes - input};
  avoid_table[avoid_initrd] = {join_halves(header.initrd_address, block.initrd_address_high),
                               join_halves(header.initrd_length, block.initrd_length_high)};
  const u64 line = command_line_address();
  if (line != 0)
    avoid_table[avoid_command_line] = {
        line, string_length_bounded(phys_to_pointer<const char>(line), command_line_max) + 1};
  avoid_table[avoid_boot_parameters] = {loader_data.boot_parameter_block_address,
                                        sizeof(boot_parameter_block)};

  if (line != 0) parse_placement_options(line);

  // Zero or a negative result leaves the count at 0, which the slot search takes as no
  // restriction.
  const int immovable = collect_srat_immovable_regions();
  loader_data.immovable_range_count = immovable > 0 ? static_cast<u32>(immovable) : 0;

  // A default output of 16 MiB stays the minimum, while one of 1 GiB is lowered to 512 MiB.
  const u64 minimum = align_up(*output < kaslr_minimum_cap ? *output : kaslr_minimum_cap, slot_bytes);
  if (loader_data.memory_limit < minimum + needed || loader_data.memmap_overflow) {
    emit_warning_message(no_region_message);
  } else {
    scan_usable_memory(minimum, needed);
    u64 address = choose_physical_slot();
    // The 0 returned for an empty search also fails this test whenever the minimum is nonzero.
    if (address < minimum || address + needed > loader_data.memory_limit) {
      emit_warning_message("Invalid physical address chosen!\n");
      address = 0;
    }
    // Without a usable address *output keeps the default.
    if (address == 0)
      emit_warning_message(no_region_message);
    else if (address != *output)
      *output = address;
  }

  // Unsigned: a region larger than the span wraps here, and the caller's
  // range test halts.
  const u64 virtual_slots = ((kaslr_virtual_span - needed) >> 21) + 1;
  *virt = kaslr_virtual_base + (mix_random_long("Virtual") % virtual_slots) * slot_bytes;
}
