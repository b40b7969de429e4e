// The kernel's seed table from the firmware's RNG protocol, the
// "RandomSeed" variable and an earlier stage's table, against the fake
// firmware at both widths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/random_placement.h"
#include "fakes/fake_firmware.h"
#include "fakes/fake_physical_memory.h"
#include "efi_protocol/rng.h"

namespace {

using ::testing::IsEmpty;

// Runs the installation of the kernel's seed table and the reading of the placement seed against
// scripted firmware answers. Each source has its own byte, 0x11 for the RNG, 0x22 for the variable
// and 0x33 for the earlier table, so a table's contents show where they came from and in what
// order. prepare turns one row into service handlers and memory on an installed fake; the test
// then makes one call and compares status, console and tables. The fixture's previous and
// allocation carry addresses from prepare to those checks.
enum rng_answer { no_rng, rng_ok, rng_raw_unsupported, rng_fails };
// An undeletable variable reads exactly like variable_ok; the difference shows when SetVariable
// answers EFI_DEVICE_ERROR.
enum variable_answer { no_variable, variable_ok, variable_undeletable };
enum firmware_refusal { refuses_nothing, refuses_pool, refuses_install };

// One row: what the firmware offers, then what must be left afterwards. An empty seed means that
// no new table may be installed, and an empty console string that nothing may be printed.
struct seed_case {
  const char* name;
  rng_answer rng;
  variable_answer variable;
  int previous;  // -1: none, else its seed_length
  EFI_STATUS status;
  std::vector<u8> seed;  // the new table's bytes, when installed
  bool previous_wiped;
  const char* console;  // null: the failure path's two warnings
  firmware_refusal refusal = refuses_nothing;
};

// The member fw serves PlacementSeedBytes directly. SourcesMatrix builds a fake of its own per row
// and puts fw back at the end of each.
class EfiSeedTable : public ::testing::TestWithParam<int> {
 protected:
  EfiSeedTable() : fw(GetParam()) {
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
  }
  ~EfiSeedTable() override { remove_fake_firmware(); }
  void TearDown() override { EXPECT_THAT(fw.problems, IsEmpty()); }

