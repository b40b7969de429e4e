/*
 * Turns the loader's option line into a scenario, then writes the records, memory maps and page
 * tables an image is entered with. Text is handled as pointer and length slices of the caller's
 * line; the kernel command line stays a pointer into it, so the line must outlive the scenario.
 * Nothing is allocated: results go to buffers the caller sizes. Later steps lean on limits set
 * during parsing, as fill_unaccepted_table does on the run bounds parse_unaccepted enforces. The
 * page-table code carries its state in the pool's used count, which grows across calls.
 */
#include "loader_logic.h"

#include "efi_memory_descriptor.h"
#include "unaccepted_memory_table.h"

namespace test_loader {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

u32 length_of(const char* s) {
  u32 n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// word needs no terminator but literal does. Testing literal[i] for 0 first stops a longer word at
// the literal's end, and the final test rejects mere prefixes: "ent" against "entry" stops at 'r'
// and gives false.
bool word_equals(const char* word, u32 length, const char* literal) {
  u32 i = 0;
  for (; i < length; ++i)
    if (literal[i] == 0 || literal[i] != word[i]) return false;
  return literal[i] == 0;
}

// Appends text to a bounded, NUL-terminated buffer.
struct message {
  char* buffer;
  u32 bytes;
  u32 used;
  void add(const char* text, u32 length) {
    // One byte is held back for the terminator, so 8 bytes take 7 characters; longer text is cut
    // without notice.
    for (u32 i = 0; i < length && used + 1 < bytes; ++i) buffer[used++] = text[i];
    buffer[used] = 0;
  }
  void add(const char* text) { add(text, length_of(text)); }
};

// A number: decimal or 0x hexadecimal, optionally followed by K, M or G.
bool parse_number(const char* text, u32 length, u64* out) {
  if (length == 0) return false;
  u64 value = 0;
  u32 i = 0;
  unsigned digits = 0;
  // A bare "0x" is too short for this branch: it parses as decimal 0 with the suffix 'x', which is
  // refused.
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (i = 2; i < length; ++i) {
      char c = text[i];
      unsigned d;
      if (c >= '0' && c <= '9') d = unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
      else break;
      // The top four bits must be free before another digit is shifted in, so leading zeros do no
      // harm but a seventeenth significant digit is refused.
      if (value >> 60) return false;
      value = value << 4 | d;
      ++digits;
    }
  } else {
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
      // At this limit, times ten plus nine is 0x8000000000000001, so the next step cannot wrap.
      // Decimal input therefore ends near 2^63, while hexadecimal reaches all 64 bits.
      if (value > 0x0ccccccccccccccc) return false;
      value = value * 10 + u64(text[i] - '0');
      ++digits;
    }
  }
  if (digits == 0) return false;
  if (i < length) {
    unsigned shift;
    switch (text[i]) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: return false;
    }
    // The suffix must be the last character, and no set bit may be shifted out. "0x10K" gives
    // 0x4000; "16KB" is refused.
    if (i + 1 != length || (value >> (64 - shift)) != 0) return false;
    value <<= shift;
  }
  *out = value;
  return true;
}

bool parse_flag(const char* text, u32 length, bool* out) {
  if (word_equals(text, length, "0")) { *out = false; return true; }
  if (word_equals(text, length, "1")) { *out = true; return true; }
  return false;
}

// "auto" (-1), 0 or 1.
bool parse_auto_flag(const char* text, u32 length, int* out) {
  bool flag = false;
  if (word_equals(text, length, "auto")) {
    *out = -1;
    return true;
  }
  if (!parse_flag(text, length, &flag)) return false;
  *out = flag ? 1 : 0;
  return true;
}

// VERSION,UNIT,BASE,BITMAP_BYTES[,FIRST-END...]; every run inside the bitmap.
bool parse_unaccepted(const char* text, u32 length, unaccepted_request* out) {
  *out = unaccepted_request{};
  u32 field = 0;
  // The bound includes length so that a trailing comma yields one more, empty item, which fails to
  // parse. After the last item at becomes length + 1 and the loop ends.
  for (u32 at = 0; at <= length; ++field) {
    u32 end = at;
    while (end < length && text[end] != ',') ++end;
    const char* item = text + at;
    const u32 item_length = end - at;
    u64 a = 0, b = 0;
    // BITMAP_BYTES comes before the runs because their range check needs it.
    if (field < 4) {
      if (!parse_number(item, item_length, &a)) return false;
      if (field == 0 && a <= 0xffffffff) out->version = u32(a);
      else if (field == 1 && a <= 0xffffffff) out->unit_bytes = u32(a);
      else if (field == 2) out->base = a;
      else if (field == 3 && a <= unaccepted_bitmap_capacity) out->bitmap_bytes = u32(a);
      else return false;
    } else {
      u32 dash = 0;
      while (dash < item_length && item[dash] != '-') ++dash;
      // The count is tested before the store below, so an extra run is refused instead of written
      // past the array.
      if (dash == item_length || out->run_count == unaccepted_run_capacity) return false;
      if (!parse_number(item, dash, &a) || !parse_number(item + dash + 1, item_length - dash - 1, &b))
        return false;
      // END is exclusive: with 2 bitmap bytes, 3-16 passes and 3-17 does not. The capacity of 4096
      // bytes keeps bits at or below 32768, so the narrowing casts lose nothing.
      if (a >= b || b > u64(out->bitmap_bytes) * 8) return false;
      out->runs[out->run_count++] = {u32(a), u32(b)};
    }
    at = end + 1;
  }
  // field counts the items read, so a list that ends before BITMAP_BYTES is refused here.
  out->present = field >= 4;
  return out->present;
}

}  // namespace

