// Host tests of the probe kernel's page tables (its own and the walk of
// inherited ones) and of the checks behind its report.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "loader/loader_block.h"
#include "page_tables.h"
#include "report_checks.h"

namespace {

using namespace probe;

constexpr u64 kernel_map_base = 0xffffffff80000000ull;
constexpr u64 gib = 0x40000000ull;

// A pool whose pages claim to lie at physical 0x100000 upward.
struct host_pool {
  std::vector<std::array<u64, 512>> storage;
  table_pool pool;
  explicit host_pool(u32 pages) : storage(pages) {
    pool = table_pool{reinterpret_cast<u64(*)[512]>(storage.data()), 0x100000, pages, 0};
  }
  static const u64* read(u64 phys, void* context) {
    auto* self = static_cast<host_pool*>(context);
    const u64 index = (phys - 0x100000) / 4096;
    if (phys < 0x100000 || index >= self->pool.used) return nullptr;
    return self->storage[index].data();
  }
};

class probe_page_tables : public ::testing::TestWithParam<int> {};

// The kernel's own tables as the early set-up builds them: the first 4 GiB
// one to one in 2 MiB leaves, the virtual range in 4 KiB leaves.
TEST_P(probe_page_tables, kernel_layout_translates_and_classifies) {
  const int levels = GetParam();
  host_pool h(64);
  const u64 top = take_table_page(h.pool);
  const u64 phys = 0x3000000, virt = kernel_map_base + 0x5000000, extent = 0x248000;
  ASSERT_TRUE(map_range(h.pool, top, levels, 0, 0, 4 * gib, page_bytes_2m));
  ASSERT_TRUE(map_range(h.pool, top, levels, virt, phys, extent, page_bytes_4k));

  for (u64 offset : {u64{0}, u64{0x1234}, extent - 1}) {
    const translation t = translate(top, levels, virt + offset, host_pool::read, &h);
    EXPECT_TRUE(t.present);
    EXPECT_EQ(t.phys, phys + offset);
    EXPECT_EQ(t.span_bytes, page_bytes_4k);
  }
  EXPECT_FALSE(translate(top, levels, virt + 0x400000, host_pool::read, &h).present);
  EXPECT_FALSE(translate(top, levels, 0x0000800000000000ull, host_pool::read, &h).present)
      << "non-canonical with 4 levels, unmapped with 5";

  struct row {
    u64 start, bytes;
    range_mapping expected;
  };
  const row rows[] = {
      {phys, extent, range_mapping::identity},
      {4 * gib - page_bytes_2m, 2 * page_bytes_2m, range_mapping::partial},
      {5 * gib, 0x1000, range_mapping::absent},
      {virt, extent, range_mapping::elsewhere},
      {virt + extent - 0x1000, 0x2000, range_mapping::elsewhere},
  };
  for (const row& r : rows)
    EXPECT_EQ(classify_identity_mapping(top, levels, r.start, r.bytes, host_pool::read, &h),
              r.expected)
        << std::hex << r.start << "+" << r.bytes;
}

INSTANTIATE_TEST_SUITE_P(levels, probe_page_tables, ::testing::Values(4, 5));

TEST(probe_page_tables_builder, keeps_matching_leaves_and_refuses_conflicts) {
  host_pool h(8);
  const u64 top = take_table_page(h.pool);
  ASSERT_TRUE(map_range(h.pool, top, 4, 0x200000, 0x200000, page_bytes_2m, page_bytes_2m));
  const u32 used = h.pool.used;
  // The same mapping again, or a 4 KiB page inside the 2 MiB leaf that agrees with it.
  EXPECT_TRUE(map_range(h.pool, top, 4, 0x200000, 0x200000, page_bytes_2m, page_bytes_2m));
  EXPECT_TRUE(map_range(h.pool, top, 4, 0x201000, 0x201000, 0x1000, page_bytes_4k));
  EXPECT_EQ(h.pool.used, used);
  EXPECT_FALSE(map_range(h.pool, top, 4, 0x201000, 0x901000, 0x1000, page_bytes_4k));
  EXPECT_FALSE(map_range(h.pool, top, 4, 0x200000, 0x400000, page_bytes_2m, page_bytes_2m));
  EXPECT_FALSE(map_range(h.pool, top, 4, 0x1000, 0x1000, 0x1000, page_bytes_2m)) << "misaligned";
  EXPECT_FALSE(map_range(h.pool, top, 4, 0x0000800000000000ull, 0, 0x1000, page_bytes_4k))
      << "non-canonical";
  // Each new 512 GiB needs a level-3 and a level-2 table: the pool runs out.
  bool failed = false;
  for (u64 i = 1; i < 8 && !failed; ++i)
    failed = !map_range(h.pool, top, 4, i << 39, 0, page_bytes_2m, page_bytes_2m);
  EXPECT_TRUE(failed);
}

// Inherited tables may hold 1 GiB leaves and tables the kernel cannot read.
TEST(probe_page_tables_walk, large_leaves_and_unreadable_tables) {
  std::map<u64, std::array<u64, 512>> memory;
  memory[0x1000] = {};
  memory[0x2000] = {};
  memory[0x1000][0] = 0x2000 | pte_present | pte_writable;
  memory[0x2000][1] = 0x40000000 | pte_present | pte_writable | pte_large;  // [1 GiB, 2 GiB)
  memory[0x2000][2] = 0x9000 | pte_present;  // a level-2 table nobody can read
  auto read = [](u64 phys, void* context) -> const u64* {
    auto& m = *static_cast<std::map<u64, std::array<u64, 512>>*>(context);
    auto it = m.find(phys);
    return it == m.end() ? nullptr : it->second.data();
  };
  const translation t = translate(0x1000, 4, gib + 0x12345, read, &memory);
  EXPECT_TRUE(t.present);
  EXPECT_EQ(t.phys, gib + 0x12345);
  EXPECT_EQ(t.span_bytes, gib);
  EXPECT_EQ(classify_identity_mapping(0x1000, 4, gib, gib, read, &memory), range_mapping::identity);
  EXPECT_EQ(classify_identity_mapping(0x1000, 4, 2 * gib, 0x1000, read, &memory),
            range_mapping::unreadable);
  EXPECT_EQ(classify_identity_mapping(0x1000, 4, 0, 0x1000, read, &memory), range_mapping::absent);
}

// The write and execute permission of a leaf are those of the whole path:
// any read-only entry makes it read-only, any execute-disable entry NX.
TEST(probe_page_tables_walk, permissions_of_the_whole_path) {
  const struct {
    u64 upper, leaf;
    bool writable, no_execute;
  } cases[] = {
      {pte_writable, pte_writable, true, false},
      {pte_writable, 0, false, false},
      {0, pte_writable, false, false},
      {pte_writable | pte_no_execute, pte_writable, true, true},
      {pte_writable, pte_writable | pte_no_execute, true, true},
  };
  for (const auto& c : cases) {
    std::map<u64, std::array<u64, 512>> memory;
    memory[0x1000] = {};
    memory[0x2000] = {};
    memory[0x1000][0] = 0x2000 | pte_present | c.upper;
    memory[0x2000][1] = 0x40000000 | pte_present | pte_large | c.leaf;
    auto read = [](u64 phys, void* context) -> const u64* {
      auto& m = *static_cast<std::map<u64, std::array<u64, 512>>*>(context);
      auto it = m.find(phys);
      return it == m.end() ? nullptr : it->second.data();
    };
    const translation t = translate(0x1000, 4, gib + 0x2000, read, &memory);
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.phys, gib + 0x2000);
    EXPECT_EQ(t.writable, c.writable);
    EXPECT_EQ(t.no_execute, c.no_execute);
  }
}

