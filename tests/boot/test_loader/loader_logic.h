// The test loader's logic that does not touch the machine: the scenario
// options, the memory plan, the boot parameter block it builds and the
// identity-mapped long-mode tables. Built for the 32-bit loader and for the
// host tests.
#pragma once

#include "boot_parameter_block.h"
#include "types.h"
#include "x86_arch.h"

namespace test_loader {

// An unaccepted-memory table among the "EL64" hand-off's configuration
// tables (unaccepted=VERSION,UNIT,BASE,BITMAP_BYTES[,FIRST-END...]): every
// field as given, so that the image's refusals can be shown; the bits
// [FIRST, END) of each run set.
inline constexpr u32 unaccepted_bitmap_capacity = 4096;
inline constexpr u32 unaccepted_run_capacity = 4;
struct unaccepted_request {
  bool present;
  u32 version;
  u32 unit_bytes;
  u64 base;
  u32 bitmap_bytes;  // at most unaccepted_bitmap_capacity
  u32 run_count;
  struct {
    u32 first, end;
  } runs[unaccepted_run_capacity];
};

// What the loader's command line asks for (the words before "--").
struct scenario {
  int entry;             // 32 or 64
  int levels;            // paging levels of the loader's tables: 4 or 5 (entry 64)
  u64 load_address;      // where the protected-mode image is copied
  bool dirty_block;      // fill the block with a pattern, copy the image's first 0x26c bytes
  bool screen;           // describe an 80x25 VGA text screen in the block
  u64 extra_cr4;         // CR4 bits set besides PAE (and LA57) before entry 64
  int low_map;           // -1 auto (map [0, 1 MiB) when the image will switch levels), 0, 1
  int map_tables;        // -1 auto (map the loader's table pages with 5-level tables), 0, 1
  bool set_df;           // enter with the direction flag set
  bool tsc_record;       // pass the time-stamp counter in a private extra-data record
  bool uefi;             // an "EL64" hand-off record with tables of the loader's making
  bool check_buffer;     // refuse a buffer past 4 GiB, over the loader or a module, or
                         // outside usable RAM; off (entry=32 only): enter anyway, so that
                         // the image's own refusal shows
  unaccepted_request unaccepted;  // with uefi only
  bool cc_blob;          // a type-7 record naming a confidential-computing blob, and
                         // garbage in the block's cc_blob_location
  bool has_cmdline;      // "--" was given; otherwise cmdline_address stays 0
  const char* cmdline;   // the kernel command line (after "-- "), when has_cmdline
  u32 cmdline_length;
};

inline constexpr u64 default_load_address = 0x100000;

// Parses the multiboot command line: the program's file name, then
// key=value words, then optionally "--" and the kernel command line.
// Returns null on success, else a message naming the bad word (copied into
// error, which holds error_bytes).
const char* parse_scenario(const char* line, scenario* out, char* error, u32 error_bytes);

// Whole-word search as the image's option lookup splits words (bytes 0x01 to
// 0x20 separate): true when word occurs in line[0, length).
bool has_word(const char* line, u32 length, const char* word);

// Where the image puts things: output = alignup(load, alignment), at least
// 16 MiB; the image may use [load, output + reserve_bytes).
struct memory_plan {
  u64 load;
  u64 output;
  u64 busy_end;  // output + reserve_bytes
};
// False when alignment is not a power of two.
bool plan_memory(u64 load, u32 alignment, u32 reserve_bytes, memory_plan* out);

inline bool ranges_overlap(u64 a_start, u64 a_end, u64 b_start, u64 b_end) {
  return a_start < b_end && b_start < a_end;
}

// True when [start, end) lies inside one usable (type 1) entry of the map.
bool inside_usable_memory(const memory_map_entry* map, u32 count, u64 start, u64 end);

// Fills the block as the loader hands it over: clean (zeroed, boot header
// copied) or dirty (pattern, the image's first 0x26c bytes verbatim, the
// sentinel set), then the loader-owned fields.
struct block_inputs {
  const u8* image_file;  // the boot image file's first 0x26c bytes at least
  bool dirty;
  bool screen;
  u64 load_address;
  u32 cmdline_address;   // 0 = no command line
  u32 initrd_address;
  u32 initrd_length;
  u64 extra_data_head;
  const memory_map_entry* map;
  u32 map_count;
};
inline constexpr u8 loader_kind_test_loader = 0xff;
inline constexpr u8 dirty_pattern = 0xa5;
void build_block(boot_parameter_block* block, const block_inputs& in);

// The UEFI memory map of the "EL64" hand-off, made from the legacy map: usable
// memory becomes EfiConventionalMemory except where a cut lies, which gets the
// cut's type (so a boot shows which map the image used, and the loader's own
// memory is not offered); ACPI and NVS keep their meaning, everything else is
// reserved. Cuts are sorted by start and do not overlap. Descriptors are
// stride bytes apart in out; returns how many were written (at most
// capacity).
struct memory_cut {
  u64 start, end;
  u32 type;
};
u32 build_uefi_memory_map(const memory_map_entry* map, u32 count, const memory_cut* cuts,
                          u32 cut_count, u8* out, u32 stride, u32 capacity);

// Writes the requested table (header and bitmap, 0x18 + bitmap_bytes bytes)
// to out.
void fill_unaccepted_table(const unaccepted_request& request, u8* out);

// Identity-mapped x86-64 page tables in 4 KiB pages, built from a pool of
// zeroed table pages. Table addresses are physical; page_at turns one into
// a pointer (identity in the loader, the host pointer in tests).
struct table_pool {
  u64 (*pages)[512];
  u32 capacity;
  u32 used;
};
inline u64 pool_page_address(const table_pool& pool, u32 index) {
  return static_cast<u64>(reinterpret_cast<uintptr_t>(pool.pages[index]));
}
// Takes a zeroed page; 0 when the pool is exhausted.
u64 take_table_page(table_pool& pool);
// Maps every 4 KiB page that [start, end) touches, one to one, present and
// writable, under the top table (level 4 or 5). False when the pool runs out.
bool map_identity(table_pool& pool, u64 top_table, int levels, u64 start, u64 end);

}  // namespace test_loader