const char* parse_scenario(const char* line, scenario* out, char* error, u32 error_bytes) {
  *out = scenario{};
  out->entry = 32;
  out->levels = 4;
  out->load_address = default_load_address;
  out->low_map = -1;
  out->map_tables = -1;
  out->tsc_record = true;
  out->check_buffer = true;
  message msg{error, error_bytes, 0};
  if (error_bytes) error[0] = 0;

  const char* p = line;
  // The first word is the program's own file name.
  while (*p && is_separator(*p)) ++p;
  while (*p && !is_separator(*p)) ++p;
  for (;;) {
    while (*p && is_separator(*p)) ++p;
    if (*p == 0) break;
    const char* word = p;
    while (*p && !is_separator(*p)) ++p;
    const u32 length = u32(p - word);
    if (word_equals(word, length, "--")) {
      if (*p) ++p;  // the one separator after "--"
      // Set even when nothing follows "--", which gives an empty command line rather than none.
      // Further separators are kept as part of it.
      out->has_cmdline = true;
      out->cmdline = p;
      out->cmdline_length = length_of(p);
      break;
    }
    u32 eq = 0;
    while (eq < length && word[eq] != '=') ++eq;
    const char* value = word + eq + 1;
    const u32 value_length = eq < length ? length - eq - 1 : 0;
    bool ok = eq < length;
    u64 number = 0;
    // A word without '=' passes through here with ok false and is reported as a bad option; the
    // unknown message is for words with '=' whose key matches nothing.
    if (!ok) {
    } else if (word_equals(word, eq, "entry")) {
      ok = parse_number(value, value_length, &number) && (number == 32 || number == 64);
      // Stored even when ok is false, so the scenario must not be used once an error is returned.
      out->entry = int(number);
    } else if (word_equals(word, eq, "levels")) {
      ok = parse_number(value, value_length, &number) && (number == 4 || number == 5);
      out->levels = int(number);
    } else if (word_equals(word, eq, "load")) {
      // The address must fit in 32 bits because build_block stores it in a u32 field.
      ok = parse_number(value, value_length, &number) && number != 0 && number < 0x100000000ull;
      out->load_address = number;
    } else if (word_equals(word, eq, "cr4")) {
      ok = parse_number(value, value_length, &number) && number < 0x100000000ull;
      out->extra_cr4 = number;
    } else if (word_equals(word, eq, "lowmap")) {
      ok = parse_auto_flag(value, value_length, &out->low_map);
    } else if (word_equals(word, eq, "maptables")) {
      ok = parse_auto_flag(value, value_length, &out->map_tables);
    } else if (word_equals(word, eq, "dirty")) {
      ok = parse_flag(value, value_length, &out->dirty_block);
    } else if (word_equals(word, eq, "screen")) {
      ok = parse_flag(value, value_length, &out->screen);
    } else if (word_equals(word, eq, "df")) {
      ok = parse_flag(value, value_length, &out->set_df);
    } else if (word_equals(word, eq, "tsc")) {
      ok = parse_flag(value, value_length, &out->tsc_record);
    } else if (word_equals(word, eq, "checkbuffer")) {
      ok = parse_flag(value, value_length, &out->check_buffer);
    } else if (word_equals(word, eq, "uefi")) {
      ok = parse_flag(value, value_length, &out->uefi);
    } else if (word_equals(word, eq, "ccblob")) {
      ok = parse_flag(value, value_length, &out->cc_blob);
    } else if (word_equals(word, eq, "unaccepted")) {
      ok = parse_unaccepted(value, value_length, &out->unaccepted);
    } else {
      msg.add("unknown option '");
      msg.add(word, length);
      msg.add("'");
      return error;
    }
    if (!ok) {
      msg.add("bad option '");
      msg.add(word, length);
      msg.add("'");
      return error;
    }
  }
  // Checked after the loop so that the order of words does not matter. Values are compared, not
  // presence, so levels=4 or lowmap=auto still pass with entry=32.
  if (out->entry == 32 &&
      (out->levels != 4 || out->extra_cr4 != 0 || out->low_map != -1 || out->map_tables != -1)) {
    msg.add("levels, cr4, lowmap and maptables apply to entry=64 only");
    return error;
  }
  if (!out->check_buffer && out->entry != 32) {
    msg.add("checkbuffer=0 applies to entry=32 only");
    return error;
  }
  if (out->unaccepted.present && !out->uefi) {
    msg.add("unaccepted applies to uefi=1 only");
    return error;
  }
  return nullptr;
}

