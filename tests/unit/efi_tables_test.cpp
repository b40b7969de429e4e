// UEFI tables found through the block's hand-off record, at both firmware
// widths, with the type-4 extra-data record and a bounded chain walk.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot_parameter_block.h"
#include "fakes/fake_physical_memory.h"
#include "loader/efi_tables.h"
#include "physical_memory.h"

namespace {

// Checks how the firmware's configuration tables are found from the boot parameter block: first
// the firmware's kind from the signature, then the array's address and count, then a GUID within
// that array. The fixture builds the structures in ordinary memory and links them by physical
// address: hand_off fills the hand-off record, hand_off_64 points it at a system table naming
// array64, and chain hangs extra-data records on the block. Since SetUp zeroes the block, a test
// starts with no signature and no chain and adds what it needs.
constexpr EFI_GUID guid_a = make_efi_guid(0x11223344, 0x5566, 0x7788, 1, 2, 3, 4, 5, 6, 7, 8);
constexpr EFI_GUID guid_b = make_efi_guid(0xa0a1a2a3, 0xb0b1, 0xc0c1, 9, 8, 7, 6, 5, 4, 3, 2);
// Differs from guid_a in the last byte alone, so a comparison that stops early would wrongly
// match.
constexpr EFI_GUID guid_missing = make_efi_guid(0x11223344, 0x5566, 0x7788, 1, 2, 3, 4, 5, 6, 7, 9);

// An address no test maps: reading it would fault.
constexpr u64 unmapped = 0xdead00000000;

// Works for both entry layouts. The table's type is taken from Entry and cannot be deduced, so
// callers name the layout explicitly.
template <typename Entry>
Entry entry(EFI_GUID guid, decltype(Entry::VendorTable) table) {
  Entry e{};
  std::memcpy(e.VendorGuid, &guid, sizeof(guid));
  e.VendorTable = table;
  return e;
}

class EfiTables : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_low_memory_window();
    std::memset(&block, 0, sizeof(block));
  }
  // Copies exactly four bytes, so a three-letter signature such as "EL3" brings its terminating
  // zero as the fourth. The address is split: 0x123400000000 becomes low 0 and high 0x1234.
  void hand_off(const char* signature, u64 system_table) {
    std::memcpy(&block.firmware_handoff.loader_signature, signature, 4);
    block.firmware_handoff.system_table_low = static_cast<u32>(system_table);
    block.firmware_handoff.system_table_high = static_cast<u32>(system_table >> 32);
  }
  // A 64-bit system table in host memory naming array64.
  void hand_off_64(u64 entries_field) {
    // The raw 64-bit field, which lets a test put bits above the 32-bit count.
    system_table_64.NumberOfTableEntries = entries_field;
    system_table_64.ConfigurationTable = pointer_to_phys(array64.data());
    hand_off("EL64", pointer_to_phys(&system_table_64));
  }
  // Links the records in vector order and makes the first the head. The last one's next_record is
  // left as it was, 0 for a fresh record. The links are addresses into the vector, so it must
  // neither grow nor die before the lookup.
  void chain(std::vector<firmware_tables_record>& records) {
    for (size_t i = 0; i + 1 < records.size(); ++i)
      records[i].record.next_record = pointer_to_phys(&records[i + 1]);
    block.header_copy.extra_data_head = pointer_to_phys(records.data());
  }
  static firmware_tables_record record(u32 type, u64 config_table_address = 0) {
    firmware_tables_record r{};
    r.record.record_type = type;
    // body_length leaves out the record's header.
    r.record.body_length = sizeof(r) - sizeof(r.record);
    r.config_table_address = config_table_address;
    return r;
  }
  // A type-4 record whose body stops one byte short of its address field.
  static firmware_tables_record short_record(u32 type, u64 config_table_address) {
    firmware_tables_record r = record(type, config_table_address);
    // The bytes from the end of the header to the end of the address field, less one. The address
    // itself is still filled in, so code that ignored the length would return it.
    r.record.body_length = offsetof(firmware_tables_record, config_table_address) +
                           sizeof(r.config_table_address) - sizeof(r.record) - 1;
    return r;
  }
  // For tests that care about the address alone; a failed lookup is reported here and yields 0.
  u64 array_address() {
    u64 address = 0;
    u32 count = 0;
    EXPECT_EQ(0, locate_config_table_array(&block, &address, &count));
    return address;
  }

  boot_parameter_block block;
  efi_system_table_64 system_table_64{};
  // guid_a appears twice with different tables, so the result tells which entry was found, and
  // guid_b's table lies above 4 GiB, so a result cut to 32 bits would show.
  std::vector<efi_config_table_64> array64 = {entry<efi_config_table_64>(guid_a, 0xa000),
                                              entry<efi_config_table_64>(guid_b, 0x1b0000000),
                                              entry<efi_config_table_64>(guid_a, 0xa111)};
};

