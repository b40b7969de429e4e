#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "boot_parameter_block.h"
#include "loader/loader_block.h"

namespace {

using block_bytes = std::array<u8, sizeof(boot_parameter_block)>;

// Half-open: offset 0x40 with length 8 covers 0x40 to 0x47.
struct byte_range {
  std::size_t offset, length;
};

// The fields that survive sanitizing, taken from the record layout rather
// than from the loader's table.
#define FIELD_RANGE(field) \
  byte_range { offsetof(boot_parameter_block, field), sizeof(boot_parameter_block::field) }
// An offset outside these ranges, padding included, is expected to become zero, so a field that
// should survive must be listed here too. sanitize_sentinel is absent, which is why it must be
// cleared with the rest.
const byte_range kept_fields[] = {
    FIELD_RANGE(display_record),      FIELD_RANGE(opaque_040),
    FIELD_RANGE(opaque_058),          FIELD_RANGE(gsic_eax),
    FIELD_RANGE(gsic_ebx),            FIELD_RANGE(gsic_ecx),
    FIELD_RANGE(gsic_edx),            FIELD_RANGE(opaque_080),
    FIELD_RANGE(opaque_090),          FIELD_RANGE(opaque_0a0),
    FIELD_RANGE(opaque_0b0),          FIELD_RANGE(cc_blob_location),
    FIELD_RANGE(firmware_handoff),    FIELD_RANGE(e801_memory_kib),
    FIELD_RANGE(scratch_word),        FIELD_RANGE(legacy_map_count),
    FIELD_RANGE(disk_record_count),   FIELD_RANGE(mbr_signature_count),
    FIELD_RANGE(secure_boot_status),  FIELD_RANGE(header_copy),
    FIELD_RANGE(mbr_signatures),      FIELD_RANGE(legacy_memory_map),
    FIELD_RANGE(disk_records),
};
#undef FIELD_RANGE

bool is_kept(std::size_t offset) {
  for (const byte_range& r : kept_fields)
    if (offset >= r.offset && offset < r.offset + r.length) return true;
  return false;
}

// The first 0x26c bytes of the image file: "MZ" and a PE header, the 0xff
// fill from 0x198 to 0x1f0, then the boot header as the build writes it.
std::array<u8, 0x26c> image_first_bytes() {
  // Zeroed first, so header bytes that no set() call below writes stay 0, among them the
  // command-line address at 0x228.
  std::array<u8, 0x26c> image{};
  // Neighbouring bytes differ by 13 modulo 256, so two in a row are never both zero and a
  // multi-byte field lying wholly in this fill is nonzero. Offset 2 gets 27, for example.
  for (std::size_t i = 0; i < 0x198; ++i) image[i] = static_cast<u8>(i * 13 + 1);
  image[0] = 'M';
  image[1] = 'Z';
  std::memcpy(&image[0x40], "PE\0\0", 4);
  for (std::size_t i = 0x198; i <= 0x1f0; ++i) image[i] = 0xff;
  // The argument's type decides how many bytes are written, hence the explicit u8, u16 and u32
  // below. Copying bytes also copes with odd offsets such as 0x1f1.
  auto set = [&](std::size_t offset, auto value) {
    std::memcpy(&image[offset], &value, sizeof(value));
  };
  set(0x1f1, u8{0x27});
  set(0x1f2, u16{1});
  set(0x1f4, u32{0x00120920});
  set(0x1fa, u16{0xffff});
  set(0x1fe, u16{0xaa55});
  set(0x200, u16{0x6aeb});
  set(0x202, header_magic_hdrs);
  set(0x206, boot_protocol_version_value);
  set(0x20c, u16{0x1000});
  set(0x20e, u16{0x4300});
  set(0x211, load_flag_loaded_high);
  set(0x212, u16{0x8000});
  set(0x214, u32{0x00100000});
  set(0x224, u16{0x5c00});
  set(0x22c, u32{0x7fffffff});
  set(0x230, u32{0x00200000});
  set(0x234, u8{1});
  set(0x235, u8{0x15});
  set(0x236, extended_flag_capabilities);
  set(0x238, u32{0x7ff});
  set(0x248, u32{0x2cc});
  set(0x24c, u32{0x011cff7c});
  set(0x258, u64{0x1000000});
  set(0x260, u32{0x04910000});
  set(0x264, u32{0x011fc340});
  set(0x268, u32{0x01205f00});
  return image;
}

// Holds a function rather than the bytes, so the block is built when the test runs.
struct block_case {
  std::string name;
  std::function<block_bytes()> make;
};

// Found by googletest through argument-dependent lookup; a failing case is then reported by its
// name.
void PrintTo(const block_case& c, std::ostream* os) { *os << c.name; }

block_bytes filled(u8 value) {
  block_bytes b;
  b.fill(value);
  return b;
}

// The final | 1 makes every byte odd and so nonzero: offset 0 gives 3, offset 1 gives 10 | 1 = 11.
// The sentinel is therefore set, and a byte that was wrongly left alone cannot pass for a cleared
// one.
block_bytes patterned() {
  block_bytes b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(i * 7 + 3) | 1;
  return b;
}

const block_case block_cases[] = {
    {"ClearedWithReservedNoise",
     [] {
       block_bytes b = filled(0);
       for (std::size_t i = 0; i < b.size(); ++i)
         if (!is_kept(i)) b[i] = 0x5a;
       // Must follow the loop, which has just put 0x5a into the sentinel. With it back at 0, the
       // noise has to survive.
       b[offsetof(boot_parameter_block, sanitize_sentinel)] = 0;
       return b;
     }},
    {"AllBytesA5SentinelZero",
     [] {
       block_bytes b = filled(0xa5);
       b[offsetof(boot_parameter_block, sanitize_sentinel)] = 0;
       return b;
     }},
    {"PatternEverywhereSentinelSet", patterned},
    {"AllBytesFF", [] { return filled(0xff); }},
    {"SentinelOneOnly",
     [] {
       block_bytes b = filled(0);
       // A sentinel of 1 must trigger clearing just as 0xff does.
       b[offsetof(boot_parameter_block, sanitize_sentinel)] = 1;
       return b;
     }},
    {"ImageFirstBytesOverUnclearedBlock",
     [] {
       block_bytes b = patterned();
       auto image = image_first_bytes();
       // Past 0x26c the block keeps its old pattern, as when a loader copies the image's start
       // without clearing the rest.
       std::memcpy(b.data(), image.data(), image.size());
       return b;
     }},
};

class SanitizeBlock : public ::testing::TestWithParam<block_case> {};

TEST_P(SanitizeBlock, KeepsExactlyTheKeptRangesWhenSentinelIsSet) {
  const block_bytes before = GetParam().make();
  const bool sentinel = before[offsetof(boot_parameter_block, sanitize_sentinel)] != 0;
  block_bytes after = before;
  sanitize_boot_parameter_block(reinterpret_cast<boot_parameter_block*>(after.data()));

  for (std::size_t i = 0; i < after.size(); ++i) {
    // With the sentinel at 0 the whole block must come back unchanged. Otherwise a listed byte
    // keeps its value and any other becomes 0: in the 0xff case, 0xff or 0.
    const u8 expected = (!sentinel || is_kept(i)) ? before[i] : 0;
    ASSERT_EQ(expected, after[i]) << "byte 0x" << std::hex << i;
  }

  // Sanitizing clears the sentinel, so a second pass finds nothing to do.
  block_bytes again = after;
  sanitize_boot_parameter_block(reinterpret_cast<boot_parameter_block*>(again.data()));
  EXPECT_EQ(after, again);
}

// The name becomes part of the test's name, so case names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Blocks, SanitizeBlock, ::testing::ValuesIn(block_cases),
                         [](const auto& info) { return info.param.name; });

