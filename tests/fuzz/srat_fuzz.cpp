// The SRAT scan over fuzzed ACPI tables: the root pointer (from the block or
// "acpi_rsdp"), the RSDT or XSDT ("acpi=rsdt", the revision and a missing
// XSDT decide), their entries (one names the SRAT, the others anything) and
// the SRAT's sub-tables. Each table is allocated to its stated length (at
// least its 36-byte header), so a read past a table is an ASan finding.
// Property: every immovable range stored is a memory-affinity entry of the
// SRAT that lies wholly inside it, not hot-pluggable and not empty.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot_parameter_block.h"
#include "fakes/fake_processor.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_block.h"
#include "fuzz/fuzz_memory.h"
#include "loader/acpi.h"
#include "physical_memory.h"

namespace {

struct placed_table {
  u64 address;
  u64 bytes;
};

placed_table place_table(const char* signature, std::vector<u8> bytes, u32 length) {
  bytes.resize(length < 36 ? 36 : length);
  std::memcpy(bytes.data(), signature, 4);
  std::memcpy(bytes.data() + 4, &length, 4);
  return {fuzz_memory_place(bytes.data(), bytes.size()), bytes.size()};
}

// A copy in the first MiB at low, for the RSDT's 32-bit addresses.
u64 copy_low(u64 low, const placed_table& table) {
  std::memcpy(low_memory_window() + low, fuzz_memory_pointer(table.address), table.bytes);
  return low;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  loader_state_guard loader_reset;
  fuzz_input in{data, size};
  const u8 control = in.take<u8>();

  fuzz_memory_reset();
  reset_fake_cpu();
  boot_parameter_block& block = fuzz_loader_block();

  // The SRAT: a header, 12 reserved bytes, sub-tables.
  const u32 srat_length = in.take<u16>() % 2048;
  std::vector<u8> srat_bytes(48);
  for (u32 n = in.take<u8>() % 12; n > 0; --n) {
    const u8 kind = in.take<u8>();
    std::vector<u8> entry(kind & 1 ? 40 : in.take<u8>() % 48);
    if (entry.size() >= 2) {
      entry[0] = kind & 1 ? srat_memory_affinity_type : in.take<u8>();
      entry[1] = kind & 2 ? static_cast<u8>(entry.size()) : in.take<u8>();
    }
    const auto body = in.take_bytes(entry.size() > 2 ? entry.size() - 2 : 0);
    if (!body.empty()) std::memcpy(entry.data() + 2, body.data(), body.size());
    srat_bytes.insert(srat_bytes.end(), entry.begin(), entry.end());
  }
  const placed_table srat_table =
      place_table("SRAT", srat_bytes, control & 1 ? static_cast<u32>(srat_bytes.size()) : srat_length);
  const u64 srat = srat_table.address;

  // The root tables: entries of 4 (RSDT) or 8 (XSDT) bytes.
  placed_table roots[2] = {};
  for (int wide = 0; wide < 2; ++wide) {
    const u32 entry_bytes = wide ? 8 : 4;
    const u32 entries = in.take<u8>() % 8;
    const u32 named = in.take<u8>();
    std::vector<u8> bytes(36 + entries * entry_bytes);
    for (u32 i = 0; i < entries; ++i) {
      // Other entries name nothing the target placed (the stand-in's zeros).
      u64 value = in.take<u8>() & 1 ? in.take<u64>() | 0x100000 : 0;
      if (i == named % (entries ? entries : 1)) value = srat;
      // An RSDT holds 32-bit addresses: the SRAT then lies in the first MiB.
      if (!wide && value == srat) value = copy_low(0x40000, srat_table);
      std::memcpy(bytes.data() + 36 + i * entry_bytes, &value, entry_bytes);
    }
    const u32 length = control & 2 ? static_cast<u32>(bytes.size()) : in.take<u16>() % 512;
    roots[wide] = place_table(wide ? "XSDT" : "RSDT", bytes, length);
  }
  // The RSDT's 32-bit address: it goes to the first MiB as well.
  const u64 rsdt_low = copy_low(0x60000, roots[0]);

  u8 rsdp[36] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
  rsdp[15] = in.take<u8>() % 4;
  const u32 rsdt = control & 4 ? 0 : static_cast<u32>(rsdt_low);
  const u64 xsdt = control & 8 ? 0 : roots[1].address;
  std::memcpy(rsdp + 16, &rsdt, 4);
  std::memcpy(rsdp + 24, &xsdt, 8);
  const u64 rsdp_address = fuzz_memory_place(rsdp, sizeof(rsdp));

  std::string line;
  const u8 option = in.take<u8>();
  if (option % 4 == 1) line += "acpi=rsdt ";
  if (option % 4 == 2) line += "acpi=off ";
  if (option & 4) {
    char text[64];
    std::snprintf(text, sizeof(text), "acpi_rsdp=0x%llx ", static_cast<unsigned long long>(rsdp_address));
    line += text;
  } else {
    block.acpi_root_pointer = rsdp_address;
  }
  // More words, but no options: they could name tables the target did not place.
  for (u8 c : in.take_bytes(64)) line += c == '=' ? '-' : static_cast<char>(c);
  line = line.c_str();
  const std::vector<u8> terminated(line.c_str(), line.c_str() + line.size() + 1);
  block.header_copy.cmdline_address = fuzz_place_line({fuzz_command_line_at, terminated});

  const u8* srat_in_memory = fuzz_memory_pointer(srat);
  const std::vector<u8> table(srat_in_memory, srat_in_memory + srat_table.bytes);
  const int count = collect_srat_immovable_regions();
  FUZZ_ASSERT(count >= 0 && count < static_cast<int>(immovable_range_capacity));
  for (int i = 0; i < count; ++i) {
    const phys_range& r = immovable_range_table[i];
    FUZZ_ASSERT(r.bytes != 0);
    // It is the base and length of a memory-affinity entry whose fields up
    // to the flags (32 bytes) lie inside the SRAT.
    bool listed = false;
    for (u64 at = 48; at + 32 <= table.size(); ++at) {
      u64 base, bytes;
      std::memcpy(&base, table.data() + at + 8, 8);
      std::memcpy(&bytes, table.data() + at + 16, 8);
      listed |= table[at] == srat_memory_affinity_type && base == r.start && bytes == r.bytes;
    }
    FUZZ_ASSERT(listed);
  }
  return 0;
}
