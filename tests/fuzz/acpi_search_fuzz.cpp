// The ACPI root-pointer search over a fuzzed first MiB (the BIOS data area's
// EBDA segment, the EBDA, 0xE0000-0xFFFFF) and, on a UEFI hand-off, over a
// fuzzed configuration-table array. The first MiB is a window of exactly
// that size, so a read past it is an ASan finding. Properties: a pointer
// found by the BIOS search is a valid RSDP whose 20 bytes (36 from revision
// 2) lie inside the area searched: the part of the EBDA's first 1 KiB below
// 0xA0000, or 0xE0000-0xFFFFF.
#include <cstring>
#include <vector>

#include "boot_parameter_block.h"
#include "fakes/fake_processor.h"
#include "fakes/state_guard.h"
#include "fuzz/fuzz_block.h"
#include "fuzz/fuzz_memory.h"
#include "loader/acpi.h"
#include "physical_memory.h"

namespace {

u8 byte_sum(const u8* p, u64 n) {
  u8 sum = 0;
  for (u64 i = 0; i < n; ++i) sum = static_cast<u8>(sum + p[i]);
  return sum;
}

// Writes an RSDP at address (as much of it as fits below 1 MiB), with good
// or fuzzed checksums.
void put_rsdp(u64 address, u8 revision, u8 breakage) {
  u8 r[36] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
  r[15] = revision;
  r[16] = 0x10;
  r[8] = static_cast<u8>(0 - byte_sum(r, 20));
  r[32] = static_cast<u8>(0 - byte_sum(r, 36));
  if (breakage & 1) r[8] ^= breakage;
  if (breakage & 2) r[32] ^= breakage;
  const u64 room = low_memory_window_bytes - address;
  std::memcpy(low_memory_window() + address, r, room < 36 ? room : 36);
}

bool inside_bios_area(u64 rsdp, u64 bytes, u16 ebda_segment) {
  const u64 ebda = u64{ebda_segment} << 4;
  const u64 ebda_end = ebda + 0x400 < 0xa0000 ? ebda + 0x400 : 0xa0000;
  if (ebda_segment > 0x40 && rsdp >= ebda && rsdp + bytes <= ebda_end) return true;
  return rsdp >= 0xe0000 && rsdp + bytes <= 0x100000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  loader_state_guard loader_reset;
  fuzz_input in{data, size};
  const u8 control = in.take<u8>();

  fuzz_memory_reset();
  reset_fake_cpu();
  boot_parameter_block& block = fuzz_loader_block();
  if (control & 0x80) block.acpi_root_pointer = in.take<u64>();

  // The EBDA segment: mostly near the top of conventional memory.
  const u16 segment = control & 0x40 ? in.take<u16>() : static_cast<u16>(0x9f00 + in.take<u8>());
  std::memcpy(low_memory_window() + 0x40e, &segment, sizeof(segment));

  // Root pointers at fuzzed 16-byte slots of the EBDA and the BIOS area.
  for (u32 n = in.take<u8>() % 6; n > 0; --n) {
    const u8 where = in.take<u8>();
    const u64 base = where & 1 ? u64{segment} << 4 : 0xe0000;
    const u64 address = base + u64{in.take<u16>()} * 16 % (where & 1 ? 0x800 : 0x20000);
    if (address >= low_memory_window_bytes) continue;
    put_rsdp(address, in.take<u8>() % 4, in.take<u8>());
  }
  // What lies at 1 MiB (the loader's own copy) may hold a root pointer's
  // bytes too: no search may reach there.
  if (control & 0x04) {
    u8 r[36] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
    r[8] = static_cast<u8>(0 - byte_sum(r, 20));
    std::memcpy(fuzz_memory_pointer(low_memory_window_bytes), r, sizeof(r));
  }
  // Raw bytes anywhere in the first MiB.
  for (u32 n = in.take<u8>() % 4; n > 0; --n) {
    const u64 address = in.take<u32>() % low_memory_window_bytes;
    const auto bytes = in.take_bytes(in.take<u8>() % 64);
    const u64 room = low_memory_window_bytes - address;
    if (!bytes.empty()) std::memcpy(low_memory_window() + address, bytes.data(), bytes.size() < room ? bytes.size() : room);
  }

  // A UEFI hand-off: a system table and an array of entries naming tables.
  bool uefi = false;
  std::vector<u64> uefi_tables;  // what the configuration tables name, taken unread
  if (control & 0x20) {
    uefi = true;
    block.firmware_handoff.loader_signature = handoff_signature_64;
    const u32 count = in.take<u8>() % 6;
    std::vector<efi_config_table_64> entries(count);
    for (auto& e : entries) {
      const u8 g = in.take<u8>();
      const EFI_GUID guid = g % 3 == 0 ? EFI_ACPI_20_TABLE_GUID : g % 3 == 1 ? ACPI_TABLE_GUID : EFI_GUID{g, g};
      std::memcpy(e.VendorGuid, &guid, sizeof(guid));
      e.VendorTable = in.take<u8>() & 1 ? 0xe0000 + u64{in.take<u16>()} : in.take<u64>();
      uefi_tables.push_back(e.VendorTable);
    }
    efi_system_table_64 st{};
    st.NumberOfTableEntries = count;
    st.ConfigurationTable = control & 0x10 ? 0 : fuzz_memory_place(entries.data(), entries.size() * sizeof(entries[0]));
    const u64 table = control & 0x08 ? 0 : fuzz_memory_place(&st, sizeof(st));
    fuzz_block_system_table(block, table);
  }

  u64 rsdp = 0;
  try {
    rsdp = locate_acpi_root_pointer();
  } catch (const cpu_halted&) {
    FUZZ_ASSERT(uefi && block.acpi_root_pointer == 0);  // no system table or array: fatal
    return 0;
  }
  if (block.acpi_root_pointer != 0) {
    FUZZ_ASSERT(rsdp == block.acpi_root_pointer);
    return 0;
  }
  if (rsdp == 0) return 0;
  for (u64 t : uefi_tables)
    if (t == rsdp) return 0;  // a configuration table's address, taken as it is
  FUZZ_ASSERT(rsdp < low_memory_window_bytes);
  const u8* r = low_memory_window() + rsdp;
  const u64 bytes = rsdp + 16 <= low_memory_window_bytes && r[15] > 1 ? 36 : 20;
  FUZZ_ASSERT(rsdp % 16 == 0);
  FUZZ_ASSERT(inside_bios_area(rsdp, bytes, segment));
  FUZZ_ASSERT(std::memcmp(r, "RSD PTR ", 8) == 0 && byte_sum(r, bytes) == 0);
  return 0;
}
