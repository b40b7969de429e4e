// SEV guest set-up, the page-state hooks, the boot GHCB and the report of
// unsupported SEV-SNP features, against the fake processor and hypervisor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "boot_parameter_block.h"
#include "confidential/confidential_state.h"
#include "confidential/sev_guest.h"
#include "confidential/snp_cpuid.h"
#include "confidential/vc_handler.h"
#include "fakes/fake_hypervisor.h"
#include "fakes/fake_physical_memory.h"
#include "fakes/fake_uart.h"
#include "fakes/state_guard.h"
#include "loader/console.h"
#include "loader/cpu_features.h"
#include "loader/guest_hooks.h"
#include "loader/loader_state.h"
#include "loader/page_tables.h"
#include "physical_memory.h"
#include "port_io.h"
#include "support/loader_console.h"

namespace {

// Bit 51 lies inside the 52 address bits of a table entry, so code that follows entries has to
// strip it explicitly. The same number appears as 0x33 in the EBX field of the fake CPUID table.
constexpr u64 cbit = 51;
// The values build on each other, as on a real guest: 0x3 is the SEV bit plus the SEV-ES bit, and
// 0x7 adds the SEV-SNP bit. Clearing a lower bit would describe a guest that cannot exist.
constexpr u64 sev = 0x1, sev_es = 0x3, sev_snp = 0x7;
// SetUp puts this in the block's blob field, so a later 0 there proves that the set-up overwrote
// the field rather than left it alone.
constexpr u32 garbage_location = 0x12345678;
// A marker that tells "status never stored" from "status stored as 0", which are different results
// for a processor without SEV and for one where SEV is merely inactive.
constexpr u64 status_untouched = 0x5a5a;

// Low-window addresses (a type-7 record names its blob in 32 bits).
constexpr u64 low_blob = 0x9000;
constexpr u64 low_table = 0xa000;
constexpr u64 low_secrets = 0xc000;
constexpr u64 low_record = 0xd000;
constexpr u64 low_zero_record = 0xd100;

// How a run ended. With terminated empty and halted false, the code under test returned normally.
struct sev_terminated_or_halt {
  std::optional<sev_terminated> terminated;
  bool halted = false;
};

// Termination and halting arrive as exceptions, so a test can go on after code that would never
// return on hardware. Globals keep the values they had at the throw, which lets tests inspect a
// half-finished teardown. Other exceptions pass through and fail the test.
template <typename F>
sev_terminated_or_halt run_to_end(F&& f) {
  sev_terminated_or_halt r;
  try {
    f();
  } catch (const sev_terminated& t) {
    r.terminated = t;
  } catch (const cpu_halted&) {
    r.halted = true;
  }
  return r;
}

class SevGuest : public ::testing::Test {
 protected:
  confidential_state_guard confidential_reset;
  loader_state_guard loader_reset;
  void SetUp() override {
    reset_fake_cpu();
    install_fake_hypervisor();
    clear_low_memory_window();
    block = std::make_unique<boot_parameter_block>();
    std::memset(block.get(), 0, sizeof(boot_parameter_block));
    block->cc_blob_location = garbage_location;
    attach_loader_serial_console(uart);
  }
  void TearDown() override { reset_fake_cpu(); }

  // CPUID as an SEV-capable processor answers it.
  void sev_processor(u32 ext_max = 0x80000021, u32 leaf1f_eax = 0x1b, u32 leaf1f_ebx = 0x80000000 | cbit) {
    // The first register of leaf 0x80000000 is the largest extended leaf, so a value below
    // 0x8000001f hides the SEV leaf even though that leaf is filled in next. In EBX of the SEV
    // leaf, bit 31 clear makes the set-up ask for validation touches.
    fake_cpu().set_cpuid(0x80000000, {ext_max, 0, 0, 0});
    fake_cpu().set_cpuid(0x8000001f, {leaf1f_eax, leaf1f_ebx, 0, 0});
  }

