// The EFI stub's paging-level switch and memory protection against the fake
// firmware (both widths) and the fake processor: the trampoline pages, the
// table the switch loads and the order of its processor operations, and the
// two protection paths with their failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/paging_switch.h"
#include "efi-stub/stub_entry.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_state.h"
#include "efi_memory_descriptor.h"
#include "fakes/fake_firmware.h"
#include "fakes/fake_processor.h"
#include "fakes/state_guard.h"
#include "loader/guest_hooks.h"
#include "loader/paging_level.h"
#include "efi_dxe_services.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr u64 encryption_bit = u64{1} << 47;

void set_la57(bool leaf7, bool la57) {
  fake_cpu().set_cpuid(0, {leaf7 ? 7u : 6u, 0, 0, 0});
  fake_cpu().set_cpuid(7, {0, 0, la57 ? cpuid_7_ecx_la57 : 0u, 0});
}

void reset_globals() {
  reset_fake_cpu();
  reset_stub_state();
  memory_encryption_mask = 0;
}

class EfiPagingSwitch : public ::testing::TestWithParam<int> {
 protected:
  EfiPagingSwitch() : fw(GetParam()) {
    reset_globals();
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
  }
  ~EfiPagingSwitch() override {
    remove_fake_firmware();
    reset_globals();
  }
  void TearDown() override { EXPECT_THAT(fw.problems, IsEmpty()); }
  bool ia32() const { return fw.width == 32; }

  // A protocol or services table in firmware memory: member i at slot i of
  // the width (after a table header when header is set).
  u64 build_interface(const std::vector<std::pair<int, u64>>& members, int slots, bool header) {
    const int width = ia32() ? 4 : 8;
    const u64 offset = header ? sizeof(EFI_TABLE_HEADER) : 0;
    u8* at = static_cast<u8*>(fw.allocate_low(offset + slots * width));
    std::memset(at, 0, offset + slots * width);
    if (header) reinterpret_cast<EFI_TABLE_HEADER*>(at)->Signature = DXE_SERVICES_SIGNATURE;
    for (const auto& [slot, address] : members) std::memcpy(at + offset + slot * width, &address, width);
    return reinterpret_cast<u64>(at);
  }

  // The memory-attribute protocol whose Set and Clear answer these
  // statuses; each call is recorded as (service, base, length, attributes).
  void install_attribute_protocol(EFI_STATUS set_status, EFI_STATUS clear_status) {
    for (const auto& [name, status] : {std::pair{"MemoryAttribute.SetMemoryAttributes", set_status},
                                       std::pair{"MemoryAttribute.ClearMemoryAttributes", clear_status}}) {
      const EFI_STATUS answer = status;
      fw.set_service(name, ia32() ? 7 : 4, 0, [answer](fake_firmware&, const std::vector<u64>&) { return answer; });
    }
    stub_data.memory_attribute_protocol =
        build_interface({{1, fw.protocol_member("MemoryAttribute.SetMemoryAttributes", 4)},
                         {2, fw.protocol_member("MemoryAttribute.ClearMemoryAttributes", 4)}},
                        3, false);
  }

  struct attribute_call {
    std::string service;
    u64 base, length, attributes;
    bool operator==(const attribute_call&) const = default;
  };
  // The calls to a member of (this, UINT64...) arguments, joined back to
  // 64-bit values on 32-bit firmware; this must be the interface.
  std::vector<attribute_call> attribute_calls(u64 interface) const {
    std::vector<attribute_call> out;
    for (const auto& c : fw.calls) {
      if (c.service.rfind("MemoryAttribute.", 0) != 0) continue;
      const auto& a = c.arguments;
      EXPECT_EQ(interface, a[0]);
      if (ia32())  // GetMemoryAttributes' last slot is one pointer
        out.push_back({c.service.substr(16), a[1] | a[2] << 32, a[3] | a[4] << 32,
                       a.size() > 6 ? a[5] | a[6] << 32 : a[5]});
      else
        out.push_back({c.service.substr(16), a[1], a[2], a[3]});
    }
    return out;
  }

