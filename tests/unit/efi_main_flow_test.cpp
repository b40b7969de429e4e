// The EFI stub's main flow against the fake firmware at both widths: the
// failure table (messages in order, the generic line, Exit's status, what is
// given back), the kernel entry with its block, and the stop after a failed
// ExitBootServices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "boot_parameter_block.h"
#include "confidential/ghcb.h"
#include "confidential/sev_guest.h"
#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/paging_switch.h"
#include "efi-stub/stub_entry.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_state.h"
#include "fakes/fake_carried_payload.h"
#include "fakes/fake_firmware.h"
#include "fakes/fake_processor.h"
#include "fakes/state_guard.h"
#include "loader/loader_state.h"
#include "support/payload_files.h"
#include "x86_arch.h"
#include "efi_dxe_services.h"
#include "efi_protocol/loaded_image.h"
#include "efi_protocol/memory_acceptance.h"
#include "efi_protocol/memory_attribute.h"

namespace {

using ::testing::IsEmpty;

constexpr const char* generic = "EFI stub: ERROR: efi_stub_entry() failed!\r\n";
constexpr u64 arena_bytes = 8 << 20;

void reset_stub_globals() {
  reset_stub_state();
  reset_loader_state();
  reset_fake_cpu();
}

class EfiMainFlow : public ::testing::TestWithParam<int> {
 protected:
  EfiMainFlow() : fw(GetParam()) {
    reset_stub_globals();
    install_fake_firmware(&fw);
    // The loaded image with its load options, in firmware memory.
    image = static_cast<u8*>(fw.allocate_low(0x1000));
    options = reinterpret_cast<char16_t*>(image + 0x200);
    set_load_options(u"console=ttyS0 nokaslr");
    fw.handle_protocol_interface = reinterpret_cast<u64>(image);
    // Conventional memory: the arena where the kernel's region may go.
    const u64 arena = reinterpret_cast<u64>(fw.allocate_arena(arena_bytes));
    fw.memory_map = {{EfiBootServicesData, 0, 0x1000, 0, 16, 0},
                     {EfiConventionalMemory, 0, arena, 0, arena_bytes / 4096, 0}};
    // A payload that is no zstd frame.
    std::memset(payload, 0x5a, sizeof payload);
    fake_kernel_payload.payload = payload;
    fake_kernel_payload.constants = {};
    fake_kernel_payload.constants.payload_bytes_copy = sizeof payload;
    fake_kernel_payload.constants.decompressed_bytes = 0x1000;
    fake_kernel_payload.constants.kernel_memory_extent = 0x200000;
  }
  ~EfiMainFlow() override {
    remove_fake_firmware();
    reset_stub_globals();
  }
  void TearDown() override { EXPECT_THAT(fw.problems, IsEmpty()); }
  bool ia32() const { return fw.width == 32; }
  u64 exit_status(EFI_STATUS s) const { return ia32() ? narrow_exit_status(s) : s; }

  void set_load_options(const std::u16string& text) {
    std::memcpy(options, text.c_str(), (text.size() + 1) * 2);
    const u32 bytes = u32((text.size() + 1) * 2);
    const u64 at = reinterpret_cast<u64>(options);
    if (ia32()) {
      auto* li = reinterpret_cast<EFI_LOADED_IMAGE_PROTOCOL_IA32*>(image);
      li->LoadOptions = u32(at);
      li->LoadOptionsSize = bytes;
    } else {
      auto* li = reinterpret_cast<EFI_LOADED_IMAGE_PROTOCOL_X64*>(image);
      li->LoadOptions = at;
      li->LoadOptionsSize = bytes;
    }
  }