void fill_unaccepted_table(const unaccepted_request& request, u8* out) {
  const unaccepted_memory_table header{request.version, request.unit_bytes, request.base,
                                       request.bitmap_bytes};
  __builtin_memcpy(out, &header, sizeof header);
  u8* bitmap = out + unaccepted_table_bitmap_offset;
  for (u32 i = 0; i < request.bitmap_bytes; ++i) bitmap[i] = 0;
  // Bits count from the lowest of each byte: bit 10 is mask 0x04 in byte 1. Overlapping runs
  // merge, since bits are only ORed in.
  for (u32 r = 0; r < request.run_count; ++r)
    for (u32 bit = request.runs[r].first; bit < request.runs[r].end; ++bit)
      bitmap[bit / 8] = u8(bitmap[bit / 8] | 1u << (bit % 8));
}

bool has_word(const char* line, u32 length, const char* word) {
  u32 i = 0;
  // The u8 casts keep bytes from 0x80 up out of the separator range where char is signed. A NUL
  // inside length counts as part of a word, not as its end.
  while (i < length) {
    while (i < length && u8(line[i]) >= 1 && u8(line[i]) <= 0x20) ++i;
    const u32 start = i;
    while (i < length && !(u8(line[i]) >= 1 && u8(line[i]) <= 0x20)) ++i;
    if (i > start && word_equals(line + start, i - start, word)) return true;
  }
  return false;
}

bool plan_memory(u64 load, u32 alignment, u32 reserve_bytes, memory_plan* out) {
  // Zero needs its own test because it would pass the power-of-two one.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return false;
  // The mask is widened before it is inverted; a 32-bit inverse would clear the upper half of the
  // sum. Load 0x100001 with alignment 0x200000 gives 0x200000, which the next line raises to 16
  // MiB.
  u64 output = (load + alignment - 1) & ~u64(alignment - 1);
  if (output < 0x1000000) output = 0x1000000;
  *out = memory_plan{load, output, output + reserve_bytes};
  return true;
}

bool inside_usable_memory(const memory_map_entry* map, u32 count, u64 start, u64 end) {
  for (u32 i = 0; i < count; ++i) {
    if (map[i].range_type != AddressRangeMemory) continue;
    const u64 base = map[i].base_address;
    const u64 top = base + map[i].length;
    // An entry whose end wraps past 2^64 is skipped. A range spanning two adjoining entries is
    // also refused, as each entry is tested alone.
    if (top < base) continue;
    if (base <= start && end <= top) return true;
  }
  return false;
}

void build_block(boot_parameter_block* block, const block_inputs& in) {
  u8* bytes = reinterpret_cast<u8*>(block);
  // The first sector and the boot header, as a loader that copies the
  // image's start into the block without clearing it has them.
  constexpr u32 dirty_copy_bytes = boot_header_file_offset + sizeof(boot_header);
  if (in.dirty) {
    for (u32 i = 0; i < sizeof(*block); ++i) bytes[i] = dirty_pattern;
    for (u32 i = 0; i < dirty_copy_bytes; ++i) bytes[i] = in.image_file[i];
    // A zero sentinel would make the block look cleared by the loader, so an image byte of 0 there
    // is replaced.
    if (block->sanitize_sentinel == 0) block->sanitize_sentinel = 0xff;
  } else {
    for (u32 i = 0; i < sizeof(*block); ++i) bytes[i] = 0;
    for (u32 i = 0; i < sizeof(boot_header); ++i)
      bytes[boot_header_file_offset + i] = in.image_file[boot_header_file_offset + i];
  }
  // These writes must follow the copy above, which would overwrite them with the image's own
  // header values.
  boot_header& h = block->header_copy;
  h.loader_kind = loader_kind_test_loader;
  h.protected_entry = u32(in.load_address);
  h.cmdline_address = in.cmdline_address;
  h.initrd_address = in.initrd_address;
  h.initrd_length = in.initrd_length;
  h.extra_data_head = in.extra_data_head;
  if (in.screen) {
    display_record& d = block->display_record;
    d.cursor_column = 0;
    d.cursor_row = 0;
    d.bios_video_mode = 3;
    d.text_columns = 80;
    d.text_lines = 25;
    d.display_kind = display_kind_vga_text;
    d.char_cell_height = 16;
  }
  // Entries beyond the array's capacity are dropped; slots past count keep whatever the fill above
  // left.
  const u32 count = in.map_count < legacy_map_capacity ? in.map_count : legacy_map_capacity;
  for (u32 i = 0; i < count; ++i) block->legacy_memory_map[i] = in.map[i];
  block->legacy_map_count = u8(count);
}

