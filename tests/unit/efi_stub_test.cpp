// The EFI stub's firmware calls, its stand-in main routine and its way back
// to the firmware, against the fake firmware at both widths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "efi-stub/firmware_calls.h"
#include "efi-stub/stub_entry.h"
#include "efi_memory_descriptor.h"
#include "fakes/fake_firmware.h"
#include "fakes/fake_processor.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr EFI_GUID some_protocol =
    make_efi_guid(0x01234567, 0x89ab, 0xcdef, 1, 2, 3, 4, 5, 6, 7, 8);
constexpr u64 poison = 0xdeadbeefdeadbeefull;

class EfiStub : public ::testing::TestWithParam<int> {
 protected:
  EfiStub() : fw(GetParam()) {
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
  }
  ~EfiStub() override { remove_fake_firmware(); }
  void TearDown() override { EXPECT_THAT(fw.problems, IsEmpty()); }
  bool ia32() const { return fw.width == 32; }

  fake_firmware fw;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiStub, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

// HandleProtocol: the arguments in order, the out-variable's high half
// zeroed by the stub (32-bit firmware writes only the low half over the
// poison) and the status widened from 32 bits.
TEST_P(EfiStub, HandleProtocolPassesArgumentsAndWidensStatus) {
  const struct {
    EFI_STATUS firmware_status;
    u64 expected_interface;
  } cases[] = {
      {EFI_SUCCESS, 0x7e5d1000},
      {1, 0x7e5d1000},  // a warning: the interface is written
      {EFI_BUFFER_TOO_SMALL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firmware_status);
    fw.calls.clear();
    fw.handle_protocol_status = c.firmware_status;
    u64 interface = poison;
    EXPECT_EQ(c.firmware_status, efi_handle_protocol(0x5a5a, &some_protocol, &interface));
    EXPECT_EQ(c.expected_interface, interface);
    ASSERT_EQ(1u, fw.calls.size());
    EXPECT_THAT(fw.calls[0].arguments,
                ElementsAre(0x5a5a, reinterpret_cast<u64>(&some_protocol),
                            reinterpret_cast<u64>(&interface)));
  }
}

// A 64-bit value passed by value takes two 32-bit slots, low half first.
TEST_P(EfiStub, FreePagesSplitsTheAddressOnIa32) {
  fw.pages[0x123456000] = 3;
  EXPECT_EQ(EFI_SUCCESS, efi_free_pages(0x123456000, 3));
  EXPECT_TRUE(fw.pages.empty());
  const auto calls = fw.calls_to("FreePages");
  ASSERT_EQ(1u, calls.size());
  if (ia32())
    EXPECT_THAT(calls[0].arguments, ElementsAre(0x23456000, 0x1, 3));
  else
    EXPECT_THAT(calls[0].arguments, ElementsAre(0x123456000, 3));
}

// An EFI_PHYSICAL_ADDRESS out-variable is 8 bytes at both widths; the fake's
// ledger takes back only what it gave out; every allocation and free makes
// the map key stale, so ExitBootServices refuses it; and a boot service
// called after ExitBootServices is a problem.
TEST_P(EfiStub, PagesThroughTheCallLayerAndTheFakesLedger) {
  const auto exit_boot_services = [](u64 key) {
    return call_boot_service([](auto* bs) { return bs->ExitBootServices; }, u64{1}, key);
  };
  std::vector<u64> keys = {fw.map_key};
  u64 address = poison;
  EXPECT_EQ(EFI_SUCCESS, call_boot_service([](auto* bs) { return bs->AllocatePages; }, u32{0},
                                           u32{EfiLoaderData}, u64{2}, &address));
  keys.push_back(fw.map_key);
  ASSERT_EQ(1u, fw.pages.count(address));
  EXPECT_EQ(0u, address >> 32);
  EXPECT_EQ(EFI_NOT_FOUND, efi_free_pages(address, 1));
  EXPECT_EQ(1u, fw.problems.size());
  fw.problems.clear();
  EXPECT_EQ(keys.back(), fw.map_key) << "a refused free changes nothing";
  EXPECT_EQ(EFI_SUCCESS, efi_free_pages(address, 2));
  keys.push_back(fw.map_key);
  EXPECT_TRUE(fw.pages.empty());
  u64 pool = 0;
  EXPECT_EQ(EFI_SUCCESS, efi_allocate_pool(EfiLoaderData, 64, &pool));
  keys.push_back(fw.map_key);
  EXPECT_EQ(EFI_SUCCESS, efi_free_pool(pool));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(keys[i], fw.map_key);
    EXPECT_EQ(EFI_INVALID_PARAMETER, exit_boot_services(keys[i]));
  }
  EXPECT_EQ(EFI_SUCCESS, exit_boot_services(fw.map_key));
  efi_free_pages(address, 2);
  EXPECT_THAT(fw.problems, testing::Contains(testing::HasSubstr("after ExitBootServices")));
  fw.problems.clear();
}

// Exit gets (handle, status, 0, null), the status narrowed on 32-bit
// firmware, which also gets its own processor state back for the call; if
// Exit returns, the stub halts.
TEST_P(EfiStub, ExitNarrowsTheStatusAndHaltsWhenExitReturns) {
  EXPECT_THROW(exit_to_firmware(0x77, 0x8000000000000001ull), cpu_halted);
  const auto calls = fw.calls_to("Exit");
  ASSERT_EQ(1u, calls.size());
  EXPECT_THAT(calls[0].arguments,
              ElementsAre(0x77, ia32() ? 0x80000001ull : 0x8000000000000001ull, 0, 0));
  EXPECT_EQ(ia32(), fw.exit_restore_flag);
}

// The stand-in names the road (from the width and whether a block came) in
// one warning and exits with EFI_UNSUPPORTED.
}  // namespace