  fake_firmware fw;
  u8* image;
  char16_t* options;
  u8 payload[64];
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiMainFlow, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

// The trampoline is prepared on 64-bit firmware only.
class EfiMainFlowOn64BitFirmware : public EfiMainFlow {};
INSTANTIATE_TEST_SUITE_P(Firmware, EfiMainFlowOn64BitFirmware, ::testing::Values(64),
                         [](const auto&) { return "x64"; });

// Each failure before the exit from boot services: its own message (if
// any), the generic line where the flow says so, Exit with the status, and
// nothing of the firmware's memory kept but what the kernel would have got.
TEST_P(EfiMainFlow, FailureTable) {
  struct row {
    const char* name;
    std::function<void(fake_firmware&)> inject;
    std::string console;
    EFI_STATUS status;
  };
  const row rows[] = {
      {"loaded-image protocol",
       [](fake_firmware& f) { f.handle_protocol_status = EFI_UNSUPPORTED; },
       "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n", EFI_UNSUPPORTED},
      {"block page",
       [](fake_firmware& f) { f.scripted_status["AllocatePages"] = {EFI_OUT_OF_RESOURCES}; }, "",
       EFI_OUT_OF_RESOURCES},
      {"command line pool",
       [](fake_firmware& f) { f.scripted_status["AllocatePool"] = {EFI_DEVICE_ERROR}; }, "",
       EFI_OUT_OF_RESOURCES},
      {"option parser's copy",
       [](fake_firmware& f) { f.scripted_status["AllocatePool"] = {EFI_SUCCESS, EFI_DEVICE_ERROR}; },
       std::string("EFI stub: ERROR: Failed to parse options\r\n") + generic, EFI_DEVICE_ERROR},
      {"memory map for the placement",
       [](fake_firmware& f) { f.scripted_status["GetMemoryMap"] = {EFI_DEVICE_ERROR}; },
       std::string("EFI stub: ERROR: Failed to decompress kernel\r\n") + generic, EFI_LOAD_ERROR},
      {"no room for the kernel", [](fake_firmware& f) { f.memory_map.pop_back(); },
       std::string("EFI stub: ERROR: Failed to decompress kernel\r\n") + generic,
       EFI_OUT_OF_RESOURCES},
      {"not a zstd frame", [](fake_firmware&) {},
       std::string("EFI stub: WARNING: Decompression failed: Input is not in the ZSTD format (wrong magic bytes)\r\n") +
           "EFI stub: ERROR: Failed to decompress kernel\r\n" + generic,
       EFI_LOAD_ERROR},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_firmware& f = fw;
    f.calls.clear();
    f.output_strings.clear();
    f.scripted_status.clear();
    f.handle_protocol_status = EFI_SUCCESS;
    const auto saved_map = f.memory_map;
    r.inject(f);
    const auto pool_before = f.pool;
    const auto pages_before = f.pages;
    EXPECT_THROW(efi_stub_entry(0x42, f.system_table, 0), cpu_halted);
    EXPECT_EQ(r.console, f.console_text());
    ASSERT_TRUE(f.exited);
    EXPECT_EQ(exit_status(r.status), f.exit_status);
    // Nothing allocated stays but the block and command line (not freed on
    // the way out after the command line was made) and nothing was freed
    // that the flow did not allocate.
    for (const auto& [address, pages] : f.pages)
      EXPECT_TRUE(pages_before.count(address) || pages == 1) << "a region stays allocated";
    f.exited = false;
    f.memory_map = saved_map;
    reset_stub_globals();
  }
}

// The block page is given back when the command line cannot be made.
TEST_P(EfiMainFlow, CommandLineFailureFreesTheBlock) {
  fw.scripted_status["AllocatePool"] = {EFI_DEVICE_ERROR};
  EXPECT_THROW(efi_stub_entry(0x42, fw.system_table, 0), cpu_halted);
  EXPECT_THAT(fw.pages, IsEmpty());
  EXPECT_EQ(1u, fw.calls_to("FreePages").size());
}

// A decompression failure frees the kernel's region.
TEST_P(EfiMainFlow, DecompressionFailureFreesTheRegion) {
  EXPECT_THROW(efi_stub_entry(0x42, fw.system_table, 0), cpu_halted);
  ASSERT_EQ(1u, fw.pages.size());  // the block
  EXPECT_EQ(1u, fw.pages.begin()->second);
}

// A handover block: its command line is read, a randomized flag it came
// with is cleared under "nokaslr", and a failed LocateProtocol that wrote
// into its out-variable leaves the memory-attribute protocol unset. (The
// flow stops at the placement: the map has no room.)
TEST_P(EfiMainFlow, HandoverBlockFlagsAndFailedLookups) {
  auto* block = static_cast<boot_parameter_block*>(fw.allocate_low(sizeof(boot_parameter_block)));
  char* line = static_cast<char*>(fw.allocate_low(64));
  std::strcpy(line, "quiet nokaslr xmem=1G mem=2G");
  block->header_copy.cmdline_address = u32(reinterpret_cast<u64>(line));
  block->cmdline_address_high = u32(reinterpret_cast<u64>(line) >> 32);
  block->header_copy.load_flag_bits = load_flag_randomized | load_flag_loaded_high;
  fw.memory_map.pop_back();
  fw.set_service("LocateProtocol", 3, 0b101, [](fake_firmware& f, const std::vector<u64>& a) {
    f.write_uintn(a[2], 0xbad0000);
    return EFI_NOT_FOUND;
  });
  EXPECT_THROW(efi_stub_entry(0x42, fw.system_table, reinterpret_cast<u64>(block)), cpu_halted);
  EXPECT_EQ(load_flag_loaded_high, block->header_copy.load_flag_bits);
  EXPECT_EQ(0u, stub_data.memory_attribute_protocol);
  EXPECT_EQ(0u, stub_data.loaded_image);
  EXPECT_STREQ("mem=", stub_data.kaslr_blocking_word);
  EXPECT_EQ(1, stub_data.option_nokaslr);
  EXPECT_EQ(4, stub_log_level);
  EXPECT_THAT(fw.calls_to("HandleProtocol"), IsEmpty());
  EXPECT_EQ(exit_status(EFI_OUT_OF_RESOURCES), fw.exit_status);
}

TEST_P(EfiMainFlow, BadSystemTableSignatureExitsSilently) {
  reinterpret_cast<EFI_TABLE_HEADER*>(fw.system_table)->Signature ^= 1;
  EXPECT_THROW(efi_stub_entry(0x42, fw.system_table, 0), cpu_halted);
  EXPECT_THAT(fw.output_strings, IsEmpty());
  EXPECT_TRUE(fw.exited);
  EXPECT_EQ(exit_status(EFI_INVALID_PARAMETER), fw.exit_status);
}

// A memory-attribute protocol that cannot make the trampoline page
// executable fails the boot before the exit, once the options tell that the
// switch will run (it would fault after the exit, with no way to report);
// when the firmware's level is the one wanted, the boot goes on (here to the
// decompression of the fake payload). The pages are given back either way.
TEST_P(EfiMainFlowOn64BitFirmware, TrampolinePageLeftExecuteProtected) {
  const std::string warning = "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n";
  const std::string switch_failed =
      warning + "EFI stub: ERROR: efi_setup_5level_paging() failed!\r\n" + generic;
  const std::string went_on =
      warning +
      "EFI stub: WARNING: Decompression failed: Input is not in the ZSTD format (wrong magic bytes)\r\n"
      "EFI stub: ERROR: Failed to decompress kernel\r\n" +
      generic;
  const struct {
    const char* name;
    bool running_five_level;
    const char16_t* options;
    const std::string& console;
    EFI_STATUS status;
  } rows[] = {
      {"4 to 5 levels", false, u"console=ttyS0 nokaslr", switch_failed, EFI_ACCESS_DENIED},
      {"5 to 4 levels", true, u"console=ttyS0 nokaslr no5lvl", switch_failed, EFI_ACCESS_DENIED},
      {"5 levels kept", true, u"console=ttyS0 nokaslr", went_on, EFI_LOAD_ERROR},
      {"no5lvl keeps 4 levels", false, u"console=ttyS0 nokaslr no5lvl", went_on, EFI_LOAD_ERROR},
  };
  fw.set_service("MemoryAttribute.SetMemoryAttributes", 4, 0,
                 [](fake_firmware&, const std::vector<u64>&) { return EFI_ACCESS_DENIED; });
  auto* protocol = static_cast<u64*>(fw.allocate_low(3 * 8));
  protocol[0] = protocol[2] = 0;
  protocol[1] = fw.protocol_member("MemoryAttribute.SetMemoryAttributes", 4);
  fw.protocols[{EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID.first_half,
                EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID.second_half}] = reinterpret_cast<u64>(protocol);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reset_stub_globals();
    fw.output_strings.clear();
    fw.calls.clear();
    fw.pages.clear();
    fw.exited = false;
    set_load_options(r.options);
    fake_cpu().set_cpuid(0, {7, 0, 0, 0});
    fake_cpu().set_cpuid(7, {0, 0, cpuid_7_ecx_la57, 0});
    fake_cpu().cr4 = r.running_five_level ? cr4_la57 : 0;
    EXPECT_THROW(efi_stub_entry(0x42, fw.system_table, 0), cpu_halted);
    reset_fake_cpu();
    EXPECT_EQ(r.console, fw.console_text());
    EXPECT_TRUE(fw.exited);
    EXPECT_EQ(r.status, fw.exit_status);
    EXPECT_THAT(fw.calls_to("ExitBootServices"), IsEmpty());
    ASSERT_EQ(1u, fw.pages.size());  // the block
    EXPECT_EQ(1u, fw.pages.begin()->second);
  }
}

// SEV-SNP features the stub does not support: the message with the
// unsupported bits and Exit with EFI_UNSUPPORTED, without the generic line;
// supported ones, or those bits without SNP, go on (here to the
// decompression of the fake payload).
TEST_P(EfiMainFlow, UnsupportedSevSnpFeaturesRefused) {
  const struct {
    const char* name;
    u64 sev_status;
    const char* console;
    EFI_STATUS status;
  } rows[] = {
      {"SNP with unsupported bits", sev_status_snp | 0x3 | 0x408,
       "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x408\r\n", EFI_UNSUPPORTED},
      {"SNP with supported bits only", sev_status_snp | 0x3, nullptr, EFI_LOAD_ERROR},
      {"the same bits without SNP", 0x3 | 0x408, nullptr, EFI_LOAD_ERROR},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reset_stub_globals();
    fw.output_strings.clear();
    fw.calls.clear();
    fw.exited = false;
    fake_cpu().set_cpuid(cpuid_leaf_ext_max, {cpuid_leaf_memory_encryption, 0, 0, 0});
    fake_cpu().set_cpuid(cpuid_leaf_memory_encryption, {mem_encrypt_eax_sev, 51, 0, 0});
    fake_cpu().msrs[msr_sev_status] = r.sev_status;
    EXPECT_THROW(efi_stub_entry(0x42, fw.system_table, 0), cpu_halted);
    EXPECT_TRUE(fw.exited);
    EXPECT_EQ(exit_status(r.status), fw.exit_status);
    if (r.console) {
      EXPECT_EQ(r.console, fw.console_text());
    } else {
      EXPECT_EQ(std::string::npos, fw.console_text().find("SEV-SNP")) << fw.console_text();
    }
  }
}

// The DXE services table is kept only with its signature; with another one
// a warning, and the table is not used.
TEST_P(EfiMainFlow, DxeServicesTableSignature) {
  auto* table = static_cast<u64*>(fw.allocate_low(0x100));
  fw.add_configuration_table(DXE_SERVICES_TABLE_GUID, reinterpret_cast<u64>(table));
  const std::string warning = "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n";
  for (bool good : {true, false}) {
    SCOPED_TRACE(good ? "DXE_SERV" : "another signature");
    reset_stub_globals();
    fw.output_strings.clear();
    table[0] = good ? DXE_SERVICES_SIGNATURE : DXE_SERVICES_SIGNATURE ^ 0x100;
    EXPECT_THROW(efi_stub_entry(0x42, fw.system_table, 0), cpu_halted);
    EXPECT_EQ(good ? reinterpret_cast<u64>(table) : 0u, stub_data.dxe_services_table);
    const std::string console = fw.console_text();
    EXPECT_EQ(good ? std::string::npos : 0u, console.find(warning)) << console;
    EXPECT_EQ(exit_status(EFI_LOAD_ERROR), fw.exit_status);
  }
}

// With the fixture kernel's payload the flow goes all the way: the firmware's
// memory-acceptance protocol, when there is one, has its first member called
// with the interface as its only argument before the exit, and its failure
// is reported and passed over; then the kernel is entered with the block.
TEST_P(EfiMainFlow, MemoryAcceptanceProtocolThenTheKernel) {
  const std::string prefix = FIXTURE_KERNEL_PREFIX;
  const std::vector<u8> kernel = read_file(prefix + ".payload");
  auto env = read_constants(prefix + ".env");
  fake_kernel_payload.payload = kernel.data();
  fake_kernel_payload.constants = {u32(env["payload_bytes"]), u32(env["decompressed_bytes"]),
                                   env["kernel_memory_extent"], env["main_code_length"],
                                   env["entry_code_offset"], env["entry_code_length"],
                                   env["relocation_limit"]};
  // No initial RAM disk device.
  fw.set_service("LocateDevicePath", 3, 0b111,
                 [](fake_firmware&, const std::vector<u64>&) { return EFI_NOT_FOUND; });
  fw.set_service("Acceptance.Accept", 1, 0,
                 [](fake_firmware&, const std::vector<u64>&) { return EFI_SUCCESS; });
  const u64 member = fw.protocol_member("Acceptance.Accept", 1);
  auto* interface = static_cast<u64*>(fw.allocate_low(16));
  std::memcpy(interface, &member, ia32() ? 4 : 8);
  const std::pair<u64, u64> guid{memory_acceptance_protocol.first_half,
                                 memory_acceptance_protocol.second_half};
  const struct {
    const char* name;
    bool found;
    EFI_STATUS answer;
    const char* console;
  } rows[] = {
      {"no protocol", false, EFI_SUCCESS, ""},
      {"accepted", true, EFI_SUCCESS, ""},
      {"failed", true, EFI_DEVICE_ERROR, "EFI stub: ERROR: Memory acceptance protocol failed\r\n"},
  };
  const auto saved_map = fw.memory_map;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    reset_stub_globals();
    fw.output_strings.clear();
    fw.calls.clear();
    fw.memory_map = saved_map;
    fw.exit_called = fw.boot_services_exited = false;
    fw.scripted_status.clear();
    fw.scripted_status["Acceptance.Accept"] = {r.answer};
    fw.protocols.erase(guid);
    if (r.found) fw.protocols[guid] = reinterpret_cast<u64>(interface);
    u64 entry = 0, block = 0;
    try {
      efi_stub_entry(0x42, fw.system_table, 0);
    } catch (const kernel_entered& k) {
      entry = k.entry;
      block = k.block;
    } catch (const cpu_halted&) {
      ADD_FAILURE() << "halted";
    }
    EXPECT_EQ(r.console, fw.console_text());
    EXPECT_FALSE(fw.exited);
    EXPECT_TRUE(fw.boot_services_exited);
    ASSERT_NE(0u, block);
    EXPECT_EQ(1u, fw.pages.count(block));
    EXPECT_GE(entry, fw.arena);  // in the kernel's region
    EXPECT_LT(entry, fw.arena + arena_bytes);
    std::vector<std::string> order;
    for (const auto& c : fw.calls)
      if (c.service == "Acceptance.Accept" || c.service == "ExitBootServices") order.push_back(c.service);
    if (r.found)
      EXPECT_THAT(order, ::testing::ElementsAre("Acceptance.Accept", "ExitBootServices"));
    else
      EXPECT_THAT(order, ::testing::ElementsAre("ExitBootServices"));
    for (const auto& c : fw.calls_to("Acceptance.Accept"))
      EXPECT_EQ(reinterpret_cast<u64>(interface), c.arguments[0]);
  }
  fake_kernel_payload = {};
}