  fake_firmware fw;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiPagingSwitch, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

// The trampoline is prepared on 64-bit firmware only.
class EfiPagingSwitchOn64BitFirmware : public EfiPagingSwitch {};
INSTANTIATE_TEST_SUITE_P(Firmware, EfiPagingSwitchOn64BitFirmware, ::testing::Values(64),
                         [](const auto&) { return "x64"; });

// ---- efi_setup_5level_paging ----

// Without LA57, or on 32-bit firmware whatever the processor has, nothing
// is prepared and the firmware is not called.
TEST_P(EfiPagingSwitch, SetupPreparesNothingWithoutLa57Or64BitFirmware) {
  const struct {
    bool leaf7, la57;
  } processors[] = {{false, true}, {true, false}, {true, true}};
  for (const auto& p : processors) {
    SCOPED_TRACE(testing::Message() << "leaf7 " << p.leaf7 << " la57 " << p.la57);
    set_la57(p.leaf7, p.la57);
    fw.calls.clear();
    if (ia32() || !(p.leaf7 && p.la57)) {
      EXPECT_EQ(EFI_SUCCESS, efi_setup_5level_paging());
      EXPECT_EQ(0u, stub_data.paging_trampoline_copy);
      EXPECT_THAT(fw.calls, IsEmpty());
    }
  }
}

// The trampoline page: the blob's 0x66 code bytes with the far jump's offset
// relocated to the page, NOPs to its end; two pages of loader data below
// 4 GiB, kept for the kernel.
TEST_P(EfiPagingSwitchOn64BitFirmware, SetupCopiesTheTrampolineBelow4GiB) {
  set_la57(true, true);
  ASSERT_EQ(EFI_SUCCESS, efi_setup_5level_paging());
  const u64 copy = stub_data.paging_trampoline_copy;
  ASSERT_NE(0u, copy);
  EXPECT_EQ(0u, copy & 0xfff);
  EXPECT_LE(copy + 0x2000, u64{1} << 32);
  EXPECT_EQ(fw.pages.count(copy), 1u);
  EXPECT_EQ(fw.pages[copy], 2u);
  const auto allocations = fw.calls_to("AllocatePages");
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].arguments[0], u64{AllocateMaxAddress});
  EXPECT_EQ(allocations[0].arguments[1], u64{EfiLoaderData});

  const u8* page = reinterpret_cast<const u8*>(copy);
  u32 blob_offset, copy_offset;
  std::memcpy(&blob_offset, paging_trampoline_blob + 0x60, 4);
  std::memcpy(&copy_offset, page + 0x60, 4);
  EXPECT_EQ(0, std::memcmp(page, paging_trampoline_blob, 0x60));
  EXPECT_EQ(copy_offset, blob_offset + u32(copy));
  EXPECT_EQ(0, std::memcmp(page + 0x64, paging_trampoline_blob + 0x64, 2));
  for (u32 i = 0x66; i < 0x1000; ++i) ASSERT_EQ(page[i], 0x90) << "at " << i;
}

// An allocation failure's status, nothing allocated.
TEST_P(EfiPagingSwitchOn64BitFirmware, SetupAllocationFailure) {
  set_la57(true, true);
  fw.scripted_status["AllocatePages"] = {EFI_OUT_OF_RESOURCES};
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, efi_setup_5level_paging());
  EXPECT_EQ(0u, stub_data.paging_trampoline_copy);
  EXPECT_THAT(fw.pages, IsEmpty());
  EXPECT_EQ(EFI_SUCCESS, paging_switch_ready());
}