u32 build_uefi_memory_map(const memory_map_entry* map, u32 count, const memory_cut* cuts,
                          u32 cut_count, u8* out, u32 stride, u32 capacity) {
  u32 written = 0;
  auto add = [&](u32 type, u64 start, u64 end) {
    // Empty pieces are dropped here, so callers need not test for them. A full buffer drops the
    // rest silently, and a return value equal to capacity may mean a cut-off map.
    if (end <= start || written == capacity) return;
    auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(out + written * stride);
    *d = EFI_MEMORY_DESCRIPTOR{type, 0, start, 0, (end - start) >> 12, 0x8 /* write-back */};
    ++written;
  };
  for (u32 i = 0; i < count; ++i) {
    const u64 start = map[i].base_address, end = start + map[i].length;
    switch (map[i].range_type) {
      case AddressRangeMemory: {
        u64 at = start;
        // at marks how far the range has been described and only moves forward, which is why cuts
        // must be sorted. RAM [0, 0x9000) with a cut [0x2000, 0x4000) gives three descriptors:
        // usable to 0x2000, the cut, usable from 0x4000.
        for (u32 c = 0; c < cut_count; ++c) {
          const u64 cut_start = cuts[c].start > at ? cuts[c].start : at;
          const u64 cut_end = cuts[c].end < end ? cuts[c].end : end;
          // Skips a cut that lies wholly outside what remains of this range.
          if (cut_start >= cut_end) continue;
          add(EfiConventionalMemory, at, cut_start);
          add(cuts[c].type, cut_start, cut_end);
          at = cut_end;
        }
        add(EfiConventionalMemory, at, end);
        break;
      }
      case AddressRangeACPI: add(EfiACPIReclaimMemory, start, end); break;
      case AddressRangeNVS: add(EfiACPIMemoryNVS, start, end); break;
      default: add(EfiReservedMemoryType, start, end); break;
    }
  }
  return written;
}

u64 take_table_page(table_pool& pool) {
  if (pool.used == pool.capacity) return 0;
  u64* page = pool.pages[pool.used];
  // Clearing on take means stale pool contents are never read as present entries.
  for (u32 i = 0; i < 512; ++i) page[i] = 0;
  return pool_page_address(pool, pool.used++);
}

bool map_identity(table_pool& pool, u64 top_table, int levels, u64 start, u64 end) {
  constexpr u64 present_writable = pte_present | pte_writable;
  constexpr u64 page_bytes = u64{1} << page_shift;
  // Strips the flag bits below 12 and those above the physical address, leaving the next table's
  // address.
  constexpr u64 address_bits = ((u64{1} << max_physical_address_bits) - 1) & ~(page_bytes - 1);
  constexpr u32 shift_per_level = level3_shift - level2_shift;
  // start is rounded down, so [0x1fff, 0x2001) maps the pages at 0x1000 and 0x2000.
  for (u64 page = start & ~(page_bytes - 1); page < end; page += page_bytes) {
    u64 table = top_table;
    // Four levels walk shifts 39, 30 and 21, five levels begin at 48; the leaf level is left to
    // the code after the loop. The first page under an empty top table thus takes three or four
    // pool pages.
    for (u32 shift = levels == 5 ? level5_shift : level4_shift; shift > page_shift; shift -= shift_per_level) {
      u64* entries = reinterpret_cast<u64*>(static_cast<uintptr_t>(table));
      u64& entry = entries[(page >> shift) & 511];
      // Tables already present are reused, so calls for nearby or overlapping ranges can share one
      // top table. That table must come zeroed, as its contents are read as entries.
      if ((entry & pte_present) == 0) {
        const u64 next = take_table_page(pool);
        // Pages mapped before the pool ran out stay mapped.
        if (next == 0) return false;
        entry = next | present_writable;
      }
      table = entry & address_bits;
    }
    u64* leaves = reinterpret_cast<u64*>(static_cast<uintptr_t>(table));
    leaves[(page >> page_shift) & 511] = page | present_writable;
  }
  return true;
}

}  // namespace test_loader