// The AMI rule: UEFI 2.0 or older with exactly that vendor turns physical
// randomization off before (and instead of) the memory-limiting word, whose
// message then stays away; a longer vendor or revision 2.1 does not count.
// (The flow stops at the decompression of the fake payload.)
TEST_P(EfiMainFlow, AmiFirmwareRule) {
  constexpr const char* ami = "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n";
  constexpr const char* mem = "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n";
  const struct {
    const char16_t* vendor;
    u32 revision;
    const char* message;
  } rows[] = {
      {u"American Megatrends", 0x20000, ami},
      {u"American Megatrends", 0x1000a, ami},
      {u"American Megatrends Inc.", 0x20000, mem},
      {u"American Megatrends", 0x2000a, mem},
      {u"American Megatrend", 0x20000, mem},
  };
  set_load_options(u"console=ttyS0 efi=debug mem=1G");
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(r.vendor)) + " " + std::to_string(r.revision));
    const std::u16string text(r.vendor);
    auto* vendor = static_cast<char16_t*>(fw.allocate_low((text.size() + 1) * 2));
    std::memcpy(vendor, text.c_str(), (text.size() + 1) * 2);
    auto* header = reinterpret_cast<EFI_TABLE_HEADER*>(fw.system_table);
    header->Revision = r.revision;
    if (ia32())
      reinterpret_cast<EFI_SYSTEM_TABLE_IA32*>(fw.system_table)->FirmwareVendor =
          u32(reinterpret_cast<u64>(vendor));
    else
      reinterpret_cast<EFI_SYSTEM_TABLE_X64*>(fw.system_table)->FirmwareVendor = reinterpret_cast<u64>(vendor);
    fw.output_strings.clear();
    fw.exited = false;
    EXPECT_THROW(efi_stub_entry(0x42, fw.system_table, 0), cpu_halted);
    const std::string console = fw.console_text();
    EXPECT_NE(std::string::npos, console.find(r.message)) << console;
    EXPECT_EQ(std::string::npos, console.find(r.message == ami ? mem : ami)) << console;
    EXPECT_EQ(exit_status(EFI_LOAD_ERROR), fw.exit_status);
    reset_stub_globals();
  }
}

// The memory-limiting words count only where a word starts; every
// occurrence is looked at.
TEST(MemoryLimitingWords, CountAtTheStartOfAWord) {
  const struct {
    const char* line;
    const char* word;
  } cases[] = {
      {"mem=1G", "mem="},
      {"quiet memmap=1G$2G", "memmap="},
      {"xmem=1G mem=2G", "mem="},
      {"xmem=1G", nullptr},
      {"xmem=1G\thugepages=2", "hugepages="},
      {"nomemmap=1 amem=2", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const char* found = find_memory_limiting_word(c.line);
    if (c.word)
      EXPECT_STREQ(c.word, found);
    else
      EXPECT_EQ(nullptr, found);
  }
}

}  // namespace