// The memory-attribute protocol's failure on the code page (its warning)
// fails the boot only where the switch will run, as it would fault there
// after the exit; the pages are given back in every case and no switch is
// left to run from them.
TEST_P(EfiPagingSwitchOn64BitFirmware, CodePageLeftExecuteProtected) {
  const struct {
    const char* name;
    bool running_five_level, no5lvl;
    EFI_STATUS ready;
  } rows[] = {
      {"4 to 5 levels", false, false, EFI_ACCESS_DENIED},
      {"5 to 4 levels", true, true, EFI_ACCESS_DENIED},
      {"5 levels kept", true, false, EFI_SUCCESS},
      {"4 levels kept by no5lvl", false, true, EFI_SUCCESS},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reset_globals();
    install_attribute_protocol(EFI_ACCESS_DENIED, EFI_SUCCESS);
    fw.output_strings.clear();
    set_la57(true, true);
    fake_cpu().cr4 = r.running_five_level ? cr4_la57 : 0;
    EXPECT_EQ(EFI_SUCCESS, efi_setup_5level_paging());
    EXPECT_EQ("EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n", fw.console_text());
    stub_data.option_no5lvl = r.no5lvl;
    EXPECT_EQ(r.ready, paging_switch_ready());
    EXPECT_EQ(0u, stub_data.paging_trampoline_copy);
    EXPECT_THAT(fw.pages, IsEmpty());
    switch_paging_mode();
    EXPECT_THAT(fake_cpu().paging_trampoline_calls, IsEmpty());
  }
}

// With the code page made executable the pages stay for the switch.
TEST_P(EfiPagingSwitchOn64BitFirmware, ReadyKeepsAnExecutableTrampoline) {
  set_la57(true, true);
  install_attribute_protocol(EFI_SUCCESS, EFI_SUCCESS);
  ASSERT_EQ(EFI_SUCCESS, efi_setup_5level_paging());
  const u64 copy = stub_data.paging_trampoline_copy;
  EXPECT_EQ(EFI_SUCCESS, paging_switch_ready());
  EXPECT_EQ(copy, stub_data.paging_trampoline_copy);
  EXPECT_EQ(1u, fw.pages.count(copy));
}

TEST_P(EfiPagingSwitchOn64BitFirmware, SetupMakesTheCodePageExecutable) {
  set_la57(true, true);
  install_attribute_protocol(EFI_SUCCESS, EFI_SUCCESS);
  ASSERT_EQ(EFI_SUCCESS, efi_setup_5level_paging());
  const u64 copy = stub_data.paging_trampoline_copy;
  EXPECT_THAT(attribute_calls(stub_data.memory_attribute_protocol),
              ElementsAre(attribute_call{"SetMemoryAttributes", copy, 0x1000, EFI_MEMORY_RO},
                          attribute_call{"ClearMemoryAttributes", copy, 0x1000, EFI_MEMORY_XP}));
}

// ---- switch_paging_mode ----

// What the switch did, in the order of its processor operations.
std::vector<std::string> processor_log;

paging_switch_processor recording_processor() {
  paging_switch_processor p;
  p.read_cr3 = [] {
    processor_log.push_back("read_cr3");
    return cpu::read_cr3();
  };
  p.read_cr4 = [] {
    processor_log.push_back("read_cr4");
    return cpu::read_cr4();
  };
  p.disable_interrupts = [] {
    processor_log.push_back("cli");
    cpu::disable_interrupts();
  };
  p.load_gdt = [](const descriptor_table_register& gdtr) {
    processor_log.push_back("lgdt");
    cpu::load_gdt(gdtr);
  };
  p.call_trampoline = [](u64 code, u64 table) {
    processor_log.push_back("trampoline");
    cpu::call_paging_trampoline(code, table);
  };
  return p;
}

struct page {
  alignas(4096) u64 entries[512];
};

enum class table_at { none, new_page, level4_in_place };

