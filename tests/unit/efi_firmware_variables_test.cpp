// The Secure Boot state and the memory-overwrite request from firmware
// variables, against the fake firmware's variable store at both widths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot_parameter_block.h"
#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/firmware_variables.h"
#include "fakes/fake_firmware.h"
#include "fakes/state_guard.h"

namespace {

using ::testing::IsEmpty;

constexpr u32 volatile_attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Differs from volatile_attributes only in the non-volatile bit. The Secure Boot table relies on
// that one bit to decide whether MokSBStateRT counts.
constexpr u32 stored_attributes = EFI_VARIABLE_NON_VOLATILE | volatile_attributes;
const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const std::string undetermined = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// The fixture installs its own fake, but the table tests build a further one per case and switch
// to it through use(). TearDown looks only at fw, so problems recorded by a per-case fake have to
// be checked inside the loop.
class EfiFirmwareVariables : public ::testing::TestWithParam<int> {
 protected:
  stub_state_guard stub_reset;
  EfiFirmwareVariables() : fw(GetParam()) { use(fw); }
  ~EfiFirmwareVariables() override { remove_fake_firmware(); }
  void TearDown() override { EXPECT_THAT(fw.problems, IsEmpty()); }
  // Static and taking the fake as an argument, so that it serves both the member and a local one.
  // The installed fake and firmware_system_table must change together, or the stub would follow
  // the table of another fake.
  static void use(fake_firmware& f) {
    install_fake_firmware(&f);
    firmware_system_table = f.system_table;
    stub_log_level = 7;  // shows the level-6 note of an enabled Secure Boot
  }
  fake_firmware fw;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiFirmwareVariables, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

// SecureBoot must be a single byte of 1 and SetupMode must not be 1 for the enabled state; a
// missing SetupMode does no harm. MokSBStateRT turns the state to disabled only when it is one
// byte of 1 without the non-volatile attribute. A missing SecureBoot variable means disabled,
// whereas a read error or a wrong size means undetermined.
TEST_P(EfiFirmwareVariables, SecureBootStates) {
  using bytes = std::optional<std::vector<u8>>;
  const struct {
    const char* name;
    bytes secure_boot, setup_mode, mok_state;
    u32 mok_attributes;
    EFI_STATUS first_read;  // what the firmware answers the "SecureBoot" read
    u8 state;
    std::string console;
  } cases[] = {
      {"no SecureBoot variable", {}, {}, {}, 0, EFI_SUCCESS, secure_boot_disabled, ""},
      {"read error", {}, {}, {}, 0, EFI_DEVICE_ERROR, secure_boot_undetermined, undetermined},
      {"SecureBoot of two bytes", {{1, 0}}, {{0}}, {}, 0, EFI_SUCCESS, secure_boot_undetermined,
       undetermined},
      {"SecureBoot 0", {{0}}, {{0}}, {}, 0, EFI_SUCCESS, secure_boot_disabled, ""},
      {"setup mode", {{1}}, {{1}}, {}, 0, EFI_SUCCESS, secure_boot_disabled, ""},
      {"enabled", {{1}}, {{0}}, {}, 0, EFI_SUCCESS, secure_boot_enabled, enabled},
      {"enabled, no SetupMode", {{1}}, {}, {}, 0, EFI_SUCCESS, secure_boot_enabled, enabled},
      {"shim not validating: volatile MokSBStateRT 1", {{1}}, {{0}}, {{1}}, volatile_attributes,
       EFI_SUCCESS, secure_boot_disabled, ""},
      {"non-volatile MokSBStateRT 1 does not count", {{1}}, {{0}}, {{1}}, stored_attributes,
       EFI_SUCCESS, secure_boot_enabled, enabled},
      {"volatile MokSBStateRT 0", {{1}}, {{0}}, {{0}}, volatile_attributes, EFI_SUCCESS,
       secure_boot_enabled, enabled},
      {"MokSBStateRT of two bytes", {{1}}, {{0}}, {{1, 1}}, volatile_attributes, EFI_SUCCESS,
       secure_boot_enabled, enabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new variable store for each case keeps the variables of an earlier case from deciding a
    // later one.
    fake_firmware f(GetParam());
    use(f);
    if (c.secure_boot) f.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, *c.secure_boot);
    if (c.setup_mode) f.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, volatile_attributes, *c.setup_mode);
    if (c.mok_state) f.set_variable(u"MokSBStateRT", mok_state_vendor_guid, c.mok_attributes, *c.mok_state);
    // Variables of another vendor are not looked at.
    f.set_variable(u"SetupMode", mok_state_vendor_guid, volatile_attributes, {1});
    // The scripted list holds one status, meant for the SecureBoot read, which is the first
    // GetVariable call.
    if (c.first_read != EFI_SUCCESS) f.scripted_status["Runtime.GetVariable"] = {c.first_read};
    EXPECT_EQ(c.state, query_secure_boot_mode());
    EXPECT_EQ(c.console, f.console_text());
    // Querying the state must leave the firmware's variables untouched.
    EXPECT_THAT(f.calls_to("Runtime.SetVariable"), IsEmpty());
    EXPECT_THAT(f.problems, IsEmpty());
    // Only the MokSBStateRT read asks for attributes.
    for (const auto& call : f.calls_to("Runtime.GetVariable")) {
      const std::u16string name = reinterpret_cast<const char16_t*>(call.arguments[0]);
      // Argument 0 is the name and argument 2 the attributes pointer, so a null pointer is
      // required for the other variables and a real one for MokSBStateRT.
      EXPECT_EQ(name == u"MokSBStateRT", call.arguments[2] != 0);
    }
  }
}

// The main flow's step keeps a status a handover loader set.
TEST_P(EfiFirmwareVariables, LoaderSetStatusStays) {
  // These two variables alone would give the enabled state. If undetermined survives and no
  // firmware call is logged, the preset status was kept without asking.
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});
  fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, volatile_attributes, {0});
  boot_parameter_block block{};
  block.secure_boot_status = secure_boot_undetermined;
  record_secure_boot_status(&block);
  EXPECT_EQ(secure_boot_undetermined, block.secure_boot_status);
  EXPECT_THAT(fw.calls, IsEmpty());
  // Zero counts as not set, so this time the variables are read.
  block.secure_boot_status = 0;
  record_secure_boot_status(&block);
  EXPECT_EQ(secure_boot_enabled, block.secure_boot_status);
}

