// The ACPI root-pointer search (block, UEFI tables, EBDA, BIOS ROM area) and
// the SRAT scan for memory that is not hot-pluggable.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "boot_parameter_block.h"
#include "fakes/fake_physical_memory.h"
#include "fakes/fake_processor.h"
#include "fakes/fake_uart.h"
#include "fakes/state_guard.h"
#include "loader/acpi.h"
#include "loader/console.h"
#include "loader/loader_state.h"
#include "physical_memory.h"
#include "port_io.h"
#include "support/loader_console.h"

bool operator==(const phys_range& a, const phys_range& b) {
  return a.start == b.start && a.bytes == b.bytes;
}
void PrintTo(const phys_range& r, std::ostream* out) {
  *out << std::hex << "{0x" << r.start << ", 0x" << r.bytes << "}";
}

namespace {

u8* at(u64 physical) { return phys_to_pointer(physical); }

u8 checksum_for(const u8* bytes, size_t count) {
  u8 sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<u8>(sum + bytes[i]);
  return static_cast<u8>(-sum);
}

// An RSDP with both checksums right.
acpi_rsdp make_rsdp(u8 revision, u32 rsdt, u64 xsdt) {
  acpi_rsdp r{};
  std::memcpy(r.Signature, "RSD PTR ", 8);
  std::memcpy(r.OemId, "TESSO ", 6);
  r.Revision = revision;
  r.RsdtAddress = rsdt;
  r.Length = sizeof(r);
  r.XsdtAddress = xsdt;
  auto* bytes = reinterpret_cast<u8*>(&r);
  r.Checksum = checksum_for(bytes, 20);
  r.ExtendedChecksum = checksum_for(bytes, 36);
  return r;
}

void put_rsdp(u64 physical, const acpi_rsdp& r) { std::memcpy(at(physical), &r, sizeof(r)); }

std::vector<u8> table(const char* signature, const std::vector<u8>& body, u32 reserved = 0) {
  std::vector<u8> t(sizeof(acpi_table_header) + reserved);
  std::memcpy(t.data(), signature, 4);
  t.insert(t.end(), body.begin(), body.end());
  const u32 length = static_cast<u32>(t.size());
  std::memcpy(t.data() + 4, &length, 4);
  return t;
}

std::vector<u8> root_table(const char* signature, u32 entry_bytes, const std::vector<u64>& entries) {
  std::vector<u8> body;
  for (u64 e : entries)
    for (u32 i = 0; i < entry_bytes; ++i) body.push_back(static_cast<u8>(e >> (8 * i)));
  return table(signature, body);
}

std::vector<u8> memory_affinity(u64 base, u64 length, u32 flags) {
  acpi_srat_memory_affinity m{};
  m.Type = srat_memory_affinity_type;
  m.Length = sizeof(m);
  m.BaseAddress = base;
  m.RangeLength = length;
  m.Flags = flags;
  const auto* p = reinterpret_cast<const u8*>(&m);
  return {p, p + sizeof(m)};
}

// A processor-affinity sub-table: neither memory nor an end marker.
std::vector<u8> other_subtable() {
  std::vector<u8> s(16, 0xee);
  s[0] = 0;
  s[1] = 16;
  return s;
}

std::vector<u8> srat(const std::vector<std::vector<u8>>& subtables) {
  std::vector<u8> body;
  for (const auto& s : subtables) body.insert(body.end(), s.begin(), s.end());
  return table("SRAT", body, srat_subtables_offset - sizeof(acpi_table_header));
}

constexpr u32 enabled = 1, hot_pluggable = 2;

class Acpi : public ::testing::Test {
 protected:
  loader_state_guard loader_reset;
  void SetUp() override {
    reset_fake_cpu();
    clear_low_memory_window();
    std::memset(&block, 0, sizeof(block));
    loader_data.boot_parameter_block_address = pointer_to_phys(&block);
    std::memset(immovable_range_table, 0, sizeof(immovable_range_table));
  }
  void TearDown() override { reset_fake_cpu(); }
  void set_command_line(const std::string& text) {
    command_line = text;
    const u64 address = pointer_to_phys(command_line.c_str());
    block.header_copy.cmdline_address = static_cast<u32>(address);
    block.cmdline_address_high = static_cast<u32>(address >> 32);
  }
  void set_ebda_segment(u16 segment) { std::memcpy(at(0x40e), &segment, 2); }
  // Copies a table into the low window (for 32-bit addresses).
  u64 place_low(u64 physical, const std::vector<u8>& bytes) {
    std::memcpy(at(physical), bytes.data(), bytes.size());
    return physical;
  }
  // Keeps a table in host memory at the given misalignment; its host address
  // is its physical address. The buffer is sized exactly, so ASan sees any
  // read past the table's end.
  u64 place_high(const std::vector<u8>& bytes, size_t misalignment = 0) {
    auto& buffer = host_tables.emplace_back(misalignment + bytes.size());
    std::memcpy(buffer.data() + misalignment, bytes.data(), bytes.size());
    return pointer_to_phys(buffer.data() + misalignment);
  }
  std::vector<phys_range> ranges(int count) {
    return {immovable_range_table, immovable_range_table + (count > 0 ? count : 0)};
  }