// The table chosen for each level and option, with the encryption bit and
// CR3's low flag bits in the pointers: 4 to 5 levels (a new top table whose
// entry 0 points at the firmware's), 5 to 4 with the level-4 table below
// 4 GiB (loaded in place) and above (copied into page 2), and the no-ops.
// On 32-bit firmware nothing is ever switched.
TEST_P(EfiPagingSwitch, SwitchTableChoice) {
  struct row {
    const char* name;
    bool running_five_level, no5lvl, have_copy, level4_high;
    table_at loads;
  };
  const row rows[] = {
      {"4 to 5", false, false, true, false, table_at::new_page},
      {"5 to 4, level 4 below 4 GiB", true, true, true, false, table_at::level4_in_place},
      {"5 to 4, level 4 above 4 GiB", true, true, true, true, table_at::new_page},
      {"4 with no5lvl", false, true, true, false, table_at::none},
      {"5 without no5lvl", true, false, true, false, table_at::none},
      {"4 to 5 without a copy", false, false, false, false, table_at::none},
  };
  auto* low = static_cast<page*>(fw.allocate_low(4 * sizeof(page)));  // copy (2), top, level 4
  auto high = std::make_unique<page>();
  ASSERT_GT(reinterpret_cast<u64>(high.get()), u64{0xffffffff});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reset_fake_cpu();
    processor_log.clear();
    memory_encryption_mask = encryption_bit;
    fake_cpu().flags = 0x202;
    std::memset(low, 0xcc, 4 * sizeof(page));
    std::memset(high.get(), 0x3c, sizeof(page));
    page* top = &low[2];
    page* level4 = r.level4_high ? high.get() : &low[3];
    const u64 level4_address = reinterpret_cast<u64>(level4);
    const u64 top_address = reinterpret_cast<u64>(top);
    const u64 copy = reinterpret_cast<u64>(&low[0]);
    const u64 new_page = copy + 0x1000;
    if (r.running_five_level) {
      top->entries[0] = level4_address | encryption_bit | 0x63;
      fake_cpu().cr4 = cr4_la57;
    }
    fake_cpu().cr3 = top_address | encryption_bit | 0x18;
    stub_data.option_no5lvl = r.no5lvl;
    stub_data.paging_trampoline_copy = r.have_copy ? copy : 0;

    switch_paging_mode_with(recording_processor());

    if (r.loads == table_at::none || ia32()) {
      EXPECT_THAT(fake_cpu().paging_trampoline_calls, IsEmpty());
      EXPECT_THAT(fake_cpu().interrupt_flag_log, IsEmpty());
      const u16 gdt_limit = fake_cpu().gdtr.limit;
      EXPECT_EQ(0u, gdt_limit);
      continue;
    }
    const u64 loaded = r.loads == table_at::new_page ? new_page : level4_address;
    ASSERT_THAT(fake_cpu().paging_trampoline_calls, ElementsAre(std::pair<u64, u64>{copy, loaded}));
    EXPECT_EQ(processor_log.back(), "trampoline");
    EXPECT_THAT(std::vector<std::string>(processor_log.end() - 3, processor_log.end()),
                ElementsAre("cli", "lgdt", "trampoline"));
    EXPECT_EQ(0u, fake_cpu().flags & 0x200) << "interrupts stay off";
    const u16 gdt_limit = fake_cpu().gdtr.limit;
    const u64 gdt_base = fake_cpu().gdtr.base;
    EXPECT_EQ(gdt_limit, 0x17);
    EXPECT_EQ(gdt_base, reinterpret_cast<u64>(switch_gdt));
    EXPECT_THAT(std::vector<u64>(switch_gdt, switch_gdt + 3),
                ElementsAre(0u, 0x00cf9b000000ffffu, 0x00af9b000000ffffu));
    const page& new_table = low[1];
    if (!r.running_five_level) {
      EXPECT_EQ(new_table.entries[0], top_address | 0x67);
      for (int i = 1; i < 512; ++i) ASSERT_EQ(new_table.entries[i], 0u) << "entry " << i;
    } else if (r.level4_high) {
      EXPECT_EQ(0, std::memcmp(&new_table, high.get(), sizeof(page)));
    } else {
      EXPECT_EQ(new_table.entries[0], 0xccccccccccccccccu) << "page 2 is not used";
    }
  }
}

// ---- make_range_executable ----