// How far an inherited identity map reaches from the kernel's placement:
// 2 MiB leaves, then 4 KiB leaves, then a gap, a leaf that maps elsewhere or
// an unreadable table.
TEST(probe_page_tables_walk, identity_reach_stops_at_the_first_gap) {
  constexpr u64 mib = 0x100000;
  host_pool h(16);
  const u64 top = take_table_page(h.pool);
  ASSERT_TRUE(map_range(h.pool, top, 4, 16 * mib, 16 * mib, 6 * mib, page_bytes_2m));
  ASSERT_TRUE(map_range(h.pool, top, 4, 22 * mib, 22 * mib, 0x3000, page_bytes_4k));
  ASSERT_TRUE(map_range(h.pool, top, 4, 22 * mib + 0x3000, 0x7000, 0x1000, page_bytes_4k));
  ASSERT_TRUE(map_range(h.pool, top, 4, 40 * mib, 40 * mib, 2 * mib, page_bytes_2m));
  struct row {
    u64 start, limit, expected;
  };
  const row rows[] = {
      {16 * mib, 2 * gib, 6 * mib + 0x3000},  // up to the page that maps elsewhere
      {16 * mib, 5 * mib, 5 * mib},           // the bound cuts the count
      {20 * mib + 0x800, 2 * gib, 2 * mib - 0x800 + 0x3000},
      {23 * mib, 2 * gib, 0},                 // nothing mapped there
      {40 * mib, 2 * gib, 2 * mib},           // up to the absent page after it
  };
  for (const row& r : rows)
    EXPECT_EQ(identity_reach(top, 4, r.start, r.limit, host_pool::read, &h), r.expected)
        << std::hex << r.start;

  // A level-2 table that cannot be read ends the count at its 1 GiB boundary.
  std::map<u64, std::array<u64, 512>> memory;
  memory[0x1000] = {};
  memory[0x2000] = {};
  memory[0x1000][0] = 0x2000 | pte_present | pte_writable;
  memory[0x2000][0] = 0x0 | pte_present | pte_writable | pte_large;  // [0, 1 GiB)
  memory[0x2000][1] = 0x9000 | pte_present;
  auto read = [](u64 phys, void* context) -> const u64* {
    auto& m = *static_cast<std::map<u64, std::array<u64, 512>>*>(context);
    auto it = m.find(phys);
    return it == m.end() ? nullptr : it->second.data();
  };
  EXPECT_EQ(identity_reach(0x1000, 4, 16 * mib, 2 * gib, read, &memory), gib - 16 * mib);
}