  boot_parameter_block block;
  std::string command_line;
  std::vector<std::vector<u8>> host_tables;
};

// --- locate_acpi_root_pointer ---

TEST_F(Acpi, BlockValueIsReturnedWithoutSearching) {
  put_rsdp(0xe0000, make_rsdp(0, 0x1000, 0));
  block.acpi_root_pointer = 0x7fe1234;
  EXPECT_EQ(0x7fe1234u, locate_acpi_root_pointer());
}

TEST_F(Acpi, RsdpInTheEbdaIsFoundBeforeTheBiosArea) {
  set_ebda_segment(0x9fc0);
  // The last candidate whose 36 bytes lie in the EBDA's first 1 KiB.
  put_rsdp(0x9fc00 + 0x3d0, make_rsdp(2, 0x1000, 0x2000));
  put_rsdp(0xf0000, make_rsdp(0, 0x1000, 0));
  EXPECT_EQ(0x9ffd0u, locate_acpi_root_pointer());

  // Beyond the EBDA's first 1 KiB is not searched.
  clear_low_memory_window();
  set_ebda_segment(0x9fc0);
  put_rsdp(0x9fc00 + 0x400, make_rsdp(0, 0x1000, 0));
  put_rsdp(0xf0000, make_rsdp(0, 0x1000, 0));
  EXPECT_EQ(0xf0000u, locate_acpi_root_pointer());
}

TEST_F(Acpi, CandidatesAreReadOnlyInsideTheAreaSearched) {
  struct {
    u16 segment;
    u64 at;
    u8 revision;
    u64 expected;  // else the BIOS area's copy at 0xf0000
  } cases[] = {
      {0x9fc0, 0x9ffe0, 0, 0x9ffe0},  // 20 bytes end 12 bytes before the area's end
      {0x9fc0, 0x9ffe0, 2, 0xf0000},  // its 36 bytes would run past it
      {0x9fc0, 0x9fff0, 0, 0xf0000},
      // An EBDA whose first KiB runs past 0xA0000 is searched up to there.
      {0x9fc1, 0x9fc10, 0, 0x9fc10},
      {0x9fc1, 0x9ffe0, 0, 0x9ffe0},
      {0x9fc1, 0x9ffe0, 2, 0xf0000},
      {0x9fff, 0x9fff0, 0, 0xf0000},
      // One at or above 0xA0000 is no EBDA: segment 0xffff would search past
      // 1 MiB, where the loader's own copy lies.
      {0xffff, 0xffff0, 0, 0xf0000},
      {0xa000, 0xa0000, 0, 0xf0000},
  };
  for (const auto& c : cases) {
    clear_low_memory_window();
    set_ebda_segment(c.segment);
    put_rsdp(0xf0000, make_rsdp(0, 0x1000, 0));
    const acpi_rsdp r = make_rsdp(c.revision, 0x1000, 0x2000);
    std::memcpy(low_memory_window() + c.at, &r, std::min<u64>(sizeof(r), low_memory_window_bytes - c.at));
    EXPECT_EQ(c.expected, locate_acpi_root_pointer()) << std::hex << c.segment << " " << c.at;
  }
  // The BIOS area's last candidates: 16 bytes are left at 0xffff0, 32 at 0xfffe0.
  for (auto [at, revision, found] : {std::tuple{0xfffe0ull, 0, true}, {0xfffe0ull, 2, false}, {0xfffd0ull, 2, true}}) {
    clear_low_memory_window();
    const acpi_rsdp r = make_rsdp(static_cast<u8>(revision), 0x1000, 0x2000);
    std::memcpy(low_memory_window() + at, &r, std::min<u64>(sizeof(r), low_memory_window_bytes - at));
    EXPECT_EQ(found ? at : 0, locate_acpi_root_pointer()) << std::hex << at << " revision " << revision;
  }
}

TEST_F(Acpi, EbdaSegmentOfAtMost0x40IsNotSearched) {
  for (u16 segment : {u16{0x40}, u16{0}}) {
    clear_low_memory_window();
    set_ebda_segment(segment);
    put_rsdp(u64{segment} * 16 + 0x100, make_rsdp(0, 0x1000, 0));
    EXPECT_EQ(0u, locate_acpi_root_pointer()) << segment;
    put_rsdp(0xfffd0, make_rsdp(0, 0x1000, 0));  // near the end of the BIOS area
    EXPECT_EQ(0xfffd0u, locate_acpi_root_pointer()) << segment;
  }
}

TEST_F(Acpi, CandidatesNeedSignatureAlignmentAndChecksums) {
  auto bad_short_sum = make_rsdp(0, 0x1000, 0);
  bad_short_sum.Checksum ^= 1;
  auto bad_long_sum = make_rsdp(2, 0x1000, 0x2000);
  bad_long_sum.ExtendedChecksum ^= 1;
  auto bad_signature = make_rsdp(0, 0x1000, 0);
  bad_signature.Signature[7] = '_';
  // Revision 1 and below: the extended checksum is not looked at.
  auto old_revision = make_rsdp(1, 0x1000, 0);
  old_revision.ExtendedChecksum ^= 1;

  put_rsdp(0xe0000, bad_short_sum);
  put_rsdp(0xe0010, bad_long_sum);
  put_rsdp(0xe0030, bad_signature);
  put_rsdp(0xe0058, make_rsdp(0, 0x1000, 0));  // not on a 16-byte boundary
  put_rsdp(0xe0080, old_revision);
  EXPECT_EQ(0xe0080u, locate_acpi_root_pointer());
}

TEST_F(Acpi, NoRootPointerAnywhere) { EXPECT_EQ(0u, locate_acpi_root_pointer()); }

class AcpiOnUefi : public Acpi {
 protected:
  void SetUp() override {
    Acpi::SetUp();
    std::memcpy(&block.firmware_handoff.loader_signature, "EL64", 4);
    const u64 system_table_address = pointer_to_phys(&system_table);
    block.firmware_handoff.system_table_low = static_cast<u32>(system_table_address);
    block.firmware_handoff.system_table_high = static_cast<u32>(system_table_address >> 32);
    system_table.ConfigurationTable = pointer_to_phys(entries);
  }
  void set_entry(int i, EFI_GUID guid, u64 vendor_table) {
    std::memcpy(entries[i].VendorGuid, &guid, sizeof(guid));
    entries[i].VendorTable = vendor_table;
    system_table.NumberOfTableEntries = static_cast<u64>(i + 1);
  }
  // A fatal message goes to the serial console.
  std::string halt_message() {
    attach_loader_serial_console(uart);
    EXPECT_THROW(locate_acpi_root_pointer(), cpu_halted);
    return uart.transmitted;
  }