// The memory-attribute protocol over the whole pages: RO set, then XP
// cleared; a failure of either is its warning and its status (Clear is not
// tried after a failed Set). It is used even where DXE services exist.
TEST_P(EfiPagingSwitch, AttributeProtocolPath) {
  struct row {
    const char* name;
    EFI_STATUS set, clear;
    size_t calls;
    EFI_STATUS result;
    const char* console;
  };
  const row rows[] = {
      {"both succeed", EFI_SUCCESS, EFI_SUCCESS, 2, EFI_SUCCESS, ""},
      {"set fails", EFI_ACCESS_DENIED, EFI_SUCCESS, 1, EFI_ACCESS_DENIED,
       "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"},
      {"clear fails", EFI_SUCCESS, EFI_UNSUPPORTED, 2, EFI_UNSUPPORTED,
       "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n"},
  };
  // DXE services without handlers: a call to one is a problem of the fake.
  stub_data.dxe_services_table = build_interface({{4, fw.protocol_member("DXE.GetMemorySpaceDescriptor", 2)},
                                                  {5, fw.protocol_member("DXE.SetMemorySpaceAttributes", 3)}},
                                                 18, true);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fw.calls.clear();
    fw.output_strings.clear();
    install_attribute_protocol(r.set, r.clear);
    EXPECT_EQ(r.result, make_range_executable(0x1000800, 0x1000));
    const std::vector<attribute_call> all = {
        {"SetMemoryAttributes", 0x1000000, 0x2000, EFI_MEMORY_RO},
        {"ClearMemoryAttributes", 0x1000000, 0x2000, EFI_MEMORY_XP}};
    EXPECT_EQ(attribute_calls(stub_data.memory_attribute_protocol),
              std::vector<attribute_call>(all.begin(), all.begin() + r.calls));
    EXPECT_EQ(r.console, fw.console_text());
  }
}