TEST_F(EfiTables, FirmwareKindComesFromAllFourSignatureBytes) {
  struct {
    const char* signature;
    // 0 is 64-bit firmware, 1 is 32-bit and 2 any other signature.
    int kind;
  } cases[] = {{"EL64", 0}, {"EL32", 1}, {"EL6\x00", 2}, {"EL65", 2},
               {"el64", 2}, {"EL3", 2},  {"\0\0\0\0", 2}};
  for (const auto& c : cases) {
    hand_off(c.signature, pointer_to_phys(&system_table_64));
    EXPECT_EQ(c.kind, efi_firmware_type(&block)) << c.signature;
    if (c.kind != 2) continue;
    // 7 is a marker: a refused lookup must leave both outputs as they were.
    u64 address = 7;
    u32 count = 7;
    EXPECT_EQ(-22, locate_config_table_array(&block, &address, &count)) << c.signature;
    EXPECT_EQ(7u, address);
    EXPECT_EQ(7u, count);
    // The array is real and holds guid_a, so the 0 comes from the unknown firmware kind and not
    // from a failed search.
    EXPECT_EQ(0u, efi_find_config_table(&block, pointer_to_phys(array64.data()), 3, guid_a));
  }
}

TEST_F(EfiTables, SystemTableAddressJoinsItsHalves) {
  hand_off("EL64", 0x123400000000);
  EXPECT_EQ(0x123400000000u, efi_system_table_addr(&block));
  // Bit 31 of the low half is set, so a sign-extended join would spill ones into the high half.
  hand_off("EL64", 0x9abcdef0);
  EXPECT_EQ(0x9abcdef0u, efi_system_table_addr(&block));
}

TEST_F(EfiTables, ArrayLookupRejectsNullOutputsAndAMissingSystemTable) {
  u64 address = 7;
  u32 count = 7;
  hand_off("EL64", pointer_to_phys(&system_table_64));
  EXPECT_EQ(-22, locate_config_table_array(&block, nullptr, &count));
  EXPECT_EQ(-22, locate_config_table_array(&block, &address, nullptr));
  // The signature is valid here, so the address of 0 is what gets refused.
  hand_off("EL64", 0);
  EXPECT_EQ(-22, locate_config_table_array(&block, &address, &count));
  EXPECT_EQ(7u, address);
  EXPECT_EQ(7u, count);
}

TEST_F(EfiTables, SixtyFourBitFirmwareSearchesItsArrayInOrder) {
  // Only the low 32 bits of NumberOfTableEntries count.
  hand_off_64(0xffffffff00000003);
  u64 address = 0;
  u32 count = 0;
  ASSERT_EQ(0, locate_config_table_array(&block, &address, &count));
  EXPECT_EQ(pointer_to_phys(array64.data()), address);
  EXPECT_EQ(3u, count);

  EXPECT_EQ(0xa000u, efi_find_config_table(&block, address, count, guid_a));  // first of two
  EXPECT_EQ(0x1b0000000u, efi_find_config_table(&block, address, count, guid_b));
  EXPECT_EQ(0u, efi_find_config_table(&block, address, count, guid_missing));
  // guid_b is the second entry, so a count of 1 ends the search just before it.
  EXPECT_EQ(0u, efi_find_config_table(&block, address, 1, guid_b));  // beyond the count
  EXPECT_EQ(0u, efi_find_config_table(&block, unmapped, 0, guid_a));  // nothing read
}

