/*
 * Builds page tables from a fixed pool and walks tables that may lie anywhere. map_range validates
 * its arguments, then has map_one descend from the top table for each page, taking zeroed tables
 * from the pool as it goes; the top table must itself have come from take_table_page. The walking
 * half uses no pool: translate fetches tables through the caller's reader, and the two identity
 * checks call it repeatedly, moving on by the block size it reports.
 */
#include "page_tables.h"

namespace probe {
namespace {

// Address shift of a level's index: level 1 holds 4 KiB leaves, level 2
// 2 MiB, level 3 1 GiB, level 4 512 GiB, level 5 256 TiB.
constexpr unsigned level_shift(int level) { return 12 + 9 * unsigned(level - 1); }

// The top implemented bit and those above it must agree. With 4 levels, 0xffffffff80000000 >> 47
// is 0x1ffff and passes; 0x0000800000000000 >> 47 is 1 and is refused.
bool canonical(u64 virt, int levels) {
  const unsigned bits = levels == 5 ? 57 : 48;
  const u64 upper = virt >> (bits - 1);
  return upper == 0 || upper == (~0ull >> (bits - 1));
}

// Entries hold physical addresses, which the running code may see elsewhere, so the page index is
// carried over to pool.pages. Null for anything not yet handed out keeps map_one from writing into
// foreign tables.
u64* pool_table(table_pool& pool, u64 phys) {
  if (phys < pool.phys_base) return nullptr;
  const u64 index = (phys - pool.phys_base) / page_bytes_4k;
  if (index >= pool.used || (phys & (page_bytes_4k - 1)) != 0) return nullptr;
  return pool.pages[index];
}

enum class map_step { mapped, already_mapped, failed };

map_step map_one(table_pool& pool, u64 top_phys, int levels, u64 va, u64 pa, int leaf_level) {
  u64* table = pool_table(pool, top_phys);
  if (!table) return map_step::failed;
  for (int level = levels; level > leaf_level; --level) {
    u64& entry = table[(va >> level_shift(level)) & 511];
    if (!(entry & pte_present)) {
      const u64 page = take_table_page(pool);
      if (!page) return map_step::failed;
      // Upper entries are writable because a write needs permission at every level; the leaf alone
      // could not grant it.
      entry = page | pte_present | pte_writable;
    } else if (level <= 3 && (entry & pte_large)) {
      // A large leaf already covers va: fine when it maps va to pa.
      const u64 size = 1ull << level_shift(level);
      // Clearing the low bits also drops bit 12, which in a large leaf is an attribute, not
      // address. If a 2 MiB leaf maps 0x200000 to itself, asking for 0x201000 onto 0x201000 finds
      // a match.
      const u64 base = entry & pte_address_mask & ~(size - 1);
      return base + (va & (size - 1)) == pa ? map_step::already_mapped : map_step::failed;
    }
    table = pool_table(pool, entry & pte_address_mask);
    if (!table) return map_step::failed;
  }
  u64& leaf = table[(va >> level_shift(leaf_level)) & 511];
  const u64 large = leaf_level > 1 ? pte_large : 0;
  if (leaf & pte_present) {
    // The leaf size must match too: a 2 MiB request fails where a 4 KiB table already hangs, even
    // if that table maps the same addresses.
    const bool same = (leaf & pte_large) == large && (leaf & pte_address_mask) == pa;
    return same ? map_step::already_mapped : map_step::failed;
  }
  leaf = pa | pte_present | pte_writable | large;
  return map_step::mapped;
}

}  // namespace

// Since 0 signals an empty pool, phys_base must not be 0. Clearing the page makes its 512 entries
// not present.
u64 take_table_page(table_pool& pool) {
  if (pool.used >= pool.capacity) return 0;
  u64* page = pool.pages[pool.used];
  for (unsigned i = 0; i < 512; ++i) page[i] = 0;
  const u64 phys = pool.phys_base + u64(pool.used) * page_bytes_4k;
  ++pool.used;
  return phys;
}

bool map_range(table_pool& pool, u64 top_phys, int levels, u64 virt, u64 phys, u64 bytes,
               u64 page_bytes) {
  if (levels != 4 && levels != 5) return false;
  if (page_bytes != page_bytes_4k && page_bytes != page_bytes_2m) return false;
  if (((virt | phys | bytes) & (page_bytes - 1)) != 0) return false;
  // A range may end exactly at the top of the address space: 0xffffffffffe00000 plus 0x200000
  // wraps to 0 and is accepted.
  if (virt + bytes < virt && virt + bytes != 0) return false;
  const int leaf_level = page_bytes == page_bytes_2m ? 2 : 1;
  // A failure midway leaves the earlier pages mapped; there is no rollback.
  for (u64 offset = 0; offset < bytes; offset += page_bytes) {
    const u64 va = virt + offset;
    if (!canonical(va, levels)) return false;
    if (map_one(pool, top_phys, levels, va, phys + offset, leaf_level) == map_step::failed)
      return false;
  }
  return true;
}

translation translate(u64 cr3, int levels, u64 virt, table_reader read, void* context) {
  translation t{false, false, 0, page_bytes_4k};
  if ((levels != 4 && levels != 5) || !canonical(virt, levels)) return t;
  u64 table_phys = cr3 & pte_address_mask;
  bool writable = true, no_execute = false;
  for (int level = levels; level >= 1; --level) {
    const u64 size = 1ull << level_shift(level);
    // Set before the entry is read, so a hole reports its size as well: an absent level 3 entry
    // answers for 1 GiB.
    t.span_bytes = size;
    const u64* table = read(table_phys, context);
    if (!table) {
      t.unreadable = true;
      return t;
    }
    const u64 entry = table[(virt >> level_shift(level)) & 511];
    if (!(entry & pte_present)) return t;
    // Rights combine as in the processor: one read-only entry removes write access, one
    // execute-disable bit forbids execution.
    writable = writable && (entry & pte_writable);
    no_execute = no_execute || (entry & pte_no_execute);
    // Bit 7 marks a large leaf only at levels 2 and 3; at level 1 it is an attribute bit.
    if (level == 1 || (level <= 3 && (entry & pte_large))) {
      t.present = true;
      t.writable = writable;
      t.no_execute = no_execute;
      t.phys = (entry & pte_address_mask & ~(size - 1)) + (virt & (size - 1));
      return t;
    }
    table_phys = entry & pte_address_mask;
  }
  return t;
}

range_mapping classify_identity_mapping(u64 cr3, int levels, u64 start, u64 bytes,
                                        table_reader read, void* context) {
  if (bytes == 0) bytes = 1;
  u64 end = start + bytes;
  if (end < start) end = ~0ull;
  bool identity = false, absent = false, elsewhere = false, unreadable = false;
  for (u64 va = start; va < end;) {
    const translation t = translate(cr3, levels, va, read, context);
    if (t.unreadable)
      unreadable = true;
    else if (!t.present)
      absent = true;
    else if (t.phys != va)  // a leaf maps one block, so one address answers for it
      elsewhere = true;
    else
      identity = true;
    // Goes to the end of the block, not one span further: from 0x201000 in a 2 MiB leaf to
    // 0x400000. In the topmost block this wraps to 0, which ends the loop.
    const u64 next = (va & ~(t.span_bytes - 1)) + t.span_bytes;
    if (next <= va) break;
    va = next;
  }
  // The order sets precedence: one block mapped elsewhere outweighs an unreadable table, and
  // either outweighs identity.
  if (elsewhere) return range_mapping::elsewhere;
  if (unreadable) return range_mapping::unreadable;
  if (identity) return absent ? range_mapping::partial : range_mapping::identity;
  return range_mapping::absent;
}

u64 identity_reach(u64 cr3, int levels, u64 start, u64 limit, table_reader read, void* context) {
  u64 reach = 0;
  while (reach < limit) {
    const u64 va = start + reach;
    if (va < start) break;  // past the top of the address space
    const translation t = translate(cr3, levels, va, read, context);
    if (t.unreadable || !t.present || t.phys != va) break;
    // One leaf maps its whole aligned block, so the rest of it is identity too.
    const u64 next = (va & ~(t.span_bytes - 1)) + t.span_bytes;
    // The block reaches the top of the address space, so no gap can follow.
    if (next <= va) return limit;
    reach = next - start;
  }
  // The last leaf may run past limit: start 0x1000 in an identity 2 MiB leaf gives 0x1ff000, cut
  // to a limit of 0x5000.
  return reach < limit ? reach : limit;
}

const char* range_mapping_name(range_mapping m) {
  switch (m) {
    case range_mapping::identity: return "identity";
    case range_mapping::partial: return "partial";
    case range_mapping::absent: return "absent";
    case range_mapping::elsewhere: return "elsewhere";
    case range_mapping::unreadable: return "unreadable";
  }
  return "unknown";
}

}  // namespace probe