  // The parameter hides the member fw on purpose of the row's own fake: everything set here lands
  // on the firmware passed in, while previous and allocation still go to the fixture.
  void prepare(fake_firmware& fw, const seed_case& c) {
    allocation = allocation_bytes = 0;
    if (c.refusal == refuses_pool) fw.scripted_status["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
    if (c.refusal == refuses_install)
      fw.scripted_status["InstallConfigurationTable"] = {EFI_OUT_OF_RESOURCES};
    // Records the new table's pool buffer (the fake keeps freed buffers
    // readable).
    const auto allocate = (fw.width == 32 ? fw.services_32 : fw.services_64)["AllocatePool"];
    // The wrapper holds a copy of the fake's own AllocatePool, taken before it is replaced, and
    // calls that copy first, because the buffer's address is in the out-variable only after the
    // call.
    fw.set_service("AllocatePool", 3, 0b100,
                   [this, allocate](fake_firmware& f, const std::vector<u64>& a) {
                     const EFI_STATUS status = allocate.handler(f, a);
                     // The new table is recognised by its memory type; pool of another type passes
                     // through unrecorded.
                     if (status == EFI_SUCCESS && a[0] == EfiACPIReclaimMemory) {
                       // 32-bit firmware hands back 4 bytes, so the upper half has to be zero
                       // before the copy.
                       allocation = 0;
                       std::memcpy(&allocation, reinterpret_cast<void*>(a[2]), f.width / 8);
                       allocation_bytes = a[1];
                     }
                     return status;
                   });
    if (c.rng != no_rng)
      fw.protocols[{EFI_RNG_PROTOCOL_GUID.first_half, EFI_RNG_PROTOCOL_GUID.second_half}] =
          fw.rng_interface;
    const rng_answer rng = c.rng;
    // a[1] points to the wanted algorithm, a[2] is the length and a[3] the buffer. Both failures
    // return before the memset, so a failing RNG leaves no 0x11 behind.
    fw.set_service("RNG.GetRNG", 4, 0b1010, [rng](fake_firmware&, const std::vector<u64>& a) {
      if (rng == rng_fails) return EFI_DEVICE_ERROR;
      // Refuses a call that names an algorithm and accepts a null one, so this row succeeds only
      // if the default algorithm is asked for as well.
      if (rng == rng_raw_unsupported && a[1] != 0) return EFI_UNSUPPORTED;
      std::memset(reinterpret_cast<void*>(a[3]), 0x11, a[2]);
      return EFI_SUCCESS;
    });
    const variable_answer variable = c.variable;
    fw.set_service("Runtime.GetVariable", 5, 0b11111,
                   [variable](fake_firmware& f, const std::vector<u64>& a) {
                     if (variable == no_variable) return EFI_NOT_FOUND;
                     u64 room = 0;
                     std::memcpy(&room, reinterpret_cast<void*>(a[3]), f.width / 8);
                     // The size is reported before the room is checked, so a first call with no
                     // room learns that 64 bytes are needed and gets EFI_BUFFER_TOO_SMALL.
                     f.write_uintn(a[3], 64);
                     if (room < 64 || !a[4]) return EFI_BUFFER_TOO_SMALL;
                     std::memset(reinterpret_cast<void*>(a[4]), 0x22, 64);
                     return EFI_SUCCESS;
                   });
    fw.set_service("Runtime.SetVariable", 5, 0b11, [variable](fake_firmware&, const std::vector<u64>&) {
      return variable == variable_undeletable ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    });
    if (c.previous >= 0) {
      u64 address = 0;
      // A 4-byte length and 600 seed bytes, enough to back the longest length a row claims, 513.
      previous = static_cast<u8*>(fw.allocate_low(4 + 600));
      // An earlier stage's table lives in pool memory the fake gave out.
      fw.pool[reinterpret_cast<u64>(previous)] = 4 + 600;
      const u32 length = u32(c.previous);
      std::memcpy(previous, &length, 4);
      // All 600 bytes are filled whatever the length says, so previous[4] starts as 0x33 even in
      // the row of 0 bytes and a zero there later means wiped.
      std::memset(previous + 4, 0x33, 600);
      address = reinterpret_cast<u64>(previous);
      fw.add_configuration_table(rng_seed_table_guid, address);
    }
  }

  fake_firmware fw;
  // Null while the current row has no earlier table; the checks branch on it.
  u8* previous = nullptr;
  u64 allocation = 0, allocation_bytes = 0;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiSeedTable, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

// Expands runs into bytes: {{64, 0x22}, {16, 0x33}} gives 80 bytes, the first 64 of them 0x22.
std::vector<u8> bytes(std::initializer_list<std::pair<int, u8>> runs) {
  std::vector<u8> b;
  for (auto [count, value] : runs) b.insert(b.end(), count, value);
  return b;
}

const std::string failed =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const std::string retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only\r\n";
const std::string no_memory = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
// Has to stay below the two strings it joins, since these objects are initialised in order of
// definition.
const std::string no_memory_retaining = no_memory + retaining;

TEST_P(EfiSeedTable, SourcesMatrix) {
  // The rows hold c_str() pointers into the strings above, which live as long as the program. An
  // expected seed lists the variable's 64 bytes before the earlier table's.
  const seed_case cases[] = {
      {"no source at all", no_rng, no_variable, 16, EFI_NOT_FOUND, {}, false, ""},
      {"RNG only", rng_ok, no_variable, -1, EFI_SUCCESS, bytes({{32, 0x11}}), false, ""},
      {"raw algorithm unsupported: the default", rng_raw_unsupported, no_variable, -1, EFI_SUCCESS,
       bytes({{32, 0x11}}), false, ""},
      {"variable only, deleted", no_rng, variable_ok, -1, EFI_SUCCESS, bytes({{64, 0x22}}), false, ""},
      {"RNG fails, variable and 16 previous bytes", rng_fails, variable_ok, 16, EFI_SUCCESS,
       bytes({{64, 0x22}, {16, 0x33}}), true, ""},
      {"previous of 513 bytes left alone", rng_ok, no_variable, 513, EFI_SUCCESS, bytes({{32, 0x11}}),
       false, ""},
      {"previous of 0 bytes", rng_ok, no_variable, 0, EFI_SUCCESS, bytes({{32, 0x11}}), false, ""},
      {"undeletable variable wiped, RNG kept", rng_ok, variable_undeletable, -1, EFI_SUCCESS,
       bytes({{32, 0x11}}), false, ""},
      {"undeletable variable, no RNG bytes", rng_fails, variable_undeletable, 16, EFI_DEVICE_ERROR, {},
       false, nullptr},
      {"installation refused", rng_ok, variable_ok, 16, EFI_OUT_OF_RESOURCES, {}, false, nullptr,
       refuses_install},
      {"no pool, a previous table", rng_ok, variable_ok, 16, EFI_OUT_OF_RESOURCES, {}, false,
       no_memory_retaining.c_str(), refuses_pool},
      {"no pool, no previous table", rng_ok, variable_ok, -1, EFI_OUT_OF_RESOURCES, {}, false,
       no_memory.c_str(), refuses_pool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_firmware f(GetParam());  // a fresh firmware per case
    install_fake_firmware(&f);
    firmware_system_table = f.system_table;
    prepare(f, c);
    EXPECT_EQ(c.status, install_random_seed_table());
    // Both rows with a null console have an earlier table, hence the second warning about
    // retaining it.
    const std::string console = c.console ? c.console : failed + retaining;
    EXPECT_EQ(console, f.console_text());
    // The address registered under the seed table's GUID, or 0 if there is none; both halves of
    // the GUID must match.
    const u64 table = [&] {
      for (const auto& [guid, address] : f.configuration_tables)
        if (guid.first_half == rng_seed_table_guid.first_half &&
            guid.second_half == rng_seed_table_guid.second_half)
          return address;
      return u64{0};
    }();
    if (!c.seed.empty()) {
      // Fatal, because the next steps read through this address.
      ASSERT_NE(0u, table);
      ASSERT_NE(reinterpret_cast<u64>(previous), table);
      u32 length;
      std::memcpy(&length, reinterpret_cast<void*>(table), 4);
      // Fatal too: the comparison below reads length bytes from both sides, so the length must
      // first be known to match.
      ASSERT_EQ(c.seed.size(), length);
      EXPECT_EQ(0, std::memcmp(c.seed.data(), reinterpret_cast<u8*>(table) + 4, length));
    } else if (previous) {
      EXPECT_EQ(reinterpret_cast<u64>(previous), table);  // the old table survives
    }
    if (previous) {
      // Wiping and freeing go together: a merged table has its first seed byte cleared and its
      // pool entry gone, and one left alone has neither.
      EXPECT_EQ(c.previous_wiped, previous[4] == 0);
      EXPECT_EQ(c.previous_wiped, f.pool.count(reinterpret_cast<u64>(previous)) == 0);
    }
    // The new table's buffer: installed, it holds nothing of a variable
    // left undeleted; freed, it is wiped whole.
    const u8* buffer = reinterpret_cast<const u8*>(allocation);
    if (c.refusal == refuses_pool) {
      EXPECT_EQ(0u, allocation);
    } else if (!c.seed.empty()) {
      ASSERT_EQ(allocation, table);
      if (c.variable == variable_undeletable) {
        // Counts over the whole allocation and not just the 32 bytes of the table's length, since
        // leftover variable bytes could sit behind them.
        EXPECT_EQ(std::count(buffer, buffer + allocation_bytes, u8{0x22}), 0);
      }
    } else if (allocation) {
      EXPECT_EQ(0u, f.pool.count(allocation));
      EXPECT_EQ(std::count(buffer, buffer + allocation_bytes, u8{0}), std::ptrdiff_t(allocation_bytes));
    }
    // A variable read is deleted: SetVariable("RandomSeed", its vendor,
    // attributes 0, size 0, no data).
    const auto deletes = f.calls_to("Runtime.SetVariable");
    // An undeletable variable counts too, as the attempt is still made. Without pool the variable
    // is not read, so no deletion is expected.
    EXPECT_EQ(c.variable != no_variable && c.refusal != refuses_pool ? 1u : 0u, deletes.size());
    for (const auto& d : deletes) {
      EXPECT_EQ(std::u16string(u"RandomSeed"), reinterpret_cast<const char16_t*>(d.arguments[0]));
      EXPECT_EQ(0, std::memcmp(&rng_seed_table_guid, reinterpret_cast<void*>(d.arguments[1]),
                               sizeof(EFI_GUID)));
      EXPECT_EQ((std::vector<u64>{0, 0, 0}),
                std::vector<u64>(d.arguments.begin() + 2, d.arguments.end()));
    }
    EXPECT_THAT(f.problems, IsEmpty());
    // Otherwise a following row without an earlier table would check this row's pointer.
    previous = nullptr;
    // f is destroyed at the end of this pass, so the fixture's fake takes its place first.
    install_fake_firmware(&fw);
  }
}

// The placement seed: the RNG's default algorithm fills the buffer; with no
// protocol, whether LocateProtocol says so or hands back a null interface,
// nothing is called and the buffer keeps its bytes.
TEST_P(EfiSeedTable, PlacementSeedBytes) {
  // null_interface differs from absent: the protocol is registered, but its address is 0.
  enum protocol { absent, null_interface, answers, refuses };
  const struct {
    const char* name;
    protocol rng;
    EFI_STATUS status;
    u8 seed;
  } cases[] = {
      {"no protocol", absent, EFI_NOT_FOUND, 0x5a},
      {"a null interface", null_interface, EFI_NOT_FOUND, 0x5a},
      {"the default algorithm", answers, EFI_SUCCESS, 0x11},
      {"the RNG's failure passes", refuses, EFI_DEVICE_ERROR, 0x5a},
  };
  // Address 0 holds what looks like an RNG interface, so a call through a
  // null interface reaches the fake.
  u8* const low = low_memory_window();
  // Sixteen bytes cover the larger of the two copies below; they are put back at the end, so the
  // false interface does not outlive the test.
  std::vector<u8> saved(low, low + 16);
  std::memcpy(low, reinterpret_cast<const void*>(fw.rng_interface), fw.width == 64 ? 16 : 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share fw, so recorded calls and protocols of the row before must go, or the call
    // count would add up.
    fw.calls.clear();
    fw.protocols.clear();
    if (c.rng != absent)
      fw.protocols[{EFI_RNG_PROTOCOL_GUID.first_half, EFI_RNG_PROTOCOL_GUID.second_half}] =
          c.rng == null_interface ? 0 : fw.rng_interface;
    const bool fails = c.rng == refuses;
    fw.set_service("RNG.GetRNG", 4, 0b1010, [fails](fake_firmware&, const std::vector<u64>& a) {
      if (fails) return EFI_DEVICE_ERROR;
      std::memset(reinterpret_cast<void*>(a[3]), 0x11, a[2]);
      return EFI_SUCCESS;
    });
    u8 seed[8];
    // A value the RNG handler does not write, which tells an untouched buffer from a filled one.
    std::memset(seed, 0x5a, sizeof seed);
    EXPECT_EQ(c.status, get_random_bytes_from_rng(sizeof seed, seed));
    EXPECT_EQ(std::vector<u8>(8, c.seed), std::vector<u8>(seed, seed + 8));
    const auto calls = fw.calls_to("RNG.GetRNG");
    EXPECT_EQ(c.rng == answers || c.rng == refuses ? 1u : 0u, calls.size());
    if (!calls.empty()) {
      EXPECT_EQ(0u, calls[0].arguments[1]);  // the firmware's default algorithm
      EXPECT_EQ(8u, calls[0].arguments[2]);
    }
  }
  std::memcpy(low, saved.data(), saved.size());
}

}  // namespace