// The request is written unless the probe finds the variable absent. A probe that fails with a
// device error still leads to a write, even though nothing was stored before.
TEST_P(EfiFirmwareVariables, MemoryOverwriteRequest) {
  const struct {
    const char* name;
    std::optional<std::vector<u8>> present;
    EFI_STATUS probe;  // the firmware's answer to the size probe
    bool set;
  } cases[] = {
      {"absent: nothing written", {}, EFI_SUCCESS, false},
      {"one byte", {{0}}, EFI_SUCCESS, true},
      {"eight bytes", {{0, 0, 0, 0, 0, 0, 0, 0}}, EFI_SUCCESS, true},
      {"empty", {{}}, EFI_SUCCESS, true},
      {"probe fails otherwise", {}, EFI_DEVICE_ERROR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_firmware f(GetParam());
    use(f);
    if (c.present)
      f.set_variable(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID, stored_attributes,
                     *c.present);
    if (c.probe != EFI_SUCCESS) f.scripted_status["Runtime.GetVariable"] = {c.probe};
    request_memory_overwrite();
    // A single size probe must be enough; its data and attributes are not fetched.
    const auto probes = f.calls_to("Runtime.GetVariable");
    ASSERT_EQ(1u, probes.size());
    EXPECT_EQ(0u, probes[0].arguments[2]);  // no attributes
    EXPECT_EQ(0u, probes[0].arguments[4]);  // no buffer
    const auto sets = f.calls_to("Runtime.SetVariable");
    const auto* stored = f.find_variable(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID);
    if (!c.set) {
      EXPECT_THAT(sets, IsEmpty());
      EXPECT_EQ(nullptr, stored);
      continue;
    }
    ASSERT_EQ(1u, sets.size());
    EXPECT_EQ(u64{stored_attributes}, sets[0].arguments[2]);
    // The write is one byte long whatever size was there: eight zero bytes are replaced by the
    // single byte 1.
    EXPECT_EQ(1u, sets[0].arguments[3]);
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(stored_attributes, stored->attributes);
    EXPECT_EQ(std::vector<u8>{1}, stored->data);
    EXPECT_THAT(f.problems, IsEmpty());
  }
}

}  // namespace