TEST_F(EfiTables, ThirtyTwoBitFirmwareReadsItsOwnLayoutAndIgnoresTheChain) {
  // A 32-bit firmware's tables lie below 4 GiB: here in the low window.
  constexpr u64 system_table = 0x80000;
  constexpr u64 array = 0x81004;  // 20-byte entries, not 8-byte aligned
  auto* table = reinterpret_cast<efi_system_table_32*>(low_memory_window() + system_table);
  table->NumberOfTableEntries = 3;
  table->ConfigurationTable = array;
  // The table at 0xfffff000 has its top bit set and must come back zero-extended.
  const efi_config_table_32 entries[] = {entry<efi_config_table_32>(guid_b, 0xb000),
                                         entry<efi_config_table_32>(guid_a, 0xfffff000),
                                         entry<efi_config_table_32>(guid_b, 0xb111)};
  std::memcpy(low_memory_window() + array, entries, sizeof(entries));
  // This type-4 record would decide the array on 64-bit firmware. Here, following it would return
  // the unmapped address in place of array.
  std::vector<firmware_tables_record> records = {record(extra_type_firmware_tables, unmapped)};
  chain(records);
  hand_off("EL32", system_table);

  u64 address = 0;
  u32 count = 0;
  ASSERT_EQ(0, locate_config_table_array(&block, &address, &count));
  EXPECT_EQ(array, address);
  EXPECT_EQ(3u, count);
  EXPECT_EQ(0xb000u, efi_find_config_table(&block, address, count, guid_b));
  EXPECT_EQ(0xfffff000u, efi_find_config_table(&block, address, count, guid_a));
  EXPECT_EQ(0u, efi_find_config_table(&block, address, count, guid_missing));
}

TEST_F(EfiTables, FirstTypeFourRecordDecidesTheArrayOnSixtyFourBitFirmware) {
  hand_off_64(3);
  const u64 own_array = pointer_to_phys(array64.data());
  // Nothing is mapped here; the rows compare the address and do not search the array.
  const u64 other_array = 0x5500000000;
  struct {
    const char* name;
    std::vector<firmware_tables_record> records;
    u64 expected;
  } cases[] = {
      {"other types only", {record(extra_type_cc_blob, other_array), record(extra_type_pci_rom)}, own_array},
      {"type 4 after another", {record(extra_type_cc_blob), record(4, other_array)}, other_array},
      {"first type 4 holds 0", {record(4, 0), record(4, other_array)}, own_array},
      {"first type 4 wins", {record(4, other_array), record(4, 0x6600000000)}, other_array},
      // A first type 4 whose body ends before config_table_address names no
      // array, and the records after it are not looked at.
      {"short first type 4 decides", {short_record(4, other_array), record(4, 0x6600000000)}, own_array},
      {"only a short type 4", {short_record(4, other_array)}, own_array},
  };
  for (auto& c : cases) {
    // Sets the block's head anew, so each row replaces the chain of the row before.
    chain(c.records);
    u64 address = 0;
    u32 count = 0;
    ASSERT_EQ(0, locate_config_table_array(&block, &address, &count)) << c.name;
    EXPECT_EQ(c.expected, address) << c.name;
    EXPECT_EQ(3u, count) << c.name;  // always the system table's count
  }
}

TEST_F(EfiTables, ChainWalkIsBounded) {
  hand_off_64(3);
  const u64 own_array = pointer_to_phys(array64.data());

  // A cycle without a type-4 record ends at the bound.
  std::vector<firmware_tables_record> cycle = {record(extra_type_cc_blob), record(extra_type_pci_rom)};
  chain(cycle);
  // Closes the loop after chain has linked the first record to the second.
  cycle[1].record.next_record = pointer_to_phys(&cycle[0]);
  EXPECT_EQ(own_array, array_address());

  // The 1024th record is still looked at, the 1025th no longer.
  for (size_t position : {size_t{1024}, size_t{1025}}) {
    // The type-4 record goes last, so position is also the number of records the walk must look at
    // to find it.
    std::vector<firmware_tables_record> records(position, record(extra_type_cc_blob));
    records.back() = record(extra_type_firmware_tables, 0x7700000000);
    chain(records);
    // With a limit of 1024, position 1024 gives the record's address and 1025 falls back to the
    // system table's own array.
    EXPECT_EQ(position <= extra_data_walk_limit ? 0x7700000000u : own_array, array_address())
        << position;
  }
}

}  // namespace