  efi_system_table_64 system_table{};
  efi_config_table_64 entries[3]{};
  fake_uart uart{0x3f8};
};

constexpr EFI_GUID other_guid = make_efi_guid(0x12345678, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);

TEST_F(AcpiOnUefi, ConfigurationTablePreferredForAcpi20) {
  put_rsdp(0xe0000, make_rsdp(0, 0x1000, 0));
  set_entry(0, ACPI_TABLE_GUID, 0x7f000000);
  set_entry(1, other_guid, 0x7e000000);
  set_entry(2, EFI_ACPI_20_TABLE_GUID, 0x7f100000);
  EXPECT_EQ(0x7f100000u, locate_acpi_root_pointer());

  // Only the 1.0 table: its address, without any test of what it points at.
  system_table.NumberOfTableEntries = 2;
  EXPECT_EQ(0x7f000000u, locate_acpi_root_pointer());

  // Neither: the BIOS areas are searched even on a UEFI boot.
  set_entry(0, other_guid, 0x7e000000);
  EXPECT_EQ(0xe0000u, locate_acpi_root_pointer());
}

TEST_F(AcpiOnUefi, MissingSystemTableIsFatal) {
  block.firmware_handoff.system_table_low = 0;
  block.firmware_handoff.system_table_high = 0;
  EXPECT_EQ("\r\n\r\nEFI support advertised, but unable to locate system table.\r\n\r\n -- System halted",
            halt_message());
}

TEST_F(AcpiOnUefi, MissingConfigurationTableArrayIsFatal) {
  system_table.ConfigurationTable = 0;
  EXPECT_EQ("\r\n\r\nEFI config table not found.\r\n\r\n -- System halted", halt_message());
}

// --- collect_srat_immovable_regions ---

class Srat : public Acpi {
 protected:
  void SetUp() override {
    Acpi::SetUp();
    rsdt_srat = place_low(0x30000, srat({memory_affinity(0x100000000, 0x40000000, enabled)}));
    xsdt_srat = place_high(srat({
        memory_affinity(0x0, 0x80000000, enabled),
        other_subtable(),
        memory_affinity(0x100000000, 0x100000000, enabled | hot_pluggable),
        memory_affinity(0x200000000, 0, enabled),
        memory_affinity(0x300000000, 0x40000000, 0),  // the enabled bit is not looked at
    }));
    const u64 not_srat = place_low(0x10000, table("APIC", std::vector<u8>(8)));
    // Entries at odd addresses: read by copying bytes.
    rsdt = place_low(0x20001, root_table("RSDT", 4, {not_srat, 0, rsdt_srat}));
    xsdt = place_high(root_table("XSDT", 8, {0, not_srat, xsdt_srat}), 3);
    rsdp = place_high(std::vector<u8>(sizeof(acpi_rsdp)));
    put_rsdp(rsdp, make_rsdp(2, static_cast<u32>(rsdt), xsdt));
    block.acpi_root_pointer = rsdp;
  }
  std::vector<phys_range> collect() { return ranges(collect_srat_immovable_regions()); }