// The probe's own list of kept ranges against the loader's sanitizing: a
// block of nonzero bytes, sanitized, keeps exactly what the probe does not
// count; acpi_root_pointer, which the loader writes afterwards, is not
// counted either way.
TEST(probe_report_checks, unkept_digest_matches_sanitizing) {
  std::array<u8, 4096> pattern;
  for (u32 i = 0; i < pattern.size(); ++i) pattern[i] = u8(0x5a ^ i) | 1;
  boot_parameter_block sanitized;
  std::memcpy(&sanitized, pattern.data(), sizeof sanitized);
  sanitize_boot_parameter_block(&sanitized);
  const auto* after = reinterpret_cast<const u8*>(&sanitized);
  EXPECT_EQ(digest_unkept_bytes(after).nonzero_bytes, 0u);

  const unkept_digest dirty = digest_unkept_bytes(pattern.data());
  u32 cleared = 0;
  for (u32 offset = 0; offset < pattern.size(); ++offset) {
    std::array<u8, 4096> one{};
    one[offset] = 0xa5;
    const bool counted = digest_unkept_bytes(one.data()).nonzero_bytes == 1;
    const bool amended = offset >= 0x70 && offset < 0x78;
    EXPECT_EQ(counted, after[offset] == 0 && !amended) << "offset " << std::hex << offset;
    cleared += counted;
  }
  EXPECT_EQ(dirty.nonzero_bytes, cleared);
  EXPECT_EQ(dirty.first_offset, 0x54u) << "reserved bytes after opaque_040";

  // Fields the boot protocol names as not kept.
  for (u32 offset : {0x0c0u, 0x0c4u, 0x0c8u, 0x140u, 0x1ebu, 0x1efu, 0x26cu, 0xeecu}) {
    std::array<u8, 4096> one{};
    one[offset] = 1;
    const unkept_digest d = digest_unkept_bytes(one.data());
    EXPECT_EQ(d.nonzero_bytes, 1u) << std::hex << offset;
    EXPECT_EQ(d.first_offset, offset);
  }
}

TEST(probe_report_checks, crc32_matches_zlib) {
  const char text[] = "123456789";
  const auto* bytes = reinterpret_cast<const u8*>(text);
  EXPECT_EQ(crc32_extend(0, bytes, 9), 0xcbf43926u);
  EXPECT_EQ(crc32_extend(crc32_extend(0, bytes, 4), bytes + 4, 5), 0xcbf43926u);
  EXPECT_EQ(crc32_extend(0, bytes, 0), 0u);
}

TEST(probe_report_checks, rsdp_signature_and_checksums) {
  auto make = [](u8 revision) {
    std::array<u8, 36> r{};
    std::memcpy(r.data(), "RSD PTR BOCHS ", 14);
    r[15] = revision;
    u8 sum = 0;
    for (int i = 0; i < 20; ++i) sum = u8(sum + (i == 8 ? 0 : r[i]));
    r[8] = u8(-sum);
    sum = 0;
    for (int i = 0; i < 36; ++i) sum = u8(sum + (i == 32 ? 0 : r[i]));
    r[32] = u8(-sum);
    return r;
  };
  struct row {
    const char* label;
    u8 revision;
    int damaged_byte;
    rsdp_status expected;
  };
  const row rows[] = {
      {"ACPI 1.0", 0, -1, rsdp_status::valid},
      {"ACPI 2.0", 2, -1, rsdp_status::valid},
      {"signature", 0, 3, rsdp_status::bad_signature},
      {"first 20 bytes", 2, 12, rsdp_status::bad_checksum},
      {"extended bytes", 2, 30, rsdp_status::bad_extended_checksum},
      {"extended bytes ignored before 2.0", 0, 30, rsdp_status::valid},
  };
  for (const row& r : rows) {
    auto rsdp = make(r.revision);
    if (r.damaged_byte >= 0) rsdp[r.damaged_byte] ^= 0x40;
    EXPECT_EQ(check_rsdp(rsdp.data()), r.expected) << r.label;
  }
}