  // Returns a reference into the window itself, not a copy, so a test can change a structure after
  // building it and the code under test sees the change at the same address.
  template <typename T>
  T& low(u64 address) {
    return *reinterpret_cast<T*>(low_memory_window() + address);
  }
  // A blob with a valid CPUID table and secrets page, in the low window.
  cc_blob& make_low_blob() {
    cc_blob& b = low<cc_blob>(low_blob);
    b.signature = cc_blob_signature;
    b.secrets_page_address = low_secrets;
    b.secrets_page_length = 0x1000;
    b.cpuid_table_address = low_table;
    b.cpuid_table_length = 0x1000;
    auto& t = low<snp_leaf_table>(low_table);
    // Leaf 0 appears twice, with 0xd and then 0x10, to show that the later entry decides the
    // largest standard leaf. Leaf 0x8000001f appears with subleaves 0 and 1 to show that the SVSM
    // bit is put into both. Tests refer to these entries by index, so keep their order.
    const snp_leaf_entry entries[] = {
        {0, 0, 0, 0, 0xd, 0, 0, 0, 0},          {0x8000001f, 0, 0, 0, 0x1b, 0x33, 0, 0, 0},
        {0x40000000, 0, 0, 0, 0x40000010, 0, 0, 0, 0}, {0, 0, 0, 0, 0x10, 0, 0, 0, 0},
        {0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0, 0}, {0x8000001f, 1, 0, 0, 0x1b, 0x34, 0, 0, 0},
    };
    // Must equal the number of initialisers above, because the tests expect the copied table to
    // hold six entries.
    t.entry_count = 6;
    std::memcpy(t.entries, entries, sizeof(entries));
    auto& s = low<secrets_page>(low_secrets);
    // Values that pass the checks on the secrets page: a non-zero region, a page-aligned calling
    // area and a guest VMPL other than 0. The set-up test spoils one at a time and otherwise
    // expects 2 and 0x7f000 in the globals.
    s.svsm_region_size = 0x100000;
    s.svsm_ca_address = 0x7f000;
    s.svsm_guest_privilege = 2;
    return b;
  }
  // A type-7 record naming address; a second one can follow.
  void type7_records(u32 first, std::optional<u32> second = std::nullopt) {
    auto& r = low<cc_blob_record>(low_record);
    r.record.record_type = extra_type_cc_blob;
    r.record.body_length = 4;
    r.blob_address = first;
    if (second) {
      auto& r2 = low<cc_blob_record>(low_zero_record);
      // The copy is made before the first record gets its link, so the second record keeps a
      // next_record of 0 and ends the chain. Linking first would make the second record point to
      // itself.
      r2 = r;
      r2.blob_address = *second;
      r.record.next_record = low_zero_record;
    }
    block->header_copy.extra_data_head = low_record;
  }
  // "EL64" hand-off whose configuration tables hold the blob's GUID.
  void config_table_blob(u64 address) {
    // Both tables are fixture members because the block stores only their addresses; locals of
    // this method would be gone before the set-up reads them.
    config = {};
    std::memcpy(config.VendorGuid, &cc_blob_table_guid, sizeof(EFI_GUID));
    config.VendorTable = address;
    system_table.NumberOfTableEntries = 1;
    system_table.ConfigurationTable = pointer_to_phys(&config);
    block->firmware_handoff.loader_signature = handoff_signature_64;
    const u64 st = pointer_to_phys(&system_table);
    // Host addresses need more than 32 bits, so the pointer is split over the two halves of the
    // hand-off: 0x7f0012345000 becomes low 0x12345000 and high 0x7f00.
    block->firmware_handoff.system_table_low = static_cast<u32>(st);
    block->firmware_handoff.system_table_high = static_cast<u32>(st >> 32);
  }

  // The loader's identity tables (5-level: host addresses lie above 512 GiB)
  // mapping the 2 MiB around address.
  void identity_tables_around(u64 address) {
    loader_paging.five_level_paging = 1;
    loader_paging.top_level_shift = 48;
    loader_paging.level4_entry_count = 512;
    pool.reset(static_cast<u8*>(std::aligned_alloc(4096, 32 * 4096)));
    std::memset(pool.get(), 0, 32 * 4096);
    loader_data.table_page_pool = {pointer_to_phys(pool.get()), 32 * 4096, 0};
    loader_paging.table_entry_address_mask = ((u64{1} << 52) - 1) & ~memory_encryption_mask;
    loader_data.boot_identity_map_params = {take_table_page,
                                            nullptr,
                                            &loader_data.table_page_pool,
                                            memory_encryption_mask | leaf_flags_without_encryption,
                                            0,
                                            0,
                                            memory_encryption_mask | table_flags_without_encryption};
    loader_data.identity_map_top_table = take_table_page(&loader_data.table_page_pool);
    ASSERT_EQ(0, kernel_ident_mapping_init(&loader_data.boot_identity_map_params,
                                           phys_to_pointer<u64>(loader_data.identity_map_top_table),
                                           align_down(address, large_page_bytes),
                                           align_down(address, large_page_bytes) + large_page_bytes));
  }
  // The 4 KiB entry that maps address, or 0 when there is none.
  u64 leaf_entry(u64 address) {
    u64 t = loader_data.identity_map_top_table;
    for (int level = 5; level >= 1; --level) {
      const u64 e = phys_to_pointer<u64>(t)[(address >> (12 + 9 * (level - 1))) & 511];
      if (level == 1 || !(e & 1) || (level == 2 && (e & pte_large))) return e;
      t = e & loader_paging.table_entry_address_mask & ~u64{0xfff};
    }
    return 0;
  }