TEST(Sanitize, ImageCopiedVerbatimKeepsItsHeaderAndDropsTheHighHalves) {
  block_bytes bytes = patterned();
  auto image = image_first_bytes();
  // Little-endian 0x0009e000. The length is explicit because the string starts with a zero byte.
  std::memcpy(&image[0x228], "\x00\xe0\x09\x00", 4);  // the loader's command line
  std::memcpy(bytes.data(), image.data(), image.size());
  auto* block = reinterpret_cast<boot_parameter_block*>(bytes.data());
  // These fields must be nonzero beforehand, or finding them zero afterwards would prove nothing.
  ASSERT_EQ(0xff, block->sanitize_sentinel);
  ASSERT_NE(0u, block->cmdline_address_high);
  ASSERT_NE(0u, block->acpi_root_pointer);

  sanitize_boot_parameter_block(block);

  EXPECT_EQ(0, std::memcmp(&image[0x1f1], &block->header_copy, sizeof(boot_header)));
  EXPECT_EQ(0, block->sanitize_sentinel);
  EXPECT_EQ(0u, block->acpi_root_pointer);
  EXPECT_EQ(0u, block->initrd_address_high);
  EXPECT_EQ(0u, block->initrd_length_high);
  EXPECT_EQ(0u, block->cmdline_address_high);
  EXPECT_EQ(0u, block->keyboard_shift_flags);
  // A leftover high half would move the command line above 4 GiB.
  EXPECT_EQ(u64{0x0009e000},
            join_halves(block->header_copy.cmdline_address, block->cmdline_address_high));
  EXPECT_EQ(header_magic_hdrs, u32{block->header_copy.header_magic});
  EXPECT_EQ(load_flag_loaded_high, block->header_copy.load_flag_bits & load_flag_loaded_high);
  EXPECT_EQ(extended_flag_capabilities,
            block->header_copy.extended_flag_bits & extended_flag_capabilities);
}

