// The SEV guest set-up over a fuzzed confidential-computing blob, CPUID
// table and secrets page (what the firmware or a boot loader hands over),
// in an SEV-SNP, SEV-ES or SEV guest of the fake processor and hypervisor;
// then CPUID answered from whatever table was taken. Properties: the set-up
// ends in a termination, a halt or a taken table of 1 to 64 entries; a
// lookup in a taken table answers 0, or -22 only for leaf 0xD subleaf 0 or
// 1, and leaves outside the table's ranges read zeros.
#include <cstring>

#include "boot_parameter_block.h"
#include "cc_blob.h"
#include "confidential/confidential_state.h"
#include "confidential/sev_guest.h"
#include "confidential/snp_cpuid.h"
#include "fakes/fake_hypervisor.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_block.h"
#include "fuzz/fuzz_memory.h"
#include "loader/guest_hooks.h"
#include "physical_memory.h"

namespace {

constexpr u64 low_blob = 0x9000;       // a type-7 record names it in 32 bits
constexpr u64 secrets_marker = 0x5e;   // the blob's secrets address byte that means "the placed page"
constexpr u64 table_marker = 0x7a;     // the same for the CPUID table

int fuzzed_callback(void* context, cpuid_request* r) {
  auto* in = static_cast<fuzz_input*>(context);
  r->eax = in->take<u32>();
  r->ebx = in->take<u32>();
  r->ecx = in->take<u32>();
  r->edx = in->take<u32>();
  return 0;
}

bool in_ranges(u32 leaf) {
  return leaf <= confidential_data.cpuid_std_max_leaf ||
         (leaf >= 0x40000000 && leaf <= confidential_data.cpuid_hyp_max_leaf) ||
         (leaf >= 0x80000000 && leaf <= confidential_data.cpuid_ext_max_leaf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  fuzz_input in{data, size};
  const u8 control = in.take<u8>();

  fuzz_memory_reset();
  reset_fake_cpu();
  reset_confidential_state();
  install_fake_hypervisor();
  boot_parameter_block& block = fuzz_block();

  constexpr u64 statuses[] = {0x7, 0x3, 0x1, 0x0};
  fake_cpu().set_cpuid(0x80000000, {0x80000021, 0, 0, 0});
  fake_cpu().set_cpuid(0x8000001f, {0x1b, 0x80000033, 0, 0});
  fake_cpu().msrs[msr_sev_status] = statuses[control & 3] | (control & 0x40 ? in.take<u64>() : 0);
  const u32 rmpadjust = control & 0x4 ? 1 : 0;
  fake_cpu().on_rmpadjust = [rmpadjust](u64, u32, u64) { return rmpadjust; };
  fake_cpu().cr4 = control & 0x8 ? u64{1} << 18 | u64{1} << 22 : 0;
  fake_cpu().xcrs[0] = in.take<u64>();
  fake_cpu().msrs[0xda0] = in.take<u64>();

  // The secrets page and the CPUID table, each allocated to its exact size.
  std::vector<u8> secrets = in.take_bytes(sizeof(secrets_page));
  secrets.resize(sizeof(secrets_page));
  const u64 secrets_address = fuzz_memory_place(secrets.data(), secrets.size());
  snp_leaf_table table{};
  table.entry_count = in.take<u8>();  // mostly in range, sometimes not
  if (table.entry_count == 0xff) table.entry_count = in.take<u32>();
  const std::vector<u8> entries = in.take_bytes(sizeof(table.entries));
  if (!entries.empty()) std::memcpy(table.entries, entries.data(), entries.size());
  std::vector<u8> table_page(0x1000);
  std::memcpy(table_page.data(), &table, sizeof(table));
  const u64 table_address = fuzz_memory_place(table_page.data(), table_page.size());

  // The blob: its fields fuzzed, its addresses mostly the placed pages.
  cc_blob blob{};
  const std::vector<u8> blob_bytes = in.take_bytes(sizeof(blob));
  if (!blob_bytes.empty()) std::memcpy(&blob, blob_bytes.data(), blob_bytes.size());
  if (control & 0x10) blob.signature = cc_blob_signature;
  if ((blob.secrets_page_address & 0xff) == secrets_marker) blob.secrets_page_address = secrets_address;
  if ((blob.cpuid_table_address & 0xff) == table_marker) {
    blob.cpuid_table_address = table_address;
    blob.cpuid_table_length = 0x1000;
  }
  u64 blob_address = low_blob;
  if (control & 0x20) {
    // A configuration table above 4 GiB names it.
    blob_address = fuzz_memory_place(&blob, sizeof(blob));
    static efi_system_table_64 system_table;
    static efi_config_table_64 config;
    std::memcpy(config.VendorGuid, &cc_blob_table_guid, sizeof(EFI_GUID));
    config.VendorTable = blob_address;
    system_table.NumberOfTableEntries = 1;
    system_table.ConfigurationTable = fuzz_memory_place(&config, sizeof(config));
    const u64 st = fuzz_memory_place(&system_table, sizeof(system_table));
    block.firmware_handoff.loader_signature = handoff_signature_64;
    fuzz_block_system_table(block, st);
  } else {
    std::memcpy(low_memory_window() + low_blob, &blob, sizeof(blob));
    cc_blob_record record{};
    record.record.record_type = extra_type_cc_blob;
    record.record.body_length = sizeof(record) - sizeof(record.record);
    record.blob_address = static_cast<u32>(low_blob);
    block.header_copy.extra_data_head = fuzz_memory_place(&record, sizeof(record));
  }

  bool ended = false;
  try {
    setup_sev_guest(&block);
  } catch (const sev_terminated&) {
    ended = true;
  } catch (const cpu_halted&) {
    ended = true;
  }
  if (ended) return 0;

  const u32 count = snp_leaf_table_copy.entry_count;
  FUZZ_ASSERT(count == 0 || (count >= 1 && count <= snp_leaf_table_max_entries));
  FUZZ_ASSERT(block.cc_blob_location == 0 || block.cc_blob_location == low_blob);
  FUZZ_ASSERT(confidential_data.cc_blob_address == 0 || confidential_data.cc_blob_address == blob_address);
  if (count == 0) return 0;

  for (int i = 0; i < 8 && in.remaining() >= 8; ++i) {
    cpuid_request r{in.take<u32>(), in.take<u32>(), 0, 0, 0, 0};
    // Leaves from the table now and then, so that the fix-ups run.
    if ((r.subleaf >> 28) == 0xf) r.leaf = snp_leaf_table_copy.entries[r.leaf % count].leaf;
    const int result = cpuid_table_lookup(fuzzed_callback, &in, &r);
    FUZZ_ASSERT(result == 0 || (result == -22 && r.leaf == 0xd && r.subleaf <= 1));
    if (!in_ranges(r.leaf)) {
      bool listed = false;
      for (u32 e = 0; e < count; ++e) listed |= snp_leaf_table_copy.entries[e].leaf == r.leaf;
      if (!listed) FUZZ_ASSERT(r.eax == 0 && r.ebx == 0 && r.ecx == 0 && r.edx == 0);
    }
  }
  return 0;
}