  fake_uart uart{0x3f8};
  std::unique_ptr<boot_parameter_block> block;
  efi_system_table_64 system_table{};
  efi_config_table_64 config{};
  // Memory from std::aligned_alloc has to be released with std::free, hence the explicit deleter.
  std::unique_ptr<u8, decltype(&std::free)> pool{nullptr, std::free};
};

// --- The set-up decision ---------------------------------------------------------

enum class blob_source { none, config_table, type7, type7_zero_first, null_block };
enum class defect { none, signature, table_address, table_length, no_entries, too_many_entries };
// Faults in the secrets page or in the blob's reference to it. The rows combine them with a
// failing RMPADJUST, the case in which the set-up turns to that page for an SVSM.
enum class secrets_defect { none, address, length, region_size, guest_vmpl, ca_unaligned };

// One row holds the inputs and the expected end. The defaults describe an active plain SEV guest
// on a sound processor and hypervisor, so a row names only what differs. Designated initialisers
// must follow declaration order, so a new field has to go where the rows can name it in sequence.
struct setup_row {
  const char* what;
  u32 ext_max = 0x80000021, leaf1f_eax = 0x1b, leaf1f_ebx = 0x80000000 | cbit;
  u64 status = sev;
  blob_source source = blob_source::none;
  defect blob_defect = defect::none;
  // The result of the fake RMPADJUST. With 0 the rows expect no SVSM; with 1 the set-up reads the
  // secrets page and takes the guest VMPL from it.
  u32 rmpadjust = 0;
  secrets_defect secrets = secrets_defect::none;
  u16 hv_max = 2, hv_min = 1;
  u64 features = hv_feature_sev_snp | hv_feature_multiple_vmpls;
  bool cpuid_denies_after_blob = false;
  // Expected end: a termination, a halt message, or the state below.
  std::optional<sev_terminated> terminates = std::nullopt;
  const char* halt = nullptr;
  bool sev_seen = true;  // CPUID reports SEV: the status is stored
  u64 mask = u64{1} << cbit;
  // 0 means that no version was negotiated, as for a guest without SEV-ES. Otherwise it is the
  // version agreed within hv_min to hv_max: a maximum of 1 gives 1, and a maximum of 2 gives 2.
  u16 version = 0;
  u8 vmpl = 0;
  u32 location = 0;
  bool table = false;
  bool svsm_bit = false;
  u8 touch = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace of setup_row.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const setup_row& row, std::ostream* os) { *os << row.what; }

// SevGuest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SevGuestSetup : public SevGuest, public ::testing::WithParamInterface<setup_row> {};

TEST_P(SevGuestSetup, DecidesFromCpuidStatusAndBlob) {
  const setup_row& c = GetParam();
  sev_processor(c.ext_max, c.leaf1f_eax, c.leaf1f_ebx);
  fake_cpu().msrs[msr_sev_status] = c.status;
  memory_encryption_status = status_untouched;
  fake_hv().version_max = c.hv_max;
  fake_hv().version_min = c.hv_min;
  fake_hv().features = c.features;
  fake_cpu().on_rmpadjust = [&](u64, u32, u64) { return c.rmpadjust; };
  if (c.cpuid_denies_after_blob) {
    fake_cpu().on_cpuid = [&](u32 leaf, u32) {
      if (leaf == 0x80000000 && !fake_cpu().rmpadjust_log.empty())
        fake_cpu().set_cpuid(0x80000000, {0x8000001e, 0, 0, 0});
    };
  }

  cc_blob& blob = make_low_blob();
  switch (c.blob_defect) {
    case defect::none: break;
    case defect::signature: blob.signature = 0x45444d42; break;
    case defect::table_address: blob.cpuid_table_address = 0; break;
    case defect::table_length: blob.cpuid_table_length = 0xfff; break;
    case defect::no_entries: low<snp_leaf_table>(low_table).entry_count = 0; break;
    case defect::too_many_entries: low<snp_leaf_table>(low_table).entry_count = 65; break;
  }
  auto& secrets = low<secrets_page>(low_secrets);
  switch (c.secrets) {
    case secrets_defect::none: break;
    case secrets_defect::address: blob.secrets_page_address = 0; break;
    case secrets_defect::length: blob.secrets_page_length = 0x800; break;
    case secrets_defect::region_size: secrets.svsm_region_size = 0; break;
    case secrets_defect::guest_vmpl: secrets.svsm_guest_privilege = 0; break;
    case secrets_defect::ca_unaligned: secrets.svsm_ca_address = 0x7f008; break;
  }
  switch (c.source) {
    case blob_source::none:
    case blob_source::null_block: break;
    case blob_source::config_table: config_table_blob(low_blob); break;
    case blob_source::type7: type7_records(low_blob); break;
    case blob_source::type7_zero_first: type7_records(0, low_blob); break;
  }

  boot_parameter_block* b = c.source == blob_source::null_block ? nullptr : block.get();
  const sev_terminated_or_halt end = run_to_end([&] { setup_sev_guest(b); });

  EXPECT_EQ(c.terminates, end.terminated);
  if (c.halt) {
    EXPECT_TRUE(end.halted);
    EXPECT_EQ(serial_fatal(c.halt), uart.transmitted);
  } else {
    EXPECT_FALSE(end.halted) << uart.transmitted;
  }
  // RMPADJUST exists only in SEV-SNP guests.
  if (!(c.status & sev_status_snp)) {
    EXPECT_TRUE(fake_cpu().rmpadjust_log.empty());
  }
  if (c.terminates || c.halt) return;

  if (c.source != blob_source::null_block) {
    EXPECT_EQ(c.location, block->cc_blob_location);
  }
  EXPECT_EQ(c.sev_seen ? c.status : status_untouched, memory_encryption_status);
  EXPECT_EQ((c.status & 1) && c.sev_seen ? c.mask : 0, memory_encryption_mask);
  EXPECT_EQ(c.version, confidential_data.ghcb_protocol_version);
  EXPECT_EQ(c.vmpl, confidential_data.svsm_guest_vmpl);
  EXPECT_EQ(c.vmpl ? 0x7f000u : 0u, confidential_data.svsm_calling_area_address);
  EXPECT_EQ(c.touch, confidential_data.touch_validated_pages);
  if (!c.table) {
    EXPECT_EQ(0u, snp_leaf_table_copy.entry_count);
    EXPECT_EQ(0u, confidential_data.cc_blob_address);
    return;
  }
  EXPECT_EQ(low_blob, confidential_data.cc_blob_address);
  EXPECT_EQ(6u, snp_leaf_table_copy.entry_count);
  EXPECT_EQ(0x10u, confidential_data.cpuid_std_max_leaf);  // the last entry for leaf 0
  EXPECT_EQ(0x40000010u, confidential_data.cpuid_hyp_max_leaf);
  EXPECT_EQ(0x80000021u, confidential_data.cpuid_ext_max_leaf);
  const u32 bit28 = c.svsm_bit ? mem_encrypt_eax_svsm : 0;
  EXPECT_EQ(0x1bu | bit28, snp_leaf_table_copy.entries[1].eax);
  EXPECT_EQ(0x1bu | bit28, snp_leaf_table_copy.entries[5].eax);
  EXPECT_EQ(0xdu, snp_leaf_table_copy.entries[0].eax);
}

constexpr sev_terminated term(u32 set, u32 code) { return {set, code}; }
// The halting rows compare everything sent to the UART, so this text and the next must match the
// loader's messages character for character.
constexpr const char* cpuid_message = "SEV-SNP support indicated by CC blob, but not CPUID.";
constexpr const char* status_message = "SEV-SNP supported indicated by CC blob, but not SEV status MSR.";

// A blob needs SEV-SNP once SEV is active: with status 1 or 3 the set-up halts, while with status
// 0 it still copies the table and returns. An unsupported feature bit, as in 0x7 | 1 << 3 = 0xf,
// does not stop the set-up, because reporting it is a separate step.
INSTANTIATE_TEST_SUITE_P(
    Rows, SevGuestSetup,
    ::testing::Values(
        setup_row{.what = "largest extended leaf 0x8000001e", .ext_max = 0x8000001e, .source = blob_source::type7,
                  .sev_seen = false},
        setup_row{.what = "no SEV bit", .leaf1f_eax = 0x19, .source = blob_source::type7, .sev_seen = false},
        setup_row{.what = "SEV capable, not active", .status = 0},
        setup_row{.what = "SEV not active, blob checked", .status = 0, .source = blob_source::type7,
                  .location = low_blob, .table = true},
        setup_row{.what = "SEV", .status = sev},
        setup_row{.what = "SEV, processor needs validation touches", .leaf1f_ebx = cbit, .touch = 1},
        setup_row{.what = "SEV-ES", .status = sev_es, .version = 2},
        setup_row{.what = "SEV-ES, version 1 only", .status = sev_es, .hv_max = 1, .version = 1},
        setup_row{.what = "SEV-ES, null block", .status = sev_es, .source = blob_source::null_block, .version = 2},
        setup_row{.what = "SEV-ES, hypervisor range above ours", .status = sev_es, .hv_max = 4, .hv_min = 3,
                  .terminates = term(0, 1)},
        setup_row{.what = "SEV-ES, maximum below minimum", .status = sev_es, .hv_max = 1, .hv_min = 2,
                  .terminates = term(0, 1)},
        setup_row{.what = "SEV-SNP without blob", .status = sev_snp, .version = 2},
        setup_row{.what = "SEV-SNP, version 1", .status = sev_snp, .hv_max = 1, .terminates = term(0, 2)},
        setup_row{.what = "SEV-SNP, no SNP feature", .status = sev_snp, .features = 0, .terminates = term(0, 2)},
        setup_row{.what = "SEV-SNP, configuration table", .status = sev_snp, .source = blob_source::config_table,
                  .version = 2, .location = low_blob, .table = true},
        setup_row{.what = "SEV-SNP, type-7 record", .status = sev_snp, .source = blob_source::type7,
                  .version = 2, .location = low_blob, .table = true},
        setup_row{.what = "SEV-SNP, type-7 record with address 0 first", .status = sev_snp,
                  .source = blob_source::type7_zero_first, .version = 2},
        setup_row{.what = "SEV-SNP, unsupported feature bit", .status = sev_snp | 1 << 3, .version = 2},
        setup_row{.what = "blob signature", .status = sev_snp, .source = blob_source::type7,
                  .blob_defect = defect::signature, .terminates = term(0, 2)},
        setup_row{.what = "blob without table", .status = sev_snp, .source = blob_source::type7,
                  .blob_defect = defect::table_address, .terminates = term(1, 4)},
        setup_row{.what = "blob table too short", .status = sev_snp, .source = blob_source::type7,
                  .blob_defect = defect::table_length, .terminates = term(1, 4)},
        setup_row{.what = "table without entries", .status = sev_snp, .source = blob_source::type7,
                  .blob_defect = defect::no_entries, .terminates = term(1, 4)},
        setup_row{.what = "table with 65 entries", .status = sev_snp, .source = blob_source::type7,
                  .blob_defect = defect::too_many_entries, .terminates = term(1, 4)},
        setup_row{.what = "SVSM", .status = sev_snp, .source = blob_source::type7, .rmpadjust = 1, .version = 2,
                  .vmpl = 2, .location = low_blob, .table = true, .svsm_bit = true},
        setup_row{.what = "SVSM, no secrets page", .status = sev_snp, .source = blob_source::type7,
                  .rmpadjust = 1, .secrets = secrets_defect::address, .terminates = term(1, 6)},
        setup_row{.what = "SVSM, secrets page length", .status = sev_snp, .source = blob_source::type7,
                  .rmpadjust = 1, .secrets = secrets_defect::length, .terminates = term(1, 6)},
        setup_row{.what = "SVSM, region size 0", .status = sev_snp, .source = blob_source::type7,
                  .rmpadjust = 1, .secrets = secrets_defect::region_size, .terminates = term(1, 7)},
        setup_row{.what = "SVSM, guest VMPL 0", .status = sev_snp, .source = blob_source::type7,
                  .rmpadjust = 1, .secrets = secrets_defect::guest_vmpl, .terminates = term(1, 8)},
        setup_row{.what = "SVSM, calling area unaligned", .status = sev_snp, .source = blob_source::type7,
                  .rmpadjust = 1, .secrets = secrets_defect::ca_unaligned, .terminates = term(1, 9)},
        setup_row{.what = "SVSM, hypervisor without VMPLs", .status = sev_snp, .source = blob_source::type7,
                  .rmpadjust = 1, .features = hv_feature_sev_snp, .terminates = term(1, 3)},
        setup_row{.what = "SEV-ES with a blob halts, no RMPADJUST", .status = sev_es,
                  .source = blob_source::type7, .rmpadjust = 1, .halt = status_message},
        setup_row{.what = "SEV with a blob halts", .status = sev, .source = blob_source::type7,
                  .halt = status_message},
        setup_row{.what = "CPUID denies SEV after the blob", .status = sev_snp, .source = blob_source::type7,
                  .cpuid_denies_after_blob = true, .halt = cpuid_message}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here, and names must be unique.
      // Two labels that differ only in punctuation would collide, since each such character
      // becomes an underscore.
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// A blob that a configuration table places above 4 GiB: it is read and
// mapped at its full address, and the block's 32-bit field stays 0.
TEST_F(SevGuest, BlobAbove4GiBIsUsedAtItsFullAddressAndNotNamedInTheBlock) {
  sev_processor();
  fake_cpu().msrs[msr_sev_status] = sev_snp;
  cc_blob& low_copy = make_low_blob();
  auto high_blob = std::make_unique<cc_blob>(low_copy);
  const u64 high = pointer_to_phys(high_blob.get());
  ASSERT_GT(high, 0xffffffffu);
  low_copy.signature = 0;  // what a truncated address would find
  config_table_blob(high);

  setup_sev_guest(block.get());
  EXPECT_EQ(0u, block->cc_blob_location);
  EXPECT_EQ(high, confidential_data.cc_blob_address);
  EXPECT_EQ(6u, snp_leaf_table_copy.entry_count);

  // The identity-map builder maps the blob where it is.
  memory_encryption_mask = 0;
  identity_tables_around(pointer_to_phys(&boot_ghcb_storage));
  EXPECT_EQ(0u, leaf_entry(high) & pte_present);
  const u64 top = loader_data.identity_map_top_table;
  EXPECT_EQ(top, map_snp_tables_and_verify(top));
  EXPECT_EQ(align_down(high, large_page_bytes),
            leaf_entry(high) & loader_paging.table_entry_address_mask & ~u64{0x1fffff});
  EXPECT_TRUE(leaf_entry(low_table) & pte_present);  // the CPUID table
}

TEST_F(SevGuest, WithoutSevOnlyTheBlockFieldChanges) {
  fake_cpu().set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
  memory_encryption_status = status_untouched;
  type7_records(low_blob);
  make_low_blob();
  setup_sev_guest(block.get());
  EXPECT_EQ(0u, block->cc_blob_location);
  EXPECT_EQ(status_untouched, memory_encryption_status);
  EXPECT_EQ(0u, read_sev_status());
  EXPECT_FALSE(snp_guest_detect_cached());
  // The marker 0x5a5a has bit 1 set, which is the SEV-ES bit, so it is replaced by 0 before the
  // hooks run as in a guest without SEV.
  memory_encryption_status = 0;
  make_page_private(0x5000);
  make_page_shared(0x5000);
  // The range is empty on purpose: acceptance does not check for SEV-SNP itself, so a real range
  // would reach the hypervisor even here.
  snp_accept_range(0x5000, 0x5000);
  report_unsupported_snp_features();
  teardown_boot_ghcb();
  // 123 is no table address, so the call has to hand it back without following it.
  EXPECT_EQ(123u, map_snp_tables_and_verify(123));
  EXPECT_TRUE(fake_hv().log.empty());
  EXPECT_TRUE(fake_cpu().pvalidate_log.empty());
  EXPECT_EQ(0, fake_cpu().vmgexits);
}

TEST_F(SevGuest, StatusReadersAndUnsupportedFeatures) {
  sev_processor(0x80000021, 0x1b, cbit);
  fake_cpu().msrs[msr_sev_status] = sev_snp | 1 << 3 | 1 << 17;
  EXPECT_EQ(sev_snp | 1 << 3 | 1 << 17, read_sev_status());
  EXPECT_EQ(1u, confidential_data.touch_validated_pages);
  EXPECT_EQ(u64{1} << 3, snp_unsupported_features(sev_snp | 1 << 3 | 1 << 17));
  EXPECT_EQ(0u, snp_unsupported_features(sev_es | 1 << 3));
  EXPECT_EQ(u64{1} << 63, snp_unsupported_features(sev_snp | u64{1} << 63 | 1 << 23));
}

TEST_F(SevGuest, DetectionIsCachedAndLearnsAnSvsmFromCpuid) {
  sev_processor(0x80000021, 0x1b | mem_encrypt_eax_svsm);
  fake_cpu().msrs[msr_sev_status] = sev_es;
  EXPECT_FALSE(snp_guest_detect_cached());
  fake_cpu().msrs[msr_sev_status] = sev_snp;
  fake_cpu().msrs[msr_svsm_calling_area] = 0x8a000;
  EXPECT_TRUE(snp_guest_detect_cached());
  EXPECT_EQ(svsm_vmpl_from_cpuid, confidential_data.svsm_guest_vmpl);
  EXPECT_EQ(0x8a000u, confidential_data.svsm_calling_area_address);
  fake_cpu().cpuid_log.clear();
  fake_cpu().msrs[msr_sev_status] = 0;
  EXPECT_TRUE(snp_guest_detect_cached());
  EXPECT_TRUE(fake_cpu().cpuid_log.empty());

  // An SVSM known from the secrets page is kept.
  reset_confidential_state();
  fake_cpu().msrs[msr_sev_status] = sev_snp;
  confidential_data.svsm_guest_vmpl = 2;
  confidential_data.svsm_calling_area_address = 0x7f000;
  EXPECT_TRUE(snp_guest_detect_cached());
  EXPECT_EQ(2u, confidential_data.svsm_guest_vmpl);
  EXPECT_EQ(0x7f000u, confidential_data.svsm_calling_area_address);
}

// --- Page-state hooks ------------------------------------------------------------

class PageState : public SevGuest {
 protected:
  void SetUp() override {
    SevGuest::SetUp();
    memory_encryption_status = sev_snp;
    fake_cpu().msrs[msr_ghcb] = 0xabc000;  // a registered GHCB
    fake_hv().respond = [this](u64 request) -> std::optional<u64> {
      // A page-state request has 0x014 in its low 12 bits, the page address in bits 12 to 51 and
      // the operation from bit 52, where 1 means private and 2 shared. Making 0x456000 private is
      // thus 0x0010000000456014.
      if ((request & 0xfff) == 0x014)
        events.push_back((request >> 52 & 0xf) == 1 ? "private " + hex(request & ~u64{0xfff} & ((u64{1} << 52) - 1))
                                                   : "shared " + hex(request & ~u64{0xfff} & ((u64{1} << 52) - 1)));
      // An empty result leaves the answer to the fake hypervisor, so this hook only records.
      return std::nullopt;
    };
    fake_cpu().on_pvalidate = [this](u64 virt, u32 size, u32 validate) {
      // Size 0 selects a 4 KiB page, the unit in which these hooks change state.
      EXPECT_EQ(0u, size);
      events.push_back((validate ? "validate " : "rescind ") + hex(virt));
      return pvalidate_result{0, false};
    };
  }
  static std::string hex(u64 v) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
  }
  // What the hypervisor and PVALIDATE saw, in order.
  std::vector<std::string> events;
};

TEST_F(PageState, SharedRescindsFirstPrivateValidatesLastAndTheGhcbMsrIsKept) {
  make_page_shared(0x123000);
  make_page_private(0x456000);
  // The end is exclusive but lies one byte into a third page, so three pages are accepted. Each
  // becomes private before it is validated, because PVALIDATE needs a page already assigned to the
  // guest.
  snp_accept_range(0x200000, 0x202001);
  EXPECT_EQ((std::vector<std::string>{"rescind 123000", "shared 123000", "private 456000", "validate 456000",
                                      "private 200000", "validate 200000", "private 201000", "validate 201000",
                                      "private 202000", "validate 202000"}),
            events);
  // Requests travel through the same register that holds the GHCB address, so each hook has to put
  // the old value back.
  EXPECT_EQ(0xabc000u, fake_cpu().msrs[msr_ghcb]);
  events.clear();
  snp_accept_range(0x300000, 0x300000);
  snp_accept_range(0x301000, 0x300000);
  EXPECT_TRUE(events.empty());

  // Without SEV-SNP the hooks do nothing; acceptance leaves that to its caller.
  memory_encryption_status = sev_es;
  make_page_shared(0x123000);
  make_page_private(0x456000);
  EXPECT_TRUE(events.empty());
  snp_accept_range(0x200000, 0x201000);
  EXPECT_EQ(2u, events.size());
}

TEST_F(PageState, RefusedPageStateChangesTerminate) {
  for (auto change : {make_page_shared, make_page_private}) {
    fake_hv().page_state_error = 1;
    EXPECT_EQ(term(1, 1), run_to_end([&] { change(0x5000); }).terminated);
    // The error is cleared so that the next refusal can only come from the wrong response code:
    // 0x013 answers a GHCB registration, not a page-state change.
    fake_hv().page_state_error = 0;
    fake_hv().respond = [](u64 request) -> std::optional<u64> {
      if ((request & 0xfff) == 0x014) return 0x013;
      return std::nullopt;
    };
    EXPECT_EQ(term(1, 1), run_to_end([&] { change(0x5000); }).terminated);
    // Without this, the wrong answer would still be in place in the second round and would hide
    // whether page_state_error is noticed.
    install_fake_hypervisor();
  }
  fake_hv().page_state_error = 7;
  EXPECT_EQ(term(1, 1), run_to_end([] { snp_accept_range(0x5000, 0x6000); }).terminated);
}

// --- The boot GHCB ----------------------------------------------------------------

class BootGhcb : public SevGuest {
 protected:
  void SetUp() override {
    SevGuest::SetUp();
    memory_encryption_status = sev_snp;
    memory_encryption_mask = u64{1} << cbit;
    // The set-up's last MSR-protocol answer: the hypervisor's features.
    fake_cpu().msrs[msr_ghcb] = fake_hv().features << ghcb_msr_data_shift | ghcb_msr_hv_features_response;
    identity_tables_around(ghcb());
  }
  static u64 ghcb() { return pointer_to_phys(&boot_ghcb_storage); }
  void give_rdrand() {
    fake_cpu().set_cpuid(0, {1, 0, 0, 0});
    fake_cpu().set_cpuid(1, {0, 0, 1u << 30, 0});
  }
};

TEST_F(BootGhcb, SetUpSharesZeroesAndRegistersThePage) {
  std::memset(&boot_ghcb_storage, 0xcc, sizeof(boot_ghcb_storage));
  EXPECT_TRUE(is_boot_ghcb_page(ghcb() + 0xfff));
  EXPECT_FALSE(is_boot_ghcb_page(ghcb() + 0x1000));
  EXPECT_FALSE(is_boot_ghcb_page(ghcb() - 1));

  ASSERT_TRUE(setup_boot_ghcb());
  EXPECT_EQ(ghcb(), confidential_zeroed.boot_ghcb_address);
  EXPECT_EQ(0u, leaf_entry(ghcb()) & memory_encryption_mask);
  EXPECT_TRUE(leaf_entry(ghcb()) & pte_present);
  const std::vector<u8> zeros(4096, 0);
  EXPECT_EQ(0, std::memcmp(zeros.data(), &boot_ghcb_storage, 4096));
  EXPECT_EQ((std::vector<fake_processor::pvalidate_call>{{ghcb(), 0, 0}}), fake_cpu().pvalidate_log);
  ASSERT_EQ(2u, fake_hv().log.size());
  EXPECT_EQ(ghcb() | u64{2} << 52 | 0x014, fake_hv().log[0].request);  // shared
  EXPECT_EQ(ghcb() | 0x012, fake_hv().log[1].request);              // registered

  // Teardown: RDRAND is checked first, then the page is private and gone.
  EXPECT_TRUE(run_to_end([] { teardown_boot_ghcb(); }).halted);
  EXPECT_EQ(serial_fatal("RDRAND instruction not supported - no trusted source of randomness available\n"),
            uart.transmitted);
  EXPECT_EQ(ghcb(), confidential_zeroed.boot_ghcb_address);
  cpu_features = {};
  give_rdrand();
  fake_hv().log.clear();
  teardown_boot_ghcb();
  EXPECT_EQ(0u, confidential_zeroed.boot_ghcb_address);
  EXPECT_EQ(memory_encryption_mask, leaf_entry(ghcb()) & memory_encryption_mask);
  EXPECT_EQ(0u, leaf_entry(ghcb()) & pte_present);
  ASSERT_EQ(1u, fake_hv().log.size());
  EXPECT_EQ(ghcb() | u64{1} << 52 | 0x014, fake_hv().log[0].request);  // private again
  EXPECT_EQ(ghcb(), fake_cpu().pvalidate_log.back().virt);
  EXPECT_EQ(1u, fake_cpu().pvalidate_log.back().validate);
}

TEST_F(BootGhcb, SetUpFailsWhenThePageCannotBeDecryptedAndSevEsRegistersNothing) {
  memory_encryption_status = sev_es;
  ASSERT_TRUE(setup_boot_ghcb());
  EXPECT_TRUE(fake_hv().log.empty());
  confidential_zeroed.boot_ghcb_address = 0;
  identity_tables_around(ghcb());
  loader_data.table_page_pool.pool_used = loader_data.table_page_pool.pool_size;  // no page to split the leaf
  EXPECT_FALSE(setup_boot_ghcb());
  EXPECT_EQ(0u, confidential_zeroed.boot_ghcb_address);
}

// The first #VC finds no GHCB: the handler sets the page up (shared, zeroed,
// registered) and makes its exit through it; the next #VC reuses it. A page
// that cannot be set up ends in the general termination, before any exit.
TEST_F(BootGhcb, TheFirstVcSetsUpTheGhcbAndExitsThroughIt) {
  std::memset(&boot_ghcb_storage, 0xcc, sizeof(boot_ghcb_storage));
  confidential_data.ghcb_protocol_version = 2;
  const u8 cpuid_insn[] = {0x0f, 0xa2, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                           0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
  std::vector<u64> exit_pages;
  fake_hv().on_ghcb_exit = [&](ghcb_page& page) {
    exit_pages.push_back(pointer_to_phys(&page));
    ghcb_clear_valid_bitmap(page);
    GHCB_SET_FIELD(page, rax, 0x11);
    GHCB_SET_FIELD(page, rbx, 0x22);
    GHCB_SET_FIELD(page, rcx, 0x33);
    GHCB_SET_FIELD(page, rdx, 0x44);
    page.sw_exit_info_1 = 0;
  };
  saved_register_frame frame{};
  const auto cpuid_vc = [&] {
    frame.rip = pointer_to_phys(cpuid_insn);
    frame.rax = 1;
    return run_to_end([&] { vc_emulate_via_ghcb(&frame, vc_exit_cpuid); });
  };

  auto end = cpuid_vc();
  EXPECT_FALSE(end.terminated || end.halted);
  EXPECT_EQ(ghcb(), confidential_zeroed.boot_ghcb_address);
  EXPECT_EQ(0u, leaf_entry(ghcb()) & memory_encryption_mask);
  ASSERT_EQ(3u, fake_hv().log.size());
  EXPECT_EQ(ghcb() | u64{2} << 52 | 0x014, fake_hv().log[0].request);  // shared
  EXPECT_EQ(ghcb() | 0x012, fake_hv().log[1].request);              // registered
  EXPECT_EQ(ghcb(), fake_hv().log[2].request);                      // the CPUID exit
  EXPECT_EQ(std::vector<u64>{ghcb()}, exit_pages);
  EXPECT_EQ(0x11u, frame.rax);
  EXPECT_EQ(0x44u, frame.rdx);
  EXPECT_EQ(pointer_to_phys(cpuid_insn) + 2, frame.rip);

  fake_hv().log.clear();
  end = cpuid_vc();
  EXPECT_FALSE(end.terminated || end.halted);
  ASSERT_EQ(1u, fake_hv().log.size());
  EXPECT_EQ(ghcb(), fake_hv().log[0].request);

  // No page left to split the GHCB's leaf: nothing is set up or sent.
  confidential_zeroed.boot_ghcb_address = 0;
  identity_tables_around(ghcb());
  loader_data.table_page_pool.pool_used = loader_data.table_page_pool.pool_size;
  fake_hv().log.clear();
  EXPECT_EQ(term(0, 0), cpuid_vc().terminated);
  EXPECT_EQ(0u, confidential_zeroed.boot_ghcb_address);
  ASSERT_EQ(1u, fake_hv().log.size());  // the termination request alone
  EXPECT_EQ(2u, exit_pages.size());
}

TEST_F(BootGhcb, TeardownFailuresHaltWithTheirMessages) {
  give_rdrand();
  ASSERT_TRUE(setup_boot_ghcb());
  // The tables lose the page before it is encrypted again.
  const u64 tables = loader_data.identity_map_top_table;
  loader_data.identity_map_top_table = take_table_page(&loader_data.table_page_pool);
  EXPECT_TRUE(run_to_end([] { teardown_boot_ghcb(); }).halted);
  EXPECT_EQ(serial_fatal("Can't map GHCB page encrypted"), uart.transmitted);

  // Encrypting works, then the tables lose the page.
  loader_data.identity_map_top_table = tables;
  confidential_zeroed.boot_ghcb_address = ghcb();
  uart.transmitted.clear();
  int cr3_writes = 0;
  const u64 empty = take_table_page(&loader_data.table_page_pool);
  fake_cpu().on_write_cr3 = [&](u64) {
    if (++cr3_writes == 1) loader_data.identity_map_top_table = empty;
  };
  EXPECT_TRUE(run_to_end([] { teardown_boot_ghcb(); }).halted);
  EXPECT_EQ(serial_fatal("Can't unmap GHCB page"), uart.transmitted);
}

TEST_F(BootGhcb, UnsupportedFeaturesAreReportedThroughTheGhcb) {
  memory_encryption_status = sev_snp | 1 << 3 | 1 << 16;
  confidential_data.ghcb_protocol_version = 2;
  const auto end = run_to_end([] { report_unsupported_snp_features(); });
  EXPECT_EQ(term(0, 2), end.terminated);
  ASSERT_EQ(1u, fake_hv().ghcb_exits.size());
  const ghcb_page& page = fake_hv().ghcb_exits[0];
  EXPECT_EQ(ghcb(), fake_hv().log.back().request);
  EXPECT_EQ(ghcb_exit_termination_event, page.sw_exit_code);
  EXPECT_EQ(0x20u, page.sw_exit_info_1);
  EXPECT_EQ(u64{1} << 3 | 1 << 16, page.sw_exit_info_2);
  for (u32 field : {0x390u, 0x398u, 0x3a0u}) EXPECT_TRUE(ghcb_field_valid(page, field)) << field;
  EXPECT_FALSE(ghcb_field_valid(page, 0x1f8));
  EXPECT_EQ(2u, page.protocol_version);

  // A resumed guest halts; version 1 terminates through the MSR; nothing to report returns.
  fake_hv().on_ghcb_exit = [](ghcb_page&) {};
  EXPECT_TRUE(run_to_end([] { report_unsupported_snp_features(); }).halted);
  confidential_data.ghcb_protocol_version = 1;
  EXPECT_EQ(term(0, 2), run_to_end([] { report_unsupported_snp_features(); }).terminated);
  memory_encryption_status = sev_snp | 1 << 17;
  report_unsupported_snp_features();
}

}  // namespace