TEST(probe_report_checks, command_line_escaping) {
  auto escaped = [](const std::string& in) {
    std::string out;
    for (unsigned char c : in) {
      char buffer[4];
      out.append(buffer, escape_report_byte(c, buffer));
    }
    return out;
  };
  EXPECT_EQ(escaped("console=ttyS0 a=b"), "console=ttyS0 a=b");
  EXPECT_EQ(escaped("x\ny\t\\\x7f\xa0"), "x\\x0ay\\x09\\x5c\\x7f\\xa0");
}

struct fake_chain {
  std::map<u64, extra_data_record> records;
  std::vector<std::pair<u64, u32>> seen;
  static bool read(u64 address, extra_data_record* header, void* context) {
    auto& self = *static_cast<fake_chain*>(context);
    auto it = self.records.find(address);
    if (it == self.records.end()) return false;
    *header = it->second;
    return true;
  }
  static void visit(u32, u64 address, const extra_data_record& header, void* context) {
    static_cast<fake_chain*>(context)->seen.emplace_back(address, header.record_type);
  }
};

TEST(probe_report_checks, extra_data_walk_is_bounded) {
  fake_chain chain;
  chain.records[0x1000] = extra_data_record{0x2000, 1, 20};
  chain.records[0x2000] = extra_data_record{0x3000, 0x4000ff01, 8};
  chain.records[0x3000] = extra_data_record{0, 7, 4};
  chain_walk w = walk_extra_data_chain(0x1000, 64, fake_chain::read, fake_chain::visit, &chain);
  EXPECT_EQ(w.records, 3u);
  EXPECT_TRUE(w.complete);
  EXPECT_EQ(chain.seen, (std::vector<std::pair<u64, u32>>{{0x1000, 1}, {0x2000, 0x4000ff01}, {0x3000, 7}}));

  chain.records[0x3000].next_record = 0x1000;  // a loop
  w = walk_extra_data_chain(0x1000, 64, fake_chain::read, fake_chain::visit, &chain);
  EXPECT_EQ(w.records, 64u);
  EXPECT_FALSE(w.complete);

  chain.records[0x3000].next_record = 0x5000;  // a record that cannot be read
  w = walk_extra_data_chain(0x1000, 64, fake_chain::read, fake_chain::visit, &chain);
  EXPECT_EQ(w.records, 3u);
  EXPECT_FALSE(w.complete);

  w = walk_extra_data_chain(0, 64, fake_chain::read, fake_chain::visit, &chain);
  EXPECT_EQ(w.records, 0u);
  EXPECT_TRUE(w.complete);
}

}  // namespace

namespace {

TEST(probe_report_checks, guid_text) {
  // The published map's GUID in memory order: the first three fields
  // little-endian, the last eight bytes as they are.
  const u8 guid[16] = {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42,
                       0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4};
  char text[guid_text_chars];
  format_guid(guid, text);
  EXPECT_EQ(std::string(text, sizeof text), "800f683f-d08b-423a-a293-965c3c6fe2b4");
}

// Two maps of three descriptors at their strides, with the bytes past each
// record's 40 set to the stride so that they differ between strides.
std::vector<u8> descriptor_map(u64 stride, u32 count = 3) {
  std::vector<u8> map(count * stride, u8(stride));
  for (u32 i = 0; i < count; ++i)
    for (u64 j = 0; j < descriptor_record_bytes; ++j) map[i * stride + j] = u8(i * 41 + j);
  return map;
}

TEST(probe_report_checks, descriptor_maps_compare_by_record) {
  struct row {
    const char* label;
    u64 a_stride, b_stride;
    u32 b_count;
    int damaged_byte;  // in b, or -1
    bool expected;
  };
  const row rows[] = {
      {"same stride", 48, 48, 3, -1, true},
      {"strides differ, records equal", 48, 40, 3, -1, true},
      {"bytes past the record ignored", 48, 56, 3, 3 * 56 - 1, true},
      {"type of the first", 48, 48, 3, 0, false},
      {"attribute of the last", 48, 48, 3, 2 * 48 + 39, false},
      {"one descriptor fewer", 48, 48, 2, -1, false},
      {"stride below the record", 48, 32, 3, -1, false},
  };
  for (const row& r : rows) {
    const std::vector<u8> a = descriptor_map(r.a_stride);
    std::vector<u8> b = r.b_stride < descriptor_record_bytes
                            ? std::vector<u8>(3 * descriptor_record_bytes)
                            : descriptor_map(r.b_stride, r.b_count);
    if (r.damaged_byte >= 0) b[r.damaged_byte] ^= 0x80;
    EXPECT_EQ(same_descriptors(a.data(), 3, r.a_stride, b.data(), r.b_count, r.b_stride),
              r.expected)
        << r.label;
  }
}

}  // namespace
