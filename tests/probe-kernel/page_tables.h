// x86-64 4-level and 5-level page tables: a builder over a fixed pool of
// table pages, and a walker that reads any tables (its own or inherited ones)
// through a caller-supplied reader. Plain logic over memory; the probe kernel
// builds it position-independent, the host tests build it as it is.
#pragma once

#include "types.h"

namespace probe {

inline constexpr u64 page_bytes_4k = 0x1000;
inline constexpr u64 page_bytes_2m = 0x200000;

// Entry bits (Intel SDM vol. 3, 4.5).
inline constexpr u64 pte_present = 1ull << 0;
inline constexpr u64 pte_writable = 1ull << 1;
inline constexpr u64 pte_large = 1ull << 7;
inline constexpr u64 pte_no_execute = 1ull << 63;
inline constexpr u64 pte_address_mask = 0x000ffffffffff000ull;

// Table pages handed out from a fixed array. pages is where the running code
// sees the array, phys_base where it lies physically; entries hold physical
// addresses.
struct table_pool {
  u64 (*pages)[512];
  u64 phys_base;
  u32 capacity;
  u32 used;
};

// A zeroed page from the pool: its physical address, 0 when the pool is empty.
u64 take_table_page(table_pool& pool);

// Maps [virt, virt + bytes) onto [phys, phys + bytes) in leaves of page_bytes
// (4 KiB or 2 MiB) under the top table top_phys (a pool page) with the given
// paging level (4 or 5). Addresses and length must be multiples of the leaf
// size. An existing leaf is kept when it maps the same address; a leaf that
// maps elsewhere or a large leaf in the way fails. False on failure (also
// when the pool runs out).
bool map_range(table_pool& pool, u64 top_phys, int levels, u64 virt, u64 phys, u64 bytes,
               u64 page_bytes);

// Gives the 512 entries of the table at a physical address, or null when the
// table cannot be read.
using table_reader = const u64* (*)(u64 table_phys, void* context);

struct translation {
  bool present;
  bool unreadable;  // a table on the way could not be read
  u64 phys;         // physical address of virt, valid when present
  u64 span_bytes;   // size of the aligned block around virt that shares this answer
  // When present: every entry on the way allows writes; any entry on the
  // way has the execute-disable bit.
  bool writable = false;
  bool no_execute = false;
};

// Walks the tables under cr3 (address bits only are used) for one address.
// Non-canonical addresses and unreadable tables answer "not present".
translation translate(u64 cr3, int levels, u64 virt, table_reader read, void* context);

enum class range_mapping { identity, partial, absent, elsewhere, unreadable };

// How [start, start + bytes) is mapped: identity when every byte maps to
// itself; absent when nothing is mapped; partial when some is identity and
// the rest absent; elsewhere when any part maps to another address;
// unreadable when a table on the way could not be read.
range_mapping classify_identity_mapping(u64 cr3, int levels, u64 start, u64 bytes,
                                        table_reader read, void* context);

const char* range_mapping_name(range_mapping m);

// How many bytes from start on the tables map one to one without a gap,
// counted up to limit: the count stops at the first page that is absent,
// maps elsewhere or lies under a table that cannot be read.
u64 identity_reach(u64 cr3, int levels, u64 start, u64 limit, table_reader read, void* context);

}  // namespace probe