// The image remap (no caller yet): the region's attributes decide whether
// XP is cleared on the code or set on the rest; each failure is a warning
// and the remaining steps still run.
TEST_P(EfiPagingSwitch, RemapImageCodeReadonly) {
  struct row {
    const char* name;
    EFI_STATUS get;
    u64 attributes;
    std::vector<EFI_STATUS> set;  // the Set answers in order (then success)
    EFI_STATUS clear;
    std::vector<attribute_call> calls;
    const char* console;
  };
  constexpr u64 base = 0x2000000, bytes = 0x30000, code = 0x10000;
  const attribute_call get{"GetMemoryAttributes", base, bytes, 0};
  const attribute_call set_ro{"SetMemoryAttributes", base, code, EFI_MEMORY_RO};
  const attribute_call clear_xp{"ClearMemoryAttributes", base, code, EFI_MEMORY_XP};
  const attribute_call set_xp{"SetMemoryAttributes", base + code, bytes - code, EFI_MEMORY_XP};
  const row rows[] = {
      {"region with XP", EFI_SUCCESS, EFI_MEMORY_XP | EFI_MEMORY_WB, {}, EFI_SUCCESS,
       {get, set_ro, clear_xp}, ""},
      {"region without XP", EFI_SUCCESS, EFI_MEMORY_WB, {}, EFI_SUCCESS, {get, set_ro, set_xp}, ""},
      {"attributes unreadable", EFI_UNSUPPORTED, 0, {}, EFI_SUCCESS, {get},
       "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000003\r\n"},
      {"read-only refused", EFI_SUCCESS, EFI_MEMORY_XP, {EFI_ACCESS_DENIED}, EFI_SUCCESS,
       {get, set_ro, clear_xp}, "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
      {"XP clear refused", EFI_SUCCESS, EFI_MEMORY_XP, {}, EFI_ACCESS_DENIED, {get, set_ro, clear_xp},
       "EFI stub: WARNING: Failed to remap code region executable\r\n"},
      {"XP set refused", EFI_SUCCESS, 0, {EFI_SUCCESS, EFI_ACCESS_DENIED}, EFI_SUCCESS,
       {get, set_ro, set_xp}, "EFI stub: WARNING: Failed to remap data region non-executable\r\n"},
  };
  remap_image_code_readonly(base, bytes, code);  // no protocol: nothing
  EXPECT_THAT(fw.calls, IsEmpty());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fw.calls.clear();
    fw.output_strings.clear();
    fw.protocol_members.clear();
    const bool narrow = ia32();
    const u64 attributes = r.attributes;
    const EFI_STATUS get_status = r.get;
    fw.set_service("MemoryAttribute.GetMemoryAttributes", narrow ? 6 : 4, narrow ? 0b100000 : 0b1000,
                   [=](fake_firmware&, const std::vector<u64>& a) {
                     std::memcpy(reinterpret_cast<void*>(a[narrow ? 5 : 3]), &attributes, 8);
                     return get_status;
                   });
    std::vector<EFI_STATUS> set_statuses = r.set;
    fw.set_service("MemoryAttribute.SetMemoryAttributes", narrow ? 7 : 4, 0,
                   [&](fake_firmware&, const std::vector<u64>&) {
                     if (set_statuses.empty()) return EFI_SUCCESS;
                     const EFI_STATUS s = set_statuses.front();
                     set_statuses.erase(set_statuses.begin());
                     return s;
                   });
    const EFI_STATUS clear_status = r.clear;
    fw.set_service("MemoryAttribute.ClearMemoryAttributes", narrow ? 7 : 4, 0,
                   [=](fake_firmware&, const std::vector<u64>&) { return clear_status; });
    stub_data.memory_attribute_protocol =
        build_interface({{0, fw.protocol_member("MemoryAttribute.GetMemoryAttributes", 4)},
                         {1, fw.protocol_member("MemoryAttribute.SetMemoryAttributes", 4)},
                         {2, fw.protocol_member("MemoryAttribute.ClearMemoryAttributes", 4)}},
                        3, false);
    remap_image_code_readonly(base, bytes, code);
    std::vector<attribute_call> calls = attribute_calls(stub_data.memory_attribute_protocol);
    // GetMemoryAttributes' fourth argument is its out-variable's address.
    if (!calls.empty()) calls[0].attributes = 0;
    EXPECT_EQ(calls, r.calls);
    EXPECT_EQ(r.console, fw.console_text());
  }
}

TEST_P(EfiPagingSwitch, NeitherProtocolChangesNothing) {
  EXPECT_EQ(EFI_SUCCESS, make_range_executable(0x1000800, 0x1000));
  EXPECT_THAT(fw.calls, IsEmpty());
}