  const std::vector<phys_range> from_xsdt = {{0x0, 0x80000000}, {0x300000000, 0x40000000}};
  const std::vector<phys_range> from_rsdt = {{0x100000000, 0x40000000}};
  u64 rsdt_srat = 0, xsdt_srat = 0, rsdt = 0, xsdt = 0, rsdp = 0;
};

TEST_F(Srat, XsdtPathStoresRangesThatAreNotHotPluggable) {
  EXPECT_EQ(from_xsdt, collect());
}

TEST_F(Srat, RootTableChoice) {
  struct {
    u8 revision;
    bool with_xsdt;
    const char* line;
    bool rsdt_expected;
  } cases[] = {
      {2, true, "", false},
      {2, true, "acpi=rsdt", true},
      {2, true, "acpi=rsdt2", false},
      {2, true, "acpi=rsdt acpi=on", false},  // the last value counts
      {2, false, "", true},
      {1, true, "", true},
      {0, true, "", true},
  };
  for (const auto& c : cases) {
    put_rsdp(rsdp, make_rsdp(c.revision, static_cast<u32>(rsdt), c.with_xsdt ? xsdt : 0));
    set_command_line(c.line);
    EXPECT_EQ(c.rsdt_expected ? from_rsdt : from_xsdt, collect())
        << int{c.revision} << " " << c.with_xsdt << " " << c.line;
  }
}

TEST_F(Srat, AcpiOffMeansNoRestriction) {
  for (const char* line : {"acpi=off", "acpi=rsdt acpi=off"}) {
    set_command_line(line);
    EXPECT_EQ(0, collect_srat_immovable_regions()) << line;
  }
  for (const char* line : {"acpi=offx", "acpi=of", "acpi=off=", "xacpi=off"}) {
    set_command_line(line);
    EXPECT_EQ(from_xsdt, collect()) << line;
  }
}

TEST_F(Srat, AcpiRsdpOptionOverridesOnlyWithAWholeNonzeroNumber) {
  // The block's pointer leads to the XSDT's SRAT; the option's to the RSDT's.
  const u64 other = 0x40000;
  put_rsdp(other, make_rsdp(0, static_cast<u32>(rsdt), 0));
  char padded[32];
  std::snprintf(padded, sizeof padded, "0x%016llx", static_cast<unsigned long long>(other));
  ASSERT_EQ(18u, std::strlen(padded));
  struct {
    std::string value;
    bool overrides;
  } cases[] = {
      {"0x40000", true},
      {"40000", true},  // the 0x prefix is optional
      {padded, true},   // the longest value that fits
      // One character more: cut to 18 characters it would read as the
      // address above; it is ignored whole instead.
      {std::string(padded) + "0", false},
      {"0x000000000000000000040000", false},
      {"0", false},
      {"0x", false},
      {"4000g", false},
      {"", false},
      {"10000000000000000", false},  // does not fit in 64 bits
  };
  for (const auto& c : cases) {
    set_command_line("quiet acpi_rsdp=" + c.value + " loglevel=3");
    EXPECT_EQ(c.overrides ? from_rsdt : from_xsdt, collect()) << c.value;
  }
}

TEST_F(Srat, NoRootPointerOrNoSratMeansNoRestriction) {
  block.acpi_root_pointer = 0;
  EXPECT_EQ(0, collect_srat_immovable_regions());

  block.acpi_root_pointer = rsdp;
  put_rsdp(rsdp, make_rsdp(0, 0, 0));  // no RSDT
  EXPECT_EQ(0, collect_srat_immovable_regions());

  const u64 empty_xsdt = place_high(root_table("XSDT", 8, {0, 0x10000}), 1);
  put_rsdp(rsdp, make_rsdp(2, 0, empty_xsdt));
  EXPECT_EQ(0, collect_srat_immovable_regions());
}

TEST_F(Srat, RootTablesShorterThanOneEntryAreRejected) {
  // An XSDT of 43 bytes and an RSDT of 39 bytes hold no whole entry.
  std::vector<u8> short_xsdt = root_table("XSDT", 8, {xsdt_srat});
  short_xsdt[4] = 43;
  put_rsdp(rsdp, make_rsdp(2, 0, place_high(short_xsdt)));
  EXPECT_EQ(0, collect_srat_immovable_regions());

  std::vector<u8> short_rsdt = root_table("RSDT", 4, {rsdt_srat});
  short_rsdt[4] = 39;
  put_rsdp(rsdp, make_rsdp(0, static_cast<u32>(place_low(0x50000, short_rsdt)), 0));
  EXPECT_EQ(0, collect_srat_immovable_regions());
}

TEST_F(Srat, ZeroLengthSubtableDropsEverything) {
  auto end_marker = other_subtable();
  end_marker[1] = 0;
  const u64 bad = place_high(srat({memory_affinity(0x0, 0x80000000, 0), end_marker,
                                   memory_affinity(0x100000000, 0x80000000, 0)}));
  put_rsdp(rsdp, make_rsdp(2, 0, place_high(root_table("XSDT", 8, {bad}))));
  EXPECT_EQ(0, collect_srat_immovable_regions());
}

TEST_F(Srat, EntryRunningPastTheTablesEndIsNotRead) {
  // The table's buffer ends where its Length says, inside the last entry.
  for (size_t inside : {size_t{20}, size_t{32}, size_t{39}}) {
    std::vector<u8> t = srat({memory_affinity(0x0, 0x80000000, 0),
                              memory_affinity(0x100000000, 0x80000000, 0)});
    t.resize(t.size() - 40 + inside);
    const u32 length = static_cast<u32>(t.size());
    std::memcpy(t.data() + 4, &length, 4);
    put_rsdp(rsdp, make_rsdp(2, 0, place_high(root_table("XSDT", 8, {place_high(t)}))));
    EXPECT_EQ((std::vector<phys_range>{{0x0, 0x80000000}}), collect()) << inside;
  }
}

TEST_F(Srat, TooManyRangesMeanNoRestriction) {
  for (int eligible : {2047, 2048}) {
    std::vector<std::vector<u8>> subtables;
    subtables.push_back(memory_affinity(0x1000, 0x1000, hot_pluggable));  // never counted
    for (int i = 0; i < eligible; ++i)
      subtables.push_back(memory_affinity(u64(i) << 32, 0x10000000, enabled));
    const u64 big = place_high(srat(subtables));
    put_rsdp(rsdp, make_rsdp(2, 0, place_high(root_table("XSDT", 8, {big}))));
    const int count = collect_srat_immovable_regions();
    if (eligible == 2048) {
      EXPECT_EQ(0, count);
    } else {
      ASSERT_EQ(2047, count);
      EXPECT_EQ((phys_range{u64{2046} << 32, 0x10000000}), immovable_range_table[2046]);
    }
  }
}

}  // namespace
