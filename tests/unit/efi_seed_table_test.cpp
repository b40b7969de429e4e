// The kernel's seed table from the firmware's RNG protocol, the
// "RandomSeed" variable and an earlier stage's table, against the fake
// firmware at both widths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi-stub/console.h"
#include "efi-stub/firmware_calls.h"
#include "efi-stub/random_placement.h"
#include "fakes/fake_firmware.h"

namespace {

using ::testing::IsEmpty;

// Runs install_random_seed_table through a matrix of entropy sources and checks the table it
// leaves behind. Each case names how the RNG protocol and the variable answer and how long an
// earlier table claims to be; prepare() turns that into handlers and memory on a firmware made for
// the case. The three sources use different fill bytes, 0x11, 0x22 and 0x33, so the seed's content
// shows where its bytes came from and in what order. Status, console text, the fate of the old
// table and the fake's own complaints are compared afterwards.
enum rng_answer { no_rng, rng_ok, rng_raw_unsupported, rng_fails };
// With variable_undeletable the variable reads just as with variable_ok, and SetVariable alone
// fails.
enum variable_answer { no_variable, variable_ok, variable_undeletable };

struct seed_case {
  const char* name;
  rng_answer rng;
  variable_answer variable;
  int previous;  // -1: none, else its seed_length
  EFI_STATUS status;
  std::vector<u8> seed;  // the new table's bytes, when installed
  bool previous_wiped;
  // Null stands for the two warnings, failed followed by retaining; an empty string means that
  // nothing may be printed.
  const char* console;
};

class EfiSeedTable : public ::testing::TestWithParam<int> {
 protected:
  EfiSeedTable() : fw(GetParam()) {
    install_fake_firmware(&fw);
    firmware_system_table = fw.system_table;
  }
  ~EfiSeedTable() override { remove_fake_firmware(); }
  void TearDown() override { EXPECT_THAT(fw.problems, IsEmpty()); }

  // The parameter hides the member of the same name, so the set-up goes to the firmware passed in,
  // while previous is still the fixture's.
  void prepare(fake_firmware& fw, const seed_case& c) {
    if (c.rng != no_rng)
      fw.protocols[{EFI_RNG_PROTOCOL_GUID.first_half, EFI_RNG_PROTOCOL_GUID.second_half}] =
          fw.rng_interface;
    const rng_answer rng = c.rng;
    fw.set_service("RNG.GetRNG", 4, 0b1010, [rng](fake_firmware&, const std::vector<u64>& a) {
      if (rng == rng_fails) return EFI_DEVICE_ERROR;
      // a[1] is the pointer to the algorithm, and null asks for the default one, so here the
      // caller gets bytes only after trying again without an algorithm.
      if (rng == rng_raw_unsupported && a[1] != 0) return EFI_UNSUPPORTED;
      std::memset(reinterpret_cast<void*>(a[3]), 0x11, a[2]);
      return EFI_SUCCESS;
    });
    const variable_answer variable = c.variable;
    fw.set_service("Runtime.GetVariable", 5, 0b11111,
                   [variable](fake_firmware& f, const std::vector<u64>& a) {
                     if (variable == no_variable) return EFI_NOT_FOUND;
                     // The size is a UINTN, 4 bytes on 32-bit firmware, so room starts at 0 to
                     // have a clean upper half.
                     u64 room = 0;
                     std::memcpy(&room, reinterpret_cast<void*>(a[3]), f.width / 8);
                     // The needed size is written before the check, so a caller may probe with no
                     // buffer, get EFI_BUFFER_TOO_SMALL and come back with room for 64 bytes.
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
      previous = static_cast<u8*>(fw.allocate_low(4 + 600));
      // An earlier stage's table lives in pool memory the fake gave out.
      fw.pool[reinterpret_cast<u64>(previous)] = 4 + 600;
      // Just the claimed length varies: 600 bytes are there in each case, so a reader that trusts
      // 513 still stays inside the allocation.
      const u32 length = u32(c.previous);
      std::memcpy(previous, &length, 4);
      std::memset(previous + 4, 0x33, 600);
      address = reinterpret_cast<u64>(previous);
      fw.add_configuration_table(rng_seed_table_guid, address);
    }
  }

  fake_firmware fw;
  u8* previous = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Widths, EfiSeedTable, ::testing::Values(64, 32),
                         [](const auto& info) { return info.param == 64 ? "x64" : "ia32"; });

// Joins runs of equal bytes in the given order: {{64, 0x22}, {16, 0x33}} makes 80 bytes, the
// variable's before the old table's.
std::vector<u8> bytes(std::initializer_list<std::pair<int, u8>> runs) {
  std::vector<u8> b;
  for (auto [count, value] : runs) b.insert(b.end(), count, value);
  return b;
}

const std::string failed =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const std::string retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only\r\n";

TEST_P(EfiSeedTable, SourcesMatrix) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_firmware f(GetParam());  // a fresh firmware per case
    install_fake_firmware(&f);
    firmware_system_table = f.system_table;
    prepare(f, c);
    EXPECT_EQ(c.status, install_random_seed_table());
    const std::string console = c.console ? c.console : failed + retaining;
    EXPECT_EQ(console, f.console_text());
    const u64 table = [&] {
      for (const auto& [guid, address] : f.configuration_tables)
        if (guid.first_half == rng_seed_table_guid.first_half &&
            guid.second_half == rng_seed_table_guid.second_half)
          return address;
      return u64{0};
    }();
    if (!c.seed.empty()) {
      ASSERT_NE(0u, table);
      ASSERT_NE(reinterpret_cast<u64>(previous), table);
      u32 length;
      std::memcpy(&length, reinterpret_cast<void*>(table), 4);
      // Fatal on a mismatch, because the comparison below reads length bytes from c.seed as well.
      ASSERT_EQ(c.seed.size(), length);
      EXPECT_EQ(0, std::memcmp(c.seed.data(), reinterpret_cast<u8*>(table) + 4, length));
    } else if (previous) {
      EXPECT_EQ(reinterpret_cast<u64>(previous), table);  // the old table survives
    }
    if (previous) {
      // The old bytes were 0x33, so a 0 means wiped, and the table must have been freed in exactly
      // the same cases. That is expected just where its 16 bytes went into the new seed.
      EXPECT_EQ(c.previous_wiped, previous[4] == 0);
      EXPECT_EQ(c.previous_wiped, f.pool.count(reinterpret_cast<u64>(previous)) == 0);
    }
    if (c.variable == variable_ok) {
      EXPECT_EQ(1u, f.calls_to("Runtime.SetVariable").size());
    }
    EXPECT_THAT(f.problems, IsEmpty());
    // A pointer left over from this case would make the next one without an old table check stale
    // memory.
    previous = nullptr;
    // f is destroyed at the end of this pass, so the fixture's firmware takes its place first.
    install_fake_firmware(&fw);
  }
}

}  // namespace