// The DXE path over a GCD map: system (2) and more-reliable (5) memory with
// RO or XP is set to exactly EFI_MEMORY_WB over its overlap with the pages;
// other descriptors are passed; failures are warnings and end the walk; a
// descriptor that does not move the walk on ends it too.
TEST_P(EfiPagingSwitch, DxeServicesPath) {
  struct gcd {
    u64 base, length, attributes;
    u32 type;
    bool answers_any = false;  // given for any address (a firmware fault)
  };
  struct set_call {
    u64 base, length, attributes;
    bool operator==(const set_call&) const = default;
  };
  struct row {
    const char* name;
    u64 start, bytes;
    std::vector<gcd> map;
    std::vector<EFI_STATUS> set_statuses;
    std::vector<set_call> sets;
    size_t gets;
    const char* console;
  };
  constexpr u64 xp = EFI_MEMORY_XP, ro = EFI_MEMORY_RO, wb = EFI_MEMORY_WB;
  const row rows[] = {
      {"system memory with XP, then MMIO", 0x1ff000, 0x3000,
       {{0x100000, 0x101000, xp | wb, 2}, {0x201000, 0x1000, xp, 3}},
       {}, {{0x1ff000, 0x2000, wb}}, 2, ""},
      {"three descriptors clipped at both ends", 0x10800, 0x4000,
       {{0x0, 0x12000, ro, 2}, {0x12000, 0x1000, xp | ro, 5}, {0x13000, 0x10000, xp, 2}},
       {}, {{0x10000, 0x2000, wb}, {0x12000, 0x1000, wb}, {0x13000, 0x2000, wb}}, 3, ""},
      {"neither RO nor XP", 0x1000, 0x1000, {{0x0, 0x100000, wb, 2}}, {}, {}, 1, ""},
      {"RO on reserved memory", 0x1000, 0x1000, {{0x0, 0x100000, ro, 1}}, {}, {}, 1, ""},
      {"no descriptor", 0x1000, 0x1000, {}, {}, {}, 1, ""},
      {"set fails", 0x1000, 0x2000, {{0x1000, 0x1000, xp, 2}, {0x2000, 0x1000, xp, 2}},
       {EFI_UNSUPPORTED}, {{0x1000, 0x1000, wb}}, 1,
       "EFI stub: WARNING: Unable to unprotect memory range [00001000,00002000]: 8000000000000003\r\n"},
      {"zero-length descriptor", 0x1000, 0x2000, {{0x1000, 0, xp, 2, true}}, {}, {}, 1, ""},
      {"descriptor ending before the address", 0x5000, 0x1000, {{0x1000, 0x1000, xp, 2, true}}, {}, {},
       1, ""},
      {"descriptor starting past the range", 0x5000, 0x1000, {{0x100000, 0x1000, xp, 2, true}}, {}, {},
       1, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fw.calls.clear();
    fw.output_strings.clear();
    std::vector<set_call> sets;
    size_t gets = 0;
    std::vector<EFI_STATUS> set_statuses = r.set_statuses;
    const bool narrow = ia32();
    auto wide = [narrow](const std::vector<u64>& a, int i) {
      return narrow ? a[i] | a[i + 1] << 32 : a[i];
    };
    fw.set_service("DXE.GetMemorySpaceDescriptor", narrow ? 3 : 2, narrow ? 0b100 : 0b10,
                   [&, narrow](fake_firmware&, const std::vector<u64>& a) {
                     ++gets;
                     const u64 address = wide(a, 0);
                     void* out = reinterpret_cast<void*>(narrow ? a[2] : a[1]);
                     for (const gcd& d : r.map) {
                       if (!d.answers_any && (address < d.base || address >= d.base + d.length))
                         continue;
                       if (narrow) {
                         EFI_GCD_MEMORY_SPACE_DESCRIPTOR_IA32 g{d.base, d.length, 0, d.attributes, d.type, 0, 0, 0};
                         std::memcpy(out, &g, sizeof g);
                       } else {
                         EFI_GCD_MEMORY_SPACE_DESCRIPTOR_X64 g{d.base, d.length, 0, d.attributes, d.type, 0, 0, 0};
                         std::memcpy(out, &g, sizeof g);
                       }
                       return EFI_SUCCESS;
                     }
                     return EFI_NOT_FOUND;
                   });
    fw.set_service("DXE.SetMemorySpaceAttributes", narrow ? 6 : 3, 0,
                   [&](fake_firmware&, const std::vector<u64>& a) {
                     const int step = narrow ? 2 : 1;
                     sets.push_back({wide(a, 0), wide(a, step), wide(a, 2 * step)});
                     if (set_statuses.empty()) return EFI_SUCCESS;
                     const EFI_STATUS s = set_statuses.front();
                     set_statuses.erase(set_statuses.begin());
                     return s;
                   });
    stub_data.dxe_services_table =
        build_interface({{4, fw.protocol_member("DXE.GetMemorySpaceDescriptor", 2)},
                         {5, fw.protocol_member("DXE.SetMemorySpaceAttributes", 3)}},
                        18, true);
    EXPECT_EQ(EFI_SUCCESS, make_range_executable(r.start, r.bytes));
    EXPECT_EQ(sets, r.sets);
    EXPECT_EQ(gets, r.gets);
    EXPECT_EQ(r.console, fw.console_text());
    fw.protocol_members.clear();
  }
}

}  // namespace