// Appending one of our records to a loader's chain: behind the last record
// when the chain ends within the walk bound (the record then being one a
// bounded walk still reaches), nothing written otherwise.
TEST(ExtraDataChain, AppendIsBounded) {
  // The bound counts the new record: extra_data_walk_limit - 1 existing records plus ours is
  // exactly the limit, while a chain already at the limit would put ours one step out of reach.
  const struct {
    const char* name;
    u32 records;
    bool cyclic;
    bool appended;
  } cases[] = {
      {"empty", 0, false, true},
      {"one record", 1, false, true},
      {"several", 5, false, true},
      {"one short of the bound", extra_data_walk_limit - 1, false, true},
      {"at the bound", extra_data_walk_limit, false, false},
      {"longer than the bound", extra_data_walk_limit + 7, false, false},
      {"a record looping to itself", 1, true, false},
      {"a cycle", 5, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = std::make_unique<boot_parameter_block>();
    std::memset(block.get(), 0, sizeof *block);
    // Sized once and never grown, since the links hold the elements' addresses.
    std::vector<extra_data_record> chain(c.records);
    for (u32 i = 0; i < c.records; ++i) {
      const bool last = i + 1 == c.records;
      // A cyclic chain's last record points back to the first; with one record that is itself.
      chain[i] = {last ? (c.cyclic ? pointer_to_phys(&chain[0]) : 0) : pointer_to_phys(&chain[i + 1]),
                  0x4000ff00 + i, 0};
    }
    if (c.records) block->header_copy.extra_data_head = pointer_to_phys(chain.data());
    const std::vector<extra_data_record> before = chain;
    // The filler in next_record shows whether the append touched our record: it must become 0 on
    // success and stay as it is on refusal.
    extra_data_record ours{0x5a5a5a5a5a5a5a5a, extra_type_pci_rom, 0};

    const bool appended = append_extra_data_record(block.get(), pointer_to_phys(&ours));

    EXPECT_EQ(c.appended, appended);
    if (!c.appended) {
      EXPECT_EQ(0x5a5a5a5a5a5a5a5au, ours.next_record);
      EXPECT_EQ(c.records ? pointer_to_phys(chain.data()) : 0, block->header_copy.extra_data_head);
      EXPECT_EQ(0, std::memcmp(before.data(), chain.data(), chain.size() * sizeof(extra_data_record)));
      continue;
    }
    EXPECT_EQ(0u, ours.next_record);
    if (c.records == 0) {
      EXPECT_EQ(pointer_to_phys(&ours), block->header_copy.extra_data_head);
      continue;
    }
    EXPECT_EQ(pointer_to_phys(chain.data()), block->header_copy.extra_data_head);
    EXPECT_EQ(pointer_to_phys(&ours), chain.back().next_record);
    // Stops before the last record, whose link is the one that had to change.
    for (u32 i = 0; i + 1 < c.records; ++i) EXPECT_EQ(before[i].next_record, chain[i].next_record);
    // The record is the last one a bounded walk visits.
    EXPECT_EQ(pointer_to_phys(&ours),
              walk_extra_data_chain(block->header_copy.extra_data_head,
                                    [](u64, const extra_data_record& r) { return r.next_record == 0; }));
  }
}

}  // namespace
